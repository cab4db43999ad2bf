// velmora-server's options, as its command line gives them (`velmora-server --help`).
#pragma once

#include "server_options.h"
#ifdef VELMORA_WITH_NATS
#include "nats_credentials.h"
#endif

#include <string>
#include <vector>

namespace velmora {

struct CommandLine {
    ServerOptions server;
    std::string bind = "0.0.0.0";
    unsigned port = kDefaultPort;

    std::vector<std::string> nats_urls;
    std::string room = "lobby";
    // --history-keep as typed; Finish() makes it server.history_keep.
    std::string history_keep = "24h";
#ifdef VELMORA_WITH_NATS
    NatsCredentials nats_credentials;
#endif
    // The operator's tools (Linux only); the message of the day's file among them, for reloads.
    OperationsOptions operations;
    // The web door (Linux only).
    WebOptions web;
};

constexpr int kExitBadArguments = 2;

// Fills `line` from the arguments and the files they name; -1 to go on, or the status to exit with
// at once (--help, --version, or a bad argument, said on standard error).
int ParseCommandLine(int argc, char** argv, CommandLine& line);

}  // namespace velmora
