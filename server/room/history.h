// What was said before a newcomer came: the room keeps its members' text and actions and the
// operator's notices, as it told them, for its newcomers and for /history (docs/protocol.md,
// "History"). The room holds its own copy, bounded in lines, bytes and age; a store keeps the
// record beyond it: a file on a server alone, a stream of the room across servers.
#pragma once

#include "counters.h"
#include "kept_line.h"
#include "log_summary.h"

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace velmora {

struct HistoryBounds {
    // Lines each newcomer is shown; 0 turns history off: nothing is kept.
    std::size_t shown = 0;
    std::chrono::seconds keep{0};
    // The record's own bounds; past them the oldest lines go.
    std::size_t max_lines = 0;
    std::size_t max_bytes = 0;
};

// Where the record is kept beyond the room's copy. Its calls never wait: a store does its work off
// the event loop, and a line it cannot take is dropped from the record and counted.
class HistoryStore {
public:
    // This server's own line.
    virtual void keep(const KeptLine& line) = 0;
    // Every line said under the folded name `folded`, or every line when it is empty.
    virtual void purge(const std::string& folded) = 0;
    // Where the record is, for the operator: a file's path, a stream's name.
    virtual std::string where() const = 0;
    // Lines it could not take since the last call: its queue was full, or the disk or NATS failed.
    virtual std::uint64_t take_dropped() = 0;

protected:
    ~HistoryStore() = default;
};

class History {
public:
    History(asio::io_context& io, HistoryBounds bounds, Counters& counters, LogSummary& summary)
        : bounds_(bounds), counters_(counters), summary_(summary), upkeep_(io)
    {
    }

    bool on() const { return bounds_.shown > 0; }
    const HistoryBounds& bounds() const { return bounds_; }
    // From now on the record is kept there too; once a second what it dropped is counted and told.
    void set_store(HistoryStore* store);
    void stop() { upkeep_.cancel(); }

    // A line the room told: kept here, and by the store when it is this server's own.
    void keep(KeptLine line, bool ours);
    // What the store holds, at start, in place of what this copy holds.
    void replace(std::vector<KeptLine> lines);
    // What the stream of several servers holds, read while this copy went on taking lines: a line
    // here that the stream has too (the same words of the same speaker, give or take the servers'
    // clocks) is kept once.
    void merge(std::vector<KeptLine> lines);
    // Every kept line said under one of `names`, whatever its case, or every kept line. With
    // `everywhere`, the store's too; otherwise only this copy (another server purged its record).
    void purge(const std::vector<std::string>& names, bool everywhere);
    void purge_all(bool everywhere);

    // The last `count` kept lines with their times, after a line that says what they are (for a
    // newcomer: what was said before it came) and before a closing line; empty when none are kept.
    // Lines said under the `hidden` names (folded) are left out: those of members the asker ignores.
    std::string shown(std::size_t count, bool newcomer, const std::vector<std::string>& hidden = {}) const;
    // The one line that tells a newcomer the room keeps what is said, and for how long.
    std::string notice() const;
    // Changes whenever what shown() gives may have.
    std::uint64_t generation() const { return generation_; }

    std::size_t lines() const { return lines_.size(); }
    std::size_t bytes() const { return bytes_; }
    std::int64_t oldest_ms() const { return lines_.empty() ? 0 : lines_.front().at_ms; }
    std::string where() const;

private:
    void trim(std::int64_t now_ms);
    void schedule_upkeep();

    HistoryBounds bounds_;
    Counters& counters_;
    LogSummary& summary_;
    asio::steady_timer upkeep_;
    HistoryStore* store_ = nullptr;
    std::deque<KeptLine> lines_;
    std::size_t bytes_ = 0;
    std::uint64_t generation_ = 0;
};

// Now, as the record's times count it: UTC milliseconds since the epoch.
std::int64_t NowMs();

}  // namespace velmora
