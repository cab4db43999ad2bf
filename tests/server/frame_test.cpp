// The frames between servers: every rule a receiver checks, without NATS.
#include "frame.h"

#include "server_limits.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

// A 16-character lowercase hex id, the form the server-id cases treat as valid. It heads each
// encoded frame and the ids inside private and undelivered details.
const std::string kId = "0123456789abcdef";

// Builds a frame by hand: the header, a blank, the name's length in bytes, a newline, then name
// and detail with no separator, so only the length marks where the name ends. For example, header
// "VM1 id 7 R" with "alice" and "hi" gives "VM1 id 7 R 5\nalicehi".
std::string Raw(const std::string& header, const std::string& name, const std::string& detail)
{
    return header + " " + std::to_string(name.size()) + "\n" + name + detail;
}

TEST(FrameTest, EveryKindSurvivesTheRoundTrip)
{
    // One event of each kind, with empty names, empty details and a CRLF inside a relay, all of
    // which must come back unchanged.
    const RoomEvent events[] = {{RoomEvent::Kind::Relay, "alice", "hello\r\nthere"},
        {RoomEvent::Kind::Action, "guest-100001", "waves"}, {RoomEvent::Kind::Join, "Bob_2", ""},
        {RoomEvent::Kind::Leave, "alice", "gone home"}, {RoomEvent::Kind::Rename, "guest-7", "carol"},
        {RoomEvent::Kind::Roster, "first", "alice\nguest-3\n"}, {RoomEvent::Kind::Roster, "only", ""},
        {RoomEvent::Kind::Heartbeat, "", "42"}, {RoomEvent::Kind::Bye, "", ""}, {RoomEvent::Kind::Query, "*", ""},
        {RoomEvent::Kind::Query, kId, ""}, {RoomEvent::Kind::Private, "alice", kId + " bob\nhi there"},
        {RoomEvent::Kind::Undelivered, "alice", kId + " guest-100002"}, {RoomEvent::Kind::Away, "bob", "lunch"},
        {RoomEvent::Kind::Away, "bob", ""}, {RoomEvent::Kind::Back, "bob", ""}, {RoomEvent::Kind::AwayQuery, "*", ""}};
    for (const RoomEvent& event : events) {
        Frame decoded;
        // A seventeen-digit sequence, to show that large numbers keep every digit.
        ASSERT_EQ(DecodeFrame(EncodeFrame({kId, 18446744073709551ull, event}), decoded), FrameFault::None)
            << static_cast<char>(event.kind) << " " << event.name;
        EXPECT_EQ(decoded.server, kId);
        EXPECT_EQ(decoded.seq, 18446744073709551ull);
        EXPECT_EQ(decoded.event.kind, event.kind);
        EXPECT_EQ(decoded.event.name, event.name);
        EXPECT_EQ(decoded.event.detail, event.detail);
    }
}

std::string Repeated(const std::string& text, std::size_t times)
{
    std::string out;
    while (times-- > 0)
        out += text;
    return out;
}

// One broken input, the fault DecodeFrame must report for it, and a label for failure messages.
struct Case {
    const char* what;
    std::string data;
    FrameFault fault;
};

