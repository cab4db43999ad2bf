/*
 * Keeps the room's bounded in-memory copy of its record, hands this server's own lines to an
 * optional store, and formats kept lines for newcomers and /history. keep, replace and merge all
 * end in trim, which drops lines from the front by age, count or bytes. Every change bumps
 * generation_, so callers can tell that shown() may now give something else. Once a store is set,
 * a timer that rearms itself collects what the store dropped into the counters and the log
 * summary.
 */
#include "history.h"

#include "durations.h"
#include "server_limits.h"
#include "lines.h"
#include "names.h"
#include "utc_time.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace velmora {

namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

system_clock::time_point AtMs(std::int64_t ms)
{
    // Kept times are milliseconds since the epoch; this turns one into a system_clock point for
    // UtcFields.
    return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(milliseconds(ms)));
}

// "[14:02] " for a line of today, "[12-10 14:02] " for one of an earlier day, in UTC.
std::string Stamp(std::int64_t at_ms, const std::tm& today)
{
    const std::tm at = UtcFields(AtMs(at_ms));
    char text[32];
    // Today is the same year and the same day of the year in UTC. A line from the same day of an
    // earlier year still gets the dated form.
    if (at.tm_year == today.tm_year && at.tm_yday == today.tm_yday)
        std::snprintf(text, sizeof text, "[%02d:%02d] ", at.tm_hour, at.tm_min);
    else
        std::snprintf(text, sizeof text, "[%02d-%02d %02d:%02d] ", at.tm_mon + 1, at.tm_mday, at.tm_hour, at.tm_min);
    return text;
}

std::string Prefix(const KeptLine& line)
{
    switch (line.kind) {
    case KeptLine::Kind::Text:
        return line.name + ": ";
    case KeptLine::Kind::Action:
        return "* " + line.name + " ";
    case KeptLine::Kind::Notice:
        break;
    }
    // Notices and any value outside the enum both get the server prefix.
    return "* server: ";
}

// "24 h" reads better than "1 d" for the usual keeps.
std::string Lasting(std::chrono::seconds keep)
{
    const auto hours = std::chrono::duration_cast<std::chrono::hours>(keep);
    // A keep of 86400 s is 24 whole hours, and 24 is at most 72, so it reads "24 h". A keep of 96
    // h or of 90 minutes goes to ShortDuration.
    if (hours == keep && hours.count() <= 72)
        return std::to_string(hours.count()) + " h";
    return ShortDuration(keep);
}

}  // namespace

