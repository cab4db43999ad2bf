/*
 * The room on one server: admits connections, fans lines out to members and keeps the record, and,
 * when linked, trades events with the room's other servers. welcome registers a member, speech
 * flows through speak or said into tell, and remove ends a member's part. Every delivery first
 * flushes pending presence, so members read joins and leaves before whatever follows them. Every
 * fan-out is followed by close_overflowed, which removes members past their queue cap. The present
 * flag makes a second removal of the same member do nothing.
 */
#include "room.h"

#include "lines.h"
#include "names.h"
#include "server_limits.h"

#include <asio/post.hpp>

#include <utility>

namespace velmora {

// The presence batch calls flush_presence when it falls due, from a handler posted to io_.
Room::Room(asio::io_context& io, const ServerOptions& options, LogSink log, LogSummary& summary, Counters& counters,
    std::shared_ptr<MemoryGauge> gauge)
    : io_(io), options_(options), log_(std::move(log)), counters_(counters), fan_out_(counters, std::move(gauge)),
      presence_(io, [this] { flush_presence(); }), moderation_(*this),
      history_(io, {options.history_lines, options.history_keep, kHistoryRecordMaxLines, kHistoryRecordMaxBytes}, counters,
          summary),
      motd_(options.motd)
{
}

void Room::welcome(const ParticipantPtr& participant)
{
    const std::uint64_t id = roster_.next_id();
    // Linked, the guest number comes from the link; alone, it is the local id, so id 12 gives
    // guest-12.
    const auto member = std::make_shared<Member>(*this, participant, id,
        "guest-" + std::to_string(link_ ? link_->next_guest() : id));
    // The mute is set before the member can say anything, as listening starts only at the end.
    moderation_.check_mute(*member);

    // Counted before roster_.add, so the newcomer is left out: 3 here and 2 elsewhere read "5
    // others".
    participant->deliver(fan_out_.payload(Line("Welcome, " + member->name + "! " + Counted(total_size(), "other", "others")
        + " here.")));
    if (const SharedPayload introduction = this->introduction())
        participant->deliver(introduction);

    roster_.add(member);
    log(member->name + " connected from " + participant->peer() + " (" + std::to_string(roster_.size()) + " online)");
    // The newcomer is put in its own join event so the flush sends it only what comes after that
    // join.
    add_presence({{Presence::Kind::Join, member->name, {}}, member});
    if (link_)
        link_->publish({RoomEvent::Kind::Join, member->name, {}});
    // Last, so no input is read until the member is in the roster and its mute is known.
    participant->listen(member.get());
}

std::size_t Room::total_size() const
{
    return roster_.size() + (link_ ? link_->remote_names().size() : 0);
}

void Room::speak(const Speech& speech, Member* from)
{
    // A null `from` (the operator) skips the mute check.
    if (from && !moderation_.may_speak(*from))
        return;
    if (speech.kind != Speech::Kind::Notice) {
        tell(speech, from, true);
        return;
    }
    // The operator's notice loses its name and is reduced by ReasonLine before it is logged and
    // sent.
    const Speech notice{speech.kind, {}, ReasonLine(speech.text)};
    log("the operator said: " + notice.text);
    tell(notice, nullptr, true);
}

void Room::said(const Speech& speech)
{
    tell(speech, nullptr, false);
}

// `ours` false means heard from another server: shown and kept here, but not published again.
void Room::tell(const Speech& speech, const Member* except, bool ours)
{
    std::string lines;
    switch (speech.kind) {
    case Speech::Kind::Text:
        AppendLines(lines, speech.name + ": ", speech.text);
        break;
    case Speech::Kind::Action:
        AppendLines(lines, "* " + speech.name + " ", speech.text);
        break;
    case Speech::Kind::Notice:
        AppendLine(lines, "* server: " + speech.text);
        break;
    }
    // Whatever the members were told before must reach them first.
    flush_presence();
    const SharedPayload said = fan_out_.payload(std::move(lines));
    static const std::vector<Member*> none;
    // Notices reach everyone; a local speaker's ignorers come from its own list, a remote one's
    // are looked up by its name.
    const std::vector<Member*>& ignorers = speech.kind == Speech::Kind::Notice ? none
        : except                                                           ? except->ignored_by
                                                                           : ignores_.ignorers_of_remote(speech.name);
    if (ignorers.empty())
        fan_out_.to_all(roster_.members(), except, said);
    else
        fan_out_.to_all_but(roster_.members(), except, ignorers, said);
    close_overflowed();
    // Both tables are indexed by Speech::Kind and follow the Text, Action, Notice order of the
    // switch above.
    static constexpr KeptLine::Kind kKept[] = {KeptLine::Kind::Text, KeptLine::Kind::Action, KeptLine::Kind::Notice};
    // The record keeps Cleaned text, while the link below is given the text as spoken.
    history_.keep({NowMs(), kKept[static_cast<int>(speech.kind)], speech.name, Cleaned(speech.text)}, ours);
    if (!ours || !link_)
        return;
    static constexpr RoomEvent::Kind kKinds[] = {RoomEvent::Kind::Relay, RoomEvent::Kind::Action, RoomEvent::Kind::Notice};
    link_->publish({kKinds[static_cast<int>(speech.kind)], speech.name, speech.text});
}

// Every newcomer that joins in one turn is shown the same bytes: a crowd reconnecting after a
// restart costs one payload, not one each.
SharedPayload Room::introduction()
{
    // Reused only while the record's generation is unchanged and the posted reset has not yet run.
    if (introduction_ && introduced_history_ == history_.generation())
        return introduction_;
    std::string text;
    if (!topic_.empty())
        AppendLine(text, "Topic: " + topic_);
    for (const std::string& line : motd_)
        AppendLines(text, "", line);
    text += history_.notice();
    text += history_.shown(history_.bounds().shown, true);
    // Null when there is no topic, message of the day or record; welcome then sends nothing more.
    if (text.empty())
        return nullptr;
    introduction_ = fan_out_.payload(std::move(text));
    introduced_history_ = history_.generation();
    // Made afresh for the next turn's newcomers, whose day or record may differ.
    asio::post(io_, [this] { introduction_.reset(); });
    return introduction_;
}

void Room::reply(Member& to, const std::string& lines)
{
    flush_presence();
    // Pending presence goes first so this reply is not read ahead of it.
    fan_out_.to_one(to, fan_out_.payload(lines));
    close_overflowed();
}

// Whatever ends a member ends its part in the room at once: nothing it sends afterwards is read.
// Its connection may take a moment longer to close, and counts against the server's limits until
// it has.
void Room::remove(Member& member, Leave why, const std::string& detail)
{
    // Makes removal happen once; a later call, such as a ban after a queue overflow, returns here.
    if (!member.present)
        return;
    // The roster may hold the last reference.
    const MemberPtr self = member.shared_from_this();
    // Cleared before any other step, so a further remove of this member during or after this one
    // does nothing.
    member.present = false;
    roster_.remove(member);
    ignores_.forget(member);
    Participant& participant = *member.participant;
    // From here on, what the connection receives reaches no member.
    participant.listen(nullptr);
    // Stays empty for Closed, Error, QueueFull and MemoryBound, so their leave line gives no
    // reason.
    std::string reason;
    switch (why) {
    case Leave::Closed:
        log(member.name + " left");
        participant.end(Participant::Ending::Gone);
        break;
    case Leave::Error:
        log(member.name + " dropped: " + detail);
        participant.end(Participant::Ending::Gone);
        break;
    case Leave::Quit:
        reason = ReasonLine(detail);
        // Only the log line is cut to kLoggedTextMaxBytes; the presence event carries the whole
        // reason.
        log(member.name + " quit" + (reason.empty() ? "" : ": " + reason.substr(0, kLoggedTextMaxBytes)));
        participant.end(Participant::Ending::InOrder);
        break;
    case Leave::Shutdown:
        participant.end(Participant::Ending::InOrder);
        break;
    case Leave::QueueFull:
        ++counters_.cut_at_queue_cap;
        log(member.name + " disconnected: more than " + std::to_string(options_.max_queue_bytes) + " bytes queued for it");
        // Reset rather than in order, since the queue itself is what passed the cap.
        participant.end(Participant::Ending::Reset);
        break;
    case Leave::MemoryBound:
        ++counters_.cut_for_memory;
        log(member.name + " disconnected: the server's queues passed " + std::to_string(options_.max_memory_bytes)
            + " bytes and its queue (" + std::to_string(participant.traffic().queued_bytes)
            + " bytes) was among the largest");
        participant.end(Participant::Ending::Reset);
        break;
    case Leave::Kicked:
    case Leave::Banned:
        reason = ReasonLine(detail);
        log(member.name + (why == Leave::Kicked ? " removed by the operator" : " removed: its address is banned")
            + (reason.empty() ? "" : ": " + reason.substr(0, kLoggedTextMaxBytes)));
        participant.end(Participant::Ending::InOrder);
        break;
    }
    // Everyone leaves at once when the server stops, and the other servers hear it in one word.
    if (why == Leave::Shutdown || stopping_)
        return;
    const bool removed = why == Leave::Kicked || why == Leave::Banned;
    add_presence({{removed ? Presence::Kind::Removed : Presence::Kind::Leave, member.name, reason}, nullptr});
    if (!link_)
        return;
    link_->publish({removed ? RoomEvent::Kind::Removed : RoomEvent::Kind::Leave, member.name, reason});
    // Guest names are left alone: rename takes them without claiming them from the link.
    if (member.name != member.guest_name)
        link_->release_name(member.name, member.id);
}

void Room::stop()
{
    // Set first, so each removal below skips presence and publishing.
    stopping_ = true;
    history_.stop();
    presence_.clear();
    std::string bye;
    AppendLine(bye, "Server is stopping, goodbye.");
    const SharedPayload notice = fan_out_.payload(std::move(bye));
    while (roster_.size() > 0) {
        // Taken from the back each time, as remove takes it out of the roster; the loop ends when
        // the roster is empty.
        Member& member = *roster_.members().back();
        // Past its cap the member is reset at once, by the same way out.
        remove(member, member.participant->deliver(notice) ? Leave::Shutdown : Leave::QueueFull);
    }
}

std::vector<MemberInfo> Room::members() const
{
    std::vector<MemberInfo> info;
    info.reserve(roster_.size());
    // One clock reading serves every member, so all are judged at the same moment.
    const auto now = std::chrono::system_clock::now();
    for (const auto& member : roster_.members())
        info.push_back({member->name, member->participant, member->muted_at(now)});
    return info;
}

std::vector<std::string> Room::names(std::size_t limit) const
{
    static const RemoteNames none;
    return roster_.names_in_order(link_ ? link_->remote_names() : none, limit);
}

const RemoteNames* Room::remote_names() const
{
    return link_ ? &link_->remote_names() : nullptr;
}

std::string Room::holder_of(std::string_view name, const Member* asking) const
{
    const Member* here = roster_.holder(name);
    // When the holder's current name folds differently from `name`, `name` is returned as asked
    // rather than the holder's name.
    if (here && here != asking)
        return FoldCase(here->name) == FoldCase(name) ? here->name : std::string(name);
    // Empty means no one in the room holds the name.
    if (!held_elsewhere(name))
        return {};
    // held_elsewhere has just found this key, so at() finds it.
    return link_->remote_names().at(FoldCase(name)).shown;
}

bool Room::held_elsewhere(std::string_view name) const
{
    return link_ && link_->remote_names().count(FoldCase(name)) > 0;
}

void Room::presence(const Presence& presence)
{
    // Another server's presence: a join or rename may clash with a chosen name here, and a leave
    // ends ignores of that name.
    switch (presence.kind) {
    case Presence::Kind::Join:
        recheck_if_held_here(presence.name);
        break;
    case Presence::Kind::Rename:
        ignores_.remote_renamed(presence.name, presence.detail);
        recheck_if_held_here(presence.detail);
        break;
    case Presence::Kind::Leave:
    case Presence::Kind::Removed:
        ignores_.remote_left(presence.name);
        break;
    }
    add_presence({presence, nullptr});
}

void Room::set_away(Member& member, std::optional<std::string> reason)
{
    member.away = std::move(reason);
    if (!link_)
        return;
    if (member.away)
        link_->publish({RoomEvent::Kind::Away, member.name, *member.away});
    else
        link_->publish({RoomEvent::Kind::Back, member.name, {}});
}

void Room::set_topic(const std::string& topic, TopicFrom from)
{
    // An unchanged topic is neither logged, stored nor announced.
    if (topic == topic_)
        return;
    topic_ = topic;
    introduction_.reset();
    // At start the topic is set silently; the cleared introduction still makes newcomers see it.
    if (from == TopicFrom::Start)
        return;
    const bool ours = from == TopicFrom::Operator;
    if (ours)
        log(topic.empty() ? std::string("the operator cleared the topic") : "the operator set the topic: " + topic);
    else
        log(topic.empty() ? std::string("the topic is cleared, as the room's other servers have it")
                          : "the topic, as the room's other servers have it: " + topic);
    // The stores are told even while stopping; only the members are not.
    for (TopicStore* store : topic_stores_)
        store->keep(topic_, ours);
    if (stopping_)
        return;
    flush_presence();
    fan_out_.to_all(roster_.members(), nullptr,
        fan_out_.payload(Line(topic_.empty() ? std::string("The topic was cleared.") : "The topic is now: " + topic_)));
    close_overflowed();
}

void Room::purged(const std::string& folded)
{
    // An empty folded name stands for purging the whole record.
    if (folded.empty())
        history_.purge_all(false);
    else
        history_.purge({folded}, false);
}

void Room::add_presence(PresenceEvent event)
{
    presence_.add(std::move(event));
}

void Room::flush_presence()
{
    if (presence_.empty())
        return;
    RenderedPresence rendered = presence_.take();
    // Offsets and own lines are set on each newcomer before anything is sent, as the loop below
    // reads them.
    for (PresenceShare& share : rendered.shares) {
        share.newcomer->presence_offset = share.offset;
        share.newcomer->presence_own = std::move(share.own);
    }
    if (rendered.text.empty())
        return;
    const SharedPayload notices = fan_out_.payload(std::move(rendered.text));
    for (const auto& member : roster_.members()) {
        // A newcomer hears only of what came after its own join.
        const std::size_t offset = std::exchange(member->presence_offset, 0);
        if (!member->presence_own.empty())
            fan_out_.to_one(*member, fan_out_.payload(std::exchange(member->presence_own, {})));
        // Nothing goes out when the offset is at the end, as for the batch's last joiner.
        if (offset < notices->plain().size())
            fan_out_.to_one(*member, notices, offset);
    }
    close_overflowed();
}

void Room::close_overflowed()
{
    // Removing members here can add leave events, which wait for the next flush.
    for (const MemberPtr& member : fan_out_.take_overflowed())
        remove(*member, Leave::QueueFull);
}

void Room::log(const std::string& line) const
{
    // With no sink, lines are dropped.
    if (log_)
        log_(line);
}

}  // namespace velmora
