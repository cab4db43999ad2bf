/*
 * Wires the operator's tools into the running server. The constructor builds the ban and mute
 * books and hooks them into admission and into room moderation. load reads the kept state, open
 * starts the control socket and the metrics endpoint, and stop shuts them down. The metrics page
 * is put together from the live server on each scrape.
 */
#include "operations.h"

#include "metrics.h"
#include "motd.h"

#include <stdexcept>

namespace velmora {

namespace {

asio::ip::tcp::endpoint Endpoint(const std::string& address_and_port)
{
    const std::size_t colon = address_and_port.rfind(':');
    return {asio::ip::make_address_v4(address_and_port.substr(0, colon)),
        static_cast<unsigned short>(std::stoul(address_and_port.substr(colon + 1)))};
}

std::string StateFile(const OperationsOptions& options, const RuleKind& kind)
{
    // Example: state_dir "state" and plural "bans" give "state/bans.json"; with no state_dir the
    // path is empty.
    return options.state_dir.empty() ? std::string() : options.state_dir + "/" + kind.plural + ".json";
}

}  // namespace

Operations::Operations(asio::io_context& io, Server server, const OperationsOptions& options, LogSink log)
    : io_(io), server_(server), options_(options), log_(log), bans_(io, kBanRules, StateFile(options, kBanRules), log),
      mutes_(io, kMuteRules, StateFile(options, kMuteRules), log),
      commands_({server.room, bans_, mutes_, {}, [this](bool& ok) { return reload_motd(ok); }, log})
{
    // bans_ is consulted at call time, so a ban added later applies to the next address checked
    // without hooking anything again.
    server_.admission.banned = [this](const asio::ip::address_v4& address) -> std::optional<std::string> {
        if (const Ban* ban = bans_.covering(address))
            return ban->reason;
        return std::nullopt;
    };
    server_.room.moderation().set_mute_check([this](const asio::ip::address_v4& address) -> std::optional<MuteVerdict> {
        if (const Mute* mute = mutes_.covering(address))
            return MuteVerdict{mute->until};
        return std::nullopt;
    });
    // enforce applies a book to members already in the room: bans through the same check that
    // admission uses, mutes by refreshing them.
    bans_.enforce = [this] { server_.room.moderation().remove_banned(server_.admission.banned); };
    mutes_.enforce = [this] { server_.room.moderation().refresh_mutes(); };
    if (!options.state_dir.empty())
        topic_file_ = std::make_unique<TopicFile>(io, options.state_dir + "/topic", log);
}

bool Operations::load(std::string& error)
{
    // Bans are read before mutes, and a damaged bans file returns before mutes are read.
    if (!bans_.load(error) || !mutes_.load(error))
        return false;
    if (topic_file_) {
        server_.room.set_topic(topic_file_->load(), Room::TopicFrom::Start);
        server_.room.keep_topic_in(topic_file_.get());
    }
    return true;
}

void Operations::open()
{
    if (!options_.control_path.empty()) {
        control_ = std::make_unique<ControlSocket>(io_, options_.control_path, options_.control_group,
            [this](const std::vector<std::string>& words, const PeerInfo& peer) { return commands_.run(words, peer); },
            log_);
        log_("control socket at " + options_.control_path);
    }
    if (!options_.metrics.empty()) {
        metrics_ = std::make_unique<MetricsEndpoint>(io_, Endpoint(options_.metrics), [this] { return metrics_page(); }, log_);
        const auto endpoint = Endpoint(options_.metrics);
        // The port is taken from the running endpoint, so a configured port 0 logs the port
        // actually bound.
        log_("metrics on http://" + endpoint.address().to_string() + ":" + std::to_string(metrics_->port()) + "/metrics");
    }
}

void Operations::linked(const RoomLink& link)
{
    link_ = &link;
    commands_.set_server_id(link.server_id());
}

void Operations::reload()
{
    commands_.reload();
}

void Operations::stop()
{
    if (control_)
        control_->stop();
    if (metrics_)
        metrics_->stop();
    bans_.stop();
    mutes_.stop();
}

std::string Operations::reload_motd(bool& ok)
{
    ok = true;
    if (options_.motd_file.empty())
        return "no message of the day to read (the server runs without --motd)";
    std::vector<std::string> lines;
    std::string error;
    if (!ReadMotd(options_.motd_file, lines, error)) {
        ok = false;
        return "cannot read the message of the day from " + options_.motd_file + ": " + error + "; the one in force is kept";
    }
    const std::size_t count = lines.size();
    server_.room.set_motd(std::move(lines));
    return "read " + std::to_string(count) + " lines of the message of the day from " + options_.motd_file;
}

std::string Operations::metrics_page() const
{
    MetricsSnapshot s;
    s.counters = server_.counters;
    s.members = server_.room.size();
    // Members elsewhere are the room's total less this server's own.
    s.remote_members = server_.room.total_size() - server_.room.size();
    s.connections = server_.door.connections();
    s.queued_bytes = server_.gauge.bytes;
    s.bans = bans_.size();
    s.mutes = mutes_.size();
    s.history_lines = server_.room.history().lines();
    s.history_bytes = server_.room.history().bytes();
    // nats_connected stays empty until linked() is called, and until then the page leaves its
    // gauge out.
    if (link_)
        s.nats_connected = link_->connected();
    s.version = VELMORA_VERSION;
    return RenderMetrics(s);
}

}  // namespace velmora
