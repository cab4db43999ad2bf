// The operator's commands on the control socket (docs/protocol.md, "The control socket"): who is
// here, removing and silencing members, bans and mutes, a line to everyone, and reading the files
// again. Each server acts on its own members; with NATS, bans and mutes hold on every server of the
// room.
#pragma once

#include "control_protocol.h"
#include "control_socket.h"
#include "log_sink.h"
#include "room.h"
#include "rule_book.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

class OperatorCommands {
public:
    struct Context {
        Room& room;
        RuleBook& bans;
        RuleBook& mutes;
        // This server's id among the others, with NATS; empty when it runs alone.
        std::string server_id;
        // Reads the message of the day again; what happened, for the operator.
        std::function<std::string(bool& ok)> reload_motd;
        LogSink log;
    };

    explicit OperatorCommands(Context context) : context_(std::move(context)) {}

    void set_server_id(std::string id) { context_.server_id = std::move(id); }
    ControlReply run(const std::vector<std::string>& words, const PeerInfo& peer);
    // The message of the day, the ban file and the mute file again (`reload`, and SIGHUP).
    ControlReply reload();

private:
    ControlReply who() const;
    ControlReply kick(const std::vector<std::string>& words);
    ControlReply ban(const std::vector<std::string>& words);
    ControlReply unban(const std::vector<std::string>& words);
    ControlReply listed(const RuleBook& book) const;
    ControlReply mute(const std::vector<std::string>& words);
    ControlReply unmute(const std::vector<std::string>& words);
    ControlReply say(const std::vector<std::string>& words);
    ControlReply topic(const std::vector<std::string>& words);
    ControlReply history() const;
    ControlReply purge(const std::string& target);
    // This server's member by that name, or why there is none.
    std::optional<MemberInfo> member(const std::string& name, std::string& why) const;

    Context context_;
};

}  // namespace velmora
