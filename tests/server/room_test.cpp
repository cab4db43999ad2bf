// The room's parts that are plain data and plain calls, without sockets: the roster, and the
// fan-out through participants that only record what they are sent.
#include "room.h"
#include "roster.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

namespace velmora {
namespace {

// A connection that keeps the plain lines it is sent, and refuses once `cap` bytes wait.
class FakeParticipant final : public Participant {
public:
    // The default cap of 1 MiB is more than any test here sends.
    explicit FakeParticipant(std::size_t cap = 1 << 20) : cap_(cap) {}

    // Records the plain text from `offset` on; returning false is how the room sees a full queue,
    // which the room test shows ending the member with Reset.
    bool deliver(const SharedPayload& lines, std::size_t offset) override
    {
        // Refuses when what is held plus the new bytes would pass the cap; a relay of 200 bytes is
        // 9 + 200 + 2 = 211 bytes on its own, so a cap of 200 refuses it.
        if (received.size() + lines->plain().size() - offset > cap_)
            return false;
        received += lines->plain().substr(offset);
        return true;
    }
    // The stored inbox is how a test plays a member's input; the room test expects it to be null
    // once the member is cut off.
    void listen(Inbox* inbox) override { this->inbox = inbox; }
    void end(Ending how) override { ended = how; }
    const asio::ip::address_v4& address() const override { return address_; }
    const std::string& peer() const override { return peer_; }
    Traffic traffic() const override { return {}; }

    std::string received;
    Inbox* inbox = nullptr;
    std::optional<Ending> ended;

private:
    std::size_t cap_;
    asio::ip::address_v4 address_ = asio::ip::address_v4::loopback();
    std::string peer_ = "127.0.0.1:1";
};

class FakeLink final : public RoomLink {
public:
    // Always connected, every name claimed at once, guests counted from 1, and only the kinds of
    // published events recorded.
    bool connected() const override { return true; }
    const std::string& server_id() const override { return id_; }
    void publish(const RoomEvent& event) override { published.push_back(event.kind); }
    void claim_name(const std::string&, std::uint64_t, std::function<void(NameClaim)> done) override
    {
        // done runs inside claim_name, so the claim is settled before the call returns.
        done(NameClaim::Claimed);
    }
    void release_name(const std::string&, std::uint64_t) override {}
    std::uint64_t next_guest() override { return ++guests_; }
    const RemoteNames& remote_names() const override { return names; }

    std::vector<RoomEvent::Kind> published;
    RemoteNames names;

private:
    std::string id_ = "00000000000000aa";
    std::uint64_t guests_ = 0;
};

class RoomTest : public ::testing::Test {
protected:
    // Turning after the welcome lets the room's queued work, such as the greeting and the presence
    // batch, run before the test looks.
    std::shared_ptr<FakeParticipant> Welcome(std::size_t cap = 1 << 20)
    {
        auto participant = std::make_shared<FakeParticipant>(cap);
        room.welcome(participant);
        Turn();
        return participant;
    }

    // The event loop's turns until nothing more is ready, as presence batches wait for them.
    void Turn()
    {
        // An io_context that has run out of work stays stopped until restart; poll then runs the
        // ready handlers without blocking.
        io.restart();
        io.poll();
    }

