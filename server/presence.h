// Joins, leaves, removals and renames as members read them. Those that happen together are told
// in one batch, and many joins, leaves or removals in a row in one line (docs/protocol.md, "Server
// to client").
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace velmora {

struct Member;

struct PresenceEvent {
    enum class Kind { Join, Leave, Removed, Rename } kind;
    std::string name;
    // The new name of a rename, the reason of a leave or a removal.
    std::string detail;
    // The member who joined, on this server: it hears only of what came after its own join.
    std::shared_ptr<Member> newcomer;
};

// What a newcomer of the batch is told of it: `own` (lines for it alone, telling those who joined
// after it in a run that the others read as one line), then the batch's text from `offset` on.
struct PresenceShare {
    std::shared_ptr<Member> newcomer;
    std::string own;
    std::size_t offset = 0;
};

struct RenderedPresence {
    std::string text;
    std::vector<PresenceShare> shares;
};

RenderedPresence RenderPresence(const std::vector<PresenceEvent>& events);

}  // namespace velmora
