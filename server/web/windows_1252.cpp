/*
 * Converts text between the room's single-byte encoding and UTF-8, one character at a time.
 * Windows1252ToUtf8 maps each byte through CodePoint and appends the result as UTF-8.
 * Utf8ToWindows1252 feeds bytes to a Utf8Decoder and maps each finished code point back through
 * Byte, writing '?' for characters with no byte and for malformed input. Both directions read the
 * same kMapped table, so a byte that is turned into UTF-8 and back comes back as itself.
 */
#include "windows_1252.h"

#include "utf8.h"

#include <algorithm>
#include <iterator>

namespace velmora::web {

namespace {

// The code points of bytes 0x80-0x9F, the only bytes that are not their own (the WHATWG index
// index-windows-1252).
constexpr char32_t kMapped[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};
constexpr unsigned char kFirstMapped = 0x80;
constexpr char kUnheld = '?';

// Only bytes 0x80 to 0x9F index the table, for example 0x85 reads kMapped[5]. Every other byte is
// its own code point.
char32_t CodePoint(unsigned char byte)
{
    const bool mapped = byte >= kFirstMapped && byte < kFirstMapped + std::size(kMapped);
    return mapped ? kMapped[byte - kFirstMapped] : byte;
}

// Code points below 0x80 and from 0xA0 to 0xFF are their own byte. Any other code point is
// searched for among the 32 table entries, and the index found is added to 0x80, so index 3 gives
// byte 0x83.
char Byte(char32_t code_point)
{
    if (code_point < 0x80 || (code_point >= 0xA0 && code_point <= 0xFF))
        return static_cast<char>(code_point);
    const auto found = std::find(std::begin(kMapped), std::end(kMapped), code_point);
    if (found == std::end(kMapped))
        return kUnheld;
    return static_cast<char>(kFirstMapped + (found - std::begin(kMapped)));
}

}  // namespace

std::string Utf8ToWindows1252(std::string_view utf8)
{
    std::string out;
    out.reserve(utf8.size());
    Utf8Decoder decoder;
    for (std::size_t at = 0; at < utf8.size(); ++at) {
        // This is read before take() changes the decoder, because only a byte that arrived in the
        // middle of a character should be read a second time.
        const bool inside = !decoder.at_boundary();
        switch (decoder.take(static_cast<unsigned char>(utf8[at]))) {
        case Utf8Decoder::Step::Char:
            out.push_back(Byte(decoder.code_point()));
            break;
        case Utf8Decoder::Step::Bad:
            out.push_back(kUnheld);
            // A byte that cut a character short may start the next one.
            if (inside)
                --at;
            break;
        case Utf8Decoder::Step::More:
            break;
        }
    }
    // Input that ends partway through a character adds one '?' for the unfinished character.
    if (!decoder.at_boundary())
        out.push_back(kUnheld);
    return out;
}

std::string Windows1252ToUtf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (const char byte : bytes)
        AppendUtf8(out, CodePoint(static_cast<unsigned char>(byte)));
    return out;
}

}  // namespace velmora::web
