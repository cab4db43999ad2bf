// Load generator for velmora-server, with the same load spoken to `ncat --broker` and to Redis
// pub/sub for comparison. One thread and one epoll set; loopback only. Some of velmora's members
// may come through its web door instead, as browsers do: a WebSocket each, in UTF-8.

#include "windows_1252.h"
#include "wire_protocol.h"

#include <CLI/CLI.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Ns = std::int64_t;
// All times in this program are signed nanosecond counts taken from Now(), so a millisecond is
// 1,000,000 of them and kSecond is 1,000,000,000; a 64-bit count holds far more than any run
// needs.
constexpr Ns kMillisecond = 1000 * 1000;
constexpr Ns kSecond = 1000 * kMillisecond;

// Every message is exactly this many bytes in all three modes: Encode fills bytes 0 to 21 with
// marker, fields and checksum and the rest with filler, and ParseNcat, FeedSource and ParseRedis
// cut the stream into pieces of this size.
constexpr std::size_t kMessageBytes = 64;
// Every other byte of a message is 0x80..0xBF: never ASCII, so velmora's text prefixes can be told apart.
constexpr unsigned char kMarker = 0xFF;
// The sender travels in 3 groups of 6 bits, 18 bits in all, so (1 << 18) - 1 is the largest sender
// that can be encoded; real senders are numbered from 0 up, and Deliver checks this value and
// kFloodSender before it looks at a sender's sequence table.
constexpr std::uint32_t kProbeSender = (1u << 18) - 1;
// Messages of a flooding client: counted as they arrive, never checked for order.
constexpr std::uint32_t kFloodSender = (1u << 18) - 2;
// A paced reader takes at most this much at a time, as a client reading in small chunks does.
constexpr std::size_t kPacedReadBytes = 4096;
// The single read_buffer_ every connection reads into in turn; the parsers copy whatever they keep
// (partials, in, web_in, lines) because the next read overwrites it.
constexpr std::size_t kReadBytes = 64 * 1024;
// RunLoad, RunIdle and RunMassLeave pump the loop until fewer than this many connects are still in
// progress before opening another, so handshakes reach the server in waves rather than all at
// once.
constexpr std::size_t kMaxPendingConnects = 256;
// ncat listens with a backlog of 10 and cannot tell when it has taken a client in, so its clients
// are opened at a pace it keeps up with instead of having their handshakes dropped and retried.
constexpr Ns kNcatConnectGap = 2 * 1000 * 1000;
// Events taken per epoll_pwait2 call; sockets still ready beyond this are simply reported again on
// the next Pump.
constexpr int kMaxEvents = 1024;
// Cap on the recent server text and on the current line a connection keeps: long enough to hold a
// "guest-N: " prefix and a tiny flooder's line, so memory per connection stays fixed however much
// text arrives.
constexpr std::size_t kTextTail = 64;
// Barrier sends a fresh probe this often until every reader has seen one.
constexpr Ns kProbeInterval = 200 * kMillisecond;
// SampleServer reads the server's memory at most this often, and PumpUntil never waits longer than
// this before it checks its condition again.
constexpr Ns kSampleInterval = 100 * kMillisecond;
// The Redis channel; its length goes into the RESP bulk-string header of both SUBSCRIBE and
// PUBLISH.
const char kChannel[] = "velmora-bench";

// A monotonic clock, so wall-clock changes cannot skew latencies; send times are written into
// messages and subtracted on arrival within the same process. Example: tv_sec 5 and tv_nsec
// 250,000,000 give 5,250,000,000.
Ns Now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return Ns{ts.tv_sec} * kSecond + ts.tv_nsec;
}

// Exits with status 1 at once, without closing sockets or printing a RESULT line; used wherever a
// failure would make any measurement meaningless.
[[noreturn]] void Die(const std::string& why)
{
    std::fprintf(stderr, "velmora-loadgen: %s\n", why.c_str());
    std::exit(1);
}

// Chooses how Send frames a message, how Read parses what arrives, and when a connection counts as
// ready.
enum class Mode { Velmora, Ncat, Redis };

// The decoded fields of one message: sender is the client number (or a sentinel), seq counts that
// sender's messages from 0, and sent is Now() at the time of sending.
struct Message {
    std::uint32_t sender;
    std::uint64_t seq;
    Ns sent;
};

// Writes value big-endian as `groups` bytes of 6 bits each, each byte with its top bits set to 10,
// so every byte lies in 0x80..0xBF. Example: value 65 in 2 groups is 1*64 + 1, giving 0x81 0x81.
// Bits above 6 * groups are dropped.
void PutGroups(unsigned char* out, std::uint64_t value, int groups)
{
    for (int i = groups - 1; i >= 0; --i) {
        out[i] = static_cast<unsigned char>(0x80 | (value & 0x3F));
        value >>= 6;
    }
}

// Reverses PutGroups by keeping only the low 6 bits of each byte; 0x81 0x81 read as 2 groups gives
// 65.
std::uint64_t GetGroups(const unsigned char* in, int groups)
{
    std::uint64_t value = 0;
    for (int i = 0; i < groups; ++i)
        value = (value << 6) | (in[i] & 0x3F);
    return value;
}

// Sums bytes 1 to 20 (sender, sequence and time groups, not the marker or the filler), keeps the
// low 6 bits and sets 0x80, so the checksum stays in 0x80..0xBF like the other bytes after the
// marker.
unsigned char Checksum(const unsigned char* message)
{
    unsigned sum = 0;
    for (std::size_t i = 1; i < 21; ++i)
        sum += message[i];
    return static_cast<unsigned char>(0x80 | (sum & 0x3F));
}

// Layout: marker, sender (3 groups of 6 bits), sequence (6), send time in ns (11), checksum, filler.
void Encode(unsigned char* out, const Message& m)
{
    out[0] = kMarker;
    PutGroups(out + 1, m.sender, 3);
    PutGroups(out + 4, m.seq, 6);
    // 11 groups hold 66 bits, enough for any 64-bit nanosecond time; the 6 sequence groups at
    // bytes 4..9 hold 36 bits, and the time occupies bytes 10..20, just before the checksum at 21.
    PutGroups(out + 10, static_cast<std::uint64_t>(m.sent), 11);
    out[21] = Checksum(out);
    // Filler depends only on the byte's position, never on the message: byte 22 is 0x80 | 22 =
    // 0x96, byte 63 is 0xBF.
    for (std::size_t i = 22; i < kMessageBytes; ++i)
        out[i] = static_cast<unsigned char>(0x80 | (i & 0x3F));
}

// Accepts a message only if byte 0 is the marker and byte 21 matches the recomputed checksum;
// filler is not checked. A message torn or shifted by misparsing mostly fails here, and each
// caller counts that as corrupt.
bool Decode(const unsigned char* in, Message& m)
{
    if (in[0] != kMarker || in[21] != Checksum(in))
        return false;
    m.sender = static_cast<std::uint32_t>(GetGroups(in + 1, 3));
    m.seq = GetGroups(in + 4, 6);
    m.sent = static_cast<Ns>(GetGroups(in + 10, 11));
    return true;
}

// The part of one sender's message received so far on a velmora connection: source is the guest
// number taken from the relay prefix, and len says how many of bytes are filled.
struct Partial {
    long source;
    std::size_t len;
    unsigned char bytes[kMessageBytes];
};

// One socket with its parse state for every mode; kept by value in conns_ and known to epoll by
// its index there, since conns_ only grows and closed entries are flagged rather than removed.
struct Conn {
    int fd = -1;
    // The client number, used as the sender id, to pick a port and to decide who joins through the
    // web door; -1 for stalled clients, flooders, tiny flooders and the crowd.
    int client = -1;
    // Only readers count towards delivery statistics and the start probe.
    bool reader = false;
    // Reads until greeted, then Update drops EPOLLIN for good, so the server's sends to it pile
    // up.
    bool stalled = false;
    // Redis only: a second connection per client that sends PUBLISH, since a subscribed connection
    // cannot publish.
    bool publisher = false;
    bool flooder = false;
    // Set by RunMassLeave for the members that stay; their text is kept to count leave notices in.
    bool stayer = false;
    // A paced reader's budget, in bytes, and when it was last topped up; paused while below zero.
    double tokens = 0;
    Ns refilled_at = 0;
    bool paused = false;
    // A stayer's whole text, for the account of who left.
    std::string lines;
    // The non-blocking connect has completed without error.
    bool connected = false;
    // Set on the server's greeting for velmora, on connecting for ncat and publishers, and on the
    // subscribe confirmation for Redis subscribers.
    bool ready = false;
    // Has received a probe message; Barrier waits for this on every reader.
    bool probed = false;
    // Closed by this side or after end of file or an error; the entry stays in conns_ so indices
    // held elsewhere stay valid.
    bool closed = false;
    bool want_out = false;
    // Bytes that send could not take yet; while it is not empty, later writes append behind it so
    // order is kept, and EPOLLOUT is requested.
    std::string out;
    // velmora: the ASCII run last seen and which sender's relay the bytes now belong to.
    std::string text;
    // Whether the last bytes seen were message bytes (0x80 and up) rather than server text.
    bool in_payload = false;
    // The guest number whose relay the current message bytes belong to, or -1 when the prefix
    // could not be read.
    long source = -1;
    // One entry per source with a message in progress, since relays from different senders can
    // interleave mid-message.
    std::vector<Partial> partials;
    // ncat: one message being put together; resyncing after bytes that do not start one.
    unsigned char part[kMessageBytes];
    // Bytes of part filled; 0 means the next byte must be a marker.
    std::size_t part_len = 0;
    // Set while skipping bytes that do not start a message, so a whole run of stray bytes counts
    // as one corruption.
    bool lost_sync = false;
    // redis
    std::string in;
    // For each sender, the next sequence number expected; sized to the sender count once setup is
    // done.
    std::vector<std::uint64_t> next_seq;
    // The current line of server text, for counting tiny flooders' lines, and its length.
    std::string line;
    // Counts every byte of the line, including the newline, even past the kTextTail cap on line,
    // so presence bytes are counted in full.
    std::size_t line_bytes = 0;
    // A member through the web door: what is read of its handshake's reply, then of its frames.
    bool web = false;
    // The handshake's 101 reply has been read; web_in holds frames from then on.
    bool upgraded = false;
    std::string web_in;
};

