/*
 * Mirrors one kind of address rule between this server's rule book and the room's bucket. A
 * watcher thread reads every key under the kind's prefix, parses each entry and posts batches to
 * the event loop, where apply and settle change the book. Rules given or lifted here are queued on
 * the event loop and written by a separate writer worker. Failed writes come back through a retry
 * timer, and delete markers are purged after a delay, so watchers see each deletion but markers do
 * not pile up.
 */
#include "room_rules.h"

#include "lines.h"
#include "rule_file.h"
#include "server_limits.h"

#include <nats/nats.h>

#include <algorithm>
#include <utility>

namespace velmora {

RoomRules::RoomRules(asio::io_context& io, RoomBucket& bucket, RuleBook& book, LogSummary& summary, LogSink log)
    : io_(io), retry_timer_(io), bucket_(bucket), book_(book), summary_(summary), log_(std::move(log)),
      prefix_(book.kind().key_prefix)
{
}

RoomRules::~RoomRules()
{
    // stop has the watch thread stop its watcher, so the thread can be joined; the writer is
    // joined last.
    stop();
    if (thread_.joinable())
        thread_.join();
    writer_.join();
}

std::string RoomRules::key(const AddressRange& range) const
{
    return prefix_ + range.text();
}

void RoomRules::start()
{
    thread_ = std::thread([this] { watch(); });
}

void RoomRules::stop()
{
    stopped_ = true;
    retry_timer_.cancel();
    stopping_ = true;
    writer_.stop();
    // The event loop's handlers read stopped_, and the watch thread's loop reads stopping_;
    // stopping the watcher ends a read that is waiting on it.
    if (__kvWatcher* watcher = watcher_.load())
        kvWatcher_Stop(watcher);
}

void RoomRules::watch()
{
    kvWatchOptions options;
    kvWatchOptions_Init(&options);
    kvWatcher* watcher = nullptr;
    const std::string keys = prefix_ + ">";
    const natsStatus s = kvStore_Watch(&watcher, bucket_.store(), keys.c_str(), &options);
    if (s != NATS_OK) {
        asio::post(io_, [this, why = std::string(natsStatus_GetText(s))] {
            if (log_)
                log_(std::string("cannot watch the room's ") + book_.kind().plural + " in its bucket: " + why + "; "
                    + book_.kind().plural + " given on other servers do not hold here");
        });
        return;
    }
    watcher_ = watcher;
    Changes batch;
    // The watcher first delivers the current entries, then a null entry, then changes as they
    // come; initial tells these phases apart.
    bool initial = true;
    while (!stopping_) {
        kvEntry* entry = nullptr;
        // Once a change has come, what else is there already joins it in one batch.
        const bool more = !initial && !batch.empty() && batch.size() < kRuleBatchMax;
        // While a batch is open after the initial phase, the short kRuleBatchWaitMs lets a burst
        // gather; otherwise the long kRuleWatchWaitMs keeps the loop checking stopping_.
        const natsStatus next = kvWatcher_Next(&entry, watcher, more ? kRuleBatchWaitMs : kRuleWatchWaitMs);
        // A timeout closes an open batch only after the initial phase; before that, entries keep
        // gathering until the null entry.
        if (next == NATS_TIMEOUT && !initial && !batch.empty()) {
            asio::post(io_, [this, changes = std::exchange(batch, {})] { apply(changes); });
            continue;
        }
        if (next == NATS_TIMEOUT)
            continue;
        if (next != NATS_OK)
            break;
        if (!entry) {
            // The records there were when watching began are all in; what follows is news.
            asio::post(io_, [this, first = std::exchange(batch, {})] { settle(first); });
            initial = false;
            continue;
        }
        const kvOperation op = kvEntry_Operation(entry);
        // Deletes and purges both count as removals; the value is copied out before the entry is
        // destroyed.
        Change change{kvEntry_Key(entry), op != kvOp_Put,
            std::string(static_cast<const char*>(kvEntry_Value(entry)), static_cast<std::size_t>(kvEntry_ValueLen(entry))),
            kvEntry_Revision(entry), std::nullopt, std::nullopt, {}};
        kvEntry_Destroy(entry);
        read(change);
        batch.push_back(std::move(change));
        if (!initial && batch.size() >= kRuleBatchMax)
            asio::post(io_, [this, changes = std::exchange(batch, {})] { apply(changes); });
    }
    watcher_ = nullptr;
    kvWatcher_Destroy(watcher);
}

// Each record is checked like a frame between servers: a key that names a range, and a record of
// that range.
void RoomRules::read(Change& change) const
{
    // A key outside the prefix leaves range empty, and apply drops it. A removal needs only a
    // range; a put also needs a parsed record.
    if (change.key.compare(0, prefix_.size(), prefix_) == 0)
        change.range = AddressRange::Parse(std::string_view(change.key).substr(prefix_.size()), change.why);
    if (change.range && !change.removed)
        change.rule = ParseRuleRecord(change.record, change.why);
    // A record whose own range differs from its key's is refused, so no key can carry another
    // range's rule.
    if (change.rule && !(change.rule->range == *change.range)) {
        change.rule.reset();
        change.why = "it names another range";
    }
}

// The good changes of a batch are applied together.
void RoomRules::apply(const Changes& changes)
{
    if (stopped_)
        return;
    std::vector<AddressRule> given;
    std::vector<AddressRange> lifted;
    for (const Change& change : changes) {
        if (!change.range || (!change.removed && !change.rule)) {
            summary_.note(std::string("records of ") + book_.kind().plural + " in the room's bucket dropped",
                std::string("dropped a record of a ") + book_.kind().noun + " in the room's bucket ("
                    + Cleaned(change.key).substr(0, kLoggedTextMaxBytes) + "): " + change.why);
            continue;
        }
        if (change.removed) {
            // revisions_ holds the newest revision seen for each key, and lift deletes on
            // condition of it.
            revisions_.erase(change.key);
            lifted.push_back(*change.range);
        } else {
            revisions_[change.key] = change.revision;
            given.push_back(*change.rule);
        }
    }
    book_.drop(lifted);
    book_.take(given);
}

// At start the bucket is the record: a rule this server kept that the room no longer has was lifted
// while the server was away. A room without any such rules yet takes this server's instead.
void RoomRules::settle(const Changes& first)
{
    if (stopped_)
        return;
    if (first.empty()) {
        share(book_.all());
        return;
    }
    apply(first);
    std::vector<AddressRange> gone;
    // After apply, a rule in the book whose key has no entry in revisions_ had no live record in
    // the bucket.
    for (const AddressRule& rule : book_.all())
        if (revisions_.count(key(rule.range)) == 0)
            gone.push_back(rule.range);
    // A marker older than this server has been seen by every server that was running.
    for (const Change& change : first)
        if (change.removed)
            markers_.push_back({change.key, change.revision, std::chrono::steady_clock::now()});
    // Markers found in the first batch are due at once, so the first tick purges them.
    schedule();
    book_.drop(gone);
}

void RoomRules::share(const std::vector<AddressRule>& rules)
{
    for (const AddressRule& rule : rules)
        queue({key(rule.range), false, RuleRecord(rule), 0, rule.range, rule, {}});
}

void RoomRules::lift(const std::vector<AddressRange>& ranges)
{
    for (const AddressRange& range : ranges) {
        const std::string lifted = key(range);
        const auto known = revisions_.find(lifted);
        // The delete holds only if the key's newest entry is still the last revision this server
        // saw; for a key it never saw, 0 makes the delete unconditional.
        queue({lifted, true, {}, known == revisions_.end() ? 0 : known->second, range, std::nullopt, {}});
    }
}

void RoomRules::queue(Change change)
{
    queued_.push_back(std::move(change));
    // At most one write task is posted at a time; changes queued before it runs join its batch.
    if (write_posted_ || stopped_)
        return;
    write_posted_ = true;
    asio::post(io_, [this] { write_queued(); });
}

// Everything given or lifted in one turn goes to the bucket in one task; what NATS could not take
// comes back to be tried again.
void RoomRules::write_queued()
{
    write_posted_ = false;
    if (stopped_ || queued_.empty())
        return;
    Changes batch = std::exchange(queued_, {});
    // The batch is copied into the writer task, which makes the waiting NATS calls off the event
    // loop and posts the outcomes back. This keeps unsent_ and markers_ on the event loop.
    const bool taken = writer_.submit([this, batch] {
        using Outcome = RoomBucket::Deleted;
        std::vector<std::pair<Change, Outcome>> outcomes;
        std::vector<std::uint64_t> markers;
        for (const Change& change : batch) {
            std::uint64_t marker = 0;
            Outcome outcome = Outcome::Failed;
            if (change.removed)
                outcome = bucket_.delete_at(change.key, change.revision, marker);
            else if (kvStore_PutString(nullptr, bucket_.store(), change.key.c_str(), change.record.c_str()) == NATS_OK)
                outcome = Outcome::Done;
            outcomes.emplace_back(change, outcome);
            markers.push_back(marker);
        }
        asio::post(io_, [this, outcomes = std::move(outcomes), markers = std::move(markers)] {
            for (std::size_t i = 0; i < outcomes.size(); ++i) {
                const auto& [change, outcome] = outcomes[i];
                // Failed changes wait for the next tick. A Stale delete is let go because a newer
                // entry holds the key. A Done delete leaves a marker that is purged only after
                // kRuleMarkerLinger.
                if (outcome == Outcome::Failed)
                    unsent_.push_back(change);
                else if (change.removed && outcome == Outcome::Done)
                    markers_.push_back({change.key, markers[i], std::chrono::steady_clock::now() + kRuleMarkerLinger});
            }
            schedule();
        });
    });
    // If the worker does not take the task, the whole batch waits for the retry timer.
    if (!taken) {
        unsent_.insert(unsent_.end(), batch.begin(), batch.end());
        schedule();
    }
}

void RoomRules::schedule()
{
    // At most one timer is pending, and none when nothing is left to retry or purge.
    if (stopped_ || scheduled_ || (unsent_.empty() && markers_.empty()))
        return;
    scheduled_ = true;
    retry_timer_.expires_after(kRuleRetryInterval);
    retry_timer_.async_wait([this](const asio::error_code& ec) {
        // A wait cancelled by stop ends with an error code, and tick is skipped.
        scheduled_ = false;
        if (!ec && !stopped_)
            tick();
    });
}

void RoomRules::tick()
{
    for (Change& change : std::exchange(unsent_, {}))
        queue(std::move(change));
    const auto now = std::chrono::steady_clock::now();
    std::vector<Marker> due;
    for (auto it = markers_.begin(); it != markers_.end();) {
        if (it->due > now) {
            ++it;
            continue;
        }
        due.push_back(*it);
        it = markers_.erase(it);
    }
    if (!due.empty())
        writer_.submit([this, due] {
            // Purging through the marker's revision removes the marker and anything older, and
            // keeps any entry put on the key since.
            for (const Marker& marker : due)
                bucket_.purge_through(marker.key, marker.revision);
        });
    schedule();
}

}  // namespace velmora
