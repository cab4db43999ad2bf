// The room's commands, against the real server: names people choose, /who, /me, /help, /quit.
#include "harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>

namespace velmora::test {
namespace {

// Every test starts with guest-1 and guest-2 in the room. Each greeting gives the count of others,
// so the two must join in this order.
class CommandsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.started());
        alice = std::make_unique<Client>(server.port());
        EXPECT_GREETING(*alice, "Welcome, guest-1! 0 others here.");
        bob = std::make_unique<Client>(server.port());
        EXPECT_GREETING(*bob, "Welcome, guest-2! 1 other here.");
        EXPECT_LINE(*alice, "guest-2 joined");
    }

    // Nothing more for `client` than what was expected: a relay sent now is the next line it reads.
    void ExpectNothingElse(Client& client, Client& sender, const std::string& sender_name)
    {
        // The sentinel is a relay: if anything else were waiting for `client`, it would be read
        // here first and EXPECT_LINE would fail. The sentinel is said in the room, so it counts in
        // /history.
        sender.Send("sentinel");
        EXPECT_LINE(client, sender_name + ": sentinel");
    }

    ServerProcess server;
    std::unique_ptr<Client> alice;
    std::unique_ptr<Client> bob;
};

TEST_F(CommandsTest, ChosenNameIsToldToEveryoneAndUsedInRelaysActionsAndLeaves)
{
    alice->Send("/nick alice");
    EXPECT_LINE(*alice, "guest-1 is now known as alice");
    EXPECT_LINE(*bob, "guest-1 is now known as alice");

    alice->Send("hello");
    EXPECT_LINE(*bob, "alice: hello");
    alice->Send("/me waves at everyone");
    EXPECT_LINE(*bob, "* alice waves at everyone");
    ExpectNothingElse(*alice, *bob, "guest-2");

    // Carol's join reaches alice and bob before alice leaves, so bob reads "guest-3 joined" before
    // "alice left".
    Client carol(server.port());
    EXPECT_GREETING(carol, "Welcome, guest-3! 2 others here.");
    EXPECT_LINE(*alice, "guest-3 joined");
    alice.reset();
    EXPECT_LINE(*bob, "guest-3 joined");
    EXPECT_LINE(*bob, "alice left");
    EXPECT_LINE(carol, "alice left");
}

TEST_F(CommandsTest, RefusedNamesGetOneLineToTheAskerAndNothingToTheRoom)
{
    bob->Send("/nick Bob_2-x");
    EXPECT_LINE(*bob, "guest-2 is now known as Bob_2-x");
    EXPECT_LINE(*alice, "guest-2 is now known as Bob_2-x");

    // Seventeen characters are refused, and byte 0xE9 counts as a letter outside A-Z. Names are
    // compared without regard to case, so bob_2-X is taken by Bob_2-x. The guest-<number> form is
    // kept in any case, even for one's own current name spelled the same.
    const std::pair<const char*, const char*> refusals[] = {
        {"/nick", "Usage: /nick NAME"},
        {"/nick    ", "Usage: /nick NAME"},
        {"/nick abcdefghijklmnopq", "Names are at most 16 characters long."},
        {"/nick al ice", "Names may hold only letters A-Z and a-z, digits, _ and -."},
        {"/nick al!ce", "Names may hold only letters A-Z and a-z, digits, _ and -."},
        {"/nick caf\xe9", "Names may hold only letters A-Z and a-z, digits, _ and -."},
        {"/nick bob_2-X", "The name Bob_2-x is taken."},
        {"/nick Guest-7", "Names of the form guest-<number> are kept for guests."},
        {"/nick guest-2", "Names of the form guest-<number> are kept for guests."},
    };
    for (const auto& [command, reply] : refusals) {
        alice->Send(command);
        EXPECT_LINE(*alice, reply) << command;
    }
    // Refusals do not count against the wait between renames; a guest may take its own name in
    // another case; and a name may not be changed again at once.
    alice->Send("/nick GUEST-1");
    EXPECT_LINE(*alice, "guest-1 is now known as GUEST-1");
    EXPECT_LINE(*bob, "guest-1 is now known as GUEST-1");
    alice->Send("/nick alice");
    const std::string wait = alice->ReadLine();
    // rfind(prefix, 0) == 0 checks that the line starts with `prefix`.
    EXPECT_EQ(wait.rfind("You renamed a moment ago; you can change your name again in ", 0), 0u) << wait;
    EXPECT_NE(wait.find(" s."), std::string::npos) << wait;
    ExpectNothingElse(*bob, *alice, "GUEST-1");
}

