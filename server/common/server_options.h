// What the command line sets for the room, its doors and the operator's tools; defaults and bounds
// are in server_limits.h.
#pragma once

#include "server_limits.h"

#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace velmora {

struct ServerOptions {
    asio::ip::tcp::endpoint endpoint{asio::ip::address_v4::any(), kDefaultPort};
    std::size_t max_queue_bytes = kDefaultMaxQueueBytes;
    std::size_t max_clients = kDefaultMaxClients;
    std::size_t rate_bytes_per_second = kDefaultRateBytesPerSecond;  // 0: no input budget
    std::size_t burst_bytes = kDefaultBurstBytes;
    std::size_t max_per_address = kDefaultMaxPerAddress;  // 0: no cap
    bool limit_loopback = false;
    std::size_t connect_rate = kDefaultConnectRate;  // a second, per address; 0: no limit
    std::size_t connect_burst = kDefaultConnectBurst;
    unsigned dead_peer_seconds = kDefaultDeadPeerSeconds;
    std::size_t max_memory_bytes = kDefaultMaxMemoryBytes;  // 0: no bound
    unsigned stats_interval_seconds = kDefaultStatsIntervalSeconds;  // 0: no statistics
    std::vector<std::string> motd;  // lines for each newcomer, as the operator wrote them
    std::size_t history_lines = kDefaultHistoryLines;  // shown to each newcomer; 0: nothing kept
    std::chrono::seconds history_keep = kDefaultHistoryKeep;
};

// Where the operator's tools are (Linux only): the control socket and its file's group, the
// directory that keeps bans and mutes, where the metrics are served, and the file of the message
// of the day that a reload reads again. Empty: not asked for.
struct OperationsOptions {
    std::string control_path;
    std::string control_group;
    std::string state_dir;
    std::string metrics;
    std::string motd_file;
};

// The web door (Linux only): where it listens (ADDR:PORT; empty, it is off), the reverse proxies
// whose X-Forwarded-For it believes (ADDR[/PREFIX]), and the origins besides its own whose pages
// may open its WebSocket endpoint.
struct WebOptions {
    std::string listen;
    std::vector<std::string> trusted_proxies;
    std::vector<std::string> origins;
};

}  // namespace velmora
