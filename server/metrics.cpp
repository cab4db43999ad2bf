/*
 * Turns a MetricsSnapshot into one metrics page: each value is declared through MetricsText as a
 * gauge or a counter with its help text, followed by its samples, and the finished page's text is
 * returned. Gauges carry the room's present sizes and counters the running totals from Counters.
 * Two counters are split into several samples told apart by a "reason" label. The NATS link gauge
 * is written only when the snapshot holds a link state.
 */
#include "metrics.h"

#include "metrics_text.h"

namespace velmora {

namespace {

// The declaration goes immediately before its one unlabelled sample, the order in which the page
// is built.
void Gauge(MetricsText& page, const char* name, const char* help, double value)
{
    page.gauge(name, help);
    page.sample(value);
}

// Counters are 64-bit integers but samples are doubles, so a total past 2^53 loses its lowest
// digits on the page.
void Counter(MetricsText& page, const char* name, const char* help, std::uint64_t value)
{
    page.counter(name, help);
    page.sample(static_cast<double>(value));
}

}  // namespace

std::string RenderMetrics(const MetricsSnapshot& s)
{
    const Counters& c = s.counters;
    MetricsText page;
    Gauge(page, "velmora_members", "Members of the room on this server", static_cast<double>(s.members));
    Gauge(page, "velmora_remote_members", "Members of the room on the other servers", static_cast<double>(s.remote_members));
    Gauge(page, "velmora_connections", "Connections open, leaving and refused ones included", static_cast<double>(s.connections));
    Gauge(page, "velmora_queued_bytes", "Bytes waiting to be sent to members, shared bytes counted once",
        static_cast<double>(s.queued_bytes));
    Gauge(page, "velmora_bans", "Bans in force", static_cast<double>(s.bans));
    Gauge(page, "velmora_mutes", "Mutes in force", static_cast<double>(s.mutes));
    Counter(page, "velmora_messages_in", "Messages read from members", c.messages_in);
    Counter(page, "velmora_bytes_in", "Bytes read from members", c.bytes_in);
    Counter(page, "velmora_messages_out", "Messages queued for members", c.messages_out);
    Counter(page, "velmora_bytes_out", "Bytes sent to members", c.bytes_out);
    Counter(page, "velmora_throttled", "Times a member went past its input budget", c.throttled);
    // Both causes share one metric name, so a reader adds the samples for the total: 3 cut at the
    // queue cap and 2 for memory read as 5 members cut.
    page.counter("velmora_members_cut", "Members disconnected for what waited for them");
    page.sample(static_cast<double>(c.cut_at_queue_cap), {{"reason", "queue_cap"}});
    page.sample(static_cast<double>(c.cut_for_memory), {{"reason", "memory"}});
    // These are the four refusal counters that Admission raises, one sample for each reason.
    page.counter("velmora_connections_rejected", "Connections refused, by reason");
    page.sample(static_cast<double>(c.rejected_full), {{"reason", "full"}});
    page.sample(static_cast<double>(c.rejected_per_address), {{"reason", "per_address"}});
    page.sample(static_cast<double>(c.rejected_too_fast), {{"reason", "too_fast"}});
    page.sample(static_cast<double>(c.rejected_banned), {{"reason", "banned"}});
    Counter(page, "velmora_accept_pauses", "Times accepting paused for want of descriptors", c.accept_pauses);
    Counter(page, "velmora_messages_lost_between_servers", "Messages of other servers found missing", c.lost_between_servers);
    Counter(page, "velmora_frames_dropped", "Frames from the room's subject dropped as malformed, forged or too many",
        c.frames_dropped);
    Counter(page, "velmora_servers_refused", "Servers heard of while the room had as many as it tracks",
        c.servers_refused);
    // An empty optional leaves the gauge out entirely instead of writing 0, so "no link state"
    // stays distinct from "link down".
    if (s.nats_connected)
        Gauge(page, "velmora_nats_connected", "1 while the link to NATS is up", *s.nats_connected ? 1 : 0);
    // The information is in the version label; the sample itself is always 1.
    page.gauge("velmora_build_info", "The server's version");
    page.sample(1, {{"version", s.version}});
    return page.text();
}

}  // namespace velmora
