// Lines on their way to members. The room makes each message once as plain text; each kind of
// connection (the Windows client's masked bytes, a browser's text frames) makes its own encoding
// of it the first time one of its connections is sent it, and every connection of that kind shares
// it. While anyone still holds the payload, its encodings count against the server's memory bound.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

// What the server's queues hold, counted once however many members share it. The server bounds it.
struct MemoryGauge {
    std::size_t bytes = 0;
};

// Lines as one kind of connection puts them on its wire.
struct Encoded {
    std::string bytes;
    // Where each line of the plain text starts in `bytes`, as (plain offset, encoded offset); empty
    // when the two are the same.
    std::vector<std::pair<std::size_t, std::size_t>> starts;

    // Where the line that starts at `plain_offset` of the plain text starts in `bytes`.
    std::size_t at(std::size_t plain_offset) const;
};

// Kinds of connection, each with its own encoding: the Windows client's, a browser's.
constexpr std::size_t kWindowsClientEncoding = 0;
constexpr std::size_t kBrowserEncoding = 1;
constexpr std::size_t kEncodings = 2;

class Encoding {
public:
    // `slot` tells the kinds apart: each has its own, below kEncodings.
    explicit constexpr Encoding(std::size_t slot) : slot_(slot) {}
    virtual Encoded encode(std::string_view plain) const = 0;
    std::size_t slot() const { return slot_; }

protected:
    ~Encoding() = default;

private:
    std::size_t slot_;
};

class Payload {
public:
    // `plain` is lines ended with CR LF.
    Payload(std::string plain, std::shared_ptr<MemoryGauge> gauge);
    ~Payload();
    Payload(const Payload&) = delete;
    Payload& operator=(const Payload&) = delete;

    const std::string& plain() const { return plain_; }
    // Made the first time a connection of that kind asks, on the event loop's thread.
    const Encoded& as(const Encoding& encoding) const;

private:
    std::string plain_;
    mutable std::array<std::unique_ptr<const Encoded>, kEncodings> encoded_;
    std::shared_ptr<MemoryGauge> gauge_;
};
using SharedPayload = std::shared_ptr<const Payload>;

}  // namespace velmora
