#include "history_file.h"

#include "names.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <string_view>

namespace velmora {

namespace {

// Raised whenever the tables change. A server refuses a file of a later version: it would not
// know what it may delete.
constexpr std::int64_t kSchemaVersion = 1;

// The record holds what people said: for the server's user alone. SQLite gives the -wal and -shm
// files the mode of the database.
constexpr mode_t kNewFileMode = 0600;

// Another program holding the file (an operator's sqlite3 reading it) is waited for this long
// before a write fails. Only the writer's thread waits.
constexpr int kBusyTimeoutMs = 1000;

// SQLite asks whether to go on every this many steps of its virtual machine: a write told to stop
// ends within microseconds, and the question costs nothing.
constexpr int kProgressSteps = 1000;

// Exactly as SQLite keeps them in sqlite_schema, so that a file's tables can be told from others'.
// `bytes` is computed, not stored: a line's name and text, as KeptBytes counts them.
constexpr char kCreateLines[] =
    "CREATE TABLE lines (id INTEGER PRIMARY KEY, at_ms INTEGER NOT NULL, "
    "kind TEXT NOT NULL CHECK (kind IN ('T', 'A', 'O')), name TEXT NOT NULL, folded TEXT NOT NULL, "
    "text BLOB NOT NULL, bytes INTEGER GENERATED ALWAYS AS (length(CAST(name AS BLOB)) + length(text)) VIRTUAL) "
    "STRICT";
constexpr char kCreateIndex[] = "CREATE INDEX lines_by_folded ON lines (folded)";

// An id past every line's.
constexpr std::int64_t kPastAll = std::numeric_limits<std::int64_t>::max();

// A database's file, and the files SQLite keeps beside it, which belong to it: left behind, a
// rollback journal would be played back into the new file.
constexpr const char* kDatabaseFiles[] = {"", "-wal", "-shm", "-journal"};

class SqlError : public std::runtime_error {
public:
    SqlError(int code, const std::string& what) : std::runtime_error(what), code(code) {}
    const int code;
};

bool IsDamage(int code)
{
    return (code & 0xff) == SQLITE_NOTADB || (code & 0xff) == SQLITE_CORRUPT;
}

// SQLite's message says "disk I/O error" for every failed read, write or flush; its extended code
// tells which (https://sqlite.org/rescode.html).
[[noreturn]] void Fail(sqlite3* db, int code)
{
    std::string why = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    if (code != (code & 0xff))
        why += " (SQLite's code " + std::to_string(code) + ")";
    throw SqlError(code, why);
}

void Exec(sqlite3* db, const std::string& sql)
{
    const int code = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    if (code != SQLITE_OK)
        Fail(db, code);
}

// One use of a prepared statement: parameters bound in order, rows stepped, and reset at the end.
class Use {
public:
    explicit Use(sqlite3_stmt* statement) : statement_(statement) {}
    ~Use() { sqlite3_reset(statement_); }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    Use& bind(std::int64_t value) { return check(sqlite3_bind_int64(statement_, ++bound_, value)); }
    Use& bind_text(std::string_view text)
    {
        const int size = static_cast<int>(text.size());
        return check(sqlite3_bind_text(statement_, ++bound_, Data(text), size, SQLITE_TRANSIENT));
    }
    Use& bind_blob(std::string_view bytes)
    {
        const int size = static_cast<int>(bytes.size());
        return check(sqlite3_bind_blob(statement_, ++bound_, Data(bytes), size, SQLITE_TRANSIENT));
    }
    // True while there is a row to read.
    bool step()
    {
        const int code = sqlite3_step(statement_);
        if (code != SQLITE_ROW && code != SQLITE_DONE)
            Fail(sqlite3_db_handle(statement_), code);
        return code == SQLITE_ROW;
    }
    std::int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }
    std::string bytes(int column) const
    {
        const void* data = sqlite3_column_blob(statement_, column);
        const int size = sqlite3_column_bytes(statement_, column);
        return data ? std::string(static_cast<const char*>(data), static_cast<std::size_t>(size)) : std::string();
    }

private:
    // SQLite binds a null pointer as NULL, not as an empty value.
    static const char* Data(std::string_view bytes) { return bytes.data() ? bytes.data() : ""; }
    Use& check(int code)
    {
        if (code != SQLITE_OK)
            Fail(sqlite3_db_handle(statement_), code);
        return *this;
    }

