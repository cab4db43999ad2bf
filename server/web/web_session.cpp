/*
 * Carries one browser's WebSocket connection after its handshake. Bytes read from the socket go
 * through the FrameReader while the input budget allows; text messages reach the inbox in
 * Windows-1252, and pings, closes and faults are answered with frames of the session's own. Room
 * lines, framed by BrowserFrames, and the session's own frames share one queue that a single flush
 * writes at a time. The state runs Open, then Leaving (close frame queued, a timer bounding the
 * wait), then Closed, and the memory gauge is kept in step with every queued and held byte.
 */
#include "web_session.h"

#include "server_limits.h"
#include "windows_1252.h"

#include <algorithm>
#include <utility>

namespace velmora::web {

using asio::ip::tcp;

namespace {

// A browser's wire: each line of the room one text frame, in UTF-8, without its CR LF.
class BrowserFrames final : public Encoding {
public:
    constexpr BrowserFrames() : Encoding(kBrowserEncoding) {}

    Encoded encode(std::string_view plain) const override
    {
        Encoded framed;
        // For each line, starts records where it begins in plain and where its frame begins in
        // bytes, so an offset into the plain lines can be mapped to the start of a frame.
        framed.bytes = LinesAsTextFrames(plain, &framed.starts);
        return framed;
    }
};
constexpr BrowserFrames kFrames;

}  // namespace

WebSession::WebSession(SessionHost& host, tcp::socket socket, const asio::ip::address_v4& address, std::string peer,
    InputBudget budget, std::size_t max_queue_bytes, std::string reply, std::string early)
    : host_(host), socket_(std::move(socket)), address_(address), peer_(std::move(peer)),
      max_queue_bytes_(max_queue_bytes), budget_(budget), held_(std::move(early))
{
    asio::error_code ignored;
    // Each frame is small and goes out alone, so Nagle's delay would only hold replies back.
    socket_.set_option(tcp::no_delay(true), ignored);
    // read_available and discard_available read with read_some and take would_block as "wait for
    // readiness again", so the socket must never block.
    socket_.non_blocking(true, ignored);
    // Queued first and with always set, so the 101 precedes every frame whatever the cap.
    queue_own(std::move(reply), true);
    // Puts the early bytes in held_ on the gauge from the start.
    count_input();
}

bool WebSession::deliver(const SharedPayload& lines, std::size_t offset)
{
    // Reported as taken: nothing may follow a close frame, and a closed session has nowhere to
    // send it.
    if (state_ == State::Closed || close_queued_)
        return true;
    const Encoded& framed = lines->as(kFrames);
    const std::size_t at = framed.at(offset);
    // Only the part of the payload from the frame at offset onward is sent. For example, framed
    // bytes of 100 with at 40 cost 60 plus the per-message overhead.
    const std::size_t cost = framed.bytes.size() - at + kQueuedMessageOverhead;
    if (queued_cost_ + cost > max_queue_bytes_)
        return false;
    pending_.push_back({lines, nullptr, &framed.bytes, at});
    queued_cost_ += cost;
    ++messages_out_;
    // Only the overhead is gauged, because the bytes belong to the shared payload; this matches
    // gauge_cost for a queued payload.
    host_.gauge().bytes += kQueuedMessageOverhead;
    schedule_flush();
    host_.on_queued();
    return true;
}

bool WebSession::queue_own(std::string frame, bool always)
{
    // Unlike deliver, nothing is flushed here; each caller schedules the flush.
    const std::size_t cost = frame.size() + kQueuedMessageOverhead;
    if (!always && queued_cost_ + cost > max_queue_bytes_)
        return false;
    auto own = std::make_shared<const std::string>(std::move(frame));
    pending_.push_back({nullptr, own, own.get(), 0});
    queued_cost_ += cost;
    host_.gauge().bytes += pending_.back().gauge_cost();
    return true;
}

// The constructor queues the handshake's reply before anyone holds the session, so the first
// flush is asked for by whatever is queued next: the greeting, or a refusal.
void WebSession::schedule_flush()
{
    // While a write is in flight, on_written calls flush itself, and a flush already asked for
    // covers what is queued since.
    if (writing_ || flush_scheduled_)
        return;
    flush_scheduled_ = true;
    host_.schedule_flush(shared_from_this());
}

void WebSession::listen(Inbox* inbox)
{
    inbox_ = inbox;
    // With no inbox, nothing is read.
    if (!inbox_)
        return;
    if (held_.empty()) {
        await_readable();
        return;
    }
    // Early bytes are taken on a later turn so that listen returns before any message reaches the
    // inbox; by then the session may have closed or lost its inbox, hence the check.
    asio::post(host_.io(), [self = shared_from_this()] {
        if (self->state_ == State::Open && self->inbox_)
            self->read_available();
    });
}

void WebSession::end(Ending how)
{
    switch (how) {
    case Ending::InOrder:
        leave_in_order(kOrderlyCloseBound, true, kCloseNormal, {});
        break;
    case Ending::Reset:
        reset();
        break;
    // Without a queued close the connection just ends, with no close frame sent.
    case Ending::Gone:
        // A close frame already queued (the answer to the peer's, or to its fault) still goes out.
        if (close_queued_)
            leave_in_order(kOrderlyCloseBound, wait_for_peer_, kCloseNormal, {});
        else
            close();
        break;
    }
}

Participant::Traffic WebSession::traffic() const
{
    return {since_, messages_in_, bytes_in_, messages_out_, bytes_out_, queued_cost_, throttled_};
}

void WebSession::cut_for_memory()
{
    // A member leaves through its inbox, so the room sees why; a connection no one has taken in
    // yet is reset.
    if (inbox_)
        inbox_->ended(Leave::MemoryBound, {});
    else
        reset();
}

void WebSession::refuse(const SharedPayload& line, std::string_view reason)
{
    // deliver may refuse when the queue is full; the close frame still goes, since queue_own is
    // called with always.
    deliver(line);
    leave_in_order(kOrderlyCloseBound, true, kClosePolicy, reason);
}

void WebSession::leave_in_order(std::chrono::steady_clock::duration bound, bool wait_for_peer, std::uint16_t code,
    std::string_view reason)
{
    // Only the first ending counts: a second call while Leaving or Closed does nothing.
    if (state_ != State::Open)
        return;
    state_ = State::Leaving;
    wait_for_peer_ = wait_for_peer;
    // A close frame already queued, in answer to the peer's or to a fault, is not sent twice.
    if (!close_queued_) {
        queue_own(CloseFrame(code, reason), true);
        close_queued_ = true;
    }
    // If the orderly end is not done within bound, it becomes a reset. The same timer serves the
    // budget wait; setting its expiry cancels any earlier wait, whose handler then sees an error
    // and does nothing.
    timer().expires_after(bound);
    timer().async_wait([self = shared_from_this()](const asio::error_code& ec) {
        if (!ec && self->state_ == State::Leaving)
            self->reset();
    });
    schedule_flush();
}

// The close frame is sent: the server ends the TCP connection first, as RFC 6455 asks, and reads
// what the browser still sends (its own close) until it ends too, so that no reset destroys the
// last frames on their way.
void WebSession::finish_leaving()
{
    if (!wait_for_peer_) {
        // No close is awaited from the peer, for example when it already sent one, so the socket
        // closes as soon as the close frame is written.
        close();
        return;
    }
    end_sent_ = true;
    asio::error_code ignored;
    // Sends FIN; end_sent_ makes on_readable discard what arrives until the peer ends too.
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    await_readable();
}

void WebSession::reset()
{
    if (state_ == State::Closed)
        return;
    asio::error_code ignored;
    // A zero linger makes the close send RST and drop anything unsent.
    socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    close();
}

void WebSession::close()
{
    if (state_ == State::Closed)
        return;
    // Keeps the session alive through on_closed, which may drop the host's last reference to it.
    const auto self = shared_from_this();
    // Set before anything else, so calls made from on_closed return at once.
    state_ = State::Closed;
    asio::error_code ignored;
    socket_.close(ignored);
    if (timer_)
        timer_->cancel();
    std::string().swap(held_);
    // With the state Closed, this brings the gauged input to zero.
    count_input();
    // Does nothing during a write, whose buffers are still in use; on_written releases them once
    // it completes.
    release_buffers();
    host_.on_closed(*this);
}

void WebSession::peer_gone(const std::string& error)
{
    // An empty error stands for the peer's orderly end of file, not a fault.
    if (inbox_)
        inbox_->ended(error.empty() ? Leave::Closed : Leave::Error, error);
    else
        close();
}

asio::steady_timer& WebSession::timer()
{
    // Made only when first needed.
    if (!timer_)
        timer_ = std::make_unique<asio::steady_timer>(host_.io());
    return *timer_;
}

void WebSession::await_readable()
{
    // At most one readiness wait is outstanding.
    if (read_wait_pending_ || state_ == State::Closed)
        return;
    read_wait_pending_ = true;
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const asio::error_code& ec) {
        self->read_wait_pending_ = false;
        self->on_readable(ec);
    });
}

