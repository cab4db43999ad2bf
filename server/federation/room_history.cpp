/*
 * Keeps the room's spoken lines in a JetStream stream that its servers share, with one subject per
 * speaker. Lines pass through a mutex-guarded queue to a worker that publishes them in batches.
 * start and catch_up read the stream's newest records on that worker and post them to the event
 * loop, which merges them into the in-memory copy. The worker opens or creates the stream before
 * any other task runs; the outcome sets usable_ or refused_, which later tasks, keep and purge
 * check.
 */
#include "room_history.h"

#include "lines.h"
#include "names.h"
#include "server_limits.h"

#include <nats/nats.h>

#include <asio/post.hpp>

#include <algorithm>
#include <chrono>

namespace velmora {

namespace {

// The leading tag of every record; a record with any other tag is not read.
constexpr std::string_view kVersion = "VH1";
// The operator's notices are kept under a name no member may take.
constexpr char kNoticeSubject[] = "server";
constexpr std::size_t kMsDigitsMax = 19;

bool Digits(std::string_view text, std::size_t most)
{
    // Accepts 1 to `most` ASCII digits and nothing else, so no sign, space or empty field reaches
    // stoll or stoul.
    return !text.empty() && text.size() <= most
        && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string Text(natsStatus status, jsErrCode error)
{
    const char* last = nats_GetLastError(nullptr);
    return std::string(natsStatus_GetText(status)) + (last && *last ? " (" + std::string(last) + ")" : "")
        + (error ? ", JetStream error " + std::to_string(error) : "");
}

}  // namespace

std::string EncodeKeptLine(const KeptLine& line)
{
    // The name's length in the header is what splits the body into name and text, since the text
    // may hold any bytes, newlines included: ann saying hi at 5000 ms gives "VH1 5000 <kind>
    // 3\nannhi".
    return std::string(kVersion) + " " + std::to_string(line.at_ms) + " " + static_cast<char>(line.kind) + " "
        + std::to_string(line.name.size()) + "\n" + line.name + line.text;
}

std::optional<KeptLine> DecodeKeptLine(std::string_view data)
{
    // The newline is searched for only in the first kFrameHeaderMaxBytes, and a body longer than a
    // name and a text together is refused before any parsing.
    const std::size_t end = data.substr(0, kFrameHeaderMaxBytes).find('\n');
    if (end == std::string_view::npos || data.size() - end - 1 > kShownNameMaxBytes + kRemoteTextMaxBytes)
        return std::nullopt;
    const std::string_view header = data.substr(0, end);
    const std::size_t a = header.find(' ');
    // Each later space is searched for only when the one before it was found; for "VH1 5000 x 3",
    // a is 3, b is 8 and c is 10.
    const std::size_t b = a == std::string_view::npos ? a : header.find(' ', a + 1);
    const std::size_t c = b == std::string_view::npos ? b : header.find(' ', b + 1);
    if (c == std::string_view::npos || header.substr(0, a) != kVersion)
        return std::nullopt;
    const std::string_view at = header.substr(a + 1, b - a - 1);
    const std::string_view kind = header.substr(b + 1, c - b - 1);
    // The length field runs to the header's end, so a fifth field leaves a space in it and fails
    // the digit check; two digits cap a name at 99 bytes.
    const std::string_view length = header.substr(c + 1);
    if (!Digits(at, kMsDigitsMax) || kind.size() != 1 || !Digits(length, 2))
        return std::nullopt;
    KeptLine line;
    line.at_ms = std::stoll(std::string(at));
    line.kind = static_cast<KeptLine::Kind>(kind[0]);
    const std::size_t name_bytes = std::stoul(std::string(length));
    const std::string_view body = data.substr(end + 1);
    // With the body "annhi" and a length of 3, the name is "ann" and the text is "hi". A length
    // beyond the body, or a text over kRemoteTextMaxBytes, rejects the record.
    if (name_bytes > body.size() || body.size() - name_bytes > kRemoteTextMaxBytes)
        return std::nullopt;
    line.name = std::string(body.substr(0, name_bytes));
    line.text = std::string(body.substr(name_bytes));
    const bool notice = line.kind == KeptLine::Kind::Notice;
    const bool said = line.kind == KeptLine::Kind::Text || line.kind == KeptLine::Kind::Action;
    // A notice must carry no name and a spoken line must carry a valid member name; any other kind
    // byte is rejected here.
    if ((notice && !line.name.empty()) || (said && !IsMemberName(line.name)) || (!notice && !said))
        return std::nullopt;
    return line;
}

StreamHistory::StreamHistory(asio::io_context& io, NatsConnection& nats, const std::string& room, History& copy,
    std::function<void(const std::string& folded)> purged, LogSink log)
    : io_(io), nats_(nats), copy_(copy), purged_(std::move(purged)), log_(std::move(log)),
      stream_("velmora_history_" + room), subject_prefix_("velmora.history." + room + ".")
{
}

StreamHistory::~StreamHistory()
{
    // Tasks on the worker use this object's members, so the worker is joined here, before any
    // member is destroyed.
    worker_.join();
}

std::string StreamHistory::subject_of(const std::string& name) const
{
    // All of one speaker's lines share one subject, whatever case they were written in, and this
    // is what lets purge remove them by subject.
    return subject_prefix_ + (name.empty() ? std::string(kNoticeSubject) : FoldCase(name));
}

void StreamHistory::start()
{
    worker_.submit([this] {
        // Refusal is final: keep stops queueing lines and purge stops touching the stream.
        if (!open_stream()) {
            refused_ = true;
            return;
        }
        usable_ = true;
        // The tail is read on the worker, but the copy is merged on the event loop, so the lines
        // are moved into a task posted there.
        asio::post(io_, [this, lines = tail()]() mutable {
            if (log_)
                log_("the room's history stream " + stream_ + " is open, with " + Counted(lines.size(), "line", "lines"));
            copy_.merge(std::move(lines));
        });
    });
}

void StreamHistory::catch_up()
{
    worker_.submit([this] {
        if (!usable_)
            return;
        asio::post(io_, [this, lines = tail()]() mutable { copy_.merge(std::move(lines)); });
    });
}

void StreamHistory::stop()
{
    worker_.stop();
}

// A cluster just started may still be choosing its leader, and servers starting together race to
// make the stream: both settle within moments. A user refused the stream's subjects makes the
// room's history this server's alone, in memory.
bool StreamHistory::open_stream()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kNatsStartTimeoutMs);
    const std::string subjects = subject_prefix_ + ">";
    const char* subject_list[] = {subjects.c_str()};
    natsStatus s = NATS_OK;
    jsErrCode error = static_cast<jsErrCode>(0);
    do {
        jsStreamInfo* info = nullptr;
        s = js_GetStreamInfo(&info, nats_.jetstream(), stream_.c_str(), nullptr, &error);
        if (s == NATS_OK) {
            // An existing stream is used as it is: its age limit is only compared with this
            // server's keep bound, and a difference is logged.
            const auto keep = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds(info->Config->MaxAge));
            if (keep != copy_.bounds().keep && log_)
                log_("the room's history stream " + stream_ + " keeps lines for " + std::to_string(keep.count())
                    + " s, as the server that made it said; this server's --history-keep ("
                    + std::to_string(copy_.bounds().keep.count()) + " s) does not change it");
            jsStreamInfo_Destroy(info);
            return true;
        }
        for (const int replicas : {kBucketReplicas, 1}) {
            jsStreamConfig config;
            jsStreamConfig_Init(&config);
            config.Name = stream_.c_str();
            config.Description = "velmora-server: what was said in one room";
            config.Subjects = subject_list;
            config.SubjectsLen = 1;
            config.Storage = js_FileStorage;
            config.Retention = js_LimitsPolicy;
            config.Discard = js_DiscardOld;
            // Limits retention with discard-old drops the oldest lines once the line, byte or age
            // bound is passed.
            config.MaxMsgs = static_cast<int64_t>(kHistoryRecordMaxLines);
            config.MaxBytes = static_cast<int64_t>(kHistoryStreamMaxBytes);
            config.MaxMsgSize = static_cast<int32_t>(kFrameMaxBytes);
            config.MaxAge = std::chrono::duration_cast<std::chrono::nanoseconds>(copy_.bounds().keep).count();
            config.Replicas = replicas;
            // tail reads records by sequence with direct gets, which the stream must allow.
            config.AllowDirect = true;
            s = js_AddStream(nullptr, nats_.jetstream(), &config, nullptr, &error);
            if (s == NATS_OK)
                return true;
        }
        nats_Sleep(kNatsRetryPauseMs);
    } while (!nats_.stopping() && std::chrono::steady_clock::now() < deadline);
    if (log_)
        log_("cannot use the room's history stream " + stream_ + ": " + Text(s, error)
            + "; this server keeps what is said in memory only, and newcomers here see only what was said here");
    return false;
}

