/*
 * Accepts TCP connections in batches, turns each into a Session that is either welcomed into the
 * room or sent its refusal and closed, and holds every connection in a map keyed by its address
 * until on_closed erases it. Sessions call back through the SessionHost methods: queued writes are
 * gathered into one posted flush_all per turn, which first cuts the largest queues when the memory
 * gauge passes its bound. Running out of descriptors pauses accepting until a timer fires or a
 * connection closes. Two self-rearming timers sweep the admission and log statistics until stop
 * cancels them.
 */
#include "tcp_door.h"

#include "lines.h"

#include <algorithm>
#include <utility>

namespace velmora {

using asio::ip::tcp;

namespace {

// Errors that end only the one pending connection, whose peer gave up before it was accepted: the
// batch goes on with the next.
bool PeerGaveUp(const asio::error_code& ec)
{
    return ec == asio::error::connection_aborted || ec == asio::error::connection_reset
        || ec == std::errc::protocol_error;
}

}  // namespace

TcpDoor::TcpDoor(asio::io_context& io, const ServerOptions& options, Room& room, Admission& admission,
    Counters& counters, LogSummary& summary, std::shared_ptr<MemoryGauge> gauge, LogSink log)
    : io_(io), options_(options), room_(room), admission_(admission), counters_(counters), summary_(summary),
      gauge_(std::move(gauge)), log_(std::move(log)), acceptor_(io), accept_retry_(io), stats_timer_(io), sweep_timer_(io)
{
    acceptor_.open(options_.endpoint.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(options_.endpoint);
    acceptor_.listen(asio::socket_base::max_listen_connections);
    // Non-blocking, so the synchronous accept in on_accept's batch returns would_block once the
    // backlog is empty instead of blocking the event loop.
    acceptor_.non_blocking(true);
}

unsigned short TcpDoor::port() const
{
    return acceptor_.local_endpoint().port();
}

void TcpDoor::log(const std::string& line) const
{
    if (log_)
        log_(line);
}

void TcpDoor::start()
{
    log("listening on " + options_.endpoint.address().to_string() + ":" + std::to_string(port()));
    accept_next();
    schedule_stats();
    schedule_sweep();
}

void TcpDoor::stop(std::function<void()> stopped)
{
    // A second stop does nothing, and the first callback is kept.
    if (stopped_)
        return;
    stopped_ = true;
    on_stopped_ = std::move(stopped);
    asio::error_code ignored;
    acceptor_.close(ignored);
    accept_retry_.cancel();
    stats_timer_.cancel();
    sweep_timer_.cancel();
    summary_.flush();
    log("shutting down, closing " + Counted(connections_.size(), "connection", "connections"));
    room_.stop();
    // Posted rather than called, so `stopped` runs after stop returns; if connections remain,
    // on_closed posts it once the last one closes.
    if (connections_.empty() && on_stopped_)
        asio::post(io_, std::exchange(on_stopped_, nullptr));
}

void TcpDoor::accept_next()
{
    acceptor_.async_accept([this](const asio::error_code& ec, tcp::socket socket) { on_accept(ec, std::move(socket)); });
}

void TcpDoor::on_accept(asio::error_code ec, tcp::socket socket)
{
    // Only the first pass takes the asynchronous result; later passes accept synchronously. With
    // three connections waiting and kAcceptBatch above four, three are taken, the fourth accept
    // returns would_block, and the asynchronous accept is armed again.
    if (stopped_ || ec == asio::error::operation_aborted)
        return;
    // Taking in what else is already waiting lets one write per member carry a whole burst of
    // join notices instead of one write per newcomer.
    bool out_of_resources = false;
    for (std::size_t attempts = 1;; ++attempts) {
        if (!ec)
            take(std::move(socket));
        else if (ec == asio::error::would_block || ec == asio::error::try_again)
            break;
        else if (!PeerGaveUp(ec)) {
            out_of_resources = true;
            break;
        }
        // Caps one turn's work so a flood of connections cannot hold the event loop.
        if (attempts == kAcceptBatch)
            break;
        tcp::socket next(io_);
        acceptor_.accept(next, ec);
        socket = std::move(next);
    }
    // Any other error, such as running out of descriptors, pauses instead of re-arming at once.
    if (out_of_resources)
        pause_accepting(ec);
    else
        accept_next();
}

void TcpDoor::take(tcp::socket socket)
{
    // Any successful accept after a pause is noted once as the resumption.
    if (accept_paused_) {
        accept_paused_ = false;
        summary_.note("resumptions of accepting", "accepting again");
    }
    asio::error_code ec;
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    // A socket without a readable IPv4 peer is dropped here, closed when it goes out of scope,
    // without ever being held.
    if (ec || !peer.address().is_v4())
        return;
    Admission::Verdict verdict = admission_.admit(peer.address().to_v4());
    if (verdict.admitted)
        WatchForDeadPeer(socket, std::chrono::seconds(options_.dead_peer_seconds));
    // A refused connection is also made a Session and held, so its refusal line is written through
    // the normal queue and on_closed still removes it.
    auto session = std::make_shared<Session>(*this, std::move(socket), peer, verdict.budget, options_.max_queue_bytes);
    connections_[session.get()] = {session, verdict.admitted, verdict.counted};
    if (verdict.admitted) {
        room_.welcome(session);
        return;
    }
    session->deliver(std::make_shared<const Payload>(Line(verdict.refusal), gauge_));
    // False: it closes as soon as the refusal is sent, without waiting for the peer's close.
    session->leave_in_order(kOrderlyCloseBound, false);
}

void TcpDoor::adopt(ConnectionPtr connection, bool admitted, bool counted)
{
    const Connection* key = connection.get();
    connections_[key] = {std::move(connection), admitted, counted};
}

void TcpDoor::on_read(std::size_t bytes)
{
    ++counters_.messages_in;
    counters_.bytes_in += bytes;
}

void TcpDoor::on_throttled(const Connection& connection)
{
    ++counters_.throttled;
    summary_.note("members throttled", connection.shown_name() + " throttled: sending more than "
        + std::to_string(options_.rate_bytes_per_second) + " bytes/s; reading it again as its budget allows");
}

void TcpDoor::on_closed(const Connection& connection)
{
    // A connection not held here is ignored, so a repeated close changes nothing.
    const auto found = connections_.find(&connection);
    if (found == connections_.end())
        return;
    // Only admitted connections were counted by the admission, so only they are released.
    if (found->second.admitted)
        admission_.release(connection.address(), found->second.counted);
    connections_.erase(found);
    // A closed socket frees a descriptor, so a paused accept is tried again at once.
    resume_accepting();
    if (stopped_ && connections_.empty() && on_stopped_)
        asio::post(io_, std::exchange(on_stopped_, nullptr));
}

void TcpDoor::schedule_flush(ConnectionPtr connection)
{
    to_flush_.push_back(std::move(connection));
    // One posted flush_all serves every connection queued during this turn.
    if (flush_posted_)
        return;
    flush_posted_ = true;
    asio::post(io_, [this] { flush_all(); });
}

// The bound is kept at the end of the turn even when every connection behind it is still writing.
void TcpDoor::on_queued()
{
    // A max_memory_bytes of 0 means no bound.
    if (flush_posted_ || options_.max_memory_bytes == 0 || gauge_->bytes <= options_.max_memory_bytes)
        return;
    flush_posted_ = true;
    asio::post(io_, [this] { flush_all(); });
}

// Once a turn, after whatever queued the lines: the bound on all queues is kept before anything is
// written, and no room operation is under way then.
void TcpDoor::flush_all()
{
    // Cleared and swapped first, so flushes scheduled while flushing land in a fresh list and a
    // new post for the next turn.
    flush_posted_ = false;
    keep_within_memory_bound();
    std::vector<ConnectionPtr> due;
    due.swap(to_flush_);
    for (const auto& connection : due)
        connection->flush();
}

// Past the bound for all queues together, the connections furthest behind go first, as they hold
// the most that everyone else has already been sent; members leave the room the usual way.
void TcpDoor::keep_within_memory_bound()
{
    if (options_.max_memory_bytes == 0 || gauge_->bytes <= options_.max_memory_bytes)
        return;
    std::vector<ConnectionPtr> behind;
    for (const auto& entry : connections_)
        if (entry.second.connection->queued_cost() > 0)
            behind.push_back(entry.second.connection);
    std::sort(behind.begin(), behind.end(),
        [](const ConnectionPtr& a, const ConnectionPtr& b) { return a->queued_cost() > b->queued_cost(); });
    // Computed from the queued costs rather than re-read from the gauge. With a bound of 100, a
    // gauge of 160 and costs of 50, 40 and 30, the first cut leaves 110 and the second 70, so two
    // connections are cut; std::min keeps the count from wrapping below zero.
    std::size_t expected = gauge_->bytes;
    for (const auto& connection : behind) {
        if (expected <= options_.max_memory_bytes)
            break;
        expected -= std::min(expected, connection->queued_cost());
        connection->cut_for_memory();
    }
}

// Out of descriptors the listening socket stays readable, so accepting again at once would spin.
void TcpDoor::pause_accepting(const asio::error_code& ec)
{
    // Counted and noted once per pause, however many retries follow.
    if (!accept_paused_) {
        ++counters_.accept_pauses;
        summary_.note("pauses in accepting for want of descriptors", "accept paused: " + ec.message());
    }
    accept_paused_ = true;
    // Armed means a retry is pending; the timer or resume_accepting, whichever comes first, clears
    // it and re-arms accepting, and the other then does nothing.
    accept_retry_armed_ = true;
    accept_retry_.expires_after(kAcceptRetryDelay);
    accept_retry_.async_wait([this](const asio::error_code&) {
        if (stopped_ || !accept_retry_armed_)
            return;
        accept_retry_armed_ = false;
        accept_next();
    });
}

void TcpDoor::resume_accepting()
{
    if (stopped_ || !accept_retry_armed_)
        return;
    accept_retry_armed_ = false;
    // The cancelled wait still calls its handler, which returns because the flag is already
    // cleared.
    accept_retry_.cancel();
    accept_next();
}

void TcpDoor::schedule_sweep()
{
    sweep_timer_.expires_after(kAddressSweepInterval);
    // Rearms itself each interval until it is cancelled or the door stops.
    sweep_timer_.async_wait([this](const asio::error_code& ec) {
        if (ec || stopped_)
            return;
        admission_.forget_settled();
        schedule_sweep();
    });
}

void TcpDoor::schedule_stats()
{
    // An interval of 0 turns the statistics log off.
    if (options_.stats_interval_seconds == 0)
        return;
    stats_timer_.expires_after(std::chrono::seconds(options_.stats_interval_seconds));
    stats_timer_.async_wait([this](const asio::error_code& ec) {
        if (ec || stopped_)
            return;
        // Passes the counters last reported alongside the current ones, and the snapshot is then
        // updated for the next interval.
        log(StatsLine(counters_, reported_, room_.size(), gauge_->bytes));
        reported_ = counters_;
        schedule_stats();
    });
}

}  // namespace velmora
