// The history database: lines come back exactly as the room saw them, across restarts and a
// crash; each bound takes the oldest first; a damaged file never keeps the room down, and one that
// cannot be written stops the server with a reason.
#include "history_database.h"

#include "harness.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace velmora {
namespace {

using Kind = KeptLine::Kind;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The user that meets a read-only directory when the tests run as root, who may write anywhere.
constexpr uid_t kNobody = 65534;
// Bounds no test line meets.
constexpr HistoryDatabase::Bounds kLoose{100000, 64 * 1024 * 1024, std::chrono::hours(24 * 365), 10000};

// Wall-clock milliseconds since the epoch, the same scale as `at_ms`. Tests compare stored stamps
// against values made here, so the clock is `system_clock`, not `steady_clock`.
std::int64_t NowMs()
{
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

// Builds a `Text` line. The default `at_ms` is evaluated at each call, so lines recorded in a loop
// get non-decreasing stamps of their own.
KeptLine Line(const std::string& name, const std::string& text, std::int64_t at_ms = NowMs())
{
    return {at_ms, Kind::Text, name, text};
}

// "name: text" of each line, oldest first.
std::vector<std::string> Said(const std::vector<KeptLine>& lines)
{
    std::vector<std::string> said;
    for (const KeptLine& line : lines)
        said.push_back(line.name + ": " + line.text);
    return said;
}

// Polls every 5 ms until `done` holds or `test::kTimeout` passes. It checks `done` once more after
// the loop, so a condition that turns true just at the deadline still counts. Tests need it
// because the database commits on its writer thread, so `stats()` lags behind `record()`.
bool WaitUntil(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + test::kTimeout;
    while (!done() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    return done();
}

// Returns the whole file as raw bytes. A file that cannot be opened gives an empty string rather
// than an error.
std::string Read(const std::string& path)
{
    std::ostringstream bytes;
    bytes << std::ifstream(path, std::ios::binary).rdbuf();
    return bytes.str();
}

// Truncates and replaces the file. Binary mode keeps NULs and bytes above 0x7F exactly.
void Write(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// What `body` returns when run in a child process, which ends without running destructors.
std::string InChild(const std::function<std::string()>& body)
{
    // The pipe carries the child's answer back. The child writes its string and then calls
    // `_exit`, with status 1 if the write failed. `_exit` skips destructors and atexit handlers,
    // so objects left alive in the child are never torn down, and the uid, rlimit and signal
    // changes a body makes stay in the child.
    int fds[2];
    if (pipe(fds) != 0)
        return "no pipe";
    if (fork() == 0) {
        const std::string told = body();
        _exit(write(fds[1], told.data(), told.size()) < 0);
    }
    // The parent must close its write end. Otherwise `read` would never see end of file, because
    // the parent would still hold a writer.
    close(fds[1]);
    std::string told;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
        told.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    // Reaps the child. Its exit status is not used: the test judges only the returned text.
    wait(nullptr);
    return told;
}

// Each test gets a fresh scratch directory and `path_` inside it. Every `HistoryDatabase` a test
// opens logs into the one `log_` through `Sink()`.
class History : public ::testing::Test {
protected:
    // The writer's thread logs too.
    LogSink Sink()
    {
        // The mutex is needed because the writer thread calls this sink while the test thread may
        // be reading `Log()`.
        return [this](std::string_view line) {
            std::lock_guard<std::mutex> lock(mutex_);
            log_.append(line).append("\n");
        };
    }
    std::string Log() { std::lock_guard<std::mutex> lock(mutex_); return log_; }
    // What a server restarted on the file finds.
    std::vector<KeptLine> Reload(const std::string& path) { return HistoryDatabase(path, kLoose, Sink()).load(); }

    test::ScratchDir scratch_;
    // Initialised after `scratch_` because members are built in declaration order; `Path` needs
    // the directory to exist first.
    std::string path_ = scratch_.Path("history.db");
    std::mutex mutex_;
    std::string log_;
};

TEST_F(History, LinesComeBackExactlyAfterARestart)
{
    // 7 is odd, so it is coprime to 256. Any 256 consecutive values of i map to every byte value
    // once, NUL and invalid UTF-8 included; for example i=37 gives 259 % 256 = 3.
    std::string every_byte(4096, '\0');
    for (std::size_t i = 0; i < every_byte.size(); ++i)
        every_byte[i] = static_cast<char>(i * 7 % 256);
    const std::int64_t now = NowMs();
    // The first text is not valid UTF-8 and the notice has an empty name. Both must come back byte
    // for byte, not transcoded or refused.
    const std::vector<KeptLine> said{{now - 2, Kind::Text, "alice", "caf\xE9 \x93quoted\x94 \x80 \xFF"},
        {now - 1, Kind::Action, "guest-3", every_byte}, {now, Kind::Notice, "", "back at noon"}};
    {
        HistoryDatabase db(path_, kLoose, Sink());
        // A file that does not exist yet loads as an empty history without any log line.
        EXPECT_TRUE(db.load().empty());
        for (const KeptLine& line : said)
            EXPECT_TRUE(db.record(line));
    }
    // Runs after `db` has gone out of scope, so its destructor has finished writing before the
    // file is read back.
    const auto kept = Reload(path_);
    // The four-iterator `std::equal` also fails when the two sizes differ.
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), said.begin(), said.end(), [](const auto& a, const auto& b) {
        return a.at_ms == b.at_ms && a.kind == b.kind && a.name == b.name && a.text == b.text;
    }));
    // A new instance reads its counts from the file, so the stats must survive the restart too.
    const HistoryDatabase::Stats stats = HistoryDatabase(path_, kLoose, Sink()).stats();
    EXPECT_EQ(stats.lines, 3u);
    // `stats().bytes` is the sum of `KeptBytes` over the kept lines, the same measure the byte
    // bound uses.
    EXPECT_EQ(stats.bytes, KeptBytes(said[0]) + KeptBytes(said[1]) + KeptBytes(said[2]));
    EXPECT_EQ(stats.oldest_ms, now - 2);
    EXPECT_EQ(Log(), "");
}

TEST_F(History, EachBoundTakesTheOldestFirst)
{
    const std::int64_t now = NowMs();
    const std::int64_t hour = 3600 * 1000;
    const std::vector<std::int64_t> recent{now - 4, now - 3, now - 2, now - 1, now};
    const std::string text(100, 'x');
    const std::size_t bytes = KeptBytes(Line("n0", text));
    const struct {
        const char* bound;
        HistoryDatabase::Bounds bounds;
        std::vector<std::int64_t> at_ms;
    } cases[] = {
        {"lines", {3, kLoose.max_bytes, kLoose.keep, 100}, recent},
        {"bytes", {kLoose.max_lines, 3 * bytes + bytes / 2, kLoose.keep, 100}, recent},
        {"age", {kLoose.max_lines, kLoose.max_bytes, 1h, 100},
            {now - 3 * hour, now - 2 * hour, now - hour / 2, now - 1, now}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bound);
        const std::string path = scratch_.Path(c.bound);
        {
            HistoryDatabase db(path, c.bounds, Sink());
            for (std::size_t i = 0; i < c.at_ms.size(); ++i)
                db.record(Line("n" + std::to_string(i), text, c.at_ms[i]));
            // Trimming happens on the writer thread, so the test waits. The oldest stamp must
            // equal that of n2, which proves the two oldest lines were removed and not some
            // others.
            EXPECT_TRUE(WaitUntil([&] { return db.stats().lines == 3 && db.stats().oldest_ms == c.at_ms[2]; }));
            EXPECT_EQ(db.stats().bytes, 3 * bytes);
        }
        // Read with loose bounds: the writer trimmed the file itself.
        EXPECT_EQ(Said(Reload(path)), (std::vector<std::string>{"n2: " + text, "n3: " + text, "n4: " + text}));
        // Bounds tightened between runs hold from the start.
        EXPECT_EQ(Said(HistoryDatabase(path, {1, kLoose.max_bytes, kLoose.keep, 100}, Sink()).load()),
            std::vector<std::string>{"n4: " + text});
    }
}

TEST_F(History, PurgesTakeOnlyTheirLinesInTheirTurn)
{
    {
        HistoryDatabase db(path_, kLoose, Sink());
        // After `purge_name("alice")`, "Alice", "ALICE" and "alice" are gone while "alice-2"
        // stays. The purge therefore matches the whole name, ignoring case.
        for (const char* name : {"Alice", "bob", "ALICE", "alice-2", "alice"})
            db.record(Line(name, "hi"));
        db.purge_name("alice");
        // Recorded after the purge, this line survives even though its name matches. A purge
        // removes only the lines queued before it.
        db.record(Line("aLiCe", "back"));
    }
    EXPECT_EQ(Said(Reload(path_)), (std::vector<std::string>{"bob: hi", "alice-2: hi", "aLiCe: back"}));
    {
        HistoryDatabase db(path_, kLoose, Sink());
        db.record(Line("bob", "before"));
        // `purge_all` sits between two records: "before" must go and "after" must stay, so the
        // writer keeps the calls in order.
        db.purge_all();
        db.record(Line("carol", "after"));
        // The test waits on bytes and not on lines, because the line count is 1 both before and
        // after the purge.
        EXPECT_TRUE(WaitUntil([&] { return db.stats().bytes == KeptBytes(Line("carol", "after")); }));
        EXPECT_EQ(db.stats().lines, 1u);
    }
    EXPECT_EQ(Said(Reload(path_)), std::vector<std::string>{"carol: after"});
}

TEST_F(History, ADamagedFileIsMovedAsideAndTheRecordStartsEmpty)
{
    {
        HistoryDatabase db(path_, kLoose, Sink());
        // About 200 KB of lines, so cutting the file in half leaves a truncated database rather
        // than an empty file.
        for (int i = 0; i < 200; ++i)
            db.record(Line("alice", std::string(1000, 'x')));
    }
    const std::string whole = Read(path_);
    sqlite3* other = nullptr;
    // A valid SQLite file with a foreign table and `user_version` 1. It must be refused for its
    // content, not because it fails to parse.
    sqlite3_open(scratch_.Path("other.db").c_str(), &other);
    sqlite3_exec(other, "CREATE TABLE notes (text TEXT); PRAGMA user_version = 1", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    const std::pair<const char*, std::string> damaged[] = {{"garbage", std::string(8192, '\xA5')},
        {"cut-short", whole.substr(0, whole.size() / 2)}, {"another-program's", Read(scratch_.Path("other.db"))}};
    for (const auto& [what, bytes] : damaged) {
        SCOPED_TRACE(what);
        const std::string path = scratch_.Path(what);
        Write(path, bytes);
        // A stale "-wal" file sits beside each damaged file. The test expects it to move aside
        // with the file, so it is never replayed into the new one.
        Write(path + "-wal", "stale");
        {
            HistoryDatabase db(path, kLoose, Sink());
            EXPECT_TRUE(db.load().empty());
            db.record(Line("bob", "a new start"));
        }
        std::smatch aside;
        const std::string log = Log();
        // The aside name is the path plus ".damaged-" and a UTC stamp of the form
        // YYYYMMDDTHHMMSSZ. The log line must carry that name and say the record starts empty.
        const std::regex told("moved to (" + path + R"(\.damaged-\d{8}T\d{6}Z), and the record starts empty)");
        ASSERT_TRUE(std::regex_search(log, aside, told)) << log;
        // The moved file must be byte-identical to the damaged one, so nothing is lost for later
        // inspection.
        EXPECT_TRUE(Read(aside[1]) == bytes);
        EXPECT_EQ(Read(aside[1].str() + "-wal"), "stale");
        EXPECT_EQ(Said(Reload(path)), std::vector<std::string>{"bob: a new start"});
    }
}

TEST_F(History, AFileThatCannotBeWrittenOrIsANewerServersStopsTheServerWithAReason)
{
    // A regular file, so "afile/history.db" fails with "Not a directory".
    Write(scratch_.Path("afile"), "x");
    {
        // Opened and closed at once, so a valid file with its header exists before the version
        // byte is changed.
        HistoryDatabase made(path_, kLoose, Sink());
    }
    std::string newer = Read(path_);
    newer[63] = 2;  // the header's user_version, big-endian at byte 60: the format version
    Write(path_, newer);
    // Each case pairs a path with the text that must follow it in the exception message. The three
    // cases are a missing parent directory, a parent that is a file, and a file whose format is
    // newer.
    const std::pair<std::string, std::string> refused[] = {
        {scratch_.Path("missing/history.db"), ": No such file or directory"},
        {scratch_.Path("afile/history.db"), ": Not a directory"}, {path_, " was written by a newer velmora-server"}};
    for (const auto& [path, why] : refused) {
        try {
            HistoryDatabase db(path, kLoose, Sink());
            ADD_FAILURE() << path << " was opened";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(path + why), std::string::npos) << e.what();
        }
    }
    // A refused open must leave the newer file untouched and log nothing. The reason travels only
    // in the exception.
    EXPECT_TRUE(Read(path_) == newer);
    EXPECT_EQ(Log(), "");

    // Root may write anywhere: a read-only directory holds only for another user.
    const std::string read_only = scratch_.Path("read-only");
    fs::create_directory(read_only);
    // Removing owner and group write leaves a directory that a user other than root cannot create
    // the file in.
    fs::permissions(read_only, fs::perms::owner_write | fs::perms::group_write, fs::perm_options::remove);
    // Others need execute on the scratch directory to reach "read-only" after dropping to
    // `kNobody`, so the denial comes from the read-only directory itself.
    fs::permissions(scratch_.path(), fs::perms::others_exec, fs::perm_options::add);
    const std::string told = InChild([&]() -> std::string {
        // `setgid` must come before `setuid`: once the uid is `kNobody`, the process may no longer
        // change its gid. "still root" makes the final check fail and shows why.
        if (geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0))
            return "still root";
        try {
            HistoryDatabase db(read_only + "/history.db", kLoose, [](std::string_view) {});
            return "opened";
        } catch (const std::runtime_error& e) {
            return e.what();
        }
    });
    EXPECT_NE(told.find(read_only + "/history.db: Permission denied"), std::string::npos) << told;
}

