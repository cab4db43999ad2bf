// How fast the history database takes a room's lines on this machine's disk. One thread records
// lines of about 80 bytes as an event loop would at its busiest: first flat out, so that the queue
// stays full and what it accepts is the writer's pace (the most lines a second a room can record
// without losing any); then at half that pace, where none may be dropped. For both it reports the
// longest record() call, which must stay in microseconds, the writer's commits a second and its
// CPU time a line; and, to read the longest call against, the longest gap between two calls, where
// the thread only makes the next line: what the machine's scheduling costs under the same load.

#include "history_database.h"

#include <CLI/CLI.hpp>

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace {

using velmora::HistoryDatabase;
using velmora::KeptLine;
using Clock = std::chrono::steady_clock;
using Ns = std::chrono::nanoseconds;

// Bounds a server might run with: a week of lines, at most 100,000 of them, and a queue that rides
// out a stall of the disk of many seconds in a busy room.
constexpr std::size_t kMaxLines = 100000;
constexpr std::size_t kMaxBytes = 64u * 1024 * 1024;
constexpr auto kKeep = std::chrono::hours(24 * 7);
constexpr std::size_t kDefaultQueueLines = 10000;
// The paced half records in bursts this often, as an event loop handles a turn's reads at once.
constexpr auto kPacedTurn = std::chrono::milliseconds(1);
// record() times are counted in buckets of powers of two of nanoseconds.
constexpr std::size_t kTimeBuckets = 40;

// A line as a member types it, 80 bytes with its name: a guest's, and text with a few Windows-1252
// bytes.
constexpr std::size_t kLineBytes = 80;

KeptLine SampleLine(std::uint64_t n)
{
    std::string name = "guest-" + std::to_string(1000 + n % 9000);
    std::string text = "line " + std::to_string(n) + " of the bench, caf\xE9 \x93quoted\x94, and some more words";
    text.resize(kLineBytes - name.size(), '.');
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return {std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count(), KeptLine::Kind::Text,
        std::move(name), std::move(text)};
}

// CPU seconds the writer's thread has used, from /proc.
double WriterCpuSeconds()
{
    DIR* tasks = opendir("/proc/self/task");
    double seconds = 0;
    for (dirent* task; tasks && (task = readdir(tasks));) {
        std::ifstream stat(std::string("/proc/self/task/") + task->d_name + "/stat");
        std::string line;
        std::getline(stat, line);
        if (line.find("(history-writer)") == std::string::npos)
            continue;
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string field;
        // utime and stime are the 14th and 15th fields, the 12th and 13th after the name.
        for (int i = 0; i < 11; ++i)
            fields >> field;
        double utime = 0, stime = 0;
        fields >> utime >> stime;
        seconds = (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    if (tasks)
        closedir(tasks);
    return seconds;
}

struct Phase {
    std::uint64_t recorded = 0;
    std::uint64_t dropped = 0;
    std::uint64_t first_drop_after = 0;  // lines recorded before the first drop
    Ns first_drop_at{0};
    Ns longest{0};
    Ns longest_between{0};
    Clock::time_point last_end{};
    std::array<std::uint64_t, kTimeBuckets> times{};
    std::uint64_t commits = 0;
    double writer_cpu = 0;
    double seconds = 0;

    void record(HistoryDatabase& db, std::uint64_t n, Clock::time_point start)
    {
        KeptLine line = SampleLine(n);
        const auto before = Clock::now();
        const bool kept = db.record(std::move(line));
        const auto after = Clock::now();
        const Ns took = after - before;
        longest = std::max(longest, took);
        if (last_end != Clock::time_point{})
            longest_between = std::max(longest_between, Ns(before - last_end));
        last_end = after;
        const auto ns = static_cast<std::uint64_t>(took.count());
        ++times[std::min<std::size_t>(kTimeBuckets - 1, ns ? 64 - static_cast<std::size_t>(__builtin_clzll(ns)) : 0)];
        if (kept) {
            ++recorded;
        } else if (dropped++ == 0) {
            first_drop_after = recorded;
            first_drop_at = before - start;
        }
    }

    // The bound under which `share` of the calls took.
    double micros_below(double share) const
    {
        std::uint64_t calls = 0;
        for (std::uint64_t count : times)
            calls += count;
        std::uint64_t seen = 0;
        for (std::size_t bucket = 0; bucket < kTimeBuckets; ++bucket) {
            seen += times[bucket];
            if (seen >= share * static_cast<double>(calls))
                return static_cast<double>(1ull << bucket) / 1000.0;
        }
        return 0;
    }

    void report(const char* name) const
    {
        std::printf("%s: %.0f lines/s kept over %.1f s, %" PRIu64 " dropped", name,
            static_cast<double>(recorded) / seconds, seconds, dropped);
        if (dropped > 0)
            std::printf(" (the first after %" PRIu64 " lines, at %.1f ms)", first_drop_after,
                std::chrono::duration<double, std::milli>(first_drop_at).count());
        std::printf("; %.1f commits/s, writer CPU %.1f us a line; record(): longest %.1f us, 99.99%% under %.1f us,"
                    " 99%% under %.2f us; longest between calls %.1f us\n",
            static_cast<double>(commits) / seconds, writer_cpu * 1e6 / static_cast<double>(recorded),
            std::chrono::duration<double, std::micro>(longest).count(), micros_below(0.9999), micros_below(0.99),
            std::chrono::duration<double, std::micro>(longest_between).count());
    }
};

// Runs `recording` (given the phase and its start), and counts what the writer did meanwhile.
template <typename Recording>
Phase Measured(HistoryDatabase& db, Recording recording)
{
    Phase phase;
    const std::uint64_t commits = db.stats().commits;
    const double writer_cpu = WriterCpuSeconds();
    const auto start = Clock::now();
    recording(phase, start);
    phase.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    phase.commits = db.stats().commits - commits;
    phase.writer_cpu = WriterCpuSeconds() - writer_cpu;
    return phase;
}

Phase FlatOut(HistoryDatabase& db, std::chrono::duration<double> length, std::uint64_t& n)
{
    return Measured(db, [&](Phase& phase, Clock::time_point start) {
        while (Clock::now() - start < length)
            phase.record(db, n++, start);
    });
}

Phase Paced(HistoryDatabase& db, std::chrono::duration<double> length, double lines_per_second, std::uint64_t& n)
{
    const double per_turn = lines_per_second * std::chrono::duration<double>(kPacedTurn).count();
    return Measured(db, [&](Phase& phase, Clock::time_point start) {
        double due = 0;
        for (auto turn = start; turn - start < length; turn += kPacedTurn) {
            std::this_thread::sleep_until(turn);
            phase.last_end = {};
            for (due += per_turn; due >= 1; --due)
                phase.record(db, n++, start);
        }
    });
}

// The batch being written when the flat-out half ended, then the one the queue held.
void WaitForTheQueueToEmpty(HistoryDatabase& db)
{
    const std::uint64_t commits = db.stats().commits;
    while (db.stats().commits < commits + 2)
        std::this_thread::sleep_for(velmora::kHistoryGatherInterval / 10);
}

void Run(const std::string& scratch, std::size_t queue_lines, std::chrono::duration<double> length)
{
    std::uint64_t n = 0;
    std::optional<HistoryDatabase> db;
    db.emplace(scratch + "/history.db", HistoryDatabase::Bounds{kMaxLines, kMaxBytes, kKeep, queue_lines},
        [](std::string_view line) { std::printf("log: %.*s\n", static_cast<int>(line.size()), line.data()); });
    std::printf("history database in %s, queue of %zu lines, lines of %zu bytes, at most %zu kept\n", scratch.c_str(),
        queue_lines, kLineBytes, kMaxLines);
    const Phase flat_out = FlatOut(*db, length, n);
    flat_out.report("flat out");
    WaitForTheQueueToEmpty(*db);
    Paced(*db, length, static_cast<double>(flat_out.recorded) / flat_out.seconds / 2, n).report("half the pace");
    const auto close_start = Clock::now();
    db.reset();
    std::printf("closed in %.1f ms\n", std::chrono::duration<double, std::milli>(Clock::now() - close_start).count());
}

}  // namespace

int main(int argc, char** argv)
{
    std::string dir = "/var/tmp";
    double seconds = 3;
    std::size_t queue_lines = kDefaultQueueLines;
    CLI::App app{"Records lines into a history database as fast as it takes them, and at half that pace.",
        "velmora-history-bench"};
    app.add_option("--dir", dir, "Directory on the disk to measure; a scratch directory is made in it")
        ->capture_default_str();
    app.add_option("--seconds", seconds, "Seconds of each phase")->check(CLI::Range(0.5, 600.0))->capture_default_str();
    app.add_option("--queue", queue_lines, "Lines that may wait for the writer")->capture_default_str();
    CLI11_PARSE(app, argc, argv);

    std::string scratch = dir + "/velmora-history-bench-XXXXXX";
    if (!mkdtemp(scratch.data())) {
        std::perror(("velmora-history-bench: cannot make a directory in " + dir).c_str());
        return 1;
    }
    int status = 0;
    try {
        Run(scratch, queue_lines, std::chrono::duration<double>(seconds));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velmora-history-bench: %s\n", e.what());
        status = 1;
    }
    std::filesystem::remove_all(scratch);
    return status;
}