struct Stats {
    std::uint64_t flood_delivered = 0;
    // Lines of tiny flooders that reached readers: a name and blanks only.
    std::uint64_t tiny_lines = 0;
    std::uint64_t delivered = 0;
    // Raw bytes readers read while measuring, prefixes and framing included.
    std::uint64_t bytes_in = 0;
    // Sum of sequence numbers skipped; a jump from 5 to 8 adds 3.
    std::uint64_t gaps = 0;
    std::uint64_t reordered = 0;
    // Messages or bytes that failed to parse in any mode, unreadable relay prefixes and unknown
    // senders.
    std::uint64_t corrupt = 0;
    // Deliveries of a reader's own message back to it, in the modes where that is not expected.
    std::uint64_t echoes = 0;
    // Bytes of join and leave notices that reached anyone while a crowd joined and after.
    std::uint64_t presence_bytes = 0;
    // One latency per measured delivery; Percentile reorders it in place.
    std::vector<Ns> latencies;
    // The part of them that reached members through the web door.
    std::uint64_t web_delivered = 0;
    std::vector<Ns> web_latencies;
    std::vector<Ns> tcp_latencies;
};

// ok stays false if the process or its /proc files cannot be read, and callers then leave the
// figures out.
struct ProcSample {
    bool ok = false;
    // utime plus stime in clock ticks; divided by sysconf(_SC_CLK_TCK) to get seconds.
    std::uint64_t cpu_ticks = 0;
    long rss_kib = 0;
    long peak_rss_kib = 0;
};

// Reads CPU time from /proc/<pid>/stat and current and peak resident memory from
// /proc/<pid>/status; pid 0 or less yields a sample that is not ok.
ProcSample SampleProcess(int pid)
{
    ProcSample s;
    if (pid <= 0)
        return s;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return s;
    // The command name sits in parentheses and can itself contain spaces or ')', so the last ')'
    // is taken; the +2 skips ") " to land on the state field.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos)
        return s;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    // Fields after the command name start at the third (state); utime and stime are the 14th and 15th.
    std::uint64_t utime = 0, stime = 0;
    // index starts at 3 because state is the third field; the loop stops after the 15th, having
    // taken the 14th as utime and the 15th as stime.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14)
            utime = std::stoull(field);
        if (index == 15)
            stime = std::stoull(field);
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    while (std::getline(status, line)) {
        // substr(6) leaves the blanks and " kB" around the number; stol skips the leading blanks
        // and stops at the space before kB.
        if (line.rfind("VmRSS:", 0) == 0)
            s.rss_kib = std::stol(line.substr(6));
        if (line.rfind("VmHWM:", 0) == 0)
            s.peak_rss_kib = std::stol(line.substr(6));
    }
    s.cpu_ticks = utime + stime;
    s.ok = true;
    return s;
}

// Several servers that share one room, as one: CPU time and memory summed.
ProcSample SampleServers(const std::vector<int>& pids)
{
    // Any pid that cannot be read makes the whole sum not ok rather than partial; an empty list
    // also returns not ok, since no pid sets ok.
    ProcSample total;
    for (const int pid : pids) {
        const ProcSample s = SampleProcess(pid);
        if (!s.ok)
            return ProcSample{};
        total.ok = true;
        total.cpu_ticks += s.cpu_ticks;
        total.rss_kib += s.rss_kib;
        total.peak_rss_kib += s.peak_rss_kib;
    }
    return total;
}

// Busy time of the whole machine, in clock ticks, summed over all cores.
std::uint64_t MachineBusyTicks()
{
    // Reads the first line, the "cpu" line summed over all cores; idle and iowait are read only to
    // get past them and are left out of the busy total.
    std::ifstream stat("/proc/stat");
    std::string cpu;
    std::uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    stat >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
    return user + nice + system + irq + softirq + steal;
}

struct Options {
    Mode mode = Mode::Velmora;
    std::string host = "127.0.0.1";
    // The first of ports, filled in by main.
    int port = 0;
    // Several servers sharing one room: clients are spread over them in turn.
    std::vector<int> ports;
    int clients = 10;
    // -1 means every client sends; otherwise capped at clients.
    int senders = -1;
    // Total over all senders; senders take turns, so 1000 with 4 senders is 250 each.
    double rate = 1000;
    double duration = 5;
    // Seconds after sending stops to wait for deliveries still on the way.
    double drain = 5;
    int stalled = 0;
    // The first of server_pids, for the modes that watch a single process.
    int server_pid = 0;
    std::vector<int> server_pids;
    int idle = 0;
    double hold = 30;
    int flooders = 0;
    // Clients that send one byte at a time, each its own message, every `tiny_interval_ms`.
    int tiny_flooders = 0;
    double tiny_interval_ms = 1;
    // One address reconnecting in a loop: connect, send this many bytes, leave.
    std::size_t churn_bytes = 0;
    double read_rate = 0;
    // -1 means no mass leave; 0 or more turns --idle into RunMassLeave.
    int stay = -1;
    double setup_timeout = 60;
    // Clients to open at once against a server short of descriptors; release is how many greeted
    // ones to close afterwards.
    int exhaust = 0;
    int release = 0;
    // Members that join within `crowd_within` seconds once the room has settled, and read all along;
    // the load is measured from the moment the last of them connects.
    int crowd = 0;
    double crowd_within = 2;
    std::string label;
    // The last `web_clients` of the clients join through the web door at `web_port`.
    int web_port = 0;
    int web_clients = 0;
};

// Drives every mode from one epoll set on one thread: connections are opened non-blocking, OnEvent
// dispatches readiness, Read hands bytes to the parser for the mode, and Deliver checks and counts
// each decoded message.
class LoadGen {
public:
    // Every port shares the one host, which must parse as IPv4 and start with 127; ports must not
    // be empty, which main checks before constructing.
    explicit LoadGen(const Options& o) : o_(o)
    {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        if (epoll_ < 0)
            Die("epoll_create1: " + std::string(std::strerror(errno)));
        for (const int port : o.ports) {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<std::uint16_t>(port));
            if (inet_pton(AF_INET, o.host.c_str(), &address.sin_addr) != 1)
                Die("not an IPv4 address: " + o.host);
            if ((ntohl(address.sin_addr.s_addr) >> 24) != 127)
                Die("only loopback addresses (127.0.0.0/8) are allowed");
            addresses_.push_back(address);
        }
        // The web door is on the same host as the first port, only with web_port.
        web_address_ = addresses_.front();
        web_address_.sin_port = htons(static_cast<std::uint16_t>(o.web_port));
    }

    // main runs exactly one of these, chosen from the options.
    int RunLoad();
    int RunIdle();
    int RunExhaust();
    int RunMassLeave();
    int RunChurn();

private:
    void OpenCrowd();
    std::size_t Open(int client, bool reader, bool stalled, bool publisher);
    void Update(Conn& c);
    void Pump(Ns until);
    bool PumpUntil(const std::function<bool()>& done, Ns deadline);
    void OnEvent(Conn& c, std::uint32_t events);
    void OnConnected(Conn& c);
    void Read(Conn& c);
    void Write(Conn& c, const char* data, std::size_t n);
    void Flush(Conn& c);
    void CloseConn(Conn& c);

    void ParseVelmora(Conn& c, const unsigned char* p, std::size_t n, Ns t);
    void ParseWeb(Conn& c, const unsigned char* p, std::size_t n, Ns t);
    void WriteWebText(Conn& c, const char* data, std::size_t n);
    void CountTinyLines(Conn& c, const unsigned char* p, const unsigned char* end);
    void FeedSource(Conn& c, const unsigned char* p, std::size_t n, Ns t);
    void ParseNcat(Conn& c, const unsigned char* p, std::size_t n, Ns t);
    void ParseRedis(Conn& c, Ns t);
    void Deliver(Conn& c, const unsigned char* message, Ns t);

    void Send(int client, const Message& m);
    void FillFlood(Conn& c);
    bool WithinReadBudget(Conn& c);
    void ResumePacedReaders();
    bool Barrier(Ns deadline);
    std::size_t Ready() const;
    void SampleServer();
    std::string Header() const;

    Options o_;
    int epoll_ = -1;
    std::vector<sockaddr_in> addresses_;
    sockaddr_in web_address_{};
    // State of a xorshift generator that gives each web frame a fresh mask.
    std::uint32_t mask_state_ = 0x9E3779B9u;
    std::vector<Conn> conns_;
    // For client i, the index in conns_ of the connection it sends on: its reader, or its
    // publisher in Redis mode.
    std::vector<std::size_t> talk_;
    std::size_t pending_connects_ = 0;
    // Raised once per connection as it becomes ready and never lowered when one closes, so setup
    // loops compare it with conns_.size().
    std::size_t ready_count_ = 0;
    Stats stats_;
    // Deliveries, bytes and flood counts are only recorded while this is true.
    bool measuring_ = false;
    // When any connection last read bytes; setup waits until this is far enough in the past to
    // call the server quiet.
    Ns last_bytes_at_ = 0;
    // Turned on by OpenCrowd and never off, so join and leave notices are counted from then to the
    // end.
    bool counting_presence_ = false;
    Ns next_sample_ = 0;
    // Highest resident memory seen by SampleServer since it was reset.
    long peak_rss_kib_ = 0;
    unsigned char read_buffer_[kReadBytes];
    std::string flood_chunk_;
    // One sequence shared by all flooders; flood messages are counted but never checked for order.
    std::uint64_t flood_seq_ = 0;
    std::uint64_t flood_bytes_sent_ = 0;
};

