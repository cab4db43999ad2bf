#include "harness.h"

#include "wire_protocol.h"

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>

namespace velmora::test {

namespace {

using Clock = std::chrono::steady_clock;

// Pointers into args' own strings, ending in nullptr as execv and execve expect. args must outlive
// the result and must not change size.
std::vector<char*> Argv(std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    return argv;
}

// The test's own environment with `extra` ("NAME=value") added. What a service manager gives the
// test itself is left out: a server started here would tell that manager about itself.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra)
{
    std::vector<std::string> variables;
    for (char** variable = environ; *variable; ++variable) {
        const std::string_view text(*variable);
        // A variable without '=' gives npos here, so its whole text is taken as the name.
        const std::string_view name = text.substr(0, text.find('='));
        if (name != "NOTIFY_SOCKET" && name != "WATCHDOG_USEC" && name != "WATCHDOG_PID")
            variables.emplace_back(text);
    }
    variables.insert(variables.end(), extra.begin(), extra.end());
    return variables;
}

// Reads everything from fd until it ends or the deadline passes; false on timeout.
bool Drain(int fd, std::string* into, Clock::time_point deadline)
{
    char buffer[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // Waits only for what is left of the deadline. Once the deadline has passed, RemainingMs
        // gives 0 and poll returns at once.
        const int ready = poll(&p, 1, RemainingMs(deadline));
        if (ready == 0)
            return false;
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        // End of file, or a read error, counts as the stream having ended.
        if (n <= 0)
            return true;
        // into may be null when only the end matters, as in WaitExit.
        if (into)
            into->append(buffer, static_cast<std::size_t>(n));
    }
}

} // namespace

std::string ServerPath()
{
    const char* chosen = std::getenv("VELMORA_SERVER");
    // VELMORA_SERVER overrides the built-in path unless it is empty.
    return chosen && *chosen ? chosen : VELMORA_SERVER_PATH;
}

int RemainingMs(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Clamped at 0, so a past deadline never becomes a negative poll timeout, which would wait
    // forever.
    return left > 0 ? static_cast<int>(left) : 0;
}

std::string Mask(std::string_view plain)
{
    std::string masked(plain);
    // Masks a copy, giving the bytes as they travel on the wire. ReadLine uses this to find the
    // line end among unread bytes.
    MaskChunk(masked.data(), static_cast<int>(masked.size()));
    return masked;
}

ServerProcess::ServerProcess(std::vector<std::string> extra_args, const std::vector<std::string>& environment)
{
    // mkstemp fills in the X's and creates the file. The server's standard error goes there and
    // Log reads it back.
    char log_template[] = "/tmp/velmora-server-test-XXXXXX";
    const int log_fd = mkstemp(log_template);
    if (log_fd < 0) {
        ADD_FAILURE() << "mkstemp: " << std::strerror(errno);
        return;
    }
    log_path_ = log_template;

    int out[2];
    // O_CLOEXEC keeps the pipe out of other children. The dup2 copies made in the child carry no
    // such flag and survive execve.
    if (pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2: " << std::strerror(errno);
        close(log_fd);
        return;
    }

    std::vector<std::string> args{ServerPath(), "--port", "0"};
    if (std::find(extra_args.begin(), extra_args.end(), "--bind") == extra_args.end())
        args.insert(args.end(), {"--bind", "127.0.0.1"});
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    auto argv = Argv(args);
    std::vector<std::string> variables = ChildEnvironment(environment);
    auto envp = Argv(variables);

    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(log_fd, STDERR_FILENO);
        execve(argv[0], argv.data(), envp.data());
        // Reached only if execve failed; the parent then reads no port.
        _exit(127);
    }
    // The parent drops its copies of the write end and the log, so the pipe reaches end of file
    // only when the server's side closes.
    close(out[1]);
    close(log_fd);
    stdout_fd_ = out[0];
    // stdout_fd_ is set even when fork failed, so the destructor still closes the read end.
    if (pid_ < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return;
    }

    const auto deadline = Clock::now() + kTimeout;
    std::string line;
    char c;
    // Reads one byte at a time so nothing after the first line is taken from the pipe. Stops at
    // the first newline, at the deadline, or at end of file.
    while (line.find('\n') == std::string::npos) {
        pollfd p{stdout_fd_, POLLIN, 0};
        if (poll(&p, 1, RemainingMs(deadline)) <= 0)
            break;
        if (read(stdout_fd_, &c, 1) != 1)
            break;
        line.push_back(c);
    }
    // atoi gives 0 for a line without a leading number, which is reported below together with the
    // log.
    port_ = std::atoi(line.c_str());
    if (port_ <= 0)
        ADD_FAILURE() << "server printed no port; its log:\n" << Log();
}

