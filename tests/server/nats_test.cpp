// One room across several servers, through a real three-node NATS cluster.
#include "harness.h"
#include "notify_socket.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace velmora::test {
namespace {

bool IsPresence(const std::string& line)
{
    const auto ends = [&](const char* tail) {
        const std::string t = tail;
        return line.size() >= t.size() && line.compare(line.size() - t.size(), t.size(), t) == 0;
    };
    return ends(" joined") || ends(" left");
}

// A member on `server` whose guest name is `name`; the count of others depends on timing.
std::unique_ptr<Client> Join(const ServerProcess& server, const std::string& name)
{
    auto client = std::make_unique<Client>(server.port());
    const std::string greeting = client->ReadLine();
    EXPECT_EQ(greeting.rfind("Welcome, " + name + "! ", 0), 0u) << greeting;
    client->SkipIntroduction();
    return client;
}

// The next line that is no join or leave notice.
std::string NextSaid(Client& client)
{
    std::string line = client.ReadLine();
    while (IsPresence(line))
        line = client.ReadLine();
    return line;
}

// alice on `a` and bob on `b` each hear what the other says.
void ExpectLinesCross(const ServerProcess& a, const ServerProcess& b)
{
    auto alice = Join(a, "guest-1");
    auto bob = Join(b, "guest-100001");
    EXPECT_LINE(*alice, "guest-100001 joined");
    alice->Send("hello from a");
    EXPECT_EQ(NextSaid(*bob), "guest-1: hello from a");
    bob->Send("hello from b");
    EXPECT_EQ(NextSaid(*alice), "guest-100001: hello from b");
}

std::vector<std::string> Joined(std::vector<std::string> args, const std::vector<std::string>& more)
{
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

class NatsRoomTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(cluster.ready());
        // Started one after the other, so the first takes the first block of guest numbers.
        a = StartServer(cluster.Urls({0, 1}));
        b = StartServer(cluster.Urls({1, 2}));
    }

    void TearDown() override
    {
        if (HasFailure())
            for (const auto* server : {a.get(), b.get()})
                if (server)
                    std::fprintf(stderr, "--- log of the server on port %d:\n%s", server->port(), server->Log().c_str());
    }

    std::unique_ptr<ServerProcess> StartServer(const std::string& urls, std::vector<std::string> extra = {},
        const std::vector<std::string>& environment = {})
    {
        extra.insert(extra.begin(), {"--nats", urls, "--room", "test"});
        const std::vector<std::string> sign_in = cluster.ServerArgs();
        extra.insert(extra.end(), sign_in.begin(), sign_in.end());
        auto server = std::make_unique<ServerProcess>(extra, environment);
        EXPECT_TRUE(server->started());
        return server;
    }

    // alice on server a and bob on server b, each having heard of the other.
    void MeetAcrossServers()
    {
        alice = Join(*a, "guest-1");
        bob = Join(*b, "guest-100001");
        EXPECT_LINE(*alice, "guest-100001 joined");
    }

    // Reads relay lines (presence notices aside) until every sender's text is as long as `want`
    // says, and returns each sender's text, in the order it came.
    static std::map<std::string, std::string> Collect(Client& client, const std::map<std::string, std::size_t>& want)
    {
        std::map<std::string, std::string> got;
        const auto complete = [&] {
            for (const auto& [sender, size] : want)
                if (got[sender].size() < size)
                    return false;
            return true;
        };
        while (!complete()) {
            const std::string line = client.ReadLine();
            if (line.rfind("(no line", 0) == 0) {
                ADD_FAILURE() << line;
                break;
            }
            if (IsPresence(line))
                continue;
            const std::size_t colon = line.find(": ");
            if (colon == std::string::npos) {
                ADD_FAILURE() << "not a relay: " << line;
                continue;
            }
            got[line.substr(0, colon)] += line.substr(colon + 2);
        }
        return got;
    }

    // Reads until nothing has come for a moment: joins from other servers may come in any order
    // with a newcomer's own arrival.
    static void Settle(std::initializer_list<Client*> clients)
    {
        for (Client* client : clients)
            while (!client->Silent(300ms))
                client->ReadLine();
    }

    // Renames `client` to `name` and returns what it is told, trying again while the names' bucket
    // is being set up anew (after the cluster lost a node, or all of them).
    static std::string Rename(Client& client, const std::string& name)
    {
        std::string told;
        for (int attempt = 0; attempt < 10; ++attempt) {
            client.Send("/nick " + name);
            told = client.ReadLine();
            if (told != "The rest of the room could not be reached to check the name; try again shortly.")
                break;
        }
        return told;
    }

    static std::string NextNonPresence(Client& client)
    {
        std::string line = client.ReadLine();
        while (IsPresence(line))
            line = client.ReadLine();
        return line;
    }

    // Sends probes from `from` until one reaches `to`: the link between their servers works.
    static void ProbeUntilHeard(Client& from, const std::string& from_name, Client& to)
    {
        for (int probe = 0; probe < 100; ++probe) {
            from.Send("probe");
            for (std::string line = to.ReadLine(200ms); line.rfind("(no line", 0) != 0; line = to.ReadLine(200ms))
                if (line == from_name + ": probe") {
                    while (!to.Silent(300ms))
                        to.ReadLine();
                    return;
                }
        }
        ADD_FAILURE() << "no probe from " << from_name << " got through";
    }

