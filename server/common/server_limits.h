// Every limit of velmora-server, with its reason. The wire format is written down in
// docs/protocol.md.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace velmora {

// A line the server sends, CR LF included, is never longer than one read of the client.
constexpr std::size_t kLineMaxBytes = 256;
constexpr char kLineEnd[] = "\r\n";
constexpr std::size_t kLineEndBytes = 2;

// One read from a member never takes more than this; one read is one message.
constexpr std::size_t kReadChunkBytes = 4096;

// Member names: "guest-" and a number, or one the member chose.
constexpr std::size_t kNameMaxBytes = 16;
// Room for the longest guest name ("guest-" and 20 digits) anywhere a name is shown.
constexpr std::size_t kShownNameMaxBytes = 26;

// What a queued message costs beyond its bytes (its queue slot and its share of the allocation),
// so that the caps bound memory even when a stalled member holds many tiny messages.
constexpr std::size_t kQueuedMessageOverhead = 64;
// The most one read can turn into: every relay line of it, each with its name in front.
constexpr std::size_t kMaxMessageBytes =
    (kReadChunkBytes / (kLineMaxBytes - kShownNameMaxBytes - 2 - kLineEndBytes) + 1) * kLineMaxBytes;
// A smaller queue cap could not hold a single message, and every member would be dropped at once.
constexpr std::size_t kMinQueueBytes = 2 * (kMaxMessageBytes + kQueuedMessageOverhead);

// Buffers that one gathered write hands to the system at once (Asio's limit for a single call).
constexpr std::size_t kMaxGatherBuffers = 64;
// Connections already waiting that one accept turn takes in; their join notices go out together.
constexpr std::size_t kAcceptBatch = 256;
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);

// Presence notices (joins, leaves, renames) wait for the event loop to go a whole turn without a
// new one, but never longer than this, so that a burst costs each member one shared message.
constexpr auto kPresenceBatchMaxAge = std::chrono::milliseconds(250);
// More joins, leaves or removals than this in a row of one batch are told as one line: the first
// names and a count. So a crowd of n joining at once costs each member a line, not n.
constexpr std::size_t kPresenceLinesMax = 5;

// An away reason stands beside a name in /who and in the answer to a /msg: a few words.
constexpr std::size_t kAwayReasonMaxBytes = 64;
// Members one member may ignore at once: more than anyone needs, so that the lists stay small.
constexpr std::size_t kIgnoredMax = 50;
// The room's topic is one line, and fits a value of the room's bucket (kBucketMaxValueBytes).
constexpr std::size_t kTopicMaxBytes = 200;

// /who names at most this many members; the rest are counted.
constexpr std::size_t kWhoNamesMax = 100;
// A member that renamed waits this long before it may rename again.
constexpr auto kRenameInterval = std::chrono::seconds(10);

// A member that leaves in order (/quit, or the server stopping) is sent what is queued for it and
// the connection is closed in order within this; past it the connection is reset, so that a peer
// that never reads cannot keep it.
constexpr auto kOrderlyCloseBound = std::chrono::seconds(2);
// Once its last line is sent, a leaving connection's own bytes are read and thrown away until the
// peer closes too: closing with unread bytes would reset the connection and could destroy that
// line on its way. A peer that keeps sending past this much is reset.
constexpr std::size_t kLingerDiscardMaxBytes = 64 * 1024;
// Every step of a shutdown is bounded; should one hang all the same, the process ends after this.
constexpr auto kShutdownBackstop = std::chrono::milliseconds(4500);

// Every read is charged at least this against the input budget, so that tiny messages buy no more
// lines on people's screens than ordinary ones: with the default budget, 8 short lines a second
// sustained and 64 at once.
constexpr std::size_t kMinMessageCharge = 128;

// Addresses remembered between connections (their budgets, their connection rates). Past it, an
// address is forgotten as soon as its last connection closes.
constexpr std::size_t kMaxRememberedAddresses = 100000;
// How often addresses whose budgets are whole again are forgotten.
constexpr auto kAddressSweepInterval = std::chrono::seconds(10);