ServerProcess::~ServerProcess()
{
    // A sanitizer build reports what it found in the log; any report fails the test.
    const std::string log = Log();
    if (log.find("ThreadSanitizer") != std::string::npos || log.find("AddressSanitizer") != std::string::npos
        || log.find("runtime error:") != std::string::npos)
        ADD_FAILURE() << "the sanitizer reported:\n" << log;
    // A server that WaitExit has not reaped is killed and reaped, so no child outlives the test.
    if (pid_ > 0 && status_ == -1) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (stdout_fd_ >= 0)
        close(stdout_fd_);
    // The log is removed only after it has been read for sanitizer reports.
    if (!log_path_.empty())
        unlink(log_path_.c_str());
}

void ServerProcess::Signal(int signal_number) const
{
    if (pid_ > 0)
        kill(pid_, signal_number);
}

int ServerProcess::WaitExit(std::chrono::milliseconds timeout)
{
    // The status is cached after the first reap. A server that never started returns status_
    // unchanged.
    if (status_ != -1 || pid_ <= 0)
        return status_;
    // Standard output closes only as the server exits, which poll() can wait on.
    if (!Drain(stdout_fd_, nullptr, Clock::now() + timeout))
        return -1;
    int status = 0;
    // Keeps the raw wait status, so later calls return it without waiting again.
    if (waitpid(pid_, &status, 0) == pid_)
        status_ = status;
    return status_;
}