    // Asks /who until its answer holds `want`: what another server tells takes a moment.
    static std::string WhoUntil(Client& client, const std::string& want)
    {
        std::string who;
        for (const auto deadline = std::chrono::steady_clock::now() + kTimeout;
             who.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline;) {
            client.Send("/who");
            who = NextNonPresence(client);
            if (who.find(want) == std::string::npos)
                std::this_thread::sleep_for(100ms);
        }
        return who;
    }

    // The topic newcomers to `server` are shown after the greeting, once it is `want` or the time
    // has run out: a server that has just started reads the room's topic in a moment.
    static std::string TopicShown(const ServerProcess& server, const std::string& want)
    {
        std::string shown;
        for (const auto deadline = std::chrono::steady_clock::now() + kTimeout;
             shown != want && std::chrono::steady_clock::now() < deadline;) {
            Client newcomer(server.port());
            newcomer.ReadLine();
            const std::vector<std::string> introduction = newcomer.SkipIntroduction();
            shown = introduction.empty() || introduction.front().rfind("Topic: ", 0) != 0 ? "" : introduction.front();
            if (shown != want)
                std::this_thread::sleep_for(100ms);
        }
        return shown;
    }

    NatsCluster cluster{3, NatsAccessFromEnvironment()};
    std::unique_ptr<ServerProcess> a;
    std::unique_ptr<ServerProcess> b;
    std::unique_ptr<Client> alice;
    std::unique_ptr<Client> bob;
};

TEST_F(NatsRoomTest, EveryMessageReachesEveryOtherMemberOnceInOrderAndNeverItsSender)
{
    MeetAcrossServers();
    auto carol = Join(*a, "guest-2");
    EXPECT_LINE(*alice, "guest-2 joined");
    Settle({bob.get(), carol.get()});

    std::map<std::string, std::string> sent;
    for (int i = 0; i < 60; ++i) {
        for (auto [client, name] : {std::pair{alice.get(), "guest-1"}, {bob.get(), "guest-100001"}, {carol.get(), "guest-2"}}) {
            const std::string text = name[6] + std::to_string(i) + ";";
            client->Send(text);
            sent[name] += text;
        }
    }
    const auto others = [&](const std::string& self) {
        std::map<std::string, std::size_t> want;
        for (const auto& [name, text] : sent)
            if (name != self)
                want[name] = text.size();
        return want;
    };
    for (auto [client, self] : {std::pair{alice.get(), "guest-1"}, {bob.get(), "guest-100001"}, {carol.get(), "guest-2"}}) {
        const auto got = Collect(*client, others(self));
        EXPECT_EQ(got.count(self), 0u) << self << " got its own text back";
        for (const auto& [name, text] : others(self))
            EXPECT_EQ(got.at(name), sent[name]) << "what " << self << " heard of " << name;
        EXPECT_TRUE(client->Silent()) << self << " got more than once";
    }
}

TEST_F(NatsRoomTest, NamesAreUniqueAcrossServersWhenClaimedAtTheSameMoment)
{
    auto watcher = Join(*a, "guest-1");
    std::vector<std::unique_ptr<Client>> contenders;
    for (int round = 0; round < 4; ++round) {
        const std::string guest_a = "guest-" + std::to_string(2 + round);
        const std::string guest_b = "guest-" + std::to_string(100001 + round);
        contenders.push_back(Join(*a, guest_a));
        Client* on_a = contenders.back().get();
        contenders.push_back(Join(*b, guest_b));
        Client* on_b = contenders.back().get();
        Settle({watcher.get()});
        for (const auto& contender : contenders)
            Settle({contender.get()});
        const std::string name = "sam" + std::to_string(round);
        on_a->Send("/nick " + name);
        on_b->Send("/nick " + name);

        const std::string notice = watcher->ReadLine();
        const bool a_won = notice == guest_a + " is now known as " + name;
        EXPECT_TRUE(a_won || notice == guest_b + " is now known as " + name) << notice;
        Client& winner = a_won ? *on_a : *on_b;
        Client& loser = a_won ? *on_b : *on_a;
        for (const auto& contender : contenders) {
            if (contender.get() != on_a && contender.get() != on_b) {
                EXPECT_LINE(*contender, notice);
            }
        }
        EXPECT_LINE(winner, notice);
        std::vector<std::string> lost{loser.ReadLine(), loser.ReadLine()};
        EXPECT_TRUE((lost[0] == notice && lost[1] == "The name " + name + " is taken.")
            || (lost[1] == notice && lost[0] == "The name " + name + " is taken."))
            << lost[0] << " / " << lost[1];
        EXPECT_TRUE(watcher->Silent()) << "a second rename to " << name;
    }
}

TEST_F(NatsRoomTest, TwoMembersOfOneServerAskingForOneNameAtOnceGetItOnce)
{
    auto first = Join(*a, "guest-1");
    auto second = Join(*a, "guest-2");
    Settle({first.get(), second.get()});
    first->Send("/nick sam");
    second->Send("/nick sam");

    const std::string first_heard = first->ReadLine();
    const bool first_won = first_heard == "guest-1 is now known as sam";
    Client& winner = first_won ? *first : *second;
    Client& loser = first_won ? *second : *first;
    const std::string renamed = first_won ? "guest-1 is now known as sam" : "guest-2 is now known as sam";
    if (!first_won) {
        EXPECT_EQ(first_heard, "The name sam is taken.");
        EXPECT_LINE(*first, renamed);
    } else {
        const std::string told = second->ReadLine();
        const std::string then = second->ReadLine();
        EXPECT_TRUE((told == renamed && then == "The name sam is taken.") || (then == renamed && told == "The name sam is taken."))
            << told << " / " << then;
    }
    EXPECT_TRUE(winner.Silent() && loser.Silent()) << "a second rename to sam";

    // The one left keeps its own name, and the room still answers who is here.
    const std::string loser_name = first_won ? "guest-2" : "guest-1";
    (first_won ? first : second).reset();
    EXPECT_LINE(loser, "sam left");
    loser.Send("/who");
    EXPECT_LINE(loser, "1 member here: " + loser_name);
}

