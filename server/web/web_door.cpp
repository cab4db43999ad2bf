/*
 * Listens for TCP connections, reads one HTTP request head from each, and then serves the room's
 * page, refuses with a short text, or turns the connection into a WebSocket session handed to the
 * holder. Each connection is a Visitor, owned by the door's visitors_ map and by its own pending
 * handlers, and one steady timer bounds its read, its reply and the drain after it. Accepting
 * counts connections per IPv4 address, with trusted proxies exempt from the per-address bound.
 * answer() routes a parsed request; open() picks the address to admit, asks Admission, and
 * releases the socket to a WebSession that is welcomed or refused.
 */
#include "web_door.h"

#include "handshake.h"
#include "http_request.h"
#include "lines.h"
#include "server_limits.h"
#include "session.h"
#include "web_page.h"
#include "web_session.h"
#include "windows_1252.h"

#include <algorithm>
#include <array>
#include <utility>

namespace velmora::web {

using asio::ip::tcp;

namespace {

// Only the path before any query is compared with these, so /room?x=1 reaches the WebSocket
// endpoint.
constexpr std::string_view kPagePath = "/";
constexpr std::string_view kRoomPath = "/room";
constexpr char kTextType[] = "text/plain; charset=utf-8";
constexpr char kNoSniff[] = "X-Content-Type-Options: nosniff\r\n";

std::string Status(int code, std::string_view reason, std::string_view body, std::string_view extra_fields = {})
{
    return HttpResponse(std::to_string(code) + " " + std::string(reason), kTextType, body,
        std::string(kNoSniff) + std::string(extra_fields));
}

std::string PageResponse()
{
    // Built once by the constructor into page_response_, so each GET / returns the same bytes.
    const std::string fields = "Content-Security-Policy: " + std::string(PagePolicy()) + "\r\n" + kNoSniff
        + "Cache-Control: no-cache\r\nReferrer-Policy: no-referrer\r\n";
    return HttpResponse("200 OK", "text/html; charset=utf-8", PageHtml(), fields);
}

asio::ip::network_v4 Network(const std::string& text)
{
    // A bare address becomes a /32 network, that one host; text make_network_v4 cannot read makes
    // it throw, which fails the constructor.
    return text.find('/') == std::string::npos ? asio::ip::make_network_v4(text + "/32")
                                               : asio::ip::make_network_v4(text);
}

// The scheme a trusted proxy says the browser reached it by; its first word if it gives several.
std::string ForwardedScheme(const HttpRequest& request)
{
    const auto schemes = FieldList(request, "X-Forwarded-Proto");
    // Only https, in any case, as the first element gives https, so X-Forwarded-Proto: https, http
    // gives https; no field, or any other word, gives http.
    if (!schemes.empty() && SameNoCase(schemes.front(), "https"))
        return "https";
    return "http";
}

// Text a peer chose, made fit for one log line.
std::string Shown(std::string_view text)
{
    // Cut before cleaning, so the log line stays bounded whatever the peer sent.
    return Cleaned(text.substr(0, kLoggedTextMaxBytes));
}

}  // namespace

// A connection whose request is still coming, or whose reply is going: it gets no longer for
// either than its bound, and it is closed after its one reply.
class WebDoor::Visitor : public std::enable_shared_from_this<Visitor> {
public:
    Visitor(WebDoor& door, tcp::socket socket, const tcp::endpoint& peer, bool from_proxy)
        : door_(door), socket_(std::move(socket)), deadline_(socket_.get_executor()), peer_(peer),
          from_proxy_(from_proxy)
    {
    }

    const tcp::endpoint& peer() const { return peer_; }
    bool from_proxy() const { return from_proxy_; }
    const std::string& request() const { return request_; }

    void start()
    {
        // One deadline covers the whole head however many reads it takes, so a peer sending a byte
        // at a time still meets kWebRequestTimeout.
        arm(kWebRequestTimeout);
        read_more();
    }

    void close()
    {
        // Reached from the timer, a failed read or write and the door's stop(); the flag makes
        // later calls no-ops.
        if (closed_)
            return;
        closed_ = true;
        asio::error_code ignored;
        socket_.close(ignored);
        deadline_.cancel();
        // forget() drops the door's shared pointer; the visitor lives on while any pending handler
        // holds self.
        door_.forget(*this);
    }

