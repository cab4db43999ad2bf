// Sends lines to members: each message made into one payload that everyone it goes to shares, for
// one member or for all. A member whose queue refuses is not taken out while the room is still
// going through its members: it waits among the overflowed until the sending is done, and the room
// lets it go then, in the same turn and before the next presence batch, so that no line is
// reordered on the wire.
#pragma once

#include "counters.h"
#include "member.h"
#include "payload.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velmora {

class FanOut {
public:
    FanOut(Counters& counters, std::shared_ptr<MemoryGauge> gauge) : counters_(counters), gauge_(std::move(gauge)) {}

    SharedPayload payload(std::string lines) const;
    void to_one(Member& member, const SharedPayload& lines, std::size_t offset = 0);
    void to_all(const std::vector<MemberPtr>& members, const Member* except, const SharedPayload& lines);
    // To all but `except` and those in `skip`: the members who ignore the sender.
    void to_all_but(const std::vector<MemberPtr>& members, const Member* except, const std::vector<Member*>& skip,
        const SharedPayload& lines);
    // The members whose queues refused since the last call, for the room to let go.
    std::vector<MemberPtr> take_overflowed() { return std::exchange(overflowed_, {}); }

private:
    Counters& counters_;
    std::shared_ptr<MemoryGauge> gauge_;
    std::vector<MemberPtr> overflowed_;
};

}  // namespace velmora