TEST_F(NatsRoomTest, AServerCutOffLongerThanTheSilenceBoundComesBackToANameTakenMeanwhile)
{
    // c reaches NATS through node 0 alone, until that node goes.
    auto c = StartServer(cluster.Url(0));
    auto carol = Join(*c, "guest-200001");
    bob = Join(*b, "guest-100001");
    Settle({carol.get(), bob.get()});
    carol->Send("/nick alice");
    EXPECT_LINE(*carol, "guest-200001 is now known as alice");
    EXPECT_LINE(*bob, "guest-200001 is now known as alice");

    c->Signal(SIGSTOP);
    cluster.Kill(0);
    EXPECT_LINE(*bob, "alice left");
    EXPECT_EQ(Rename(*bob, "Alice"), "guest-100001 is now known as Alice");

    c->Signal(SIGCONT);
    ASSERT_TRUE(c->WaitForLog("reconnected to NATS", 2 * kTimeout)) << c->Log();
    EXPECT_EQ(NextNonPresence(*carol), "Your name alice was taken elsewhere in the room while this server was cut off "
                                       "from it; you are guest-200001 again.");
    EXPECT_LINE(*carol, "alice is now known as guest-200001");
    Settle({carol.get()});
    carol->Send("/who");
    EXPECT_EQ(NextNonPresence(*carol), "2 members here: Alice, guest-200001");
}

TEST_F(NatsRoomTest, WhoListsTheMembersOfEveryServer)
{
    MeetAcrossServers();
    Settle({bob.get()});
    bob->Send("/nick bob");
    EXPECT_LINE(*bob, "guest-100001 is now known as bob");
    EXPECT_LINE(*alice, "guest-100001 is now known as bob");
    alice->Send("/who");
    EXPECT_LINE(*alice, "2 members here: bob, guest-1");
    bob->Send("/who");
    EXPECT_LINE(*bob, "2 members here: bob, guest-1");

    // Another case of one's own name is one's own.
    std::this_thread::sleep_for(10s);
    bob->Send("/nick Bob");
    EXPECT_LINE(*bob, "bob is now known as Bob");
}

TEST_F(NatsRoomTest, PrivateMessagesAwayAndIgnoringReachAcrossServers)
{
    MeetAcrossServers();
    auto carol = Join(*a, "guest-2");
    Settle({alice.get(), bob.get(), carol.get()});
    alice->Send("/msg GUEST-100001 across the room");
    EXPECT_EQ(NextSaid(*bob), "guest-1 (to you): across the room");

    bob->Send("/away lunch");
    EXPECT_EQ(NextSaid(*bob), "You are away (lunch); /back when you return.");
    EXPECT_EQ(WhoUntil(*alice, "(away: lunch)"), "3 members here: guest-1, guest-100001 (away: lunch), guest-2");
    alice->Send("/msg guest-100001 still there?");
    EXPECT_EQ(NextSaid(*alice), "guest-100001 is away (lunch).");
    EXPECT_EQ(NextSaid(*bob), "guest-1 (to you): still there?");
    // A server that joins later hears who is away.
    auto c = StartServer(cluster.Url(2));
    auto dave = Join(*c, "guest-200001");
    EXPECT_NE(WhoUntil(*dave, "(away: lunch)").find("guest-100001 (away: lunch)"), std::string::npos);
    Settle({alice.get(), bob.get(), carol.get()});

    alice->Send("/ignore guest-100001");
    EXPECT_EQ(NextSaid(*alice).rfind("You no longer see what guest-100001 says", 0), 0u);
    EXPECT_EQ(Rename(*bob, "bob"), "guest-100001 is now known as bob");
    EXPECT_EQ(NextSaid(*alice), "guest-100001 is now known as bob");
    EXPECT_EQ(NextSaid(*carol), "guest-100001 is now known as bob");
    bob->Send("/msg guest-1 psst");
    EXPECT_TRUE(bob->Silent()) << "two sends back to back could arrive as one message";
    bob->Send("/me hides");
    EXPECT_EQ(NextSaid(*carol), "* bob hides");
    carol->Send("after");
    EXPECT_EQ(NextSaid(*alice), "guest-2: after") << "nothing of bob's, which came before it on the subject";
    alice->Send("/ignore");
    EXPECT_EQ(NextSaid(*alice), "You are ignoring bob.");
}

