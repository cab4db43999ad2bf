/*
 * Runs one member's TCP connection. Outgoing lines are queued as shared payloads in the masked
 * encoding and charged against max_queue_bytes_ and the host's byte gauge; they are then sent one
 * write at a time, either gathered or copied into one buffer. Incoming bytes are read only after
 * the socket reports readable and the input budget allows it; they go into the host's shared read
 * buffer and then to the Inbox. State moves from Open to Leaving to Closed: leaving drains the
 * queue, then closes or half-closes and discards the peer's bytes until it ends or the timer
 * resets it.
 */
#include "session.h"

#include "wire_protocol.h"

#include <algorithm>
#include <utility>

#ifdef _WIN32
#include <mstcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace velmora {

using asio::ip::tcp;

namespace {

// The Windows client's wire: every byte masked (wire_protocol.h), each byte where it was.
class MaskedLines final : public Encoding {
public:
    constexpr MaskedLines() : Encoding(kWindowsClientEncoding) {}

    Encoded encode(std::string_view plain) const override
    {
        Encoded masked{std::string(plain), {}};
        MaskChunk(masked.bytes.data(), static_cast<int>(masked.bytes.size()));
        return masked;
    }
};
constexpr MaskedLines kMasked;

}  // namespace

// The timeout is split into an idle half and probes spread over the rest. With 60 s and 3 probes,
// idle is 30 s and probes come 10 s apart. Both values are floored at 1 so that very short
// timeouts still set valid options.
void WatchForDeadPeer(tcp::socket& socket, std::chrono::seconds timeout)
{
    asio::error_code ignored;
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    const int seconds = static_cast<int>(timeout.count());
    const int idle = std::max(1, seconds / 2);
    const int interval = std::max(1, (seconds - idle) / static_cast<int>(kKeepaliveProbes));
#ifdef _WIN32
    // Windows sets the idle time and the interval together; it sends ten probes.
    tcp_keepalive values{1, static_cast<ULONG>(idle) * 1000, static_cast<ULONG>(interval) * 1000};
    DWORD returned = 0;
    WSAIoctl(socket.native_handle(), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr);
#else
    const int probes = static_cast<int>(kKeepaliveProbes);
    // TCP_USER_TIMEOUT takes milliseconds, so the whole timeout is converted.
    const unsigned unacknowledged_ms = static_cast<unsigned>(seconds) * 1000;
    const int fd = socket.native_handle();
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    // Keepalive never fires while data waits for an acknowledgement; this bounds that wait.
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacknowledged_ms, sizeof unacknowledged_ms);
#endif
}

namespace {

std::string DescribePeer(const tcp::endpoint& peer)
{
    return peer.address().to_string() + ":" + std::to_string(peer.port());
}

}  // namespace

// A peer that is not IPv4 is stored as the unspecified IPv4 address. Nagle is turned off so that
// lines leave at once. The socket is made non-blocking because read_available calls read_some
// directly and relies on would_block.
Session::Session(SessionHost& host, tcp::socket socket, const tcp::endpoint& peer, InputBudget budget,
    std::size_t max_queue_bytes)
    : host_(host), socket_(std::move(socket)),
      address_(peer.address().is_v4() ? peer.address().to_v4() : asio::ip::address_v4()), peer_(DescribePeer(peer)),
      max_queue_bytes_(max_queue_bytes), budget_(budget)
{
    asio::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    socket_.non_blocking(true, ignored);
}

// Returns false only when the line would push the queue past max_queue_bytes_; a closed session
// accepts the line and drops it. The cost counts the encoded bytes from the offset onward plus a
// fixed overhead. For example, a 100-byte line sent from position 20 costs 80 plus
// kQueuedMessageOverhead.
bool Session::deliver(const SharedPayload& lines, std::size_t offset)
{
    if (state_ == State::Closed)
        return true;
    const Encoded& masked = lines->as(kMasked);
    const std::size_t at = masked.at(offset);
    const std::size_t cost = masked.bytes.size() - at + kQueuedMessageOverhead;
    if (queued_cost_ + cost > max_queue_bytes_)
        return false;
    pending_.push_back({lines, &masked.bytes, at});
    queued_cost_ += cost;
    ++messages_out_;
    // Only the overhead goes to the gauge, since the line's bytes are shared with the other
    // members it was queued for.
    host_.gauge().bytes += kQueuedMessageOverhead;
    // Many deliveries in one turn lead to a single scheduled flush.
    if (!writing_ && !flush_scheduled_) {
        flush_scheduled_ = true;
        host_.schedule_flush(shared_from_this());
    }
    host_.on_queued();
    return true;
}

