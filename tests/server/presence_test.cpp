// Presence as members read it, made from a batch of events: runs told in one line, what each
// newcomer of a run is told, and reasons of any length.
#include "presence.h"
#include "room.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using Kind = PresenceEvent::Kind;

// Splits on CR LF and checks that each line, counted with its CR LF, fits kLineMaxBytes; a
// trailing piece without CR LF is dropped, so "a\r\nbc" gives {"a"}.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    // Each pass moves `at` past the CR LF just found, so the next search starts at the following
    // line.
    for (std::size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
        EXPECT_LE(end - at + 2, kLineMaxBytes);
        lines.push_back(text.substr(at, end - at));
    }
    return lines;
}

TEST(Presence, ACrowdOfJoinsIsOneLineAndEachNewcomerHearsOnlyOfThoseAfterIt)
{
    asio::io_context io;
    const ServerOptions options;
    Counters counters;
    LogSummary summary(io, nullptr, std::chrono::seconds(10));
    Room room(io, options, nullptr, summary, counters, std::make_shared<MemoryGauge>());
    std::vector<PresenceEvent> events;
    std::vector<MemberPtr> newcomers;
    // Each newcomer is a Member with id i and name guest-i, and each is paired with its join event
    // in order.
    for (int i = 1; i <= 1000; ++i) {
        const std::string name = "guest-" + std::to_string(i);
        newcomers.push_back(std::make_shared<Member>(room, nullptr, i, name));
        events.push_back({{Kind::Join, name, {}}, newcomers.back()});
    }
    // A leave with no member, placed after every join.
    events.push_back({{Kind::Leave, "bob", "bye"}, nullptr});
    const RenderedPresence out = RenderPresence(events);
    const auto lines = Lines(out.text);
    // Two lines: the thousand joins collapsed into one, then the leave.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("guest-1, guest-2, ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(" others joined"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "bob left (bye)");
    // One share for each newcomer, in the order they joined.
    ASSERT_EQ(out.shares.size(), newcomers.size());
    for (std::size_t i = 0; i < out.shares.size(); ++i) {
        const PresenceShare& share = out.shares[i];
        EXPECT_EQ(share.newcomer, newcomers[i]);
        // Past the crowd's line: the leave, which came after every join, is theirs too.
        EXPECT_EQ(out.text.substr(share.offset), "bob left (bye)\r\n");
        const auto own = Lines(share.own);
        // How many joined after newcomer i: 999 for i = 0, and 0 for the last, who hears of no
        // later join.
        const std::size_t after = newcomers.size() - 1 - i;
        // Up to kPresenceLinesMax later joins are told one line each; more than that are told in a
        // single crowd line.
        ASSERT_EQ(own.size(), after <= kPresenceLinesMax ? after : 1u) << i;
        // Newcomer i is guest-(i+1), so the first one after it is guest-(i+2), followed by "
        // joined" when told alone and by a comma when it opens a crowd line.
        const std::string next = "guest-" + std::to_string(i + 2) + (after <= kPresenceLinesMax ? " joined" : ",");
        if (after > 0) {
            EXPECT_EQ(own[0].rfind(next, 0), 0u) << own[0];
        }
    }
}

TEST(Presence, ARunOfRemovalsKeepsItsReasonWhateverItsLength)
{
    // Each reason is at the largest remote length, to show that collapsing eight removals into one
    // line does not drop it.
    const std::string reason(kRemoteReasonMaxBytes, 'r');
    std::vector<PresenceEvent> events;
    for (int i = 0; i < 8; ++i)
        events.push_back({{Kind::Removed, "member-" + std::to_string(i), reason}, nullptr});
    const auto lines = Lines(RenderPresence(events).text);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("member-0 and 7 others were removed (rrr", 0), 0u) << lines[0];
}

}  // namespace
}  // namespace velmora
