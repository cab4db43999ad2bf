/*
 * Parses, prints and matches IPv4 ranges as a network number plus a prefix length, and keeps rules
 * on them. The network is always stored with its host bits cleared, so equal ranges compare equal
 * and can key a map. RuleList keeps at most one rule per exact range in that map. add() normalizes
 * the reason and times before storing. covering() finds the in-force rule with the longest
 * matching prefix by probing the map once per prefix length, and expire() and next_end() let a
 * timer drop rules whose end has passed.
 */
#include "address_rules.h"

#include "lines.h"
#include "server_limits.h"

#include <charconv>

namespace velmora {

namespace {

constexpr unsigned kAddressBits = 32;
// Loopback is 127.0.0.0/8: only ranges at least this narrow may cover it.
constexpr unsigned kLoopbackPrefixLength = 8;

// All ones in the top `prefix_length` bits, e.g. 24 gives 0xFFFFFF00. Zero is handled on its own
// because shifting a 32-bit value by 32 is undefined in C++.
std::uint32_t Mask(unsigned prefix_length)
{
    return prefix_length == 0 ? 0 : ~std::uint32_t{0} << (kAddressBits - prefix_length);
}

std::optional<unsigned> ParsePrefixLength(std::string_view text)
{
    unsigned length = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
    // Accepts one or two decimal digits with nothing after them and a value up to 32: "24" passes,
    // while "024", "33", "" and "2x" do not.
    if (text.empty() || text.size() > 2 || ec != std::errc() || end != text.data() + text.size()
        || length > kAddressBits)
        return std::nullopt;
    return length;
}

// UTF-8 continuation bytes are 10xxxxxx.
bool ContinuesCharacter(char byte)
{
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// The longest UTF-8 character is 4 bytes: past 3 continuation bytes the text is not UTF-8.
constexpr std::size_t kMaxContinuationBytes = 3;

// How many of the first `most` bytes of the longer `text` to keep so that no UTF-8 character is
// cut in two; text that is not UTF-8 is cut at `most`.
std::size_t KeptBytes(std::string_view text, std::size_t most)
{
    std::size_t cut = most;
    // Walks back over at most three continuation bytes to the lead byte of the character that byte
    // `most` lies in, so that whole character falls outside the kept part. Example: with most 10
    // and a three-byte character at 9..11, text[10] continues it, so cut goes to 9, a lead byte,
    // and 9 bytes are kept.
    while (cut > most - kMaxContinuationBytes && ContinuesCharacter(text[cut]))
        --cut;
    // Still on a continuation byte after three steps back means no lead byte was found, so the
    // plain cut at `most` is used.
    return ContinuesCharacter(text[cut]) ? most : cut;
}

}  // namespace

std::optional<AddressRange> AddressRange::Parse(std::string_view text, std::string& error)
{
    // Without a slash, substr(0, npos) is the whole text.
    const std::size_t slash = text.find('/');
    const std::string address_text(text.substr(0, slash));
    asio::error_code ec;
    const auto address = asio::ip::make_address_v4(address_text, ec);
    if (ec) {
        error = "'" + std::string(text) + "' is not an IPv4 address or range (such as 192.0.2.7 or 192.0.2.0/24)";
        return std::nullopt;
    }
    // A bare address is a /32 range.
    if (slash == std::string_view::npos)
        return Of(address, kAddressBits);
    const auto length = ParsePrefixLength(text.substr(slash + 1));
    if (!length) {
        error = "'" + std::string(text) + "' has no prefix length from 0 to 32 after the /";
        return std::nullopt;
    }
    const AddressRange range = Of(address, *length);
    if (range.network_ != address.to_uint()) {
        error = "'" + std::string(text) + "' has host bits set; did you mean " + range.text() + " (or " + address_text
            + " alone)?";
        return std::nullopt;
    }
    return range;
}

AddressRange AddressRange::Of(const asio::ip::address_v4& address, unsigned prefix_length)
{
    return AddressRange(address.to_uint() & Mask(prefix_length), prefix_length);
}

bool AddressRange::contains(const asio::ip::address_v4& address) const
{
    return (address.to_uint() & Mask(prefix_length_)) == network_;
}

bool AddressRange::contains(const AddressRange& other) const
{
    return other.prefix_length_ >= prefix_length_ && (other.network_ & Mask(prefix_length_)) == network_;
}

std::string AddressRange::text() const
{
    const std::string address = asio::ip::address_v4(network_).to_string();
    return prefix_length_ == kAddressBits ? address : address + "/" + std::to_string(prefix_length_);
}

std::string RuleReason(std::string_view text)
{
    // Only text longer than the limit is cut, which KeptBytes relies on, since it reads the byte
    // at index kRuleReasonMaxBytes.
    if (text.size() > kRuleReasonMaxBytes)
        text = text.substr(0, KeptBytes(text, kRuleReasonMaxBytes));
    return Cleaned(text);
}

RuleList::Added RuleList::add(AddressRule rule)
{
    using std::chrono::floor;
    using std::chrono::seconds;
    // Normalizing before the comparison lets a rule that equals the stored one after rounding
    // report Unchanged rather than Replaced.
    rule.reason = RuleReason(rule.reason);
    rule.since = floor<seconds>(rule.since);
    if (rule.until)
        rule.until = floor<seconds>(*rule.until);
    const auto found = rules_.find(rule.range);
    // Replacing an existing range never counts against the bound; only a new range can be refused
    // as Full.
    if (found != rules_.end()) {
        if (found->second == rule)
            return Added::Unchanged;
        found->second = std::move(rule);
        return Added::Replaced;
    }
    if (rules_.size() >= max_)
        return Added::Full;
    rules_.emplace(rule.range, std::move(rule));
    return Added::New;
}

bool RuleList::remove(const AddressRange& range)
{
    return rules_.erase(range) > 0;
}

const AddressRule* RuleList::covering(const asio::ip::address_v4& address, AddressRule::Clock::time_point now) const
{
    if (rules_.empty())
        return nullptr;
    const unsigned widest = address.is_loopback() ? kLoopbackPrefixLength : 0;
    for (unsigned length = kAddressBits + 1; length-- > widest;) {
        const auto found = rules_.find(AddressRange::Of(address, length));
        if (found != rules_.end() && !found->second.ended(now))
            return &found->second;
    }
    return nullptr;
}

std::vector<AddressRule> RuleList::expire(AddressRule::Clock::time_point now)
{
    std::vector<AddressRule> ended;
    for (auto it = rules_.begin(); it != rules_.end();) {
        if (it->second.ended(now)) {
            ended.push_back(std::move(it->second));
            // The rule is moved out before erase, and erase's returned iterator keeps the walk
            // valid.
            it = rules_.erase(it);
        } else {
            ++it;
        }
    }
    return ended;
}

std::optional<AddressRule::Clock::time_point> RuleList::next_end() const
{
    std::optional<AddressRule::Clock::time_point> soonest;
    // Every rule is looked at, ended or not, so the time returned may already be past if expire()
    // has not yet run.
    for (const auto& [range, rule] : rules_) {
        if (rule.until && (!soonest || *rule.until < *soonest))
            soonest = rule.until;
    }
    return soonest;
}

std::vector<AddressRule> RuleList::all() const
{
    std::vector<AddressRule> listed;
    listed.reserve(rules_.size());
    // In std::map order, which is AddressRange's operator<.
    for (const auto& [range, rule] : rules_)
        listed.push_back(rule);
    return listed;
}

}  // namespace velmora
