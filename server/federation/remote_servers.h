// The other servers of the room as this one sees them: who is on each, which are still heard
// from, and what they missed. Every frame from the room's subject is checked before it touches
// anything, and what one server may cost the room is bounded (docs/protocol.md, "Between servers").
#pragma once

#include "counters.h"
#include "frame.h"
#include "log_summary.h"
#include "name_registry.h"
#include "room_link.h"
#include "server_limits.h"
#include "token_bucket.h"

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

// What the mirror needs of the server it runs in.
class RemoteServersHost {
public:
    virtual void publish(const RoomEvent& event) = 0;
    virtual bool connected() const = 0;
    // This server's members, for its roster.
    virtual std::vector<std::string> local_names() const = 0;
    virtual std::size_t local_count() const = 0;
    // Those of them away, with their reasons.
    virtual std::vector<std::pair<std::string, std::string>> local_away() const = 0;

protected:
    ~RemoteServersHost() = default;
};

class RemoteServers {
public:
    using Clock = std::chrono::steady_clock;

    RemoteServers(asio::io_context& io, RemoteListener& room, RemoteServersHost& host, LogSummary& summary,
        Counters& counters);

    // Starts the heartbeat and tells the others who is here.
    void start(const std::string& own_id);
    void stop();
    // The link is back: tells who is here, asks who is there, and counts no server as gone until
    // it has had time to be heard.
    void on_link_up();
    // One message from the room's subject.
    void on_frame(std::string_view data);
    // Frames dropped before they could be read, and why.
    void dropped(const std::string& why, std::uint64_t count);

    const RemoteNames& names() const { return names_; }
    Liveness liveness() const;

private:
    struct Server {
        std::set<std::string> members;
        std::uint64_t next_seq = 0;
        Clock::time_point heard_at;
        TokenBucket presence{kRemotePresenceRate, kRemotePresenceBurst};
        TokenBucket privately{kRemotePrivateRate, kRemotePrivateBurst};
        std::vector<std::string> roster;
        std::size_t roster_parts = 0;
        bool gathering = false;
        Clock::time_point asked_at;
        bool ask_due = false;
        // A whole roster that waits for the presence bound.
        bool roster_waiting = false;
        Clock::time_point roster_forced_at;
        // Frames dropped as out of order since then.
        std::size_t disorder = 0;
        Clock::time_point disorder_since;
    };

    void schedule_tick();
    void tick();
    Server* track(const Frame& frame);
    bool in_order(const std::string& id, Server& server, std::uint64_t seq);
    void apply(const std::string& id, Server& server, const RoomEvent& event);
    bool presence_allowed(const std::string& id, Server& server);
    void join(const std::string& id, Server& server, const std::string& name);
    void leave(const std::string& id, Server& server, const std::string& name, const std::string& reason,
        bool removed = false);
    void rename(const std::string& id, Server& server, const std::string& old_name, const std::string& new_name);
    // A member of that server stepped away (a reason) or came back (none).
    void set_away(const std::string& id, Server& server, const std::string& name, std::optional<std::string> reason);
    void private_message(const std::string& id, Server& server, const RoomEvent& event);
    void undelivered(Server& server, const RoomEvent& event);
    // Whether the frame names a member its server announced; if not, its roster is asked for.
    bool announced(const std::string& id, Server& server, const std::string& name);
    void roster_part(const std::string& id, Server& server, const RoomEvent& event);
    void apply_roster(const std::string& id, Server& server);
    void forget(const std::string& id, const char* why);
    void ask(const std::string& id, Server& server);
    void answer_roster();
    void publish_roster();
    // Who of this server's members is away, after its roster.
    void answer_away();
    void publish_away();

    asio::io_context& io_;
    asio::steady_timer timer_;
    RemoteListener& room_;
    RemoteServersHost& host_;
    LogSummary& summary_;
    Counters& counters_;
    std::string own_id_;
    bool stopped_ = false;
    std::map<std::string, Server> servers_;
    RemoteNames names_;
    // Until the silence bound has passed since the link came up, any server may still be alive.
    Clock::time_point linked_at_;
    Clock::time_point roster_sent_at_;
    bool roster_due_ = false;
    Clock::time_point away_sent_at_;
    bool away_due_ = false;
};

}  // namespace velmora
