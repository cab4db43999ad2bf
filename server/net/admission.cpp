/*
 * Decides each newcomer in a fixed order: bans, then the server-wide max_clients, then the address
 * book's connection rate and per-address cap. Each refusal bumps its counter, is noted in the log
 * summary under its kind, and carries the line the newcomer is told. An admission raises
 * admitted_, which release() lowers. Every admitted verdict therefore needs exactly one release,
 * passed the verdict's own `counted`.
 */
#include "admission.h"

#include "lines.h"

namespace velmora {

Admission::Admission(const ServerOptions& options, Counters& counters, LogSummary& summary)
    : options_(options), counters_(counters), summary_(summary), addresses_(options)
{
}

// The kind groups refusals for LogSummary, and log_line is the detailed entry noted under it. The
// refused verdict's budget has zero rate and burst, and its `counted` stays false.
Admission::Verdict Admission::refuse(std::uint64_t& counter, const std::string& kind, const std::string& log_line,
    std::string line)
{
    ++counter;
    summary_.note(kind, log_line);
    return {false, InputBudget{TokenBucket(0, 0)}, std::move(line)};
}

Admission::Verdict Admission::admit(const asio::ip::address_v4& address, bool loopback_exempt)
{
    const auto now = TokenBucket::Clock::now();
    const std::string shown = address.to_string();
    // An unset `banned` means no address is banned. A ban's reason is appended to the refusal
    // through Because.
    if (const std::optional<std::string> ban = banned ? banned(address) : std::nullopt)
        return refuse(counters_.rejected_banned, "connections rejected: banned", "rejected " + shown + ": banned",
            "Your address is banned from this room" + Because(*ban) + ".");
    // With max_clients 500, the 501st newcomer is refused here. Because this check runs before the
    // address book, a refusal for a full server does not use up the address's connection rate.
    if (admitted_ >= options_.max_clients)
        return refuse(counters_.rejected_full, "connections rejected: server full",
            "rejected " + shown + ": server full (" + std::to_string(admitted_) + " clients)",
            "Server is full, please try again later.");
    // When check admits, it overwrites this budget with the one tied to the address.
    InputBudget budget{TokenBucket(options_.rate_bytes_per_second, options_.burst_bytes, now)};
    bool counted = false;
    switch (addresses_.check(address, now, budget, loopback_exempt, counted)) {
    case AddressBook::Verdict::TooFast:
        return refuse(counters_.rejected_too_fast, "connections rejected: connecting too often from one address",
            "rejected " + shown + ": connecting too often (more than " + std::to_string(options_.connect_burst)
                + " at once, then " + std::to_string(options_.connect_rate) + " a second)",
            "Too many new connections from your address, please wait a few seconds.");
    case AddressBook::Verdict::TooMany:
        return refuse(counters_.rejected_per_address, "connections rejected: too many from one address",
            "rejected " + shown + ": " + std::to_string(options_.max_per_address) + " members from that address",
            "Too many connections from your address (" + std::to_string(options_.max_per_address)
                + "), please try again later.");
    case AddressBook::Verdict::Admitted:
        break;
    }
    // The count rises only after every check has passed, so refused newcomers never need a
    // release.
    ++admitted_;
    return {true, budget, {}, counted};
}

// admitted_ falls for every release, so a release without a matching admission would wrap this
// unsigned count.
void Admission::release(const asio::ip::address_v4& address, bool counted)
{
    --admitted_;
    if (counted)
        addresses_.release(address);
}

void Admission::forget_settled()
{
    addresses_.forget_settled(TokenBucket::Clock::now());
}

}  // namespace velmora
