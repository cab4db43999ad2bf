// A list of address rules (bans or mutes) as the room's bucket records them (docs/protocol.md, "The
// room's bucket"): a key "<prefix><range>" for each ("ban.192.0.2.0/24", "mute.192.0.2.7"),
// holding the rule's record. A watcher on those keys applies what any server gives or lifts within
// moments, so the bucket is the record and each server's file its copy. Every record is checked
// like a frame between servers before it is believed. Changes travel in batches both ways: what the
// watcher finds waiting is applied at once, and what this server gives or lifts in one turn of the
// event loop is written by one task of a worker of its own.
#pragma once

#include "log_summary.h"
#include "room_bucket.h"
#include "rule_book.h"
#include "worker.h"

#include <asio.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct __kvWatcher;

namespace velmora {

class RoomRules final : public RuleSharing {
public:
    RoomRules(asio::io_context& io, RoomBucket& bucket, RuleBook& book, LogSummary& summary, LogSink log);
    ~RoomRules();
    RoomRules(const RoomRules&) = delete;
    RoomRules& operator=(const RoomRules&) = delete;

    // Watches the bucket's keys from a thread of its own: the watcher's calls wait on NATS.
    void start();
    void stop();

    // Rules given or lifted here, for the bucket; tried again while NATS cannot take them.
    void share(const std::vector<AddressRule>& rules) override;
    void lift(const std::vector<AddressRange>& ranges) override;

private:
    struct Change {
        std::string key;
        bool removed = false;
        std::string record;
        std::uint64_t revision = 0;
        // As the watcher read it: the range its key names and, for a record, the rule; or why not.
        std::optional<AddressRange> range;
        std::optional<AddressRule> rule;
        std::string why;
    };
    using Changes = std::vector<Change>;

    void watch();
    // Off the event loop: what the change says, checked.
    void read(Change& change) const;
    void apply(const Changes& changes);
    void settle(const Changes& first);
    void queue(Change change);
    void write_queued();
    // Once a second while there is work: what NATS could not take is tried again, and the marker of
    // a lifted rule goes once every server has had time to see it.
    void schedule();
    void tick();
    std::string key(const AddressRange& range) const;

    asio::io_context& io_;
    asio::steady_timer retry_timer_;
    RoomBucket& bucket_;
    RuleBook& book_;
    LogSummary& summary_;
    LogSink log_;
    const std::string prefix_;
    // Only on the event loop: the revision of each rule's record as last seen, what waits to be
    // written in this turn, and what NATS could not take yet.
    std::map<std::string, std::uint64_t> revisions_;
    Changes queued_;
    bool write_posted_ = false;
    Changes unsent_;
    struct Marker {
        std::string key;
        std::uint64_t revision;
        std::chrono::steady_clock::time_point due;
    };
    std::vector<Marker> markers_;
    bool scheduled_ = false;
    bool stopped_ = false;

    Worker writer_{kRuleWriterQueueMax};
    std::atomic<__kvWatcher*> watcher_{nullptr};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace velmora
