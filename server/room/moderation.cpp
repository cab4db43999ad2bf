/*
 * Carries out the operator's removals, purges and mutes on the room that builds it, working
 * directly on that room's roster, history and fan-out. kick and remove_banned tell a member why
 * before Room::remove ends it. That removal closes the connection in order, so the reason goes out
 * first. Purges pass names_had, so every name the member has held is covered. Mutes come only from
 * the muted_ callback: check_mute sets a newcomer's verdict, refresh_mutes asks again for
 * everyone, and may_speak gates what a member says, refusing it aloud once per verdict through
 * told_muted.
 */
#include "moderation.h"

#include "durations.h"
#include "lines.h"
#include "room.h"

#include <chrono>

namespace velmora {

bool Moderation::kick(const std::string& name, const std::string& reason, bool purge)
{
    Member* member = room_.roster_.named(name);
    if (!member)
        return false;
    if (purge)
        room_.history_.purge(member->names_had, true);
    // Queued ahead of the removal below, whose in-order ending sends what is queued before
    // closing, so the member reads this line.
    room_.reply(*member, Line("You were removed from the room by its operator" + Because(reason) + "."));
    room_.remove(*member, Leave::Kicked, reason);
    return true;
}

std::size_t Moderation::purge_said_by(const BanCheck& covered)
{
    std::size_t purged = 0;
    // The count is of members matched, not of lines taken out; a matched member who said nothing
    // still counts.
    for (const auto& member : room_.roster_.members())
        if (covered(member->participant->address())) {
            room_.history_.purge(member->names_had, true);
            ++purged;
        }
    return purged;
}

std::size_t Moderation::remove_banned(const BanCheck& banned)
{
    // Gathered first, because Room::remove takes members out of the roster that this loop walks.
    std::vector<std::pair<MemberPtr, std::string>> out;
    for (const auto& member : room_.roster_.members())
        if (auto reason = banned(member->participant->address()))
            out.emplace_back(member, std::move(*reason));
    // Told first and removed after, so that the room hears of them all in one batch.
    room_.flush_presence();
    for (const auto& [member, reason] : out)
        room_.fan_out_.to_one(*member, room_.fan_out_.payload(Line("Your address was banned from the room"
            + Because(reason) + ".")));
    // A member whose queue overflows on the ban notice is removed here as QueueFull; its Banned
    // removal below then does nothing, as it is no longer present, yet it is still counted.
    room_.close_overflowed();
    for (const auto& [member, reason] : out)
        room_.remove(*member, Leave::Banned, reason);
    return out.size();
}

void Moderation::refresh_mutes()
{
    const auto now = std::chrono::system_clock::now();
    for (const auto& member : room_.roster_.members()) {
        // With no check set, every verdict is empty, so refreshing clears any mute a member held.
        std::optional<MuteVerdict> mute = muted_ ? muted_(member->participant->address()) : std::nullopt;
        // An unchanged verdict keeps told_muted, so a member already refused is not told again.
        if (mute == member->mute)
            continue;
        const bool was = member->muted_at(now);
        member->mute = std::move(mute);
        // A new or changed verdict is announced afresh the next time the member tries to speak.
        member->told_muted = false;
        // A member is told only when the old verdict muted it at this moment and the new one does
        // not; a mute that had already run out says nothing.
        if (was && !member->muted_at(now))
            room_.reply(*member, Line("You may speak again."));
    }
}

std::optional<MemberInfo> Moderation::member(const std::string& name) const
{
    const Member* member = room_.roster_.named(name);
    if (!member)
        return std::nullopt;
    // Muted is judged at this moment, so a mute whose end has passed reads as false.
    return MemberInfo{member->name, member->participant, member->muted_at(std::chrono::system_clock::now())};
}

void Moderation::check_mute(Member& newcomer) const
{
    if (muted_)
        newcomer.mute = muted_(newcomer.participant->address());
}

std::string Moderation::mute_left(const Member& member) const
{
    if (!member.mute || !member.mute->until)
        return {};
    // Rounded up, so 59.2 s left shows as 60 s rather than 59.
    const auto left = std::chrono::ceil<std::chrono::seconds>(*member.mute->until - std::chrono::system_clock::now());
    return " for " + ShortDuration(left) + " more";
}

bool Moderation::may_speak(Member& member)
{
    if (!member.muted_at(std::chrono::system_clock::now()))
        return true;
    // The refusal is spoken once per verdict; refresh_mutes clears the flag when the verdict
    // changes.
    if (!member.told_muted) {
        member.told_muted = true;
        const std::string left = mute_left(member);
        // An empty `left` means the mute has no end, hence the wording about the operator.
        room_.reply(member, Line(left.empty()
                ? std::string("You are muted; what you say reaches no one until the operator lets you speak again.")
                : "You are muted" + left + "; what you say reaches no one."));
    }
    return false;
}

}  // namespace velmora
