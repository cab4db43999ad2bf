#include "fan_out.h"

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

}  // namespace velmora