// Starts a non-blocking connect and registers for EPOLLOUT, which fires once the connect completes
// or fails; OnEvent then reads SO_ERROR. Returns the new index in conns_.
std::size_t LoadGen::Open(int client, bool reader, bool stalled, bool publisher)
{
    Conn c;
    c.client = client;
    c.reader = reader;
    c.stalled = stalled;
    c.publisher = publisher;
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0)
        Die("socket: " + std::string(std::strerror(errno)));
    const int one = 1;
    // Without TCP_NODELAY, small 64-byte writes can be held back by Nagle's algorithm, adding
    // delay to every latency measured.
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The last web_clients client numbers use the web door: with 10 clients and 3 web clients,
    // clients 7, 8 and 9 do; unnumbered connections (-1) never do.
    c.web = o_.web_clients > 0 && client >= o_.clients - o_.web_clients;
    // Numbered clients are spread over the ports by number, unnumbered ones by how many
    // connections exist so far.
    const sockaddr_in& address = c.web ? web_address_
        : addresses_[static_cast<std::size_t>(client >= 0 ? client : static_cast<int>(conns_.size())) % addresses_.size()];
    if (connect(c.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS)
        Die("connect: " + std::string(std::strerror(errno)));
    conns_.push_back(std::move(c));
    // This index is what epoll reports back and what talk_ stores; it stays valid because entries
    // are never removed.
    const std::size_t index = conns_.size() - 1;
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.u64 = index;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, conns_[index].fd, &ev) != 0)
        Die("epoll_ctl: " + std::string(std::strerror(errno)));
    ++pending_connects_;
    return index;
}

// Recomputes what epoll watches for c from its flags; called whenever connected, ready, paused or
// out changes.
void LoadGen::Update(Conn& c)
{
    if (c.closed)
        return;
    epoll_event ev{};
    // The index comes from c's position in conns_, so c must be an element of conns_ itself, not a
    // copy.
    ev.data.u64 = static_cast<std::uint64_t>(&c - conns_.data());
    // Until the connect completes only writability is of interest, since that is how completion is
    // reported.
    if (!c.connected)
        ev.events = EPOLLOUT;
    else {
        // Stalled connections stop reading once greeted, and paused readers stop while their
        // budget is spent.
        if (!(c.stalled && c.ready) && !c.paused)
            ev.events |= EPOLLIN;
        if (!c.out.empty())
            ev.events |= EPOLLOUT;
    }
    // A paused reader stays registered with an empty mask, so ResumePacedReaders can turn reading
    // back on with a plain modify.
    if (ev.events == 0 && c.paused) {
        epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
        return;
    }
    if (c.stalled && c.ready && ev.events == 0) {
        // Taken out of the set entirely: an error on it would otherwise be reported again and again.
        epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
        return;
    }
    // Everything else is modified in place; the descriptor was added in Open.
    epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
}

// Marks the connect done and sends each mode's opening words; the connection becomes ready here
// only for ncat and publishers, later for the others once the server answers.
void LoadGen::OnConnected(Conn& c)
{
    c.connected = true;
    --pending_connects_;
    if (o_.mode == Mode::Redis && !c.publisher) {
        // A RESP array of two bulk strings, SUBSCRIBE and the channel, each preceded by its byte
        // length.
        const std::string subscribe = "*2\r\n$9\r\nSUBSCRIBE\r\n$" + std::to_string(std::strlen(kChannel)) + "\r\n"
            + kChannel + "\r\n";
        Write(c, subscribe.data(), subscribe.size());
    }
    if (c.web) {
        // As a reverse proxy would say, each its own address; a server that trusts no proxy ignores it.
        const int n = c.client;
        const std::string forwarded = "10." + std::to_string((n >> 16) & 0xFF) + "." + std::to_string((n >> 8) & 0xFF)
            + "." + std::to_string(n & 0xFF);
        // A WebSocket upgrade to /room; the server's 101 reply is checked in ParseWeb before any
        // frame is read.
        const std::string upgrade = "GET /room HTTP/1.1\r\nHost: " + o_.host + ":" + std::to_string(o_.web_port)
            + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              "Sec-WebSocket-Version: 13\r\nX-Forwarded-For: " + forwarded + "\r\n\r\n";
        Write(c, upgrade.data(), upgrade.size());
    }
    // Nothing greets an ncat or Redis publisher connection: being connected is all there is.
    if (o_.mode == Mode::Ncat || c.publisher) {
        c.ready = true;
        ++ready_count_;
    }
    // Switches the interest set from connect completion to reading, plus writing if the opening
    // words did not all go out.
    Update(c);
}

void LoadGen::OnEvent(Conn& c, std::uint32_t events)
{
    if (c.closed)
        return;
    // The first event on a connection that is still connecting reports the outcome of connect; any
    // error ends the run, since a missing client spoils every count.
    if (!c.connected) {
        int error = 0;
        socklen_t len = sizeof error;
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &len);
        if (error != 0)
            Die("connect: " + std::string(std::strerror(error)));
        OnConnected(c);
        return;
    }
    // Queued bytes are sent first, so a flooder keeps its pipe full even on events that also carry
    // input.
    if ((events & EPOLLOUT) && !c.out.empty())
        Flush(c);
    // Hangups and errors go to Read too, where the read returns 0 or fails and the connection is
    // closed.
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR))
        Read(c);
}

// Removes the descriptor from epoll before closing it; the Conn stays in conns_ with closed set,
// and ready_count_ is left as it was.
void LoadGen::CloseConn(Conn& c)
{
    if (c.closed)
        return;
    c.closed = true;
    epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
    close(c.fd);
}

// Reads at the pace of a slow client: while its budget is spent it is taken out of the read set.
bool LoadGen::WithinReadBudget(Conn& c)
{
    if (o_.read_rate <= 0 || !c.reader || !c.ready)
        return true;
    const Ns t = Now();
    c.tokens = std::min(o_.read_rate, c.tokens + o_.read_rate * static_cast<double>(t - c.refilled_at) / kSecond);
    c.refilled_at = t;
    if (c.tokens > 0)
        return true;
    // Reading stops by dropping EPOLLIN; ResumePacedReaders tries again after each Pump.
    c.paused = true;
    Update(c);
    return false;
}

// Called after every Pump: each paused reader is unpaused and its budget recomputed; if still
// spent, WithinReadBudget pauses it again, otherwise Update turns reading back on.
void LoadGen::ResumePacedReaders()
{
    if (o_.read_rate <= 0)
        return;
    for (auto& c : conns_) {
        if (!c.paused || c.closed)
            continue;
        c.paused = false;
        if (WithinReadBudget(c))
            Update(c);
    }
}

// Reads once per event into the shared buffer and hands the bytes to the parser for the mode; end
// of file or a hard error closes the connection.
void LoadGen::Read(Conn& c)
{
    if (!WithinReadBudget(c))
        return;
    // A paced reader takes at most 4096 bytes a call, so a single read overspends its budget by
    // little; before the greeting, and without a rate, the whole buffer is offered.
    const std::size_t want = o_.read_rate > 0 && c.ready ? kPacedReadBytes : sizeof read_buffer_;
    const ssize_t n = read(c.fd, read_buffer_, want);
    // Nothing to read now, or interrupted: level-triggered epoll will report the socket again.
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0) {
        CloseConn(c);
        return;
    }
    const Ns t = Now();
    // Set for every connection, measuring or not, so setup can tell when the server has gone
    // quiet.
    last_bytes_at_ = t;
    if (measuring_ && c.reader)
        stats_.bytes_in += static_cast<std::uint64_t>(n);
    // Tokens are debited by what was actually read and may go below zero; they matter only when
    // read_rate is set.
    c.tokens -= static_cast<double>(n);
    const bool was_ready = c.ready;
    switch (o_.mode) {
    case Mode::Velmora:
        if (c.web) {
            ParseWeb(c, read_buffer_, static_cast<std::size_t>(n), t);
            break;
        }
        // TCP bytes pass through UnmaskChunk in place before a stayer keeps them and before
        // parsing, so both see the same bytes; web bytes take the ParseWeb path instead.
        UnmaskChunk(reinterpret_cast<char*>(read_buffer_), static_cast<int>(n));
        if (c.stayer)
            c.lines.append(reinterpret_cast<const char*>(read_buffer_), static_cast<std::size_t>(n));
        ParseVelmora(c, read_buffer_, static_cast<std::size_t>(n), t);
        break;
    case Mode::Ncat:
        ParseNcat(c, read_buffer_, static_cast<std::size_t>(n), t);
        break;
    case Mode::Redis:
        if (!c.publisher) {
            c.in.append(reinterpret_cast<const char*>(read_buffer_), static_cast<std::size_t>(n));
            ParseRedis(c, t);
        }
        break;
    }
    // The step to ready is counted here only once; ncat connections and publishers were made ready
    // in OnConnected, so was_ready is already true for them. A stalled connection gets Update so
    // it stops reading from now on.
    if (c.ready && !was_ready) {
        ++ready_count_;
        if (c.stalled)
            Update(c);
    }
}

// Sends straight away only when nothing is queued and the connect has finished, so bytes never
// overtake ones already waiting; anything left over is queued and EPOLLOUT requested.
void LoadGen::Write(Conn& c, const char* data, std::size_t n)
{
    if (c.closed)
        return;
    if (c.out.empty() && c.connected) {
        const ssize_t sent = send(c.fd, data, n, MSG_NOSIGNAL);
        // A hard send error closes the connection and drops the data; EAGAIN and EINTR leave
        // everything to the queue.
        if (sent < 0 && errno != EAGAIN && errno != EINTR) {
            CloseConn(c);
            return;
        }
        const std::size_t done = sent > 0 ? static_cast<std::size_t>(sent) : 0;
        if (done == n)
            return;
        data += done;
        n -= done;
    }
    c.out.append(data, n);
    Update(c);
}