    asio::io_context io;
    ServerOptions options;
    Counters counters;
    // Members are built in declaration order, so io, options and counters exist before summary and
    // room take them.
    LogSummary summary{io, nullptr, std::chrono::seconds(10)};
    Room room{io, options, nullptr, summary, counters, std::make_shared<MemoryGauge>()};
};

TEST(RosterTest, NamesAreHeldWithoutRegardToCaseAndListedWithTheOtherServers)
{
    asio::io_context io;
    const ServerOptions options;
    Counters counters;
    LogSummary summary(io, nullptr, std::chrono::seconds(10));
    Room room(io, options, nullptr, summary, counters, std::make_shared<MemoryGauge>());
    Roster roster;
    auto bob = std::make_shared<Member>(room, nullptr, roster.next_id(), "guest-1");
    auto carol = std::make_shared<Member>(room, nullptr, roster.next_id(), "guest-2");
    roster.add(bob);
    roster.add(carol);
    // Once renamed, the member is found by its new name in any case, and its old name is free.
    roster.rename(*bob, "Bob");
    EXPECT_EQ(roster.named("BOB"), bob.get());
    EXPECT_EQ(roster.named("guest-1"), nullptr);
    // A claim reserves "zed" for carol without making it her name: named does not see it, holder
    // does.
    roster.claim("zed", carol);
    EXPECT_EQ(roster.named("zed"), nullptr);
    EXPECT_EQ(roster.holder("ZED"), carol.get());
    // Remote names keyed in lower case; a third field that is set shows as "(away: ...)".
    const RemoteNames others{{"alice", {"alice", "s", std::nullopt}}, {"yves", {"Yves", "s", "lunch"}}};
    // Local and remote names merge into one list without regard to case; a limit of 2 keeps the
    // first two.
    EXPECT_EQ(roster.names_in_order(others, 10), (std::vector<std::string>{"alice", "Bob", "guest-2", "Yves (away: lunch)"}));
    EXPECT_EQ(roster.names_in_order(others, 2), (std::vector<std::string>{"alice", "Bob"}));
    roster.remove(*bob);
    EXPECT_EQ(roster.named("bob"), nullptr);
    // Only this server's members, now just guest-2.
    EXPECT_EQ(roster.local_names(), std::vector<std::string>{"guest-2"});
    // A claim stands until it is answered, whoever left meanwhile.
    roster.remove(*carol);
    EXPECT_EQ(roster.holder("zed"), carol.get());
    roster.unclaim("zed", *carol);
    EXPECT_EQ(roster.holder("zed"), nullptr);
}

TEST_F(RoomTest, AMessageIsSentOnceToEveryoneButItsSenderAndAFullQueueLeavesAfterTheSending)
{
    // alice is guest-1, bob guest-2, and stuck guest-3, with room for only 200 bytes.
    auto alice = Welcome();
    auto bob = Welcome();
    auto stuck = Welcome(200);
    // Greetings and join notices are cleared, so only what follows is compared.
    alice->received.clear();
    bob->received.clear();
    alice->inbox->received(std::string(200, 'x'));
    Turn();
    // alice gets the leave of stuck, which is told after the message was sent to all.
    EXPECT_EQ(alice->received, "guest-3 left\r\n") << "never its own words";
    EXPECT_EQ(bob->received, "guest-1: " + std::string(200, 'x') + "\r\n" + "guest-3 left\r\n");
    // The member cut at its queue cap ends with Reset, its inbox is detached, the room holds two
    // and the counter records one cut.
    EXPECT_EQ(stuck->ended, Participant::Ending::Reset);
    EXPECT_EQ(stuck->inbox, nullptr);
    EXPECT_EQ(room.size(), 2u);
    EXPECT_EQ(counters.cut_at_queue_cap, 1u);
}

TEST_F(RoomTest, WhatOtherServersSayIsToldHereAndNeverPublishedAgain)
{
    FakeLink link;
    // Attached before anyone joins, so local joins are published and counted in `joined`.
    room.attach(&link);
    auto alice = Welcome();
    const std::size_t joined = link.published.size();
    // said and presence are what other servers report.
    room.said({Speech::Kind::Text, "remote", "hello from afar"});
    room.said({Speech::Kind::Notice, {}, "a notice from afar"});
    room.presence({Presence::Kind::Join, "remote", {}});
    room.presence({Presence::Kind::Rename, "remote", "faraway"});
    Turn();
    // None of the remote events is published again.
    EXPECT_EQ(link.published.size(), joined) << "another server's events published again";
    EXPECT_NE(alice->received.find("remote: hello from afar\r\n* server: a notice from afar\r\n"), std::string::npos)
        << alice->received;
    alice->inbox->received("hello from here");
    // A member's own words here are published as a Relay.
    EXPECT_EQ(link.published.back(), RoomEvent::Kind::Relay);
}

}  // namespace
}  // namespace velmora
