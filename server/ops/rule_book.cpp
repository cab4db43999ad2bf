/*
 * Keeps one list of address rules in memory and mirrors each change to a file, to the room's other
 * servers and to the members. Every local change goes through changed(), which rearms the expiry
 * timer and queues a snapshot save on the FileSaver. Lifted ranges go through lifted(), which
 * shares them and calls `enforce`. Rules from other servers arrive through take() and drop(),
 * which update and enforce without sharing anything back. stop() must come before the io_context
 * ends, so that the timer callback stops expiring rules.
 */
#include "rule_book.h"

#include "durations.h"
#include "lines.h"
#include "server_limits.h"

#include <algorithm>
#include <utility>

namespace velmora {

RuleBook::RuleBook(asio::io_context& io, const RuleKind& kind, std::string file, LogSink log)
    : timer_(io), kind_(kind), file_(std::move(file)), log_(std::move(log)), list_(kind.max),
      saver_(io, [this](const std::string& error) {
          // A failing save is logged only when its error differs from the last one, so a file that
          // keeps failing is reported once. A successful save clears save_error_ with an empty
          // string.
          if (!error.empty() && error != save_error_ && log_)
              log_(error + "; the " + kind_.plural + " in force hold until the server stops");
          save_error_ = error;
      })
{
}

bool RuleBook::load(std::string& error)
{
    if (!file_.empty() && !LoadRules(file_, kind_, list_, error))
        return false;
    // Rules whose end passed while the server was down are dropped before the first timer is
    // armed.
    list_.expire(Clock::now());
    if (log_ && list_.size() > 0)
        log_(std::to_string(list_.size()) + " " + kind_.plural + " in force, from " + file_);
    schedule_expiry();
    return true;
}

std::string RuleBook::reload(bool& ok)
{
    ok = true;
    if (file_.empty())
        return std::string("no ") + kind_.noun + " file to read: the server runs without --state-dir";
    // The file is read into a list of its own, so a damaged file leaves list_ unchanged.
    RuleList loaded(kind_.max);
    std::string error;
    if (!LoadRules(file_, kind_, loaded, error)) {
        ok = false;
        return error + "; the " + kind_.plural + " in force are kept";
    }
    const std::vector<AddressRule> read = loaded.all();
    std::vector<AddressRange> gone;
    // Rules whose range is no longer in the file are removed and lifted.
    for (const AddressRule& rule : list_.all())
        if (std::none_of(read.begin(), read.end(), [&](const AddressRule& kept) { return kept.range == rule.range; })
            && list_.remove(rule.range))
            gone.push_back(rule.range);
    std::vector<AddressRule> given;
    std::size_t in_force = 0;
    for (const AddressRule& rule : read) {
        if (rule.ended(Clock::now()))
            continue;
        ++in_force;
        const RuleList::Added added = list_.add(rule);
        // Only new or changed rules are shared, so rules that are already in force are not sent
        // again. Example: with A and B held and a file of B and C, A is lifted and only C is
        // shared, and the reply reads "read 2 … lifted 1".
        if (added == RuleList::Added::New || added == RuleList::Added::Replaced)
            given.push_back(rule);
    }
    const std::size_t lifted_count = gone.size();
    if (!given.empty() || !gone.empty()) {
        changed();
        if (!given.empty() && sharing_)
            sharing_->share(given);
        lifted(std::move(gone));
    }
    return "read " + std::to_string(in_force) + " " + kind_.plural + " from " + file_ + "; lifted "
        + std::to_string(lifted_count);
}

const AddressRule* RuleBook::covering(const asio::ip::address_v4& address) const
{
    return list_.covering(address, Clock::now());
}

std::string RuleBook::add(const AddressRange& range, std::optional<std::chrono::seconds> duration,
    const std::string& reason, bool& ok)
{
    const auto now = Clock::now();
    AddressRule rule{range, now, std::nullopt, RuleReason(reason)};
    // Kept to the second, and never shorter than asked.
    if (duration)
        rule.until = std::chrono::ceil<std::chrono::seconds>(now + *duration);
    const RuleList::Added added = list_.add(rule);
    // A full list changes nothing; the reply then asks the operator to lift a rule first.
    ok = added != RuleList::Added::Full;
    if (!ok)
        return "the server keeps at most " + std::to_string(kind_.max) + " " + kind_.plural + "; lift one first";
    changed();
    const std::string done = std::string(kind_.given) + " " + range.text()
        + (duration ? " for " + ShortDuration(*duration) : std::string()) + Because(rule.reason);
    if (log_)
        log_(done);
    if (sharing_)
        sharing_->share({rule});
    if (enforce)
        enforce();
    return done + (added == RuleList::Added::Replaced ? ", in place of the " + std::string(kind_.noun) + " before" : "");
}

bool RuleBook::lift(const AddressRange& range)
{
    if (!list_.remove(range))
        return false;
    changed();
    if (log_)
        log_("lifted the " + std::string(kind_.noun) + " on " + range.text());
    lifted({range});
    return true;
}

std::size_t RuleBook::lift_covering(const asio::ip::address_v4& address)
{
    std::vector<AddressRange> ranges;
    // Several rules can cover one address, such as a /32 and a /24. Each pass removes the one that
    // covering() returns, until none is left.
    for (const AddressRule* rule; (rule = list_.covering(address, Clock::now()));) {
        ranges.push_back(rule->range);
        list_.remove(rule->range);
    }
    if (ranges.empty())
        return 0;
    changed();
    for (const AddressRange& range : ranges)
        if (log_)
            log_("lifted the " + std::string(kind_.noun) + " on " + range.text());
    const std::size_t count = ranges.size();
    lifted(std::move(ranges));
    return count;
}

void RuleBook::take(const std::vector<AddressRule>& rules)
{
    bool any = false;
    for (const AddressRule& rule : rules) {
        if (rule.ended(Clock::now()))
            continue;
        const RuleList::Added added = list_.add(rule);
        any = any || added == RuleList::Added::New || added == RuleList::Added::Replaced;
    }
    if (!any)
        return;
    changed();
    if (enforce)
        enforce();
}

void RuleBook::drop(const std::vector<AddressRange>& ranges)
{
    bool any = false;
    for (const AddressRange& range : ranges)
        any = list_.remove(range) || any;
    if (!any)
        return;
    changed();
    if (enforce)
        enforce();
}

void RuleBook::lifted(std::vector<AddressRange> ranges)
{
    if (ranges.empty())
        return;
    if (sharing_)
        sharing_->lift(ranges);
    if (enforce)
        enforce();
}

void RuleBook::changed()
{
    schedule_expiry();
    if (file_.empty())
        return;
    // The file name, the kind and a copy of the rules are captured, so the later save writes the
    // list as it stood at this change.
    saver_.save([file = file_, &kind = kind_, rules = list_.all()](std::string& error) {
        return SaveRules(file, kind, RulesText(kind, rules), error);
    });
}

void RuleBook::schedule_expiry()
{
    timer_.cancel();
    const auto next = list_.next_end();
    if (!next || stopped_)
        return;
    // An end that has already passed is clamped to zero, so the timer fires at once. cancel()
    // makes any earlier wait end with an error, which the callback ignores.
    timer_.expires_after(std::max(Clock::duration::zero(), *next - Clock::now()));
    timer_.async_wait([this](const asio::error_code& ec) {
        if (!ec && !stopped_)
            expire();
    });
}

// Every server lets its rules end by the clock; each tells the room's bucket, and the first to do
// so removes the record.
void RuleBook::expire()
{
    std::vector<AddressRange> ended;
    for (const AddressRule& rule : list_.expire(Clock::now())) {
        if (log_)
            log_("the " + std::string(kind_.noun) + " on " + rule.range.text() + " ended");
        ended.push_back(rule.range);
    }
    // changed() runs even when nothing ended, which rearms the timer for the next end; lifted()
    // returns at once on an empty list.
    changed();
    lifted(std::move(ended));
}

void RuleBook::stop()
{
    stopped_ = true;
    timer_.cancel();
}

}  // namespace velmora
