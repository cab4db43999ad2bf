/*
 * Keeps names and guest-number blocks unique across a room's servers by writing them to the room's
 * key-value bucket. It uses writes that succeed only if the key is absent, or only at the revision
 * last read. A name's key is its case-folded form after "name.", and its value records the holding
 * server, member and name as typed. claim and reserve_guest_block retry until a deadline or until
 * the worker is stopping, so a write that lost a race is simply tried again. release makes one
 * attempt and reports failure to its caller.
 */
#include "name_registry.h"

#include "names.h"
#include "server_limits.h"

#include <nats/nats.h>

#include <chrono>
#include <cstdlib>

namespace velmora {

namespace {

// The one key whose value counts the guest blocks handed out so far, across every server of the
// room.
constexpr const char kGuestBlockKey[] = "guest-block";

// The status text, followed in parentheses by the client's last recorded error detail when there
// is one.
std::string Text(natsStatus status)
{
    const char* last = nats_GetLastError(nullptr);
    return std::string(natsStatus_GetText(status)) + (last && *last ? " (" + std::string(last) + ")" : "");
}

// Folding case gives names that differ only in case one key, so "Ann" and "ann" cannot be held at
// once.
std::string NameKey(const std::string& name)
{
    return "name." + FoldCase(name);
}

// "<server-id> <member> <name>": who holds a name, down to the member.
struct Holder {
    std::string server;
    std::uint64_t member = 0;
};

// Splits at the first blank: the server is everything before it, and strtoull reads the member
// after it, stopping at the next blank so the name is ignored. With no blank, as for an empty
// value, the server is the whole string and the member stays 0.
Holder HolderOf(const std::string& value)
{
    Holder holder;
    const std::size_t blank = value.find(' ');
    holder.server = value.substr(0, blank);
    if (blank != std::string::npos)
        holder.member = std::strtoull(value.c_str() + blank + 1, nullptr, 10);
    return holder;
}

using Clock = std::chrono::steady_clock;

}  // namespace

NameClaim NameRegistry::claim(const std::string& name, std::uint64_t member, const Liveness& live)
{
    const std::string key = NameKey(name);
    const std::string value = server_id_ + " " + std::to_string(member) + " " + name;
    // A bucket whose leader is being chosen again, after a NATS node is lost, answers neither way
    // for a few seconds.
    const auto deadline = Clock::now() + std::chrono::milliseconds(kNatsClaimTimeoutMs);
    while (!bucket_.nats().stopping() && Clock::now() < deadline) {
        // Create fails whenever the key already holds a value, so success means the name was free.
        if (kvStore_CreateString(nullptr, bucket_.store(), key.c_str(), value.c_str()) == NATS_OK)
            return NameClaim::Claimed;
        kvEntry* entry = nullptr;
        // A failed Get falls through to the pause and the next attempt.
        if (kvStore_Get(&entry, bucket_.store(), key.c_str()) == NATS_OK) {
            const Holder holder = HolderOf(kvEntry_ValueString(entry));
            const std::uint64_t revision = kvEntry_Revision(entry);
            kvEntry_Destroy(entry);
            // Claiming again for the same member succeeds without a write; another member of this
            // server is refused.
            if (holder.server == server_id_)
                return holder.member == member ? NameClaim::Claimed : NameClaim::Taken;
            // An empty value is a name let go by an older server.
            const bool alive = !holder.server.empty() && (!live.settled || live.servers.count(holder.server) != 0);
            if (alive)
                return NameClaim::Taken;
            // The update carries the revision just read: if another server took the name over
            // meanwhile, the revision has moved, the update fails, and the loop looks again.
            if (kvStore_UpdateString(nullptr, bucket_.store(), key.c_str(), value.c_str(), revision) == NATS_OK)
                return NameClaim::Claimed;
        }
        nats_Sleep(kNatsRetryPauseMs);
    }
    // Reached on deadline or shutdown, never on a plain refusal.
    return NameClaim::Unreachable;
}

bool NameRegistry::release(const std::string& name, std::uint64_t member)
{
    const std::string key = NameKey(name);
    kvEntry* entry = nullptr;
    const natsStatus s = kvStore_Get(&entry, bucket_.store(), key.c_str());
    // An absent key needs no release.
    if (s == NATS_NOT_FOUND)
        return true;
    if (s != NATS_OK)
        return false;
    const Holder holder = HolderOf(kvEntry_ValueString(entry));
    const std::uint64_t revision = kvEntry_Revision(entry);
    kvEntry_Destroy(entry);
    // Someone else holds it now, so nothing of this member's is left to let go; that counts as
    // done.
    if (holder.server != server_id_ || holder.member != member)
        return true;
    // Purging only through the revision read leaves any claim written after it in place.
    return bucket_.purge_through(key, revision);
}

bool NameRegistry::reserve_guest_block(std::uint64_t& first, std::string& failure)
{
    // Servers starting together race for the counter, and a bucket just made may still be
    // electing its leader: both pass within moments.
    const auto deadline = Clock::now() + std::chrono::milliseconds(kNatsStartTimeoutMs);
    while (!bucket_.nats().stopping() && Clock::now() < deadline) {
        kvEntry* entry = nullptr;
        std::uint64_t revision = 0;
        std::uint64_t block = 0;
        natsStatus s = kvStore_Get(&entry, bucket_.store(), kGuestBlockKey);
        if (s == NATS_OK) {
            block = std::strtoull(kvEntry_ValueString(entry), nullptr, 10);
            revision = kvEntry_Revision(entry);
            kvEntry_Destroy(entry);
        }
        if (s == NATS_OK || s == NATS_NOT_FOUND) {
            const std::string next = std::to_string(block + 1);
            // Revision 0 means the key was absent, so it is created. Otherwise the update is tied
            // to the revision read, so two servers reading the same counter cannot both take the
            // same block.
            s = revision == 0 ? kvStore_CreateString(nullptr, bucket_.store(), kGuestBlockKey, next.c_str())
                              : kvStore_UpdateString(nullptr, bucket_.store(), kGuestBlockKey, next.c_str(), revision);
            if (s == NATS_OK) {
                // Block b holds numbers b*kGuestBlock+1 through (b+1)*kGuestBlock; were
                // kGuestBlock 100 and the counter read as 2, first would be 201.
                first = block * kGuestBlock + 1;
                return true;
            }
        }
        // Only the last failure's text survives; the caller sees it only once the deadline passes.
        failure = Text(s);
        nats_Sleep(kNatsRetryPauseMs);
    }
    return false;
}

}  // namespace velmora
