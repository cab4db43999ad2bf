// The room's topic in its bucket (key `topic`; an empty value: none), for every server: a watcher
// tells this server of a change made on another, and what this server's operator sets is written
// by a worker of its own, tried again while NATS cannot take it. At start the bucket's topic wins;
// a room whose bucket has none takes this server's. Each change is told to the members once: a
// server's own write coming back through the watcher changes nothing.
#pragma once

#include "log_summary.h"
#include "room_bucket.h"
#include "room_link.h"
#include "topic.h"
#include "worker.h"

#include <asio.hpp>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

struct __kvWatcher;

namespace velmora {

class RoomTopic final : public TopicStore {
public:
    // `current`: the topic this server kept, for a bucket without one.
    RoomTopic(asio::io_context& io, RoomBucket& bucket, RemoteListener& room, std::string current, LogSummary& summary,
        LogSink log);
    ~RoomTopic();
    RoomTopic(const RoomTopic&) = delete;
    RoomTopic& operator=(const RoomTopic&) = delete;

    void start();
    void stop();
    void keep(const std::string& topic, bool ours) override;

private:
    struct Seen {
        std::string value;
        std::uint64_t revision;
    };

    void watch();
    void seen(Seen entry);
    void settle(std::optional<Seen> first);
    void write(const std::string& topic);
    void written(std::optional<std::uint64_t> revision);
    void apply(const Seen& entry);

    asio::io_context& io_;
    asio::steady_timer retry_timer_;
    RoomBucket& bucket_;
    RemoteListener& room_;
    std::string current_;
    LogSummary& summary_;
    LogSink log_;
    // Only on the event loop: the newest revision applied or written here, this server's writes
    // under way, the newest entry the watcher brought meanwhile, and a topic NATS could not take.
    bool settled_ = false;
    std::uint64_t known_ = 0;
    std::size_t writing_ = 0;
    std::uint64_t writes_ = 0;
    std::optional<Seen> waiting_;
    std::optional<std::string> unsent_;
    bool stopped_ = false;

    Worker writer_{kRuleWriterQueueMax};
    std::atomic<__kvWatcher*> watcher_{nullptr};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace velmora