void Session::listen(Inbox* inbox)
{
    inbox_ = inbox;
    if (inbox_)
        start_reading();
}

void Session::end(Ending how)
{
    switch (how) {
    case Ending::InOrder:
        leave_in_order(kOrderlyCloseBound);
        break;
    case Ending::Reset:
        reset();
        break;
    case Ending::Gone:
        close();
        break;
    }
}

Participant::Traffic Session::traffic() const
{
    return {since_, messages_in_, bytes_in_, messages_out_, bytes_out_, queued_cost_, throttled_};
}

// With an inbox, the member leaves through it for the memory bound; without one, the connection is
// reset.
void Session::cut_for_memory()
{
    if (inbox_)
        inbox_->ended(Leave::MemoryBound, {});
    else
        reset();
}

// Swapping pending_ into in_flight_ lets deliveries during the write queue up behind it. All of
// queued_cost_ moves with it, because pending_ held everything queued.
void Session::flush()
{
    flush_scheduled_ = false;
    if (state_ == State::Closed || writing_)
        return;
    if (pending_.empty()) {
        if (state_ == State::Leaving && !end_sent_)
            finish_leaving();
        return;
    }
    std::swap(pending_, in_flight_);
    in_flight_cost_ = queued_cost_;
    writing_ = true;
    auto done = [self = shared_from_this()](const asio::error_code& ec, std::size_t n) { self->on_written(ec, n); };
    // Up to kMaxGatherBuffers lines go in one gathered write that points into the shared payloads.
    if (in_flight_.size() <= kMaxGatherBuffers) {
        gather_.clear();
        for (const Queued& q : in_flight_)
            gather_.emplace_back(q.bytes->data() + q.offset, q.bytes->size() - q.offset);
        asio::async_write(socket_, gather_, std::move(done));
        return;
    }
    // Past what one gathered write takes, a copy keeps it to one write; the originals are let go.
    for (const Queued& q : in_flight_)
        coalesced_.append(*q.bytes, q.offset);
    // The copy's bytes are now this session's own, so the gauge trades the per-line overhead for
    // them. With in_flight_ empty, on_written then subtracts only the copy.
    host_.gauge().bytes += coalesced_.size();
    host_.gauge().bytes -= in_flight_.size() * kQueuedMessageOverhead;
    in_flight_.clear();
    asio::async_write(socket_, asio::buffer(coalesced_), std::move(done));
}

void Session::start_reading()
{
    await_readable();
}

// The peer ended a connection that was taking input: `error` is empty for an orderly end.
void Session::peer_gone(const std::string& error)
{
    if (inbox_)
        inbox_->ended(error.empty() ? Leave::Closed : Leave::Error, error);
    else
        close();
}

// The timer is made on first use, so an idle member carries none.
asio::steady_timer& Session::timer()
{
    if (!timer_)
        timer_ = std::make_unique<asio::steady_timer>(host_.io());
    return *timer_;
}

// Leaving starts only from Open. The timer resets the connection if it is still leaving when the
// bound runs out. When nothing is queued, scheduled or being written, leaving finishes here;
// otherwise flush finishes it once the queue empties.
void Session::leave_in_order(std::chrono::steady_clock::duration bound, bool wait_for_peer)
{
    if (state_ != State::Open)
        return;
    state_ = State::Leaving;
    wait_for_peer_ = wait_for_peer;
    timer().expires_after(bound);
    timer().async_wait([self = shared_from_this()](const asio::error_code& ec) {
        if (!ec && self->state_ == State::Leaving)
            self->reset();
    });
    if (!writing_ && !flush_scheduled_ && pending_.empty())
        finish_leaving();
}

// Without waiting for the peer, the socket simply closes. Otherwise only the send side is shut,
// and the peer's bytes are read and discarded until it closes.
void Session::finish_leaving()
{
    if (!wait_for_peer_) {
        close();
        return;
    }
    end_sent_ = true;
    asio::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    await_readable();
}

// A zero linger makes the close send a reset and drop anything still unsent.
void Session::reset()
{
    if (state_ == State::Closed)
        return;
    asio::error_code ignored;
    socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    close();
}

// `self` keeps the session alive through on_closed, which may let go of the host's reference to
// it. While a write is in flight, release_buffers does nothing and on_written frees the buffers
// later.
void Session::close()
{
    if (state_ == State::Closed)
        return;
    const SessionPtr self = shared_from_this();
    state_ = State::Closed;
    asio::error_code ignored;
    socket_.close(ignored);
    if (timer_)
        timer_->cancel();
    release_buffers();
    host_.on_closed(*this);
}

