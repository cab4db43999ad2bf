/*
 * Reads a browser's WebSocket frames one byte stream at a time, and writes the server's own
 * frames. FrameReader gathers a header byte by byte: read_start judges its first two bytes,
 * read_length judges the declared length, and take_payload unmasks the payload and, for text,
 * checks its UTF-8 and counts its characters. end_frame then turns each finished frame into an
 * event, joining continuation frames into one message through state kept across frames. The first
 * fault stops the reader for good and returns a Fail event carrying its close code. The writers
 * build single final frames without a mask, as a server's frames are sent.
 */
#include "websocket_frames.h"

#include "server_limits.h"
#include "windows_1252.h"

#include <algorithm>
#include <utility>

namespace velmora::web {

namespace {

constexpr unsigned kContinuation = 0x0;
constexpr unsigned kText = 0x1;
constexpr unsigned kBinary = 0x2;
constexpr unsigned kClose = 0x8;
constexpr unsigned kPing = 0x9;
constexpr unsigned kPong = 0xA;

constexpr unsigned char kFinal = 0x80;
constexpr unsigned char kReserved = 0x70;
constexpr unsigned char kOpcode = 0x0F;
constexpr unsigned char kMasked = 0x80;
constexpr unsigned char kShortLength = 0x7F;
constexpr unsigned kLength16 = 126;
constexpr unsigned kLength64 = 127;
constexpr std::size_t kMaskBytes = 4;

// RFC 6455 limits a control frame's payload to 125 bytes, so a close reason gets 123 bytes after
// its 2-byte code.
constexpr std::size_t kControlMaxPayload = 125;
constexpr std::size_t kCloseCodeBytes = 2;
constexpr std::size_t kCloseReasonMaxBytes = kControlMaxPayload - kCloseCodeBytes;

bool IsControl(unsigned opcode)
{
    // Opcodes above kPong never get this far, because read_start rejects them first.
    return opcode >= kClose;
}

std::size_t LengthBytes(unsigned short_length)
{
    // A 7-bit length of 126 means a 16-bit length follows, and 127 means a 64-bit one.
    return short_length == kLength64 ? 8 : short_length == kLength16 ? 2 : 0;
}

// RFC 6455, section 7.4: the codes defined for an endpoint to send, the ones IANA registered
// since (1012-1014), and those for libraries and applications (3000-4999).
bool SendableCloseCode(std::uint16_t code)
{
    // Also used to judge the codes a browser sends.
    if (code >= 3000 && code <= 4999)
        return true;
    return code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006;
}

void AppendHeader(std::string& out, unsigned opcode, std::size_t payload)
{
    out.push_back(static_cast<char>(kFinal | opcode));
    // The length is written big-endian. For example, a 300-byte payload has a 4-byte header: the
    // second byte is 126, followed by 0x01 0x2C.
    const std::size_t length_bytes = FrameHeaderBytes(payload) - 2;
    out.push_back(static_cast<char>(length_bytes == 0 ? payload : length_bytes == 2 ? kLength16 : kLength64));
    for (std::size_t i = length_bytes; i > 0; --i)
        out.push_back(static_cast<char>(static_cast<std::uint64_t>(payload) >> (8 * (i - 1))));
}

void AppendFrame(std::string& out, unsigned opcode, std::string_view payload)
{
    AppendHeader(out, opcode, payload.size());
    out.append(payload);
}

// The longest start of `text` within `most` bytes that does not end inside a character.
std::string_view CutBetweenCharacters(std::string_view text, std::size_t most)
{
    if (text.size() <= most)
        return text;
    std::size_t end = most;
    // The byte at end is the first one cut off. Stepping back while it is a continuation byte
    // (10xxxxxx) lands the cut before a lead byte. For example, "abé" (61 62 C3 A9) with most 3
    // becomes "ab".
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

}  // namespace

WebEvent FrameReader::next(std::string_view& input)
{
    // One call may finish a header and then need the payload that follows it in the same input,
    // hence the loop.
    while (!stopped_ && !input.empty()) {
        WebEvent event = in_payload_ ? take_payload(input) : take_header(input);
        if (event.kind != WebEvent::Kind::NeedMore)
            return event;
    }
    if (stopped_)
        input = {};
    return {};
}

std::size_t FrameReader::header_size() const
{
    // Until the second byte is known, the full size cannot be computed. For example, a second byte
    // of 0x80|126 gives 2 + 2 + 4 = 8.
    if (header_bytes_ < 2)
        return 2;
    const bool masked = (header_[1] & kMasked) != 0;
    return 2 + LengthBytes(header_[1] & kShortLength) + (masked ? kMaskBytes : 0);
}

WebEvent FrameReader::take_header(std::string_view& input)
{
    // The header is taken one byte at a time, so its size is known once the second byte has
    // arrived.
    while (header_bytes_ < header_size() && !input.empty()) {
        header_[header_bytes_++] = static_cast<unsigned char>(input.front());
        input.remove_prefix(1);
        if (header_bytes_ == 2) {
            WebEvent fault = read_start();
            if (fault.kind == WebEvent::Kind::Fail)
                return fault;
        }
    }
    if (header_bytes_ < header_size())
        return {};
    WebEvent fault = read_length();
    if (fault.kind == WebEvent::Kind::Fail)
        return fault;
    // read_start has ensured every frame is masked, so the mask is always the header's last four
    // bytes.
    std::copy_n(header_.begin() + header_bytes_ - kMaskBytes, kMaskBytes, mask_.begin());
    header_bytes_ = 0;
    in_payload_ = true;
    mask_at_ = 0;
    control_.clear();
    // Only a text frame starts a message. A continuation keeps message_, chars_ and the decoder's
    // state, so a character split across frames still decodes.
    if (opcode_ == kText) {
        in_message_ = true;
        message_.clear();
        chars_ = 0;
        utf8_ = {};
    }
    // A frame with an empty payload, such as an empty ping, is complete already.
    return remaining_ == 0 ? end_frame() : WebEvent{};
}

// Reads what the first two bytes of a header tell: a Fail when they break a rule.
WebEvent FrameReader::read_start()
{
    final_ = (header_[0] & kFinal) != 0;
    opcode_ = header_[0] & kOpcode;
    const unsigned short_length = header_[1] & kShortLength;
    if ((header_[0] & kReserved) != 0)
        return fail(kCloseProtocolError, "reserved bits set");
    if ((header_[1] & kMasked) == 0)
        return fail(kCloseProtocolError, "a frame not masked");
    // Opcodes 3 to 7 and 11 to 15 are rejected.
    if (opcode_ > kPong || (opcode_ > kBinary && opcode_ < kClose))
        return fail(kCloseProtocolError, "an unknown opcode");
    if (IsControl(opcode_) && !final_)
        return fail(kCloseProtocolError, "a control frame in fragments");
    if (IsControl(opcode_) && short_length > kControlMaxPayload)
        return fail(kCloseProtocolError, "a control frame longer than 125 bytes");
    if (opcode_ == kContinuation && !in_message_)
        return fail(kCloseProtocolError, "a continuation of no message");
    if ((opcode_ == kText || opcode_ == kBinary) && in_message_)
        return fail(kCloseProtocolError, "a message inside another");
    // A binary frame is structurally valid, so it is refused with its own close code rather than
    // as a protocol error.
    if (opcode_ == kBinary)
        return fail(kCloseUnacceptable, "a binary message: text only");
    return {};
}

// Reads the declared length and judges it before any of the payload is read.
WebEvent FrameReader::read_length()
{
    const std::size_t length_bytes = LengthBytes(header_[1] & kShortLength);
    remaining_ = length_bytes == 0 ? header_[1] & kShortLength : 0;
    for (std::size_t i = 0; i < length_bytes; ++i)
        remaining_ = (remaining_ << 8) | header_[2 + i];
    // RFC 6455 requires the top bit of a 64-bit length to be zero.
    if (remaining_ >> 63 != 0)
        return fail(kCloseProtocolError, "a length with its top bit set");
    // Compares against the room still left in the message, counting earlier fragments, so the sum
    // cannot overflow. Control frames are already capped at 125 bytes.
    if (!IsControl(opcode_) && remaining_ > kWebMessageMaxBytes - message_.size())
        return fail(kCloseTooBig, "a message longer than " + std::to_string(kWebMessageMaxBytes) + " bytes");
    return {};
}

WebEvent FrameReader::take_payload(std::string_view& input)
{
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input.size()));
    std::string& payload = IsControl(opcode_) ? control_ : message_;
    for (std::size_t i = 0; i < take; ++i) {
        // mask_at_ carries on across calls, so a payload split between reads is unmasked
        // correctly.
        const auto byte = static_cast<unsigned char>(input[i] ^ mask_[mask_at_++ % kMaskBytes]);
        if (!IsControl(opcode_)) {
            const Utf8Decoder::Step step = utf8_.take(byte);
            // The first bad byte fails the message, before the payload is all read.
            if (step == Utf8Decoder::Step::Bad)
                return fail(kCloseNotUtf8, "a text message not in UTF-8");
            if (step == Utf8Decoder::Step::Char && ++chars_ > kWebMessageMaxChars)
                return fail(kCloseTooBig, "a message longer than " + std::to_string(kWebMessageMaxChars) + " characters");
        }
        payload.push_back(static_cast<char>(byte));
    }
    input.remove_prefix(take);
    remaining_ -= take;
    return remaining_ == 0 ? end_frame() : WebEvent{};
}