// Sends as much of out as the socket takes; a flooder's queue is topped up both before and after,
// so it never runs empty and EPOLLOUT stays on.
void LoadGen::Flush(Conn& c)
{
    if (c.flooder)
        FillFlood(c);
    const ssize_t sent = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno != EAGAIN && errno != EINTR) {
        CloseConn(c);
        return;
    }
    if (sent > 0) {
        c.out.erase(0, static_cast<std::size_t>(sent));
        // Flood bytes count only while measuring, and only once the socket has taken them.
        if (c.flooder && measuring_)
            flood_bytes_sent_ += static_cast<std::uint64_t>(sent);
    }
    if (c.flooder)
        FillFlood(c);
    // With nothing left to send, Update drops EPOLLOUT.
    if (c.out.empty())
        Update(c);
}

// A flooder sends as fast as the server takes it: its buffer is topped up on every write event.
void LoadGen::FillFlood(Conn& c)
{
    // Keeps at least 64 KiB queued: from empty that is 1024 messages of 64 bytes, each stamped
    // with its own send time and the next shared sequence number.
    while (c.out.size() < 64 * 1024) {
        unsigned char body[kMessageBytes];
        Encode(body, Message{kFloodSender, flood_seq_++, Now()});
        c.out.append(reinterpret_cast<const char*>(body), kMessageBytes);
    }
}

// velmora relays each read as "guest-N: " plus bytes; message bytes are never ASCII, so every ASCII
// run is server text, and the name at its end says whose bytes follow.
// A tiny flooder's byte arrives as "guest-N: " and blanks, nothing else, on a line.
void LoadGen::CountTinyLines(Conn& c, const unsigned char* p, const unsigned char* end)
{
    for (; p < end; ++p) {
        // Counted before the newline test, so the newline itself belongs to the line it ends.
        ++c.line_bytes;
        if (*p != '\n') {
            if (c.line.size() < kTextTail)
                c.line.push_back(static_cast<char>(*p));
            continue;
        }
        const std::size_t colon = c.line.find(": ");
        // A tiny line starts "guest-", has ": ", then only blanks and a final '\r', with at least
        // one blank: "guest-7:  \r" qualifies, "guest-7: \r" does not, because its size 10 is not
        // above colon + 3 = 10.
        if (measuring_ && c.reader && c.line.rfind("guest-", 0) == 0 && colon != std::string::npos
            && c.line.find_first_not_of(' ', colon + 2) == c.line.size() - 1 && c.line.back() == '\r'
            && c.line.size() > colon + 3)
            ++stats_.tiny_lines;
        // Server text that is no relay's prefix and no greeting tells who came or went.
        if (counting_presence_ && colon == std::string::npos && c.line.rfind("Welcome", 0) != 0)
            stats_.presence_bytes += c.line_bytes;
        // Both are reset on every newline, so each line is judged on its own.
        c.line.clear();
        c.line_bytes = 0;
    }
}

// Splits the stream into runs of ASCII (server text) and runs of bytes 0x80 and up (message
// bytes); the text just before a run of message bytes names the relay they belong to.
void LoadGen::ParseVelmora(Conn& c, const unsigned char* p, std::size_t n, Ns t)
{
    const unsigned char* end = p + n;
    while (p < end) {
        const unsigned char* q = p;
        if (*p < 0x80) {
            while (q < end && *q < 0x80)
                ++q;
            // The first text after message bytes starts a fresh text tail, so an old prefix can
            // never be read as the next relay's.
            if (c.in_payload) {
                c.in_payload = false;
                c.text.clear();
            }
            c.text.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(q - p));
            CountTinyLines(c, p, q);
            // Only the last kTextTail bytes are kept, enough to find the "guest-N: " that ends the
            // text.
            if (c.text.size() > kTextTail)
                c.text.erase(0, c.text.size() - kTextTail);
            // Any server text counts as the greeting.
            c.ready = true;
        } else {
            while (q < end && *q >= 0x80)
                ++q;
            // The kept line is replaced by a plain word, so a line carrying message bytes never
            // matches the tiny-line pattern.
            c.line.assign("payload");
            // Only the first byte of a run of message bytes reads the prefix; a run split across
            // reads keeps its source because in_payload stays set.
            if (!c.in_payload) {
                c.in_payload = true;
                c.source = -1;
                const std::size_t name = c.text.rfind("guest-");
                // The text must end in ": " with only digits between "guest-" and it: "...
                // guest-42: " gives source 42, while "guest-42x: " leaves source at -1.
                if (name != std::string::npos && c.text.size() >= 2 && c.text.compare(c.text.size() - 2, 2, ": ") == 0) {
                    char* digits_end = nullptr;
                    const long number = std::strtol(c.text.c_str() + name + 6, &digits_end, 10);
                    if (digits_end == c.text.c_str() + c.text.size() - 2)
                        c.source = number;
                }
                // An unreadable prefix is counted once per run; the bytes still go to FeedSource
                // under source -1.
                if (c.source < 0)
                    ++stats_.corrupt;
            }
            FeedSource(c, p, static_cast<std::size_t>(q - p), t);
        }
        p = q;
    }
}

// The handshake's reply, then the server's frames: each text frame is one line of the room, which
// goes on as the Windows client would have read it.
void LoadGen::ParseWeb(Conn& c, const unsigned char* p, std::size_t n, Ns t)
{
    c.web_in.append(reinterpret_cast<const char*>(p), n);
    std::size_t at = 0;
    if (!c.upgraded) {
        const std::size_t end = c.web_in.find("\r\n\r\n");
        if (end == std::string::npos)
            return;
        // Anything but a 101 reply ends the run with the reply's first line.
        if (c.web_in.compare(0, 13, "HTTP/1.1 101 ") != 0)
            Die("the web door refused a member: " + c.web_in.substr(0, c.web_in.find("\r\n")));
        c.upgraded = true;
        at = end + 4;
    }
    std::string lines;
    while (c.web_in.size() - at >= 2) {
        const auto* head = reinterpret_cast<const unsigned char*>(c.web_in.data() + at);
        // Server frames carry no mask; a 7-bit length of 126 means a 16-bit length follows and 127
        // a 64-bit one, both big-endian. Example: bytes 126, 0x01, 0x00 give 256.
        std::size_t length = head[1] & 0x7F;
        std::size_t header = 2;
        if (length == 126) {
            header = 4;
            if (c.web_in.size() - at < header)
                break;
            length = (std::size_t{head[2]} << 8) | head[3];
        } else if (length == 127) {
            header = 10;
            if (c.web_in.size() - at < header)
                break;
            length = 0;
            for (int i = 2; i < 10; ++i)
                length = (length << 8) | head[i];
        }
        // A frame is only taken once all of it is buffered; the rest waits in web_in for the next
        // read.
        if (c.web_in.size() - at < header + length)
            break;
        const int opcode = head[0] & 0x0F;
        const std::string_view payload(c.web_in.data() + at + header, length);
        // Each text frame becomes one line ending in "\r\n"; a close frame closes the connection,
        // and other opcodes are skipped.
        if (opcode == 0x1) {
            lines += velmora::web::Utf8ToWindows1252(payload);
            lines += "\r\n";
        } else if (opcode == 0x8) {
            CloseConn(c);
            return;
        }
        at += header + length;
    }
    // Consumed frames are dropped, leaving any partial frame at the front.
    c.web_in.erase(0, at);
    if (c.stayer)
        c.lines += lines;
    ParseVelmora(c, reinterpret_cast<const unsigned char*>(lines.data()), lines.size(), t);
}

// One masked text frame: what the Windows client would send in one write, in UTF-8.
void LoadGen::WriteWebText(Conn& c, const char* data, std::size_t n)
{
    // The UTF-8 form can be longer than the input, since bytes from 0x80 up become several bytes
    // each, so a 64-byte message needs the 16-bit length form.
    const std::string text = velmora::web::Windows1252ToUtf8(std::string_view(data, n));
    std::string frame;
    // 0x81 is a final frame with the text opcode.
    frame.push_back(static_cast<char>(0x81));
    if (text.size() < 126) {
        // The mask bit 0x80 is set alongside a 7-bit length.
        frame.push_back(static_cast<char>(0x80 | text.size()));
    } else {
        frame.push_back(static_cast<char>(0x80 | 126));
        // 16-bit lengths are written big-endian, high byte first.
        frame.push_back(static_cast<char>(text.size() >> 8));
        frame.push_back(static_cast<char>(text.size() & 0xFF));
    }
    // One xorshift step per frame, so consecutive frames get different masks.
    mask_state_ ^= mask_state_ << 13;
    mask_state_ ^= mask_state_ >> 17;
    mask_state_ ^= mask_state_ << 5;
    unsigned char mask[4];
    std::memcpy(mask, &mask_state_, sizeof mask);
    frame.append(reinterpret_cast<const char*>(mask), sizeof mask);
    // Payload byte i is XORed with mask byte i % 4.
    for (std::size_t i = 0; i < text.size(); ++i)
        frame.push_back(static_cast<char>(text[i] ^ mask[i % 4]));
    Write(c, frame.data(), frame.size());
}

// A sender's message may be split over relays with other senders' relays in between.
void LoadGen::FeedSource(Conn& c, const unsigned char* p, std::size_t n, Ns t)
{
    // At most one partial exists per source; part points at it, or at end() if none.
    auto part = std::find_if(c.partials.begin(), c.partials.end(), [&](const Partial& x) { return x.source == c.source; });
    while (n > 0) {
        if (part == c.partials.end()) {
            // With no partial pending and a whole message in the buffer, it is delivered straight
            // from there without copying.
            if (n >= kMessageBytes) {
                Deliver(c, p, t);
                p += kMessageBytes;
                n -= kMessageBytes;
                continue;
            }
            c.partials.push_back(Partial{c.source, 0, {}});
            part = c.partials.end() - 1;
        }
        // Fills the partial with as much as it lacks. Example: 100 bytes from source 5 deliver 64
        // at once and keep 36; a later relay of 28 bytes from source 5 completes and delivers the
        // message.
        const std::size_t take = std::min(kMessageBytes - part->len, n);
        std::memcpy(part->bytes + part->len, p, take);
        part->len += take;
        p += take;
        n -= take;
        // A complete partial is delivered and erased; part is reset so the next bytes start a new
        // one.
        if (part->len == kMessageBytes) {
            Deliver(c, part->bytes, t);
            c.partials.erase(part);
            part = c.partials.end();
        }
    }
}

