// The operator's side of a running server (Linux only): bans and mutes and their files, the control
// socket and its commands, and the metrics page. With NATS the room's bucket keeps the bans and
// mutes for every server (federation/room_rules.h); this side sees only RuleSharing.
#pragma once

#include "admission.h"
#include "control_socket.h"
#include "counters.h"
#include "metrics_endpoint.h"
#include "operator_commands.h"
#include "room.h"
#include "rule_book.h"
#include "server_options.h"
#include "tcp_door.h"
#include "topic_file.h"

#include <asio.hpp>

#include <memory>
#include <string>

namespace velmora {

class Operations {
public:
    // What of the running server the operator sees and acts on.
    struct Server {
        Room& room;
        TcpDoor& door;
        Admission& admission;
        Counters& counters;
        const MemoryGauge& gauge;
    };

    Operations(asio::io_context& io, Server server, const OperationsOptions& options, LogSink log);
    Operations(const Operations&) = delete;
    Operations& operator=(const Operations&) = delete;

    // Reads the bans, mutes and topic kept under --state-dir; false, and why, when a file of bans or
    // mutes is damaged.
    bool load(std::string& error);
    // Opens the control socket and the metrics endpoint asked for; throws std::system_error.
    void open();
    // With NATS: `who` names the servers, and the metrics tell whether the link is up.
    void linked(const RoomLink& link);
    RuleBook& bans() { return bans_; }
    RuleBook& mutes() { return mutes_; }
    // The message of the day and the files of bans and mutes again: SIGHUP, as `reload` does.
    void reload();
    void stop();

private:
    std::string reload_motd(bool& ok);
    std::string metrics_page() const;

    asio::io_context& io_;
    Server server_;
    const OperationsOptions& options_;
    LogSink log_;
    RuleBook bans_;
    RuleBook mutes_;
    std::unique_ptr<TopicFile> topic_file_;
    OperatorCommands commands_;
    const RoomLink* link_ = nullptr;
    std::unique_ptr<ControlSocket> control_;
    std::unique_ptr<MetricsEndpoint> metrics_;
};

}  // namespace velmora