WebEvent FrameReader::end_frame()
{
    in_payload_ = false;
    switch (opcode_) {
    case kPing:
        return {WebEvent::Kind::Ping, std::exchange(control_, {})};
    case kPong:
        return {WebEvent::Kind::Pong, std::exchange(control_, {})};
    case kClose:
        return close_event();
    default:
        break;
    }
    // A text frame that is not final adds to the message but yields no event yet.
    if (!final_)
        return {};
    // A message that ends in the middle of a character is not valid UTF-8.
    if (!utf8_.at_boundary())
        return fail(kCloseNotUtf8, "a text message not in UTF-8");
    in_message_ = false;
    WebEvent event{WebEvent::Kind::Text, std::move(message_)};
    message_.clear();
    return event;
}

WebEvent FrameReader::close_event()
{
    // A close payload, when present, must hold at least a 2-byte code.
    if (control_.size() == 1)
        return fail(kCloseProtocolError, "a close frame of one byte");
    // Nothing after a close is read.
    stopped_ = true;
    if (control_.empty())
        return {WebEvent::Kind::Close, {}, kCloseNoCode};
    const auto code = static_cast<std::uint16_t>(
        (static_cast<unsigned char>(control_[0]) << 8) | static_cast<unsigned char>(control_[1]));
    if (!SendableCloseCode(code))
        return fail(kCloseProtocolError, "a close code no endpoint sends");
    const std::string_view reason = std::string_view(control_).substr(kCloseCodeBytes);
    if (!IsUtf8(reason))
        return fail(kCloseNotUtf8, "a close reason not in UTF-8");
    return {WebEvent::Kind::Close, std::string(reason), code};
}