    // Hands the socket on; the visitor is done.
    tcp::socket release()
    {
        // The socket is moved out still open; the timer is cancelled, and closed_ keeps its
        // handler from closing what the session now owns.
        closed_ = true;
        deadline_.cancel();
        door_.forget(*this);
        return std::move(socket_);
    }

private:
    void arm(std::chrono::steady_clock::duration timeout)
    {
        // expires_after cancels the wait already pending, whose handler then gets an error and
        // does nothing, so each arm replaces the previous bound.
        deadline_.expires_after(timeout);
        deadline_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
            if (!ec && !self->closed_)
                self->close();
        });
    }

    // Reads no further than the bound: a head not whole by then is too large.
    void read_more()
    {
        // ParseHttpRequest answers NeedMore only while fewer than kWebRequestMaxBytes have come,
        // so room is above zero here and request_ never grows past the bound.
        const std::size_t room = kWebRequestMaxBytes - request_.size();
        socket_.async_read_some(asio::buffer(chunk_.data(), std::min(room, chunk_.size())),
            [self = shared_from_this()](const asio::error_code& ec, std::size_t bytes) { self->on_read(ec, bytes); });
    }

    void on_read(const asio::error_code& ec, std::size_t bytes)
    {
        if (closed_ || replying_)
            return;
        if (ec) {
            close();
            return;
        }
        request_.append(chunk_.data(), bytes);
        // The whole buffer is parsed again on each read; it never exceeds kWebRequestMaxBytes.
        const HttpParse parse = ParseHttpRequest(request_);
        switch (parse.result) {
        case HttpParse::Result::NeedMore:
            read_more();
            return;
        case HttpParse::Result::TooLarge:
            send(Status(431, "Request Header Fields Too Large", "The request's head is too large.\n"));
            return;
        case HttpParse::Result::Bad:
            send(Status(400, "Bad Request", "This is not an HTTP request this server takes.\n"));
            return;
        case HttpParse::Result::Request:
            break;
        }
        // Keeps the visitor alive through answer(), which for an accepted WebSocket releases it
        // and so drops the door's reference.
        const auto self = shared_from_this();
        std::string reply = door_.answer(*this, parse);
        // After open() the visitor is closed and the reply is empty: the 101 went to the
        // WebSession as its accept reply.
        if (!closed_)
            send(std::move(reply));
    }

    void send(std::string reply)
    {
        replying_ = true;
        // Kept in a member, as async_write needs its buffer until it completes.
        reply_ = std::move(reply);
        arm(kWebReplyTimeout);
        asio::async_write(socket_, asio::buffer(reply_),
            [self = shared_from_this()](const asio::error_code& ec, std::size_t) { self->on_sent(ec); });
    }

    // Closing while the peer's bytes wait unread would reset the connection and could destroy the
    // reply; so the sending side is shut and what else comes is read and dropped until the end.
    void on_sent(const asio::error_code& ec)
    {
        if (closed_)
            return;
        asio::error_code shut;
        if (!ec)
            socket_.shutdown(tcp::socket::shutdown_send, shut);
        if (ec || shut) {
            close();
            return;
        }
        // The drain gets the request timeout afresh, so a peer that never closes is still cut off.
        arm(kWebRequestTimeout);
        drain();
    }

    void drain()
    {
        socket_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](const asio::error_code& ec, std::size_t) {
            if (self->closed_)
                return;
            // Any error, end of stream included, ends the drain.
            if (ec)
                self->close();
            else
                self->drain();
        });
    }

    WebDoor& door_;
    tcp::socket socket_;
    asio::steady_timer deadline_;
    tcp::endpoint peer_;
    bool from_proxy_;
    std::array<char, kExchangeReadChunkBytes> chunk_;
    std::string request_;
    std::string reply_;
    bool replying_ = false;
    bool closed_ = false;
};

WebDoor::WebDoor(asio::io_context& io, const WebOptions& web, const ServerOptions& options, Room& room,
    Admission& admission, TcpDoor& holder, LogSummary& summary, std::shared_ptr<MemoryGauge> gauge, LogSink log)
    : io_(io), web_(web), options_(options), room_(room), admission_(admission), holder_(holder), summary_(summary),
      gauge_(std::move(gauge)), log_(std::move(log)), acceptor_(io), accept_retry_(io), page_response_(PageResponse())
{
    for (const std::string& proxy : web_.trusted_proxies)
        trusted_proxies_.push_back(Network(proxy));
    // The listen text is an IPv4 address and a port, split at the last colon.
    const std::size_t colon = web_.listen.rfind(':');
    const tcp::endpoint endpoint{asio::ip::make_address_v4(web_.listen.substr(0, colon)),
        static_cast<unsigned short>(std::stoul(web_.listen.substr(colon + 1)))};
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen(asio::socket_base::max_listen_connections);
}

