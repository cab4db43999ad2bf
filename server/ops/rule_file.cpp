/*
 * Converts address rules to and from JSON, both as a versioned file holding one kind's list and as
 * one-line records for single rules. LoadRules reads a file whose size is bounded by
 * kRuleFileMaxBytes and checks the version, the list and each entry, stopping at the first fault
 * with a reason that names the entry. RulesText writes only the rules that have not ended, and
 * SaveRules replaces the file with that text. RuleRecord and ParseRuleRecord share the same entry
 * fields through RuleToJson and RuleFromJson.
 */
#include "rule_file.h"

#include "server_limits.h"
#include "utc_time.h"
#include "whole_file.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <ctime>

namespace velmora {

namespace {

using nlohmann::json;
using Clock = AddressRule::Clock;

// Raised whenever a file of the new format could not be read right by a server that reads this one.
constexpr int kRuleFileVersion = 1;

// The length of a time written as in "2024-05-01T12:00:00Z".
constexpr std::size_t kTimeTextBytes = 20;

std::string TimeText(Clock::time_point time)
{
    return UtcText(time);
}

std::optional<Clock::time_point> ParseTime(const std::string& text)
{
    std::tm utc{};
    char zone = 0;
    // Seven fields must be read, and the seventh is the character after the seconds; its value is
    // checked only by the round trip below.
    if (text.size() != kTimeTextBytes
        || std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &utc.tm_year, &utc.tm_mon, &utc.tm_mday,
               &utc.tm_hour, &utc.tm_min, &utc.tm_sec, &zone) != 7)
        return std::nullopt;
    utc.tm_year -= 1900;
    utc.tm_mon -= 1;
    // timegm reads the fields as UTC, not local time.
    const auto time = Clock::from_time_t(timegm(&utc));
    // Written back, a time that does not exist (February 30th, 25 o'clock) or is spelled oddly differs.
    if (TimeText(time) != text)
        return std::nullopt;
    return time;
}

const json* Field(const json& object, const char* key, std::string& why)
{
    const auto found = object.find(key);
    if (found == object.end()) {
        why = std::string("it has no \"") + key + "\"";
        return nullptr;
    }
    return &*found;
}

std::optional<Clock::time_point> TimeField(const json& object, const char* key, std::string& why)
{
    const json* field = Field(object, key, why);
    if (!field)
        return std::nullopt;
    // A time that is not a string is reported with the same message as one that does not parse.
    const auto time = field->is_string() ? ParseTime(field->get<std::string>()) : std::nullopt;
    if (!time)
        why = std::string("its \"") + key + "\" is not a time such as \"2024-05-01T12:00:00Z\"";
    return time;
}

// False, with why, when `object` has no "until" that is null or a time.
bool UntilField(const json& object, std::optional<Clock::time_point>& until, std::string& why)
{
    // The key must be present, so an endless rule has to say so with null.
    const json* field = Field(object, "until", why);
    if (!field) {
        why += " (null for a ban without an end)";
        return false;
    }
    if (field->is_null())
        return true;
    until = TimeField(object, "until", why);
    return until.has_value();
}

std::optional<AddressRule> RuleFromJson(const json& item, std::string& why)
{
    if (!item.is_object()) {
        why = "it is not a JSON object";
        return std::nullopt;
    }
    const json* range_field = Field(item, "range", why);
    const json* reason = Field(item, "reason", why);
    if (!range_field || !reason)
        return std::nullopt;
    if (!range_field->is_string() || !reason->is_string()) {
        why = "its \"range\" or \"reason\" is not a string";
        return std::nullopt;
    }
    // Each check runs only when the one before it passed, so `why` keeps the first fault found.
    const auto range = AddressRange::Parse(range_field->get<std::string>(), why);
    const auto since = range ? TimeField(item, "since", why) : std::nullopt;
    std::optional<Clock::time_point> until;
    if (!since || !UntilField(item, until, why))
        return std::nullopt;
    // An end that equals the start is accepted.
    if (until && *until < *since) {
        why = "it ends before it begins";
        return std::nullopt;
    }
    return AddressRule{*range, *since, until, reason->get<std::string>()};
}

const json* RulesOf(const json& file, const RuleKind& kind, std::string& why)
{
    // The version is compared as a JSON value, so a string "1" does not match, and dump() shows it
    // as written.
    const auto version = file.is_object() ? file.find("version") : file.end();
    if (!file.is_object() || version == file.end())
        why = "it has no format version";
    else if (*version != kRuleFileVersion)
        why = "its format version is " + version->dump() + ", and this server reads version "
            + std::to_string(kRuleFileVersion);
    else if (!file.contains(kind.plural) || !file[kind.plural].is_array())
        why = std::string("it has no list of ") + kind.plural;
    else if (file[kind.plural].size() > kind.max)
        why = "it holds " + std::to_string(file[kind.plural].size()) + " " + kind.plural + ", more than the "
            + std::to_string(kind.max) + " a server keeps";
    else
        return &file[kind.plural];
    return nullptr;
}

bool ReadRules(const std::string& text, const RuleKind& kind, RuleList& loaded, std::string& why)
{
    json file;
    try {
        file = json::parse(text);
    } catch (const json::parse_error& e) {
        const std::string what = e.what();
        // A parse error positioned past the end of the text means the input stopped mid-value.
        if (e.byte > text.size())
            why = "it ends too soon (it was cut short)";
        else
            why = "it is not JSON (" + what.substr(what.find(' ') + 1) + ")";
        return false;
    }
    const json* rules = RulesOf(file, kind, why);
    if (!rules)
        return false;
    for (std::size_t i = 0; i < rules->size(); ++i) {
        const auto rule = RuleFromJson((*rules)[i], why);
        if (rule) {
            // Any result other than New is a second entry with a range already read, so it is
            // reported as a duplicate.
            const RuleList::Added added = loaded.add(*rule);
            if (added == RuleList::Added::New)
                continue;
            why = rule->range.text() + " is " + kind.given + " twice";
        }
        // Entries are numbered from 1; for example, a fault in the third mute reads "mute 3: …".
        why = std::string(kind.noun) + " " + std::to_string(i + 1) + ": " + why;
        return false;
    }
    return true;
}

nlohmann::ordered_json RuleToJson(const AddressRule& rule)
{
    // An ordered_json keeps the keys in the order range, since, until, reason, both in the file
    // and in records.
    nlohmann::ordered_json item;
    item["range"] = rule.range.text();
    item["since"] = TimeText(rule.since);
    item["until"] = rule.until ? nlohmann::ordered_json(TimeText(*rule.until)) : nullptr;
    item["reason"] = rule.reason;
    return item;
}

}  // namespace

