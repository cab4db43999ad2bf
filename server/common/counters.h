// What the server has counted since it started, listed once for both the statistics line of the
// log (what changed since the last one) and the metrics page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velmora {

struct Counters {
    std::uint64_t messages_in = 0;
    std::uint64_t bytes_in = 0;
    std::uint64_t messages_out = 0;
    std::uint64_t bytes_out = 0;
    std::uint64_t throttled = 0;
    std::uint64_t cut_at_queue_cap = 0;
    std::uint64_t cut_for_memory = 0;
    std::uint64_t rejected_full = 0;
    std::uint64_t rejected_per_address = 0;
    std::uint64_t rejected_too_fast = 0;
    std::uint64_t rejected_banned = 0;
    std::uint64_t accept_pauses = 0;
    std::uint64_t lost_between_servers = 0;
    std::uint64_t frames_dropped = 0;
    std::uint64_t servers_refused = 0;
    std::uint64_t history_dropped = 0;
};

// Where a counter stands in the statistics line.
enum class CounterGroup { In, Out, Trouble, Rejected, BetweenServers, Record };

struct CounterInfo {
    std::uint64_t Counters::*field;
    CounterGroup group;
    // As the line counts it: "1 message" and "2 messages"; the same word twice when it does not change.
    const char* one;
    const char* many;
    // Its metric: a counter family (NAME_total), with one label value where the family has several.
    const char* family;
    const char* help;
    const char* label_value;
};

// Every counter, in the order the line and the page list them; the members of a family together.
extern const CounterInfo kCounterInfo[];
extern const std::size_t kCounterCount;

// The label that tells a family's counters apart.
constexpr char kCounterLabel[] = "reason";

// "stats: 2 members; in 1 message, 5 bytes; out ...": what changed between `before` and `now`.
std::string StatsLine(const Counters& now, const Counters& before, std::size_t members, std::size_t queued_bytes);

}  // namespace velmora
