/*
 * End-to-end tests of the chat server, run as a separate process through the harness. Each test
 * starts a ServerProcess, connects Clients to its port, and checks greetings, join and leave
 * notices, relayed text, the masking of bytes on the wire, the replacement of control bytes, and
 * the splitting of long input into lines. Names are handed out as guest-N in connection order, so
 * the tests connect and read each greeting one client at a time before expecting a name. The last
 * test turns the rate limit off to push a megabyte through.
 */
#include "harness.h"

#include "wire_protocol.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace velmora::test {
namespace {

class RelayTest : public ::testing::Test {
protected:
    // A server that failed to start fails each test before its body runs.
    void SetUp() override { ASSERT_TRUE(server.started()); }

    // Connects the next client and consumes its greeting, so names follow connection order.
    std::unique_ptr<Client> Join(const std::string& welcome)
    {
        auto client = std::make_unique<Client>(server.port());
        EXPECT_GREETING(*client, welcome);
        return client;
    }

    ServerProcess server;
};

TEST_F(RelayTest, GreetsNewcomerWithNameAndCountOfOthers)
{
    // The clients are kept alive to the end of the test, so each connection stays open while later
    // ones join; the count uses "other" only when it is 1.
    auto first = Join("Welcome, guest-1! 0 others here.");
    auto second = Join("Welcome, guest-2! 1 other here.");
    auto third = Join("Welcome, guest-3! 2 others here.");
}

TEST_F(RelayTest, AnnouncesJoinAndLeaveToTheOthers)
{
    auto first = Join("Welcome, guest-1! 0 others here.");
    auto second = Join("Welcome, guest-2! 1 other here.");
    EXPECT_LINE(*first, "guest-2 joined");
    auto third = Join("Welcome, guest-3! 2 others here.");
    EXPECT_LINE(*first, "guest-3 joined");
    EXPECT_LINE(*second, "guest-3 joined");

    // Dropping the client ends its connection, which each remaining member hears as a leave.
    second.reset();
    EXPECT_LINE(*first, "guest-2 left");
    EXPECT_LINE(*third, "guest-2 left");
}

TEST_F(RelayTest, BurstOfNewcomersEachHearOfThoseAfterThemOnly)
{
    auto first = Join("Welcome, guest-1! 0 others here.");
    // Connected before any is read, so the server is likely to take several in one turn.
    constexpr int kBurst = 20;
    std::vector<std::unique_ptr<Client>> burst;
    for (int i = 0; i < kBurst; ++i)
        burst.push_back(std::make_unique<Client>(server.port()));

    // Told one by one, or many in a line: either way everyone hears of every newcomer after it.
    EXPECT_EQ(ReadTold(*first, " joined", kBurst).count(), static_cast<std::size_t>(kBurst));
    for (int i = 0; i < kBurst; ++i) {
        // burst[i] is guest-(i+2), since guest-1 came first; for i = 0 the greeting is "guest-2! 1
        // other here."
        const int guest = i + 2;
        const int others = guest - 1;
        EXPECT_GREETING(*burst[i], "Welcome, guest-" + std::to_string(guest) + "! " + std::to_string(others)
            + (others == 1 ? " other" : " others") + " here.");
        // Only those that connected later are told; for the last, i = 19, that is 0 names.
        const Told after = ReadTold(*burst[i], " joined", static_cast<std::size_t>(kBurst - i - 1));
        EXPECT_EQ(after.count(), static_cast<std::size_t>(kBurst - i - 1));
        for (const std::string& name : after.names)
            EXPECT_GT(std::stoi(name.substr(6)), guest) << name << " joined before guest-" << guest;
    }
    // Nothing else was queued for anyone: the next line anyone sees is this relay.
    first->Send("!");
    for (auto& client : burst)
        EXPECT_LINE(*client, "guest-1: !");
}

TEST_F(RelayTest, NamesCountUpAndAreNotReused)
{
    auto first = Join("Welcome, guest-1! 0 others here.");
    auto second = Join("Welcome, guest-2! 1 other here.");
    // guest-2 leaves before guest-1 reads anything, yet guest-1 still gets the join and then the
    // leave, in that order.
    second.reset();
    EXPECT_LINE(*first, "guest-2 joined");
    EXPECT_LINE(*first, "guest-2 left");
    // The next newcomer is guest-3 with 1 other: the number 2 is not reused after its holder left.
    auto third = Join("Welcome, guest-3! 1 other here.");
}

TEST_F(RelayTest, RelayIsNamePrefixTextAndLineEndAllMasked)
{
    auto sender = Join("Welcome, guest-1! 0 others here.");
    auto receiver = Join("Welcome, guest-2! 1 other here.");
    sender->Send("hello there");

    const std::string plain = "guest-1: hello there\r\n";
    // On the wire every byte, including the name, the colon and CR LF, is the plain byte XOR 0x5A;
    // for example 'g' (0x67) arrives as 0x3D.
    std::string raw = receiver->ReadRaw(plain.size());
    ASSERT_EQ(raw.size(), plain.size());
    for (std::size_t i = 0; i < plain.size(); ++i)
        EXPECT_EQ(static_cast<unsigned char>(raw[i]), static_cast<unsigned char>(plain[i]) ^ 0x5A) << "byte " << i;

    // Whatever follows must be the next relay, with no padding after the first.
    sender->Send("x");
    // If any byte followed the first relay, this line would not read back as the next relay.
    EXPECT_LINE(*receiver, "guest-1: x");
}

TEST_F(RelayTest, SenderDoesNotGetItsOwnTextBack)
{
    auto first = Join("Welcome, guest-1! 0 others here.");
    auto second = Join("Welcome, guest-2! 1 other here.");
    EXPECT_LINE(*first, "guest-2 joined");

    first->Send("ping");
    EXPECT_LINE(*second, "guest-1: ping");
    // The reply is relayed after the ping was handled, so an echo would arrive before it.
    second->Send("pong");
    EXPECT_LINE(*first, "guest-2: pong");
}

TEST_F(RelayTest, ControlBytesBecomeSpacesAndOtherBytesArriveIntact)
{
    auto sender = Join("Welcome, guest-1! 0 others here.");
    auto receiver = Join("Welcome, guest-2! 1 other here.");
    // Every byte value is sent. `shown` is what the receiver should see: bytes below 0x20 other
    // than tab, and 0x7F, become spaces, while bytes from 0x80 up pass unchanged.
    std::string all(256, '\0');
    std::string shown(256, ' ');
    for (int i = 0; i < 256; ++i) {
        all[static_cast<std::size_t>(i)] = static_cast<char>(i);
        if ((i >= 0x20 && i != 0x7F) || i == '\t')
            shown[static_cast<std::size_t>(i)] = static_cast<char>(i);
    }
    sender->Send(all);
    // 254 bytes a line before CR LF, 9 of them the name.
    EXPECT_LINE(*receiver, "guest-1: " + shown.substr(0, 245));
    // The second line carries the remaining 11 of the 256 bytes.
    EXPECT_LINE(*receiver, "guest-1: " + shown.substr(245));

    // A lone CR or LF arrives as a line holding one space: it neither ends a line nor is dropped.
    for (const char* byte : {"a", "\n", "\r", "z"}) {
        sender->Send(byte);
        EXPECT_LINE(*receiver, std::string("guest-1: ") + (byte[0] < ' ' ? " " : byte));
    }
}

TEST_F(RelayTest, LongReadWithLineEndsAndControlsIsSplitIntoNamedLinesThatForgeNothing)
{
    auto sender = Join("Welcome, guest-1! 0 others here.");
    auto receiver = Join("Welcome, guest-2! 1 other here.");
    std::string text;
    // Each piece carries CR LF, a forged "guest-2: " prefix, an escape sequence, BEL, DEL and a
    // tab; the text is then cut to exactly 4000 bytes.
    for (int i = 0; text.size() < 4000; ++i)
        text += "line " + std::to_string(i) + "\r\nguest-2: forged\x1b[2J\a\x7f\t";
    text.resize(4000);
    sender->Send(text);

    std::string payload;
    // Reading stops once the carried text is as long as what was sent, and every line must open
    // with the real sender's name, so the forged prefix can never start a line.
    while (payload.size() < text.size()) {
        const std::string line = receiver->ReadLine();
        ASSERT_EQ(line.compare(0, 9, "guest-1: "), 0) << line;
        ASSERT_LE(line.size() + 2, 256u);
        for (const char c : line)
            ASSERT_TRUE((static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) || c == '\t') << int(c) << " in " << line;
        payload += line.substr(9);
    }
    // The expected text uses the same replacement rule, so CR and LF count as one space each;
    // equal payloads show that nothing was dropped, added or moved.
    for (char& c : text)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F)
            c = ' ';
    EXPECT_EQ(payload, text);
}