// ncat relays raw bytes with no prefixes, so the stream is cut into 64-byte messages starting at
// markers, and bytes that cannot start one are skipped until a marker is found.
void LoadGen::ParseNcat(Conn& c, const unsigned char* p, std::size_t n, Ns t)
{
    while (n > 0) {
        if (c.part_len == 0) {
            if (*p != kMarker) {
                // Only the first byte of a run of stray bytes counts as corrupt.
                if (!c.lost_sync)
                    ++stats_.corrupt;
                c.lost_sync = true;
                ++p;
                --n;
                continue;
            }
            c.lost_sync = false;
            // A whole message in the buffer is delivered from there; otherwise it is collected in
            // part.
            if (n >= kMessageBytes) {
                Deliver(c, p, t);
                p += kMessageBytes;
                n -= kMessageBytes;
                continue;
            }
        }
        const std::size_t take = std::min(kMessageBytes - c.part_len, n);
        std::memcpy(c.part + c.part_len, p, take);
        c.part_len += take;
        p += take;
        n -= take;
        if (c.part_len == kMessageBytes) {
            Deliver(c, c.part, t);
            c.part_len = 0;
        }
    }
}

namespace resp {

// Reads an integer line starting at `at`; false if the line is not complete yet.
bool Integer(const std::string& in, std::size_t& at, long& value)
{
    // Needs the whole line before reading: without "\r\n" nothing is consumed and at stays put.
    const std::size_t eol = in.find("\r\n", at);
    if (eol == std::string::npos)
        return false;
    // strtol stops at the '\r', and at then moves past the "\r\n".
    value = std::strtol(in.c_str() + at, nullptr, 10);
    at = eol + 2;
    return true;
}

} // namespace resp

// Parses complete RESP arrays from c.in; at marks the end of the last complete one, and everything
// before it is erased at the end, so a partial array waits for more bytes.
void LoadGen::ParseRedis(Conn& c, Ns t)
{
    std::size_t at = 0;
    for (;;) {
        std::size_t pos = at;
        if (pos >= c.in.size())
            break;
        // Anything not starting an array throws the whole buffer away and counts one corruption.
        if (c.in[pos] != '*') {
            ++stats_.corrupt;
            at = c.in.size();
            break;
        }
        ++pos;
        long count = 0;
        if (!resp::Integer(c.in, pos, count))
            break;
        // Positions of the first three bulk strings: a pushed message is "message", channel,
        // payload.
        struct Element {
            std::size_t at;
            long len;
        };
        Element elements[3] = {};
        bool complete = true;
        for (long i = 0; i < count && complete; ++i) {
            if (pos >= c.in.size()) {
                complete = false;
                break;
            }
            const char type = c.in[pos++];
            long value = 0;
            if (!resp::Integer(c.in, pos, value)) {
                complete = false;
                break;
            }
            // Only bulk strings have a body to skip; an integer element such as the subscription
            // count in the subscribe reply is complete once its line is read.
            if (type == '$') {
                // The body and its trailing "\r\n" must both be buffered before the element
                // counts.
                if (c.in.size() < pos + static_cast<std::size_t>(value) + 2) {
                    complete = false;
                    break;
                }
                if (i < 3)
                    elements[i] = {pos, value};
                pos += static_cast<std::size_t>(value) + 2;
            }
        }
        if (!complete)
            break;
        at = pos;
        // A message of 64 bytes is delivered, the subscribe reply makes the subscriber ready, and
        // any other array counts as corrupt.
        if (count == 3 && c.in.compare(elements[0].at, 7, "message") == 0 && elements[2].len == kMessageBytes)
            Deliver(c, reinterpret_cast<const unsigned char*>(c.in.data() + elements[2].at), t);
        else if (count == 3 && c.in.compare(elements[0].at, 9, "subscribe") == 0)
            c.ready = true;
        else
            ++stats_.corrupt;
    }
    c.in.erase(0, at);
}

// Decodes a 64-byte message and files it: probes mark the connection, flood messages are counted,
// and any other message checks the sender's sequence and records its latency, but only for readers
// while measuring.
void LoadGen::Deliver(Conn& c, const unsigned char* message, Ns t)
{
    Message m;
    if (!Decode(message, m)) {
        ++stats_.corrupt;
        return;
    }
    // Probes mark any connection regardless of measuring, since they are sent before measuring
    // starts.
    if (m.sender == kProbeSender) {
        c.probed = true;
        return;
    }
    if (m.sender == kFloodSender) {
        if (c.reader && measuring_)
            ++stats_.flood_delivered;
        return;
    }
    if (!c.reader || !measuring_)
        return;
    // Senders beyond the configured count cannot be checked and count as corrupt.
    if (m.sender >= c.next_seq.size()) {
        ++stats_.corrupt;
        return;
    }
    // Redis delivers a publisher's own messages to its subscriber by design and counts them as
    // expected, so echoes count only in the other modes.
    if (o_.mode != Mode::Redis && static_cast<int>(m.sender) == c.client)
        ++stats_.echoes;
    // Example: next is 5 and seq 8 arrives, so gaps grow by 3 and next becomes 9; a later seq 6
    // counts as reordered and leaves next at 9.
    std::uint64_t& next = c.next_seq[m.sender];
    if (m.seq > next)
        stats_.gaps += m.seq - next;
    if (m.seq < next)
        ++stats_.reordered;
    else
        next = m.seq + 1;
    ++stats_.delivered;
    // Time from encoding to parsing, both from Now(), so it includes queueing on this side as well
    // as the server's.
    stats_.latencies.push_back(t - m.sent);
    if (c.web) {
        ++stats_.web_delivered;
        stats_.web_latencies.push_back(t - m.sent);
    } else {
        stats_.tcp_latencies.push_back(t - m.sent);
    }
}

// Sends through the connection in talk_, framed for the mode: a PUBLISH command for Redis, one
// masked text frame for web members, raw bytes otherwise.
void LoadGen::Send(int client, const Message& m)
{
    unsigned char body[kMessageBytes];
    Encode(body, m);
    Conn& c = conns_[talk_[static_cast<std::size_t>(client)]];
    if (o_.mode == Mode::Redis) {
        // A RESP array of three bulk strings: PUBLISH, the channel and the 64-byte message, each
        // preceded by its length.
        std::string command = "*3\r\n$7\r\nPUBLISH\r\n$" + std::to_string(std::strlen(kChannel)) + "\r\n" + kChannel
            + "\r\n$" + std::to_string(kMessageBytes) + "\r\n";
        command.append(reinterpret_cast<const char*>(body), kMessageBytes);
        command.append("\r\n");
        Write(c, command.data(), command.size());
    } else if (c.web) {
        WriteWebText(c, reinterpret_cast<const char*>(body), kMessageBytes);
    } else {
        Write(c, reinterpret_cast<const char*>(body), kMessageBytes);
    }
}

// Called after every Pump but acts at most every kSampleInterval, raising peak_rss_kib_ to the
// summed resident memory of the server processes.
void LoadGen::SampleServer()
{
    const Ns t = Now();
    if (t < next_sample_)
        return;
    next_sample_ = t + kSampleInterval;
    const ProcSample s = SampleServers(o_.server_pids);
    if (s.ok)
        peak_rss_kib_ = std::max(peak_rss_kib_, s.rss_kib);
}

// Waits for events until `until`, or not at all if it has passed, handles them, and then resumes
// paced readers and samples the server.
void LoadGen::Pump(Ns until)
{
    epoll_event events[kMaxEvents];
    const Ns wait = std::max<Ns>(0, until - Now());
    const timespec timeout{static_cast<time_t>(wait / kSecond), static_cast<long>(wait % kSecond)};
    // epoll_pwait2 takes a nanosecond timeout, so send times can be met more finely than in whole
    // milliseconds.
    const int n = epoll_pwait2(epoll_, events, kMaxEvents, &timeout, nullptr);
    if (n < 0 && errno != EINTR)
        Die("epoll_pwait2: " + std::string(std::strerror(errno)));
    // The index stored in Open or Update selects the connection.
    for (int i = 0; i < n; ++i)
        OnEvent(conns_[events[i].data.u64], events[i].events);
    ResumePacedReaders();
    SampleServer();
}

// Pumps until done() holds or deadline passes, checking done() at least every kSampleInterval;
// returns false on timeout. With a done that is always false it serves as a sleep that keeps every
// connection served.
bool LoadGen::PumpUntil(const std::function<bool()>& done, Ns deadline)
{
    while (!done()) {
        const Ns t = Now();
        if (t >= deadline)
            return false;
        Pump(std::min(deadline, t + kSampleInterval));
    }
    return true;
}

std::size_t LoadGen::Ready() const
{
    return ready_count_;
}

// Every reader must have seen a probe from some other client before the measured load starts;
// probes repeat because a server may not have taken in a connection by the time one is sent.
bool LoadGen::Barrier(Ns deadline)
{
    std::uint64_t round = 0;
    auto all_probed = [&] {
        return std::all_of(conns_.begin(), conns_.end(), [](const Conn& c) { return !c.reader || c.probed || c.closed; });
    };
    while (!all_probed()) {
        if (Now() >= deadline)
            return false;
        // Probes alternate between clients 0 and 1, so in modes that do not echo a sender's own
        // messages each reader still gets one from another client.
        const int from = o_.clients > 1 ? static_cast<int>(round % 2) : 0;
        Send(from, Message{kProbeSender, round++, Now()});
        // Waits up to kProbeInterval for the probes to arrive before sending another; round
        // doubles as the probe's sequence number.
        PumpUntil(all_probed, std::min(deadline, Now() + kProbeInterval));
    }
    return true;
}