    sqlite3_stmt* statement_;
    int bound_ = 0;
};

// Takes the lines a DELETE ... RETURNING bytes removed off the totals.
void TakeOff(Use& removed, HistoryFile::Totals& totals)
{
    while (removed.step()) {
        --totals.lines;
        totals.bytes -= static_cast<std::size_t>(removed.integer(0)) + kKeptLineOverheadBytes;
    }
}

std::string UtcStamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

bool Exists(const std::string& path)
{
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

// Moves the damaged database at `path`, with the files SQLite keeps beside it, to a name of its own
// beside it; that name. A file left behind would be taken into the new record.
std::string MoveAside(const std::string& path, const std::string& damage)
{
    const std::string base = path + ".damaged-" + UtcStamp();
    std::string aside = base;
    for (int n = 2; Exists(aside); ++n)
        aside = base + "-" + std::to_string(n);
    for (const char* suffix : kDatabaseFiles) {
        if (std::rename((path + suffix).c_str(), (aside + suffix).c_str()) != 0 && errno != ENOENT)
            throw std::runtime_error("the history database " + path + " is damaged (" + damage
                + "), and it cannot be moved aside to " + aside + suffix + ": " + std::strerror(errno));
    }
    return aside;
}

std::runtime_error Unusable(const std::string& path, const std::exception& e)
{
    return std::runtime_error("cannot use the history database " + path + ": " + e.what());
}

}  // namespace

void HistoryFile::CloseDatabase::operator()(sqlite3* db) const
{
    sqlite3_close_v2(db);
}

void HistoryFile::Finalize::operator()(sqlite3_stmt* statement) const
{
    sqlite3_finalize(statement);
}

HistoryFile::HistoryFile(const std::string& path, Bounds bounds, const LogSink& log) : path_(path), bounds_(bounds)
{
    std::string damage;
    try {
        open();
        return;
    } catch (const SqlError& e) {
        if (!IsDamage(e.code))
            throw Unusable(path_, e);
        damage = e.what();
    }
    close();
    const std::string aside = MoveAside(path_, damage);
    log("history: " + path_ + " was damaged (" + damage + "); it was moved to " + aside
        + ", and the record starts empty");
    try {
        open();
    } catch (const SqlError& e) {
        throw Unusable(path_, e);
    }
}

HistoryFile::~HistoryFile() = default;

// The file is checked before anything is written to it: a file that is not ours stays as it was.
void HistoryFile::open()
{
    connect();
    const std::int64_t version = std::stoll(text_of("PRAGMA user_version"));
    if (version > kSchemaVersion)
        throw std::runtime_error("the history database " + path_ + " was written by a newer velmora-server (its "
            "format version is " + std::to_string(version) + ", and this server reads version "
            + std::to_string(kSchemaVersion) + "): run that server, or move the file away to start an empty record");
    const std::string check = text_of("PRAGMA quick_check");
    if (check != "ok")
        throw SqlError(SQLITE_CORRUPT, "SQLite's quick check says: " + check);
    const bool made = check_schema(version);
    const std::string mode = text_of("PRAGMA journal_mode=WAL");
    if (mode != "wal")
        throw std::runtime_error("cannot use the history database " + path_ + ": SQLite cannot keep it in WAL mode "
            "on this file system (the mode stays '" + mode + "')");
    Exec(db_.get(), "PRAGMA synchronous=NORMAL");
    if (!made)
        Exec(db_.get(), std::string("BEGIN; ") + kCreateLines + "; " + kCreateIndex + "; PRAGMA user_version = "
                + std::to_string(kSchemaVersion) + "; COMMIT");
    prepare();
    count();
}

void HistoryFile::connect()
{
    // SQLite would say only "unable to open database file"; the system says why.
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kNewFileMode);
    if (fd < 0)
        throw std::runtime_error("cannot open the history database " + path_ + ": " + std::strerror(errno));
    ::close(fd);
    sqlite3* db = nullptr;
    const int code = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_EXRESCODE, nullptr);
    db_.reset(db);
    if (code != SQLITE_OK)
        Fail(db, code);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    sqlite3_progress_handler(
        db, kProgressSteps, [](void* file) { return static_cast<HistoryFile*>(file)->interrupted_.load() ? 1 : 0; },
        this);
}

