// velmora-server: the command line, the log, and the life of the process from start to signals.
// The wire protocol, the room's commands and the control socket are written down in
// docs/protocol.md.
#include "admission.h"
#include "command_line.h"
#include "log_summary.h"
#include "room.h"
#include "tcp_door.h"
#include "utc_time.h"
#ifdef __linux__
#include "control_client.h"
#include "history_database.h"
#include "operations.h"
#include "web_door.h"
#endif
#ifdef VELMORA_WITH_NATS
#include "nats_bridge.h"
#endif
#ifdef VELMORA_WITH_SYSTEMD
#include "service_notify.h"
#endif

#include <asio.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace {

constexpr int kExitCannotStart = 1;
constexpr int kExitInterrupted = 1;

void LogLine(std::string_view line)
{
    std::string out = velmora::UtcText(std::chrono::system_clock::now(), true) + " ";
    out.append(line);
    out.push_back('\n');
    // One write per line keeps lines whole when stderr is shared.
    std::fwrite(out.data(), 1, out.size(), stderr);
}

int CannotStart(const std::string& why, int status = kExitCannotStart)
{
    std::fprintf(stderr, "velmora-server: %s\n", why.c_str());
    return status;
}

// Every member holds a descriptor; the default soft limit (often 1024) would cap members far
// below --max-clients.
void RaiseDescriptorLimit()
{
#ifndef _WIN32
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            LogLine("could not raise the open file limit; fewer clients may fit");
    }
#endif
}

// Every step of a shutdown is bounded, but should one hang all the same, the process still ends.
void StartShutdownBackstop()
{
    std::thread([] {
        std::this_thread::sleep_for(velmora::kShutdownBackstop);
        LogLine("shutdown took too long; exiting now");
        std::_Exit(0);
    }).detach();
}

}  // namespace

int main(int argc, char** argv)
{
#ifdef __linux__
    // `velmora-server ctl ...` talks to a running server instead of being one.
    if (argc > 1 && std::string_view(argv[1]) == "ctl")
        return velmora::RunControlClient(argc - 1, argv + 1);
#endif
    velmora::CommandLine line;
    if (const int status = velmora::ParseCommandLine(argc, argv, line); status >= 0)
        return status;
    RaiseDescriptorLimit();
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);
#endif

    asio::io_context io{1};
    velmora::Counters counters;
    const auto gauge = std::make_shared<velmora::MemoryGauge>();
    velmora::LogSummary summary(io, LogLine, velmora::kLogSummaryInterval);
    velmora::Room room(io, line.server, LogLine, summary, counters, gauge);
    velmora::Admission admission(line.server, counters, summary);
    std::unique_ptr<velmora::TcpDoor> door;
    try {
        door = std::make_unique<velmora::TcpDoor>(io, line.server, room, admission, counters, summary, gauge, LogLine);
    } catch (const std::system_error& e) {
        return CannotStart("cannot listen on " + line.bind + ":" + std::to_string(line.port) + ": " + e.code().message());
    }
    // Declared after the door and gone before it, its threads joined first (finish() below), and the
    // operator's tools, whose lists the bridge keeps in the bucket, gone before that.
#ifdef VELMORA_WITH_NATS
    std::unique_ptr<velmora::NatsBridge> bridge;
#endif
#ifdef __linux__
    auto operations = std::make_unique<velmora::Operations>(io,
        velmora::Operations::Server{room, *door, admission, counters, *gauge}, line.operations, LogLine);
    std::string error;
    if (!operations->load(error))
        return CannotStart(error, velmora::kExitBadArguments);
    try {
        operations->open();
    } catch (const std::system_error& e) {
        return CannotStart(std::string("cannot open the operator's sockets: ") + e.what());
    }
#endif
#ifdef VELMORA_WITH_NATS
    if (!line.nats_urls.empty()) {
        try {
            bridge = std::make_unique<velmora::NatsBridge>(io, room, room.roster(),
                velmora::NatsOptions{line.nats_urls, line.room, line.nats_credentials}, summary, counters, LogLine);
        } catch (const std::exception& e) {
            return CannotStart(e.what());
        }
        room.attach(bridge.get());
        bridge->share(operations->bans());
        bridge->share(operations->mutes());
        room.keep_topic_in(bridge->share_topic(room.topic()));
        operations->linked(*bridge);
    }