TEST_F(History, AFullQueueDropsAndCountsWhatItCannotTake)
{
    // With a queue bound of 4, twenty thousand quick records outrun the writer, so some must be
    // refused.
    constexpr std::size_t kRecorded = 20000;
    std::size_t taken = 0;
    std::uint64_t dropped = 0;
    {
        HistoryDatabase db(path_, {kLoose.max_lines, kLoose.max_bytes, kLoose.keep, 4}, Sink());
        for (std::size_t i = 0; i < kRecorded; ++i)
            taken += db.record(Line("alice", std::to_string(i)));
        // `take_dropped` returns the count and resets it, as the second call reading 0 shows.
        dropped = db.take_dropped();
        EXPECT_EQ(db.take_dropped(), 0u);
    }
    EXPECT_GT(dropped, 0u);
    // Every record is either taken or counted as dropped; none vanishes uncounted. Every taken
    // line then reaches the file by the time the destructor returns.
    EXPECT_EQ(taken + dropped, kRecorded);
    EXPECT_EQ(Reload(path_).size(), taken);
}

TEST_F(History, FailedWritesAreLoggedOnceWithACountAndTheirLinesDropped)
{
    // Runs in a child because the file-size limit and the ignored signal would otherwise stay with
    // the whole test process.
    const std::string told = InChild([this] {
        std::string log;
        {
            HistoryDatabase db(path_, kLoose, [&log](std::string_view line) { log += std::string(line) + "\n"; });
            // Files may not grow past a few bytes, as when the disk is full.
            const rlimit few_bytes{16, 16};
            // `SIGXFSZ` is ignored so a write past `RLIMIT_FSIZE` fails with an error instead of
            // killing the process. The database file already exists, so every later write that
            // grows it fails.
            signal(SIGXFSZ, SIG_IGN);
            setrlimit(RLIMIT_FSIZE, &few_bytes);
            std::uint64_t dropped = 0;
            // Iteration i waits until the running total reaches i. Each failed write is settled
            // before the next record, so the log shows one failure at a time.
            for (std::uint64_t i = 1; i <= 3; ++i) {
                db.record(Line("alice", "lost"));
                WaitUntil([&] { return (dropped += db.take_dropped()) == i; });
            }
            log += "dropped " + std::to_string(dropped) + "\n";
        }
        return log;
    });
    // The message must carry SQLite's extended code for a failed write, not only the basic I/O
    // error code.
    const std::string why = "disk I/O error (SQLite's code " + std::to_string(SQLITE_IOERR_WRITE) + ")";
    // The first failure opens the log in full, with the path and a count of 1. The two later ones
    // are summed in a single line with a count of 2, not logged one by one.
    EXPECT_EQ(told.find("history: cannot write " + path_ + ": " + why + "; lines dropped: 1 "), 0u) << told;
    EXPECT_NE(told.find("\nhistory: 2 more writes failed (" + why + "); lines dropped: 2\n"), std::string::npos)
        << told;
    EXPECT_NE(told.find("dropped 3\n"), std::string::npos) << told;
}