// The last lines, oldest first; a record that is no line is passed over.
std::vector<KeptLine> StreamHistory::tail()
{
    std::vector<KeptLine> lines;
    jsStreamInfo* info = nullptr;
    jsErrCode error = static_cast<jsErrCode>(0);
    if (js_GetStreamInfo(&info, nats_.jetstream(), stream_.c_str(), nullptr, &error) != NATS_OK)
        return lines;
    const std::uint64_t first = info->State.FirstSeq;
    const std::uint64_t last = info->State.LastSeq;
    jsStreamInfo_Destroy(info);
    // Only the newest kHistoryRecordMaxLines sequences are read. With first 1, last 500 and a
    // bound of 200, from is 301; when last is below the bound, reading starts at first.
    const std::uint64_t from = last >= kHistoryRecordMaxLines ? std::max(first, last - kHistoryRecordMaxLines + 1) : first;
    // seq != 0 passes over an empty stream's zero sequence. A sequence already purged or discarded
    // fails its direct get and is skipped.
    for (std::uint64_t seq = from; seq != 0 && seq <= last && !nats_.stopping(); ++seq) {
        jsDirectGetMsgOptions options;
        jsDirectGetMsgOptions_Init(&options);
        options.Sequence = seq;
        natsMsg* message = nullptr;
        if (js_DirectGetMsg(&message, nats_.jetstream(), stream_.c_str(), nullptr, &options) != NATS_OK)
            continue;
        auto line = DecodeKeptLine(std::string_view(natsMsg_GetData(message),
            static_cast<std::size_t>(natsMsg_GetDataLength(message))));
        // A record must sit on the subject its own name maps to, so a line on one speaker's
        // subject cannot claim another name and stay out of that name's purge.
        if (line && subject_of(line->name) == natsMsg_GetSubject(message))
            lines.push_back(std::move(*line));
        natsMsg_Destroy(message);
    }
    return lines;
}

