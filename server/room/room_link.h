// What one server of a room tells the others, and how the room meets the rest of itself: the
// link that carries it (the NATS bridge), and what the room hears back. The format between servers
// is written down in docs/protocol.md, "Between servers".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

struct RoomEvent {
    enum class Kind : char {
        Relay = 'R',        // name: the sender; detail: its text
        Action = 'A',       // name: the member; detail: the action
        Join = 'J',         // name: the newcomer
        Leave = 'L',        // name: the member; detail: its reason, if it gave one
        Rename = 'N',       // name: the old name; detail: the new one
        Roster = 'S',       // detail: names, one a line; name: the part, "only", "first", "more" or "last"
        Heartbeat = 'B',    // detail: how many members the server has
        Bye = 'X',          // the server is stopping: its members have all left
        Query = 'Q',        // name: the server asked to publish its roster again, or "*"
        Removed = 'K',      // name: the member its operator removed; detail: the reason, if given
        Notice = 'O',       // detail: a line from the server's operator to the whole room
        Purge = 'P',        // name: a folded name whose kept lines the operator purged, or "*" for all
        Private = 'M',      // name: the sender; detail: "<server-id> <addressee>\n<text>"
        Undelivered = 'U',  // name: a private message's sender; detail: "<its server-id> <addressee>"
        Away = 'W',         // name: the member; detail: its reason, if it gave one
        Back = 'V',         // name: the member
        AwayQuery = 'Y',    // name: the server asked to tell which of its members are away, or "*"
    };
    Kind kind;
    std::string name;
    std::string detail;
};

// What someone says to the room: a member's text or action, or a line of an operator.
struct Speech {
    enum class Kind { Text, Action, Notice } kind;
    // The speaker; empty for a notice.
    std::string name;
    // As it was sent: the room cleans it and cuts it into lines. A notice is one line.
    std::string text;
};

// Someone came, went, was removed or took another name.
struct Presence {
    enum class Kind { Join, Leave, Removed, Rename } kind;
    std::string name;
    // The new name of a rename, the reason of a leave or a removal.
    std::string detail;
};

// Words from one member to another alone, across servers.
struct PrivateMessage {
    std::string from;
    std::string to;
    std::string text;
};

enum class NameClaim { Claimed, Taken, Unreachable, Busy };

// A member of another server, by its name without regard to case.
struct RemoteName {
    std::string shown;
    std::string server;
    // Stepped away, and why (often nothing).
    std::optional<std::string> away;
};
using RemoteNames = std::map<std::string, RemoteName>;

// The rest of the room, on other servers. Everything is called on the room's event loop, and
// calls back on it.
class RoomLink {
public:
    virtual ~RoomLink() = default;

    // False while the link is down: what is published then reaches no other server.
    virtual bool connected() const = 0;
    // This server's id among the others.
    virtual const std::string& server_id() const = 0;
    virtual void publish(const RoomEvent& event) = 0;
    // Holds `name` for this server's member `member` across the room.
    virtual void claim_name(const std::string& name, std::uint64_t member, std::function<void(NameClaim)> done) = 0;
    virtual void release_name(const std::string& name, std::uint64_t member) = 0;
    // The next guest number of this server's block, unique across the room.
    virtual std::uint64_t next_guest() = 0;
    // The members of the other servers.
    virtual const RemoteNames& remote_names() const = 0;
};

// This server's side of the room as the link tells the others of it: who is here.
class RosterView {
public:
    virtual std::vector<std::string> local_names() const = 0;
    virtual std::size_t size() const = 0;
    // Who of them is away, with the reason each gave.
    virtual std::vector<std::pair<std::string, std::string>> away_names() const = 0;

protected:
    ~RosterView() = default;
};

// What the room hears from its other servers, in members' terms. None of it is published again:
// each server tells only what happened among its own members.
class RemoteListener {
public:
    virtual void said(const Speech& speech) = 0;
    virtual void presence(const Presence& presence) = 0;
    // Another server's operator purged what its record held of a name (folded), or of everyone for
    // an empty one: this server's copy drops the same lines.
    virtual void purged(const std::string& folded) = 0;
    // A member of another server sent a member here words for it alone; false when no member here
    // goes by the addressee's name (it left on the way), so that the sender can be told.
    virtual bool told(const PrivateMessage& message) = 0;
    // What a member here sent privately found no one: the addressee had left.
    virtual void undelivered(const std::string& sender, const std::string& addressee) = 0;
    // Another server's operator changed the room's topic (empty: cleared), or the room's bucket had
    // another at start.
    virtual void topic_changed(const std::string& topic) = 0;
    // The link is up, at start or after a break: the room makes sure its chosen names are still
    // its own.
    virtual void link_up() = 0;

protected:
    ~RemoteListener() = default;
};

}  // namespace velmora