std::int64_t NowMs()
{
    return std::chrono::duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void History::set_store(HistoryStore* store)
{
    store_ = store;
    schedule_upkeep();
}

void History::schedule_upkeep()
{
    // Without a store there is nothing to collect, so no timer is armed.
    if (!store_)
        return;
    upkeep_.expires_after(kHistoryUpkeepInterval);
    upkeep_.async_wait([this](const asio::error_code& ec) {
        // A cancelled wait (stop()) ends here with an error and is not rearmed.
        if (ec)
            return;
        if (const std::uint64_t dropped = store_->take_dropped()) {
            counters_.history_dropped += dropped;
            summary_.note("lines dropped from the room's record", "dropped " + Counted(dropped, "line", "lines")
                + " from the room's record (" + store_->where() + "): it could not take them");
        }
        schedule_upkeep();
    });
}

void History::keep(KeptLine line, bool ours)
{
    if (!on())
        return;
    // Lines relayed from other servers stay in this copy only; only this server's own lines go to
    // the store.
    if (ours && store_)
        store_->keep(line);
    bytes_ += KeptBytes(line);
    const std::int64_t at = line.at_ms;
    lines_.push_back(std::move(line));
    // Age is trimmed against the new line's own time rather than the clock.
    trim(at);
    ++generation_;
}

void History::replace(std::vector<KeptLine> lines)
{
    if (!on())
        return;
    lines_.assign(std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
    bytes_ = 0;
    for (const KeptLine& line : lines_)
        bytes_ += KeptBytes(line);
    // Stored lines may already be older than the keep, so age is trimmed against the clock.
    trim(NowMs());
    ++generation_;
}

void History::merge(std::vector<KeptLine> lines)
{
    if (!on())
        return;
    const auto window = std::chrono::duration_cast<milliseconds>(kHistoryMergeWindow).count();
    const auto same = [&](const KeptLine& a, const KeptLine& b) {
        return a.kind == b.kind && a.name == b.name && a.text == b.text && std::abs(a.at_ms - b.at_ms) <= window;
    };
    // Only the lines that came from the store are compared. Local lines appended below are not
    // checked against one another, so two equal local lines both stay.
    const std::size_t from_store = lines.size();
    for (const KeptLine& line : lines_)
        if (std::none_of(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(from_store),
                [&](const KeptLine& stored) { return same(stored, line); }))
            lines.push_back(line);
    // stable_sort keeps store lines ahead of appended local lines that have the same time.
    std::stable_sort(lines.begin(), lines.end(), [](const KeptLine& a, const KeptLine& b) { return a.at_ms < b.at_ms; });
    replace(std::move(lines));
}

void History::purge_all(bool everywhere)
{
    // An empty folded name asks the store to purge every line.
    if (everywhere && store_)
        store_->purge({});
    lines_.clear();
    bytes_ = 0;
    ++generation_;
}

void History::purge(const std::vector<std::string>& names, bool everywhere)
{
    std::vector<std::string> folded;
    for (const std::string& name : names)
        folded.push_back(FoldCase(name));
    if (everywhere && store_)
        for (const std::string& name : folded)
            store_->purge(name);
    const auto said_by = [&](const KeptLine& line) {
        return std::find(folded.begin(), folded.end(), FoldCase(line.name)) != folded.end();
    };
    for (auto it = lines_.begin(); it != lines_.end();) {
        if (!said_by(*it)) {
            ++it;
            continue;
        }
        bytes_ -= KeptBytes(*it);
        it = lines_.erase(it);
    }
    ++generation_;
}

void History::trim(std::int64_t now_ms)
{
    // Only the front line is looked at: it is dropped while it is older than the keep, or while
    // the copy is over its line or byte bound.
    const std::int64_t oldest = now_ms - std::chrono::duration_cast<milliseconds>(bounds_.keep).count();
    while (!lines_.empty()
        && (lines_.front().at_ms < oldest || lines_.size() > bounds_.max_lines || bytes_ > bounds_.max_bytes)) {
        bytes_ -= KeptBytes(lines_.front());
        lines_.pop_front();
    }
}

std::string History::shown(std::size_t count, bool newcomer, const std::vector<std::string>& hidden) const
{
    const std::int64_t now = NowMs();
    const std::int64_t oldest = now - std::chrono::duration_cast<milliseconds>(bounds_.keep).count();
    std::vector<const KeptLine*> told;
    // Walks newest first and stops at `count` lines or at the first line older than the keep.
    // Hidden lines are skipped and do not count toward `count`.
    for (auto it = lines_.rbegin(); it != lines_.rend() && told.size() < count && it->at_ms >= oldest; ++it)
        if (hidden.empty() || std::find(hidden.begin(), hidden.end(), FoldCase(it->name)) == hidden.end())
            told.push_back(&*it);
    if (told.empty())
        return {};
    const std::tm today = UtcFields(AtMs(now));
    std::string text;
    AppendLine(text, newcomer ? std::string("Said before you came (times in UTC):")
                              : "The last " + Counted(told.size(), "line", "lines") + " said here (times in UTC):");
    // told holds the lines newest first, so it is walked in reverse to print them oldest first.
    for (auto it = told.rbegin(); it != told.rend(); ++it)
        AppendLines(text, Stamp((*it)->at_ms, today) + Prefix(**it), (*it)->text);
    AppendLine(text, newcomer ? "End of what was said before you came." : "End of the history.");
    return text;
}

std::string History::notice() const
{
    if (!on())
        return {};
    return Line("This room keeps what is said here for " + Lasting(bounds_.keep) + " and shows newcomers the last "
        + std::to_string(bounds_.shown) + " lines; /history shows them again.");
}

std::string History::where() const
{
    // Without a store the record lives only in this copy.
    return store_ ? store_->where() : std::string("in memory");
}

}  // namespace velmora
