// A list of bans or of mutes on disk, so that it survives restarts: a JSON file with a format
// version,
//   {"version": 1, "bans": [{"range": "192.0.2.0/24", "since": "2024-05-01T12:00:00Z",
//                            "until": null, "reason": "flooding"}]}
// ("mutes" in place of "bans" for mutes), with times in UTC to the second, and "until" null for a
// rule without an end.
#pragma once

#include "address_rules.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// What a list holds, as its file, its messages and the room's bucket name it.
struct RuleKind {
    const char* noun;        // "ban"
    const char* plural;      // "bans": the file's list, and bans.json
    const char* given;       // "banned": what the operator is told it did
    const char* key_prefix;  // "ban.": the room's bucket keeps each under its range after this
    std::size_t max;
};
extern const RuleKind kBanRules;
extern const RuleKind kMuteRules;

// Replaces `rules` with the file's. A missing file is an empty list. A damaged one (cut short, not
// JSON, another format version, a bad range or time) is an error naming the file and what is
// wrong, and leaves `rules` as it was.
bool LoadRules(const std::string& path, const RuleKind& kind, RuleList& rules, std::string& error);

// The file's text for the rules still in force.
std::string RulesText(const RuleKind& kind, const std::vector<AddressRule>& rules);
// Writes `text` (RulesText's) as a whole new file (see ReplaceFile): a crash leaves the old list or
// the new one. A failure leaves the old file as it was and says why.
bool SaveRules(const std::string& path, const RuleKind& kind, const std::string& text, std::string& error);

// One rule as the file writes it, for the room's bucket, and back: nothing, and why, for a record
// that breaks any rule the file keeps.
std::string RuleRecord(const AddressRule& rule);
std::optional<AddressRule> ParseRuleRecord(std::string_view record, std::string& why);

}  // namespace velmora