TEST_F(NatsRoomTest, ATopicReachesEveryServerOnceAndTheBucketWinsAtStart)
{
    ScratchDir dir;
    const auto operated = [&](const std::string& name, int node) {
        std::filesystem::create_directories(dir.Path(name + "-state"));
        return StartServer(cluster.Url(node), {"--control", dir.Path(name), "--state-dir", dir.Path(name + "-state")});
    };
    MeetAcrossServers();
    auto c = operated("c", 0);
    const ExitResult set = RunServer({"ctl", "--control", dir.Path("c"), "topic", "Release", "day"});
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(NextSaid(*alice), "The topic is now: Release day");
    EXPECT_EQ(NextSaid(*bob), "The topic is now: Release day");
    alice->Send("/topic");
    EXPECT_EQ(NextSaid(*alice), "Topic: Release day") << "told once";
    EXPECT_EQ(TopicShown(*b, "Topic: Release day"), "Topic: Release day");

    // Changed while c is away, the room's topic is the bucket's when c comes back, whatever its file says.
    c->Signal(SIGTERM);
    ASSERT_EQ(c->WaitExit(), 0);
    auto d = operated("d", 1);
    EXPECT_EQ(TopicShown(*d, "Topic: Release day"), "Topic: Release day");
    const ExitResult change = RunServer({"ctl", "--control", dir.Path("d"), "topic", "Retrospective"});
    EXPECT_EQ(change.status, 0) << change.err;
    EXPECT_EQ(NextSaid(*alice), "The topic is now: Retrospective");
    EXPECT_EQ(NextSaid(*bob), "The topic is now: Retrospective");
    c = operated("c", 0);
    EXPECT_EQ(TopicShown(*c, "Topic: Retrospective"), "Topic: Retrospective");
    const ExitResult clear = RunServer({"ctl", "--control", dir.Path("c"), "topic", "--clear"});
    EXPECT_EQ(clear.status, 0) << clear.err;
    EXPECT_EQ(NextSaid(*bob), "The topic was cleared.");
}

TEST_F(NatsRoomTest, ServersMoveToAnotherNodeWhenOneDiesAndLoseNothingSentAfter)
{
    MeetAcrossServers();

    // The node server a is connected to (the client picks one of its list at random).
    const int node = a->Log().find("through NATS at " + cluster.Url(0)) != std::string::npos ? 0 : 1;
    ASSERT_NE(a->Log().find("through NATS at " + cluster.Url(node)), std::string::npos) << a->Log();
    cluster.Kill(node);
    ASSERT_TRUE(a->WaitForLog("lost NATS"));
    ASSERT_TRUE(a->WaitForLog("reconnected to NATS at ")) << a->Log();
    ProbeUntilHeard(*alice, "guest-1", *bob);
    ProbeUntilHeard(*bob, "guest-100001", *alice);

    std::map<std::string, std::string> sent;
    for (int i = 0; i < 50; ++i) {
        alice->Send("a" + std::to_string(i) + ";");
        sent["guest-1"] += "a" + std::to_string(i) + ";";
        bob->Send("b" + std::to_string(i) + ";");
        sent["guest-100001"] += "b" + std::to_string(i) + ";";
    }
    EXPECT_EQ(Collect(*bob, {{"guest-1", sent["guest-1"].size()}})["guest-1"], sent["guest-1"]);
    EXPECT_EQ(Collect(*alice, {{"guest-100001", sent["guest-100001"].size()}})["guest-100001"], sent["guest-100001"]);

    // The names survive the node: they are kept on all three.
    EXPECT_EQ(Rename(*bob, "bob"), "guest-100001 is now known as bob");
}

TEST_F(NatsRoomTest, WithoutNatsEachServerKeepsTalkingAndTheRoomIsWholeAgainAfter)
{
    MeetAcrossServers();
    auto carol = Join(*a, "guest-2");
    EXPECT_LINE(*alice, "guest-2 joined");
    Settle({bob.get(), carol.get()});

    for (int node = 0; node < 3; ++node)
        cluster.Kill(node);
    // A server may reach a node that is yet to be killed, and lose it again.
    for (ServerProcess* server : {a.get(), b.get()}) {
        const auto deadline = std::chrono::steady_clock::now() + kTimeout;
        while (server->CountInLog("lost NATS") <= server->CountInLog("reconnected to NATS")
            && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        ASSERT_GT(server->CountInLog("lost NATS"), server->CountInLog("reconnected to NATS")) << server->Log();
    }
    alice->Send("still here");
    EXPECT_LINE(*carol, "guest-1: still here");
    alice->Send("/nick alice");
    EXPECT_LINE(*alice, "This server is cut off from the rest of the room just now, so names cannot change; "
                        "try again shortly.");
    // Each side is told the other's members left once their server has been silent long enough.
    EXPECT_LINE(*alice, "guest-100001 left");
    const std::string bob_heard = bob->ReadLine();
    EXPECT_TRUE(bob_heard == "guest-1 left" || bob_heard == "guest-2 left") << bob_heard;
    EXPECT_LINE(*bob, bob_heard == "guest-1 left" ? "guest-2 left" : "guest-1 left");

    for (int node = 0; node < 3; ++node)
        cluster.Start(node);
    ASSERT_TRUE(cluster.WaitReady());
    ASSERT_TRUE(a->WaitForLog("reconnected to NATS", 2 * kTimeout)) << a->Log();
    ASSERT_TRUE(b->WaitForLog("reconnected to NATS", 2 * kTimeout)) << b->Log();
    EXPECT_LINE(*alice, "guest-100001 joined");
    ProbeUntilHeard(*alice, "guest-1", *bob);
    Settle({alice.get(), carol.get()});
    EXPECT_EQ(Rename(*bob, "bob"), "guest-100001 is now known as bob");
    EXPECT_LINE(*alice, "guest-100001 is now known as bob");
    alice->Send("/who");
    EXPECT_LINE(*alice, "3 members here: bob, guest-1, guest-2");
}

TEST_F(NatsRoomTest, MembersOfAServerThatDiesOrStopsAreToldToHaveLeft)
{
    MeetAcrossServers();
    auto c = StartServer(cluster.Urls({2, 0}));
    auto carol = Join(*c, "guest-200001");
    EXPECT_LINE(*alice, "guest-200001 joined");
    Settle({alice.get()});

    c->Signal(SIGTERM);
    EXPECT_EQ(c->WaitExit(), 0);
    EXPECT_LINE(*alice, "guest-200001 left");

    const auto killed = std::chrono::steady_clock::now();
    b->Signal(SIGKILL);
    EXPECT_LINE(*alice, "guest-100001 left");
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 8s);
    alice->Send("/who");
    EXPECT_LINE(*alice, "1 member here: guest-1");
}