#endif
    // The record of what was said, beyond the room's copy: across servers the room's stream; on a
    // server alone a file under --state-dir, read back at start.
#ifdef __linux__
    std::unique_ptr<velmora::HistoryDatabase> history_file;
#endif
    if (room.history().on()) {
        [[maybe_unused]] bool shared = false;
#ifdef VELMORA_WITH_NATS
        if (bridge) {
            bridge->keep_history(room.history());
            shared = true;
        }
#endif
#ifdef __linux__
        if (!shared && !line.operations.state_dir.empty()) {
            try {
                history_file = std::make_unique<velmora::HistoryDatabase>(line.operations.state_dir + "/history.db",
                    velmora::HistoryDatabase::Bounds{velmora::kHistoryRecordMaxLines, velmora::kHistoryRecordMaxBytes,
                        line.server.history_keep, velmora::kHistoryQueueMaxLines},
                    LogLine);
            } catch (const std::runtime_error& e) {
                return CannotStart(e.what(), velmora::kExitBadArguments);
            }
            room.history().replace(history_file->load());
            room.history().set_store(history_file.get());
        }
#endif
        LogLine("keeping what is said for newcomers: " + room.history().where() + ", "
            + std::to_string(room.history().lines()) + " lines so far");
    }
    // The web door hands its members to the TCP door, and is gone before it.
#ifdef __linux__
    std::unique_ptr<velmora::web::WebDoor> web;
    if (!line.web.listen.empty()) {
        try {
            web = std::make_unique<velmora::web::WebDoor>(io, line.web, line.server, room, admission, *door, summary, gauge,
                LogLine);
        } catch (const std::system_error& e) {
            return CannotStart("cannot listen on " + line.web.listen + " for the web door: " + e.code().message());
        }
    }
#endif
    // Taken before the port is printed, as whoever started the server may signal it from then on.
    // The first stops the server in order, every step bounded; a second one ends it at once.
    asio::signal_set signals(io, SIGINT, SIGTERM);
#ifdef __linux__
    asio::signal_set hangup(io, SIGHUP);
#endif
    std::printf("%u\n", static_cast<unsigned>(door->port()));
    std::fflush(stdout);

#ifdef VELMORA_WITH_SYSTEMD
    velmora::ServiceNotifier service(io, LogLine);
#endif
#ifdef __linux__
    std::function<void(const asio::error_code&, int)> on_hangup = [&](const asio::error_code& ec, int) {
        if (ec)
            return;
        LogLine("hangup: reading the message of the day and the bans again");
        operations->reload();
        hangup.async_wait(on_hangup);
    };
    hangup.async_wait(on_hangup);
#endif
    std::function<void(const asio::error_code&, int)> on_signal = [&](const asio::error_code& ec, int signal_number) {
        if (ec)
            return;
        if (door->stopping()) {
            LogLine("second signal, exiting at once");
            std::_Exit(kExitInterrupted);
        }
        LogLine(signal_number == SIGINT ? "interrupted, stopping" : "terminated, stopping");
#ifdef VELMORA_WITH_SYSTEMD
        service.stopping();
#endif
        StartShutdownBackstop();
#ifdef __linux__
        hangup.cancel();
        operations->stop();
        if (web)
            web->stop();
#endif
#ifdef VELMORA_WITH_NATS
        if (bridge)
            bridge->stop();
#endif
        door->stop([&] { signals.cancel(); });
        signals.async_wait(on_signal);
    };
    signals.async_wait(on_signal);

    door->start();
#ifdef __linux__
    if (web)
        web->start();
#endif
#ifdef VELMORA_WITH_NATS
    if (bridge)
        bridge->start();
#endif
#ifdef VELMORA_WITH_SYSTEMD
    std::string serving = "Serving on " + line.bind + ":" + std::to_string(door->port());
#ifdef VELMORA_WITH_NATS
    if (bridge)
        serving += ", in room " + line.room + " through NATS";
#endif
    service.ready(serving);
#endif
    io.run();
#ifdef VELMORA_WITH_NATS
    // The NATS workers may still be on a task of the room's bans and mutes, which are the operator's.
    if (bridge)
        bridge->finish();
#endif
    return 0;
}