// Each kind carries its noun, its plural, its past participle, its key prefix and the most rules a
// server keeps.
const RuleKind kBanRules{"ban", "bans", "banned", "ban.", kMaxBans};
// Kept under keys of their own: servers that know only bans take any "ban.<range>" for one.
const RuleKind kMuteRules{"mute", "mutes", "muted", "mute.", kMaxMutes};

bool LoadRules(const std::string& path, const RuleKind& kind, RuleList& rules, std::string& error)
{
    std::string text;
    std::string why;
    switch (ReadWholeFile(path, kRuleFileMaxBytes, text, why)) {
    case FileRead::Missing:
        // A missing file is not an error: it gives an empty list.
        rules = RuleList(kind.max);
        return true;
    case FileRead::Failed:
        error = std::string("cannot read the ") + kind.plural + " from " + path + ": " + why;
        return false;
    case FileRead::Read:
        break;
    }
    RuleList loaded(kind.max);
    if (!ReadRules(text, kind, loaded, why)) {
        error = std::string("the ") + kind.noun + " file " + path + " is damaged: " + why + "; repair it or move it away";
        return false;
    }
    // `rules` is replaced only after the whole file has read successfully.
    rules = std::move(loaded);
    return true;
}

std::string RulesText(const RuleKind& kind, const std::vector<AddressRule>& rules)
{
    const auto now = Clock::now();
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const AddressRule& rule : rules) {
        // Rules that have ended by now are left out, so an expired rule is not written back to the
        // file.
        if (!rule.ended(now))
            list.push_back(RuleToJson(rule));
    }
    nlohmann::ordered_json file;
    file["version"] = kRuleFileVersion;
    file[kind.plural] = std::move(list);
    // Reasons are cleaned text that may not be UTF-8; such bytes are saved as U+FFFD.
    return file.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

bool SaveRules(const std::string& path, const RuleKind& kind, const std::string& text, std::string& error)
{
    std::string why;
    if (!ReplaceFile(path, text, why)) {
        error = std::string("cannot save the ") + kind.plural + " to " + path + ": " + why;
        return false;
    }
    return true;
}

std::string RuleRecord(const AddressRule& rule)
{
    // Without an indent the record is a single line holding the same four fields as a file entry.
    return RuleToJson(rule).dump();
}

std::optional<AddressRule> ParseRuleRecord(std::string_view record, std::string& why)
{
    try {
        // Only JSON syntax errors are caught here; a well-formed value that is not a rule is
        // reported by RuleFromJson.
        return RuleFromJson(json::parse(record), why);
    } catch (const json::parse_error&) {
        why = "it is not JSON";
        return std::nullopt;
    }
}

}  // namespace velmora
