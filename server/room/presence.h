// Joins, leaves, removals and renames as members read them. Those that happen together are told
// in one batch, and many joins, leaves or removals in a row in one line (docs/protocol.md, "Server
// to client").
#pragma once

#include "member.h"
#include "room_link.h"

#include <asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmora {

struct PresenceEvent : Presence {
    // The member who joined, on this server: it hears only of what came after its own join.
    MemberPtr newcomer;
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

// Presence that happens together is told together: a batch is due once the event loop has gone a
// whole turn without a new event, or once it is kPresenceBatchMaxAge old, whichever comes first.
class PresenceBatch {
public:
    PresenceBatch(asio::io_context& io, std::function<void()> due) : io_(io), due_(std::move(due)) {}

    void add(PresenceEvent event);
    bool empty() const { return events_.empty(); }
    // The batch as members read it, and a new batch begun.
    RenderedPresence take();
    void clear() { events_.clear(); }

private:
    void turn_over();

    asio::io_context& io_;
    std::function<void()> due_;
    std::vector<PresenceEvent> events_;
    std::size_t seen_ = 0;
    bool posted_ = false;
    std::chrono::steady_clock::time_point since_;
};

}  // namespace velmora