// Lines an attacker could repeat (refusals, throttling) are written once an interval per kind,
// with a count of the rest.
constexpr auto kLogSummaryInterval = std::chrono::seconds(10);
// Text a member chose (a /quit reason) is cut to this in the log.
constexpr std::size_t kLoggedTextMaxBytes = 200;

// A peer that vanished (a laptop closed, a cable pulled) is let go within about this many seconds:
// keepalive probes start after half of it when the connection is idle, and a peer that leaves
// data unacknowledged this long is dropped. A member silent for hours is never cut: its system
// answers the probes.
constexpr unsigned kKeepaliveProbes = 6;

// Between servers (docs/protocol.md, "Between servers"). Another server is untrusted input too:
// every frame is checked against these before it touches the room.
constexpr std::size_t kRoomNameMaxBytes = 32;
constexpr std::size_t kServerIdDigits = 16;
// A relay or an action carries one read of a member, a leave's reason one line.
constexpr std::size_t kRemoteTextMaxBytes = kReadChunkBytes;
constexpr std::size_t kRemoteReasonMaxBytes = kLineMaxBytes - kLineEndBytes;
// Rosters go out in parts no larger than this, well under what one NATS message may carry.
constexpr std::size_t kRosterPartBytes = 32 * 1024;
// The header of a frame, and the most a whole frame may be.
constexpr std::size_t kFrameHeaderMaxBytes = 64;
constexpr std::size_t kFrameMaxBytes = kFrameHeaderMaxBytes + kShownNameMaxBytes + kRosterPartBytes;
// One server's members, and the parts its roster comes in: far above what --max-clients allows a
// real server, so that only made-up rosters meet them.
constexpr std::size_t kRemoteServerMembersMax = 100000;
constexpr std::size_t kRosterPartsMax = (kRemoteServerMembersMax * (kShownNameMaxBytes + 1)) / kRosterPartBytes + 1;
// Servers tracked at once: made-up server ids cost a counter, not memory. While forged ids fill it,
// a server newly heard of is refused (logged and counted) until they fall silent.
constexpr std::size_t kRemoteServersMax = 64;
// A frame numbered this far ahead of the one expected is taken as frames lost; one further ahead is
// dropped. A server numbers at most a few hundred thousand frames a second (each is a member's
// message, or presence), so what it numbers within the silence bound, its numbers used while NATS
// was away included, and what NATS may drop of a slow receiver's (kNatsInboundMaxMessages) stay
// far inside it.
constexpr std::uint64_t kSequenceWindow = std::uint64_t{1} << 24;
// A server whose frames keep arriving out of order (this many within this long, as after a forged
// number far ahead) has its own numbering taken again: with a heartbeat a second, it is heard again
// within about 3 s, inside the silence bound.
constexpr std::size_t kResyncAfterDisorder = 3;
constexpr auto kResyncWindow = std::chrono::seconds(5);
// Every server says it is alive once a second; one silent for four is taken to have gone.
constexpr auto kHeartbeatInterval = std::chrono::seconds(1);
constexpr auto kServerSilenceBound = std::chrono::seconds(4);
// A server publishes its roster for queries at most once in this, and asks any one server for its
// roster at most once in this.
constexpr auto kRosterAnswerInterval = std::chrono::seconds(1);
constexpr auto kQueryInterval = std::chrono::seconds(1);
// Joins, leaves and renames one server may announce: a mass leave of 10,000 members fits at once.
constexpr std::size_t kRemotePresenceBurst = 25000;
constexpr std::size_t kRemotePresenceRate = 5000;
// Private messages one server may send: far more than its members type to one another, while a
// forged flood of them (each one whose addressee is gone is answered on the subject) costs little.
constexpr std::size_t kRemotePrivateBurst = 2000;
constexpr std::size_t kRemotePrivateRate = 1000;