WebDoor::~WebDoor()
{
    stop();
}

unsigned short WebDoor::port() const
{
    return acceptor_.local_endpoint().port();
}

void WebDoor::log(const std::string& line) const
{
    if (log_)
        log_(line);
}

void WebDoor::start()
{
    log("web door open on http://" + acceptor_.local_endpoint().address().to_string() + ":" + std::to_string(port())
        + "/");
    accept_next();
}

void WebDoor::stop()
{
    if (stopped_)
        return;
    stopped_ = true;
    asio::error_code ignored;
    acceptor_.close(ignored);
    accept_retry_.cancel();
    // Emptied before the loop: each close() calls forget(), which then erases from the empty map
    // rather than the one being walked.
    const auto open = std::exchange(visitors_, {});
    for (const auto& [raw, visitor] : open)
        visitor->close();
}

void WebDoor::accept_next()
{
    acceptor_.async_accept([this](const asio::error_code& ec, tcp::socket socket) { on_accept(ec, std::move(socket)); });
}

void WebDoor::on_accept(const asio::error_code& ec, tcp::socket socket)
{
    // operation_aborted comes from closing the acceptor in stop().
    if (stopped_ || ec == asio::error::operation_aborted)
        return;
    if (ec) {
        // Out of descriptors the listening socket stays readable: accepting again at once would spin.
        if (ec != asio::error::connection_aborted)
            summary_.note("web door: pauses in accepting", "web door: cannot accept a connection: " + ec.message());
        accept_retry_.expires_after(kAcceptRetryDelay);
        accept_retry_.async_wait([this](const asio::error_code& waited) {
            if (!waited && !stopped_)
                accept_next();
        });
        return;
    }
    // The next accept is armed before this socket is handled, so a refusal below still leaves the
    // door listening.
    accept_next();
    asio::error_code error;
    const tcp::endpoint peer = socket.remote_endpoint(error);
    // The socket closes as it goes out of scope.
    if (error || !peer.address().is_v4())
        return;
    const asio::ip::address_v4 address = peer.address().to_v4();
    const bool proxy = from_trusted_proxy(address);
    // operator[] makes a zero entry for a new address; a refusal erases it, so the map holds only
    // addresses with open visitors.
    std::size_t& from_address = visitors_per_address_[address.to_uint()];
    // With kWebPendingPerAddress visitors already open from one address, its next connection is
    // refused; a trusted proxy meets only the total bound, though its count still rises and falls.
    if (visitors_.size() >= kWebPendingMax || (!proxy && from_address >= kWebPendingPerAddress)) {
        summary_.note("web door: connections closed, too many requests at once",
            "web door: closing a connection from " + address.to_string() + ": too many requests at once");
        if (from_address == 0)
            visitors_per_address_.erase(address.to_uint());
        return;
    }
    ++from_address;
    auto visitor = std::make_shared<Visitor>(*this, std::move(socket), peer, proxy);
    visitors_.emplace(visitor.get(), visitor);
    visitor->start();
}

bool WebDoor::from_trusted_proxy(const asio::ip::address_v4& address) const
{
    return std::any_of(trusted_proxies_.begin(), trusted_proxies_.end(), [&](const asio::ip::network_v4& network) {
        return (address.to_uint() & network.netmask().to_uint()) == network.network().to_uint();
    });
}

void WebDoor::forget(Visitor& visitor)
{
    // Undoes the count on_accept added, erasing it at zero.
    const auto found = visitors_per_address_.find(visitor.peer().address().to_v4().to_uint());
    if (found != visitors_per_address_.end() && --found->second == 0)
        visitors_per_address_.erase(found);
    visitors_.erase(&visitor);
}

