// Joins this server's room to the same room on every other server connected to the same NATS
// cluster: the server's events out as frames on the room's subject, the other servers' frames in
// through the mirror of their members, names held in the room's bucket, and the operator's bans
// and mutes kept there for every server. It sees the room only as a listener and a roster.
#pragma once

#include "counters.h"
#include "log_summary.h"
#include "name_registry.h"
#include "nats_connection.h"
#include "remote_servers.h"
#include "room_bucket.h"
#include "room_history.h"
#include "room_link.h"
#include "room_rules.h"
#include "room_topic.h"
#include "rule_book.h"

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velmora {

class NatsBridge final : public RoomLink, private RemoteServersHost {
public:
    // Connects and opens the room's bucket, waiting a bounded time; throws std::runtime_error
    // with a reason a person can act on.
    NatsBridge(asio::io_context& io, RemoteListener& room, const RosterView& roster, const NatsOptions& options,
        LogSummary& summary, Counters& counters, LogSink log);

    // The operator's list is kept in the room's bucket from now on, for every server.
    void share(RuleBook& book);
    // The room's topic is kept in its bucket from now on; `current` is this server's, for a bucket
    // without one. What the room hands its topic to.
    TopicStore* share_topic(const std::string& current);
    // The room's record is kept in its stream from now on, and `copy` filled from it.
    void keep_history(History& copy);
    // On the event loop: subscribe, tell the others who is here, and keep the heartbeat.
    void start();
    // On the event loop: the others are told this server's members have all left, and the worker
    // is told to stop.
    void stop();
    // Once the event loop has ended: waits for the workers, whose tasks use the bucket.
    void finish();

    bool connected() const override { return nats_.connected(); }
    const std::string& server_id() const override { return server_id_; }
    void publish(const RoomEvent& event) override;
    void claim_name(const std::string& name, std::uint64_t member, std::function<void(NameClaim)> done) override;
    void release_name(const std::string& name, std::uint64_t member) override;
    std::uint64_t next_guest() override;
    const RemoteNames& remote_names() const override { return remote_.names(); }

private:
    std::vector<std::string> local_names() const override { return roster_.local_names(); }
    std::size_t local_count() const override { return roster_.size(); }
    std::vector<std::pair<std::string, std::string>> local_away() const override { return roster_.away_names(); }

    void schedule_chores();
    void each_second();
    void reserve_next_block();
    void log(const std::string& line) const;

    asio::io_context& io_;
    RemoteListener& room_;
    const RosterView& roster_;
    LogSummary& summary_;
    LogSink log_;
    std::string server_id_;
    std::string subject_;
    NatsConnection nats_;
    RoomBucket bucket_;
    NameRegistry names_;
    RemoteServers remote_;
    std::vector<std::unique_ptr<RoomRules>> rules_;
    std::unique_ptr<StreamHistory> history_;
    std::unique_ptr<RoomTopic> topic_;
    asio::steady_timer chores_;

    // Only on the event loop.
    bool stopped_ = false;
    std::uint64_t seq_ = 0;
    std::uint64_t publish_failures_ = 0;
    std::uint64_t next_guest_ = 0;
    std::uint64_t block_end_ = 0;
    std::uint64_t spare_block_ = 0;  // the first number of a block reserved ahead, or 0
    bool reserving_ = false;
    std::chrono::steady_clock::time_point reserve_retry_at_;
    bool overrun_logged_ = false;
    // Names let go while NATS could not take it: tried again once a second.
    std::vector<std::pair<std::string, std::uint64_t>> unreleased_;
};

}  // namespace velmora
