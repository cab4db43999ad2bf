/*
 * Wires the operator's tools into a running ChatServer: two RuleBooks for bans and mutes, whose
 * lookups become the server's banned and muted hooks and whose enforce hooks apply a change to the
 * current members. The control socket and metrics endpoint are made only when their options are
 * set, and link adds per-book RoomRules on the NATS bucket, to which each book's shared and lifted
 * hooks forward. stop shuts down the control socket, the metrics endpoint, the room records and
 * then the books.
 */
#include "operations.h"

#include "metrics.h"
#include "nats_bridge.h"
#include "room_rules.h"

#include <stdexcept>

namespace velmora {

namespace {

asio::ip::tcp::endpoint Endpoint(const std::string& address_and_port)
{
    const std::size_t colon = address_and_port.rfind(':');
    return {asio::ip::make_address_v4(address_and_port.substr(0, colon)),
        static_cast<unsigned short>(std::stoul(address_and_port.substr(colon + 1)))};
}

std::string StateFile(const CommandLine& line, const RuleKind& kind)
{
    // Empty without --state-dir, otherwise <state_dir>/<plural>.json for the rule kind.
    return line.state_dir.empty() ? std::string() : line.state_dir + "/" + kind.plural + ".json";
}

}  // namespace

Operations::Operations(asio::io_context& io, ChatServer& server, const CommandLine& line, LogSink log)
    : io_(io), server_(server), line_(line), log_(log), bans_(io, kBanRules, StateFile(line, kBanRules), log),
      mutes_(io, kMuteRules, StateFile(line, kMuteRules), log),
      commands_({server, bans_, mutes_, {}, [this](bool& ok) { return reload_motd(ok); }, log})
{
    server_.banned = [this](const asio::ip::address_v4& address) -> std::optional<std::string> {
        if (const Ban* ban = bans_.covering(address))
            return ban->reason;
        return std::nullopt;
    };
    server_.room().muted = [this](const asio::ip::address_v4& address) -> std::optional<MuteVerdict> {
        if (const Mute* mute = mutes_.covering(address))
            return MuteVerdict{mute->until};
        return std::nullopt;
    };
    bans_.hooks.enforce = [this] { server_.room().remove_banned(server_.banned); };
    mutes_.hooks.enforce = [this] { server_.room().refresh_mutes(); };
}

Operations::~Operations() = default;

bool Operations::load(std::string& error)
{
    // Short-circuits: when the bans fail to load, the mutes are not read and `error` holds the
    // bans' reason.
    return bans_.load(error) && mutes_.load(error);
}

void Operations::open()
{
    if (!line_.control_path.empty()) {
        control_ = std::make_unique<ControlSocket>(io_, line_.control_path, line_.control_group,
            [this](const std::vector<std::string>& words, const PeerInfo& peer) { return commands_.run(words, peer); },
            log_);
        log_("control socket at " + line_.control_path);
    }
    if (!line_.metrics.empty()) {
        metrics_ = std::make_unique<MetricsEndpoint>(io_, Endpoint(line_.metrics), [this] { return metrics_page(); }, log_);
        const auto endpoint = Endpoint(line_.metrics);
        // Logs the port the endpoint reports, which can differ from the one asked for, such as
        // when 0 is given.
        log_("metrics on http://" + endpoint.address().to_string() + ":" + std::to_string(metrics_->port()) + "/metrics");
    }
}

void Operations::link(NatsBridge& bridge)
{
    bridge_ = &bridge;
    commands_.set_server_id(bridge.server_id());
    room_bans_ = std::make_unique<RoomRules>(io_, bridge.bucket(), bans_, server_.summary(), log_);
    room_mutes_ = std::make_unique<RoomRules>(io_, bridge.bucket(), mutes_, server_.summary(), log_);
    for (auto [book, room] : {std::pair{&bans_, room_bans_.get()}, std::pair{&mutes_, room_mutes_.get()}}) {
        // Captured by pointer into room_bans_ or room_mutes_, which live as long as this object.
        book->hooks.shared = [room = room](const std::vector<AddressRule>& rules) { room->share(rules); };
        book->hooks.lifted = [room = room](const std::vector<AddressRange>& ranges) { room->lift(ranges); };
        room->start();
    }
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
    for (RoomRules* room : {room_bans_.get(), room_mutes_.get()})
        if (room)
            room->stop();
    bans_.stop();
    mutes_.stop();
}

std::string Operations::reload_motd(bool& ok)
{
    // Running without --motd counts as success; only a failed read sets ok to false and leaves the
    // current message in place.
    ok = true;
    if (line_.motd_file.empty())
        return "no message of the day to read (the server runs without --motd)";
    std::vector<std::string> lines;
    std::string error;
    if (!ReadMotd(line_.motd_file, lines, error)) {
        ok = false;
        return "cannot read the message of the day from " + line_.motd_file + ": " + error + "; the one in force is kept";
    }
    const std::size_t count = lines.size();
    server_.room().set_motd(std::move(lines));
    return "read " + std::to_string(count) + " lines of the message of the day from " + line_.motd_file;
}

std::string Operations::metrics_page() const
{
    MetricsSnapshot s;
    s.counters = server_.counters();
    s.members = server_.room().size();
    // Members connected to other servers: the room's total less those held here.
    s.remote_members = server_.room().total_size() - server_.room().size();
    s.connections = server_.connections();
    s.queued_bytes = server_.gauge().bytes;
    s.bans = bans_.size();
    s.mutes = mutes_.size();
    if (bridge_)
        s.nats_connected = bridge_->connected();
    s.version = VELMORA_VERSION;
    return RenderMetrics(s);
}

}  // namespace velmora
