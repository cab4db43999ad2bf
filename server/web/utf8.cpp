/*
 * Decodes UTF-8 a byte at a time, keeping the bits gathered so far, how many continuation bytes
 * are still due and the range the next must fall in. IsUtf8 runs every byte of a text through it;
 * AppendUtf8 encodes a code point back.
 */
#include "utf8.h"

namespace velmora::web {

namespace {

constexpr unsigned char kContinuationLow = 0x80;
constexpr unsigned char kContinuationHigh = 0xBF;

}  // namespace

// The second byte's range after E0, ED, F0 and F4 is narrower: that is what keeps out overlong
// forms, surrogates and code points past U+10FFFF (Unicode's table of well-formed sequences).
Utf8Decoder::Step Utf8Decoder::start(unsigned char byte)
{
    // Reset at each start, so a narrowed range left from an earlier sequence never applies.
    low_ = kContinuationLow;
    high_ = kContinuationHigh;
    if (byte < 0x80) {
        code_point_ = byte;
        return Step::Char;
    }
    // C0 and C1 are left out: they could only start two-byte forms of code points below 0x80.
    if (byte >= 0xC2 && byte <= 0xDF) {
        needed_ = 1;
        code_point_ = byte & 0x1F;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
        needed_ = 2;
        code_point_ = byte & 0x0F;
        // E0 9F BF would decode to 0x7FF, which fits in two bytes, so after E0 the second byte
        // starts at A0.
        low_ = byte == 0xE0 ? 0xA0 : kContinuationLow;
        high_ = byte == 0xED ? 0x9F : kContinuationHigh;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
        needed_ = 3;
        code_point_ = byte & 0x07;
        low_ = byte == 0xF0 ? 0x90 : kContinuationLow;
        high_ = byte == 0xF4 ? 0x8F : kContinuationHigh;
    } else {
        return Step::Bad;
    }
    return Step::More;
}

Utf8Decoder::Step Utf8Decoder::take(unsigned char byte)
{
    if (needed_ == 0)
        return start(byte);
    // needed_ goes back to 0, so the byte after this one starts a new sequence.
    if (byte < low_ || byte > high_) {
        needed_ = 0;
        return Step::Bad;
    }
    low_ = kContinuationLow;
    high_ = kContinuationHigh;
    // C3 A9: 0x03 shifted left 6 is 0xC0, or 0x29 gives U+00E9.
    code_point_ = (code_point_ << 6) | (byte & 0x3F);
    return --needed_ == 0 ? Step::Char : Step::More;
}

bool IsUtf8(std::string_view text)
{
    Utf8Decoder decoder;
    for (const char c : text) {
        if (decoder.take(static_cast<unsigned char>(c)) == Utf8Decoder::Step::Bad)
            return false;
    }
    // A text that ends partway through a sequence is refused.
    return decoder.at_boundary();
}

void AppendUtf8(std::string& out, char32_t code_point)
{
    if (code_point < 0x80) {
        out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
        // U+20AC gives E2, then 0x80 | 0x02 = 82, then 0x80 | 0x2C = AC.
        out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
}

}  // namespace velmora::web
