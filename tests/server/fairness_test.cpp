// No member can wreck the room: the input budget, the cap per address, the bound on all queues,
// the batched account of a mass leave, and the statistics the operator sees.
#include "harness.h"

#include "wire_protocol.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <regex>
#include <set>
#include <thread>

namespace velmora::test {
namespace {

// The input budget that ReconnectingBuysNoFreshBudget and TinyMessagesAreChargedLikeOrdinaryLines
// assume for a server started without --rate or --burst. This one is the bytes per second.
constexpr double kDefaultRate = 1024;
// The bytes that may come at once before the rate applies.
constexpr double kDefaultBurst = 8192;

// Connects and checks the greeting, which must name the guest number given here and how many were
// already present, with "other" for exactly one. A mismatch fails through EXPECT_GREETING, but the
// client is still returned. A receive_buffer of 0 leaves the socket's buffer at its default.
std::unique_ptr<Client> Join(const ServerProcess& server, int guest, int others, int receive_buffer = 0)
{
    auto client = std::make_unique<Client>(server.port(), receive_buffer);
    EXPECT_GREETING(*client, "Welcome, guest-" + std::to_string(guest) + "! " + std::to_string(others)
        + (others == 1 ? " other" : " others") + " here.");
    return client;
}

// Matches may overlap, because each search restarts one past the previous match. An empty needle
// counts every position plus one.
std::size_t Count(const std::string& text, const std::string& needle)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

TEST(FairnessTest, FlooderIsSlowedNotCutAndLosesNothingWhileOthersAreHeardAtOnce)
{
    // A budget of 32 KiB a second after an 8 KiB burst, so the 96 KiB flood needs seconds to pass.
    ServerProcess server({"--rate", "32768", "--burst", "8192"});
    ASSERT_TRUE(server.started());
    auto flooder = Join(server, 1, 0);
    auto polite = Join(server, 2, 1);
    auto reader = Join(server, 3, 2);
    EXPECT_LINE(*flooder, "guest-2 joined");
    EXPECT_LINE(*flooder, "guest-3 joined");
    EXPECT_LINE(*polite, "guest-3 joined");

    // A repeating digit pattern rather than one byte, so that loss or reordering shows when
    // payload is compared with flood.
    std::string flood(96 * 1024, '0');
    for (std::size_t i = 0; i < flood.size(); ++i)
        flood[i] = static_cast<char>('0' + i % 10);
    // unsent shrinks as the kernel takes bytes, and payload gathers what reader receives from
    // guest-1.
    std::string_view unsent = flood;
    std::string payload;
    // How much of the flood reader had received when the polite line arrived. It stays npos if
    // that line never comes, which also fails the EXPECT_LT below.
    std::size_t polite_heard_at = std::string::npos;
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + 3 * kTimeout;
    bool polite_sent = false;
    while (payload.size() < flood.size() && std::chrono::steady_clock::now() < deadline) {
        // The flooder is watched for POLLOUT only while bytes remain. The 50 ms timeout lets the
        // loop check the log and the deadline even when nothing moves.
        pollfd p[2] = {{reader->fd(), POLLIN, 0}, {flooder->fd(), static_cast<short>(unsent.empty() ? 0 : POLLOUT), 0}};
        if (poll(p, 2, 50) < 0 && errno != EINTR)
            break;
        if (p[1].revents & POLLOUT) {
            // Sends at most 4 KiB without blocking, so a full socket buffer never stalls the loop
            // and reader keeps being drained. A short or failed send leaves the rest for a later
            // round.
            const ssize_t n = send(flooder->fd(), unsent.data(), std::min<std::size_t>(unsent.size(), 4096),
                MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                unsent.remove_prefix(static_cast<std::size_t>(n));
        }
        // Once the flooder is past its budget, the polite member speaks.
        if (!polite_sent && server.Log().find("guest-1 throttled") != std::string::npos) {
            polite->Send("hello, everyone");
            polite_sent = true;
        }
        if (p[0].revents & POLLIN) {
            // Drains every line at hand: Silent(0ms) is false while buffered bytes remain or more
            // arrive at once. Each guest-1 line loses its 9-byte "guest-1: " prefix, and anything
            // else fails the test.
            do {
                const std::string line = reader->ReadLine();
                if (line == "guest-2: hello, everyone")
                    polite_heard_at = payload.size();
                else if (line.compare(0, 9, "guest-1: ") == 0)
                    payload += line.substr(9);
                else
                    FAIL() << "unexpected line: " << line.substr(0, 60);
            } while (!reader->Silent(0ms));
        }
    }
    // Measured after the whole flood has arrived or the deadline has passed.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    ASSERT_EQ(payload.size(), flood.size());
    EXPECT_TRUE(payload == flood) << "the flood arrived changed or out of order";
    ASSERT_TRUE(polite_sent) << "the flooder was never throttled";
    // Heard while the flood was still held back, not behind it.
    EXPECT_LT(polite_heard_at, flood.size() / 2);
    // 96 KiB at 32 KiB a second after an 8 KiB burst cannot pass in less than about 2.5 s.
    EXPECT_GT(seconds, 2.0);
    EXPECT_EQ(Count(server.Log(), "guest-1 throttled"), 1u) << "one line per episode";
    // Throttling must slow the flooder, never disconnect it, and no one else may be cut either.
    EXPECT_EQ(Count(server.Log(), "disconnected"), 0u) << server.Log();
}

TEST(FairnessTest, DefaultsLeaveAPersonPastingAFewLinesUntouched)
{
    ServerProcess server;
    ASSERT_TRUE(server.started());
    auto sender = Join(server, 1, 0);
    auto reader = Join(server, 2, 1);
    // Five 255-byte lines make 1,275 bytes, well inside an 8,192-byte burst, so nothing should be
    // throttled.
    const std::string line(255, 'p');
    for (int i = 0; i < 5; ++i)
        sender->Send(line);
    std::string payload;
    while (payload.size() < 5 * line.size()) {
        // At most 2 s per line. A timeout returns a "(no line" text, which fails the prefix check
        // instead of hanging the loop.
        const std::string got = reader->ReadLine(2s);
        ASSERT_EQ(got.compare(0, 9, "guest-1: "), 0) << got;
        payload += got.substr(9);
    }
    EXPECT_EQ(payload, std::string(5 * 255, 'p'));
    EXPECT_EQ(server.Log().find("throttled"), std::string::npos);
}

TEST(FairnessTest, ConnectionsOverThePerAddressCapAreToldWhyAndClosed)
{
    ServerProcess server({"--max-per-address", "2", "--limit-loopback"});
    ASSERT_TRUE(server.started());
    auto first = Join(server, 1, 0);
    auto second = Join(server, 2, 1);
    // A plain Client rather than Join, since this connection is refused instead of greeted.
    Client third(server.port());
    EXPECT_LINE(third, "Too many connections from your address (2), please try again later.");
    EXPECT_EQ(third.WaitClosed(), Closed::Eof);
    EXPECT_TRUE(server.WaitForLog("rejected 127.0.0.1: 2 members from that address"));

    // A place that is given back can be taken again.
    second.reset();
    // first never read guest-2's join, so both notices are still queued for it, in order.
    EXPECT_LINE(*first, "guest-2 joined");
    EXPECT_LINE(*first, "guest-2 left");
    // guest-3 with one other present, so the refused connection took no guest number.
    auto fourth = Join(server, 3, 1);
}

TEST(FairnessTest, LoopbackIsExemptFromThePerAddressCapByDefault)
{
    // A cap of 1 without --limit-loopback, yet all three loopback connections must be greeted.
    ServerProcess server({"--max-per-address", "1"});
    ASSERT_TRUE(server.started());
    auto first = Join(server, 1, 0);
    auto second = Join(server, 2, 1);
    auto third = Join(server, 3, 2);
}

TEST(FairnessTest, StatisticsLineCountsWhatHappened)
{
    ServerProcess server({"--stats-interval", "1"});
    ASSERT_TRUE(server.started());
    auto sender = Join(server, 1, 0);
    auto reader = Join(server, 2, 1);
    sender->Send("hello");
    EXPECT_LINE(*reader, "guest-1: hello");

    // The interval is 1 s and the wait allows 5 s. "hello" is the one message, of 5 bytes.
    ASSERT_TRUE(server.WaitForLog("stats: 2 members; in 1 message, 5 bytes; out ", 5s)) << server.Log();
    // What follows "out " is left unchecked. Only the zero counters and a numeric queue total,
    // commas allowed, must match.
    EXPECT_TRUE(std::regex_search(server.Log(), std::regex("0 throttled, 0 cut at the queue cap, 0 cut for memory, "
                                                           "0 accept pauses; queues hold [0-9,]+ bytes")))
        << server.Log();
}

TEST(FairnessTest, MassLeaveIsToldInAFewLinesThatAccountForEveryone)
{
    ServerProcess server;
    ASSERT_TRUE(server.started());
    auto stayer = Join(server, 1, 0);
    constexpr int kLeaving = 300;
    std::vector<std::unique_ptr<Client>> leaving;
    // Raw Clients rather than Join: their numbers, guest-2 to guest-301, are checked only through
    // the names the stayer is told.
    for (int i = 0; i < kLeaving; ++i)
        leaving.push_back(std::make_unique<Client>(server.port()));
    std::set<std::string> expected;
    for (int g = 2; g <= kLeaving + 1; ++g)
        expected.insert("guest-" + std::to_string(g));
    // Joins may come grouped in one line, and ReadTold adds named and counted members until all
    // 300 are accounted for.
    EXPECT_EQ(ReadTold(*stayer, " joined", kLeaving).count(), static_cast<std::size_t>(kLeaving));
    // Each leaver reads its greeting first, so it has been admitted before it closes.
    for (auto& client : leaving)
        EXPECT_NE(client->ReadLine(), "") << "greeting";
    // Destroying the clients closes all 300 sockets in quick succession: the mass leave.
    leaving.clear();

    std::size_t lines = 0;
    const Told left = ReadTold(*stayer, " left", kLeaving, &lines);
    // Each named leaver must be one of guest-2 to guest-301. erase returns 0 for a name told
    // twice, so a repeat fails too.
    for (const std::string& name : left.names)
        EXPECT_EQ(expected.erase(name), 1u) << "not one who left: " << name;
    EXPECT_EQ(left.count(), static_cast<std::size_t>(kLeaving));
    EXPECT_LE(lines, 20u) << "a mass leave should take a few lines, not one per member";
    // Nothing may follow the accounted lines within Silent's default quiet period.
    EXPECT_TRUE(stayer->Silent());
}

TEST(FairnessTest, ACrowdJoiningAtOnceCostsEachMemberAFewLinesNotOnePerNewcomer)
{
    ServerProcess server;
    ASSERT_TRUE(server.started());
    auto stayer = Join(server, 1, 0);
    constexpr std::size_t kCrowd = 2000;
    // Bounds both the lines the stayer reads for the crowd's joins and the lines any newcomer
    // reads before the stayer's marker.
    constexpr std::size_t kLinesBound = 40;
    std::vector<std::unique_ptr<Client>> crowd;
    for (std::size_t i = 0; i < kCrowd; ++i)
        crowd.push_back(std::make_unique<Client>(server.port()));
    std::size_t lines = 0;
    EXPECT_EQ(ReadTold(*stayer, " joined", kCrowd, &lines).count(), kCrowd);
    EXPECT_LE(lines, kLinesBound);
    // Whatever each newcomer was told of the others, it comes before this.
    stayer->Send("!");
    std::size_t most = 0;
    for (auto& member : crowd) {
        std::size_t read = 0;
        // The loop also stops once past the bound. A newcomer told of each join line by line costs
        // 41 reads, not 2,000, and still fails the check below.
        for (std::string line = member->ReadLine(); line != "guest-1: !" && read <= kLinesBound; line = member->ReadLine())
            ++read;
        most = std::max(most, read);
    }
    EXPECT_LE(most, kLinesBound) << "a newcomer was told of the crowd line by line";
}

TEST(FairnessTest, BoundOnAllQueuesCutsTheMemberFurthestBehindAndSparesTheRest)
{
    // No input budget, so that one writer can fill the queues quickly; a per-member cap far above
    // the bound, so that only the bound can act.
    ServerProcess server({"--rate", "0", "--max-queue", "16M", "--max-memory", "256K"});
    ASSERT_TRUE(server.started());
    // guest-1 gets a 4096-byte receive buffer and never reads, so what the server sends it backs
    // up.
    auto stalled = Join(server, 1, 0, 4096);
    auto reader = Join(server, 2, 1);
    auto writer = Join(server, 3, 2);
    EXPECT_LINE(*reader, "guest-3 joined");

    // 4,000 bytes per message, so each send adds a sizeable amount to guest-1's backlog.
    const std::string chunk(4000, '5');
    std::string payload;
    bool cut = false;
    std::size_t sent = 0;
    const auto deadline = std::chrono::steady_clock::now() + 3 * kTimeout;
    // Runs until the cut and then until reader holds everything sent, or until the deadline.
    while (std::chrono::steady_clock::now() < deadline && (!cut || payload.size() < sent)) {
        // Sending stops at the cut, or after 64 MiB (64u << 20) if no cut ever comes.
        if (!cut && sent < (64u << 20)) {
            writer->Send(chunk);
            sent += chunk.size();
            cut = server.Log().find("guest-1 disconnected: the server's queues passed") != std::string::npos;
        }
        // Before the cut, reader is drained without waiting so the writer keeps filling. After it,
        // 100 ms waits give the remaining lines time to arrive.
        while (!reader->Silent(std::chrono::milliseconds(cut ? 100 : 0))) {
            const std::string line = reader->ReadLine();
            // The stalled member's leave notice is the only non-relay line reader may see.
            if (line == "guest-1 left")
                continue;
            ASSERT_EQ(line.compare(0, 9, "guest-3: "), 0) << line;
            payload += line.substr(9);
        }
    }
    ASSERT_TRUE(cut) << "the stalled member was never cut after " << sent << " bytes";
    // reader was spared and received every byte, those sent before the cut included.
    EXPECT_EQ(payload, std::string(sent, '5'));
    EXPECT_EQ(server.Log().find("guest-2 disconnected"), std::string::npos);
    EXPECT_NE(stalled->WaitClosed(), Closed::StillOpen);
}

// Bytes of relay text in `lines` from senders other than `except`.
std::size_t RelayedBytes(const std::string& lines, const std::string& except)
{
    std::size_t bytes = 0;
    for (const std::string& line : SplitLines(lines)) {
        // Counts the text after the first ": ". A line without ": " counts nothing, and except is
        // matched against the whole part before the colon. For example, "guest-5: cccc" adds 4.
        const std::size_t colon = line.find(": ");
        if (colon != std::string::npos && line.compare(0, colon, except) != 0)
            bytes += line.size() - colon - 2;
    }
    return bytes;
}

TEST(FairnessTest, ReconnectingBuysNoFreshBudget)
{
    // Only the budget is at work: no limit on how often the address connects.
    ServerProcess server({"--limit-loopback", "--connect-rate", "0", "--max-per-address", "0"});
    ASSERT_TRUE(server.started());
    auto listener = Join(server, 1, 0);
    const auto started = std::chrono::steady_clock::now();
    const std::string text(4000, 'c');
    // 150 short-lived connections, each sending 4,000 bytes before its Client is destroyed at the
    // end of the round: 600,000 bytes offered in all.
    for (int round = 0; round < 150; ++round) {
        Client churn(server.port());
        churn.Send(text);
    }
    std::string heard;
    // Each read waits at most 200 ms, so the loop ends soon after 3 s.
    while (std::chrono::steady_clock::now() - started < 3s)
        heard += listener->ReadLine(200ms) + "\r\n";
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // What the address may send: one burst, the rate since, and one read overdrawn.
    const double budget = kDefaultBurst + kDefaultRate * seconds + 4096;
    // At about 3 s the bound is 8,192 + 3,072 + 4,096 = 15,360 bytes, far below the 600,000
    // offered.
    EXPECT_LE(RelayedBytes(heard, "guest-1"), budget) << "in " << seconds << " s";
    // At least one whole 4,000-byte message must get through.
    EXPECT_GE(RelayedBytes(heard, "guest-1"), 4000u);
}

TEST(FairnessTest, AnAddressThatConnectsTooOftenIsToldToWait)
{
    // Three connections at once, then refilled at 2 a second.
    ServerProcess server({"--limit-loopback", "--connect-burst", "3", "--connect-rate", "2"});
    ASSERT_TRUE(server.started());
    std::vector<std::unique_ptr<Client>> members;
    for (int guest = 1; guest <= 3; ++guest)
        members.push_back(Join(server, guest, guest - 1));
    // Twenty quick attempts, each refused with the same line and a clean close.
    for (int attempt = 0; attempt < 20; ++attempt) {
        Client refused(server.port());
        EXPECT_LINE(refused, "Too many new connections from your address, please wait a few seconds.");
        EXPECT_EQ(refused.WaitClosed(), Closed::Eof);
    }
    // The whole run of refusals is logged once.
    EXPECT_EQ(server.CountInLog("connecting too often"), 1u) << server.Log();
    // The rate refills: half a second later one more may come in.
    std::unique_ptr<Client> later;
    // Up to 40 tries, 100 ms apart. A refused try reads its refusal line, fails the prefix test
    // and is dropped.
    for (int attempt = 0; attempt < 40 && !later; ++attempt) {
        std::this_thread::sleep_for(100ms);
        auto client = std::make_unique<Client>(server.port());
        if (client->ReadLine().rfind("Welcome, guest-4!", 0) == 0)
            later = std::move(client);
    }
    EXPECT_TRUE(later) << "the address was never let in again";
}

TEST(FairnessTest, TinyMessagesAreChargedLikeOrdinaryLines)
{
    ServerProcess server;
    ASSERT_TRUE(server.started());
    auto sender = Join(server, 1, 0);
    auto reader = Join(server, 2, 1);
    const auto started = std::chrono::steady_clock::now();
    std::string sent;
    // Spaced out so that each byte is a read of its own, as a script would send them.
    while (std::chrono::steady_clock::now() - started < 2s) {
        sender->Send("k");
        sent += 'k';
        // 2 ms apart for 2 s: at most about 1,000 one-byte messages.
        std::this_thread::sleep_for(2ms);
    }
    std::size_t lines = 0;
    std::string payload;
    while (payload.size() < sent.size()) {
        const std::string line = reader->ReadLine();
        // rfind at position 0 is a prefix test.
        ASSERT_EQ(line.rfind("guest-1: ", 0), 0u) << line;
        payload += line.substr(9);
        ++lines;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(payload, sent) << "nothing is lost, only gathered";
    // 8,192 bytes at once and 1,024 a second, at 128 bytes a message.
    EXPECT_LE(lines, 64 + 8 * seconds + 8) << "lines for " << sent.size() << " one-byte messages in " << seconds << " s";
}

} // namespace
} // namespace velmora::test