// A server killed mid-write (kill -9) keeps what its writer had committed: every line recorded
// more than kHistoryMostLost before.
TEST_F(History, ACrashLosesOnlyTheLastMoment)
{
    // Made with `new` and never deleted. Because `InChild` ends with `_exit`, no destructor
    // flushes or closes anything.
    const std::string told = InChild([this] {
        // Never destroyed: the writer and the file are left as a kill -9 leaves them.
        HistoryDatabase& db = *new HistoryDatabase(path_, kLoose, [](std::string_view) {});
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 3; ++i)
            db.record(Line("alice", "line " + std::to_string(i)));
        const bool committed = WaitUntil([&] { return db.stats().lines == 3; });
        // In time only if the three lines were committed within `kHistoryMostLost` of the first
        // record, measured on the steady clock.
        const bool in_time = committed && std::chrono::steady_clock::now() - start < kHistoryMostLost;
        // This line may or may not reach the file. The checks below look only at the first three
        // lines.
        db.record(Line("bob", "said as it crashed"));
        return in_time ? "in time" : "late";
    });
    EXPECT_EQ(told, "in time");
    // The "-wal" file remains because the database was never closed. `Reload` must recover the
    // committed lines from it.
    EXPECT_TRUE(fs::exists(path_ + "-wal"));
    const std::vector<std::string> said = Said(Reload(path_));
    ASSERT_GE(said.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(said.begin(), said.begin() + 3),
        (std::vector<std::string>{"alice: line 0", "alice: line 1", "alice: line 2"}));
}

}  // namespace
}  // namespace velmora
