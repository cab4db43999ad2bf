/*
 * Connects the room's event loop to HistoryFile through a queue and a writer thread. record() and
 * queue() append to queued_ under queue_mutex_, and post the semaphore only when the writer may be
 * asleep. run() repeats gather() and commit(), swapping the whole queue out as one batch for each
 * transaction. commit() holds file_mutex_ so that load() cannot interleave with it, and publishes
 * the totals under stats_mutex_. Write failures are logged once per kind, then counted and told
 * together.
 */
#include "history_database.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <stdexcept>
#include <utility>
#include <variant>

namespace velmora {

namespace {

using std::chrono::steady_clock;

// A quiet room's lines still go once they are older than `keep`: the writer looks this often.
constexpr auto kQuietTrimInterval = std::chrono::seconds(60);
// Thread names are at most 15 bytes.
constexpr char kWriterThreadName[] = "history-writer";
// Write failures that go on (a full disk) are told this often, with a count, instead of one line each.
constexpr auto kFailureTellInterval = std::chrono::seconds(60);

// Only lines are counted, because a purge that fails is not reported as dropped lines.
std::size_t LinesIn(const std::vector<HistoryFile::Work>& batch)
{
    return static_cast<std::size_t>(std::count_if(batch.begin(), batch.end(),
        [](const HistoryFile::Work& work) { return std::holds_alternative<KeptLine>(work); }));
}

}  // namespace

HistoryDatabase::HistoryDatabase(const std::string& path, Bounds bounds, LogSink log)
    : path_(path), bounds_(bounds), wake_lines_((bounds.queue_max_lines + 1) / 2), log_(std::move(log)),
      file_(path, {bounds.max_lines, bounds.max_bytes, bounds.keep}, log_)
{
    const HistoryFile::Totals& totals = file_.totals();
    stats_ = {totals.lines, totals.bytes, totals.oldest_ms, 0};
    writer_ = std::thread([this] { run(); });
    // So that top -H and perf tell the writer from the event loop.
    pthread_setname_np(writer_.native_handle(), kWriterThreadName);
}

HistoryDatabase::~HistoryDatabase()
{
    std::unique_lock<std::mutex> lock(queue_mutex_);
    closing_ = true;
    wake_.post();
    // The writer sets writer_done_ under queue_mutex_, and the predicate is checked again after
    // each wake.
    if (!closed_.wait_for(lock, kHistoryCloseBound, [this] { return writer_done_; })) {
        log_("history: the last lines took longer than "
            + std::to_string(std::chrono::milliseconds(kHistoryCloseBound).count()) + " ms to write; they are dropped");
        // Interrupting makes the writer's current statement fail, so run() can finish and the join
        // below returns.
        file_.interrupt();
    }
    lock.unlock();
    writer_.join();
}

std::vector<KeptLine> HistoryDatabase::load()
{
    std::lock_guard<std::mutex> lock(file_mutex_);
    // An empty batch trims the record to the bounds, which may be tighter than when it was written.
    commit({});
    try {
        return file_.read_all();
    } catch (const std::exception& e) {
        log_("history: cannot read the record in " + file_.path() + ": " + e.what() + "; newcomers are shown no lines");
        return {};
    }
}

bool HistoryDatabase::record(KeptLine line)
{
    std::unique_lock<std::mutex> lock(queue_mutex_);
    // Purges are not counted in queued_lines_, so they never fill the queue, and only lines are
    // turned away.
    if (queued_lines_ >= bounds_.queue_max_lines) {
        lock.unlock();
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    queued_.emplace_back(std::move(line));
    ++queued_lines_;
    // A post happens when the queue goes from empty to one item, which ends the writer's first
    // wait, or when queued_lines_ reaches wake_lines_ exactly, which ends its gathering early.
    // With wake_lines_ at 500, only the 1st and 500th lines post.
    const bool wake = queued_.size() == 1 || queued_lines_ == wake_lines_;
    lock.unlock();
    if (wake)
        wake_.post();
    return true;
}

void HistoryDatabase::purge_name(const std::string& folded)
{
    queue(HistoryFile::PurgeName{folded});
}

void HistoryDatabase::purge_all()
{
    queue(HistoryFile::PurgeAll{});
}

// The operator's purges are never dropped, and are few.
void HistoryDatabase::queue(Work work)
{
    std::unique_lock<std::mutex> lock(queue_mutex_);
    queued_.push_back(std::move(work));
    const bool wake = queued_.size() == 1;
    lock.unlock();
    if (wake)
        wake_.post();
}

HistoryDatabase::Stats HistoryDatabase::stats() const
{
    std::lock_guard<std::mutex> lock(stats_mutex_);
    return stats_;
}

void HistoryDatabase::run()
{
    std::vector<Work> batch;
    for (bool closing = false; !closing;) {
        closing = gather(batch);
        std::lock_guard<std::mutex> lock(file_mutex_);
        // An empty batch still commits on a quiet timeout, so that old lines are trimmed. At close
        // with nothing queued, nothing is written.
        if (!batch.empty() || !closing)
            commit(batch);
        // Failures counted but not yet told are logged before the writer ends.
        if (closing)
            tell_failures();
        batch.clear();
    }
    std::lock_guard<std::mutex> lock(queue_mutex_);
    writer_done_ = true;
    closed_.notify_one();
}

bool HistoryDatabase::gather(std::vector<Work>& batch)
{
    // The first wait lasts until work arrives or kQuietTrimInterval passes. After a quiet timeout,
    // queued_ is still empty, so the second wait returns at once.
    wait_for_queue([this] { return closing_ || !queued_.empty(); }, steady_clock::now() + kQuietTrimInterval);
    wait_for_queue([this] { return closing_ || queued_.empty() || queued_lines_ >= wake_lines_; },
        steady_clock::now() + kHistoryGatherInterval);
    std::lock_guard<std::mutex> lock(queue_mutex_);
    // The batch emptied last time goes back to the queue: in a steady flow neither side allocates.
    std::swap(batch, queued_);
    // Every queued line has moved into the batch.
    queued_lines_ = 0;
    return closing_;
}

void HistoryDatabase::wait_for_queue(const std::function<bool()>& ready, steady_clock::time_point deadline)
{
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(queue_mutex_);
            // ready() is checked under the lock, and the semaphore counts posts. A post that lands
            // between the check and the wait therefore still wakes the writer, and a surplus post
            // only causes one more check.
            if (ready())
                return;
        }
        if (!wake_.wait_until(deadline))
            return;
    }
}

