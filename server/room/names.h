// The rules for members' names, in one place: the names they choose and are given (docs/
// protocol.md, "Commands"). Other servers' frames are checked against them too.
#pragma once

#include <string>
#include <string_view>

namespace velmora {

// Names compare without regard to case.
std::string FoldCase(std::string_view name);

// "guest-" and digits, in any case.
bool IsGuestName(std::string_view name);
// Why `name` may not be taken by a member whose guest name is `own_guest_name`, or empty when it
// may. Uniqueness is the room's to check.
std::string NameProblem(std::string_view name, std::string_view own_guest_name);
// A name a member may hold: one it could choose, or a guest name. What other servers say is
// checked against this.
bool IsMemberName(std::string_view name);

// Letters A-Z and a-z, digits, _ and -: what a name, and a room's name, is made of.
bool AllNameBytes(std::string_view name);

}  // namespace velmora