// The NATS connection. Waits that bound how long a server may hang on NATS: connecting to each URL
// at start, and every key-value request on the worker.
constexpr std::int64_t kNatsConnectTimeoutMs = 2000;
constexpr std::int64_t kNatsRequestTimeoutMs = 1500;
constexpr std::int64_t kNatsReconnectWaitMs = 500;
// A dead NATS node is noticed by its silence within PingInterval x MaxPingsOut.
constexpr std::int64_t kNatsPingIntervalMs = 1000;
constexpr int kNatsMaxPingsOut = 3;
// What is published while the link is down is dropped, not sent late and out of its moment.
constexpr int kNatsReconnectBufferBytes = 1;
// Messages from other servers that may wait for the event loop at once, in bytes and in number
// (empty ones cost a turn too); past either they are dropped. The NATS client's own queue is
// bounded alike.
constexpr std::size_t kNatsInboundMaxBytes = 64u * 1024 * 1024;
constexpr std::size_t kNatsInboundMaxMessages = 256 * 1024;
// At shutdown: how long the last messages, the bye among them, may take to leave.
constexpr std::int64_t kNatsFinalFlushMs = 500;
// Key-value requests waiting for the worker; past it a /nick is told the room is busy at once.
constexpr std::size_t kNatsWorkQueueMax = 1024;
// Retrying the bucket while a cluster elects its leaders: at start, and for one /nick.
constexpr std::int64_t kNatsStartTimeoutMs = 10000;
constexpr std::int64_t kNatsClaimTimeoutMs = 6000;
constexpr std::int64_t kNatsRetryPauseMs = 100;
// The room's bucket: three copies where the cluster has three servers, so that the names survive
// one of them; its size bounded, and no value larger than a name record needs.
constexpr int kBucketReplicas = 3;
constexpr std::int64_t kBucketMaxBytes = 64 * 1024 * 1024;
constexpr std::int32_t kBucketMaxValueBytes = 256;
static_assert(kTopicMaxBytes <= kBucketMaxValueBytes, "the topic fits the bucket");
// Guest numbers come in blocks: the first server's guests are guest-1, guest-2, ...
constexpr std::uint64_t kGuestBlock = 100000;
// The next block is taken once fewer than this are left of the current one, and asked for again
// this often while NATS cannot give one.
constexpr std::uint64_t kGuestBlockRenewAt = kGuestBlock / 10;
constexpr auto kGuestBlockRetryInterval = std::chrono::seconds(1);
// The room's bans and mutes in its bucket. The watcher's thread looks this often whether it should
// stop; once a change comes, what follows within a few milliseconds joins it in one batch, up to
// the most either list holds. What this server gives or lifts is written by a worker of its own,
// a batch a task; what NATS could not take is tried again this often; and the marker of a lifted
// rule stays long enough for every server's watcher to have seen it.
constexpr std::int64_t kRuleWatchWaitMs = 500;
constexpr std::int64_t kRuleBatchWaitMs = 5;
constexpr std::size_t kRuleBatchMax = 4096;
constexpr std::size_t kRuleWriterQueueMax = 64;
constexpr auto kRuleRetryInterval = std::chrono::seconds(1);
constexpr auto kRuleMarkerLinger = std::chrono::seconds(60);

// What the room keeps of what is said (docs/protocol.md, "History"). The record holds at most this
// many lines and bytes, past which the oldest go: enough for /history's most and any --history;
// each server's copy in memory has the same bounds.
constexpr std::size_t kHistoryRecordMaxLines = 1000;
constexpr std::size_t kHistoryRecordMaxBytes = 1024 * 1024;
// /history shows this many lines unless asked for another number, and never more than this.
constexpr std::size_t kHistoryShownDefault = 20;
constexpr std::size_t kHistoryShownMax = 200;
// Lines that may wait for the record's writer (the file's, or the stream's); past it they are
// dropped from the record, counted and told in the log, and the room never waits.
constexpr std::size_t kHistoryQueueMaxLines = 10000;
constexpr auto kHistoryUpkeepInterval = std::chrono::seconds(1);
// A line a server heard live and found again in the stream is one line when the two times lie this
// close: what tells them apart is the servers' clocks and the way between them.
constexpr auto kHistoryMergeWindow = std::chrono::seconds(10);
// Across servers the room's stream holds the record: as many lines, and bytes enough for them with
// their subjects and headers; its worker takes a batch a task, and a few tasks at once.
constexpr std::size_t kHistoryStreamMaxBytes = 2 * kHistoryRecordMaxBytes;
constexpr std::size_t kHistoryWorkerQueueMax = 64;

