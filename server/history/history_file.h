// The history database's SQLite file: opened and checked, or moved aside when damaged; lines
// written in batches, each in one transaction that also trims the record to its bounds. One thread
// at a time uses it (HistoryDatabase's writer, and load() at start), but interrupt() may come from
// any.
#pragma once

#include "kept_line.h"
#include "log_sink.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace velmora {

class HistoryFile {
public:
    struct Bounds {
        std::size_t max_lines;
        std::size_t max_bytes;
        std::chrono::seconds keep;
    };
    struct Totals {
        std::size_t lines = 0;
        std::size_t bytes = 0;       // as KeptBytes counts them
        std::int64_t oldest_ms = 0;  // 0 when the record is empty
    };

    // What a batch holds, in the order the room asked for it.
    struct PurgeName {
        std::string folded;
    };
    struct PurgeAll {};
    using Work = std::variant<KeptLine, PurgeName, PurgeAll>;

    // Opens or makes the file at `path`. A damaged one is moved aside, said so in the log, and
    // replaced by an empty record. Throws std::runtime_error, naming the path and why, when the file
    // cannot be opened or written, or was written by a newer server.
    HistoryFile(const std::string& path, Bounds bounds, const LogSink& log);
    ~HistoryFile();
    HistoryFile(const HistoryFile&) = delete;
    HistoryFile& operator=(const HistoryFile&) = delete;

    // Applies `batch` and trims the record, for the time `now_ms`, in one transaction. False when it
    // fails, with the record as it was, SQLite's extended result code in error_kind() and why in
    // error().
    bool write(const std::vector<Work>& batch, std::int64_t now_ms);
    // Throws std::runtime_error when the file cannot be read.
    std::vector<KeptLine> read_all();
    const Totals& totals() const { return totals_; }
    int error_kind() const { return error_kind_; }
    const std::string& error() const { return error_; }
    const std::string& path() const { return path_; }
    // From any thread: fails the statement running now and every one after, so that a write that
    // takes too long ends at once.
    void interrupt();

private:
    struct CloseDatabase {
        void operator()(sqlite3* db) const;
    };
    struct Finalize {
        void operator()(sqlite3_stmt* statement) const;
    };
    using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

    // The statements a write or a read uses, prepared once.
    struct Statements {
        Statement begin, commit, insert, purge_name, purge_all, first_young, nth, sizes, remove_through, oldest, all;
    };

    void open();
    void connect();
    void close();
    bool check_schema(std::int64_t version);
    void prepare();
    void count();
    void apply(const Work& work);
    void trim(std::int64_t now_ms);
    // The id of the first line at or after `at_ms`, of the line `offset` lines after the oldest, and
    // of the line by which the oldest lines hold `bytes`; past the newest line when there is none.
    std::int64_t first_at_or_after(std::int64_t at_ms);
    std::int64_t nth(std::size_t offset);
    std::int64_t covering(std::size_t bytes);
    // Deletes the oldest lines up to and including `id`.
    void remove_through(std::int64_t id);
    std::int64_t oldest_at();
    Statement statement(const char* sql);
    std::string text_of(const char* sql);

    std::string path_;
    Bounds bounds_;
    std::unique_ptr<sqlite3, CloseDatabase> db_;
    Statements sql_;
    Totals totals_;
    std::atomic<bool> interrupted_{false};
    int error_kind_ = 0;
    std::string error_;
};

}  // namespace velmora
