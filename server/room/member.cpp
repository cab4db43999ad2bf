#include "member.h"

#include "commands.h"
#include "room.h"

namespace velmora {

Member::Member(Room& room, ParticipantPtr participant, std::uint64_t id, std::string guest_name)
    : room(room), participant(std::move(participant)), id(id), name(guest_name), guest_name(guest_name),
      names_had{std::move(guest_name)}
{
}

// The member may leave while its message is handled, by /quit or past its queue's cap: it stays
// whole until the handling is done.
void Member::received(std::string_view bytes)
{
    const MemberPtr self = shared_from_this();
    HandleMessage(room, *this, bytes);
}

void Member::ended(Leave why, const std::string& detail)
{
    const MemberPtr self = shared_from_this();
    room.remove(*this, why, detail);
}

}  // namespace velmora