TEST_F(CommandsTest, WhoListsEveryMemberToTheAskerOnly)
{
    bob->Send("/nick bob");
    EXPECT_LINE(*alice, "guest-2 is now known as bob");
    EXPECT_LINE(*bob, "guest-2 is now known as bob");
    alice->Send("/WHO");
    // The command word is matched without regard to case, and names are listed in text order, so
    // bob comes before guest-1.
    EXPECT_LINE(*alice, "2 members here: bob, guest-1");
    ExpectNothingElse(*bob, *alice, "guest-1");
}

TEST_F(CommandsTest, WhoInABigRoomNamesTheFirstHundredInAFewLines)
{
    std::vector<std::unique_ptr<Client>> crowd;
    for (int i = 0; i < 110; ++i)
        crowd.push_back(std::make_unique<Client>(server.port()));
    // Bob waits for all 110 join notices before asking, so the count in the reply is 110 plus
    // alice and bob.
    EXPECT_EQ(ReadTold(*bob, " joined", 110).count(), 110u);
    bob->Send("/who");
    std::string all;
    int lines = 0;
    // Lines are read until one holds " more", with 20 lines as a bound in case it never comes.
    // Each line plus its CR LF fits in 256 bytes.
    while (all.find(" more") == std::string::npos && lines < 20) {
        const std::string line = bob->ReadLine();
        ASSERT_LE(line.size() + 2, 256u);
        all += line + "\n";
        ++lines;
    }
    // Names are sorted as text, so guest-10 and guest-100 come before guest-2. Only the first 100
    // are named, which leaves 12 for "and 12 more".
    EXPECT_EQ(all.rfind("112 members here: guest-1, guest-10, guest-100,", 0), 0u) << all;
    EXPECT_NE(all.find(" and 12 more\n"), std::string::npos) << all;
    EXPECT_LE(lines, 8);
}

TEST_F(CommandsTest, HelpUnknownCommandsAndDoubleSlash)
{
    alice->Send("/help");
    // /help gives one line per command, in this order, each starting with the command's usage.
    for (const char* command : {"/nick NAME", "/who", "/me ACTION", "/msg NAME TEXT", "/away [REASON]", "/ignore NAME",
             "/unignore NAME", "/topic", "/history [N]", "/quit [REASON]", "/help", "//text"})
        EXPECT_EQ(alice->ReadLine().rfind(command, 0), 0u) << command;
    alice->Send("/frobnicate now");
    EXPECT_LINE(*alice, "unknown command, try /help");
    alice->Send("/me");
    EXPECT_LINE(*alice, "Usage: /me ACTION");
    // A leading double slash sends the line as text with one slash taken off.
    alice->Send("//slashes are fine");
    EXPECT_LINE(*bob, "guest-1: /slashes are fine");
    ExpectNothingElse(*bob, *alice, "guest-1");
}

