// Running a room, against the real server: the operator's commands through `velmora-server ctl`,
// bans that last, the metrics page read by Prometheus's own parser, and the control socket's bounds.
#include "harness.h"
#include "raw_socket.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::test {
namespace {

// Fixture that starts a fresh server for each test in its own scratch directory; tests that need
// other flags stop it and call Start again, and restarts within one test reuse the same directory
// so state written by the last run is found.
class OperatorTest : public ::testing::Test {
protected:
    void SetUp() override { Start(); }

    // Every run gets the same control socket path and state directory, so Ctl and restarts keep
    // reaching the same room; the caller's extra flags come first and these are appended.
    void Start(std::vector<std::string> extra = {})
    {
        // Port 0 lets the system pick the metrics port, so the metrics test reads the real address
        // from the server log instead.
        extra.insert(extra.end(), {"--control", dir.Path("control"), "--state-dir", dir.path(), "--metrics", "127.0.0.1:0"});
        server = std::make_unique<ServerProcess>(extra);
        ASSERT_TRUE(server->started());
    }

    // `velmora-server ctl` with these words, as an operator types them.
    ExitResult Ctl(std::vector<std::string> words)
    {
        // The ctl subcommand and the shared socket path are put in front of the operator's words,
        // e.g. {"kick", "guest-1"} becomes ctl --control <dir>/control kick guest-1.
        words.insert(words.begin(), {"ctl", "--control", dir.Path("control")});
        return RunServer(words);
    }

    // The name is not sent; it is the name the server is expected to assign, checked as a prefix
    // of the greeting with rfind(..., 0) == 0.
    std::unique_ptr<Client> Join(const std::string& name, const std::string& from = "127.0.0.1")
    {
        auto client = std::make_unique<Client>(server->port(), from);
        const std::string greeting = client->ReadLine();
        EXPECT_EQ(greeting.rfind("Welcome, " + name + "!", 0), 0u) << greeting;
        // Skipping the introduction leaves the next ReadLine on live room traffic.
        client->SkipIntroduction();
        return client;
    }

    // Polls until every mute has ended by its clock.
    void WaitForMutesToEnd()
    {
        const auto deadline = std::chrono::steady_clock::now() + kTimeout;
        // Loops while the mutes listing does not start with "0 mutes in force", checking every 100
        // ms; on timeout it just returns and the test's next expectation reports the failure.
        while (Ctl({"mutes"}).out.rfind("0 mutes in force", 0) != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(100ms);
    }

    // Holds the control socket, bans.json, history.db and any motd for the whole test, across
    // restarts.
    ScratchDir dir;
    // Held by pointer so Start can replace it with a new process after a restart.
    std::unique_ptr<ServerProcess> server;
};

// A ctl command that succeeded exits 0 and prints its answer on stdout.
void ExpectDone(const ExitResult& result, const std::string& says)
{
    EXPECT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 0) << result.status << " " << result.err;
    EXPECT_NE(result.out.find(says), std::string::npos) << result.out;
}

// A refused ctl command exits 1 and explains itself on stderr.
void ExpectRefused(const ExitResult& result, const std::string& says)
{
    EXPECT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 1) << result.status << " " << result.out;
    EXPECT_NE(result.err.find(says), std::string::npos) << result.err;
}

TEST_F(OperatorTest, KickTellsTheMemberAndTheRoomWhyAndClosesInOrder)
{
    auto alice = Join("guest-1");
    auto bob = Join("guest-2");
    // Alice reads the join first, so her next line must be the removal notice.
    EXPECT_LINE(*alice, "guest-2 joined");
    // The who listing puts two spaces between a name and its address.
    ExpectDone(Ctl({"who"}), "guest-1  127.0.0.1:");
    // Every word after the name is joined with single spaces into the reason.
    ExpectDone(Ctl({"kick", "guest-1", "flooding", "the", "room"}), "removed guest-1 (flooding the room)");
    EXPECT_LINE(*alice, "You were removed from the room by its operator (flooding the room).");
    // The notice arrives before the connection closes.
    EXPECT_EQ(alice->WaitClosed(), Closed::Eof);
    EXPECT_LINE(*bob, "guest-1 was removed (flooding the room)");
    ExpectRefused(Ctl({"kick", "nobody"}), "no member is named nobody");
    ExpectRefused(Ctl({"dance"}), "not a command");
}

