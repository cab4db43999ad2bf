// What a member is to the room: the room's own record of it, which only the room's code sees.
// Other parts of the server know a member by its name (MemberInfo in room.h); its connection
// knows only the Inbox it hands its input to.
#pragma once

#include "participant.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

class Room;

// How long an address stays muted, as the operator's list says: until a time, or without one until
// the operator lifts it.
struct MuteVerdict {
    std::optional<std::chrono::system_clock::time_point> until;
    friend bool operator==(const MuteVerdict& a, const MuteVerdict& b) { return a.until == b.until; }
};

struct Member final : Inbox, std::enable_shared_from_this<Member> {
    Member(Room& room, ParticipantPtr participant, std::uint64_t id, std::string guest_name);

    const std::string& shown_name() const override { return name; }
    // Its input, straight from its connection: a command or words for the room.
    void received(std::string_view bytes) override;
    void ended(Leave why, const std::string& detail) override;

    bool muted_at(std::chrono::system_clock::time_point now) const
    {
        return mute && (!mute->until || now < *mute->until);
    }

    Room& room;
    const ParticipantPtr participant;
    // Unique on this server while it runs: the room's bucket names the member holding a name.
    const std::uint64_t id;
    std::string name;
    // The name it was given on joining: the one guest name it may take back.
    const std::string guest_name;
    // Every name it went by while here, for a purge of what it said.
    std::vector<std::string> names_had;
    // Its place in the roster's list.
    std::size_t slot = 0;
    // False once it has left the room, though its connection may still be closing.
    bool present = true;
    // A /nick of this member waits for the rest of the room.
    bool rename_pending = false;
    std::chrono::steady_clock::time_point rename_ready_at;
    // Its share of a presence batch: lines for it alone first, then the batch's from this offset.
    std::string presence_own;
    std::size_t presence_offset = 0;
    // Silenced by a mute of its address, as the operator's list said when it last changed; told so
    // once.
    std::optional<MuteVerdict> mute;
    bool told_muted = false;
    // Stepped away (/away), with the reason it gave, which may be empty.
    std::optional<std::string> away;
    // Whom it ignores here, and who here ignores it: kept both ways, so that sending to the room
    // skips its ignorers without a check for everyone else. Members of other servers it ignores
    // are known by their names without regard to case (Ignores follows their renames).
    std::vector<Member*> ignoring;
    std::vector<std::string> ignoring_remote;
    std::vector<Member*> ignored_by;
};
using MemberPtr = std::shared_ptr<Member>;

}  // namespace velmora
