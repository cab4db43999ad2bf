// The web door (--web): GET / is the room's page, GET /room its WebSocket endpoint, and every other
// request gets its status and the connection closes. A request is read whole before anything is
// decided; then the browser's Origin is checked, its address is known (the peer's, or the one a
// trusted proxy reports), and the admission decides as it does for the TCP door. A member's
// connection is then held by the TCP door like the Windows client's (web_session.h). Requests are
// bounded in size, in time and in number, in all and per address (kWeb* in server_limits.h).
#pragma once

#include "admission.h"
#include "log_sink.h"
#include "log_summary.h"
#include "payload.h"
#include "room.h"
#include "server_options.h"
#include "tcp_door.h"

#include <asio.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmora::web {

struct HttpParse;

class WebDoor {
public:
    // Listens at once, so a failure to listen throws std::system_error here rather than later.
    WebDoor(asio::io_context& io, const WebOptions& web, const ServerOptions& options, Room& room, Admission& admission,
        TcpDoor& holder, LogSummary& summary, std::shared_ptr<MemoryGauge> gauge, LogSink log);
    ~WebDoor();
    WebDoor(const WebDoor&) = delete;
    WebDoor& operator=(const WebDoor&) = delete;

    unsigned short port() const;
    void start();
    // Stops accepting and closes every connection whose request is still coming or whose reply is
    // still going; members are the room's to end, as the server stops.
    void stop();

private:
    class Visitor;
    using VisitorPtr = std::shared_ptr<Visitor>;

    void accept_next();
    void on_accept(const asio::error_code& ec, asio::ip::tcp::socket socket);
    bool from_trusted_proxy(const asio::ip::address_v4& address) const;
    // What a whole request gets: a reply, or for a WebSocket let in, nothing (it is handed on).
    std::string answer(Visitor& visitor, const HttpParse& parse);
    void open(Visitor& visitor, const HttpParse& parse, std::string accept_reply);
    void forget(Visitor& visitor);
    void log(const std::string& line) const;

    asio::io_context& io_;
    const WebOptions& web_;
    const ServerOptions& options_;
    Room& room_;
    Admission& admission_;
    TcpDoor& holder_;
    LogSummary& summary_;
    std::shared_ptr<MemoryGauge> gauge_;
    LogSink log_;
    std::vector<asio::ip::network_v4> trusted_proxies_;
    asio::ip::tcp::acceptor acceptor_;
    asio::steady_timer accept_retry_;
    bool stopped_ = false;
    bool told_loopback_ = false;
    // Made once: every browser is sent the same bytes.
    std::string page_response_;
    std::unordered_map<const Visitor*, VisitorPtr> visitors_;
    std::unordered_map<std::uint32_t, std::size_t> visitors_per_address_;
};

}  // namespace velmora::web