TEST_F(OperatorTest, BanRemovesItsMembersAtOnceAndTurnsNewcomersAwayUntilLifted)
{
    auto observer = Join("guest-1");
    std::vector<std::unique_ptr<Client>> banned;
    for (int i = 0; i < 8; ++i)
        banned.push_back(Join("guest-" + std::to_string(2 + i), "127.0.0.2"));
    // Drains the join lines of the eight banned members so the observer's next line is the
    // removal.
    while (!observer->Silent())
        observer->ReadLine();

    // A broad ban never covers loopback; one that names it does.
    ExpectDone(Ctl({"ban", "0.0.0.0/0", "everyone"}), "removed 0 members");
    // Lifted at once so the broad ban plays no part in the rest of the test.
    ExpectDone(Ctl({"unban", "0.0.0.0/0"}), "lifted");
    ExpectDone(Ctl({"ban", "127.0.0.2", "--for", "1h", "spam"}), "removed 8 members");
    for (auto& member : banned) {
        // An earlier member has the later members' join lines queued ahead of the ban notice, e.g.
        // guest-2 still holds guest-3 to guest-9 joined, so lines ending in " joined" are skipped.
        std::string line = member->ReadLine();
        // The size check keeps compare from reading before the start of a short line.
        while (line.size() > 7 && line.compare(line.size() - 7, 7, " joined") == 0)
            line = member->ReadLine();
        EXPECT_EQ(line, "Your address was banned from the room (spam).");
        EXPECT_EQ(member->WaitClosed(), Closed::Eof);
    }
    // All removals come as one list, joined by commas and a final "and".
    EXPECT_LINE(*observer, "guest-2, guest-3, guest-4, guest-5, guest-6, guest-7, guest-8 and guest-9 were removed (spam)");
    EXPECT_TRUE(observer->Silent()) << "eight removals in one line";

    // A newcomer from a banned address is told in the present tense and closed without joining.
    Client newcomer(server->port(), "127.0.0.2");
    EXPECT_LINE(newcomer, "Your address is banned from this room (spam).");
    EXPECT_EQ(newcomer.WaitClosed(), Closed::Eof);
    EXPECT_TRUE(server->WaitForLog("rejected 127.0.0.2: banned"));
    ExpectDone(Ctl({"bans"}), "127.0.0.2  ");
    ExpectDone(Ctl({"unban", "127.0.0.2"}), "lifted the ban on 127.0.0.2");
    // Names keep counting upward within one server run, so this join gets guest-10, not a freed
    // name.
    Join("guest-10", "127.0.0.2");
    ExpectRefused(Ctl({"ban", "192.0.2.7/24"}), "did you mean 192.0.2.0/24");
}

TEST_F(OperatorTest, MuteSilencesTextActionsAndRenamesButNotCommandsUntilItEnds)
{
    auto bob = Join("guest-1");
    auto alice = Join("guest-2", "127.0.0.2");
    EXPECT_LINE(*bob, "guest-2 joined");
    // Muting by name mutes the member's address; the count is how many members are at that
    // address.
    ExpectDone(Ctl({"mute", "guest-2", "--for", "3s"}), "guest-2: muted 127.0.0.2 for 3 s; 1 member");
    // Each send waits for an answer first: two sends back to back may arrive as one message.
    alice->Send("/me shouts");
    EXPECT_EQ(alice->ReadLine().rfind("You are muted for ", 0), 0u);
    alice->Send("/nick alice");
    EXPECT_EQ(alice->ReadLine().rfind("You are muted, so your name stays as it is for ", 0), 0u);
    alice->Send("/who");
    // Commands that only read, such as /who, still answer a muted member.
    EXPECT_LINE(*alice, "2 members here: guest-1, guest-2");
    alice->Send("still muted");
    EXPECT_TRUE(bob->Silent()) << "heard by no one, and no rename told";
    // The first muted line was already answered, so the later plain message gets no second notice.
    EXPECT_TRUE(alice->Silent()) << "told once";
    alice->Send("/msg guest-1 a word in private");
    EXPECT_TRUE(bob->Silent()) << "a muted member's private message reaches no one either";
    // The who listing shows the muted column for this member.
    ExpectDone(Ctl({"who"}), "yes    this");
    ExpectDone(Ctl({"mutes"}), "127.0.0.2  ");

    WaitForMutesToEnd();
    alice->Send("back");
    EXPECT_LINE(*bob, "guest-2: back");
    // Without --for the mute has no end, and the answer names no duration.
    ExpectDone(Ctl({"mute", "guest-2"}), "muted 127.0.0.2");
    ExpectDone(Ctl({"unmute", "guest-2"}), "guest-2 may speak again");
    EXPECT_LINE(*alice, "You may speak again.");
    // A second unmute is refused, not ignored.
    ExpectRefused(Ctl({"unmute", "guest-2"}), "guest-2 is not muted");
}