// Lines said before the stream is open wait for it: the worker opens it first.
void StreamHistory::keep(const KeptLine& line)
{
    if (refused_)
        return;
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        // The queue is bounded; a line beyond the bound is counted as dropped.
        if (queued_.size() >= kHistoryQueueMaxLines) {
            ++dropped_;
            return;
        }
        queued_.push_back(line);
        // Only one write task is pending at a time, and lines added meanwhile go out with it.
        if (write_due_)
            return;
        write_due_ = true;
    }
    // If the worker refuses the task, the flag is cleared so that the next line submits again; the
    // queued lines wait for that task.
    if (!worker_.submit([this] { write_queued(); })) {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        write_due_ = false;
    }
}

// Everything queued when the task runs goes out in one go: a busy room costs one task, not one a line.
void StreamHistory::write_queued()
{
    std::vector<KeptLine> lines;
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        // Swapping and clearing write_due_ under one lock means a line queued after this point
        // schedules a new task instead of being missed.
        lines.swap(queued_);
        write_due_ = false;
    }
    if (!usable_)
        return;
    for (const KeptLine& line : lines) {
        const std::string data = EncodeKeptLine(line);
        jsErrCode error = static_cast<jsErrCode>(0);
        if (js_Publish(nullptr, nats_.jetstream(), subject_of(line.name).c_str(), data.data(),
                static_cast<int>(data.size()), nullptr, &error)
            != NATS_OK)
            ++dropped_;
    }
}

void StreamHistory::purge(const std::string& folded)
{
    // The other servers are told first, whether or not this server can reach the stream.
    purged_(folded);
    if (refused_)
        return;
    // An empty folded name means every line: the purge then has no subject filter and empties the
    // whole stream.
    const std::string subject = folded.empty() ? std::string() : subject_prefix_ + folded;
    worker_.submit([this, subject] {
        jsOptions options;
        jsOptions_Init(&options);
        options.Wait = kNatsRequestTimeoutMs;
        if (!subject.empty())
            options.Stream.Purge.Subject = subject.c_str();
        jsErrCode error = static_cast<jsErrCode>(0);
        const natsStatus s = js_PurgeStream(nats_.jetstream(), stream_.c_str(), &options, &error);
        if (s != NATS_OK && log_)
            log_("could not purge the room's history stream " + stream_ + ": " + Text(s, error));
    });
}

}  // namespace velmora