TEST(FrameTest, EachRuleDropsWhatBreaksIt)
{
    // A valid header up to the sequence; each case appends its kind letter.
    const std::string ok = "VM1 " + kId + " 7";
    // Each case breaks one rule and is otherwise valid, so the expected fault tells which check
    // caught it. For example, "al ice" matches its length of 6 yet fails as a name.
    const Case cases[] = {
        {"larger than any frame", Raw(ok + " R", "alice", std::string(kFrameMaxBytes, 'x')), FrameFault::Oversized},
        {"no header line end", "VM1 " + kId + " 7 R 5", FrameFault::Malformed},
        {"a header line end too late", std::string(kFrameHeaderMaxBytes, ' ') + "\n", FrameFault::Malformed},
        {"a field too few", "VM1 " + kId + " R 5\nalicehi", FrameFault::Malformed},
        {"two blanks", Raw("VM1  " + kId + " 7 R", "alice", "hi"), FrameFault::Malformed},
        {"another version", Raw("VM2 " + kId + " 7 R", "alice", "hi"), FrameFault::Version},
        {"a short server id", Raw("VM1 0123456789abcde 7 R", "alice", "hi"), FrameFault::ServerId},
        {"capitals in the server id", Raw("VM1 0123456789ABCDEF 7 R", "alice", "hi"), FrameFault::ServerId},
        {"control bytes in the server id", Raw("VM1 0123456789abc\x1b[J 7 R", "alice", "hi"), FrameFault::ServerId},
        {"a sequence that is no number", Raw("VM1 " + kId + " -7 R", "alice", "hi"), FrameFault::Malformed},
        {"a sequence past 64 bits", Raw("VM1 " + kId + " 99999999999999999999 R", "alice", "hi"), FrameFault::Malformed},
        {"an unknown kind", Raw(ok + " Z", "alice", "hi"), FrameFault::Kind},
        {"a kind of two letters", Raw(ok + " RR", "alice", "hi"), FrameFault::Kind},
        {"a name longer than the frame", "VM1 " + kId + " 7 R 9\nalice", FrameFault::Malformed},
        {"a name no member may hold", Raw(ok + " R", "al ice", "hi"), FrameFault::Name},
        {"a name too long", Raw(ok + " J", "abcdefghijklmnopq", ""), FrameFault::Name},
        {"an unknown roster part", Raw(ok + " S", "all", "alice\n"), FrameFault::Name},
        {"a query for a bad id", Raw(ok + " Q", "0123", ""), FrameFault::Name},
        {"a named heartbeat", Raw(ok + " B", "alice", "3"), FrameFault::Name},
        {"an empty relay", Raw(ok + " R", "alice", ""), FrameFault::Detail},
        {"a relay longer than a read", Raw(ok + " R", "alice", std::string(kReadChunkBytes + 1, 'x')), FrameFault::Detail},
        {"a reason longer than a line", Raw(ok + " L", "alice", std::string(kLineMaxBytes, 'x')), FrameFault::Detail},
        {"a join with a detail", Raw(ok + " J", "alice", "x"), FrameFault::Detail},
        {"a rename to a bad name", Raw(ok + " N", "alice", "b\nob"), FrameFault::Detail},
        {"a roster with a bad name", Raw(ok + " S", "only", "alice\nb b\n"), FrameFault::Detail},
        {"a roster part cut off", Raw(ok + " S", "only", "alice\nbo"), FrameFault::Detail},
        {"a roster part too large", Raw(ok + " S", "more", Repeated("abcdefgh\n", kRosterPartBytes / 9 + 1)), FrameFault::Detail},
        {"a heartbeat without a count", Raw(ok + " B", "", "many"), FrameFault::Detail},
        {"a bye with a detail", Raw(ok + " X", "", "x"), FrameFault::Detail},
        {"a private message to no server", Raw(ok + " M", "alice", "bob\nhi"), FrameFault::Detail},
        {"a private message to a bad name", Raw(ok + " M", "alice", kId + " b b\nhi"), FrameFault::Detail},
        {"a private message without text", Raw(ok + " M", "alice", kId + " bob\n"), FrameFault::Detail},
        {"a private message longer than a read", Raw(ok + " M", "alice", kId + " bob\n" + std::string(kReadChunkBytes + 1, 'x')),
            FrameFault::Detail},
        {"an undelivered message with text", Raw(ok + " U", "alice", kId + " bob\nhi"), FrameFault::Detail},
        {"an away reason too long", Raw(ok + " W", "bob", std::string(kAwayReasonMaxBytes + 1, 'x')), FrameFault::Detail},
        {"an away query for a bad id", Raw(ok + " Y", "bob", ""), FrameFault::Name},
    };
    for (const Case& c : cases) {
        Frame frame;
        // A sentinel value: a frame that fails to decode must be left as it was, not half filled.
        frame.server = "untouched";
        EXPECT_EQ(DecodeFrame(c.data, frame), c.fault) << c.what;
        EXPECT_EQ(frame.server, "untouched") << c.what << ": a dropped frame fills nothing";
    }
}

TEST(FrameTest, RosterNamesAreOneALine)
{
    // Each name ends with a newline.
    EXPECT_EQ(RosterNames("alice\nguest-2\n"), (std::vector<std::string>{"alice", "guest-2"}));
    // An empty detail gives no names, not one empty name.
    EXPECT_TRUE(RosterNames("").empty());
}

}  // namespace
}  // namespace velmora