TEST_F(OperatorTest, AMutedAddressStaysMutedThroughQuitAndReconnectUntilTheMuteEnds)
{
    auto bob = Join("guest-1");
    auto alice = Join("guest-2", "127.0.0.2");
    EXPECT_LINE(*bob, "guest-2 joined");
    // Muting an address directly takes a duration and a reason like the name form.
    ExpectDone(Ctl({"mute", "127.0.0.2", "--for", "4s", "shouting"}), "muted 127.0.0.2 for 4 s (shouting)");
    // The quit message of a muted member must not reach the room; bob's next line is only that the
    // member left.
    alice->Send("/quit THIS IS A MUTED MEMBER TALKING THROUGH QUIT");
    EXPECT_LINE(*alice, "Goodbye, guest-2!");
    EXPECT_LINE(*bob, "guest-2 left");

    // The returning connection gets a new name, but the mute follows the address.
    auto again = Join("guest-3", "127.0.0.2");
    EXPECT_LINE(*bob, "guest-3 joined");
    again->Send("talking again after reconnect");
    EXPECT_EQ(again->ReadLine().rfind("You are muted for ", 0), 0u);
    EXPECT_TRUE(bob->Silent());
    WaitForMutesToEnd();
    again->Send("the mute is over");
    EXPECT_LINE(*bob, "guest-3: the mute is over");
}

TEST_F(OperatorTest, SayReachesEveryoneUnderANameNoMemberMayTake)
{
    auto alice = Join("guest-1");
    auto bob = Join("guest-2");
    EXPECT_LINE(*alice, "guest-2 joined");
    ExpectDone(Ctl({"say", "back", "at", "noon"}), "* server: back at noon");
    EXPECT_LINE(*alice, "* server: back at noon");
    EXPECT_LINE(*bob, "* server: back at noon");
    // Taking the reserved name is refused regardless of case; the reply shows it in lower case.
    alice->Send("/nick Server");
    EXPECT_LINE(*alice, "The name server is kept for the server's own notices.");
}

TEST_F(OperatorTest, ATopicIsShownToNewcomersToldOnceWhenItChangesAndKeptAcrossARestart)
{
    auto alice = Join("guest-1");
    // The last word holds a space and is still joined with the others into one topic.
    ExpectDone(Ctl({"topic", "Release", "planning;", "be kind"}), "the topic is now: Release planning; be kind");
    EXPECT_LINE(*alice, "The topic is now: Release planning; be kind");
    // Setting the same topic again is accepted by ctl but sends no notice.
    ExpectDone(Ctl({"topic", "Release", "planning;", "be kind"}), "the topic is now");
    alice->Send("/topic");
    // Because no second notice was queued, Alice's next line is the answer to /topic.
    EXPECT_LINE(*alice, "Topic: Release planning; be kind") << "the same topic again is no change";
    // 201 bytes, one more than the limit of 200.
    ExpectRefused(Ctl({"topic", std::string(201, 'x')}), "a topic is at most 200 bytes");
    ExpectRefused(Ctl({"topic", "two\nlines"}), "one line");

    server->Signal(SIGTERM);
    ASSERT_EQ(server->WaitExit(), 0);
    Start();
    // A new process starts its name count again, so this first client is guest-1 again.
    Client bob(server->port());
    EXPECT_LINE(bob, "Welcome, guest-1! 0 others here.");
    EXPECT_LINE(bob, "Topic: Release planning; be kind");
    // After the topic only one introduction line is left.
    EXPECT_EQ(bob.SkipIntroduction().size(), 1u) << "then the line that says the room keeps what is said";
    // Topic with no words only reports the current topic.
    ExpectDone(Ctl({"topic"}), "the topic: Release planning; be kind");
    ExpectDone(Ctl({"topic", "--clear"}), "the topic is cleared");
    EXPECT_LINE(bob, "The topic was cleared.");
    bob.Send("/topic");
    EXPECT_LINE(bob, "The room has no topic.");
    server->Signal(SIGTERM);
    ASSERT_EQ(server->WaitExit(), 0);
    Start();
    Client carol(server->port());
    // After the clear and a restart the greeting is followed straight by the keeping line, with no
    // topic line in between.
    EXPECT_LINE(carol, "Welcome, guest-1! 0 others here.");
    EXPECT_EQ(carol.ReadLine().rfind("This room keeps what is said here", 0), 0u) << "no topic any more";
}