TEST_F(NatsRoomTest, TellsSystemdItIsReadyOnlyOnceItHasJoinedTheRoom)
{
    MeetAcrossServers();
    NotifySocket notify;
    ASSERT_TRUE(notify.Hold());
    auto c = StartServer(cluster.Urls({2, 0}), {}, {notify.Variable()});
    // Held in its first message to systemd, the server has subscribed to the room and said so.
    EXPECT_TRUE(c->WaitForLog("joined room test through NATS")) << c->Log();

    ASSERT_TRUE(notify.WaitFor("READY=1")) << notify.Received();
    EXPECT_EQ(notify.Newest("STATUS"), "Serving on 127.0.0.1:" + std::to_string(c->port()) + ", in room test through NATS");
    auto carol = Join(*c, "guest-200001");
    EXPECT_LINE(*alice, "guest-200001 joined");
    carol->Send("hello from c");
    EXPECT_EQ(NextSaid(*bob), "guest-200001: hello from c");
}

TEST_F(NatsRoomTest, StopsWithinFiveSecondsWhateverItsPeersDo)
{
    // Megabytes from one member, so that the one that never reads has more queued than its
    // kernel buffers take.
    auto c = StartServer(cluster.Urls({2, 0}), {"--rate", "0", "--max-queue", "16M"});
    Client stalled(c->port(), 4096);
    EXPECT_EQ(stalled.ReadLine().rfind("Welcome, guest-200001!", 0), 0u);
    stalled.SkipIntroduction();
    auto talker = Join(*c, "guest-200002");
    auto listener = Join(*c, "guest-200003");
    Settle({talker.get(), listener.get()});
    const std::string data(6 << 20, 't');
    Pump(*talker, data, *listener, [&](const std::string& got) { return StripPrefixes(got, "guest-200002: ").size() >= data.size(); });
    // A rename waits on the key-value store while the server stops.
    talker->Send("/nick talker");

    const auto signalled = std::chrono::steady_clock::now();
    c->Signal(SIGTERM);
    const int status = c->WaitExit();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 5s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(a->WaitForLog("stopped; 3 members left with it")) << a->Log();
}

// A server's resident memory, from the kernel.
long ResidentKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

TEST_F(NatsRoomTest, AStrangerOnTheSubjectCostsTheRoomACountAndAFewLogLines)
{
    MeetAcrossServers();
    Settle({alice.get(), bob.get()});
    NatsBareClient stranger({cluster.Url(1), "", "", "", "", ""});
    ASSERT_EQ(stranger.connect_error(), "");
    const std::string subject = "velmora.room.test";
    const auto frame = [](const std::string& id, int seq, char kind, const std::string& name, const std::string& detail) {
        return "VM1 " + id + " " + std::to_string(seq) + " " + kind + " " + std::to_string(name.size()) + "\n" + name + detail;
    };
    const std::string mallory = "00000000000000ff";
    // Admitted by its heartbeat, as a server would be; then one relay near NATS's limit.
    EXPECT_EQ(stranger.Publish(subject, frame(mallory, 0, 'B', "", "0")), "");
    EXPECT_EQ(stranger.Publish(subject, frame(mallory, 1, 'R', "eve", std::string(900 * 1000, 'x'))), "");
    for (int i = 0; i < 1000; ++i) {
        stranger.Publish(subject, "VM1 \x1b[31mred\x1b[0m " + std::to_string(i) + " R 3\neveboo");
        stranger.Publish(subject, frame(mallory, 2 + i, 'Q', "*", ""));
        stranger.Publish(subject, frame(std::to_string(1000000000000000 + i), 0, 'X', "", ""));
    }
    for (int i = 0; i < 500; ++i)
        stranger.Publish(subject, frame(std::to_string(2000000000000000 + i), 0, 'B', "", "0"));

    // The two members are still there, and still reach each other at once.
    const auto sent = std::chrono::steady_clock::now();
    alice->Send("after the storm");
    EXPECT_EQ(NextNonPresence(*bob), "guest-1: after the storm");
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s);
    bob->Send("still here");
    EXPECT_EQ(NextNonPresence(*alice), "guest-100001: still here");
    for (const ServerProcess* server : {a.get(), b.get()}) {
        // Oversized frames are counted as NATS drops them, and told in the log once a second.
        EXPECT_TRUE(server->WaitForLog("from other servers: too large for any server's")) << server->Log();
        EXPECT_TRUE(server->WaitForLog("from other servers: with a bad server id")) << server->Log();
        const std::string log = server->Log();
        EXPECT_EQ(std::count_if(log.begin(), log.end(), [](char c) { return c != '\n' && static_cast<unsigned char>(c) < 0x20; }),
            0) << "control bytes in the log";
        EXPECT_LT(std::count(log.begin(), log.end(), '\n'), 30) << log;
        EXPECT_LT(ResidentKiB(server->pid()), 64 * 1024);
    }
}