std::string LoadGen::Header() const
{
    static const char* names[] = {"velmora", "ncat", "redis"};
    std::string h = "RESULT mode=" + std::string(names[static_cast<int>(o_.mode)]);
    if (!o_.label.empty())
        h += " label=" + o_.label;
    return h;
}

// Partly sorts values with nth_element and returns the element at floor(q * size), capped at the
// last, in milliseconds. Example: 5 values and q 0.5 give index 2, the third smallest; q 1.0 gives
// the largest.
double Percentile(std::vector<Ns>& values, double q)
{
    if (values.empty())
        return 0;
    const std::size_t k = std::min(values.size() - 1, static_cast<std::size_t>(q * static_cast<double>(values.size())));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
    return static_cast<double>(values[k]) / kMillisecond;
}

// Sets up stalled clients, readers, flooders and tiny flooders, waits until all are ready and
// probed and the room is quiet, lets the crowd in, then sends at the given rate for the duration,
// drains, and prints one RESULT line.
int LoadGen::RunLoad()
{
    // Senders default to every client and are capped at the client count.
    const int senders = o_.senders < 0 ? o_.clients : std::min(o_.senders, o_.clients);
    if (o_.clients < 2 || senders < 1 || o_.rate <= 0 || o_.duration <= 0)
        Die("need at least two clients, one sender, and a positive rate and duration");
    // One deadline covers connecting, greeting, the probe barrier and settling together.
    const Ns setup_deadline = Now() + static_cast<Ns>(o_.setup_timeout * kSecond);

    // Stalled clients come first so that they are members before anyone the load is measured on.
    for (int k = 0; k < o_.stalled; ++k) {
        // Stalled clients have no number, so they neither send nor count as readers.
        Open(-1, false, true, false);
        if (o_.mode == Mode::Ncat)
            PumpUntil([] { return false; }, Now() + kNcatConnectGap);
    }
    talk_.resize(static_cast<std::size_t>(o_.clients));
    for (int i = 0; i < o_.clients; ++i) {
        PumpUntil([&] { return pending_connects_ < kMaxPendingConnects; }, setup_deadline);
        talk_[static_cast<std::size_t>(i)] = Open(i, true, false, false);
        if (o_.mode == Mode::Ncat)
            PumpUntil([] { return false; }, Now() + kNcatConnectGap);
        // In Redis mode each client also gets a publisher, and talk_ points at it; the subscriber
        // opened above stays the reader.
        if (o_.mode == Mode::Redis)
            talk_[static_cast<std::size_t>(i)] = Open(i, false, false, true);
    }
    for (int f = 0; f < o_.flooders; ++f)
        conns_[Open(-1, false, false, false)].flooder = true;
    std::vector<std::size_t> tiny;
    for (int f = 0; f < o_.tiny_flooders; ++f)
        tiny.push_back(Open(-1, false, false, false));
    // Every connection, stalled and flooding ones included, must be ready before the load starts.
    if (!PumpUntil([&] { return Ready() == conns_.size(); }, setup_deadline))
        Die("only " + std::to_string(Ready()) + " of " + std::to_string(conns_.size()) + " connections got ready in time");
    // Sized only now that the sender count is known; stalled and flooding connections get one too,
    // though only readers use it.
    for (auto& c : conns_)
        c.next_seq.assign(static_cast<std::size_t>(senders), 0);
    if (!Barrier(setup_deadline)) {
        const auto probed = std::count_if(conns_.begin(), conns_.end(), [](const Conn& c) { return c.reader && c.probed; });
        Die("only " + std::to_string(probed) + " of " + std::to_string(o_.clients) + " readers got the start probe in time");
    }
    // Join notices and probes still arriving are not part of the measurement.
    PumpUntil([&] { return Now() - last_bytes_at_ > 200 * kMillisecond; }, setup_deadline);
    OpenCrowd();

    std::vector<std::uint64_t> sent(static_cast<std::size_t>(senders), 0);
    // CPU and memory figures are taken just before measuring starts so setup is left out of them.
    const std::uint64_t machine_before = MachineBusyTicks();
    const ProcSample self_before = SampleProcess(getpid());
    const ProcSample before = SampleServers(o_.server_pids);
    peak_rss_kib_ = before.rss_kib;
    measuring_ = true;
    // Flooders start with a full queue and EPOLLOUT, then keep themselves full from Flush.
    for (auto& c : conns_) {
        if (c.flooder) {
            FillFlood(c);
            Update(c);
        }
    }
    const Ns t0 = Now();
    const Ns stop = t0 + static_cast<Ns>(o_.duration * kSecond);
    // Nanoseconds between messages in total: rate 1000 gives 1,000,000.
    const double interval = kSecond / o_.rate;
    const Ns tiny_interval = static_cast<Ns>(o_.tiny_interval_ms * kMillisecond);
    Ns tiny_due = t0;
    std::uint64_t k = 0;
    for (;;) {
        // Due times come from k and t0 rather than adding intervals, so rounding never
        // accumulates: at rate 3, message 3 is due exactly one second after t0.
        Ns due = t0 + static_cast<Ns>(static_cast<double>(k) * interval);
        if (due >= stop)
            break;
        // Each tiny flooder writes one blank per tiny interval.
        if (!tiny.empty() && Now() >= tiny_due) {
            for (const std::size_t at : tiny)
                Write(conns_[at], " ", 1);
            tiny_due += tiny_interval;
        }
        const Ns t = Now();
        // Every message already due goes out at once, stamped with the actual send time, so a late
        // loop shows up as latency rather than as a lower rate.
        while (due <= t && due < stop) {
            const auto sender = static_cast<std::uint32_t>(k % static_cast<std::uint64_t>(senders));
            Send(static_cast<int>(sender), Message{sender, sent[sender]++, Now()});
            ++k;
            due = t0 + static_cast<Ns>(static_cast<double>(k) * interval);
        }
        // Sleeps in the loop only until the next message, the end, or the next tiny byte,
        // whichever is first.
        Pump(std::min({due, stop, tiny.empty() ? stop : tiny_due}));
    }
    const Ns sending_ended = Now();
    const ProcSample after = SampleServers(o_.server_pids);
    // Flooding stops when sending ends: queued flood bytes are dropped and EPOLLOUT removed.
    for (auto& c : conns_) {
        if (c.flooder) {
            c.flooder = false;
            c.out.clear();
            Update(c);
        }
    }
    const ProcSample self_after = SampleProcess(getpid());
    const std::uint64_t machine_after = MachineBusyTicks();

    // Each open reader should receive every message of every sender but itself, or of every sender
    // in Redis mode; readers already closed are left out.
    std::uint64_t expected = 0;
    for (const auto& c : conns_) {
        if (!c.reader || c.closed)
            continue;
        for (int s = 0; s < senders; ++s)
            if (o_.mode == Mode::Redis || s != c.client)
                expected += sent[static_cast<std::size_t>(s)];
    }
    // The drain ends early once every expected message is delivered or known lost.
    PumpUntil([&] { return stats_.delivered + stats_.gaps >= expected; }, Now() + static_cast<Ns>(o_.drain * kSecond));
    measuring_ = false;

    std::size_t closed_readers = 0, closed_stalled = 0;
    for (const auto& c : conns_) {
        if (c.closed && c.reader)
            ++closed_readers;
        // A stalled client reads nothing, so whether the server has ended it shows only in TCP's state.
        tcp_info info{};
        socklen_t len = sizeof info;
        // A stalled client never reads, so its state comes from TCP_INFO: anything other than
        // established means the server has ended it.
        if (c.stalled && getsockopt(c.fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state != TCP_ESTABLISHED)
            ++closed_stalled;
    }
    const double window = static_cast<double>(sending_ended - t0) / kSecond;
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    // Percent of one core: ticks / CLK_TCK / seconds * 100, so it can exceed 100 on several cores.
    // Example: 250 ticks at 100 a second over 5 s is 50 percent. -1 when the server could not be
    // sampled.
    const double cpu = before.ok && after.ok ? 100.0 * static_cast<double>(after.cpu_ticks - before.cpu_ticks) / ticks / window : -1;
    const double own = 100.0 * static_cast<double>(self_after.cpu_ticks - self_before.cpu_ticks) / ticks / window;
    // Whatever else ran on the machine meanwhile; on a small shared machine it moves tail latency most.
    const double machine = 100.0 * static_cast<double>(machine_after - machine_before) / ticks / window;
    // Machine busy time less this program's and the server's, floored at zero.
    const double others = std::max(0.0, machine - own - std::max(0.0, cpu));
    // Complete means every expected message arrived once, in order, intact, with no echoes and no
    // reader closed.
    const bool complete = stats_.delivered == expected && stats_.gaps == 0 && stats_.reordered == 0 && stats_.corrupt == 0
        && stats_.echoes == 0 && closed_readers == 0;

    std::printf("%s clients=%d senders=%d stalled=%d rate=%.0f duration_s=%.2f sent=%" PRIu64 " expected=%" PRIu64
                " delivered=%" PRIu64 " gaps=%" PRIu64 " reordered=%" PRIu64 " corrupt=%" PRIu64 " echoes=%" PRIu64
                " closed_readers=%zu closed_stalled=%zu complete=%s deliveries_per_s=%.0f bytes_per_s=%.0f"
                " p50_ms=%.3f p99_ms=%.3f p999_ms=%.3f max_ms=%.3f server_cpu_pct=%.1f server_rss_kib=%ld"
                " server_peak_rss_kib=%ld loadgen_cpu_pct=%.1f other_cpu_pct=%.1f flooders=%d read_rate=%.0f"
                " flood_sent_bytes=%" PRIu64 " flood_deliveries=%" PRIu64 " tiny_flooders=%d tiny_lines_per_reader_per_s=%.1f"
                " crowd=%d crowd_within_s=%.1f presence_bytes=%" PRIu64 " web_clients=%d web_delivered=%" PRIu64
                " web_p50_ms=%.3f web_p99_ms=%.3f tcp_p50_ms=%.3f tcp_p99_ms=%.3f\n",
        Header().c_str(), o_.clients, senders, o_.stalled, o_.rate, window, k, expected, stats_.delivered, stats_.gaps,
        stats_.reordered, stats_.corrupt, stats_.echoes, closed_readers, closed_stalled, complete ? "yes" : "no",
        static_cast<double>(stats_.delivered) / window, static_cast<double>(stats_.bytes_in) / window,
        Percentile(stats_.latencies, 0.5), Percentile(stats_.latencies, 0.99), Percentile(stats_.latencies, 0.999),
        Percentile(stats_.latencies, 1.0), cpu, before.rss_kib, peak_rss_kib_, own, others, o_.flooders, o_.read_rate,
        flood_bytes_sent_, stats_.flood_delivered, o_.tiny_flooders,
        static_cast<double>(stats_.tiny_lines) / std::max(1, o_.clients) / window, o_.crowd, o_.crowd_within,
        stats_.presence_bytes, o_.web_clients, stats_.web_delivered, Percentile(stats_.web_latencies, 0.5),
        Percentile(stats_.web_latencies, 0.99), Percentile(stats_.tcp_latencies, 0.5),
        Percentile(stats_.tcp_latencies, 0.99));
    std::fflush(stdout);
    return 0;
}

// The crowd connects at an even pace over its time, while everything already there is read.
void LoadGen::OpenCrowd()
{
    if (o_.crowd <= 0)
        return;
    // Join notices are counted from the first crowd connection on.
    counting_presence_ = true;
    const Ns start = Now();
    const double gap = o_.crowd_within * kSecond / o_.crowd;
    for (int i = 0; i < o_.crowd; ++i) {
        PumpUntil([] { return false; }, start + static_cast<Ns>(i * gap));
        Open(-1, false, false, false);
    }
}

// Connects idle clients as fast as the pending limit allows, reports how long the first 1000 and
// all of them took to be greeted and the server's memory per connection, then holds them.
int LoadGen::RunIdle()
{
    const Ns deadline = Now() + static_cast<Ns>(o_.setup_timeout * kSecond);
    const ProcSample before = SampleProcess(o_.server_pid);
    const Ns t0 = Now();
    last_bytes_at_ = t0;
    Ns thousand_at = 0;
    for (int i = 0; i < o_.idle; ++i) {
        PumpUntil([&] { return pending_connects_ < kMaxPendingConnects; }, deadline);
        Open(i, false, false, false);
        if (o_.mode == Mode::Ncat)
            PumpUntil([] { return false; }, Now() + kNcatConnectGap);
        // thousand_at keeps the first moment 1000 connections were greeted, checked both while
        // opening and while waiting.
        if (!thousand_at && Ready() >= 1000)
            thousand_at = Now();
    }
    if (!PumpUntil([&] {
            if (!thousand_at && Ready() >= 1000)
                thousand_at = Now();
            return Ready() == conns_.size();
        },
            deadline))
        Die("only " + std::to_string(Ready()) + " of " + std::to_string(conns_.size()) + " clients were greeted in time");
    const Ns all_at = Now();
    // Join notices keep flowing for a while; memory is read once the server has gone quiet.
    PumpUntil([&] { return Now() - last_bytes_at_ > 500 * kMillisecond; }, deadline);
    const ProcSample after = SampleProcess(o_.server_pid);
    std::size_t closed = 0;
    for (const auto& c : conns_)
        closed += c.closed ? 1 : 0;
    // Growth in resident memory in bytes per connection: 100,000 KiB more over 10,000 clients
    // gives 10,240 bytes each.
    const double per_conn = before.ok && after.ok ? 1024.0 * static_cast<double>(after.rss_kib - before.rss_kib) / o_.idle : -1;
    std::printf("%s idle=%d connected=%zu closed=%zu first_1000_ms=%.1f all_ms=%.1f server_rss_before_kib=%ld"
                " server_rss_after_kib=%ld server_peak_rss_kib=%ld bytes_per_conn=%.0f\n",
        Header().c_str(), o_.idle, Ready(), closed, thousand_at ? static_cast<double>(thousand_at - t0) / kMillisecond : -1.0,
        static_cast<double>(all_at - t0) / kMillisecond, before.rss_kib, after.rss_kib, after.peak_rss_kib, per_conn);
    std::fflush(stdout);
    // Held until the server goes away or the time is up, so the caller can stop the server first.
    PumpUntil([&] { return std::all_of(conns_.begin(), conns_.end(), [](const Conn& c) { return c.closed; }); },
        Now() + static_cast<Ns>(o_.hold * kSecond));
    return 0;
}

namespace {

// How many leavers `text` accounts for in "X left" and "A, B and 9,975 others left" lines, and in
// how many lines.
void CountLeaves(const std::string& text, std::size_t& accounted, std::size_t& lines)
{
    std::size_t at = 0;
    for (std::size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
        const std::string line = text.substr(at, end - at);
        if (line.size() < 5 || line.compare(line.size() - 5, 5, " left") != 0)
            continue;
        ++lines;
        std::string names = line.substr(0, line.size() - 5);
        const std::size_t others = names.rfind(" others");
        const std::size_t and_at = names.rfind(" and ");
        // The others form is taken only when " others" ends the names and follows an " and "; the
        // thousands separators are removed before parsing.
        if (others != std::string::npos && and_at != std::string::npos && others == names.size() - 7) {
            std::string count = names.substr(and_at + 5, others - and_at - 5);
            count.erase(std::remove(count.begin(), count.end(), ','), count.end());
            accounted += std::stoul(count);
            names.resize(and_at);
        }
        accounted += 1 + static_cast<std::size_t>(std::count(names.begin(), names.end(), ','));
    }
}

} // namespace

// Connects `idle` clients, then all but the first `stay` leave at once: what the server's memory
// peaks at, and what account of it the stayers get.
int LoadGen::RunMassLeave()
{
    const Ns deadline = Now() + static_cast<Ns>(o_.setup_timeout * kSecond);
    const ProcSample before = SampleProcess(o_.server_pid);
    for (int i = 0; i < o_.idle; ++i) {
        PumpUntil([&] { return pending_connects_ < kMaxPendingConnects; }, deadline);
        conns_[Open(i, false, false, false)].stayer = i < o_.stay;
    }
    if (!PumpUntil([&] { return Ready() == conns_.size(); }, deadline))
        Die("only " + std::to_string(Ready()) + " of " + std::to_string(conns_.size()) + " clients were greeted in time");
    PumpUntil([&] { return Now() - last_bytes_at_ > 500 * kMillisecond; }, deadline);
    const ProcSample connected = SampleProcess(o_.server_pid);
    // Text heard while joining is dropped so only what follows the mass leave is counted.
    for (auto& c : conns_)
        c.lines.clear();

    // The kernel updates its high-water mark lazily; sampled as well, the peak is not missed.
    peak_rss_kib_ = connected.rss_kib;
    const Ns t0 = Now();
    for (auto& c : conns_)
        if (!c.stayer)
            CloseConn(c);
    // Waits for a second of silence so every leave notice has arrived.
    PumpUntil([&] { return Now() - last_bytes_at_ > 1000 * kMillisecond; }, deadline);
    // How long after the closes the last bytes reached anyone.
    const double told_ms = static_cast<double>(last_bytes_at_ - t0) / kMillisecond;
    const ProcSample after = SampleProcess(o_.server_pid);

    std::size_t correct = 0, most_lines = 0, least = SIZE_MAX, most = 0;
    for (const auto& c : conns_) {
        if (!c.stayer)
            continue;
        std::size_t accounted = 0, lines = 0;
        CountLeaves(c.lines, accounted, lines);
        // A stayer is correct only if its notices account for exactly idle - stay leavers.
        correct += accounted == static_cast<std::size_t>(o_.idle - o_.stay) ? 1 : 0;
        most_lines = std::max(most_lines, lines);
        least = std::min(least, accounted);
        most = std::max(most, accounted);
    }
    std::printf("%s mass_leave=%d stayed=%d server_rss_before_kib=%ld server_rss_connected_kib=%ld"
                " server_rss_after_kib=%ld server_peak_rss_kib=%ld told_ms=%.1f stayers_correct=%zu"
                " most_leave_lines=%zu accounted_min=%zu accounted_max=%zu\n",
        Header().c_str(), o_.idle - o_.stay, o_.stay, before.rss_kib, connected.rss_kib, after.rss_kib,
        std::max({after.peak_rss_kib, peak_rss_kib_, connected.rss_kib}), told_ms, correct, most_lines, least, most);
    std::fflush(stdout);
    return 0;
}

// Opens more clients than the server has descriptors for, measures the server's CPU while it is
// full, then closes `release` greeted clients and times how long the waiting ones take to be
// greeted in their place.
int LoadGen::RunExhaust()
{
    if (o_.server_pid <= 0)
        Die("--exhaust needs --server-pid");
    const Ns deadline = Now() + 30 * kSecond;
    last_bytes_at_ = Now();
    // All are opened at once, without the pending limit, since the point is to exceed the server.
    for (int i = 0; i < o_.exhaust; ++i)
        Open(i, false, false, false);
    // Connections past the server's descriptors complete in the kernel's backlog but get no greeting.
    PumpUntil([&] { return pending_connects_ == 0 && Now() - last_bytes_at_ > 1000 * kMillisecond; }, deadline);
    const std::size_t greeted_before = Ready();

    const ProcSample cpu0 = SampleProcess(o_.server_pid);
    const Ns window_start = Now();
    // Two seconds of serving with nothing sent, to see what the server spends while it cannot
    // accept.
    PumpUntil([] { return false; }, window_start + 2 * kSecond);
    const ProcSample cpu1 = SampleProcess(o_.server_pid);
    const double window = static_cast<double>(Now() - window_start) / kSecond;
    const double cpu = 100.0 * static_cast<double>(cpu1.cpu_ticks - cpu0.cpu_ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)) / window;

    int released = 0;
    // Only greeted connections are released, in the order they were opened.
    for (auto& c : conns_) {
        if (released == o_.release)
            break;
        if (c.ready && !c.closed) {
            CloseConn(c);
            ++released;
        }
    }
    const Ns release_at = Now();
    // Each released descriptor should let one more waiting client be greeted, capped at the number
    // opened.
    const std::size_t target = std::min(conns_.size(), greeted_before + static_cast<std::size_t>(released));
    const bool resumed = PumpUntil([&] { return Ready() >= target; }, release_at + 10 * kSecond);
    const double resume_ms = static_cast<double>(Now() - release_at) / kMillisecond;
    std::printf("%s exhaust=%d greeted_while_full=%zu server_cpu_pct_while_full=%.1f released=%d greeted_after=%zu"
                " resumed=%s resume_ms=%.1f\n",
        Header().c_str(), o_.exhaust, greeted_before, cpu, released, Ready(), resumed ? "yes" : "no", resume_ms);
    std::fflush(stdout);
    return 0;
}

} // namespace

