/*
 * Members, their names and what each is sent. admit registers a connection in three indexes:
 * members_ (by slot), by_name_ (by folded name) and by_session_. Every exit goes through remove,
 * which take_out keeps consistent. Output goes through send, which puts a member whose queue
 * refuses bytes on doomed_ instead of removing it mid-loop; sent() then reaps those members and
 * calls on_queues_grew. Joins, leaves and renames collect in presence_ and are told in one batch
 * once the burst stops growing, or sooner, before any other output, so members read events in the
 * order they happened. Events go to the other servers through publish and link_.
 */
#include "room.h"

#include "commands.h"
#include "lines.h"
#include "names.h"

#include <utility>

namespace velmora {

Room::Room(asio::io_context& io, const ServerOptions& options, LogSink log, Counters& counters,
    std::shared_ptr<MemoryGauge> gauge)
    : io_(io), options_(options), log_(std::move(log)), counters_(counters), gauge_(std::move(gauge)),
      motd_(options.motd)
{
}

SharedBytes Room::make_payload(std::string plain)
{
    return std::make_shared<const Payload>(std::move(plain), gauge_);
}

MemberPtr Room::admit(const SessionPtr& session)
{
    auto member = std::make_shared<Member>();
    member->session = session;
    member->id = next_id_++;
    // With a link the guest number comes from it; alone, the member's own id serves, so the first
    // guest here is guest-1.
    member->guest_name = "guest-" + std::to_string(link_ ? link_->next_guest() : member->id);
    member->name = member->guest_name;
    // muted is an optional hook: left unset, every newcomer starts unmuted.
    if (muted)
        member->mute = muted(session->address());

    std::string hello;
    // total_size is taken before the member is added, so it counts only the others: with three
    // already in the room, the greeting says three.
    AppendLine(hello, "Welcome, " + member->name + "! " + Counted(total_size(), "other", "others") + " here.");
    for (const std::string& line : motd_)
        AppendLines(hello, "", line);
    // Queued before the member is in members_, so the greeting reaches it before any broadcast or
    // presence batch.
    session->enqueue(make_payload(std::move(hello)));

    // slot is the member's index in members_; take_out keeps it correct when another member moves
    // into a freed place.
    member->slot = members_.size();
    members_.push_back(member);
    by_name_[FoldCase(member->name)] = member;
    by_session_[session.get()] = member;
    log(member->name + " connected from " + session->peer() + " (" + std::to_string(members_.size()) + " online)");
    // The newcomer rides with its join, so flush_presence can start its share of the batch after
    // its own join.
    add_presence({PresenceEvent::Kind::Join, member->name, {}, member});
    publish(RoomEvent::Kind::Join, member->name);
    // Reading starts only once all three indexes hold the member, so member_of finds it for its
    // first message.
    session->start_reading();
    return member;
}

MemberPtr Room::member_of(const Session& session) const
{
    const auto found = by_session_.find(&session);
    return found == by_session_.end() ? nullptr : found->second;
}

void Room::close_all()
{
    // Set first so that each remove below skips the leave notices and names nothing to the other
    // servers.
    stopping_ = true;
    // Pending notices are dropped, because no one will be left to read them.
    presence_.clear();
    std::string bye;
    AppendLine(bye, "Server is stopping, goodbye.");
    const SharedBytes notice = make_payload(std::move(bye));
    // Each remove calls take_out, which shrinks members_, so the loop ends. Taking the last member
    // means take_out moves no other member.
    while (!members_.empty()) {
        const MemberPtr member = members_.back();
        // Past its cap the member is reset at once, by the same way out.
        if (!member->session->enqueue(notice))
            remove(member, Leave::QueueFull);
        else
            remove(member, Leave::Shutdown);
    }
}

void Room::on_message(const MemberPtr& from, std::string_view bytes)
{
    ++counters_.messages_in;
    counters_.bytes_in += bytes.size();
    // An empty read is text, not a command, and goes to relay.
    if (!bytes.empty() && bytes.front() == '/')
        RunCommand(*this, from, bytes);
    else
        relay(from, bytes);
}

void Room::relay(const MemberPtr& from, std::string_view text)
{
    if (!may_speak(from))
        return;
    std::string lines;
    AppendLines(lines, from->name + ": ", text);
    // The speaker is left out of the broadcast.
    broadcast(from.get(), std::move(lines));
    // The same text goes to the other servers of the room.
    publish(RoomEvent::Kind::Relay, from->name, std::string(text));
}

void Room::action(const MemberPtr& from, std::string_view text)
{
    if (!may_speak(from))
        return;
    std::string lines;
    AppendLines(lines, "* " + from->name + " ", text);
    broadcast(from.get(), std::move(lines));
    publish(RoomEvent::Kind::Action, from->name, std::string(text));
}

void Room::reply(const MemberPtr& to, const std::string& lines)
{
    // Whatever the member was told before must reach it first.
    flush_presence();
    // A refused enqueue only puts the member on doomed_, and sent() then removes it.
    send(to, make_payload(lines));
    sent();
}

void Room::broadcast(const Member* except, std::string plain)
{
    flush_presence();
    // Masked once: every member is sent the very same bytes.
    const SharedBytes bytes = make_payload(std::move(plain));
    for (const auto& member : members_)
        if (member.get() != except)
            send(member, bytes);
    // Reaping waits until the loop is done, because remove changes members_ while it is being
    // walked.
    sent();
}

void Room::send(const MemberPtr& to, const SharedBytes& bytes, std::size_t offset)
{
    ++counters_.messages_out;
    // The member is not removed here, since the caller may be iterating members_; reap does it
    // later.
    if (!to->session->enqueue(bytes, offset))
        doomed_.push_back(to);
}

void Room::sent()
{
    // Doomed members are removed before on_queues_grew runs, so the memory check sees only live
    // queues.
    reap();
    if (on_queues_grew)
        on_queues_grew();
}

void Room::quit(const MemberPtr& member, std::string_view reason)
{
    reply(member, Line("Goodbye, " + member->name + "!"));
    // A muted member's reason would be words that reach the room.
    const bool heard = !member->muted_at(std::chrono::system_clock::now());
    remove(member, Leave::Quit, heard ? std::string(reason) : std::string());
}

// Whatever ends a member ends its part in the room at once: nothing it sends afterwards is read.
// Its connection may take a moment longer to close, and counts against the server's limits until
// it has.
void Room::remove(const MemberPtr& member, Leave why, const std::string& detail)
{
    // A second removal does nothing: a member can be on doomed_ twice, or close while already
    // leaving.
    if (!member->present)
        return;
    // It leaves the indexes first, so nothing sent during the notices below reaches it.
    take_out(member);
    Session& session = *member->session;
    std::string reason;
    switch (why) {
    case Leave::Closed:
        log(member->name + " left");
        // A closed or broken connection gets no goodbye; the session just closes.
        session.close();
        break;
    case Leave::Error:
        log(member->name + " dropped: " + detail);
        session.close();
        break;
    case Leave::Quit:
        reason = ReasonLine(detail);
        log(member->name + " quit" + (reason.empty() ? "" : ": " + reason.substr(0, kLoggedTextMaxBytes)));
        // Unlike close or reset, an orderly leave lets what is queued drain, for at most
        // kOrderlyCloseBound.
        session.leave_in_order(kOrderlyCloseBound);
        break;
    case Leave::Shutdown:
        session.leave_in_order(kOrderlyCloseBound);
        break;
    case Leave::QueueFull:
        ++counters_.cut_at_queue_cap;
        log(member->name + " disconnected: more than " + std::to_string(options_.max_queue_bytes)
            + " bytes queued for it");
        // A member over its cap is cut off at once: its queue would never drain in time.
        session.reset();
        break;
    case Leave::MemoryBound:
        ++counters_.cut_for_memory;
        log(member->name + " disconnected: the server's queues passed " + std::to_string(options_.max_memory_bytes)
            + " bytes and its queue (" + std::to_string(session.queued_cost()) + " bytes) was among the largest");
        session.reset();
        break;
    case Leave::Kicked:
    case Leave::Banned:
        reason = ReasonLine(detail);
        log(member->name + (why == Leave::Kicked ? " removed by the operator" : " removed: its address is banned")
            + (reason.empty() ? "" : ": " + reason.substr(0, kLoggedTextMaxBytes)));
        session.leave_in_order(kOrderlyCloseBound);
        break;
    }
    // Everyone leaves at once when the server stops, and the other servers hear it in one word.
    if (why == Leave::Shutdown || stopping_)
        return;
    // Kicks and bans read as removals to the room; every other way out reads as a leave.
    const bool removed = why == Leave::Kicked || why == Leave::Banned;
    add_presence({removed ? PresenceEvent::Kind::Removed : PresenceEvent::Kind::Leave, member->name, reason, nullptr});
    publish(removed ? RoomEvent::Kind::Removed : RoomEvent::Kind::Leave, member->name, reason);
    // Only a name taken with /nick is held across the room; a guest name is never released.
    if (link_ && member->name != member->guest_name)
        link_->release_name(member->name, member->id);
}

void Room::take_out(const MemberPtr& member)
{
    member->present = false;
    // Swap-remove: the last member fills the freed slot, so removal costs the same for any member,
    // but members_ loses its join order.
    members_[member->slot] = members_.back();
    members_[member->slot]->slot = member->slot;
    members_.pop_back();
    const auto named = by_name_.find(FoldCase(member->name));
    // The entry under this folded name is erased only if it points to this member, never to
    // another.
    if (named != by_name_.end() && named->second == member)
        by_name_.erase(named);
    // After this, member_of returns nothing for the connection, so later reads find no member.
    by_session_.erase(member->session.get());
}

MemberPtr Room::find(std::string_view name) const
{
    const std::string folded = FoldCase(name);
    const auto found = by_name_.find(folded);
    if (found != by_name_.end())
        return found->second;
    // A name whose claim is still in flight counts as taken, so two members here cannot claim it
    // at once.
    const auto claiming = claiming_.find(folded);
    return claiming == claiming_.end() ? nullptr : claiming->second;
}

MemberPtr Room::member_named(std::string_view name) const
{
    const auto found = by_name_.find(FoldCase(name));
    return found == by_name_.end() ? nullptr : found->second;
}

std::vector<std::string> Room::member_names() const
{
    std::vector<std::string> names;
    names.reserve(members_.size());
    for (const auto& member : members_)
        names.push_back(member->name);
    return names;
}

void Room::rename(const MemberPtr& member, const std::string& name)
{
    const std::string old = member->name;
    // Erasing before inserting lets a change of case alone work: "bob" to "Bob" folds to the same
    // key and ends with one entry.
    by_name_.erase(FoldCase(old));
    member->name = name;
    by_name_[FoldCase(name)] = member;
    // Starts the wait before the next rename, which Nick checks against rename_ready_at.
    member->rename_ready_at = std::chrono::steady_clock::now() + kRenameInterval;
    log(old + " is now known as " + name);
    add_presence({PresenceEvent::Kind::Rename, old, name, nullptr});
    publish(RoomEvent::Kind::Rename, old, name);
    // A change of case alone keeps the same claim across the room, so the old name is released
    // only when its folded form changes, and never for a guest name.
    if (link_ && old != member->guest_name && FoldCase(old) != FoldCase(name))
        link_->release_name(old, member->id);
}

std::vector<std::string> Room::names(std::size_t limit) const
{
    // Both lists are in order without regard to case; merged, so is the whole.
    std::vector<std::string> found;
    auto local = by_name_.begin();
    // A static empty list stands in for the remote names when there is no link, so the same merge
    // runs either way.
    static const RemoteNames none;
    const RemoteNames& others = link_ ? link_->remote_names() : none;
    auto remote = others.begin();
    // A merge on folded keys: local alice and carl with remote bob give alice, bob, carl. On equal
    // keys the local member comes first.
    while (found.size() < limit && (local != by_name_.end() || remote != others.end())) {
        if (remote == others.end() || (local != by_name_.end() && local->first <= remote->first))
            found.push_back((local++)->second->name);
        else
            found.push_back((remote++)->second.shown);
    }
    return found;
}

void Room::log(const std::string& line) const
{
    if (log_)
        log_(line);
}

void Room::add_presence(PresenceEvent event)
{
    // The batch's age counts from its first event, which caps how long later events can hold it
    // back.
    if (presence_.empty())
        presence_since_ = std::chrono::steady_clock::now();
    presence_.push_back(std::move(event));
    // At most one check is posted at a time; later events only grow presence_.
    if (presence_posted_)
        return;
    presence_posted_ = true;
    // The size when the check is posted, so the check can tell whether events came in meanwhile.
    presence_seen_ = presence_.size();
    asio::post(io_, [this] { presence_turn_over(); });
}

// A burst of joins or leaves arrives over several turns; it is told once it has stopped growing.
void Room::presence_turn_over()
{
    presence_posted_ = false;
    if (presence_.empty())
        return;
    const bool grew = presence_.size() != presence_seen_;
    // Events that come in before each posted check delay the batch one more turn, but never past
    // kPresenceBatchMaxAge from its first event.
    if (grew && std::chrono::steady_clock::now() - presence_since_ < kPresenceBatchMaxAge) {
        presence_seen_ = presence_.size();
        presence_posted_ = true;
        asio::post(io_, [this] { presence_turn_over(); });
        return;
    }
    flush_presence();
}

void Room::flush_presence()
{
    if (presence_.empty())
        return;
    RenderedPresence rendered = RenderPresence(presence_);
    presence_.clear();
    for (PresenceShare& share : rendered.shares) {
        // A newcomer's offset and own lines are kept on the member and used once each, by the loop
        // below.
        share.newcomer->presence_offset = share.offset;
        share.newcomer->presence_own = std::move(share.own);
    }
    if (rendered.text.empty())
        return;
    const SharedBytes notices = make_payload(std::move(rendered.text));
    for (const auto& member : members_) {
        // A newcomer hears only of what came after its own join.
        const std::size_t offset = std::exchange(member->presence_offset, 0);
        if (!member->presence_own.empty())
            send(member, make_payload(std::exchange(member->presence_own, {})));
        // An offset at or past the end means nothing came after the newcomer's join, so it is sent
        // nothing of the batch.
        if (offset < notices->bytes().size())
            send(member, notices, offset);
    }
    sent();
}

// Removing announces a leave, which may push yet another member over its cap; a work list keeps
// that from recursing once per member.
void Room::reap()
{
    // A nested call returns at once; the running loop still picks up any member added to doomed_,
    // because it runs until doomed_ is empty.
    if (reaping_)
        return;
    reaping_ = true;
    while (!doomed_.empty()) {
        MemberPtr victim = std::move(doomed_.back());
        doomed_.pop_back();
        // remove ignores a member already gone, so one doomed twice leaves once.
        remove(victim, Leave::QueueFull);
    }
    reaping_ = false;
}

}  // namespace velmora