// Only for a damaged file, which keeps its WAL: the lines last written may be there, and SQLite
// would delete it at close.
void HistoryFile::close()
{
    int keep = 1;
    sqlite3_file_control(db_.get(), "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
    sql_ = Statements{};
    db_.reset();
}

// True when the file holds this server's tables, false when it holds none yet.
bool HistoryFile::check_schema(std::int64_t version)
{
    std::vector<std::string> tables;
    const Statement schema = statement("SELECT sql FROM sqlite_schema ORDER BY name");
    for (Use use(schema.get()); use.step();)
        tables.push_back(use.bytes(0));
    if (version == kSchemaVersion && tables == std::vector<std::string>{kCreateLines, kCreateIndex})
        return true;
    if (version != 0 || !tables.empty())
        throw SqlError(SQLITE_CORRUPT, "its tables are not the ones velmora-server makes");
    return false;
}

void HistoryFile::prepare()
{
    sql_.begin = statement("BEGIN IMMEDIATE");
    sql_.commit = statement("COMMIT");
    sql_.insert = statement("INSERT INTO lines (at_ms, kind, name, folded, text) VALUES (?, ?, ?, ?, ?)");
    sql_.purge_name = statement("DELETE FROM lines WHERE folded = ? RETURNING bytes");
    sql_.purge_all = statement("DELETE FROM lines");
    sql_.first_young = statement("SELECT id FROM lines WHERE at_ms >= ? ORDER BY id LIMIT 1");
    sql_.nth = statement("SELECT id FROM lines ORDER BY id LIMIT 1 OFFSET ?");
    sql_.sizes = statement("SELECT id, bytes FROM lines ORDER BY id");
    sql_.remove_through = statement("DELETE FROM lines WHERE id <= ? RETURNING bytes");
    sql_.oldest = statement("SELECT at_ms FROM lines ORDER BY id LIMIT 1");
    sql_.all = statement("SELECT at_ms, kind, name, text FROM lines ORDER BY id");
}

// The running totals start from what the file holds, and each write keeps them.
void HistoryFile::count()
{
    const Statement sums = statement("SELECT count(*), coalesce(sum(bytes), 0) FROM lines");
    Use use(sums.get());
    use.step();
    totals_.lines = static_cast<std::size_t>(use.integer(0));
    totals_.bytes = static_cast<std::size_t>(use.integer(1)) + totals_.lines * kKeptLineOverheadBytes;
    totals_.oldest_ms = oldest_at();
}

bool HistoryFile::write(const std::vector<Work>& batch, std::int64_t now_ms)
{
    const Totals before = totals_;
    try {
        Use(sql_.begin.get()).step();
        for (const Work& work : batch)
            apply(work);
        trim(now_ms);
        totals_.oldest_ms = oldest_at();
        Use(sql_.commit.get()).step();
        return true;
    } catch (const SqlError& e) {
        error_kind_ = e.code;
        error_ = e.what();
        if (!sqlite3_get_autocommit(db_.get()))
            sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        totals_ = before;
        return false;
    }
}

void HistoryFile::apply(const Work& work)
{
    if (const auto* line = std::get_if<KeptLine>(&work)) {
        const char kind = static_cast<char>(line->kind);
        Use(sql_.insert.get()).bind(line->at_ms).bind_text({&kind, 1}).bind_text(line->name)
            .bind_text(FoldCase(line->name)).bind_blob(line->text).step();
        ++totals_.lines;
        totals_.bytes += KeptBytes(*line);
    } else if (const auto* purge = std::get_if<PurgeName>(&work)) {
        Use removed(sql_.purge_name.get());
        removed.bind_text(FoldCase(purge->folded));
        TakeOff(removed, totals_);
    } else {
        Use(sql_.purge_all.get()).step();
        totals_.lines = 0;
        totals_.bytes = 0;
    }
}

// Lines too old go first, then the oldest beyond the count, then the oldest beyond the bytes.
void HistoryFile::trim(std::int64_t now_ms)
{
    if (totals_.lines == 0)
        return;
    const auto keep_ms = std::chrono::duration_cast<std::chrono::milliseconds>(bounds_.keep).count();
    remove_through(first_at_or_after(now_ms - keep_ms) - 1);
    if (totals_.lines > bounds_.max_lines)
        remove_through(nth(totals_.lines - bounds_.max_lines - 1));
    if (totals_.bytes > bounds_.max_bytes)
        remove_through(covering(totals_.bytes - bounds_.max_bytes));
}

std::int64_t HistoryFile::first_at_or_after(std::int64_t at_ms)
{
    Use use(sql_.first_young.get());
    return use.bind(at_ms).step() ? use.integer(0) : kPastAll;
}

std::int64_t HistoryFile::nth(std::size_t offset)
{
    Use use(sql_.nth.get());
    return use.bind(static_cast<std::int64_t>(offset)).step() ? use.integer(0) : kPastAll;
}

std::int64_t HistoryFile::covering(std::size_t bytes)
{
    std::size_t counted = 0;
    for (Use use(sql_.sizes.get()); use.step();) {
        counted += static_cast<std::size_t>(use.integer(1)) + kKeptLineOverheadBytes;
        if (counted >= bytes)
            return use.integer(0);
    }
    return kPastAll;
}

void HistoryFile::remove_through(std::int64_t id)
{
    Use removed(sql_.remove_through.get());
    removed.bind(id);
    TakeOff(removed, totals_);
}

std::int64_t HistoryFile::oldest_at()
{
    Use use(sql_.oldest.get());
    return use.step() ? use.integer(0) : 0;
}

std::vector<KeptLine> HistoryFile::read_all()
{
    std::vector<KeptLine> lines;
    lines.reserve(totals_.lines);
    for (Use use(sql_.all.get()); use.step();)
        lines.push_back({use.integer(0), static_cast<KeptLine::Kind>(use.bytes(1).at(0)), use.bytes(2), use.bytes(3)});
    return lines;
}

// sqlite3_interrupt() alone would miss a statement that starts just after it.
void HistoryFile::interrupt()
{
    interrupted_ = true;
    sqlite3_interrupt(db_.get());
}

HistoryFile::Statement HistoryFile::statement(const char* sql)
{
    sqlite3_stmt* prepared = nullptr;
    const int code = sqlite3_prepare_v3(db_.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &prepared, nullptr);
    Statement owned(prepared);
    if (code != SQLITE_OK)
        Fail(db_.get(), code);
    return owned;
}

std::string HistoryFile::text_of(const char* sql)
{
    const Statement query = statement(sql);
    Use use(query.get());
    return use.step() ? use.bytes(0) : std::string();
}

}  // namespace velmora
