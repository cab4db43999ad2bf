/*
 * Delivers one shared payload to one member or to many, counting every delivery attempt as an
 * outgoing message. A member whose participant refuses the payload is kept in overflowed_ until
 * the room collects it with take_overflowed.
 */
#include "fan_out.h"

#include <algorithm>

namespace velmora {

SharedPayload FanOut::payload(std::string lines) const
{
    return std::make_shared<const Payload>(std::move(lines), gauge_);
}

void FanOut::to_one(Member& member, const SharedPayload& lines, std::size_t offset)
{
    ++counters_.messages_out;
    if (!member.participant->deliver(lines, offset))
        overflowed_.push_back(member.shared_from_this());
}

void FanOut::to_all(const std::vector<MemberPtr>& members, const Member* except, const SharedPayload& lines)
{
    for (const auto& member : members)
        if (member.get() != except)
            to_one(*member, lines);
}

void FanOut::to_all_but(const std::vector<MemberPtr>& members, const Member* except, const std::vector<Member*>& skip,
    const SharedPayload& lines)
{
    // The skip list and `except` go into one sorted list, so each member is checked by binary
    // search instead of a scan. A null `except` only adds an entry that no member matches.
    std::vector<const Member*> skipped(skip.begin(), skip.end());
    skipped.push_back(except);
    std::sort(skipped.begin(), skipped.end());
    for (const auto& member : members)
        if (!std::binary_search(skipped.begin(), skipped.end(), member.get()))
            to_one(*member, lines);
}

}  // namespace velmora
