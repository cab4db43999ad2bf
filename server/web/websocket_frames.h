// WebSocket frames (RFC 6455, section 5) as the server sees them: what a browser sends, read and
// checked as it arrives, and what the server sends back. No sockets: bytes in, events and bytes out.
#pragma once

#include "utf8.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::web {

// Close codes (RFC 6455, section 7.4.1).
constexpr std::uint16_t kCloseNormal = 1000;
constexpr std::uint16_t kCloseGoingAway = 1001;
constexpr std::uint16_t kCloseProtocolError = 1002;
constexpr std::uint16_t kCloseUnacceptable = 1003;
constexpr std::uint16_t kCloseNoCode = 1005;
constexpr std::uint16_t kCloseNotUtf8 = 1007;
constexpr std::uint16_t kClosePolicy = 1008;
constexpr std::uint16_t kCloseTooBig = 1009;

struct WebEvent {
    enum class Kind { NeedMore, Text, Ping, Pong, Close, Fail };
    Kind kind = Kind::NeedMore;
    // Text: the whole message, well-formed UTF-8. Ping and Pong: the payload. Close: the peer's
    // reason. Fail: what was wrong, for the log and the close frame.
    std::string text;
    // Close: the peer's code, kCloseNoCode when it gave none. Fail: the code to close with.
    std::uint16_t code = 0;
};

// Reads a browser's frames. It holds at most one frame's header, one control frame's payload and
// one message of kWebMessageMaxBytes, however the bytes are cut. A message of more than
// kWebMessageMaxChars characters is refused like a longer one: the room takes no more.
class FrameReader {
public:
    // Takes bytes from the front of `input` until an event is whole and returns it, or takes them
    // all and returns NeedMore. After a Close or a Fail it reads no more: what follows is taken and
    // thrown away.
    WebEvent next(std::string_view& input);
    // Bytes it holds of a message or a control frame not yet whole.
    std::size_t buffered() const { return message_.size() + control_.size(); }

private:
    static constexpr std::size_t kHeaderMaxBytes = 14;

    std::size_t header_size() const;
    WebEvent take_header(std::string_view& input);
    WebEvent take_payload(std::string_view& input);
    WebEvent read_start();
    WebEvent read_length();
    WebEvent end_frame();
    WebEvent close_event();
    WebEvent fail(std::uint16_t code, std::string why);

    std::array<unsigned char, kHeaderMaxBytes> header_{};
    std::size_t header_bytes_ = 0;
    bool in_payload_ = false;
    bool final_ = false;
    unsigned opcode_ = 0;
    std::uint64_t remaining_ = 0;
    std::array<unsigned char, 4> mask_{};
    std::size_t mask_at_ = 0;
    bool in_message_ = false;
    std::string message_;
    std::size_t chars_ = 0;
    std::string control_;
    Utf8Decoder utf8_;
    bool stopped_ = false;
};

// The server's frames are never masked and carry their length in the fewest bytes.
std::size_t FrameHeaderBytes(std::size_t payload);
std::string TextFrame(std::string_view utf8);
// The reason is cut to fit a control frame, between characters.
std::string CloseFrame(std::uint16_t code, std::string_view reason);
// The payload is a ping's, which the reader keeps within a control frame; longer is cut.
std::string PongFrame(std::string_view payload);

// Lines the room sends, in Windows-1252 and each ending in CR LF, as one text frame each in UTF-8
// without the line end. A last line without one is framed too. When `starts` is given it is set to
// each line's (offset in `lines`, offset of its frame in the result), so that a point where a line
// starts maps to where its frame starts.
std::string LinesAsTextFrames(std::string_view lines, std::vector<std::pair<std::size_t, std::size_t>>* starts);

}  // namespace velmora::web