WebEvent FrameReader::fail(std::uint16_t code, std::string why)
{
    stopped_ = true;
    return {WebEvent::Kind::Fail, std::move(why), code};
}

std::size_t FrameHeaderBytes(std::size_t payload)
{
    // For example, 125 bytes fit the 2-byte header, 126 to 65535 need 4, and anything longer needs
    // 10.
    if (payload <= kControlMaxPayload)
        return 2;
    return payload <= 0xFFFF ? 4 : 10;
}

std::string TextFrame(std::string_view utf8)
{
    std::string out;
    AppendFrame(out, kText, utf8);
    return out;
}

std::string CloseFrame(std::uint16_t code, std::string_view reason)
{
    // The code goes big-endian in front, and the reason is cut at a character boundary so the
    // frame stays within 125 bytes.
    std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    payload.append(CutBetweenCharacters(reason, kCloseReasonMaxBytes));
    std::string out;
    AppendFrame(out, kClose, payload);
    return out;
}

std::string PongFrame(std::string_view payload)
{
    std::string out;
    // Echoes the ping's payload, kept within a control frame's limit.
    AppendFrame(out, kPong, payload.substr(0, kControlMaxPayload));
    return out;
}

std::string LinesAsTextFrames(std::string_view lines, std::vector<std::pair<std::size_t, std::size_t>>* starts)
{
    if (starts)
        starts->clear();
    std::string out;
    for (std::size_t at = 0; at < lines.size();) {
        // A last line without kLineEnd is still framed; a trailing kLineEnd adds no empty frame,
        // since at then reaches the end. Two line ends in a row give an empty frame.
        const std::size_t end = std::min(lines.find(kLineEnd, at), lines.size());
        if (starts)
            starts->emplace_back(at, out.size());
        // Each line becomes its own final text frame, converted from Windows-1252 to UTF-8.
        AppendFrame(out, kText, Windows1252ToUtf8(lines.substr(at, end - at)));
        at = end + kLineEndBytes;
    }
    return out;
}

}  // namespace velmora::web