// Waiting for readability instead of reading keeps idle members free of a read buffer of their own.
void Session::await_readable()
{
    // At most one readiness wait is outstanding at a time.
    if (read_wait_pending_ || state_ == State::Closed)
        return;
    read_wait_pending_ = true;
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const asio::error_code& ec) {
        self->read_wait_pending_ = false;
        self->on_readable(ec);
    });
}

void Session::on_readable(const asio::error_code& ec)
{
    if (state_ == State::Closed)
        return;
    if (state_ == State::Leaving) {
        // Until its last lines are sent, a leaving member's bytes wait unread; none is taken in.
        if (ec)
            close();
        else if (end_sent_)
            discard_available();
        return;
    }
    if (ec)
        peer_gone(ec.message());
    else
        read_available();
}

// On a would_block or try_again, the session waits for readiness again.
void Session::read_available()
{
    if (!within_budget())
        return;
    auto& buffer = host_.read_buffer();
    asio::error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(buffer), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
        await_readable();
        return;
    }
    if (ec) {
        peer_gone(ec == asio::error::eof ? std::string() : ec.message());
        return;
    }
    // The read is charged after it is taken, so the budget can go below zero; until_positive then
    // says how long the debt takes to repay.
    budget_.spend(n, kMinMessageCharge, InputBudget::Clock::now());
    ++messages_in_;
    bytes_in_ += n;
    host_.on_read(n);
    // The member may leave while it takes the message in, and this with it.
    const SessionPtr self = shared_from_this();
    inbox_->received(std::string_view(buffer.data(), n));
    if (state_ != State::Open)
        return;
    // A full buffer may have left data behind, and no new readiness would be reported for it;
    // reading on from the back of the queue keeps one busy sender from starving the rest.
    if (n == buffer.size())
        asio::post(host_.io(), [self = shared_from_this()] {
            if (self->state_ == State::Open)
                self->read_available();
        });
    else
        await_readable();
}

// Reads until the socket would block. Past kLingerDiscardMaxBytes discarded, the connection is
// reset rather than drained further.
void Session::discard_available()
{
    auto& buffer = host_.read_buffer();
    for (;;) {
        asio::error_code ec;
        const std::size_t n = socket_.read_some(asio::buffer(buffer), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            await_readable();
            return;
        }
        if (ec) {
            close();
            return;
        }
        discarded_ += n;
        if (discarded_ > kLingerDiscardMaxBytes) {
            reset();
            return;
        }
    }
}

// throttled_ is set once per episode and cleared only when the budget is full again, so
// on_throttled counts episodes, not refused reads.
bool Session::within_budget()
{
    const auto now = InputBudget::Clock::now();
    if (budget_.refill(now)) {
        if (throttled_ && budget_.full())
            throttled_ = false;
        return true;
    }
    // Unread, the member's bytes wait in the kernel and TCP holds the sender back: nothing is lost.
    if (!throttled_) {
        throttled_ = true;
        host_.on_throttled(*this);
    }
    // The same timer bounds leaving; rearming it cancels the other wait, whose handler then sees
    // an error and does nothing.
    timer().expires_after(budget_.until_positive(now));
    timer().async_wait([self = shared_from_this()](const asio::error_code& ec) {
        if (!ec && self->state_ == State::Open)
            self->read_available();
    });
    return false;
}

// A session closed mid-write frees its buffers here, since close could not free them while the
// write was in flight.
void Session::on_written(const asio::error_code& ec, std::size_t written)
{
    writing_ = false;
    if (state_ == State::Closed) {
        release_buffers();
        return;
    }
    if (ec) {
        if (state_ == State::Open)
            peer_gone(ec.message());
        else
            close();
        return;
    }
    host_.on_written(written);
    bytes_out_ += written;
    // The cost handed to the write is taken off; whatever was queued since remains counted.
    queued_cost_ -= in_flight_cost_;
    in_flight_cost_ = 0;
    host_.gauge().bytes -= in_flight_.size() * kQueuedMessageOverhead + coalesced_.size();
    in_flight_.clear();
    coalesced_.clear();
    if (pending_.empty())
        release_buffers();
    flush();
}

// An idle member keeps no buffers, which is what lets many thousands of them stay cheap.
void Session::release_buffers()
{
    if (writing_)
        return;
    host_.gauge().bytes -= (pending_.size() + in_flight_.size()) * kQueuedMessageOverhead + coalesced_.size();
    queued_cost_ = 0;
    in_flight_cost_ = 0;
    std::vector<Queued>().swap(pending_);
    std::vector<Queued>().swap(in_flight_);
    std::vector<asio::const_buffer>().swap(gather_);
    std::string().swap(coalesced_);
}

}  // namespace velmora