TEST_F(OperatorTest, BansAndMutesSurviveARestartAndADamagedFileIsNeverAnEmptyList)
{
    ExpectDone(Ctl({"ban", "127.0.0.3", "squatting"}), "banned 127.0.0.3");
    // The muted address need not be connected, and with no --for the mute has no end.
    ExpectDone(Ctl({"mute", "127.0.0.7", "noise"}), "muted 127.0.0.7 (noise)");
    server->Signal(SIGTERM);
    ASSERT_EQ(server->WaitExit(), 0);
    Start();
    Client turned_away(server->port(), "127.0.0.3");
    EXPECT_LINE(turned_away, "Your address is banned from this room (squatting).");
    auto muted = Join("guest-1", "127.0.0.7");
    muted->Send("am I heard?");
    // A mute without an end has its own wording, unlike the timed mute's "You are muted for ".
    EXPECT_LINE(*muted, "You are muted; what you say reaches no one until the operator lets you speak again.");

    // Damaged under a running server, the file keeps the bans in force.
    std::ofstream(dir.Path("bans.json")) << "{\"version\": 1, \"bans\": [{\"range\": \"127.0.0.3\"";
    // Reload exits 1 on the damaged file, yet the bans already loaded stay in force.
    ExpectRefused(Ctl({"reload"}), "the bans in force are kept");
    ExpectDone(Ctl({"bans"}), "127.0.0.3");
    server->Signal(SIGTERM);
    ASSERT_EQ(server->WaitExit(), 0);
    // Damaged at start, it is an error that a restart in a loop cannot mend.
    const ExitResult start = RunServer({"--port", "0", "--bind", "127.0.0.1", "--state-dir", dir.path()});
    EXPECT_TRUE(WIFEXITED(start.status) && WEXITSTATUS(start.status) == 2) << start.status;
    EXPECT_NE(start.err.find("is damaged"), std::string::npos) << start.err;
}

// The record shown to a newcomer: its lines between the header and the closing line.
std::vector<std::string> ShownHistory(Client& client)
{
    std::vector<std::string> shown = client.SkipIntroduction();
    EXPECT_GE(shown.size(), 1u) << "no line saying the room keeps what is said";
    // Fewer than three lines means nothing is shown between header and closing line.
    if (shown.size() < 3)
        return {};
    return std::vector<std::string>(shown.begin() + 2, shown.end() - 1);
}

// "[14:02] guest-1: hello" -> "guest-1: hello", checking the time in front.
std::string WithoutTime(const std::string& line)
{
    // An optional "NN-NN " part may come before the hour and minute; group 2 is the text after the
    // bracketed time.
    static const std::regex stamped(R"(\[([0-9]{2}-[0-9]{2} )?[0-9]{2}:[0-9]{2}\] (.*))");
    std::smatch match;
    EXPECT_TRUE(std::regex_match(line, match, stamped)) << line;
    // When the match fails the groups are empty, so the line is returned unchanged after the
    // failure is reported.
    return match.size() > 2 ? match[2].str() : line;
}

