#include "payload.h"

#include <algorithm>

namespace velmora {

std::size_t Encoded::at(std::size_t plain_offset) const
{
    if (starts.empty())
        return plain_offset;
    const auto line = std::lower_bound(starts.begin(), starts.end(), std::make_pair(plain_offset, std::size_t{0}));
    return line == starts.end() ? bytes.size() : line->second;
}

Payload::Payload(std::string plain, std::shared_ptr<MemoryGauge> gauge) : plain_(std::move(plain)), gauge_(std::move(gauge))
{
}

// The plain text is not counted: each encoding is at least as large, and it is what waits to be sent.
Payload::~Payload()
{
    for (const auto& encoded : encoded_)
        if (encoded)
            gauge_->bytes -= encoded->bytes.size();
}

const Encoded& Payload::as(const Encoding& encoding) const
{
    auto& encoded = encoded_[encoding.slot()];
    if (!encoded) {
        encoded = std::make_unique<const Encoded>(encoding.encode(plain_));
        gauge_->bytes += encoded->bytes.size();
    }
    return *encoded;
}

}  // namespace velmora