TEST_F(NatsRoomTest, AForgedNumberForARealServersIdDeafensNoOneForLong)
{
    MeetAcrossServers();
    Settle({alice.get(), bob.get()});
    const std::string log = a->Log();
    const std::size_t at = log.find(" as server ");
    ASSERT_NE(at, std::string::npos) << log;
    const std::string id = log.substr(at + 11, 16);
    NatsBareClient stranger({cluster.Url(1), "", "", "", "", ""});
    ASSERT_EQ(stranger.connect_error(), "");
    // One number far beyond any a server reaches, then one within what losses may skip: the first is
    // dropped as it comes, the second makes the real frames look old until b takes a's numbering again.
    for (const std::string seq : {"9999999999999999999", "1000000"}) {
        EXPECT_EQ(stranger.Publish("velmora.room.test", "VM1 " + id + " " + seq + " B 0\n1"), "");
        const auto forged = std::chrono::steady_clock::now();
        ProbeUntilHeard(*alice, "guest-1", *bob);
        EXPECT_LT(std::chrono::steady_clock::now() - forged, 10s) << "after a forged number " << seq;
    }
    EXPECT_TRUE(b->WaitForLog("from other servers: numbered too far ahead")) << b->Log();
    EXPECT_TRUE(b->WaitForLog("taking its numbering again")) << b->Log();
    bob->Send("and back");
    EXPECT_EQ(NextNonPresence(*alice), "guest-100001: and back");
}

