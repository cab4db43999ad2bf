// A member's connection as the room sees it, whatever its kind (the Windows client over TCP, a
// browser over WebSocket): the room hands it lines, tells it where its input goes, and ends it.
// The room never sees sockets, masks or frames; each kind of connection makes its own encoding of
// the lines it is handed, once for all connections of that kind (payload.h).
#pragma once

#include "payload.h"

#include <asio/ip/address_v4.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace velmora {

// Why a member leaves the room.
enum class Leave { Closed, Error, Quit, Shutdown, QueueFull, MemoryBound, Kicked, Banned };

// Where a participant's input goes: its member in the room. The participant holds it without
// owning it, and is told to let go of it when the member leaves.
class Inbox {
public:
    // The member's name now, for the log.
    virtual const std::string& shown_name() const = 0;
    virtual void received(std::string_view bytes) = 0;
    // The connection ended while it still took input: the peer went (Closed, Error, with what
    // happened) or the server's memory bound cut it.
    virtual void ended(Leave why, const std::string& detail) = 0;

protected:
    ~Inbox() = default;
};

class Participant {
public:
    virtual ~Participant() = default;

    // Queues `lines` from `offset` (a line start of their plain text) on; false, queueing
    // nothing, past the connection's cap.
    virtual bool deliver(const SharedPayload& lines, std::size_t offset = 0) = 0;
    // From now on its input goes to `inbox`; null: nowhere. It starts reading once it has one.
    virtual void listen(Inbox* inbox) = 0;

    enum class Ending {
        InOrder,  // no more input; what is queued is sent, then the connection closes in order
        Reset,    // at once, with a reset: what waits for the peer is not worth waiting for
        Gone,     // at once: the peer has gone already
    };
    virtual void end(Ending how) = 0;

    virtual const asio::ip::address_v4& address() const = 0;
    // "192.0.2.7:51000", for the log and the operator.
    virtual const std::string& peer() const = 0;

    // What passed over the connection, for the operator.
    struct Traffic {
        std::chrono::system_clock::time_point since;
        std::uint64_t messages_in = 0;
        std::uint64_t bytes_in = 0;
        std::uint64_t messages_out = 0;
        std::uint64_t bytes_out = 0;
        std::size_t queued_bytes = 0;
        bool throttled = false;
    };
    virtual Traffic traffic() const = 0;
};
using ParticipantPtr = std::shared_ptr<Participant>;

}  // namespace velmora