TEST(RelayUnthrottledTest, MegabyteArrivesCompleteAndInOrder)
{
    // One member pushing a megabyte would be held to the input budget for minutes.
    ServerProcess server({"--rate", "0"});
    ASSERT_TRUE(server.started());
    Client sender(server.port());
    EXPECT_GREETING(sender, "Welcome, guest-1! 0 others here.");
    Client receiver(server.port());
    EXPECT_GREETING(receiver, "Welcome, guest-2! 1 other here.");

    std::string data(1000 * 1000, '0');
    // The digit depends on the position, so a lost, repeated or reordered chunk would show as a
    // mismatch; for example i = 1000 gives (7000 + 1) % 10 = 1.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>('0' + (i * 7 + i / 1000) % 10);
    const std::string prefix = "guest-1: ";
    // Pumping stops once the payload is fully in. The raw size is checked first because the stream
    // with its prefixes is never shorter than the payload, so stripping is skipped until it could
    // succeed.
    const std::string stream = Pump(sender, data, receiver,
        [&](const std::string& got) { return got.size() >= data.size() && StripPrefixes(got, prefix).size() >= data.size(); });
    const std::string payload = StripPrefixes(stream, prefix);
    ASSERT_EQ(payload.size(), data.size());
    // Compared as a bool, so a failure does not print two megabyte strings.
    EXPECT_TRUE(payload == data);
    // Even a megabyte is cut into lines of at most 256 bytes counting CR LF.
    for (const std::string& line : SplitLines(stream))
        ASSERT_LE(line.size() + 2, 256u);
}

} // namespace
} // namespace velmora::test
