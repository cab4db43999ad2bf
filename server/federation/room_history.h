// The room's record of what was said, across servers: a JetStream stream of the room (docs/
// protocol.md, "History"). Each server writes its own members' lines to it, each under a subject of
// its speaker's folded name, so that a purge of a name is a purge of the stream; and each reads its
// tail when it starts and after a break, so that its copy for newcomers holds what was said on
// every server. Its calls wait on NATS, so a worker of its own makes them, in batches: never the
// event loop, and never the worker that names and bans queue on.
#pragma once

#include "history.h"
#include "log_sink.h"
#include "nats_connection.h"
#include "worker.h"

#include <asio/io_context.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// A line as the stream holds it: "VH1 <at-ms> <kind> <name-length>\n<name><text>". Whoever may
// publish on the room's subjects may write the stream, so what is read back is checked like a
// frame between servers.
std::string EncodeKeptLine(const KeptLine& line);
std::optional<KeptLine> DecodeKeptLine(std::string_view data);

class StreamHistory final : public HistoryStore {
public:
    // `purged` tells the other servers to drop a name's lines (empty: all) from their copies.
    StreamHistory(asio::io_context& io, NatsConnection& nats, const std::string& room, History& copy,
        std::function<void(const std::string& folded)> purged, LogSink log);
    ~StreamHistory();
    StreamHistory(const StreamHistory&) = delete;
    StreamHistory& operator=(const StreamHistory&) = delete;

    // Makes or opens the stream, then fills the copy from its tail.
    void start();
    // The link is back after a break: the copy is filled again, with what others said meanwhile.
    void catch_up();
    void stop();

    void keep(const KeptLine& line) override;
    void purge(const std::string& folded) override;
    std::string where() const override { return "stream " + stream_ + " through NATS"; }
    std::uint64_t take_dropped() override { return dropped_.exchange(0); }

private:
    // On the worker.
    bool open_stream();
    std::vector<KeptLine> tail();
    void write_queued();
    std::string subject_of(const std::string& name) const;

    asio::io_context& io_;
    NatsConnection& nats_;
    History& copy_;
    std::function<void(const std::string&)> purged_;
    LogSink log_;
    const std::string stream_;
    const std::string subject_prefix_;
    // Set on the worker once the stream could be made or opened, or could not be.
    std::atomic<bool> usable_{false};
    std::atomic<bool> refused_{false};
    std::atomic<std::uint64_t> dropped_{0};
    std::mutex queue_mutex_;
    std::vector<KeptLine> queued_;
    bool write_due_ = false;
    Worker worker_{kHistoryWorkerQueueMax};
};

}  // namespace velmora