TEST_F(CommandsTest, PrivateMessagesReachTheirAddresseeAloneAndAreNeitherKeptNorLogged)
{
    bob->Send("/nick bob");
    EXPECT_LINE(*bob, "guest-2 is now known as bob");
    EXPECT_LINE(*alice, "guest-2 is now known as bob");
    Client carol(server.port());
    EXPECT_GREETING(carol, "Welcome, guest-3! 2 others here.");
    EXPECT_LINE(*alice, "guest-3 joined");
    EXPECT_LINE(*bob, "guest-3 joined");

    // The name is matched without regard to case. Spaces after the name and at the end are
    // dropped, and CR LF becomes two spaces.
    alice->Send("/msg BOB  meet me at\r\nnoon ");
    EXPECT_LINE(*bob, "guest-1 (to you): meet me at  noon");
    alice->Send("/msg nobody hello");
    EXPECT_LINE(*alice, "No one in the room is called nobody.");
    alice->Send("/msg bob");
    EXPECT_LINE(*alice, "Usage: /msg NAME TEXT");
    // Carol gets this sentinel and, from the next call, a second one, so her next line is read at
    // 550.
    ExpectNothingElse(carol, *alice, "guest-1");
    ExpectNothingElse(*bob, *alice, "guest-1");
    EXPECT_LINE(carol, "guest-1: sentinel");
    carol.Send("/history");
    const std::string history = carol.ReadLine();
    // Only the two sentinels were kept, none of the private messages. The log holds no word of
    // them either.
    EXPECT_EQ(history.rfind("The last 2 lines said here", 0), 0u) << "only the two sentinels: " << history;
    EXPECT_EQ(server.Log().find("noon"), std::string::npos);
}

TEST_F(CommandsTest, AwayShowsInWhoAndAnswersAPrivateMessageUntilBack)
{
    // The reason has its spaces trimmed at both ends before it is shown to bob, in /who and to
    // senders.
    bob->Send("/away   at lunch, back at 2 ");
    EXPECT_LINE(*bob, "You are away (at lunch, back at 2); /back when you return.");
    alice->Send("/who");
    EXPECT_LINE(*alice, "2 members here: guest-1, guest-2 (away: at lunch, back at 2)");
    alice->Send("/msg guest-2 are you there?");
    EXPECT_LINE(*bob, "guest-1 (to you): are you there?");
    // The private message is still delivered, and its sender is told that the addressee is away.
    EXPECT_LINE(*alice, "guest-2 is away (at lunch, back at 2).");
    bob->Send("/back");
    EXPECT_LINE(*bob, "Welcome back.");
    bob->Send("/back");
    EXPECT_LINE(*bob, "You were not away.");
    alice->Send("/who");
    EXPECT_LINE(*alice, "2 members here: guest-1, guest-2");
    alice->Send("/msg guest-2 good");
    EXPECT_LINE(*bob, "guest-1 (to you): good");
    ExpectNothingElse(*alice, *bob, "guest-2");
}