// Defaults of the command-line options.
constexpr unsigned short kDefaultPort = 1024;
constexpr std::size_t kDefaultMaxQueueBytes = 1024 * 1024;
constexpr std::size_t kDefaultMaxClients = 10000;
// No person typing or pasting a few lines meets these.
constexpr std::size_t kDefaultRateBytesPerSecond = 1024;
constexpr std::size_t kDefaultBurstBytes = 8 * 1024;
constexpr std::size_t kDefaultMaxPerAddress = 16;
constexpr std::size_t kDefaultMaxMemoryBytes = 256u * 1024 * 1024;
constexpr unsigned kDefaultStatsIntervalSeconds = 60;
// A person reconnecting now and then never meets these; a script reconnecting in a loop does.
constexpr std::size_t kDefaultConnectBurst = 10;
constexpr std::size_t kDefaultConnectRate = 1;
constexpr unsigned kDefaultDeadPeerSeconds = 120;
constexpr unsigned kMinDeadPeerSeconds = 2;
constexpr std::size_t kDefaultHistoryLines = 20;
constexpr auto kDefaultHistoryKeep = std::chrono::hours(24);
// A peer silent for a day is gone; a longer bound is a mistake in the options.
constexpr unsigned kMaxDeadPeerSeconds = 24 * 3600;

// The operator's tools: bans kept across restarts, Prometheus metrics and the control socket.

// Bans the list holds. It is for troublemakers, not a firewall; changes that come together (a
// reload, another server's batch) are applied as one, and the file is written off the event loop.
constexpr std::size_t kMaxBans = 4096;
// Mutes, likewise kept by range: for the few members whose words should reach no one for a while.
constexpr std::size_t kMaxMutes = 1024;
static_assert(kRuleBatchMax >= kMaxBans && kRuleBatchMax >= kMaxMutes, "a whole list fits one batch");
// A ban's or a mute's reason is one short line, so that it fits beside it in a table and in a
// notice.
constexpr std::size_t kRuleReasonMaxBytes = 200;
// A file of bans or mutes is read whole at start; a bigger one is not a file this server wrote.
constexpr std::size_t kRuleFileMaxBytes = 4 * 1024 * 1024;
// A longer ban is meant to last: one without an end says so plainly.
constexpr auto kMaxDuration = std::chrono::hours(24 * 3650);

// The metrics endpoint and the control socket read requests this much at a time.
constexpr std::size_t kExchangeReadChunkBytes = 1024;

// A scrape request is a few hundred bytes; a header past this comes from no scraper.
constexpr std::size_t kMetricsRequestMaxBytes = 4096;
// A scraper sends its request at once and reads the reply as it comes; an idle connection is
// closed after a second, and a peer given its reply has as long to close.
constexpr auto kMetricsRequestTimeout = std::chrono::seconds(1);
constexpr auto kMetricsReplyTimeout = std::chrono::seconds(5);
// Prometheus scrapes one target at a time, over one connection: two per address leave room for a
// person with curl beside it, and sockets held open from one address (or a few) cannot take every
// slot. On 127.0.0.1 every local user shares one address.
constexpr std::size_t kMetricsMaxConnections = 16;
constexpr std::size_t kMetricsMaxPerAddress = 2;

