/*
 * Runs the accept loop and the per-connection exchange behind ExchangeServer. on_accept counts
 * each new socket against the total and against its peer's key. It then either turns the socket
 * away with a one-shot reply or wraps it in a Connection, which connections_ and its own queued
 * handlers keep alive. A Connection reads until answer returns a reply or the byte limit is hit,
 * writes the reply, half-closes and drains. Its one timer is re-armed at each phase, and close()
 * reports back through forget(), which keeps per_peer_ and connections_ in step.
 */
#include "exchange_server.h"

#include "server_limits.h"

#include <sys/socket.h>

#include <algorithm>
#include <utility>

namespace velmora {

namespace {

// Whom a connection counts against: its address, or on the machine's own socket its user.
std::string PeerOf(asio::ip::tcp::socket& socket)
{
    asio::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    // A failed lookup, such as a peer already gone, puts the connection under one shared fixed key
    // instead of failing the accept.
    return ec ? std::string("an unknown address") : peer.address().to_string();
}

std::string PeerOf(asio::local::stream_protocol::socket& socket)
{
    // SO_PEERCRED gives the uid of the process at the other end, so all of one user's connections
    // share a single per-peer count.
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return "an unknown user";
    return "uid " + std::to_string(credentials.uid);
}

}  // namespace

template <typename Protocol>
class ExchangeServer<Protocol>::Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(ExchangeServer& owner, Socket socket, std::string peer)
        : owner_(owner), socket_(std::move(socket)), deadline_(socket_.get_executor()), peer_(std::move(peer))
    {
    }

    const std::string& peer() const { return peer_; }

    void start()
    {
        // The request timeout runs from acceptance across all reads, not per read, so a peer
        // trickling one byte at a time still reaches it.
        arm(owner_.limits_.request_timeout, &Connection::on_request_late);
        read_more();
    }

    // Closes the socket; handlers still queued find the connection closed and do nothing.
    void close()
    {
        if (closed_)
            return;
        closed_ = true;
        asio::error_code ignored;
        socket_.close(ignored);
        deadline_.cancel();
        // forget drops the server's shared_ptr; the object lives on while any queued handler still
        // holds self.
        owner_.forget(this);
    }

private:
    using Expiry = void (Connection::*)();

    void arm(std::chrono::steady_clock::duration timeout, Expiry on_expiry)
    {
        // expires_after cancels any pending wait on this timer, whose handler then gets
        // operation_aborted and does nothing, so each arm replaces the previous phase's deadline.
        deadline_.expires_after(timeout);
        deadline_.async_wait([self = this->shared_from_this(), on_expiry](const asio::error_code& ec) {
            if (!ec && !self->closed_)
                ((*self).*on_expiry)();
        });
    }

    // Reads no further than the limit: a request not whole by then is too long.
    void read_more()
    {
        // Example: with request_max_bytes 8192 and 8000 bytes held, at most 192 are asked for, so
        // request_ never grows past the limit.
        const std::size_t room = owner_.limits_.request_max_bytes - request_.size();
        socket_.async_read_some(asio::buffer(chunk_.data(), std::min(room, chunk_.size())),
            [self = this->shared_from_this()](const asio::error_code& ec, std::size_t bytes) {
                self->on_read(ec, bytes);
            });
    }

    void on_read(const asio::error_code& ec, std::size_t bytes)
    {
        // replying_ matters after on_request_late: its cancel completes the pending read with an
        // error, which must not close the connection while the late reply is being written.
        if (closed_ || replying_)
            return;
        if (ec) {
            close();
            return;
        }
        request_.append(chunk_.data(), bytes);
        if (auto reply = owner_.replies_.answer(request_, socket_))
            send(std::move(*reply));
        else if (request_.size() >= owner_.limits_.request_max_bytes)
            send(owner_.replies_.too_long);
        else
            read_more();
    }

    void on_request_late()
    {
        if (owner_.replies_.too_slow.empty()) {
            close();
            return;
        }
        // The read waiting for the request ends, so that only the reply's read follows.
        asio::error_code ignored;
        socket_.cancel(ignored);
        send(owner_.replies_.too_slow);
    }

    void send(std::string reply)
    {
        replying_ = true;
        // reply_ keeps the bytes alive for the whole async_write, since asio::buffer only points
        // at them.
        reply_ = std::move(reply);
        // This replaces the request deadline: a peer that does not take the reply within
        // reply_timeout is closed.
        arm(owner_.limits_.reply_timeout, &Connection::close);
        asio::async_write(socket_, asio::buffer(reply_),
            [self = this->shared_from_this()](const asio::error_code& ec, std::size_t) { self->on_sent(ec); });
    }

    // Closing while the peer's bytes wait unread would reset the connection, and the peer could lose
    // the reply; so the sending side is shut and what else comes is read and dropped until the end.
    void on_sent(const asio::error_code& ec)
    {
        if (closed_)
            return;
        asio::error_code shut;
        if (!ec)
            socket_.shutdown(asio::socket_base::shutdown_send, shut);
        if (ec || shut) {
            close();
            return;
        }
        // The peer has its reply: it gets no longer to close than it had to ask.
        arm(owner_.limits_.request_timeout, &Connection::close);
        drain();
    }