bool HistoryDatabase::Wakeup::wait_until(steady_clock::time_point deadline)
{
    // libstdc++'s steady_clock is CLOCK_MONOTONIC.
    const auto since = deadline.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    // sem_clockwait takes an absolute time, so the time_point is split into whole seconds and the
    // nanoseconds left over.
    const timespec at{static_cast<std::time_t>(seconds.count()),
        static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count())};
    while (sem_clockwait(&semaphore_, CLOCK_MONOTONIC, &at) != 0) {
        // EINTR is retried; any other error, such as a timeout, reads as the deadline having
        // passed.
        if (errno != EINTR)
            return false;
    }
    return true;
}

// With file_mutex_ held.
void HistoryDatabase::commit(const std::vector<Work>& batch)
{
    if (!file_.write(batch, NowMs())) {
        // On failure the file restores its totals, so stats_ keeps the last committed values.
        note_failure(file_.error_kind(), LinesIn(batch));
        return;
    }
    {
        const HistoryFile::Totals& totals = file_.totals();
        std::lock_guard<std::mutex> lock(stats_mutex_);
        stats_ = {totals.lines, totals.bytes, totals.oldest_ms, stats_.commits + 1};
    }
    // The first successful commit after failures tells the counted ones and notes that writing has
    // recovered.
    if (!failures_.empty()) {
        tell_failures();
        log_("history: writing " + file_.path() + " works again");
    }
}

void HistoryDatabase::note_failure(int kind, std::size_t lines)
{
    dropped_.fetch_add(lines, std::memory_order_relaxed);
    if (failures_.empty())
        failures_since_ = steady_clock::now();
    const auto [failures, first] = failures_.try_emplace(kind);
    // The first failure of each kind is logged with its own message; later ones of that kind only
    // add to its counts.
    if (first) {
        failures->second.what = file_.error();
        log_("history: cannot write " + file_.path() + ": " + file_.error() + "; lines dropped: "
            + std::to_string(lines) + " (more failures like it are counted, and told together)");
    } else {
        ++failures->second.more_writes;
        failures->second.more_lines += lines;
    }
    // Once kFailureTellInterval has passed since the first failure, the counts are told and
    // cleared, and the next failure starts a new window.
    if (steady_clock::now() - failures_since_ >= kFailureTellInterval)
        tell_failures();
}

void HistoryDatabase::tell_failures()
{
    for (const auto& [kind, failures] : failures_) {
        if (failures.more_writes > 0)
            log_("history: " + std::to_string(failures.more_writes) + " more writes failed (" + failures.what
                + "); lines dropped: " + std::to_string(failures.more_lines));
    }
    failures_.clear();
}

}  // namespace velmora
