/*
 * Keeps the room's topic in step with the bucket's `topic` key. watch() runs on a thread of its
 * own, blocks on the NATS watcher and posts each entry to the event loop. There, settle() decides
 * the start-up topic once the initial entries end, and seen() and apply() take later ones. write()
 * hands a put to the worker, whose result comes back to written(): that records the revision,
 * releases an entry held back while writes were under way, and arms the retry timer.
 */
#include "room_topic.h"

#include "lines.h"
#include "server_limits.h"

#include <nats/nats.h>

namespace velmora {

namespace {

constexpr char kTopicKey[] = "topic";

}  // namespace

RoomTopic::RoomTopic(asio::io_context& io, RoomBucket& bucket, RemoteListener& room, std::string current,
    LogSummary& summary, LogSink log)
    : io_(io), retry_timer_(io), bucket_(bucket), room_(room), current_(std::move(current)), summary_(summary),
      log_(std::move(log))
{
}

RoomTopic::~RoomTopic()
{
    stop();
    if (thread_.joinable())
        thread_.join();
    writer_.join();
}

void RoomTopic::start()
{
    thread_ = std::thread([this] { watch(); });
}

void RoomTopic::stop()
{
    // stopped_ turns handlers that are already posted, and the retry timer's callback, into
    // no-ops; stopping_ ends the watcher's loop.
    stopped_ = true;
    retry_timer_.cancel();
    stopping_ = true;
    writer_.stop();
    // Stopping the watcher lets the thread leave its loop without first waiting out
    // kRuleWatchWaitMs.
    if (__kvWatcher* watcher = watcher_.load())
        kvWatcher_Stop(watcher);
}

void RoomTopic::watch()
{
    kvWatchOptions options;
    kvWatchOptions_Init(&options);
    kvWatcher* watcher = nullptr;
    const natsStatus s = kvStore_Watch(&watcher, bucket_.store(), kTopicKey, &options);
    if (s != NATS_OK) {
        asio::post(io_, [this, why = std::string(natsStatus_GetText(s))] {
            if (log_)
                log_("cannot watch the room's topic in its bucket: " + why + "; a topic set on another server does not "
                     "reach this one");
        });
        return;
    }
    watcher_ = watcher;
    std::optional<Seen> first;
    bool initial = true;
    while (!stopping_) {
        kvEntry* entry = nullptr;
        const natsStatus next = kvWatcher_Next(&entry, watcher, kRuleWatchWaitMs);
        // A timeout only gives the loop a chance to see stopping_.
        if (next == NATS_TIMEOUT)
            continue;
        if (next != NATS_OK)
            break;
        // An OK status with no entry marks the end of the initial values. Only the newest of them
        // is posted, and `first` is emptied for later.
        if (!entry) {
            asio::post(io_, [this, first = std::exchange(first, std::nullopt)] { settle(first); });
            initial = false;
            continue;
        }
        // A topic deleted by hand is no topic.
        Seen seen{kvEntry_Operation(entry) == kvOp_Put ? std::string(static_cast<const char*>(kvEntry_Value(entry)),
                                                             static_cast<std::size_t>(kvEntry_ValueLen(entry)))
                                                       : std::string(),
            kvEntry_Revision(entry)};
        kvEntry_Destroy(entry);
        // The watch is on one key, so during the initial replay each entry replaces the one before
        // it.
        if (initial)
            first = std::move(seen);
        else
            asio::post(io_, [this, seen = std::move(seen)] { this->seen(seen); });
    }
    watcher_ = nullptr;
    kvWatcher_Destroy(watcher);
}

void RoomTopic::settle(std::optional<Seen> first)
{
    if (stopped_)
        return;
    // The bucket's topic wins when it has one. Otherwise a non-empty topic kept here is written,
    // and an empty one leaves the bucket as it is.
    settled_ = true;
    if (first)
        seen(std::move(*first));
    else if (!current_.empty())
        write(current_);
}

void RoomTopic::seen(Seen entry)
{
    // This server's own write comes back through the watcher. For example, a put answered with
    // revision 7 sets known_ to 7 in written(), so entry 7 is dropped and the members are not told
    // twice.
    if (stopped_ || entry.revision <= known_)
        return;
    // What this server is writing may be older or newer than this: its revision tells, once known.
    if (writing_ > 0) {
        // Only the newest entry is held, and an older one waiting is replaced.
        waiting_ = std::move(entry);
        return;
    }
    apply(entry);
}

void RoomTopic::apply(const Seen& entry)
{
    // known_ advances even for a topic TopicProblem rejects, so that entry is not weighed again.
    known_ = entry.revision;
    const std::string problem = TopicProblem(entry.value);
    if (!problem.empty()) {
        summary_.note("topics in the room's bucket dropped", "dropped the topic in the room's bucket: " + problem);
        return;
    }
    current_ = entry.value;
    room_.topic_changed(entry.value);
}

void RoomTopic::keep(const std::string& topic, bool ours)
{
    current_ = topic;
    // Before settle() runs, a topic is only kept. settle() writes it if the bucket has none.
    if (ours && settled_)
        write(topic);
}

void RoomTopic::write(const std::string& topic)
{
    if (stopped_)
        return;
    // A newer topic replaces any that is still waiting to be tried again.
    unsent_.reset();
    ++writing_;
    // writes_ numbers each write, so a failure can tell whether a later write has started since.
    const std::uint64_t number = ++writes_;
    const bool taken = writer_.submit([this, topic, number] {
        std::uint64_t revision = 0;
        const natsStatus s = kvStore_Put(&revision, bucket_.store(), kTopicKey, topic.data(), static_cast<int>(topic.size()));
        asio::post(io_, [this, s, revision, topic, number] {
            // Only the newest topic is worth trying again.
            if (s != NATS_OK && number == writes_) {
                unsent_ = topic;
                summary_.note("topics the room's bucket could not take", std::string("could not write the topic to the "
                    "room's bucket: ") + natsStatus_GetText(s) + "; trying again");
            }
            written(s == NATS_OK ? std::optional<std::uint64_t>(revision) : std::nullopt);
        });
    });
    // When the worker refuses the task, this counts as a failed write, and written() still
    // balances writing_.
    if (!taken) {
        unsent_ = topic;
        written(std::nullopt);
    }
}

void RoomTopic::written(std::optional<std::uint64_t> revision)
{
    --writing_;
    if (revision && *revision > known_)
        known_ = *revision;
    // The held entry is applied only if it is newer than what this server wrote. For example, a
    // write answered with revision 9 drops a held entry of revision 8.
    if (writing_ == 0 && waiting_) {
        const Seen entry = std::move(*waiting_);
        waiting_.reset();
        if (entry.revision > known_)
            apply(entry);
    }
    // Retries start only when no write is in flight. The callback checks again, because a newer
    // write may have begun or succeeded meanwhile.
    if (!unsent_ || stopped_ || writing_ > 0)
        return;
    retry_timer_.expires_after(kRuleRetryInterval);
    retry_timer_.async_wait([this](const asio::error_code& ec) {
        if (!ec && !stopped_ && unsent_ && writing_ == 0)
            write(*unsent_);
    });
}

}  // namespace velmora
