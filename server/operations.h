// The operator's side of a running server (Linux only): bans and mutes and their files, the control
// socket and its commands, the metrics page, and with NATS the room's record of bans and mutes.
#pragma once

#include "chat_server.h"
#include "command_line.h"
#include "control_socket.h"
#include "metrics_endpoint.h"
#include "operator_commands.h"
#include "rule_book.h"

#include <asio.hpp>

#include <memory>
#include <string>

namespace velmora {

class NatsBridge;
class RoomRules;

class Operations {
public:
    Operations(asio::io_context& io, ChatServer& server, const CommandLine& line, LogSink log);
    ~Operations();
    Operations(const Operations&) = delete;
    Operations& operator=(const Operations&) = delete;

    // Reads the bans and mutes kept under --state-dir; false, and why, when a file is damaged.
    bool load(std::string& error);
    // Opens the control socket and the metrics endpoint asked for; throws std::system_error.
    void open();
    // With NATS: the room's bucket becomes the record of bans and mutes, and `who` names the servers.
    void link(NatsBridge& bridge);
    // The message of the day and the files of bans and mutes again: SIGHUP, as `reload` does.
    void reload();
    void stop();

private:
    std::string reload_motd(bool& ok);
    std::string metrics_page() const;

    asio::io_context& io_;
    ChatServer& server_;
    const CommandLine& line_;
    LogSink log_;
    RuleBook bans_;
    RuleBook mutes_;
    OperatorCommands commands_;
    NatsBridge* bridge_ = nullptr;
    std::unique_ptr<RoomRules> room_bans_;
    std::unique_ptr<RoomRules> room_mutes_;
    std::unique_ptr<ControlSocket> control_;
    std::unique_ptr<MetricsEndpoint> metrics_;
};

}  // namespace velmora
