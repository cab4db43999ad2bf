/*
 * Runs a real server process over TCP with clients that misbehave and checks that the server lets
 * each one go within its bounds while the other members still get every relayed byte in order. The
 * clients never read, reset, half-close, flood, keep talking after /quit, or drop off the network.
 * Each test starts a ServerProcess with its own flags and joins guests through Join, which checks
 * the greeting. It then watches the server from outside, through its log and through the kernel's
 * socket list that Output, ServerSockets and WaitUntil poll via ss. VanishingHost puts a client
 * behind a veth pair in its own network namespace, so that taking the link down silences it; that
 * test skips itself without root.
 */
#include "harness.h"

#include "wire_protocol.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace velmora::test {
namespace {

// The exact line a refused client reads before the server closes its connection; both refusal
// tests match it.
const char kFull[] = "Server is full, please try again later.";

// Connects a new client and checks that its first line is `welcome`. Tests pass a receive_buffer
// of 4096 for clients they never read from, so the kernel absorbs little before the server must
// queue for them.
std::unique_ptr<Client> Join(const ServerProcess& server, const std::string& welcome, int receive_buffer = 0)
{
    auto client = std::make_unique<Client>(server.port(), receive_buffer);
    // EXPECT rather than ASSERT, so a wrong greeting is reported but the client is still returned
    // to the test.
    EXPECT_GREETING(*client, welcome);
    return client;
}

TEST(UntrustedClientTest, ReaderThatNeverReadsIsCutOffAtItsCapWhileOthersGetEverythingInOrder)
{
    // Megabytes from one writer: no input budget, and no bound for all queues, so that only the
    // stalled reader's own cap is at work.
    ServerProcess server({"--max-queue", "65536", "--rate", "0", "--max-memory", "0"});
    ASSERT_TRUE(server.started());
    // Guests are numbered in join order, and each welcome counts the members already present.
    auto stalled = Join(server, "Welcome, guest-1! 0 others here.", 4096);
    auto reader = Join(server, "Welcome, guest-2! 1 other here.");
    auto writer = Join(server, "Welcome, guest-3! 2 others here.");
    // The reader must see guest-3's join notice first, because take_lines accepts only relays and
    // a leave notice; whatever arrives after that line is picked up by TakeBuffered below.
    EXPECT_LINE(*reader, "guest-3 joined");

    // The kernel buffers a few megabytes for the stalled client before the server has to queue.
    constexpr std::size_t kSendLimit = 64u << 20;
    // Once the cut shows in the log, 200 kB more are sent to show relaying goes on past it,
    // instead of running on to kSendLimit (64 << 20 = 67,108,864 bytes).
    constexpr std::size_t kSendAfterCut = 200 * 1000;
    constexpr std::size_t kChunk = 1000;
    const std::string cut_line = "guest-1 disconnected: more than 65536 bytes queued";
    const std::string left = "guest-1 left";

    // got holds all the reader has received; parsed is the offset of the first line not yet
    // consumed; payload is the writer's text with the relay prefixes removed, to be compared with
    // sent.
    std::string sent, got = reader->TakeBuffered(), payload;
    std::size_t sent_at_cut = 0, parsed = 0, lefts = 0;
    bool cut = false;
    // Every line is the writer's relay but one: the stalled client's leave notice, in its place.
    auto take_lines = [&] {
        // Consumes only complete CRLF-terminated lines; a partial line stays in got for the next
        // recv. Example: got "guest-3: 0123\r\nguest-3: 45" appends "0123" and leaves parsed at
        // "guest-3: 45".
        for (std::size_t end; (end = got.find("\r\n", parsed)) != std::string::npos; parsed = end + 2) {
            // Comparing exactly end - parsed bytes means only the whole line "guest-1 left"
            // counts, not a line that merely starts with it.
            if (got.compare(parsed, end - parsed, left) == 0)
                ++lefts;
            else if (got.compare(parsed, 9, "guest-3: ") == 0 && end > parsed + 9)
                payload.append(got, parsed + 9, end - parsed - 9);
            else
                return false;
        }
        return true;
    };
    // Three times the usual timeout, since megabytes must pass through the server both ways.
    const auto deadline = std::chrono::steady_clock::now() + 3 * kTimeout;
    char buffer[65536];
    // True while under kSendLimit and, after the cut, until 200 kB more have gone. Example: cut
    // noticed at 1,024,000 bytes sent, so sending stops at 1,224,000.
    auto sending = [&] { return sent.size() < kSendLimit && !(cut && sent.size() >= sent_at_cut + kSendAfterCut); };

    // Goes on until sending has stopped, the leave notice has arrived and every sent byte has come
    // back to the reader, or until the deadline; the asserts after the loop tell which.
    while (std::chrono::steady_clock::now() < deadline && (sending() || lefts == 0 || payload.size() < sent.size())) {
        // The writer is polled for POLLOUT only while sending; with no events requested, poll
        // reports only errors and hangup for it.
        pollfd p[2] = {{reader->fd(), POLLIN, 0}, {writer->fd(), static_cast<short>(sending() ? POLLOUT : 0), 0}};
        // EINTR simply retries; any other poll failure ends the loop and the asserts below report
        // the state.
        if (poll(p, 2, 100) < 0 && errno != EINTR)
            break;
        if (p[1].revents & POLLOUT) {
            std::string chunk(kChunk, '0');
            // Each byte is '0' plus its absolute offset mod 10, so a lost, repeated or reordered
            // chunk changes the bytes at some offset and payload == sent fails. Example: offsets
            // 1000..1009 hold "0123456789".
            for (std::size_t i = 0; i < kChunk; ++i)
                chunk[i] = static_cast<char>('0' + (sent.size() + i) % 10);
            // Non-blocking, with MSG_NOSIGNAL. Only the n bytes the kernel took are appended, and
            // the next chunk's digits are computed from sent.size(), so the sequence stays
            // continuous across short writes.
            const ssize_t n = send(writer->fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                sent.append(chunk, 0, static_cast<std::size_t>(n));
            // The log is read only when sent.size() falls in the first kChunk bytes past a
            // multiple of 256,000 (for example 256,000..256,999), not after every chunk.
            if (!cut && sent.size() % (256 * 1000) < kChunk && server.Log().find(cut_line) != std::string::npos) {
                cut = true;
                sent_at_cut = sent.size();
            }
        }
        if (p[0].revents & POLLIN) {
            // Non-blocking recv; n == 0 means the server closed the reader, which must never
            // happen here.
            const ssize_t n = recv(reader->fd(), buffer, sizeof buffer, MSG_DONTWAIT);
            ASSERT_GT(n, 0) << "reader lost its connection";
            UnmaskChunk(buffer, static_cast<int>(n));
            got.append(buffer, static_cast<std::size_t>(n));
            // A line that is neither a guest-3 relay nor the leave notice fails the test at once,
            // showing its first 40 bytes.
            ASSERT_TRUE(take_lines()) << "unexpected line: " << got.substr(parsed, 40);
        }
    }

    ASSERT_TRUE(cut) << "stalled client was never cut off after " << sent.size() << " bytes";
    // Exactly one leave notice, in place of any relayed line.
    EXPECT_EQ(lefts, 1u);
    // Sizes are asserted first. The contents are then compared with EXPECT_TRUE rather than
    // EXPECT_EQ, so a mismatch does not print megabytes of both strings.
    ASSERT_EQ(payload.size(), sent.size());
    EXPECT_TRUE(payload == sent) << "payload differs from what was sent";
    // The server must have closed the stalled client's connection, by EOF or by reset.
    EXPECT_NE(stalled->WaitClosed(), Closed::StillOpen);
}

TEST(UntrustedClientTest, ClientOverTheCapIsToldTheServerIsFullAndClosed)
{
    ServerProcess server({"--max-clients", "2"});
    ASSERT_TRUE(server.started());
    auto first = Join(server, "Welcome, guest-1! 0 others here.");
    auto second = Join(server, "Welcome, guest-2! 1 other here.");
    EXPECT_LINE(*first, "guest-2 joined");

    // A plain Client rather than Join, since no welcome is expected.
    Client third(server.port());
    EXPECT_LINE(third, kFull);
    // The refusal ends with an orderly EOF, not a reset, so the full notice can be read first.
    EXPECT_EQ(third.WaitClosed(), Closed::Eof);
    EXPECT_TRUE(server.WaitForLog("server full"));

    // The refused client left no trace for the members, and its place was never taken.
    first->Send("still here");
    // The remaining members still hear each other.
    EXPECT_LINE(*second, "guest-1: still here");
    second.reset();
    EXPECT_LINE(*first, "guest-2 left");
    // The newcomer is guest-3 with one other present: the refused client took no guest number and
    // freed no place.
    auto fourth = Join(server, "Welcome, guest-3! 1 other here.");
}

TEST(UntrustedClientTest, ResetConnectionIsCleanedUpAndAnnounced)
{
    ServerProcess server;
    ASSERT_TRUE(server.started());
    auto first = Join(server, "Welcome, guest-1! 0 others here.");
    auto second = Join(server, "Welcome, guest-2! 1 other here.");
    EXPECT_LINE(*first, "guest-2 joined");

    // The remaining member must hear the reset client leave, and the log must record it as dropped
    // rather than quit.
    second->Reset();
    EXPECT_LINE(*first, "guest-2 left");
    EXPECT_TRUE(server.WaitForLog("guest-2 dropped"));
    // The reset connection's place is free again.
    auto third = Join(server, "Welcome, guest-3! 1 other here.");
}

TEST(UntrustedClientTest, ResetWhileDataIsQueuedForItHarmsNoOne)
{
    // 300 kB from one member, well past its input budget.
    ServerProcess server({"--rate", "0"});
    ASSERT_TRUE(server.started());
    auto sender = Join(server, "Welcome, guest-1! 0 others here.");
    auto reader = Join(server, "Welcome, guest-2! 1 other here.");
    // Joined last with a small receive buffer and never read, so the server queues the 300 kB for
    // it.
    auto stalled = Join(server, "Welcome, guest-3! 2 others here.", 4096);
    EXPECT_LINE(*reader, "guest-3 joined");

    const std::string data(300 * 1000, '7');
    const std::string prefix = "guest-1: ";
    // Pump sends `data` from sender and reads reader until the predicate holds; StripPrefixes
    // removes the "guest-1: " prefixes so that only the 300,000 payload bytes are counted.
    Pump(*sender, data, *reader, [&](const std::string& got) { return StripPrefixes(got, prefix).size() >= data.size(); });
    // Reset while the server may still hold queued data for this client.
    stalled->Reset();
    EXPECT_LINE(*reader, "guest-3 left");

    // Writing to the reset peer must not have raised SIGPIPE or disturbed anyone else.
    sender->Send("after");
    EXPECT_LINE(*reader, "guest-1: after");
}

TEST(UntrustedClientTest, HalfCloseCountsAsLeaving)
{
    ServerProcess server;
    ASSERT_TRUE(server.started());
    auto first = Join(server, "Welcome, guest-1! 0 others here.");
    auto second = Join(server, "Welcome, guest-2! 1 other here.");
    EXPECT_LINE(*first, "guest-2 joined");

    // Half-close: the server reads EOF from second, announces it as leaving, and closes its own
    // side, which second then sees as EOF.
    second->ShutdownWrite();
    EXPECT_LINE(*first, "guest-2 left");
    EXPECT_EQ(second->WaitClosed(), Closed::Eof);
    auto third = Join(server, "Welcome, guest-3! 1 other here.");
}

// What `command` printed; empty if it could not run.
std::string Output(const std::string& command)
{
    // Reads the command's standard output to EOF. pclose's status is ignored, so a failing command
    // gives whatever it printed, often nothing.
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

// The server's end of each TCP connection to its port, as the kernel lists it, timers included.
std::string ServerSockets(int port)
{
    // ss flags: -t TCP only, -n numeric ports, -o timers, -H no header line, state all for every
    // state. The sport filter keeps the server's ends; errors go to /dev/null, so an absent ss
    // yields an empty string.
    return Output("ss -tnoH state all '( sport = :" + std::to_string(port) + " )' 2>/dev/null");
}

// Polls `done` every 20 ms. It is checked before the deadline, so a condition already true returns
// at once; false only after the deadline passes with `done` still false.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = kTimeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST(UntrustedClientTest, AfterQuitNothingAMemberSendsIsTakenInAndItsConnectionEndsWithinTheBound)
{
    // Megabytes from one member fill the kernel's buffers toward the two that never read, so that
    // their queues cannot be sent when they leave.
    ServerProcess server({"--rate", "0", "--max-queue", "16M", "--max-memory", "0"});
    ASSERT_TRUE(server.started());
    // ghost and stalled never read and have small buffers, so the 6 MiB from talker fills the
    // kernel buffers and their server-side queues.
    auto ghost = Join(server, "Welcome, guest-1! 0 others here.", 4096);
    auto stalled = Join(server, "Welcome, guest-2! 1 other here.", 4096);
    auto talker = Join(server, "Welcome, guest-3! 2 others here.");
    auto observer = Join(server, "Welcome, guest-4! 3 others here.");
    EXPECT_LINE(*talker, "guest-4 joined");
    // 6 << 20 = 6,291,456 bytes, well past what the kernel buffers toward the 4096-byte receivers.
    const std::string data(6 << 20, 'x');
    const std::string heard = Pump(*talker, data, *observer,
        [&](const std::string& got) { return StripPrefixes(got, "guest-3: ").size() >= data.size(); });
    ASSERT_EQ(StripPrefixes(heard, "guest-3: ").size(), data.size());

    ghost->Send("/quit bye");
    EXPECT_LINE(*observer, "guest-1 left (bye)");
    // The clock starts after the observer has heard the quit, so the bound below is measured from
    // the server's handling of /quit.
    const auto quit_at = std::chrono::steady_clock::now();
    // Neither of these may be relayed or acted on; the sentinel arriving next shows they were not
    // relayed before it, and Silent() checks nothing came later.
    ghost->Send("ghost-after-quit");
    ghost->Send("/nick ghostly");
    talker->Send("sentinel");
    EXPECT_LINE(*observer, "guest-3: sentinel");

    // Its queue can never be sent, so the connection is reset at the bound rather than held.
    sockaddr_in local{};
    socklen_t length = sizeof local;
    // The ghost's local port is the peer port of the server-side socket, which is how it shows in
    // ss.
    getsockname(ghost->fd(), reinterpret_cast<sockaddr*>(&local), &length);
    // The trailing space keeps ":4000 " from matching a longer port such as ":40001".
    const std::string ghost_port = ":" + std::to_string(ntohs(local.sin_port)) + " ";
    // The server's socket must leave the kernel's list altogether, in any state, not merely be
    // closed by the server.
    ASSERT_TRUE(WaitUntil([&] { return ServerSockets(server.port()).find(ghost_port) == std::string::npos; }))
        << ServerSockets(server.port());
    EXPECT_LT(std::chrono::steady_clock::now() - quit_at, 5s);
    // Reset rather than EOF, since the queued data can never be delivered before the bound.
    EXPECT_EQ(ghost->WaitClosed(), Closed::Reset);
    EXPECT_TRUE(observer->Silent()) << "the room heard more of guest-1";

    // Peers that never read do not hold a stopping server either.
    const auto signalled = std::chrono::steady_clock::now();
    server.Signal(SIGTERM);
    // Both non-reading members still have full queues; the server must still exit within 5 s,
    // normally and with status 0.
    const int status = server.WaitExit();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 5s);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_LINE(*observer, "Server is stopping, goodbye.");
    EXPECT_EQ(observer->WaitClosed(), Closed::Eof);
}

TEST(UntrustedClientTest, RefusalsAnAttackerCanRepeatAreSummarisedInTheLog)
{
    ServerProcess server({"--max-clients", "1"});
    ASSERT_TRUE(server.started());
    auto member = Join(server, "Welcome, guest-1! 0 others here.");
    // 40 refusals in a row; the first is logged at once and the other 39 only as a count.
    for (int i = 0; i < 40; ++i) {
        Client refused(server.port());
        EXPECT_LINE(refused, kFull);
    }
    // Only one immediate "server full" line, however many refusals follow.
    EXPECT_EQ(server.CountInLog("server full"), 1u) << server.Log();
    server.Signal(SIGTERM);
    ASSERT_NE(server.WaitExit(), -1);
    // At shutdown the remaining 40 - 1 = 39 refusals are summed up in a single line.
    EXPECT_EQ(server.CountInLog("lately, 39 more connections rejected: server full"), 1u) << server.Log();
}

TEST(UntrustedClientTest, MemberTextInTheLogIsCleanedAndCutToALine)
{
    ServerProcess server;
    ASSERT_TRUE(server.started());
    auto member = Join(server, "Welcome, guest-1! 0 others here.");
    // The quit reason carries an escape sequence, an embedded CRLF and 3000 more bytes.
    member->Send("/quit \x1b[2Jowned\r\nforged line " + std::string(3000, 'r'));
    EXPECT_LINE(*member, "Goodbye, guest-1!");
    ASSERT_TRUE(server.WaitForLog("guest-1 quit"));
    const std::string log = server.Log();
    const std::size_t at = log.find("guest-1 quit: ");
    ASSERT_NE(at, std::string::npos) << log;
    // The line ends at the first '\n', so text that formed a line of its own would fall outside
    // it.
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
    // Expected cleaning: the escape byte and each of CR and LF become a space, and the text after
    // them stays on the same log line.
    EXPECT_NE(line.find(" [2Jowned  forged line"), std::string::npos) << line;
    // The reason is over 3000 bytes, yet the logged line is at most 256.
    EXPECT_LE(line.size(), 256u);
}

TEST(UntrustedClientTest, IdleMembersAreWatchedForAPeerThatVanished)
{
    ServerProcess server({"--dead-peer-timeout", "120"});
    ASSERT_TRUE(server.started());
    auto member = Join(server, "Welcome, guest-1! 0 others here.");
    // Probes start after half the timeout when nothing else is going on.
    const std::string sockets = ServerSockets(server.port());
    EXPECT_NE(sockets.find("timer:(keepalive,"), std::string::npos) << sockets;
    // A countdown still showing a minute or more would mean the first probe waits longer than half
    // of the 120-second timeout.
    EXPECT_EQ(sockets.find("timer:(keepalive,1m"), std::string::npos) << sockets;
}

// A host of its own behind a virtual cable, so that a peer can vanish without a word: nothing it
// sends or answers reaches the server once its end of the cable is down.
class VanishingHost {
public:
    // Names and the 10.231.x.0/30 subnet come from the pid, so concurrent test processes do not
    // collide. ready_ is true only if every ip command succeeds, and && skips the later steps
    // after the first failure.
    VanishingHost()
    {
        const std::string tag = std::to_string(getpid() % 100000);
        name_ = "velmora" + tag;
        host_link_ = "vmh" + tag;
        const std::string subnet = "10.231." + std::to_string(getpid() % 250) + ".";
        host_address_ = subnet + "1";
        guest_address_ = subnet + "2";
        ready_ = Run("ip netns add " + name_) && Run("ip link add " + host_link_ + " type veth peer name vmn" + tag
                         + " netns " + name_)
            && Run("ip addr add " + host_address_ + "/30 dev " + host_link_) && Run("ip link set " + host_link_ + " up")
            && Run("ip -n " + name_ + " addr add " + guest_address_ + "/30 dev vmn" + tag)
            && Run("ip -n " + name_ + " link set vmn" + tag + " up");
        // Set after the commands, but from the same tag they used for the namespace's end of the
        // pair.
        guest_link_ = "vmn" + tag;
    }
    // Deleting the host end removes the whole veth pair; errors are silenced, since construction
    // may have stopped partway.
    ~VanishingHost()
    {
        Run("ip link del " + host_link_ + " 2>/dev/null");
        Run("ip netns del " + name_ + " 2>/dev/null");
    }

    bool ready() const { return ready_; }
    const std::string& server_address() const { return host_address_; }

    // A TCP connection made from inside the host.
    int Connect(int port) const
    {
        // setns switches only the calling thread, so it runs on a thread of its own via std::async
        // and the test thread stays in its namespace. The socket keeps the namespace it was made
        // in, and get() waits for the result.
        return std::async(std::launch::async, [&] {
            const int ns = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
            // -1 when the namespace cannot be entered or the connection fails.
            if (ns < 0 || setns(ns, CLONE_NEWNET) != 0)
                return -1;
            close(ns);
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(port));
            // The target is the host end of the cable, so the server must listen on all addresses,
            // as the test below starts it.
            inet_pton(AF_INET, host_address_.c_str(), &address.sin_addr);
            return connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? fd : -1;
        }).get();
    }
    // With the namespace's end down, nothing passes either way, yet neither side sees a close.
    bool Vanish() const { return Run("ip -n " + name_ + " link set " + guest_link_ + " down"); }
    // Brings the link back so the next round can connect.
    bool Return() const { return Run("ip -n " + name_ + " link set " + guest_link_ + " up"); }

private:
    // True only when the shell command exits 0.
    static bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

    std::string name_, host_link_, guest_link_, host_address_, guest_address_;
    bool ready_ = false;
};

TEST(UntrustedClientTest, PeerThatVanishesIsLetGoWhetherIdleOrOwedData)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "making a network namespace needs root";
    VanishingHost host;
    ASSERT_TRUE(host.ready());
    ServerProcess server({"--bind", "0.0.0.0", "--dead-peer-timeout", "3"});
    ASSERT_TRUE(server.started());

