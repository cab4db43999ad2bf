// The door the Windows client comes in by: takes in TCP connections, asks the admission who may
// join, makes each one admitted a member of the room, holds every connection until its socket is
// closed, writes what is queued once a turn, keeps all queues within the memory bound, and
// reports statistics. Another door's connections (a browser's, once its handshake is read) are
// held here too, so that the bound, the statistics and the shutdown cover every member alike.
#pragma once

#include "admission.h"
#include "counters.h"
#include "log_summary.h"
#include "room.h"
#include "server_options.h"
#include "session.h"

#include <asio.hpp>

#include <array>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

namespace velmora {

class TcpDoor final : public SessionHost {
public:
    // Binds and listens at once, so a failure to listen throws here rather than later.
    TcpDoor(asio::io_context& io, const ServerOptions& options, Room& room, Admission& admission, Counters& counters,
        LogSummary& summary, std::shared_ptr<MemoryGauge> gauge, LogSink log);
    TcpDoor(const TcpDoor&) = delete;
    TcpDoor& operator=(const TcpDoor&) = delete;

    unsigned short port() const;
    void start();
    // Connections open now, members, leaving members and those turned away alike.
    std::size_t connections() const { return connections_.size(); }
    // Holds another door's connection from now on until its socket is closed; admitted, it is
    // released from the admission then, against its address too when `counted`.
    void adopt(ConnectionPtr connection, bool admitted, bool counted);
    // Stops accepting, tells every member the server is stopping and lets each leave within the
    // bound; `stopped` is called once the last connection is closed.
    void stop(std::function<void()> stopped);
    bool stopping() const { return stopped_; }

    asio::io_context& io() override { return io_; }
    MemoryGauge& gauge() override { return *gauge_; }
    std::array<char, kReadChunkBytes>& read_buffer() override { return read_buffer_; }
    void schedule_flush(ConnectionPtr connection) override;
    void on_queued() override;
    void on_read(std::size_t bytes) override;
    void on_written(std::size_t bytes) override { counters_.bytes_out += bytes; }
    void on_throttled(const Connection& connection) override;
    void on_closed(const Connection& connection) override;

private:
    struct Held {
        ConnectionPtr connection;
        // Let in, so it counts against --max-clients, and against its address when counted, until
        // it is closed.
        bool admitted = false;
        bool counted = false;
    };

    void accept_next();
    void on_accept(asio::error_code ec, asio::ip::tcp::socket socket);
    void take(asio::ip::tcp::socket socket);
    void pause_accepting(const asio::error_code& ec);
    void resume_accepting();
    void flush_all();
    void keep_within_memory_bound();
    void schedule_sweep();
    void schedule_stats();
    void log(const std::string& line) const;

    asio::io_context& io_;
    const ServerOptions& options_;
    Room& room_;
    Admission& admission_;
    Counters& counters_;
    Counters reported_;
    LogSummary& summary_;
    std::shared_ptr<MemoryGauge> gauge_;
    LogSink log_;
    asio::ip::tcp::acceptor acceptor_;
    asio::steady_timer accept_retry_;
    asio::steady_timer stats_timer_;
    asio::steady_timer sweep_timer_;
    bool accept_paused_ = false;
    bool accept_retry_armed_ = false;
    bool stopped_ = false;
    std::function<void()> on_stopped_;
    std::unordered_map<const Connection*, Held> connections_;
    std::vector<ConnectionPtr> to_flush_;
    bool flush_posted_ = false;
    std::array<char, kReadChunkBytes> read_buffer_;
};

}  // namespace velmora
