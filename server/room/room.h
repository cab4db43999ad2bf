// The room: who is in it, what each member is sent, and how members come, speak, rename and go.
// It sees members only through their Participant, and the rest of the room on other servers only
// through its RoomLink. Everything runs on the io_context's one thread. What goes over the wire is
// written down in docs/protocol.md.
#pragma once

#include "counters.h"
#include "fan_out.h"
#include "history.h"
#include "ignores.h"
#include "log_sink.h"
#include "log_summary.h"
#include "member.h"
#include "moderation.h"
#include "participant.h"
#include "presence.h"
#include "room_link.h"
#include "roster.h"
#include "server_options.h"
#include "topic.h"

#include <asio/io_context.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

class Room final : public RemoteListener {
public:
    Room(asio::io_context& io, const ServerOptions& options, LogSink log, LogSummary& summary, Counters& counters,
        std::shared_ptr<MemoryGauge> gauge);
    Room(const Room&) = delete;
    Room& operator=(const Room&) = delete;

    // Makes the connection a member: a guest name, the greeting, the message of the day, and a join
    // notice for the others; from then on its input reaches the member.
    void welcome(const ParticipantPtr& participant);
    // The one way to speak: a member's text or action (`from`, which is not sent its own words), or
    // the operator's notice. Told to everyone here and published to the other servers.
    void speak(const Speech& speech, Member* from = nullptr);
    // Lines (already ended with CR LF) for one member only.
    void reply(Member& to, const std::string& lines);
    // Words from `from` for the member called `name` alone, wherever in the room it is; never kept
    // or logged.
    void send_private(Member& from, std::string_view name, const std::string& text);
    // Steps the member away, with the reason it gave, or back (none); the other servers are told.
    void set_away(Member& member, std::optional<std::string> reason);
    // Renames at once on a server alone; across servers, once the name is held for this one.
    void rename(Member& member, const std::string& name);
    // The one way out of the room, whatever ends a member.
    void remove(Member& member, Leave why, const std::string& detail = {});
    // The server is stopping: every member is told so and leaves.
    void stop();

    // Members on this server, and on every server of the room.
    std::size_t size() const { return roster_.size(); }
    std::size_t total_size() const;
    std::vector<MemberInfo> members() const;
    // Every name on every server, in order without regard to case, up to `limit`.
    std::vector<std::string> names(std::size_t limit) const;
    // How whoever but `asking` holds `name` (here, claiming it here, or on another server) shows it;
    // empty when no one does.
    std::string holder_of(std::string_view name, const Member* asking = nullptr) const;
    // The members of the other servers; none without a link.
    const RemoteNames* remote_names() const;
    const Roster& roster() const { return roster_; }
    Moderation& moderation() { return moderation_; }
    History& history() { return history_; }
    Ignores& ignores() { return ignores_; }

    // The room's topic, empty when it has none: as a store kept it at start, or changed by this
    // server's operator or another server's, when everyone here is told it once and the stores
    // keep it.
    enum class TopicFrom { Start, Operator, OtherServer };
    const std::string& topic() const { return topic_; }
    void set_topic(const std::string& topic, TopicFrom from);
    void keep_topic_in(TopicStore* store) { topic_stores_.push_back(store); }

    // Joins this server to the rest of the room; the link outlives the room's members.
    void attach(RoomLink* link) { link_ = link; }
    // The lines each newcomer is shown after the greeting.
    void set_motd(std::vector<std::string> lines)
    {
        motd_ = std::move(lines);
        introduction_.reset();
    }

    void said(const Speech& speech) override;
    void presence(const Presence& presence) override;
    void purged(const std::string& folded) override;
    bool told(const PrivateMessage& message) override;
    void undelivered(const std::string& sender, const std::string& addressee) override;
    void topic_changed(const std::string& topic) override { set_topic(topic, TopicFrom::OtherServer); }
    void link_up() override;

private:
    friend class Moderation;

    // Formats the speech, tells it to everyone here but `except`, and publishes it when it is this
    // server's own.
    void tell(const Speech& speech, const Member* except, bool ours);
    // What every newcomer of this turn is shown after its greeting, made once for all of them.
    SharedPayload introduction();
    void add_presence(PresenceEvent event);
    void flush_presence();
    // Lets go of the members whose queues refused what the last sending gave them.
    void close_overflowed();
    void log(const std::string& line) const;

    bool held_elsewhere(std::string_view name) const;
    void claim_answered(const MemberPtr& member, const std::string& name, NameClaim outcome);
    void renamed(Member& member, const std::string& name);
    void recheck_if_held_here(const std::string& name);
    void recheck_name(const MemberPtr& member);
    void take_back_guest_name(Member& member);

    asio::io_context& io_;
    const ServerOptions& options_;
    LogSink log_;
    Counters& counters_;
    RoomLink* link_ = nullptr;
    Roster roster_;
    FanOut fan_out_;
    PresenceBatch presence_;
    Moderation moderation_;
    History history_;
    Ignores ignores_;
    std::string topic_;
    std::vector<TopicStore*> topic_stores_;
    bool stopping_ = false;
    std::vector<std::string> motd_;
    SharedPayload introduction_;
    std::uint64_t introduced_history_ = 0;
};

}  // namespace velmora