// Whether a newcomer on `server` is shown `said` among what was said before it came; asked until
// it is (or is no more, for `shown` false) or the time runs out.
bool NewcomersAreShown(const ServerProcess& server, const std::string& said, bool shown = true)
{
    for (const auto deadline = std::chrono::steady_clock::now() + kTimeout; std::chrono::steady_clock::now() < deadline;) {
        Client newcomer(server.port());
        newcomer.ReadLine();
        const std::vector<std::string> intro = newcomer.SkipIntroduction();
        const bool found = std::any_of(intro.begin(), intro.end(), [&](const std::string& line) {
            return line.size() > said.size() && line.compare(line.size() - said.size(), said.size(), said) == 0;
        });
        if (found == shown)
            return true;
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

TEST_F(NatsRoomTest, WhatWasSaidOnOneServerIsShownToNewcomersOnEveryOneAndOnServersStartedLater)
{
    MeetAcrossServers();
    ASSERT_TRUE(a->WaitForLog("history stream velmora_history_test is open")) << a->Log();
    alice->Send("said on a");
    EXPECT_EQ(NextSaid(*bob), "guest-1: said on a");
    EXPECT_TRUE(NewcomersAreShown(*b, "] guest-1: said on a"));
    ScratchDir dir;
    auto c = StartServer(cluster.Url(2), {"--control", dir.Path("c")});
    EXPECT_TRUE(NewcomersAreShown(*c, "] guest-1: said on a")) << c->Log();
    // Purged on any server, the name's lines go from every server's copy and from the stream.
    const ExitResult purge = RunServer({"ctl", "--control", dir.Path("c"), "purge", "Guest-1"});
    EXPECT_EQ(purge.status, 0) << purge.err;
    EXPECT_TRUE(NewcomersAreShown(*b, "] guest-1: said on a", false));
    auto d = StartServer(cluster.Url(0));
    EXPECT_TRUE(NewcomersAreShown(*d, "] guest-1: said on a", false));
}

// Connects from `from` until the server lets it in (or the time runs out); its first line.
std::string FirstLineFrom(const ServerProcess& server, const std::string& from, const std::string& want)
{
    std::string line;
    for (const auto deadline = std::chrono::steady_clock::now() + kTimeout; std::chrono::steady_clock::now() < deadline;) {
        Client client(server.port(), from);
        line = client.ReadLine();
        if (line.rfind(want, 0) == 0)
            break;
        std::this_thread::sleep_for(100ms);
    }
    return line;
}

TEST_F(NatsRoomTest, ABanGivenOnOneServerHoldsOnEveryServerAndSurvivesARestart)
{
    ScratchDir dir;
    const auto operated = [&](const std::string& name, int node) {
        return StartServer(cluster.Url(node), {"--control", dir.Path(name), "--state-dir", dir.path() + "/" + name + "-state"});
    };
    std::filesystem::create_directories(dir.Path("c-state"));
    std::filesystem::create_directories(dir.Path("d-state"));
    auto c = operated("c", 0);
    auto d = operated("d", 1);
    auto observer = Join(*c, "guest-200001");
    Client victim(d->port(), "127.0.0.6");
    EXPECT_EQ(victim.ReadLine().rfind("Welcome, guest-300001!", 0), 0u);
    victim.SkipIntroduction();
    EXPECT_LINE(*observer, "guest-300001 joined");

    const ExitResult ban = RunServer({"ctl", "--control", dir.Path("c"), "ban", "127.0.0.6", "--for", "1h", "spam"});
    EXPECT_EQ(ban.status, 0) << ban.err;
    EXPECT_EQ(NextNonPresence(victim), "Your address was banned from the room (spam).");
    EXPECT_LINE(*observer, "guest-300001 was removed (spam)");
    EXPECT_EQ(FirstLineFrom(*d, "127.0.0.6", "Your address"), "Your address is banned from this room (spam).");

    d->Signal(SIGTERM);
    ASSERT_EQ(d->WaitExit(), 0);
    d = operated("d", 1);
    EXPECT_EQ(FirstLineFrom(*d, "127.0.0.6", "Your address"), "Your address is banned from this room (spam).");

    const ExitResult unban = RunServer({"ctl", "--control", dir.Path("d"), "unban", "127.0.0.6"});
    EXPECT_EQ(unban.status, 0) << unban.err;
    EXPECT_EQ(FirstLineFrom(*c, "127.0.0.6", "Welcome"), "Welcome, guest-200002! 1 other here.");

    // A mute given on one server silences that address on the other too, within moments.
    Client loud(d->port(), "127.0.0.8");
    EXPECT_EQ(loud.ReadLine().rfind("Welcome, ", 0), 0u);
    loud.SkipIntroduction();
    const ExitResult mute = RunServer({"ctl", "--control", dir.Path("c"), "mute", "127.0.0.8", "--for", "1h"});
    EXPECT_EQ(mute.status, 0) << mute.err;
    std::string told;
    for (const auto deadline = std::chrono::steady_clock::now() + kTimeout;
         told.rfind("You are muted", 0) != 0 && std::chrono::steady_clock::now() < deadline;) {
        loud.Send("is anyone there?");
        told = loud.ReadLine(200ms);
    }
    EXPECT_EQ(told.rfind("You are muted for ", 0), 0u) << told;
}

TEST_F(NatsRoomTest, ReloadingThousandsOfBansKeepsTheRoomTalking)
{
    ScratchDir dir;
    for (const char* name : {"c", "d"})
        std::filesystem::create_directories(dir.Path(std::string(name) + "-state"));
    auto c = StartServer(cluster.Url(0), {"--control", dir.Path("c"), "--state-dir", dir.Path("c-state")});
    auto d = StartServer(cluster.Url(1), {"--control", dir.Path("d"), "--state-dir", dir.Path("d-state")});
    auto near = Join(*c, "guest-200001");
    auto far = Join(*c, "guest-200002");
    Settle({near.get(), far.get()});
    {
        std::ofstream file(dir.Path("c-state/bans.json"));
        file << R"({"version": 1, "bans": [)";
        for (int i = 0; i < 4096; ++i)
            file << (i ? "," : "") << R"({"range": "10.)" << i / 256 << "." << i % 256 << R"(.0/24", "since": )"
                 << R"("2026-01-01T00:00:00Z", "until": null, "reason": "a list from elsewhere"})";
        file << "]}";
    }
    const auto asked = std::chrono::steady_clock::now();
    const ExitResult reload = RunServer({"ctl", "--control", dir.Path("c"), "reload"});
    EXPECT_EQ(reload.status, 0) << reload.err;
    EXPECT_NE(reload.out.find("read 4096 bans"), std::string::npos) << reload.out;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    // While the bans go to the bucket and come back, lines cross as they always do.
    auto slowest = std::chrono::steady_clock::duration::zero();
    for (int i = 0; i < 40; ++i) {
        const auto sent = std::chrono::steady_clock::now();
        near->Send("line " + std::to_string(i));
        EXPECT_EQ(far->ReadLine(), "guest-200001: line " + std::to_string(i));
        slowest = std::max(slowest, std::chrono::steady_clock::now() - sent);
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_LT(slowest, 1s);
    // The other servers have them all within moments.
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    std::string listed;
    while (listed.find("4,096 bans in force") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(200ms);
        listed = RunServer({"ctl", "--control", dir.Path("d"), "bans"}).out;
    }
    EXPECT_NE(listed.find("4,096 bans in force"), std::string::npos) << listed.substr(0, 200);
}

TEST(NatsStartTest, NatsThatCannotBeReachedIsAClearErrorAfterABoundedWait)
{
    // A port nobody listens on, and one that takes connections but never says a word.
    const int silent = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(silent, 4), 0);
    getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string quiet = "nats://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    for (const std::string& url : {std::string("nats://127.0.0.1:1"), quiet}) {
        const auto started = std::chrono::steady_clock::now();
        const ExitResult result = RunServer({"--port", "0", "--bind", "127.0.0.1", "--nats", url});
        EXPECT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 1) << result.status;
        EXPECT_NE(result.err.find("cannot reach NATS at " + url), std::string::npos) << result.err;
        EXPECT_TRUE(result.out.empty()) << "no port is printed for a server that does not run";
        EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
    }
    close(silent);
}

TEST(NatsStartTest, RoomNameMustBeOneToken)
{
    const ExitResult result = RunServer({"--nats", "nats://127.0.0.1:1", "--room", "a.b"});
    EXPECT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 2) << result.status;
}

