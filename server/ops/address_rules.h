// Rules on IPv4 address ranges, each with a reason and an optional end: bans (who may not join)
// and mutes (whose words reach no one). A list knows nothing of the room; the server asks it about
// each newcomer. Its file is in rule_file.h.
#pragma once

#include <asio/ip/address_v4.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// An IPv4 address or a CIDR range: "192.0.2.7" (a /32) or "192.0.2.0/24".
class AddressRange {
public:
    // Nothing, and why in `error`, for text that is neither, and for a range with host bits set
    // ("192.0.2.7/24"), whose error names the range meant ("192.0.2.0/24").
    static std::optional<AddressRange> Parse(std::string_view text, std::string& error);
    // The range of `prefix_length` (0 to 32) bits that holds `address`.
    static AddressRange Of(const asio::ip::address_v4& address, unsigned prefix_length);

    bool contains(const asio::ip::address_v4& address) const;
    // True when every address of `other` lies in this range.
    bool contains(const AddressRange& other) const;
    unsigned prefix_length() const { return prefix_length_; }
    // "192.0.2.7" for a single address, "192.0.2.0/24" for a wider range: what Parse takes back.
    std::string text() const;

    friend bool operator==(const AddressRange& a, const AddressRange& b)
    {
        return a.network_ == b.network_ && a.prefix_length_ == b.prefix_length_;
    }
    // By network, then the wider range first: the order bans are listed in.
    friend bool operator<(const AddressRange& a, const AddressRange& b)
    {
        return a.network_ != b.network_ ? a.network_ < b.network_ : a.prefix_length_ < b.prefix_length_;
    }

private:
    AddressRange(std::uint32_t network, unsigned prefix_length) : network_(network), prefix_length_(prefix_length) {}

    std::uint32_t network_;
    unsigned prefix_length_;
};

// A ban or a mute: the range it covers, since when, until when, and why.
struct AddressRule {
    using Clock = std::chrono::system_clock;

    AddressRange range;
    Clock::time_point since;
    std::optional<Clock::time_point> until;  // none: until it is lifted
    std::string reason;

    bool ended(Clock::time_point now) const { return until && *until <= now; }
    friend bool operator==(const AddressRule& a, const AddressRule& b)
    {
        return a.range == b.range && a.since == b.since && a.until == b.until && a.reason == b.reason;
    }
};
using Ban = AddressRule;
using Mute = AddressRule;

// One line of at most kRuleReasonMaxBytes, cleaned of control bytes as member text is, and never
// cut inside a UTF-8 character.
std::string RuleReason(std::string_view text);

class RuleList {
public:
    enum class Added { New, Replaced, Unchanged, Full };

    // At most `max` rules.
    explicit RuleList(std::size_t max) : max_(max) {}

    // Keeps the rule with its reason made a RuleReason and its times to the second, as the file
    // keeps them. A rule on a range already covered by one replaces it (Unchanged when they are the
    // same); a new one past the bound is refused.
    Added add(AddressRule rule);
    // False when no rule has exactly this range.
    bool remove(const AddressRange& range);
    // The rule in force on `address` at `now` with the longest prefix, or none. A loopback address
    // is covered only by a range inside 127.0.0.0/8, so that a broad ban never shuts out the
    // machine itself.
    const AddressRule* covering(const asio::ip::address_v4& address, AddressRule::Clock::time_point now) const;
    // Takes out the rules that ended by `now`, and returns them.
    std::vector<AddressRule> expire(AddressRule::Clock::time_point now);
    // When the next rule ends, for a timer that calls expire(); none when no rule has an end.
    std::optional<AddressRule::Clock::time_point> next_end() const;
    // Every rule, ordered by range.
    std::vector<AddressRule> all() const;
    std::size_t size() const { return rules_.size(); }
    std::size_t max() const { return max_; }
    bool empty() const { return rules_.empty(); }

private:
    std::size_t max_;
    std::map<AddressRange, AddressRule> rules_;
};

}  // namespace velmora
