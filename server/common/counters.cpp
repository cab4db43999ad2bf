/*
 * Keeps one table describing every counter and builds the log's statistics line from it. StatsLine
 * asks Told for each group in turn. Told walks the table in order, keeps one group's entries,
 * reads each field in two snapshots and words the difference with Counted. The member count and
 * queued bytes passed in are shown as they stand, not as differences.
 */
#include "counters.h"

#include "lines.h"

namespace velmora {

// Each of the sixteen Counters fields appears once, and its place here sets its place within its
// group on the line. Entries sharing a family (members cut, connections rejected) stand together
// and differ only in label_value; every other entry has a null one.
const CounterInfo kCounterInfo[] = {
    {&Counters::messages_in, CounterGroup::In, "message", "messages", "velmora_messages_in", "Messages read from members",
        nullptr},
    {&Counters::bytes_in, CounterGroup::In, "byte", "bytes", "velmora_bytes_in", "Bytes read from members", nullptr},
    {&Counters::messages_out, CounterGroup::Out, "message", "messages", "velmora_messages_out",
        "Messages queued for members", nullptr},
    {&Counters::bytes_out, CounterGroup::Out, "byte", "bytes", "velmora_bytes_out", "Bytes sent to members", nullptr},
    {&Counters::throttled, CounterGroup::Trouble, "throttled", "throttled", "velmora_throttled",
        "Times a member went past its input budget", nullptr},
    {&Counters::cut_at_queue_cap, CounterGroup::Trouble, "cut at the queue cap", "cut at the queue cap",
        "velmora_members_cut", "Members disconnected for what waited for them", "queue_cap"},
    {&Counters::cut_for_memory, CounterGroup::Trouble, "cut for memory", "cut for memory", "velmora_members_cut",
        "Members disconnected for what waited for them", "memory"},
    {&Counters::rejected_full, CounterGroup::Rejected, "server full", "server full", "velmora_connections_rejected",
        "Connections refused, by reason", "full"},
    {&Counters::rejected_per_address, CounterGroup::Rejected, "per address", "per address",
        "velmora_connections_rejected", "Connections refused, by reason", "per_address"},
    {&Counters::rejected_too_fast, CounterGroup::Rejected, "too often", "too often", "velmora_connections_rejected",
        "Connections refused, by reason", "too_fast"},
    {&Counters::rejected_banned, CounterGroup::Rejected, "banned", "banned", "velmora_connections_rejected",
        "Connections refused, by reason", "banned"},
    {&Counters::accept_pauses, CounterGroup::Trouble, "accept pause", "accept pauses", "velmora_accept_pauses",
        "Times accepting paused for want of descriptors", nullptr},
    {&Counters::history_dropped, CounterGroup::Record, "line dropped from the record", "lines dropped from the record",
        "velmora_history_dropped", "Lines the room's record could not take", nullptr},
    {&Counters::lost_between_servers, CounterGroup::BetweenServers, "message lost between servers",
        "messages lost between servers", "velmora_messages_lost_between_servers",
        "Messages of other servers found missing", nullptr},
    {&Counters::frames_dropped, CounterGroup::BetweenServers, "frame dropped", "frames dropped", "velmora_frames_dropped",
        "Frames from the room's subject dropped as malformed, forged or too many", nullptr},
    {&Counters::servers_refused, CounterGroup::BetweenServers, "server refused", "servers refused",
        "velmora_servers_refused", "Servers heard of while the room had as many as it tracks", nullptr},
};
// Counted from the array's size, so it follows the table as entries are added or removed.
const std::size_t kCounterCount = sizeof kCounterInfo / sizeof kCounterInfo[0];

namespace {

// The group's counters as the line tells them, each what changed since `before`.
std::string Told(CounterGroup group, const Counters& now, const Counters& before, std::uint64_t* total = nullptr)
{
    std::string text;
    for (std::size_t i = 0; i < kCounterCount; ++i) {
        const CounterInfo& info = kCounterInfo[i];
        if (info.group != group)
            continue;
        // Reads the field through its member pointer in both snapshots. With `before` taken
        // earlier, this is what the counter gained: 120 then 125 bytes in gives 5.
        const std::uint64_t changed = now.*info.field - before.*info.field;
        if (total)
            *total += changed;
        // The comma comes only before the second and later entries. Counted groups digits and uses
        // the singular only for exactly 1, e.g. "1 message, 9,975 bytes".
        text += (text.empty() ? "" : ", ") + Counted(changed, info.one, info.many);
    }
    return text;
}

}  // namespace

std::string StatsLine(const Counters& now, const Counters& before, std::size_t members, std::size_t queued_bytes)
{
    // Told only adds to the total, so it starts at zero.
    std::uint64_t rejected = 0;
    // Worked out before the long expression, because the operands of a chain of + are evaluated in
    // no fixed order. Otherwise Counted(rejected, ...) could read the sum before Told had filled
    // it.
    const std::string reasons = Told(CounterGroup::Rejected, now, before, &rejected);
    // The rejected total leads its reasons, e.g. "rejected 3 connections (1 server full, 2 per
    // address, 0 too often, 0 banned)".
    return "stats: " + Counted(members, "member", "members") + "; in " + Told(CounterGroup::In, now, before) + "; out "
        + Told(CounterGroup::Out, now, before) + "; " + Told(CounterGroup::Trouble, now, before) + "; queues hold "
        + Counted(queued_bytes, "byte", "bytes") + "; rejected " + Counted(rejected, "connection", "connections") + " ("
        + reasons + "); " + Told(CounterGroup::BetweenServers, now, before) + "; "
        + Told(CounterGroup::Record, now, before);
}

}  // namespace velmora