// A command is a few words; a request past this is not one.
constexpr std::size_t kControlRequestMaxBytes = 4096;
// The client sends its request as soon as it connects.
constexpr auto kControlRequestTimeout = std::chrono::seconds(2);
constexpr auto kControlReplyTimeout = std::chrono::seconds(5);
// Operators typing commands, and a script or two each: one user's stuck script leaves the others
// room.
constexpr std::size_t kControlMaxConnections = 16;
constexpr std::size_t kControlMaxPerUser = 4;
// A group's entry, members included, is first read into this much, and into twice as much at a
// time while it does not fit; a larger one is not a group anybody has.
constexpr std::size_t kGroupEntryFirstBytes = 4096;
constexpr std::size_t kGroupEntryMaxBytes = 1024 * 1024;
// The `ctl` client waits at least a millisecond for its reply and at most a day: a longer wait is
// a mistake. It reads the name of a socket's group into this much.
constexpr double kControlMinTimeoutSeconds = 0.001;
constexpr double kControlMaxTimeoutSeconds = 86400;
constexpr std::size_t kGroupNameLookupBytes = 16384;
// How much of a command that is none, or of a name no member has, a refusal shows again: enough to
// recognise it, not a wall of text.
constexpr std::size_t kEchoedCommandMaxBytes = 80;
constexpr std::size_t kEchoedNameMaxBytes = kNameMaxBytes + 8;
// What the client reads of a reply: a table of every member of a full server fits many times.
constexpr std::size_t kControlReplyMaxBytes = 64 * 1024 * 1024;
constexpr char kDefaultControlPath[] = "/run/velmora-server/control";
constexpr double kDefaultControlTimeoutSeconds = 5;

// Files that sign this server in to NATS: a user file, an NKey seed or a credentials file holds a
// few short lines, so a longer one is none of them (or a device that never ends) and is refused.
constexpr std::size_t kNatsCredentialFileMaxBytes = 64 * 1024;
// libnats 3.4 sends no signature when the one it made of the NATS server's nonce starts with a
// zero byte, so NATS refuses one sign-in with an NKey or credentials file in 256; another
// connection brings another nonce. Three attempts all fail once in 16 million.
constexpr int kNatsSignInAttempts = 3;

// Running as a systemd service. systemd restarts a service that lets WatchdogSec= pass without a
// WATCHDOG=1; fed twice per interval, a busy moment on a loaded machine still leaves half of it.
constexpr unsigned kWatchdogFeedsPerInterval = 2;

// The web door (--web): the room's page and its WebSocket endpoint, for browsers
// (docs/protocol.md, "The web door").

// A web message is one message of the room: at most as many characters as one read of the server
// takes bytes, each character one byte of Windows-1252. UTF-8 takes at most 3 bytes for any
// character Windows-1252 holds (the euro sign is E2 82 AC); the slack lets a few characters of 4
// bytes through (an emoji, which becomes '?'). So a message the room would take is never refused
// for its encoding, and one far longer is refused before it is read.
constexpr std::size_t kWebMessageMaxChars = kReadChunkBytes;
constexpr std::size_t kWebMessageMaxBytes = 3 * kReadChunkBytes + 1024;
// A browser's request head is a few hundred bytes, or one or two KiB with cookies; a proxy adds a
// few fields. A longer head, or more fields, comes from no browser.
constexpr std::size_t kWebRequestMaxBytes = 8 * 1024;
constexpr std::size_t kWebRequestMaxFields = 64;
// A browser sends its request at once: one not whole within this is dropped, however it trickles.
// A peer given its reply has as long again to take it and close.
constexpr auto kWebRequestTimeout = std::chrono::seconds(2);
constexpr auto kWebReplyTimeout = std::chrono::seconds(5);
// Connections whose request is still coming or whose reply is still going, in all and from one
// address: a browser opens a few at once. A trusted proxy carries everyone's, so only the first
// bound holds for it.
constexpr std::size_t kWebPendingMax = 1024;
constexpr std::size_t kWebPendingPerAddress = 8;
// A line of the room as a browser's frame: up to 3 bytes of UTF-8 a character, and a header of 4
// bytes. The longest message of the room as such frames must fit a web member's queue twice, as
// kMinQueueBytes asks of the Windows client's.
constexpr std::size_t kWebFrameMaxBytes = 4 + 3 * (kLineMaxBytes - kLineEndBytes);
constexpr std::size_t kWebMaxMessageBytes = kMaxMessageBytes / kLineMaxBytes * kWebFrameMaxBytes;
constexpr std::size_t kMinWebQueueBytes = 2 * (kWebMaxMessageBytes + kQueuedMessageOverhead);

}  // namespace velmora
