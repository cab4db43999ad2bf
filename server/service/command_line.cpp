/*
 * Builds the server's command line with CLI11. Each Add function registers one group of options
 * that write straight into the CommandLine. On builds without Linux or NATS the same options are
 * still accepted, with help saying they are unavailable, so that Finish can reject them with a
 * clear message. After a successful parse, Finish checks what no single option can: options that
 * need another, budgets switched off by a zero burst, the NATS sign-in files and the message of
 * the day. It also derives the listening endpoint and the history duration. ParseCommandLine
 * returns -1 to go on, or an exit code.
 */
#include "command_line.h"

#include "durations.h"
#include "motd.h"

#ifdef VELMORA_WITH_NATS
#include "frame.h"
#endif
#ifdef __linux__
#include "handshake.h"
#endif

#include <CLI/CLI.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/network_v4.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace velmora {

namespace {

#ifdef VELMORA_WITH_NATS
using NatsFiles = NatsCredentialFiles;
#else
// Without NATS there are no credential files to carry, and this empty type lets the Add and Finish
// functions keep one signature on every build.
struct NatsFiles {};
#endif

// Example: AtLeast(1) refuses "0", "-3" and "abc"; AtLeast(kMinQueueBytes, true) also lets "0"
// through, and refuses any other value below the minimum. The message is built once and captured
// by value into the validator.
CLI::Validator AtLeast(std::size_t minimum, bool zero_allowed = false)
{
    const std::string what = "must be a number of at least " + std::to_string(minimum) + (zero_allowed ? ", or 0" : "");
    return CLI::Validator{[=](std::string& text) -> std::string {
                              std::size_t value = 0;
                              // A leading minus is refused outright rather than left to the
                              // conversion into an unsigned number; empty text and non-numbers
                              // fail here too.
                              if (text.empty() || text[0] == '-' || !CLI::detail::lexical_cast(text, value))
                                  return what;
                              if (value < minimum && !(zero_allowed && value == 0))
                                  return what;
                              return {};
                          },
        ">=" + std::to_string(minimum)};
}

// The error_code form of make_address_v4 is used, so bad text becomes a message instead of an
// exception.
const CLI::Validator kIpv4{[](std::string& text) -> std::string {
                               asio::error_code ec;
                               asio::ip::make_address_v4(text, ec);
                               return ec ? "'" + text + "' is not an IPv4 address" : std::string();
                           },
    "IPV4"};

const CLI::Validator kIpv4AndPort{[](std::string& text) -> std::string {
                                      const std::size_t colon = text.rfind(':');
                                      asio::error_code ec;
                                      if (colon != std::string::npos)
                                          asio::ip::make_address_v4(text.substr(0, colon), ec);
                                      unsigned port = 0;
                                      if (colon == std::string::npos || ec
                                          || !CLI::detail::lexical_cast(text.substr(colon + 1), port) || port > 65535)
                                          return "'" + text + "' is not an IPv4 address and port, such as 127.0.0.1:9464";
                                      return {};
                                  },
    "ADDR:PORT"};

void AddRoomOptions(CLI::App& app, CommandLine& c)
{
    ServerOptions& o = c.server;
    // With false, CLI11 reads a suffix such as 64KB with 1024 as the kilo. The transform runs
    // before the checks added after it, so AtLeast sees the value in bytes.
    const auto size = CLI::AsSizeValue(false);
    // Port 0 is allowed here; the system then picks the port.
    app.add_option("--port", c.port, "TCP port to listen on; 0 picks a free one")
        ->check(CLI::Range(0u, 65535u))
        ->capture_default_str();
    app.add_option("--bind", c.bind, "IPv4 address to listen on")->check(kIpv4)->capture_default_str();
    app.add_option("--max-queue", o.max_queue_bytes, "Bytes that may wait to be sent to one client before it is disconnected")
        ->transform(size)
        ->check(AtLeast(kMinQueueBytes))
        ->capture_default_str();
    app.add_option("--max-clients", o.max_clients, "Clients connected at once; more are told the server is full")
        ->check(AtLeast(1))
        ->capture_default_str();
    app.add_option("--rate", o.rate_bytes_per_second,
           "Bytes a second each client may send; past its budget the server reads it no further until the "
           "budget refills, so TCP slows the sender and nothing is lost. 0 turns the budget off")
        ->transform(size)
        ->capture_default_str();
    // Finish zeroes --rate when this is 0, so either one at 0 turns the input budget off.
    app.add_option("--burst", o.burst_bytes, "Bytes a client may send at once on top of --rate; 0 turns the budget off")
        ->transform(size)
        ->capture_default_str();
    app.add_option("--max-per-address", o.max_per_address,
           "Clients from one IPv4 address at once; more are told why and closed. 0 turns the cap off")
        ->capture_default_str();
    app.add_flag("--limit-loopback", o.limit_loopback,
        "Apply --max-per-address, --connect-rate and the input budget's memory of an address to loopback "
        "connections too; by default they are exempt, as local tunnels and proxies arrive that way");
    app.add_option("--connect-rate", o.connect_rate,
           "New connections a second from one IPv4 address, after --connect-burst at once; more are told why and "
           "closed. 0 turns the limit off")
        ->capture_default_str();
    // Finish likewise zeroes --connect-rate when this is 0.
    app.add_option("--connect-burst", o.connect_burst,
           "New connections one IPv4 address may open at once before --connect-rate applies; 0 turns the limit off")
        ->capture_default_str();
}

void AddUpkeepOptions(CLI::App& app, CommandLine& c)
{
    ServerOptions& o = c.server;
#ifdef _WIN32
    // On Windows the help omits the claim that unacknowledged data ends the connection after the
    // timeout.
    const char* const dead_peer_help = "Seconds after which a client that vanished without closing is let go: TCP "
                                       "keepalive probes start after half of it. On Windows a client that vanished "
                                       "while data to it was unacknowledged is left to the system's retransmission "
                                       "limit";
#else
    const char* const dead_peer_help = "Seconds after which a client that vanished without closing is let go: TCP "
                                       "keepalive probes start after half of it when the connection is idle, and "
                                       "data unacknowledged this long ends it. A client that is connected but silent "
                                       "is never cut";
#endif
    // Values outside kMinDeadPeerSeconds to kMaxDeadPeerSeconds are refused at parse time.
    app.add_option("--dead-peer-timeout", o.dead_peer_seconds, dead_peer_help)
        ->check(CLI::Range(kMinDeadPeerSeconds, kMaxDeadPeerSeconds))
        ->capture_default_str();
    // 0 is allowed to turn the bound off; any other value below kMinQueueBytes is refused.
    app.add_option("--max-memory", o.max_memory_bytes,
           "Bytes all queues together may hold; past it the clients with the largest queues are disconnected "
           "first. 0 turns the bound off")
        ->transform(CLI::AsSizeValue(false))
        ->check(AtLeast(kMinQueueBytes, true))
        ->capture_default_str();
    app.add_option("--stats-interval", o.stats_interval_seconds, "Seconds between statistics lines in the log; 0 turns them off")
        ->capture_default_str();
    // Only the file name is taken here; Finish reads the file.
    app.add_option("--motd", c.operations.motd_file, "File whose lines each newcomer is shown after the greeting");
}

void AddHistoryOptions(CLI::App& app, CommandLine& c)
{
    ServerOptions& o = c.server;
    // The number of lines shown is bounded by kHistoryRecordMaxLines.
    app.add_option("--history", o.history_lines,
           "Lines of what was said that each newcomer is shown after the greeting, from a record the room keeps of "
           "its members' text and actions and the operator's notices: in memory, in history.db under --state-dir "
#ifdef VELMORA_WITH_NATS
           "so that it survives restarts, or with --nats in a stream of the room that every server shares. "
#else
           "so that it survives restarts (Linux only; this build keeps it in memory). "
#endif
           "Everyone joining is told so. 0 keeps nothing")
        ->check(CLI::Range(std::size_t{0}, kHistoryRecordMaxLines))
        ->capture_default_str();
    // Finish parses this text again and takes the result as present; a value given on the command
    // line has already passed the check below.
    app.add_option("--history-keep", c.history_keep,
           "How long the room keeps what is said, such as 90s, 15m, 2h, 7d or 1h30m; with --nats, the room's stream "
           "keeps what the server that made it said")
        ->check(CLI::Validator([](std::string& text) {
            return ParseDuration(text) ? std::string() : "'" + text + "' is not a duration such as 90s, 15m, 2h or 7d";
        }, "DURATION"))
        ->capture_default_str();
}

#ifdef __linux__
void AddOperatorOptions(CLI::App& app, CommandLine& c)
{
    app.add_option("--control", c.operations.control_path,
        "Unix socket through which 'velmora-server ctl' reaches this server to see, remove, mute and ban members; off "
        "unless given");
    app.add_option("--control-group", c.operations.control_group,
        "With --control: the group the socket is given to (mode 0660), so that its members may use it");
    app.add_option("--state-dir", c.operations.state_dir,
        "Directory where the bans and mutes are kept (bans.json, mutes.json), so that they survive restarts; without "
        "it they last as long as the server runs");
    app.add_option("--metrics", c.operations.metrics, "Serve Prometheus metrics on GET /metrics at this address and port (such as "
                                           "127.0.0.1:9464); off unless given")
        ->check(kIpv4AndPort);
}
#else
// The options are still registered so that giving one reaches Finish's explanation rather than
// CLI11's unknown-option error.
void AddOperatorOptions(CLI::App& app, CommandLine& c)
{
    const char* const linux_only = "Not in this build: the control socket, bans and metrics are built for Linux only";
    app.add_option("--control", c.operations.control_path, linux_only);
    app.add_option("--control-group", c.operations.control_group, linux_only);
    app.add_option("--state-dir", c.operations.state_dir, linux_only);
    app.add_option("--metrics", c.operations.metrics, linux_only);
}
#endif

#ifdef __linux__
const CLI::Validator kIpv4Range{[](std::string& text) -> std::string {
                                    asio::error_code ec;
                                    if (text.find('/') == std::string::npos)
                                        asio::ip::make_address_v4(text, ec);
                                    else
                                        asio::ip::make_network_v4(text, ec);
                                    return ec ? "'" + text + "' is not an IPv4 address or range, such as 127.0.0.1 or 10.0.0.0/8"
                                              : std::string();
                                },
    "ADDR[/PREFIX]"};

void AddWebOptions(CLI::App& app, CommandLine& c)
{
    WebOptions& w = c.web;
    // Without this, Finish refuses --web-trusted-proxy and --web-origin.
    app.add_option("--web", w.listen,
           "Serve the room's web page on GET / and let browsers join the room over WebSocket on GET /room, at this "
           "address and port (such as 127.0.0.1:8080); off unless given. Put a reverse proxy with TLS in front of it "
           "for the internet")
        ->check(kIpv4AndPort);
    app.add_option("--web-trusted-proxy", w.trusted_proxies,
           "With --web: a reverse proxy (an address, or a range such as 10.0.0.0/8; repeatable) whose "
           "X-Forwarded-For names the member it forwards; its last address is the member's, for bans, mutes and "
           "every per-address limit. X-Forwarded-For from anyone else is ignored")
        ->check(kIpv4Range);
    app.add_option("--web-origin", w.origins,
           "With --web: an origin besides the door's own (such as https://chat.example.org; repeatable) whose pages "
           "may open the room's WebSocket")
        ->check(CLI::Validator([](std::string& text) {
            return web::IsOrigin(text) ? std::string() : "'" + text + "' is not an origin such as https://chat.example.org";
        }, "ORIGIN"));
}
#else
void AddWebOptions(CLI::App& app, CommandLine& c)
{
    const char* const linux_only = "Not in this build: the web door is built for Linux only";
    app.add_option("--web", c.web.listen, linux_only);
    app.add_option("--web-trusted-proxy", c.web.trusted_proxies, linux_only);
    app.add_option("--web-origin", c.web.origins, linux_only);
}
#endif

#ifdef VELMORA_WITH_NATS
// Each names a file: a secret given as the value of an option would show in the process list.
void AddNatsSignInOptions(CLI::App& app, NatsCredentialFiles& files)
{
    // Every option takes a file name and shows FILE as its type in the help.
    const auto add = [&](const char* name, std::string& file, const char* help) {
        app.add_option(name, file, help)->type_name("FILE");
    };
    add("--nats-creds", files.creds,
        "With --nats: a NATS credentials file (the user's JWT and NKey seed) to sign in with");
    add("--nats-nkey", files.nkey_seed,
        "With --nats: a file holding the NKey seed (SU...) of the NATS user to sign in as");
    add("--nats-user-file", files.user,
        "With --nats: a file of two lines, the NATS user and then its password, to sign in with. A password never goes "
        "in a URL: the process list would show it");
    add("--nats-tls-ca", files.tls_ca,
        "With --nats: connect with TLS, trusting the certificate authorities in this PEM file rather than the system's");
    add("--nats-tls-cert", files.tls_cert,
        "With --nats: connect with TLS and show this client certificate (PEM) to NATS servers that ask for one");
    add("--nats-tls-key", files.tls_key, "With --nats-tls-cert: the private key of the client certificate (PEM)");
}

// What is wrong with how the server is to sign in to NATS, or an empty string.
std::string PrepareNatsSignIn(const std::vector<std::string>& urls, const NatsCredentialFiles& files,
    NatsCredentials& credentials)
{
    // Without URLs, naming any of the six files is an error: they are joined only to test whether
    // any of them is non-empty.
    if (urls.empty()) {
        const std::string named = files.creds + files.nkey_seed + files.user + files.tls_ca + files.tls_cert + files.tls_key;
        return named.empty() ? ""
                             : "--nats-creds, --nats-nkey, --nats-user-file and --nats-tls-* say how to reach NATS: they "
                               "need --nats";
    }
    // The URLs are checked before any file is loaded, so a URL that carries a secret is refused
    // without reading credentials.
    const std::string problem = CheckUrlsCarryNoSecrets(urls);
    return problem.empty() ? LoadNatsCredentials(files, credentials) : problem;
}
#endif

void AddNatsOptions(CLI::App& app, CommandLine& c, [[maybe_unused]] NatsFiles& files)
{
#ifdef VELMORA_WITH_NATS
    app.add_option("--nats", c.nats_urls,
           "NATS servers (nats://host:port, comma-separated) through which this server shares its room with every "
           "other server connected to the same NATS cluster; JetStream must be on. Without it the server runs alone")
        ->delimiter(',');
    app.add_option("--room", c.room, "With --nats: the name of the room to join (letters, digits, _ and -)")
        ->check(CLI::Validator([](std::string& text) { return IsRoomName(text) ? std::string() : "not a room name"; }, "NAME"))
        ->capture_default_str();
    AddNatsSignInOptions(app, files);
#else
    app.add_option("--nats", c.nats_urls, "Not in this build: sharing a room across servers through NATS is built for "
                                         "Linux only")
        ->delimiter(',');
    app.add_option("--room", c.room, "Not in this build (see --nats)");
#endif
}

// The help footer is one string built from adjacent literals, each part present only on the builds
// whose feature it describes.
const char kFooter[] = "The port in use is printed on the first line of standard output; events are logged to standard "
                       "error. Clients type /help in the room for its commands. The protocol is described in "
                       "docs/protocol.md of the source."
#ifdef __linux__
                       "\n\n'velmora-server ctl COMMAND [ARG...]' sends a command to a running server through its "
                       "control socket instead of starting one; 'velmora-server ctl help' lists the commands."
#endif
#ifdef VELMORA_WITH_NATS
                       " A file name without a / given to --nats-creds, --nats-nkey, --nats-user-file or --nats-tls-* is "
                       "looked up in $CREDENTIALS_DIRECTORY when that is set, as systemd's LoadCredential= sets it."
#endif
#ifdef VELMORA_WITH_SYSTEMD
                       "\n\nStarted by systemd as a Type=notify service, the server tells it when it is ready (listening, "
                       "and with --nats in the room) and when it is stopping, and feeds the watchdog that WatchdogSec= "
                       "asks for."
#endif
    ;

// What the options cannot say one by one; empty when all is well.
std::string Finish(CommandLine& c, [[maybe_unused]] const NatsFiles& files)
{
    // A zero burst leaves no budget, so the rate is zeroed as well. Example: --rate 1000 --burst 0
    // ends with both at 0.
    if (c.server.burst_bytes == 0)
        c.server.rate_bytes_per_second = 0;
    if (c.server.connect_burst == 0)
        c.server.connect_rate = 0;
#ifdef VELMORA_WITH_NATS
    // NATS problems come first; the later checks run only when the sign-in is in order.
    std::string problem = PrepareNatsSignIn(c.nats_urls, files, c.nats_credentials);
    if (!problem.empty())
        return problem;
#else
    if (!c.nats_urls.empty())
        return "this build cannot share a room through NATS (built for Linux only)";
#endif
#ifndef __linux__
    // Any operator option given to a non-Linux build is refused here rather than ignored.
    if (!c.operations.control_path.empty() || !c.operations.control_group.empty() || !c.operations.state_dir.empty() || !c.operations.metrics.empty())
        return "this build has no control socket, bans or metrics (built for Linux only)";
#endif
    // A group for the socket means nothing without the socket itself.
    if (!c.operations.control_group.empty() && c.operations.control_path.empty())
        return "--control-group names the group of the control socket: it needs --control";
#ifndef __linux__
    if (!c.web.listen.empty() || !c.web.trusted_proxies.empty() || !c.web.origins.empty())
        return "this build has no web door (built for Linux only)";
#endif
    // Proxy and origin settings apply only to the web door.
    if (c.web.listen.empty() && (!c.web.trusted_proxies.empty() || !c.web.origins.empty()))
        return "--web-trusted-proxy and --web-origin are for the web door: they need --web";
    // A browser's frames take up to three times the Windows client's bytes.
    if (!c.web.listen.empty() && c.server.max_queue_bytes < kMinWebQueueBytes)
        return "with --web, --max-queue must be at least " + std::to_string(kMinWebQueueBytes)
            + ", so that a browser's queue holds the longest message twice";
    std::string error;
    // ReadMotd fills the message of the day and, on failure, the reason appended to the message.
    if (!c.operations.motd_file.empty() && !ReadMotd(c.operations.motd_file, c.server.motd, error))
        return "cannot read the message of the day from " + c.operations.motd_file + ": " + error;
    // The throwing form of make_address_v4 is used; any --bind given passed kIpv4, and --port is
    // at most 65535, so the cast to unsigned short loses nothing.
    c.server.endpoint = {asio::ip::make_address_v4(c.bind), static_cast<unsigned short>(c.port)};
    c.server.history_keep = *ParseDuration(c.history_keep);
    return {};
}

}  // namespace

// Returns -1 when the server should start. Otherwise it returns an exit code: CLI11's code after
// --help or --version, or kExitBadArguments for a parse error or a problem found by Finish.
int ParseCommandLine(int argc, char** argv, CommandLine& line)
{
    CLI::App app{"Velmora chat server: a room where each client's lines reach every other client.", "velmora-server"};
    app.set_version_flag("--version", "velmora-server " VELMORA_VERSION);
    NatsFiles files;
    AddRoomOptions(app, line);
    AddUpkeepOptions(app, line);
    AddHistoryOptions(app, line);
    AddNatsOptions(app, line, files);
    AddOperatorOptions(app, line);
    AddWebOptions(app, line);
    app.footer(kFooter);
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // exit prints the error; its return value is set aside for the program's own bad-arguments
        // code.
        app.exit(e);
        return kExitBadArguments;
    }
    // Finish runs only after a successful parse, and it may change the CommandLine, for example by
    // zeroing rates, before it returns a problem.
    const std::string problem = Finish(line, files);
    if (problem.empty())
        return -1;
    std::fprintf(stderr, "velmora-server: %s\n", problem.c_str());
    return kExitBadArguments;
}

}  // namespace velmora
