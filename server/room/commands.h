// What a member sends the room: one read is one message, a command when it starts with '/' (docs/
// protocol.md, "Commands"), else words for the room. A command is never relayed.
#pragma once

#include "member.h"

#include <string_view>

namespace velmora {

class Room;

void HandleMessage(Room& room, Member& from, std::string_view bytes);

}  // namespace velmora
