#include "remote_servers.h"

#include "lines.h"
#include "names.h"

#include <utility>

namespace velmora {

RemoteServers::RemoteServers(asio::io_context& io, RemoteListener& room, RemoteServersHost& host, LogSummary& summary,
    Counters& counters)
    : io_(io), timer_(io), room_(room), host_(host), summary_(summary), counters_(counters)
{
}

void RemoteServers::start(const std::string& own_id)
{
    own_id_ = own_id;
    on_link_up();
    schedule_tick();
}

void RemoteServers::stop()
{
    stopped_ = true;
    timer_.cancel();
}

void RemoteServers::on_link_up()
{
    linked_at_ = Clock::now();
    publish_roster();
    publish_away();
    host_.publish({RoomEvent::Kind::Query, "*", {}});
    host_.publish({RoomEvent::Kind::AwayQuery, "*", {}});
}

Liveness RemoteServers::liveness() const
{
    Liveness live;
    for (const auto& entry : servers_)
        live.servers.insert(entry.first);
    live.settled = Clock::now() - linked_at_ >= kServerSilenceBound;
    return live;
}

void RemoteServers::dropped(const std::string& why, std::uint64_t count)
{
    if (count == 0)
        return;
    counters_.frames_dropped += count;
    summary_.note("frames from other servers dropped: " + why,
        "dropped " + Counted(count, "frame", "frames") + " from other servers: " + why);
}

void RemoteServers::on_frame(std::string_view data)
{
    Frame frame;
    const FrameFault fault = DecodeFrame(data, frame);
    if (fault != FrameFault::None) {
        dropped(Describe(fault), 1);
        return;
    }
    if (frame.server == own_id_)
        return;
    auto found = servers_.find(frame.server);
    Server* server = found == servers_.end() ? track(frame) : &found->second;
    if (!server || !in_order(frame.server, *server, frame.seq))
        return;
    server->heard_at = Clock::now();
    apply(frame.server, *server, frame.event);
}

// A number a little ahead of the one expected means frames were lost; one far ahead, or one behind,
// is dropped and changes nothing, so that a forged number cannot make the real server's frames all
// look old. Should frames keep coming out of order all the same, they are the real server's after
// such a forgery, and its own numbering is taken again.
bool RemoteServers::in_order(const std::string& id, Server& server, std::uint64_t seq)
{
    if (seq >= server.next_seq && seq - server.next_seq <= kSequenceWindow) {
        if (seq > server.next_seq) {
            const std::uint64_t missing = seq - server.next_seq;
            counters_.lost_between_servers += missing;
            summary_.note("losses of messages between servers", "lost " + Counted(missing, "message", "messages")
                + " from server " + id + "; asking it who is there");
            ask(id, server);
        }
        server.next_seq = seq + 1;
        return true;
    }
    dropped(seq < server.next_seq ? "out of order" : "numbered too far ahead", 1);
    const auto now = Clock::now();
    if (now - server.disorder_since > kResyncWindow) {
        server.disorder_since = now;
        server.disorder = 0;
    }
    if (++server.disorder < kResyncAfterDisorder)
        return false;
    server.disorder = 0;
    server.next_seq = seq + 1;
    summary_.note("servers whose numbering was taken again", "frames of server " + id
        + " kept arriving out of order; taking its numbering again and asking who is there");
    ask(id, server);
    return true;
}

// A server joins what this one tracks by its heartbeat or its roster, within a bound; anything
// else from a server not heard of is dropped, so made-up ids cost a counter and no more.
RemoteServers::Server* RemoteServers::track(const Frame& frame)
{
    const RoomEvent::Kind kind = frame.event.kind;
    const bool roster_start = kind == RoomEvent::Kind::Roster && (frame.event.name == "only" || frame.event.name == "first");
    if (kind != RoomEvent::Kind::Heartbeat && !roster_start) {
        dropped("from a server not in the room", 1);
        return nullptr;
    }
    if (servers_.size() >= kRemoteServersMax) {
        dropped("from more servers than a room takes", 1);
        ++counters_.servers_refused;
        summary_.note("servers refused: the room has as many as it takes", "server " + frame.server + " refused: "
            + std::to_string(kRemoteServersMax) + " servers are in the room already");
        return nullptr;
    }
    Server& server = servers_[frame.server];
    server.next_seq = frame.seq;
    summary_.note("servers heard from for the first time", "server " + frame.server + " is in the room");
    // Its roster, sent when it connected, may have been lost.
    if (kind == RoomEvent::Kind::Heartbeat)
        ask(frame.server, server);
    return &server;
}

void RemoteServers::apply(const std::string& id, Server& server, const RoomEvent& event)
{
    switch (event.kind) {
    case RoomEvent::Kind::Relay:
        room_.said({Speech::Kind::Text, event.name, event.detail});
        break;
    case RoomEvent::Kind::Action:
        room_.said({Speech::Kind::Action, event.name, event.detail});
        break;
    case RoomEvent::Kind::Join:
        if (presence_allowed(id, server))
            join(id, server, event.name);
        break;
    case RoomEvent::Kind::Leave:
    case RoomEvent::Kind::Removed:
        if (presence_allowed(id, server))
            leave(id, server, event.name, event.detail, event.kind == RoomEvent::Kind::Removed);
        break;
    case RoomEvent::Kind::Notice:
        room_.said({Speech::Kind::Notice, {}, event.detail});
        break;
    case RoomEvent::Kind::Rename:
        if (presence_allowed(id, server))
            rename(id, server, event.name, event.detail);
        break;
    case RoomEvent::Kind::Roster:
        roster_part(id, server, event);
        break;
    case RoomEvent::Kind::Heartbeat:
        // The count disagrees only when presence went missing: ask again, at the usual pace.
        if (!server.gathering && !server.roster_waiting && std::to_string(server.members.size()) != event.detail)
            ask(id, server);
        break;
    case RoomEvent::Kind::Bye:
        forget(id, "stopped");
        break;
    case RoomEvent::Kind::Query:
        if (event.name == "*" || event.name == own_id_)
            answer_roster();
        break;
    case RoomEvent::Kind::Purge:
        room_.purged(event.name == "*" ? std::string() : event.name);
        break;
    case RoomEvent::Kind::Private:
        private_message(id, server, event);
        break;
    case RoomEvent::Kind::Undelivered:
        undelivered(server, event);
        break;
    case RoomEvent::Kind::Away:
    case RoomEvent::Kind::Back:
        if (presence_allowed(id, server) && announced(id, server, event.name))
            set_away(id, server, event.name,
                event.kind == RoomEvent::Kind::Away ? std::optional<std::string>(event.detail) : std::nullopt);
        break;
    case RoomEvent::Kind::AwayQuery:
        if (event.name == "*" || event.name == own_id_)
            answer_away();
        break;
    }
}

bool RemoteServers::announced(const std::string& id, Server& server, const std::string& name)
{
    if (server.members.count(name) > 0)
        return true;
    dropped("about a member its server never announced", 1);
    ask(id, server);
    return false;
}

void RemoteServers::set_away(const std::string& id, Server&, const std::string& name, std::optional<std::string> reason)
{
    const auto named = names_.find(FoldCase(name));
    if (named != names_.end() && named->second.server == id)
        named->second.away = std::move(reason);
}

// Only the server holding the addressee shows a private message; should the addressee have left,
// that server tells the sender's, whose member is told.
void RemoteServers::private_message(const std::string& id, Server& server, const RoomEvent& event)
{
    if (event.detail.compare(0, kServerIdDigits, own_id_) != 0)
        return;
    if (!server.privately.take_one(Clock::now())) {
        dropped("private messages beyond the bound of one server", 1);
        return;
    }
    if (!announced(id, server, event.name))
        return;
    const std::size_t end = event.detail.find('\n');
    PrivateMessage message{event.name, event.detail.substr(kServerIdDigits + 1, end - kServerIdDigits - 1),
        event.detail.substr(end + 1)};
    if (!room_.told(message))
        host_.publish({RoomEvent::Kind::Undelivered, message.from, id + " " + message.to});
}

void RemoteServers::undelivered(Server& server, const RoomEvent& event)
{
    if (event.detail.compare(0, kServerIdDigits, own_id_) != 0)
        return;
    if (!server.privately.take_one(Clock::now())) {
        dropped("private messages beyond the bound of one server", 1);
        return;
    }
    room_.undelivered(event.name, event.detail.substr(kServerIdDigits + 1));
}

// Joins, leaves and renames beyond what a mass leave needs are dropped; the roster, asked for
// again, then tells who is really there.
bool RemoteServers::presence_allowed(const std::string& id, Server& server)
{
    if (server.presence.take_one(Clock::now()))
        return true;
    dropped("presence beyond the bound of one server", 1);
    ask(id, server);
    return false;
}

void RemoteServers::join(const std::string& id, Server& server, const std::string& name)
{
    if (server.members.size() >= kRemoteServerMembersMax) {
        dropped("members beyond the bound of one server", 1);
        return;
    }
    if (!server.members.insert(name).second)
        return;
    names_[FoldCase(name)] = {name, id, std::nullopt};
    room_.presence({Presence::Kind::Join, name, {}});
}

void RemoteServers::leave(const std::string& id, Server& server, const std::string& name, const std::string& reason,
    bool removed)
{
    if (server.members.erase(name) == 0)
        return;
    const auto named = names_.find(FoldCase(name));
    if (named != names_.end() && named->second.server == id)
        names_.erase(named);
    room_.presence({removed ? Presence::Kind::Removed : Presence::Kind::Leave, name, reason});
}

void RemoteServers::rename(const std::string& id, Server& server, const std::string& old_name, const std::string& new_name)
{
    if (server.members.erase(old_name) == 0) {
        // Its join went missing: the roster tells who is there.
        ask(id, server);
        return;
    }
    const auto named = names_.find(FoldCase(old_name));
    std::optional<std::string> away;
    if (named != names_.end() && named->second.server == id) {
        away = std::move(named->second.away);
        names_.erase(named);
    }
    server.members.insert(new_name);
    names_[FoldCase(new_name)] = {new_name, id, std::move(away)};
    room_.presence({Presence::Kind::Rename, old_name, new_name});
}

// The last part replaces what was known of the server's members; the difference is told as joins
// and leaves.
void RemoteServers::roster_part(const std::string& id, Server& server, const RoomEvent& event)
{
    if (event.name == "only" || event.name == "first") {
        server.roster.clear();
        server.roster_parts = 0;
        server.gathering = true;
        server.roster_waiting = false;
    } else if (!server.gathering) {
        return;
    }
    std::vector<std::string> names = RosterNames(event.detail);
    if (++server.roster_parts > kRosterPartsMax || server.roster.size() + names.size() > kRemoteServerMembersMax) {
        server.gathering = false;
        dropped("roster beyond the bound of one server", 1);
        return;
    }
    server.roster.insert(server.roster.end(), names.begin(), names.end());
    if (event.name != "only" && event.name != "last")
        return;
    server.gathering = false;
    server.roster_waiting = true;
    apply_roster(id, server);
}

// A roster's difference costs the presence bound as joins and leaves do. One larger than the bound
// (a real server may have far more members than its burst) is still applied whole, at most once a
// query interval, so that it is never dropped and asked for again for ever.
void RemoteServers::apply_roster(const std::string& id, Server& server)
{
    const std::set<std::string> now(server.roster.begin(), server.roster.end());
    std::vector<std::string> gone;
    for (const std::string& name : server.members)
        if (now.count(name) == 0)
            gone.push_back(name);
    std::size_t changes = gone.size();
    for (const std::string& name : now)
        changes += server.members.count(name) == 0 ? 1 : 0;
    const auto at = Clock::now();
    if (!server.presence.take(changes, at)) {
        if (at - server.roster_forced_at < kQueryInterval)
            return;
        server.roster_forced_at = at;
        server.presence.drain(at);
    }
    server.roster_waiting = false;
    std::vector<std::string>().swap(server.roster);
    for (const std::string& name : gone)
        leave(id, server, name, {});
    for (const std::string& name : now)
        join(id, server, name);
}

void RemoteServers::forget(const std::string& id, const char* why)
{
    const auto found = servers_.find(id);
    if (found == servers_.end())
        return;
    const std::set<std::string> members = std::move(found->second.members);
    servers_.erase(found);
    summary_.note(std::string("servers gone: ") + why,
        "server " + id + " " + why + "; " + Counted(members.size(), "member", "members") + " left with it");
    for (const std::string& name : members) {
        const auto named = names_.find(FoldCase(name));
        if (named != names_.end() && named->second.server == id)
            names_.erase(named);
        room_.presence({Presence::Kind::Leave, name, {}});
    }
}

void RemoteServers::ask(const std::string& id, Server& server)
{
    const auto now = Clock::now();
    if (now - server.asked_at < kQueryInterval) {
        server.ask_due = true;
        return;
    }
    server.asked_at = now;
    server.ask_due = false;
    host_.publish({RoomEvent::Kind::Query, id, {}});
    host_.publish({RoomEvent::Kind::AwayQuery, id, {}});
}

// The roster told when the link comes up is not an answer: the first query after it, from a
// server starting just then, is answered at once.
void RemoteServers::answer_roster()
{
    const auto now = Clock::now();
    if (now - roster_sent_at_ < kRosterAnswerInterval) {
        roster_due_ = true;
        return;
    }
    roster_sent_at_ = now;
    publish_roster();
}

// A server that knows nothing of away states drops the query and asks for the roster alone, which
// is answered without them: the two never keep each other asking.
void RemoteServers::answer_away()
{
    const auto now = Clock::now();
    if (roster_due_ || now - away_sent_at_ < kRosterAnswerInterval) {
        away_due_ = true;
        return;
    }
    away_sent_at_ = now;
    publish_away();
}

void RemoteServers::publish_away()
{
    away_due_ = false;
    for (auto& [name, reason] : host_.local_away())
        host_.publish({RoomEvent::Kind::Away, std::move(name), std::move(reason)});
}

void RemoteServers::publish_roster()
{
    roster_due_ = false;
    std::vector<std::string> parts(1);
    for (const std::string& name : host_.local_names()) {
        if (parts.back().size() + name.size() + 1 > kRosterPartBytes)
            parts.emplace_back();
        parts.back() += name + "\n";
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const char* part = parts.size() == 1 ? "only" : i == 0 ? "first" : i + 1 == parts.size() ? "last" : "more";
        host_.publish({RoomEvent::Kind::Roster, part, std::move(parts[i])});
    }
}

void RemoteServers::schedule_tick()
{
    timer_.expires_after(kHeartbeatInterval);
    timer_.async_wait([this](const asio::error_code& ec) {
        if (ec || stopped_)
            return;
        tick();
        schedule_tick();
    });
}

// Also while the link is down: the other servers' members are then taken to have left.
void RemoteServers::tick()
{
    if (host_.connected()) {
        host_.publish({RoomEvent::Kind::Heartbeat, {}, std::to_string(host_.local_count())});
        if (roster_due_)
            answer_roster();
        if (away_due_)
            answer_away();
        for (auto& [id, server] : servers_)
            if (server.ask_due)
                ask(id, server);
    }
    for (auto& [id, server] : servers_)
        if (server.roster_waiting)
            apply_roster(id, server);
    const auto now = Clock::now();
    std::vector<std::string> silent;
    for (const auto& [id, server] : servers_)
        if (now - server.heard_at > kServerSilenceBound)
            silent.push_back(id);
    for (const std::string& id : silent)
        forget(id, ("has not been heard for " + std::to_string(kServerSilenceBound.count()) + " s").c_str());
}

}  // namespace velmora