    void drain()
    {
        // chunk_ is reused here because no more request bytes are kept; what arrives is dropped,
        // and end of stream or any error closes.
        socket_.async_read_some(asio::buffer(chunk_),
            [self = this->shared_from_this()](const asio::error_code& ec, std::size_t) {
                if (self->closed_)
                    return;
                if (ec)
                    self->close();
                else
                    self->drain();
            });
    }

    ExchangeServer& owner_;
    Socket socket_;
    asio::steady_timer deadline_;
    std::string peer_;
    std::array<char, kExchangeReadChunkBytes> chunk_;
    std::string request_;
    std::string reply_;
    bool replying_ = false;
    bool closed_ = false;
};

template <typename Protocol>
ExchangeServer<Protocol>::ExchangeServer(Acceptor acceptor, ExchangeLimits limits, Replies replies, LogSink log,
    std::string name)
    : acceptor_(std::move(acceptor)), accept_retry_(acceptor_.get_executor()), limits_(limits),
      replies_(std::move(replies)), log_(std::move(log)), name_(std::move(name))
{
    accept_next();
}

template <typename Protocol>
ExchangeServer<Protocol>::~ExchangeServer()
{
    stop();
}

template <typename Protocol>
void ExchangeServer<Protocol>::stop()
{
    if (stopped_)
        return;
    stopped_ = true;
    asio::error_code ignored;
    acceptor_.close(ignored);
    accept_retry_.cancel();
    // The map is moved out first: each close() calls forget(), which would otherwise erase from
    // the map being iterated, and the local copy keeps every Connection alive until its close()
    // returns.
    const auto open = std::exchange(connections_, {});
    for (const auto& [raw, connection] : open)
        connection->close();
}

template <typename Protocol>
void ExchangeServer<Protocol>::accept_next()
{
    // The handler captures this without ownership; stop() closing the acceptor ends it with
    // operation_aborted, and on_accept then returns.
    acceptor_.async_accept([this](const asio::error_code& ec, Socket socket) { on_accept(ec, std::move(socket)); });
}

template <typename Protocol>
void ExchangeServer<Protocol>::on_accept(const asio::error_code& ec, Socket socket)
{
    if (ec == asio::error::operation_aborted || stopped_)
        return;
    if (ec) {
        // Out of descriptors or memory, accepting again at once would spin; the pause lets some free.
        if (ec != asio::error::connection_aborted)
            log_(name_ + ": cannot accept a connection: " + ec.message() + "; trying again shortly");
        accept_retry_.expires_after(kAcceptRetryDelay);
        accept_retry_.async_wait([this](const asio::error_code& waited) {
            if (!waited)
                accept_next();
        });
        return;
    }
    std::string peer = PeerOf(socket);
    // operator[] inserts a zero count for a new peer; turn_away erases it again so that refused
    // peers leave no entry behind.
    const bool peer_full = per_peer_[peer] >= limits_.max_per_peer;
    // Example: with max_per_peer 4 and four open from one peer, a fifth from it gets the per-peer
    // reply, while other peers are still taken up to max_connections.
    if (peer_full || connections_.size() >= limits_.max_connections) {
        turn_away(std::move(socket), peer, peer_full);
    } else {
        turning_away_ = false;
        ++per_peer_[peer];
        auto connection = std::make_shared<Connection>(*this, std::move(socket), std::move(peer));
        connections_.emplace(connection.get(), connection);
        connection->start();
    }
    accept_next();
}

template <typename Protocol>
void ExchangeServer<Protocol>::turn_away(Socket socket, const std::string& peer, bool peer_full)
{
    if (!turning_away_)
        log_(name_ + ": " + (peer_full ? std::to_string(limits_.max_per_peer) + " connections from " + peer
                                       : std::to_string(limits_.max_connections) + " connections")
            + " at once; closing more until one ends");
    turning_away_ = true;
    const std::string& reply = peer_full ? replies_.too_many_from_peer : replies_.too_many;
    asio::error_code ignored;
    if (!reply.empty()) {
        socket.non_blocking(true, ignored);
        // One non-blocking write_some sends what fits in the socket buffer now; any shortfall or
        // error is ignored, so a refused peer cannot stall the loop.
        socket.write_some(asio::buffer(reply), ignored);
    }
    socket.close(ignored);
    if (per_peer_[peer] == 0)
        per_peer_.erase(peer);
}

template <typename Protocol>
void ExchangeServer<Protocol>::forget(Connection* connection)
{
    const auto peer = per_peer_.find(connection->peer());
    // The count was raised in on_accept; reaching zero erases the key, so per_peer_ holds only
    // peers with connections open.
    if (peer != per_peer_.end() && --peer->second == 0)
        per_peer_.erase(peer);
    connections_.erase(connection);
}

// Both socket kinds are instantiated here, since the member definitions are in this file only.
template class ExchangeServer<asio::ip::tcp>;
template class ExchangeServer<asio::local::stream_protocol>;

}  // namespace velmora