TEST_F(CommandsTest, IgnoreHidesAMembersWordsFromTheAskerAloneAndFollowsItsRenames)
{
    Client carol(server.port());
    EXPECT_GREETING(carol, "Welcome, guest-3! 2 others here.");
    EXPECT_LINE(*alice, "guest-3 joined");
    EXPECT_LINE(*bob, "guest-3 joined");
    bob->Send("said before");
    EXPECT_LINE(*alice, "guest-2: said before");
    EXPECT_LINE(carol, "guest-2: said before");

    alice->Send("/ignore GUEST-2");
    EXPECT_LINE(*alice, "You no longer see what guest-2 says or sends you, for as long as you stay; /unignore guest-2 ends it.");
    alice->Send("/ignore guest-2");
    EXPECT_LINE(*alice, "You are ignoring guest-2 already.");
    alice->Send("/ignore guest-1");
    EXPECT_LINE(*alice, "You cannot ignore yourself.");
    alice->Send("/ignore nobody");
    EXPECT_LINE(*alice, "No one in the room is called nobody.");
    bob->Send("/nick bob");
    // Ignoring hides what a member says, not its renames, joins or leaves.
    EXPECT_LINE(*alice, "guest-2 is now known as bob") << "presence still shows";
    EXPECT_LINE(carol, "guest-2 is now known as bob");
    bob->Send("hello all");
    EXPECT_LINE(carol, "bob: hello all");
    bob->Send("/me waves");
    EXPECT_LINE(carol, "* bob waves");
    bob->Send("/msg guest-1 psst");
    // Carol's sentinel is alice's next line, so bob's relay, action and private message all failed
    // to reach her.
    ExpectNothingElse(*alice, carol, "guest-3");
    alice->Send("/history");
    std::string shown;
    // /history ends with "End of the history.". Lines from an ignored member are left out even if
    // they were said before the ignore.
    for (std::string line = alice->ReadLine(); line != "End of the history."; line = alice->ReadLine())
        shown += line + "\n";
    EXPECT_EQ(shown.find("said before"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("hello all"), std::string::npos) << shown;
    alice->Send("/ignore");
    // The ignore holds the member, not the name: after the rename the list says bob.
    EXPECT_LINE(*alice, "You are ignoring bob.");

    alice->Send("/unignore Bob");
    // The reply echoes the name as typed, Bob, while the match ignores case.
    EXPECT_LINE(*alice, "You see what Bob says again.");
    alice->Send("/unignore bob");
    EXPECT_LINE(*alice, "You are not ignoring bob.");
    bob->Send("again");
    EXPECT_LINE(*alice, "bob: again");
    alice->Send("/ignore");
    EXPECT_LINE(*alice, "You are ignoring no one.");
}

TEST_F(CommandsTest, QuitSaysGoodbyeTellsTheRoomWhyAndClosesInOrder)
{
    alice->Send("/nick alice");
    EXPECT_LINE(*alice, "guest-1 is now known as alice");
    EXPECT_LINE(*bob, "guest-1 is now known as alice");
    // CR LF in the reason becomes two spaces in what the room is told. The goodbye comes before
    // the connection ends.
    alice->Send("/quit gone\r\nfishing");
    EXPECT_LINE(*alice, "Goodbye, alice!");
    EXPECT_EQ(alice->WaitClosed(), Closed::Eof);
    EXPECT_LINE(*bob, "alice left (gone  fishing)");
    EXPECT_TRUE(server.WaitForLog("alice quit: gone"));
}

TEST(HistoryOffTest, WithHistoryZeroNothingIsKeptAndNoneIsToldThereIs)
{
    ServerProcess server({"--history", "0"});
    ASSERT_TRUE(server.started());
    Client alice(server.port());
    EXPECT_LINE(alice, "Welcome, guest-1! 0 others here.");
    // With nothing kept there is no line telling a newcomer that the room keeps what is said, and
    // carol's greeting is all she gets.
    EXPECT_TRUE(alice.SkipIntroduction().empty());
    Client bob(server.port());
    EXPECT_LINE(bob, "Welcome, guest-2! 1 other here.");
    EXPECT_LINE(alice, "guest-2 joined");
    alice.Send("not to be kept");
    EXPECT_LINE(bob, "guest-1: not to be kept");
    alice.Send("/history");
    EXPECT_LINE(alice, "This room keeps nothing of what is said.");
    Client carol(server.port());
    EXPECT_LINE(carol, "Welcome, guest-3! 2 others here.");
    EXPECT_TRUE(carol.Silent());
}

TEST(MotdTest, NewcomersSeeTheMessageOfTheDayAfterTheGreeting)
{
    char path[] = "/tmp/velmora-motd-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The file ends lines with both CR LF and bare LF, holds a 300-character line and an empty
    // one, and ends with an escape sequence.
    const std::string motd = "Be kind.\r\n" + std::string(300, 'x') + "\n\nBye\x1b[2J\n";
    ASSERT_EQ(write(fd, motd.data(), motd.size()), static_cast<ssize_t>(motd.size()));
    close(fd);
    ServerProcess server({"--motd", path});
    // The file is gone before any client connects, so the lines shown below must have been read
    // when the server started.
    unlink(path);
    ASSERT_TRUE(server.started());
    Client client(server.port());
    EXPECT_GREETING(client, "Welcome, guest-1! 0 others here.");
    EXPECT_LINE(client, "Be kind.");
    // The 300-character line is split so that each piece plus CR LF fits in 256 bytes: 254 and 46.
    EXPECT_LINE(client, std::string(254, 'x'));
    EXPECT_LINE(client, std::string(46, 'x'));
    EXPECT_LINE(client, "");
    // ESC becomes a space, as in ban reasons.
    EXPECT_LINE(client, "Bye [2J");
    EXPECT_EQ(client.SkipIntroduction().size(), 1u) << "the line that says the room keeps what is said";
    EXPECT_TRUE(client.Silent());
}

} // namespace
} // namespace velmora::test
