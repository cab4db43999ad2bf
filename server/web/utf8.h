// UTF-8 read a byte at a time by RFC 3629's rules: no overlong forms, no surrogates, nothing past
// U+10FFFF. The frame reader checks text with it as it arrives, so that a character split between
// two fragments passes; the conversion to Windows-1252 decodes with it.
#pragma once

#include <string>
#include <string_view>

namespace velmora::web {

class Utf8Decoder {
public:
    enum class Step { More, Char, Bad };

    // Char when `byte` ends a character (code_point() holds it). Bad ends the sequence the byte was
    // in; the decoder starts afresh after it.
    Step take(unsigned char byte);
    char32_t code_point() const { return code_point_; }
    // True between characters, where a text may end.
    bool at_boundary() const { return needed_ == 0; }

private:
    Step start(unsigned char byte);

    char32_t code_point_ = 0;
    int needed_ = 0;
    unsigned char low_ = 0x80;
    unsigned char high_ = 0xBF;
};

bool IsUtf8(std::string_view text);

void AppendUtf8(std::string& out, char32_t code_point);

}  // namespace velmora::web
