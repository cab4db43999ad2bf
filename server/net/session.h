// One TCP connection of the Windows client: its input budget, its reads, its queue of masked
// bytes, and the ways it ends. To the room it is a Participant.
#pragma once

#include "input_budget.h"
#include "participant.h"
#include "payload.h"
#include "server_limits.h"

#include <asio.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// A connection as the door that holds it sees it, whatever it carries (the Windows client's
// bytes, a browser's frames): written once a turn, and among the first let go when the server's
// queues together pass their bound.
class Connection : public Participant {
public:
    // Whose connection this is, for the log: its member's name, or its address.
    virtual const std::string& shown_name() const = 0;
    // What it holds that the memory gauge counts, in flight included.
    virtual std::size_t queued_cost() const = 0;
    // Writes what is queued; the host calls it once per turn of the event loop.
    virtual void flush() = 0;
    // The server's bound on all queues is passed and this connection's is among the largest: its
    // member leaves by the room's way out, anything else is reset.
    virtual void cut_for_memory() = 0;
};
using ConnectionPtr = std::shared_ptr<Connection>;

class Session;
using SessionPtr = std::shared_ptr<Session>;

// What a connection needs of the door that holds it.
class SessionHost {
public:
    virtual asio::io_context& io() = 0;
    virtual MemoryGauge& gauge() = 0;
    // Shared by every connection: reads run one at a time on this thread and are handled at once.
    virtual std::array<char, kReadChunkBytes>& read_buffer() = 0;
    // Writes wait for the end of this turn of the event loop, so that each connection gets one
    // write per turn however many messages it was sent.
    virtual void schedule_flush(ConnectionPtr connection) = 0;
    // Something was queued: the server's bound on all queues may be passed.
    virtual void on_queued() = 0;
    // A read of a member's, handed to it, and a write done: for the server's counters.
    virtual void on_read(std::size_t bytes) = 0;
    virtual void on_written(std::size_t bytes) = 0;
    virtual void on_throttled(const Connection& connection) = 0;
    // The socket is closed: the connection holds nothing any more.
    virtual void on_closed(const Connection& connection) = 0;

protected:
    ~SessionHost() = default;
};

// Turns on what lets the server notice a peer that vanished: TCP keepalive for an idle
// connection, and a bound on how long sent data may stay unacknowledged.
void WatchForDeadPeer(asio::ip::tcp::socket& socket, std::chrono::seconds timeout);

class Session final : public Connection, public std::enable_shared_from_this<Session> {
public:
    Session(SessionHost& host, asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer, InputBudget budget,
        std::size_t max_queue_bytes);

    bool deliver(const SharedPayload& lines, std::size_t offset = 0) override;
    void listen(Inbox* inbox) override;
    void end(Ending how) override;
    const asio::ip::address_v4& address() const override { return address_; }
    const std::string& peer() const override { return peer_; }
    Traffic traffic() const override;

    const std::string& shown_name() const override { return inbox_ ? inbox_->shown_name() : peer_; }
    std::size_t queued_cost() const override { return queued_cost_; }
    bool taking_input() const { return state_ == State::Open; }
    bool closed() const { return state_ == State::Closed; }

    void flush() override;
    void cut_for_memory() override;
    // Takes no more input, sends what is queued, and ends the connection in order; past `bound`
    // it is reset instead. A member's close waits for the peer's, so that its last line cannot be
    // lost to a reset; a connection refused at the door closes as soon as its line is sent, so
    // that refusals cost no descriptor for longer than that.
    void leave_in_order(std::chrono::steady_clock::duration bound, bool wait_for_peer = true);
    // Ends at once with a reset: an orderly close would wait behind data the peer never took.
    void reset();
    // Ends at once, for a peer that has gone.
    void close();

private:
    enum class State { Open, Leaving, Closed };
    struct Queued {
        SharedPayload lines;
        const std::string* bytes;
        std::size_t offset;
    };

    void start_reading();
    void peer_gone(const std::string& error);
    void await_readable();
    void on_readable(const asio::error_code& ec);
    void read_available();
    // False when the member is past its budget; reading then resumes once the budget allows.
    bool within_budget();
    void on_written(const asio::error_code& ec, std::size_t written);
    // Everything queued is sent: the end of the stream follows it, then the peer's end is awaited.
    void finish_leaving();
    void discard_available();
    asio::steady_timer& timer();
    void release_buffers();

    SessionHost& host_;
    Inbox* inbox_ = nullptr;
    asio::ip::tcp::socket socket_;
    asio::ip::address_v4 address_;
    std::string peer_;
    std::size_t max_queue_bytes_;
    InputBudget budget_;
    State state_ = State::Open;
    bool throttled_ = false;
    bool read_wait_pending_ = false;
    bool end_sent_ = false;
    bool wait_for_peer_ = true;
    std::size_t discarded_ = 0;
    // Waits for the budget while open, and bounds the orderly close while leaving; made only when
    // needed, so that idle members stay cheap.
    std::unique_ptr<asio::steady_timer> timer_;

    std::vector<Queued> pending_;
    std::vector<Queued> in_flight_;
    std::vector<asio::const_buffer> gather_;
    std::string coalesced_;
    // Costs of everything queued, in flight included, and of the part in flight.
    std::size_t queued_cost_ = 0;
    std::size_t in_flight_cost_ = 0;
    bool writing_ = false;
    bool flush_scheduled_ = false;
    std::chrono::system_clock::time_point since_ = std::chrono::system_clock::now();
    std::uint64_t messages_in_ = 0;
    std::uint64_t bytes_in_ = 0;
    std::uint64_t messages_out_ = 0;
    std::uint64_t bytes_out_ = 0;
};

}  // namespace velmora