namespace {

// A blocking connect for the churn mode; any failure ends the run.
int ConnectBlocking(const sockaddr_in& address)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        Die("connect: " + std::string(std::strerror(errno)));
    return fd;
}

// What one member of the room heard during a churn: relay text, presence notices, anything else.
struct Heard {
    std::string partial;
    std::uint64_t text_bytes = 0;
    std::uint64_t presence_lines = 0;
    std::uint64_t other_lines = 0;

    // Drains whatever the socket holds without waiting, XORs each byte with a fixed value, and
    // classifies each complete line; an unfinished line stays in partial for the next call.
    void Take(int fd)
    {
        char buffer[65536];
        for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
            for (ssize_t i = 0; i < n; ++i)
                partial.push_back(static_cast<char>(buffer[i] ^ 0x5A));
            std::size_t at = 0;
            for (std::size_t end; (end = partial.find("\r\n", at)) != std::string::npos; at = end + 2)
                Classify(partial.substr(at, end - at));
            partial.erase(0, at);
        }
    }

    // Presence is tested first, so a line ending " joined" or " left" counts as presence even if
    // it looks like a relay; a relay line contributes the bytes after its ": ".
    void Classify(const std::string& line)
    {
        const auto ends = [&](const std::string& tail) {
            return line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
        };
        const std::size_t colon = line.find(": ");
        if (ends(" joined") || ends(" left"))
            ++presence_lines;
        else if (line.rfind("guest-", 0) == 0 && colon != std::string::npos)
            text_bytes += line.size() - colon - 2;
        else
            ++other_lines;
    }
};

}  // namespace

