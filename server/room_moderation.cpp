// The operator's hand in the room: removing members, keeping their words from the room, and a
// line from the server to everyone (docs/protocol.md, "The control socket").
#include "room.h"

#include "durations.h"
#include "lines.h"

namespace velmora {

// Empty when the member is not muted or is muted with no end. Otherwise the time left is rounded
// up to whole seconds, so a mute with 0.2 s left still reads as one second.
std::string Room::mute_left(const Member& member) const
{
    if (!member.mute || !member.mute->until)
        return {};
    const auto left = std::chrono::ceil<std::chrono::seconds>(*member.mute->until - std::chrono::system_clock::now());
    return " for " + ShortDuration(left) + " more";
}

bool Room::may_speak(const MemberPtr& member)
{
    if (!member->muted_at(std::chrono::system_clock::now()))
        return true;
    // told_muted sends the notice once per mute; refresh_mutes clears it whenever the verdict
    // changes, so a changed mute is told again.
    if (!member->told_muted) {
        member->told_muted = true;
        const std::string left = mute_left(*member);
        reply(member, Line(left.empty()
                ? std::string("You are muted; what you say reaches no one until the operator lets you speak again.")
                : "You are muted" + left + "; what you say reaches no one."));
    }
    return false;
}

void Room::refresh_mutes()
{
    const auto now = std::chrono::system_clock::now();
    for (const auto& member : members_) {
        // Without a muted check every member's verdict becomes none. The whole verdict is
        // compared, so a new end time counts as a change.
        std::optional<MuteVerdict> mute = muted ? muted(member->session->address()) : std::nullopt;
        if (mute == member->mute)
            continue;
        const bool was = member->muted_at(now);
        member->mute = std::move(mute);
        member->told_muted = false;
        // Only members who were muted and now are not get a notice; a newly muted member hears of
        // it when it next speaks.
        if (was && !member->muted_at(now))
            reply(member, Line("You may speak again."));
    }
}

void Room::kick(const MemberPtr& member, const std::string& reason)
{
    const std::string because = reason.empty() ? "" : " (" + reason + ")";
    reply(member, Line("You were removed from the room by its operator" + because + "."));
    remove(member, Leave::Kicked, reason);
}

std::size_t Room::remove_banned(const BanCheck& banned)
{
    // The banned are collected with shared owners before anyone is removed, so the walk over the
    // members ends before removals begin.
    std::vector<std::pair<MemberPtr, std::string>> out;
    for (const auto& member : members_)
        if (auto reason = banned(member->session->address()))
            out.emplace_back(member, std::move(*reason));
    // Told first and removed after, so that the room hears of them all in one batch.
    flush_presence();
    for (const auto& [member, reason] : out)
        send(member, make_payload(Line("Your address was banned from the room" + (reason.empty() ? "" : " (" + reason + ")") + ".")));
    sent();
    for (const auto& [member, reason] : out)
        remove(member, Leave::Banned, reason);
    return out.size();
}

void Room::say(std::string_view text)
{
    // The line is cut to kRemoteReasonMaxBytes before cleaning, so the log, the room and the other
    // servers all get the same bounded text.
    const std::string line = Cleaned(text.substr(0, kRemoteReasonMaxBytes));
    log("the operator said: " + line);
    broadcast(nullptr, Line("* server: " + line));
    publish(RoomEvent::Kind::Notice, {}, line);
}

}  // namespace velmora