std::string ServerProcess::Log() const
{
    // Rereads the whole file each call, so it shows everything written so far. A file that cannot
    // be opened gives an empty string.
    std::ifstream in(log_path_);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool ServerProcess::WaitForLog(std::string_view needle, std::chrono::milliseconds timeout) const
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (Log().find(needle) != std::string::npos)
            return true;
        if (Clock::now() >= deadline)
            return false;
        // Rereads the whole log every 5 ms until the needle appears or the timeout passes.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::size_t ServerProcess::CountInLog(std::string_view needle) const
{
    const std::string log = Log();
    std::size_t count = 0;
    // Matches may overlap, since each search restarts one past the previous match.
    for (std::size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
        ++count;
    return count;
}

namespace {

int FreePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Port 0 lets the kernel choose. The socket is closed right after its port is read, so another
    // process may take the port before a node binds it, which the NatsCluster constructor retries
    // for.
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// What the servers' user may do for the room "test"; README.md gives the same for "lobby".
constexpr char kServerPermissions[] = R"(VELMORA_SERVER = {
  publish: {
    allow: [
      "velmora.room.test"
      "$KV.velmora_test.>"
      "$JS.API.STREAM.INFO.KV_velmora_test"
      "$JS.API.STREAM.CREATE.KV_velmora_test"
      "$JS.API.STREAM.UPDATE.KV_velmora_test"
      "$JS.API.STREAM.PURGE.KV_velmora_test"
      "$JS.API.STREAM.MSG.GET.KV_velmora_test"
      "$JS.API.DIRECT.GET.KV_velmora_test"
      "$JS.API.DIRECT.GET.KV_velmora_test.>"
      "$JS.API.STREAM.NAMES"
      "$JS.API.CONSUMER.CREATE.KV_velmora_test"
      "$JS.API.CONSUMER.CREATE.KV_velmora_test.>"
      "$JS.API.CONSUMER.INFO.KV_velmora_test.*"
      "$JS.API.CONSUMER.DELETE.KV_velmora_test.*"
      "$JS.FC.KV_velmora_test.>"
      "velmora.history.test.>"
      "$JS.API.STREAM.INFO.velmora_history_test"
      "$JS.API.STREAM.CREATE.velmora_history_test"
      "$JS.API.STREAM.PURGE.velmora_history_test"
      "$JS.API.DIRECT.GET.velmora_history_test"
    ]
  }
  subscribe: {
    allow: ["velmora.room.test", "_INBOX.>"]
  }
})";

// Runs a program to its end; true when it exits with status 0.
bool RunToEnd(std::vector<std::string> args)
{
    auto argv = Argv(args);
    const pid_t pid = fork();
    if (pid == 0) {
        // execv passes the test's environment on as it is; only server runs get the filtered one.
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = -1;
    // A failed fork, a death by signal or any non-zero exit all give false.
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string FileText(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A line of a node's log that tells of the servers' user refused a subject (a Publish or
// Subscription Violation); the other user is refused on purpose.
bool RefusesTheServersUser(const std::string& line)
{
    const bool violation = line.find(" Publish Violation - ") != std::string::npos
        || line.find(" Subscription Violation - ") != std::string::npos;
    // A violation line that names kNatsOtherUser in double quotes is not counted.
    return violation && line.find("\"" + std::string(kNatsOtherUser) + "\"") == std::string::npos;
}

std::string NatsError(natsStatus status)
{
    // The status text, followed by the library's last error detail in parentheses when there is
    // one.
    const char* detail = nats_GetLastError(nullptr);
    return std::string(natsStatus_GetText(status)) + (detail && *detail ? " (" + std::string(detail) + ")" : "");
}

} // namespace

NatsAccess NatsAccessFromEnvironment()
{
    const char* chosen = std::getenv("VELMORA_NATS_ACCESS");
    const std::string access = chosen ? chosen : "";
    // Any other value, or none at all, gives Open.
    return access == "secured" ? NatsAccess::Secured : access == "operator" ? NatsAccess::Operator : NatsAccess::Open;
}

std::string NatsKeyFile(const std::string& name)
{
    return std::string(VELMORA_NATS_TEST_DATA) + "/keys/" + name;
}

NatsCluster::NatsCluster(int nodes, NatsAccess how) : access_(how)
{
    // Checks that the nats-server binary can be executed before anything is started.
    if (access(VELMORA_NATS_SERVER_PATH, X_OK) != 0) {
        ADD_FAILURE() << VELMORA_NATS_SERVER_PATH << " is missing: scripts/setup.sh installs nats-server";
        return;
    }
    // A free port may be taken by another test run before a node binds it; then the cluster is
    // started again on other ports.
    for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
        ready_ = TryStart(nodes);
        if (!ready_)
            Clear();
    }
    if (!ready_)
        ready_ = TryStart(nodes) && WaitReady();
}

bool NatsCluster::TryStart(int nodes)
{
    char dir_template[] = "/tmp/velmora-nats-test-XXXXXX";
    if (!mkdtemp(dir_template)) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        return false;
    }
    dir_ = dir_template;
    // nodes_ is rebuilt from scratch, so nothing of an earlier try is kept.
    nodes_.assign(static_cast<std::size_t>(nodes), Node{});
    for (Node& node : nodes_) {
        node.client_port = FreePort();
        node.cluster_port = FreePort();
    }
    // Open access writes no config file, and its nodes start without -c.
    if (access_ != NatsAccess::Open && !WriteConfig())
        return false;
    for (int i = 0; i < nodes; ++i)
        Start(i);
    // With report false, a failed try records no failure, leaving the decision to the constructor.
    return WaitReady(kTimeout, false);
}

void NatsCluster::Clear()
{
    // Kill skips nodes whose pid is already -1, so this is harmless after a node has died.
    for (std::size_t i = 0; i < nodes_.size(); ++i)
        Kill(static_cast<int>(i));
    std::error_code ignored;
    if (!dir_.empty())
        std::filesystem::remove_all(dir_, ignored);
    // Emptied so that a later Clear, such as the destructor's, removes nothing.
    dir_.clear();
}

NatsCluster::~NatsCluster()
{
    std::string refused;
    // Scans every line of every node's log before Clear removes the directory that holds them.
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        std::istringstream log(NodeLog(i));
        for (std::string line; std::getline(log, line);)
            if (RefusesTheServersUser(line))
                refused += line + "\n";
    }
    if (!refused.empty())
        ADD_FAILURE() << "NATS refused the servers' user:\n" << refused;
    // Why a node refused or dropped a server is told only there.
    for (std::size_t i = 0; ::testing::Test::HasFailure() && i < nodes_.size(); ++i) {
        const std::string log = NodeLog(i);
        // Only the last 3,000 bytes of each log.
        std::cerr << "--- the end of the log of NATS node " << i << ":\n"
                  << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    }
    Clear();
}

std::vector<std::string> NatsCluster::ServerArgs() const
{
    // Open access needs no flags. Secured points the server at the files WriteConfig put into the
    // directory.
    if (access_ == NatsAccess::Operator)
        return {"--nats-creds", NatsKeyFile("velmora.creds")};
    if (access_ == NatsAccess::Secured)
        return {"--nats-user-file", File("velmora-user"), "--nats-tls-ca", File("ca.pem"), "--nats-tls-cert",
            File("client-cert.pem"), "--nats-tls-key", File("client-key.pem")};
    return {};
}

std::string NatsCluster::NodeLog(std::size_t node) const
{
    // n<index>.log, the same name Start gives each node's log.
    return FileText(dir_ + "/n" + std::to_string(node) + ".log");
}

bool NatsCluster::WriteConfig()
{
    std::ofstream config(File("nats.conf"));
    if (access_ == NatsAccess::Operator) {
        // Operator mode copies a ready-made config and needs no certificates.
        config << FileText(NatsKeyFile("operator.conf"));
        return static_cast<bool>(config);
    }
    // The script writes the CA and the certificates into dir_, where both the config and
    // ServerArgs look for them.
    if (!RunToEnd({"/bin/sh", VELMORA_NATS_TEST_DATA "/make-test-ca.sh", dir_})) {
        ADD_FAILURE() << "nats/make-test-ca.sh could not make the certificates of the cluster";
        return false;
    }
    // User and password, one per line, in the file given with --nats-user-file.
    std::ofstream(File("velmora-user")) << kNatsServerUser << "\n" << kNatsServerPassword << "\n";
    std::string nkey = FileText(NatsKeyFile("velmora-user.pub"));
    // Trailing newlines are cut so the key fits on one line of the config; a file of only newlines
    // becomes empty.
    nkey.erase(nkey.find_last_not_of('\n') + 1);
    // verify: true makes the nodes require client certificates. Both server users share
    // $VELMORA_SERVER, while kNatsOtherUser is confined to other.>, which is why its violations
    // are ignored.
    config << "tls {\n  cert_file: \"" << File("server-cert.pem") << "\"\n  key_file: \"" << File("server-key.pem")
           << "\"\n  ca_file: \"" << File("ca.pem") << "\"\n  verify: true\n  timeout: 5\n}\n"
           << kServerPermissions << "\naccounts {\n  VELMORA {\n    jetstream: enabled\n    users: [\n"
           << "      {user: " << kNatsServerUser << ", password: \"" << kNatsServerPassword
           << "\", permissions: $VELMORA_SERVER}\n"
           << "      {nkey: " << nkey << ", permissions: $VELMORA_SERVER}\n"
           << "      {user: " << kNatsOtherUser << ", password: \"" << kNatsOtherPassword
           << "\", permissions: {publish: \"other.>\", subscribe: [\"other.>\", \"_INBOX.>\"]}}\n"
           << "    ]\n  }\n}\n";
    return static_cast<bool>(config);
}

NatsBareClient::NatsBareClient(const NatsClientOptions& options)
{
    natsOptions* opts = nullptr;
    natsStatus s = natsOptions_Create(&opts);
    // Each step runs only if every step before it succeeded. Reconnecting is off, so a lost
    // connection stays lost.
    if (s == NATS_OK)
        s = natsOptions_SetURL(opts, options.url.c_str());
    if (s == NATS_OK)
        s = natsOptions_SetAllowReconnect(opts, false);
    if (s == NATS_OK)
        s = natsOptions_SetTimeout(opts, kTimeout.count());
    if (s == NATS_OK && !options.user.empty())
        s = natsOptions_SetUserInfo(opts, options.user.c_str(), options.password.c_str());
    // A CA file both turns TLS on and names the CA that is trusted.
    if (s == NATS_OK && !options.tls_ca.empty())
        s = natsOptions_SetSecure(opts, true);
    if (s == NATS_OK && !options.tls_ca.empty())
        s = natsOptions_LoadCATrustedCertificates(opts, options.tls_ca.c_str());
    // A certificate and key add client authentication on top of that.
    if (s == NATS_OK && !options.tls_cert.empty())
        s = natsOptions_LoadCertificatesChain(opts, options.tls_cert.c_str(), options.tls_key.c_str());
    if (s == NATS_OK)
        s = natsConnection_Connect(&connection_, opts);
    // The options are destroyed whether or not the connect succeeded. On failure, the error text
    // is kept for Publish to report.
    natsOptions_Destroy(opts);
    if (s != NATS_OK)
        connect_error_ = NatsError(s);
}

NatsBareClient::~NatsBareClient()
{
    natsConnection_Destroy(connection_);
}

std::string NatsBareClient::Publish(const std::string& subject, std::string_view bytes)
{
    if (!connection_)
        return "not connected: " + connect_error_;
    natsStatus s = natsConnection_Publish(connection_, subject.c_str(), bytes.data(), static_cast<int>(bytes.size()));
    // The flush waits for the server to answer, so a refusal of the publish is known before
    // returning.
    if (s == NATS_OK)
        s = natsConnection_FlushTimeout(connection_, kTimeout.count());
    if (s != NATS_OK)
        return NatsError(s);
    // The NATS server answers the flush after any error about what came before it.
    const char* refused = nullptr;
    // The connection's last recorded error, with its text in refused.
    return natsConnection_GetLastError(connection_, &refused) == NATS_OK ? "" : refused ? refused : "refused";
}

std::string NatsCluster::Url(int node) const
{
    // at throws for an index outside the cluster.
    return "nats://127.0.0.1:" + std::to_string(nodes_.at(static_cast<std::size_t>(node)).client_port);
}

std::string NatsCluster::Urls(std::initializer_list<int> nodes) const
{
    std::string urls;
    for (const int node : nodes)
        urls += (urls.empty() ? "" : ",") + Url(node);
    return urls;
}

void NatsCluster::Start(int index)
{
    Node& node = nodes_.at(static_cast<std::size_t>(index));
    const std::string name = "n" + std::to_string(index);
    // -js turns JetStream on, with storage in a directory of the node's own.
    std::vector<std::string> args{VELMORA_NATS_SERVER_PATH, "-a", "127.0.0.1", "-p", std::to_string(node.client_port),
        "--server_name", name, "-js", "-sd", dir_ + "/" + name};
    if (access_ != NatsAccess::Open)
        args.insert(args.end(), {"-c", dir_ + "/nats.conf"});
    // Every node's route list names all the cluster ports, its own included.
    if (nodes_.size() > 1) {
        std::string routes;
        for (const Node& other : nodes_)
            routes += (routes.empty() ? "" : ",") + std::string("nats://127.0.0.1:") + std::to_string(other.cluster_port);
        // A name of its own, so that a cluster of another test run never takes it in as a route.
        args.insert(args.end(), {"--cluster_name", "velmora-test-" + dir_.substr(dir_.rfind('-') + 1), "--cluster",
                                    "nats://127.0.0.1:" + std::to_string(node.cluster_port), "--routes", routes});
    }
    const std::string log = dir_ + "/" + name + ".log";
    // The log's size before this start, so WaitReady looks only at what this run writes; the child
    // appends to the same file after a restart.
    std::ifstream previous(log, std::ios::ate | std::ios::binary);
    node.log_from = previous ? static_cast<std::size_t>(previous.tellg()) : 0;
    auto argv = Argv(args);
    node.pid = fork();
    if (node.pid == 0) {
        // Appends, so the lines of an earlier run of the same node stay in place.
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
}

void NatsCluster::Kill(int index)
{
    Node& node = nodes_.at(static_cast<std::size_t>(index));
    if (node.pid <= 0)
        return;
    kill(node.pid, SIGKILL);
    waitpid(node.pid, nullptr, 0);
    // Marked dead so that later Kill and WaitReady calls skip it.
    node.pid = -1;
}

bool NatsCluster::WaitReady(std::chrono::milliseconds timeout, bool report)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        bool all = true;
        for (std::size_t i = 0; i < nodes_.size(); ++i) {
            // A node that could not bind its ports has ended already.
            if (nodes_[i].pid > 0 && waitpid(nodes_[i].pid, nullptr, WNOHANG) == nodes_[i].pid) {
                nodes_[i].pid = -1;
                // During a try, a node that has died ends the wait at once, so the cluster can be
                // started again on other ports.
                if (!report)
                    return false;
            }
            const std::string log = NodeLog(i);
            // log_from keeps an earlier run's "ready" line from counting for this one.
            const std::string run = log.substr(std::min(log.size(), nodes_[i].log_from));
            // A node alone is ready when it says so; in a cluster, once JetStream has a leader.
            const bool up = nodes_.size() == 1 ? run.find("Server is ready") != std::string::npos
                                               : run.find("metadata leader") != std::string::npos;
            // A node that said it was ready but has died since does not count.
            all = all && up && nodes_[i].pid > 0;
        }
        if (all)
            return true;
        if (Clock::now() >= deadline) {
            // Without report the timeout is silent; with it, the tail of each log goes into the
            // failure.
            if (!report)
                return false;
            std::string logs;
            for (std::size_t i = 0; i < nodes_.size(); ++i) {
                const std::string all = NodeLog(i);
                logs += "--- node " + std::to_string(i) + ":\n" + all.substr(all.size() > 1500 ? all.size() - 1500 : 0);
            }
            ADD_FAILURE() << "the NATS cluster did not get ready:\n" << logs;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

ExitResult RunServer(const std::vector<std::string>& extra_args, std::chrono::milliseconds timeout,
    const std::vector<std::string>& environment)
{
    std::vector<std::string> args{ServerPath()};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    return RunProgram(args, timeout, environment);
}

ExitResult RunProgram(const std::vector<std::string>& program, std::chrono::milliseconds timeout,
    const std::vector<std::string>& environment)
{
    ExitResult result;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2: " << std::strerror(errno);
        return result;
    }
    std::vector<std::string> args = program;
    auto argv = Argv(args);
    std::vector<std::string> variables = ChildEnvironment(environment);
    auto envp = Argv(variables);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    const auto deadline = Clock::now() + timeout;
    // Standard output is read to its end before standard error, both against one shared deadline.
    const bool ended = Drain(out[0], &result.out, deadline) && Drain(err[0], &result.err, deadline);
    close(out[0]);
    close(err[0]);
    // On a failed fork the result keeps whatever output was drained and its default status.
    if (pid < 0)
        return result;
    if (!ended) {
        ADD_FAILURE() << "server did not exit";
        kill(pid, SIGKILL);
    }
    waitpid(pid, &result.status, 0);
    // -1 marks the timeout even though the killed child was reaped.
    if (!ended)
        result.status = -1;
    return result;
}

Client::Client(int port, int receive_buffer)
{
    Connect(port, receive_buffer, "");
}

Client::Client(int port, const std::string& from)
{
    Connect(port, 0, from);
}

void Client::Connect(int port, int receive_buffer, const std::string& from)
{
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        ADD_FAILURE() << "socket: " << std::strerror(errno);
        return;
    }
    if (receive_buffer > 0)
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    const int one = 1;
    // Each Send goes out at once instead of waiting to be merged with later writes.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Binding a given local address lets a test connect from a source other than the default.
    if (!from.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ADD_FAILURE() << "bind to " << from << ": " << std::strerror(errno);
            return;
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    // Every client connects to the loopback address, whatever its source.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        ADD_FAILURE() << "connect to port " << port << (from.empty() ? "" : " from " + from) << ": "
                      << std::strerror(errno);
}

Client::~Client()
{
    if (fd_ >= 0)
        close(fd_);
}

void Client::Send(std::string_view bytes)
{
    while (!bytes.empty()) {
        // Loops until every byte is taken. MSG_NOSIGNAL turns writing to a closed peer into an
        // error rather than SIGPIPE.
        const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ADD_FAILURE() << "send: " << std::strerror(errno);
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

namespace {

// Appends what arrives on fd before the deadline, at least once; false once nothing more can come.
bool ReceiveMore(int fd, std::string& into, Clock::time_point deadline)
{
    char buffer[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, RemainingMs(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        // A timeout, a poll error, end of file or a recv error all give false. Each call performs
        // one recv at most.
        if (ready <= 0)
            return false;
        const ssize_t r = recv(fd, buffer, sizeof buffer, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        into.append(buffer, static_cast<std::size_t>(r));
        return true;
    }
}

} // namespace

std::string Client::ReadRaw(std::size_t n, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    // Returns fewer than n bytes when the stream ends or the deadline passes. The bytes stay
    // masked.
    while (unread_.size() < n && ReceiveMore(fd_, unread_, deadline)) {
    }
    std::string bytes = unread_.substr(0, n);
    unread_.erase(0, bytes.size());
    return bytes;
}

std::string Client::ReadLine(std::chrono::milliseconds timeout)
{
    const std::string end = Mask("\r\n");
    const auto deadline = Clock::now() + timeout;
    std::size_t at = 0;
    while ((at = unread_.find(end)) == std::string::npos) {
        if (!ReceiveMore(fd_, unread_, deadline)) {
            std::string partial = std::exchange(unread_, std::string());
            UnmaskChunk(partial.data(), static_cast<int>(partial.size()));
            // On timeout or end, whatever was buffered is unmasked, returned inside the "(no line"
            // text and dropped from the buffer. Whether the deadline had passed decides between
            // "ended" and "stayed quiet".
            return "(no line; the stream " + std::string(Clock::now() < deadline ? "ended" : "stayed quiet")
                + " after \"" + partial + "\")";
        }
    }
    std::string line = unread_.substr(0, at);
    unread_.erase(0, at + end.size());
    UnmaskChunk(line.data(), static_cast<int>(line.size()));
    return line;
}

void Client::Unread(const std::string& line)
{
    // Puts a line back in front, masked again with its CRLF, so the next ReadLine returns it.
    unread_.insert(0, Mask(line + "\r\n"));
}

// The greeting and what follows it leave the server in one write: what is not here with the
// greeting was not sent with it.
bool Client::LineAtHand()
{
    const std::string end = Mask("\r\n");
    // A deadline of now makes each poll return at once, so only bytes that have already arrived
    // are taken.
    while (unread_.find(end) == std::string::npos && ReceiveMore(fd_, unread_, Clock::now())) {
    }
    return unread_.find(end) != std::string::npos;
}

// Skips an optional Topic line, the retention notice and, when it follows, the history block up to
// its closing line. Any line that is not the one expected next is put back. Only history lines
// wait, up to timeout each; the rest must already be at hand.
std::vector<std::string> Client::SkipIntroduction(std::chrono::milliseconds timeout)
{
    std::vector<std::string> skipped;
    if (!LineAtHand())
        return skipped;
    std::string notice = ReadLine();
    if (notice.rfind("Topic: ", 0) == 0) {
        skipped.push_back(notice);
        if (!LineAtHand())
            return skipped;
        notice = ReadLine();
    }
    if (notice.rfind("This room keeps what is said here for ", 0) != 0) {
        Unread(notice);
        return skipped;
    }
    skipped.push_back(notice);
    if (!LineAtHand())
        return skipped;
    const std::string header = ReadLine();
    if (header != "Said before you came (times in UTC):") {
        Unread(header);
        return skipped;
    }
    skipped.push_back(header);
    // Stops at the closing line, or at a "(no line" text when the stream ends or goes quiet.
    for (std::string line = ReadLine(timeout); line.rfind("(no line", 0) != 0; line = ReadLine(timeout)) {
        skipped.push_back(line);
        if (line == "End of what was said before you came.")
            break;
    }
    return skipped;
}

std::string Client::TakeBuffered()
{
    std::string bytes = std::exchange(unread_, std::string());
    UnmaskChunk(bytes.data(), static_cast<int>(bytes.size()));
    return bytes;
}

bool Client::Silent(std::chrono::milliseconds quiet)
{
    // False at once while bytes are buffered. Otherwise waits up to quiet, and any bytes that
    // arrive stay buffered for the next read.
    return unread_.empty() && !ReceiveMore(fd_, unread_, Clock::now() + quiet);
}

std::string Client::Read(std::size_t n, std::chrono::milliseconds timeout)
{
    std::string bytes = ReadRaw(n, timeout);
    UnmaskChunk(bytes.data(), static_cast<int>(bytes.size()));
    return bytes;
}

Closed Client::WaitClosed(std::chrono::milliseconds timeout)
{
    // Drops what is buffered; anything that arrives later is read and thrown away too.
    unread_.clear();
    const auto deadline = Clock::now() + timeout;
    char buffer[65536];
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        const int ready = poll(&p, 1, RemainingMs(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return Closed::StillOpen;
        const ssize_t r = recv(fd_, buffer, sizeof buffer, 0);
        // An orderly end of the stream from the server.
        if (r == 0)
            return Closed::Eof;
        // Any other error counts as a reset, while EINTR just polls again.
        if (r < 0 && errno != EINTR)
            return Closed::Reset;
    }
}

void Client::ShutdownWrite()
{
    shutdown(fd_, SHUT_WR);
}

void Client::Reset()
{
    const linger abort_on_close{1, 0};
    // Lingering on with zero time makes close send a reset instead of an orderly end.
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    close(fd_);
    // -1 so the destructor does not close it a second time.
    fd_ = -1;
}

std::string Pump(Client& from, std::string_view data, Client& to, const std::function<bool(const std::string&)>& done,
    std::chrono::milliseconds timeout)
{
    // Starts from what to already holds, unmasked, so bytes read earlier are not lost.
    std::string received = to.TakeBuffered();
    const auto deadline = Clock::now() + timeout;
    char buffer[65536];
    // Sends without blocking while receiving, so neither side's buffer fills and stalls the other.
    // Stops once done accepts what was received, at the timeout, or when to's stream ends or
    // fails.
    while (!done(received)) {
        pollfd p[2] = {{to.fd(), POLLIN, 0}, {from.fd(), static_cast<short>(data.empty() ? 0 : POLLOUT), 0}};
        const int ready = poll(p, 2, RemainingMs(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        if (p[1].revents & POLLOUT) {
            const ssize_t n = send(from.fd(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                data.remove_prefix(static_cast<std::size_t>(n));
        }
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = recv(to.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                break;
            if (n > 0) {
                UnmaskChunk(buffer, static_cast<int>(n));
                received.append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    return received;
}

std::string StripPrefixes(const std::string& stream, const std::string& prefix)
{
    std::string payload;
    payload.reserve(stream.size());
    std::size_t at = 0;
    // Collects the text of consecutive lines that start with prefix, stopping at the first line
    // that does not or has no CRLF. For example, "a: x\r\na: y\r\nb: z" with prefix "a: " gives
    // "xy".
    while (stream.compare(at, prefix.size(), prefix) == 0) {
        const std::size_t end = stream.find("\r\n", at);
        if (end == std::string::npos)
            break;
        payload.append(stream, at + prefix.size(), end - at - prefix.size());
        at = end + 2;
    }
    return payload;
}

ScratchDir::ScratchDir()
{
    char name[] = "/tmp/velmora-test-XXXXXX";
    if (mkdtemp(name))
        path_ = name;
    else
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
}

ScratchDir::~ScratchDir()
{
    std::error_code ignored;
    if (!path_.empty())
        std::filesystem::remove_all(path_, ignored);
}

std::optional<Told> ToldOf(const std::string& line, const std::string& tail)
{
    const std::string plural = " were removed";
    // A tail starting with " were removed" is also tried in its singular form, " was removed".
    const std::string single_tail = tail.compare(0, plural.size(), plural) == 0 ? " was removed" + tail.substr(plural.size()) : tail;
    std::string named;
    // The tail must end the line, with at least one character before it.
    for (const std::string& end : {tail, single_tail})
        if (named.empty() && line.size() > end.size() && line.compare(line.size() - end.size(), end.size(), end) == 0)
            named = line.substr(0, line.size() - end.size());
    if (named.empty())
        return std::nullopt;
    Told told;
    static const std::regex counted("(.*) and ([0-9,]+) others?");
    std::smatch match;
    // A trailing "and N other" or "and N others" becomes a count, with its commas dropped.
    // Otherwise the last " and " becomes a comma, so the names split evenly.
    if (std::regex_match(named, match, counted)) {
        std::string count = match[2];
        count.erase(std::remove(count.begin(), count.end(), ','), count.end());
        told.others = std::stoul(count);
        named = match[1];
    } else if (const std::size_t last = named.rfind(" and "); last != std::string::npos) {
        named.replace(last, 5, ", ");
    }
    // "alice, bob, carol" splits at 0, 7 and 12 into three names; the loop ends when at passes the
    // end.
    for (std::size_t at = 0; at <= named.size();) {
        const std::size_t comma = std::min(named.find(", ", at), named.size());
        told.names.push_back(named.substr(at, comma - at));
        at = comma + 2;
    }
    return told;
}

Told ReadTold(Client& client, const std::string& tail, std::size_t count, std::size_t* lines)
{
    Told all;
    std::size_t read = 0;
    // Reads until the total that Told::count gives reaches count. A line that is no such notice
    // fails the test and stops the reading.
    while (all.count() < count) {
        const std::string line = client.ReadLine();
        ++read;
        const auto told = ToldOf(line, tail);
        if (!told) {
            ADD_FAILURE() << "not a line ending in '" << tail << "': " << line;
            break;
        }
        all.names.insert(all.names.end(), told->names.begin(), told->names.end());
        all.others += told->others;
    }
    if (lines)
        *lines = read;
    return all;
}

std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    // Splits at CRLF. A final piece without one is kept, a trailing CRLF adds no empty line, and
    // an empty text gives no lines.
    for (std::size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
        lines.push_back(text.substr(at, end - at));
    if (at < text.size())
        lines.push_back(text.substr(at));
    return lines;
}

} // namespace velmora::test