// One listener stays in the room while a second connection from the same address connects, sends
// churn_bytes, and closes, again and again for the duration; reports how much of the sent text the
// listener heard, during and after.
int LoadGen::RunChurn()
{
    // The listener joins the first server before the loop starts, so it hears every round.
    const int listener = ConnectBlocking(addresses_.front());
    Heard heard;
    const std::string text(o_.churn_bytes, 'c');
    const ProcSample before = SampleServers(o_.server_pids);
    const Ns t0 = Now();
    const Ns stop = t0 + static_cast<Ns>(o_.duration * kSecond);
    std::uint64_t rounds = 0;
    while (Now() < stop) {
        const int fd = ConnectBlocking(addresses_.front());
        send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        close(fd);
        ++rounds;
        // The listener is drained after every round so its receive buffer never fills.
        heard.Take(listener);
    }
    const ProcSample after = SampleServers(o_.server_pids);
    const Ns ended = Now();
    // What throttled connections still held reaches the room later; the drain shows how much.
    const std::uint64_t heard_during = heard.text_bytes;
    // Keeps draining every 10 ms for the drain time.
    for (const Ns until = Now() + static_cast<Ns>(o_.drain * kSecond); Now() < until;) {
        heard.Take(listener);
        usleep(10000);
    }
    const double window = static_cast<double>(ended - t0) / kSecond;
    const double cpu = before.ok && after.ok
        ? 100.0 * static_cast<double>(after.cpu_ticks - before.cpu_ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)) / window
        : -1;
    std::printf("%s churn_bytes=%zu duration_s=%.2f rounds=%" PRIu64 " sent_bytes=%" PRIu64 " heard_bytes=%" PRIu64
                " heard_bytes_with_drain=%" PRIu64 " presence_lines=%" PRIu64 " other_lines=%" PRIu64
                " server_cpu_pct=%.1f server_peak_rss_kib=%ld\n",
        Header().c_str(), o_.churn_bytes, window, rounds, rounds * o_.churn_bytes, heard_during, heard.text_bytes,
        heard.presence_lines, heard.other_lines, cpu, after.rss_kib);
    std::fflush(stdout);
    close(listener);
    return 0;
}

// Parses options, handles --pick-port on its own, checks the web options, raises the descriptor
// limit, and runs one mode.
int main(int argc, char** argv)
{
    CLI::App app{"Opens many loopback chat clients, drives a message load and measures delivery.", "velmora-loadgen"};
    Options o;
    std::string mode = "velmora";
    bool pick_port = false;
    app.add_option("--mode", mode, "Server kind: velmora, ncat (--broker) or redis (pub/sub)")
        ->check(CLI::IsMember({"velmora", "ncat", "redis"}))
        ->capture_default_str();
    app.add_option("--host", o.host, "Server address (loopback only)")->capture_default_str();
    // Several ports, comma-separated, are servers sharing one room; clients are spread over them.
    app.add_option("--port", o.ports, "Server port; several, comma-separated, for servers sharing one room")
        ->delimiter(',')
        ->check(CLI::Range(1, 65535));
    app.add_option("--clients", o.clients, "Clients that read and may send")->capture_default_str();
    app.add_option("--senders", o.senders, "How many of the clients send (default: all)");
    app.add_option("--rate", o.rate, "Messages per second, in total over all senders")->capture_default_str();
    app.add_option("--duration", o.duration, "Seconds of load")->check(CLI::Range(0.1, 600.0))->capture_default_str();
    app.add_option("--drain", o.drain, "Seconds to wait for late deliveries")->check(CLI::Range(0.0, 120.0))->capture_default_str();
    app.add_option("--stalled", o.stalled, "Extra clients that never read")->capture_default_str();
    app.add_option("--server-pid", o.server_pids, "Server processes (comma-separated) to read CPU time and memory of from /proc")
        ->delimiter(',');
    app.add_option("--idle", o.idle, "Only connect this many idle clients and report connect time and memory");
    app.add_option("--hold", o.hold, "Seconds to keep idle clients after reporting")->check(CLI::Range(0.0, 600.0))->capture_default_str();
    app.add_option("--exhaust", o.exhaust, "Open this many clients against a server short of descriptors");
    app.add_option("--release", o.release, "With --exhaust: how many greeted clients to close again");
    app.add_option("--label", o.label, "Tag carried into the RESULT line");
    app.add_option("--web-port", o.web_port, "velmora's web door (--web), for --web-clients");
    app.add_option("--web-clients", o.web_clients, "How many of the clients (the last ones) join through the web door")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--crowd", o.crowd, "Members that join at once after the room settled, before the load is measured")
        ->check(CLI::Range(0, 100000));
    app.add_option("--crowd-within", o.crowd_within, "Seconds over which the crowd connects")
        ->check(CLI::Range(0.01, 60.0))
        ->capture_default_str();
    app.add_option("--flooders", o.flooders, "Extra clients that send as fast as the server reads them")
        ->capture_default_str();
    app.add_option("--tiny-flooders", o.tiny_flooders, "Extra clients that send one byte at a time, each its own message")
        ->capture_default_str();
    app.add_option("--tiny-interval-ms", o.tiny_interval_ms, "Milliseconds between the bytes of each tiny flooder")
        ->capture_default_str();
    app.add_option("--churn", o.churn_bytes,
        "Only reconnect from one address in a loop for --duration, sending this many bytes each time, and report "
        "what one listener heard of it");
    app.add_option("--read-rate", o.read_rate, "Bytes a second each reading client takes in at most (0: no limit)")
        ->capture_default_str();
    app.add_option("--stay", o.stay, "With --idle: keep this many and close the rest at once (velmora only)");
    app.add_option("--setup-timeout", o.setup_timeout, "Seconds allowed for connecting and the start probe")
        ->check(CLI::Range(1.0, 600.0))
        ->capture_default_str();
    app.add_flag("--pick-port", pick_port, "Print a free loopback port and exit");
    CLI11_PARSE(app, argc, argv);

    // Binding to port 0 lets the kernel pick a free loopback port, which is printed and released.
    if (pick_port) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0
            || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            Die("cannot find a free port");
        std::printf("%d\n", ntohs(a.sin_port));
        close(fd);
        return 0;
    }
    if (o.ports.empty())
        Die("--port is required");
    // The single-server fields take the first port and first pid.
    o.port = o.ports.front();
    o.server_pid = o.server_pids.empty() ? 0 : o.server_pids.front();
    o.mode = mode == "ncat" ? Mode::Ncat : mode == "redis" ? Mode::Redis : Mode::Velmora;
    // Web members need velmora, a web port and the plain load mode with at least as many clients.
    if (o.web_clients > 0
        && (o.mode != Mode::Velmora || o.web_port <= 0 || o.web_clients > o.clients || o.idle || o.exhaust || o.churn_bytes))
        Die("--web-clients needs --mode velmora, --web-port and a plain load of at least that many --clients");

    // Raises the soft descriptor limit to the hard one so thousands of sockets can be opened.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    // Ignored so a write to a closed peer fails with an error instead of ending the program,
    // including writes made without MSG_NOSIGNAL.
    signal(SIGPIPE, SIG_IGN);

    LoadGen gen(o);
    // --idle with --stay runs the mass leave; otherwise idle, exhaust and churn are tried in that
    // order, and the plain load is the default.
    if (o.idle > 0 && o.stay >= 0)
        return gen.RunMassLeave();
    if (o.idle > 0)
        return gen.RunIdle();
    if (o.exhaust > 0)
        return gen.RunExhaust();
    if (o.churn_bytes > 0)
        return gen.RunChurn();
    return gen.RunLoad();
}