TEST_F(OperatorTest, NewcomersAreShownWhatWasSaidInOrderWithItsTimeAndSoAfterARestart)
{
    auto alice = Join("guest-1");
    auto bob = Join("guest-2", "127.0.0.2");
    EXPECT_LINE(*alice, "guest-2 joined");
    alice->Send("first words");
    EXPECT_LINE(*bob, "guest-1: first words");
    bob->Send("/me waves");
    EXPECT_LINE(*alice, "* guest-2 waves");
    ExpectDone(Ctl({"say", "back", "at", "noon"}), "* server: back at noon");
    EXPECT_LINE(*alice, "* server: back at noon");
    EXPECT_LINE(*bob, "* server: back at noon");
    // A muted member's words reach no one, and the record neither.
    ExpectDone(Ctl({"mute", "guest-2"}), "muted 127.0.0.2");
    // The muted line must not reach the record, so the history below still holds three lines.
    bob->Send("secret");
    EXPECT_EQ(bob->ReadLine().rfind("You are muted", 0), 0u);

    const std::vector<std::string> said{"guest-1: first words", "* guest-2 waves", "* server: back at noon"};
    const auto ShownAfterGreeting = [&](const std::string& name) {
        auto newcomer = std::make_unique<Client>(server->port());
        EXPECT_EQ(newcomer->ReadLine().rfind("Welcome, " + name + "!", 0), 0u);
        std::vector<std::string> shown;
        for (const std::string& line : ShownHistory(*newcomer))
            shown.push_back(WithoutTime(line));
        return shown;
    };
    EXPECT_EQ(ShownAfterGreeting("guest-3"), said);
    // The history listing starts with the count of kept lines, here 3.
    ExpectDone(Ctl({"history"}), "3  ");
    EXPECT_LINE(*alice, "guest-3 joined");
    // The newcomer from the lambda left when its client was destroyed.
    EXPECT_LINE(*alice, "guest-3 left");
    alice->Send("/history 2");
    EXPECT_LINE(*alice, "The last 2 lines said here (times in UTC):");
    // The last two of the three lines begin with the action, the line after the header.
    EXPECT_EQ(WithoutTime(alice->ReadLine()), "* guest-2 waves");

    // Clients are closed first so the shutdown does not race open connections.
    alice.reset();
    bob.reset();
    server->Signal(SIGTERM);
    ASSERT_EQ(server->WaitExit(), 0);
    Start();
    // The record survives the restart unchanged, in order.
    EXPECT_EQ(ShownAfterGreeting("guest-1"), said);

    // The purged name matches guest-1 without regard to case; only the first line was said under
    // it.
    ExpectDone(Ctl({"purge", "GUEST-1"}), "purged 1 kept line said under GUEST-1");
    EXPECT_EQ(ShownAfterGreeting("guest-2"), std::vector<std::string>(said.begin() + 1, said.end()));
    ExpectDone(Ctl({"purge", "--all"}), "purged every kept line");
    EXPECT_TRUE(ShownAfterGreeting("guest-3").empty());
}

TEST_F(OperatorTest, LinesOlderThanTheRoomKeepsThemAreNotShown)
{
    // SetUp already started a server, so it is stopped before starting one that keeps lines for
    // two seconds.
    server->Signal(SIGTERM);
    ASSERT_EQ(server->WaitExit(), 0);
    Start({"--history-keep", "2s"});
    auto alice = Join("guest-1");
    auto bob = Join("guest-2");
    EXPECT_LINE(*alice, "guest-2 joined");
    alice->Send("soon forgotten");
    EXPECT_LINE(*bob, "guest-1: soon forgotten");
    bool forgotten = false;
    // Connects a newcomer every 200 ms until its shown record is empty or kTimeout passes.
    for (const auto deadline = std::chrono::steady_clock::now() + kTimeout; !forgotten && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(200ms);
        Client newcomer(server->port());
        // The greeting is read so ShownHistory starts at the introduction.
        newcomer.ReadLine();
        forgotten = ShownHistory(newcomer).empty();
    }
    EXPECT_TRUE(forgotten);
}

TEST_F(OperatorTest, ADamagedRecordIsMovedAsideAndTheServerStartsWithAnEmptyOne)
{
    auto alice = Join("guest-1");
    auto bob = Join("guest-2");
    EXPECT_LINE(*alice, "guest-2 joined");
    alice->Send("kept before the damage");
    EXPECT_LINE(*bob, "guest-1: kept before the damage");
    alice.reset();
    bob.reset();
    server->Signal(SIGTERM);
    ASSERT_EQ(server->WaitExit(), 0);
    // The file is truncated and replaced with plain text, so the server cannot open it as its
    // record.
    std::ofstream(dir.Path("history.db"), std::ios::trunc) << "this is no database, and never was";
    Start();
    // The damaged file is set aside under a name starting with history.db.damaged- and logged.
    EXPECT_TRUE(server->WaitForLog("history.db.damaged-")) << server->Log();
    Client newcomer(server->port());
    newcomer.ReadLine();
    EXPECT_TRUE(ShownHistory(newcomer).empty());
}

