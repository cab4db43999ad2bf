/*
 * Turns a MetricsSnapshot into the Prometheus page: the room's gauges first, then each counter
 * listed in kCounterInfo, then the NATS link state and the build info.
 */
#include "metrics.h"

#include "metrics_text.h"

namespace velmora {

namespace {

void Gauge(MetricsText& page, const char* name, const char* help, double value)
{
    page.gauge(name, help);
    page.sample(value);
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
    Gauge(page, "velmora_history_lines", "Lines the room keeps of what is said", static_cast<double>(s.history_lines));
    Gauge(page, "velmora_history_bytes", "Bytes of the lines the room keeps", static_cast<double>(s.history_bytes));
    std::string family;
    // Entries of one family must sit next to each other in kCounterInfo: the header is written
    // only when the family name changes, and MetricsText throws if a family is started a second
    // time.
    for (std::size_t i = 0; i < kCounterCount; ++i) {
        const CounterInfo& info = kCounterInfo[i];
        if (info.family != family)
            page.counter(info.family, info.help);
        family = info.family;
        // An entry with a label value becomes one labelled sample of its family under
        // kCounterLabel; c.*info.field reads the counter through a pointer to member.
        if (info.label_value)
            page.sample(static_cast<double>(c.*info.field), {{kCounterLabel, info.label_value}});
        else
            page.sample(static_cast<double>(c.*info.field));
    }
    // Without NATS the optional is empty, and the gauge is left off the page rather than reported
    // as 0.
    if (s.nats_connected)
        Gauge(page, "velmora_nats_connected", "1 while the link to NATS is up", *s.nats_connected ? 1 : 0);
    page.gauge("velmora_build_info", "The server's version");
    page.sample(1, {{"version", s.version}});
    return page.text();
}

}  // namespace velmora
