// The room's record of what was said, kept in an SQLite file under --state-dir, so that newcomers
// can be shown recent lines and the lines survive restarts. The room's event loop never waits for
// the disk: it only queues, and a writer thread of the record's own gathers what is queued for a
// moment and commits it in one transaction, so that a crash loses at most the last second.
#pragma once

#include "history.h"
#include "history_file.h"
#include "kept_line.h"
#include "log_sink.h"

#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora {

// A line recorded is in the file within this, unless the disk fails: what a crash may lose.
constexpr auto kHistoryMostLost = std::chrono::seconds(1);
// The writer gathers what comes for this long and commits it in one transaction: one commit for a
// busy room's many lines, and time left within kHistoryMostLost for the commit itself.
constexpr auto kHistoryGatherInterval = std::chrono::milliseconds(200);
static_assert(kHistoryGatherInterval < kHistoryMostLost);
// At close, the last lines may take this long to commit; a disk slower than that loses them.
constexpr auto kHistoryCloseBound = std::chrono::seconds(1);

class HistoryDatabase final : public HistoryStore {
public:
    struct Bounds {
        std::size_t max_lines;
        std::size_t max_bytes;  // as KeptBytes counts them
        std::chrono::seconds keep;
        // Lines that may wait for the writer; past it record() drops them.
        std::size_t queue_max_lines;
    };
    struct Stats {
        std::size_t lines = 0;
        std::size_t bytes = 0;
        std::int64_t oldest_ms = 0;  // 0 when the record is empty
        std::uint64_t commits = 0;   // since the record was opened
    };

    // Opens or makes the file at `path` (see HistoryFile: a damaged file is moved aside and logged;
    // one that cannot be opened or written, or a newer server's, throws std::runtime_error). The
    // writer's thread calls `log` too: a sink of the event loop's must post the line to it.
    HistoryDatabase(const std::string& path, Bounds bounds, LogSink log);
    // Commits what is queued, waiting at most kHistoryCloseBound.
    ~HistoryDatabase();
    HistoryDatabase(const HistoryDatabase&) = delete;
    HistoryDatabase& operator=(const HistoryDatabase&) = delete;

    // The kept lines, oldest first, within the bounds as of now. Once, at start: it reads the disk.
    std::vector<KeptLine> load();
    // On the event loop: queues the line and returns at once. False, the line dropped and counted,
    // when queue_max_lines lines already wait.
    bool record(KeptLine line);
    // Removes every line whose speaker's name, folded, is `folded`; in order with the lines, so a
    // line recorded before is removed too.
    void purge_name(const std::string& folded);
    void purge_all();
    // Lines dropped since the last call: at a full queue, or in a write that failed.
    std::uint64_t take_dropped() override { return dropped_.exchange(0); }

    // As the room's store: its own lines, and purges by folded name (all for an empty one).
    void keep(const KeptLine& line) override { record(line); }
    void purge(const std::string& folded) override
    {
        if (folded.empty())
            purge_all();
        else
            purge_name(folded);
    }
    std::string where() const override { return path_; }
    // As of the writer's last commit.
    Stats stats() const;

private:
    using Work = HistoryFile::Work;

    // Wakes the writer. Unlike a condition variable's notify, which in glibc may wait for a waiter
    // whose wait timed out to be scheduled again, a post never blocks: on a busy machine that wait
    // took record() milliseconds.
    class Wakeup {
    public:
        Wakeup() { sem_init(&semaphore_, 0, 0); }
        ~Wakeup() { sem_destroy(&semaphore_); }
        Wakeup(const Wakeup&) = delete;
        Wakeup& operator=(const Wakeup&) = delete;
        void post() { sem_post(&semaphore_); }
        // False once `deadline` has passed.
        bool wait_until(std::chrono::steady_clock::time_point deadline);

    private:
        sem_t semaphore_;
    };

    void queue(Work work);
    void run();
    // Waits for work and gathers it for at most kHistoryGatherInterval; true once the record closes.
    bool gather(std::vector<Work>& batch);
    // Until `ready`, asked with queue_mutex_ held, or `deadline`.
    void wait_for_queue(const std::function<bool()>& ready, std::chrono::steady_clock::time_point deadline);
    void commit(const std::vector<Work>& batch);
    void note_failure(int code, std::size_t lines);
    void tell_failures();

    const std::string path_;
    const Bounds bounds_;
    // The writer wakes early when this many lines wait, so that the queue never fills while it sleeps.
    const std::size_t wake_lines_;
    LogSink log_;
    // The file, and the failures of writing it: load() and the writer take turns.
    std::mutex file_mutex_;
    HistoryFile file_;
    // Write failures of each kind since they were last told: the first is logged, the others counted.
    struct Failures {
        std::string what;  // as the first said it
        std::uint64_t more_writes = 0;
        std::uint64_t more_lines = 0;
    };
    std::map<int, Failures> failures_;
    std::chrono::steady_clock::time_point failures_since_;

    std::mutex queue_mutex_;
    Wakeup wake_;
    std::condition_variable closed_;
    std::vector<Work> queued_;
    std::size_t queued_lines_ = 0;
    bool closing_ = false;
    bool writer_done_ = false;

    std::atomic<std::uint64_t> dropped_{0};
    mutable std::mutex stats_mutex_;
    Stats stats_;

    // Last: it starts once everything above is ready.
    std::thread writer_;
};

}  // namespace velmora
