// One browser's WebSocket connection once its handshake is read: its input budget, its frames read
// and answered, its queue of text frames, and the ways it ends. To the room it is a Participant
// like the Windows client's Session, and the TCP door holds it like one (tcp_door.h), so that the
// memory bound, the statistics and the shutdown cover it too.
#pragma once

#include "input_budget.h"
#include "payload.h"
#include "server_limits.h"
#include "session.h"
#include "websocket_frames.h"

#include <asio.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::web {

class WebSession final : public Connection, public std::enable_shared_from_this<WebSession> {
public:
    // `reply` (the handshake's 101) goes out before anything else; `early` is what the browser sent
    // after its request head, read once the session listens.
    WebSession(SessionHost& host, asio::ip::tcp::socket socket, const asio::ip::address_v4& address, std::string peer,
        InputBudget budget, std::size_t max_queue_bytes, std::string reply, std::string early);

    bool deliver(const SharedPayload& lines, std::size_t offset = 0) override;
    void listen(Inbox* inbox) override;
    void end(Ending how) override;
    const asio::ip::address_v4& address() const override { return address_; }
    const std::string& peer() const override { return peer_; }
    Traffic traffic() const override;

    const std::string& shown_name() const override { return inbox_ ? inbox_->shown_name() : peer_; }
    // What it holds: its queue, and its input not yet taken in (a message still coming, or bytes
    // that wait for the budget).
    std::size_t queued_cost() const override { return queued_cost_ + input_held_; }
    void flush() override;
    void cut_for_memory() override;

    // Turned away at the door: `line` (the refusal the Windows client is told) as a text frame, then
    // a close with `reason` (the same words, as short as a close frame needs), which a browser shows
    // where a refused handshake would show nothing.
    void refuse(const SharedPayload& line, std::string_view reason);

private:
    enum class State { Open, Leaving, Closed };
    struct Queued {
        // A payload's frames, or the session's own (the handshake's reply, a pong, the close).
        SharedPayload lines;
        std::shared_ptr<const std::string> own;
        const std::string* bytes;
        std::size_t offset;

        // What the gauge counts of it: its slot, and its bytes when no payload holds them.
        std::size_t gauge_cost() const { return kQueuedMessageOverhead + (own ? own->size() : 0); }
    };

    // Queues a frame of the session's own; false, queueing nothing, past the cap, unless `always`.
    bool queue_own(std::string frame, bool always = false);
    void schedule_flush();
    // Sends a close frame after what is queued and ends the connection in order within `bound`.
    void leave_in_order(std::chrono::steady_clock::duration bound, bool wait_for_peer, std::uint16_t code,
        std::string_view reason);
    void finish_leaving();
    void reset();
    void close();
    void peer_gone(const std::string& error);

    void await_readable();
    void on_readable(const asio::error_code& ec);
    void read_available();
    // Takes in what `input` holds, event by event, while the budget allows; false when it stopped
    // before the end (the rest waits for the budget) or the session is no longer open.
    bool take(std::string_view input);
    void handle(WebEvent event);
    bool within_budget();
    void count_input();
    void discard_available();
    void on_written(const asio::error_code& ec, std::size_t written);
    void release_buffers();
    asio::steady_timer& timer();

    SessionHost& host_;
    Inbox* inbox_ = nullptr;
    asio::ip::tcp::socket socket_;
    asio::ip::address_v4 address_;
    std::string peer_;
    std::size_t max_queue_bytes_;
    InputBudget budget_;
    FrameReader reader_;
    State state_ = State::Open;
    bool throttled_ = false;
    bool read_wait_pending_ = false;
    // A close frame is queued: nothing may follow it.
    bool close_queued_ = false;
    bool end_sent_ = false;
    bool wait_for_peer_ = true;
    std::size_t discarded_ = 0;
    // Input read but not yet taken in, as the budget ran out; and what the gauge counts of it and
    // of the reader's.
    std::string held_;
    std::size_t input_held_ = 0;
    std::unique_ptr<asio::steady_timer> timer_;

    std::vector<Queued> pending_;
    std::vector<Queued> in_flight_;
    std::vector<asio::const_buffer> gather_;
    std::string coalesced_;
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

}  // namespace velmora::web