TEST(NatsSecuredTest, RoomWorksThroughMutualTlsForTheServersUserWithAPasswordAndWithAnNKey)
{
    NatsCluster cluster{3, NatsAccess::Secured};
    ASSERT_TRUE(cluster.ready());
    // Server a finds its files as the service does, by their names in $CREDENTIALS_DIRECTORY.
    setenv("CREDENTIALS_DIRECTORY", cluster.File("").c_str(), 1);
    ServerProcess a({"--nats", cluster.Urls({0, 1}), "--room", "test", "--nats-user-file", "velmora-user",
        "--nats-tls-ca", "ca.pem", "--nats-tls-cert", "client-cert.pem", "--nats-tls-key", "client-key.pem"});
    unsetenv("CREDENTIALS_DIRECTORY");
    ServerProcess b({"--nats", cluster.Urls({1, 2}), "--room", "test", "--nats-nkey", NatsKeyFile("velmora-user.nk"),
        "--nats-tls-ca", cluster.File("ca.pem"), "--nats-tls-cert", cluster.File("client-cert.pem"), "--nats-tls-key",
        cluster.File("client-key.pem")});
    ASSERT_TRUE(a.started() && b.started());
    ExpectLinesCross(a, b);

    std::ifstream cmdline("/proc/" + std::to_string(a.pid()) + "/cmdline");
    const std::string command_line((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    EXPECT_NE(command_line.find("velmora-user"), std::string::npos) << "not the server's command line";
    EXPECT_EQ(command_line.find(kNatsServerPassword), std::string::npos) << command_line;
    EXPECT_NE(a.Log().find("joined room test through NATS at nats://127.0.0.1:"), std::string::npos) << a.Log();
    EXPECT_EQ(a.Log().find(kNatsServerPassword), std::string::npos) << a.Log();
}

TEST(NatsSecuredTest, ClientsWithoutTheServersUserCannotPublishIntoTheRoom)
{
    NatsCluster cluster{1, NatsAccess::Secured};
    ASSERT_TRUE(cluster.ready());
    ServerProcess a(Joined({"--nats", cluster.Url(0), "--room", "test"}, cluster.ServerArgs()));
    ASSERT_TRUE(a.started());
    auto member = Join(a, "guest-1");
    const std::string subject = "velmora.room.test";
    const auto frame = [](const std::string& text) { return "VM1 00000000000000ff 1 R 7\nmallory" + text; };
    // A server is in the room once it is heard saying it is alive.
    const std::string heartbeat = "VM1 00000000000000ff 0 B 0\n0";

    const NatsClientOptions no_user{cluster.Url(0), "", "", cluster.File("ca.pem"), cluster.File("client-cert.pem"),
        cluster.File("client-key.pem")};
    EXPECT_NE(NatsBareClient(no_user).connect_error().find("Authorization Violation"), std::string::npos);
    NatsClientOptions other = no_user;
    other.user = kNatsOtherUser;
    other.password = kNatsOtherPassword;
    NatsBareClient outsider(other);
    ASSERT_EQ(outsider.connect_error(), "");
    const std::string refused = outsider.Publish(subject, frame("from another user"));
    EXPECT_NE(refused.find("Permissions Violation"), std::string::npos) << refused;

    // The same frame from the servers' user reaches the member: the others were refused for who
    // sent them, not for what they sent.
    NatsClientOptions insider = no_user;
    insider.user = kNatsServerUser;
    insider.password = kNatsServerPassword;
    NatsBareClient servers_user(insider);
    EXPECT_EQ(servers_user.Publish(subject, heartbeat), "");
    EXPECT_EQ(servers_user.Publish(subject, frame("from the servers' user")), "");
    EXPECT_LINE(*member, "mallory: from the servers' user");
}

TEST(NatsOperatorTest, RoomWorksForTheServersUserOfACredentialsFile)
{
    // One node: enough for the sign-in, and operator mode needs nothing of a cluster.
    NatsCluster cluster{1, NatsAccess::Operator};
    ASSERT_TRUE(cluster.ready());
    ServerProcess a(Joined({"--nats", cluster.Url(0), "--room", "test"}, cluster.ServerArgs()));
    ServerProcess b(Joined({"--nats", cluster.Url(0), "--room", "test"}, cluster.ServerArgs()));
    ASSERT_TRUE(a.started() && b.started());
    ExpectLinesCross(a, b);
}

TEST(NatsStartTest, SecretsStayOffTheCommandLineAndSignInFilesAreCheckedAtStart)
{
    const ScratchDir scratch;
    const std::string& dir = scratch.path();
    std::ofstream(dir + "/user") << "velmora\ns3cret\n";
    std::ofstream(dir + "/one-line") << "velmora\n";
    const std::string url = "nats://127.0.0.1:1";
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"--nats", "nats://velmora:s3cret@127.0.0.1:1"}, "the NATS URL nats://127.0.0.1:1 carries a user"},
        {{"--nats", "nats://s3cret@127.0.0.1:1"}, "name it with --nats-user-file instead"},
        // The NATS client takes everything before the last '@' as the user part.
        {{"--nats", "nats://velmora:s3?cret@127.0.0.1:1"}, "the NATS URL nats://127.0.0.1:1 carries a user"},
        {{"--nats", "nats://127.0.0.1:1,nats://velmora:s3#cret@127.0.0.1:1"}, "carries a user"},
        {{"--nats-user-file", dir + "/user"}, "they need --nats"},
        {{"--nats", url, "--nats-user-file", dir + "/user", "--nats-nkey", dir + "/user"}, "choose one"},
        {{"--nats", url, "--nats-tls-cert", dir + "/user"}, "go together"},
        {{"--nats", url, "--nats-user-file", dir + "/missing"}, "cannot read " + dir + "/missing"},
        {{"--nats", url, "--nats-user-file", dir + "/one-line"}, "must hold two lines"},
        {{"--nats", url, "--nats-nkey", dir + "/user"}, "holds no NKey seed"},
        {{"--nats", url, "--nats-creds", dir + "/user"}, "is not a NATS credentials file"},
        {{"--nats", url, "--nats-tls-ca", dir + "/user"}, "TLS files for NATS cannot be used"},
    };
    for (const auto& [args, told] : cases) {
        const ExitResult result = RunServer(args);
        EXPECT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 2) << told << ": " << result.status;
        EXPECT_NE(result.err.find(told), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("s3cret"), std::string::npos) << result.err;
    }
}

} // namespace
} // namespace velmora::test
