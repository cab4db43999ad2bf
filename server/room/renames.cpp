// Renames, on a server alone and across servers (docs/protocol.md, "Commands" and "The room's
// bucket"): a chosen name is held for the whole room before it is taken, and checked again when
// the servers meet after a break.
#include "room.h"

#include "lines.h"
#include "names.h"
#include "server_limits.h"

#include <algorithm>

namespace velmora {

void Room::rename(Member& member, const std::string& name)
{
    // A guest name is unique by its number; only chosen names need the rest of the room's word.
    if (!link_ || FoldCase(name) == FoldCase(member.guest_name)) {
        renamed(member, name);
        return;
    }
    if (!link_->connected()) {
        reply(member, Line("This server is cut off from the rest of the room just now, so names cannot change; "
                           "try again shortly."));
        return;
    }
    if (member.rename_pending) {
        reply(member, Line("Your last /nick is still being checked; try again in a moment."));
        return;
    }
    member.rename_pending = true;
    const MemberPtr self = member.shared_from_this();
    roster_.claim(name, self);
    link_->claim_name(name, member.id, [this, weak = std::weak_ptr<Member>(self), name, id = member.id](NameClaim outcome) {
        const MemberPtr member = weak.lock();
        if (member)
            roster_.unclaim(name, *member);
        if (member && member->present)
            claim_answered(member, name, outcome);
        else if (outcome == NameClaim::Claimed)
            link_->release_name(name, id);
    });
}

// The room may have changed while the bucket was asked: the name is the member's only if no one
// else in the room holds it now.
void Room::claim_answered(const MemberPtr& member, const std::string& name, NameClaim outcome)
{
    member->rename_pending = false;
    const Member* here = roster_.holder(name);
    const bool still_free = (!here || here == member.get()) && !held_elsewhere(name);
    if (outcome == NameClaim::Claimed && still_free) {
        renamed(*member, name);
        return;
    }
    if (outcome == NameClaim::Claimed)
        link_->release_name(name, member->id);
    if (outcome == NameClaim::Claimed || outcome == NameClaim::Taken)
        reply(*member, Line("The name " + name + " is taken."));
    else if (outcome == NameClaim::Busy)
        reply(*member, Line("The room is busy checking names just now; try again in a moment."));
    else
        reply(*member, Line("The rest of the room could not be reached to check the name; try again shortly."));
}

void Room::renamed(Member& member, const std::string& name)
{
    const std::string old = member.name;
    roster_.rename(member, name);
    if (std::find(member.names_had.begin(), member.names_had.end(), name) == member.names_had.end())
        member.names_had.push_back(name);
    member.rename_ready_at = std::chrono::steady_clock::now() + kRenameInterval;
    log(old + " is now known as " + name);
    add_presence({{Presence::Kind::Rename, old, name}, nullptr});
    if (!link_)
        return;
    link_->publish({RoomEvent::Kind::Rename, old, name});
    if (old != member.guest_name && FoldCase(old) != FoldCase(name))
        link_->release_name(old, member.id);
}

// Names are checked against the bucket as it is now: while this server was cut off, another may
// have given a name to someone else.
void Room::link_up()
{
    for (const auto& member : roster_.members())
        if (member->name != member->guest_name)
            recheck_name(member);
}

// Two servers that each believe they hold a name meet again: the bucket says whose it is.
void Room::recheck_if_held_here(const std::string& name)
{
    Member* held = roster_.named(name);
    if (held && held->name != held->guest_name)
        recheck_name(held->shared_from_this());
}

void Room::recheck_name(const MemberPtr& member)
{
    link_->claim_name(member->name, member->id,
        [this, weak = std::weak_ptr<Member>(member), name = member->name](NameClaim outcome) {
            const MemberPtr member = weak.lock();
            if (member && member->present && member->name == name && outcome == NameClaim::Taken)
                take_back_guest_name(*member);
        });
}

// While this server was cut off, another server may have given the name to someone else.
void Room::take_back_guest_name(Member& member)
{
    reply(member, Line("Your name " + member.name + " was taken elsewhere in the room while this server was cut off "
                       "from it; you are " + member.guest_name + " again."));
    const auto ready_at = member.rename_ready_at;
    renamed(member, member.guest_name);
    member.rename_ready_at = ready_at;
}

}  // namespace velmora
