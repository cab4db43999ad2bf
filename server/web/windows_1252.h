// The room's text is Windows-1252 and a browser's is UTF-8: the conversion between them as browsers
// do it (the WHATWG Encoding Standard's windows-1252), so that a web member and a Windows-client
// member see the same characters.
#pragma once

#include <string>
#include <string_view>

namespace velmora::web {

// Each character that Windows-1252 holds becomes its byte; any other, and any byte outside a
// well-formed UTF-8 character, becomes '?'.
std::string Utf8ToWindows1252(std::string_view utf8);

// Every byte is one character, 0x81, 0x8D, 0x8F, 0x90 and 0x9D the C1 controls of those numbers.
std::string Windows1252ToUtf8(std::string_view bytes);

}  // namespace velmora::web
