// The operator's hand in the room (docs/protocol.md, "The control socket"): removing members,
// keeping their words from the room, and what the room asks about an address's bans and mutes.
// The lists themselves are the operator's tools'; the room asks them through callbacks, so that
// a build without them (Windows) has a room all the same.
#pragma once

#include "member.h"

#include <asio/ip/address_v4.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace velmora {

class Room;

// A member of this server as the rest of the server may see it.
struct MemberInfo {
    std::string name;
    ParticipantPtr participant;
    bool muted = false;
};

// Says why an address may not be in the room, if it may not.
using BanCheck = std::function<std::optional<std::string>(const asio::ip::address_v4&)>;
// Says whether an address is muted, and until when.
using MuteCheck = std::function<std::optional<MuteVerdict>(const asio::ip::address_v4&)>;

class Moderation {
public:
    explicit Moderation(Room& room) : room_(room) {}

    // The member named so is told why and leaves in order; the room hears it was removed. With
    // `purge`, what it said under any name it had is taken out of the room's record. False when no
    // member of this server goes by that name.
    bool kick(const std::string& name, const std::string& reason, bool purge = false);
    // Every member whose address `banned` covers leaves, told why; returns how many.
    std::size_t remove_banned(const BanCheck& banned);
    // What the members whose addresses `covered` covers said, under any name each had, goes from
    // the room's record, on every server; how many members.
    std::size_t purge_said_by(const BanCheck& covered);

    // Asked of every newcomer, and of every member by refresh_mutes(). Without it no one is muted.
    void set_mute_check(MuteCheck muted) { muted_ = std::move(muted); }
    // The mutes changed: each member's state is asked again, and one no longer muted is told so.
    void refresh_mutes();
    // The member of this server going by that name, whatever its case.
    std::optional<MemberInfo> member(const std::string& name) const;

    // The room's own: a newcomer's mute, and whether a member may speak (false, having told it
    // once, while it is muted). While a member is muted its text, actions and /quit reason reach
    // no one and it keeps its name.
    void check_mute(Member& newcomer) const;
    bool may_speak(Member& member);
    // " for 9 min 59 s more" while the mute has an end, or empty; for the refusals a muted member
    // gets.
    std::string mute_left(const Member& member) const;

private:
    Room& room_;
    MuteCheck muted_;
};

}  // namespace velmora