std::string WebDoor::answer(Visitor& visitor, const HttpParse& parse)
{
    const HttpRequest& request = parse.request;
    const std::string_view path = std::string_view(request.target).substr(0, request.target.find('?'));
    // The path is checked before the method, so any method on an unknown path gets 404 and a
    // non-GET on a known one gets 405.
    if (path != kPagePath && path != kRoomPath)
        return Status(404, "Not Found", "Only the room's page is served here.\n");
    if (request.method != "GET")
        return Status(405, "Method Not Allowed", "Only GET is served here.\n", "Allow: GET\r\n");
    if (path == kPagePath)
        return page_response_;
    Upgrade upgrade = CheckUpgrade(request);
    if (!upgrade.accepted)
        return upgrade.response;
    const auto origins = FieldValues(request, "Origin");
    // A direct connection counts as http; only a trusted proxy's X-Forwarded-Proto may say https.
    const std::string scheme = visitor.from_proxy() ? ForwardedScheme(request) : "http";
    const std::string_view host = FieldValues(request, "Host").front();
    // Two or more Origin fields are refused outright; none at all passes.
    if (origins.size() > 1 || (origins.size() == 1 && !OriginAllowed(origins.front(), host, scheme, web_.origins))) {
        summary_.note("web door: WebSockets refused, from a page of another origin",
            "web door: refused a WebSocket from a page of " + Shown(origins.front()) + " (the door is " + scheme
                + "://" + Shown(host) + "; --web-origin names others)");
        return Status(403, "Forbidden", "Only the room's own page may open its WebSocket.\n");
    }
    open(visitor, parse, std::move(upgrade.response));
    return {};
}

// The address is known only now that the request is read: behind a trusted proxy it is the one
// the proxy saw, and the proxy's own is never counted. Loopback is held to every limit here, as
// anything on the internet may reach the door through a local tunnel that is not named a proxy.
void WebDoor::open(Visitor& visitor, const HttpParse& parse, std::string accept_reply)
{
    const tcp::endpoint peer = visitor.peer();
    // Bytes that came after the head in the same reads, such as frames sent right behind the
    // request, go to the session so none are lost.
    const std::string early = visitor.request().substr(parse.head_bytes);
    const std::string via = peer.address().to_string() + ":" + std::to_string(peer.port());
    asio::ip::address_v4 address = peer.address().to_v4();
    std::string shown = via + " (web)";
    std::string refusal;
    // X-Forwarded-For is read only from a trusted proxy; from anyone else the TCP peer's address
    // stands.
    const std::optional<std::string> forwarded = visitor.from_proxy() ? LastForwardedFor(parse.request) : std::nullopt;
    if (forwarded) {
        const ForwardedAddress reported = ParseForwardedAddress(*forwarded);
        if (reported.kind == ForwardedAddress::Kind::IPv4) {
            address = reported.address;
            shown = address.to_string() + " (web, via " + via + ")";
        } else {
            refusal = RefusalLine(reported.kind);
            summary_.note("web door: members refused, their proxy's address for them not IPv4",
                "web door: refused " + Shown(*forwarded) + " (via " + via + "): not an IPv4 address");
        }
    } else if (address.is_loopback() && !options_.limit_loopback && !told_loopback_) {
        // Said once per door, the first time a loopback peer comes without a proxy while loopback
        // limits are not asked for.
        told_loopback_ = true;
        log("web door: " + address.to_string() + " is no --web-trusted-proxy, so its members are held to every "
            "per-address limit, loopback or not; this is said once");
    }
    // Refuses, counts nothing and has an empty budget; it stands when the forwarded address was
    // refused, in which case Admission is never asked.
    Admission::Verdict verdict{false, InputBudget{TokenBucket(0, 0)}, {}, false};
    if (refusal.empty()) {
        verdict = admission_.admit(address, false);
        refusal = verdict.refusal;
    } else {
        address = {};
    }
    tcp::socket socket = visitor.release();
    // Only admitted members are watched for a dead peer.
    if (verdict.admitted)
        WatchForDeadPeer(socket, std::chrono::seconds(options_.dead_peer_seconds));
    auto session = std::make_shared<WebSession>(holder_, std::move(socket), address, std::move(shown), verdict.budget,
        options_.max_queue_bytes, std::move(accept_reply), early);
    // The holder learns both whether the member was admitted and whether Admission counted it.
    holder_.adopt(session, verdict.admitted, verdict.counted);
    if (verdict.admitted)
        room_.welcome(session);
    else
        session->refuse(std::make_shared<const Payload>(Line(refusal), gauge_), Windows1252ToUtf8(Cleaned(refusal)));
}

}  // namespace velmora::web