    // One round with the peer idle and one with data owed to it; the link is brought back at the
    // end of each round.
    for (const bool owed_data : {false, true}) {
        const int fd = host.Connect(server.port());
        ASSERT_GE(fd, 0) << std::strerror(errno);
        Client vanishing(Client::Connected{fd});
        const std::string greeting = vanishing.ReadLine();
        ASSERT_EQ(greeting.rfind("Welcome, guest-", 0), 0u) << greeting;
        vanishing.SkipIntroduction();
        // "Welcome, " is 9 characters, so "Welcome, guest-1! 0 others here." gives "guest-1".
        const std::string name = greeting.substr(9, greeting.find('!') - 9);
        // Idle means all it was sent is acknowledged: the keepalive timer runs, not a retransmit.
        ASSERT_TRUE(WaitUntil([&] { return ServerSockets(server.port()).find("timer:(keepalive,") != std::string::npos; }))
            << ServerSockets(server.port());
        ASSERT_TRUE(host.Vanish());
        const auto vanished = std::chrono::steady_clock::now();
        // A newcomer's join notice is data the vanished peer never acknowledges; keepalive never
        // fires then, the bound on unacknowledged data does.
        std::unique_ptr<Client> newcomer;
        if (owed_data)
            newcomer = std::make_unique<Client>(server.port());
        // With a 3-second dead-peer timeout the drop must be logged as timed out, and well within
        // 10 s of vanishing.
        EXPECT_TRUE(server.WaitForLog(name + " dropped: Connection timed out", 15s)) << server.Log();
        EXPECT_LT(std::chrono::steady_clock::now() - vanished, 10s);
        ASSERT_TRUE(host.Return());
    }
}

} // namespace
} // namespace velmora::test