void WebSession::on_readable(const asio::error_code& ec)
{
    if (state_ == State::Closed)
        return;
    if (state_ == State::Leaving) {
        // Any error ends a leaving connection. Before FIN is sent, readiness is ignored and the
        // wait is not renewed; finish_leaving arms it again.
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

void WebSession::read_available()
{
    // Held input is taken first, so bytes stay in order. exchange empties held_ so that take can
    // fill it again with whatever the budget still cannot allow.
    if (!held_.empty()) {
        const std::string held = std::exchange(held_, {});
        if (!take(held))
            return;
    }
    // Checked before reading, so unread bytes stay in the kernel and TCP slows the browser.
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
    bytes_in_ += n;
    // take may end the session through the inbox; this reference keeps it alive for the rest of
    // the method.
    const auto self = shared_from_this();
    if (!take(std::string_view(buffer.data(), n)))
        return;
    // As with the Windows client: a full buffer may have left data behind, and reading on from the
    // back of the queue keeps one busy sender from starving the rest.
    if (n == buffer.size())
        asio::post(host_.io(), [self] {
            if (self->state_ == State::Open)
                self->read_available();
        });
    else
        await_readable();
}

bool WebSession::take(std::string_view input)
{
    // reader_.next consumes input as it goes. NeedMore means the reader has buffered an incomplete
    // frame and wants more bytes.
    while (!input.empty() && state_ == State::Open) {
        if (!within_budget()) {
            held_.assign(input.data(), input.size());
            break;
        }
        WebEvent event = reader_.next(input);
        if (event.kind == WebEvent::Kind::NeedMore)
            break;
        handle(std::move(event));
    }
    // The reader's buffer and held_ change here, so the gauge is brought up to date.
    count_input();
    return state_ == State::Open && held_.empty();
}

// Every message and every control frame costs the budget as one read of the Windows client does,
// so that a flood of pings is held back like a flood of lines.
void WebSession::handle(WebEvent event)
{
    const auto now = InputBudget::Clock::now();
    switch (event.kind) {
    case WebEvent::Kind::NeedMore:
        return;
    case WebEvent::Kind::Text: {
        // Converted before the charge, so the budget counts the characters as the room will hold
        // them.
        const std::string text = Utf8ToWindows1252(event.text);
        budget_.spend(text.size(), kMinMessageCharge, now);
        ++messages_in_;
        host_.on_read(text.size());
        inbox_->received(text);
        return;
    }
    case WebEvent::Kind::Ping:
        budget_.spend(0, kMinMessageCharge, now);
        // Pongs are held to the queue cap. A browser that pings faster than it reads ends with
        // QueueFull.
        if (!queue_own(PongFrame(event.text)))
            inbox_->ended(Leave::QueueFull, {});
        else
            schedule_flush();
        return;
    case WebEvent::Kind::Pong:
        budget_.spend(0, kMinMessageCharge, now);
        return;
    case WebEvent::Kind::Close:
        // The browser's close is answered with its own code, and the server closes at once after it.
        queue_own(CloseFrame(event.code == kCloseNoCode ? kCloseNormal : event.code, {}), true);
        close_queued_ = true;
        // The peer has already sent its close, so no further close is waited for.
        wait_for_peer_ = false;
        inbox_->ended(Leave::Closed, {});
        return;
    case WebEvent::Kind::Fail:
        // wait_for_peer_ stays true, so after this close the session sends FIN and waits for the
        // browser's close.
        queue_own(CloseFrame(event.code, event.text), true);
        close_queued_ = true;
        inbox_->ended(Leave::Error, "closed with " + std::to_string(event.code) + ": " + event.text);
        return;
    }
}

bool WebSession::within_budget()
{
    const auto now = InputBudget::Clock::now();
    if (budget_.refill(now)) {
        // The throttled flag clears only once the budget is full again, not at its first positive
        // refill.
        if (throttled_ && budget_.full())
            throttled_ = false;
        return true;
    }
    // Unread, the browser's bytes wait in the kernel and TCP holds it back, as with the Windows client.
    if (!throttled_) {
        throttled_ = true;
        host_.on_throttled(*this);
    }
    // Waits just until the budget turns positive, then reads again.
    timer().expires_after(budget_.until_positive(now));
    timer().async_wait([self = shared_from_this()](const asio::error_code& ec) {
        if (!ec && self->state_ == State::Open)
            self->read_available();
    });
    return false;
}

void WebSession::count_input()
{
    // The gauge is adjusted by the difference from what it last counted. For example, going from
    // 300 held bytes to 120 adds 120 and takes away 300, a net drop of 180.
    const std::size_t held = state_ == State::Closed ? 0 : held_.size() + reader_.buffered();
    host_.gauge().bytes += held;
    host_.gauge().bytes -= input_held_;
    input_held_ = held;
}

void WebSession::discard_available()
{
    auto& buffer = host_.read_buffer();
    for (;;) {
        asio::error_code ec;
        const std::size_t n = socket_.read_some(asio::buffer(buffer), ec);
        // Draining stops when the kernel has nothing more. An error or end of file means the peer
        // has finished, so the socket closes.
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            await_readable();
            return;
        }
        if (ec) {
            close();
            return;
        }
        discarded_ += n;
        // A peer that keeps sending after the close is cut off with a reset.
        if (discarded_ > kLingerDiscardMaxBytes) {
            reset();
            return;
        }
    }
}

void WebSession::flush()
{
    flush_scheduled_ = false;
    if (state_ == State::Closed || writing_)
        return;
    if (pending_.empty()) {
        // Everything, the close frame included, has been written, so the connection can end.
        if (state_ == State::Leaving && !end_sent_)
            finish_leaving();
        return;
    }
    // in_flight_ is empty here (on_written clears it), so the swap leaves pending_ empty while
    // keeping both vectors' capacity.
    std::swap(pending_, in_flight_);
    // All of queued_cost_ belongs to the batch, since nothing remains pending.
    in_flight_cost_ = queued_cost_;
    writing_ = true;
    auto done = [self = shared_from_this()](const asio::error_code& ec, std::size_t n) { self->on_written(ec, n); };
    if (in_flight_.size() <= kMaxGatherBuffers) {
        gather_.clear();
        for (const Queued& q : in_flight_)
            gather_.emplace_back(q.bytes->data() + q.offset, q.bytes->size() - q.offset);
        asio::async_write(socket_, gather_, std::move(done));
        return;
    }
    // Past kMaxGatherBuffers, the batch is copied into one string. The gauge trades each item's
    // cost for the string's size, and clearing in_flight_ drops the payload references early.
    for (const Queued& q : in_flight_) {
        coalesced_.append(*q.bytes, q.offset);
        host_.gauge().bytes -= q.gauge_cost();
    }
    host_.gauge().bytes += coalesced_.size();
    in_flight_.clear();
    asio::async_write(socket_, asio::buffer(coalesced_), std::move(done));
}

void WebSession::on_written(const asio::error_code& ec, std::size_t written)
{
    writing_ = false;
    if (state_ == State::Closed) {
        release_buffers();
        return;
    }
    if (ec) {
        // A write error while Open counts as the peer going; while Leaving, it simply ends.
        if (state_ == State::Open)
            peer_gone(ec.message());
        else
            close();
        return;
    }
    host_.on_written(written);
    bytes_out_ += written;
    // What is left counts only what was queued during the write.
    queued_cost_ -= in_flight_cost_;
    in_flight_cost_ = 0;
    for (const Queued& q : in_flight_)
        host_.gauge().bytes -= q.gauge_cost();
    host_.gauge().bytes -= coalesced_.size();
    in_flight_.clear();
    coalesced_.clear();
    // With nothing left to send, the vectors' capacity is freed rather than kept for an idle
    // connection.
    if (pending_.empty())
        release_buffers();
    // Sends what was queued during the write; if nothing is queued and the session is leaving,
    // flush finishes the leaving.
    flush();
}

void WebSession::release_buffers()
{
    if (writing_)
        return;
    for (const std::vector<Queued>* queue : {&pending_, &in_flight_})
        for (const Queued& q : *queue)
            host_.gauge().bytes -= q.gauge_cost();
    host_.gauge().bytes -= coalesced_.size();
    queued_cost_ = 0;
    in_flight_cost_ = 0;
    std::vector<Queued>().swap(pending_);
    std::vector<Queued>().swap(in_flight_);
    std::vector<asio::const_buffer>().swap(gather_);
    std::string().swap(coalesced_);
}

}  // namespace velmora::web