TEST_F(OperatorTest, ReloadAndHangupReadTheMessageOfTheDayAndTheBansAgain)
{
    // The message of the day is written before a restart with --motd so the first join already
    // shows it.
    std::ofstream(dir.Path("motd.txt")) << "first words\n";
    server->Signal(SIGTERM);
    ASSERT_EQ(server->WaitExit(), 0);
    Start({"--motd", dir.Path("motd.txt")});
    auto alice = Join("guest-1");
    EXPECT_LINE(*alice, "first words");

    std::ofstream(dir.Path("motd.txt")) << "second words\n";
    // Each ofstream truncates its file, so these writes replace the old contents entirely.
    std::ofstream(dir.Path("bans.json")) << R"({"version": 1, "bans": [{"range": "127.0.0.4", "since": )"
                                         << R"("2026-01-01T00:00:00Z", "until": null, "reason": "by hand"}]})";
    ExpectDone(Ctl({"reload"}), "read 1 bans");
    Client newcomer(server->port());
    EXPECT_EQ(newcomer.ReadLine().rfind("Welcome, guest-2!", 0), 0u);
    // The message of the day follows the introduction.
    newcomer.SkipIntroduction();
    EXPECT_LINE(newcomer, "second words");
    Client banned(server->port(), "127.0.0.4");
    EXPECT_LINE(banned, "Your address is banned from this room (by hand).");

    std::ofstream(dir.Path("motd.txt")) << "third words\n";
    server->Signal(SIGHUP);
    // The reload before logged the same count; a newcomer is taken in only after the hangup's handler.
    ASSERT_TRUE(server->WaitForLog("hangup: reading the message of the day"));
    Client later(server->port());
    later.ReadLine();
    EXPECT_LINE(later, "third words");
}

TEST_F(OperatorTest, MetricsCountKnownTrafficInPrometheusFormat)
{
    auto alice = Join("guest-1");
    auto bob = Join("guest-2");
    // Each send waits for Bob's copy, so all three messages are counted before the page is read.
    for (const char* text : {"one", "two", "three"}) {
        alice->Send(text);
        EXPECT_LINE(*bob, std::string("guest-1: ") + text);
    }
    ExpectDone(Ctl({"ban", "127.0.0.5"}), "banned");
    // The refused connection adds one banned rejection and is not counted as a member.
    Client refused(server->port(), "127.0.0.5");
    refused.ReadLine();

    ASSERT_TRUE(server->WaitForLog("/metrics"));
    const std::string log = server->Log();
    const std::size_t at = log.find("metrics on http://");
    const std::string url = log.substr(at + 11, log.find('\n', at) - at - 11);
    // The page is checked with Prometheus's own parser run under Python, not by string matching
    // alone.
    const ExitResult page = RunProgram({VELMORA_PYTHON, VELMORA_PARSE_METRICS, url});
    ASSERT_EQ(page.status, 0) << page.err;
    // The parser prints every value as a float, so a count of 2 appears as 2.0.
    for (const char* sample : {"velmora_members 2.0", "velmora_messages_in_total 3.0", "velmora_bans 1.0",
             "velmora_connections_rejected_total{reason=\"banned\"} 1.0", "velmora_build_info{version=\"" VELMORA_VERSION
                                                                         "\"} 1.0"})
        EXPECT_NE(page.out.find(sample), std::string::npos) << sample << " in\n" << page.out;
}

TEST_F(OperatorTest, ControlSocketDropsOversizedAndSilentRequests)
{
    RawSocket oversized = RawSocket::Unix(dir.Path("control"));
    ASSERT_GE(oversized.fd(), 0) << oversized.error();
    // 8192 bytes of '[' are not a request the server accepts; it must answer ok false and close.
    oversized.Send(std::string(8192, '['));
    const auto refused = oversized.ReadUntilClosed(kTimeout);
    EXPECT_TRUE(refused.ended);
    EXPECT_NE(refused.bytes.find("\"ok\":false"), std::string::npos) << refused.bytes;

    RawSocket silent = RawSocket::Unix(dir.Path("control"));
    const auto started = std::chrono::steady_clock::now();
    // A connection that sends nothing must be closed by the server, well within five seconds.
    EXPECT_TRUE(silent.ReadUntilClosed(kTimeout).ended);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // The server still answers ctl after both dropped connections.
    ExpectDone(Ctl({"who"}), "0 members on this server");
}

} // namespace
} // namespace velmora::test
