/*
 * Reads the head of an HTTP request out of the bytes received so far, and looks up its fields for
 * the door. ParseHttpRequest cuts the head into lines with HeadLines, within kWebRequestMaxBytes,
 * then checks the request line and each field line in turn, stopping at the first fault with a
 * reason for the log. The request owns copies of its strings, while FieldValues and FieldList
 * return views into them, so those views live only as long as the request.
 */
#include "http_request.h"

#include "server_limits.h"

#include <algorithm>
#include <optional>

namespace velmora::web {

namespace {

bool IsTokenChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
        || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenChar);
}

bool IsVisible(std::string_view text)
{
    // A byte past ASCII fails either way: where char is signed it is negative and not above a
    // space, and where it is unsigned it is not below 0x7F.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7F; });
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Visible ASCII, blanks and bytes past ASCII; no control byte, a bare CR among them.
bool IsFieldValue(std::string_view text)
{
    // The cast makes bytes past ASCII count as above a space even where char is signed, so UTF-8
    // or Windows-1252 text passes; an empty value passes too.
    return std::all_of(text.begin(), text.end(),
        [](char c) { return IsBlank(c) || (static_cast<unsigned char>(c) > ' ' && c != 0x7F); });
}

std::string_view Trimmed(std::string_view text)
{
    // Only spaces and tabs are trimmed, so a CR inside a value stays there and IsFieldValue
    // refuses it.
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

HttpParse Refused(HttpParse::Result result, std::string why)
{
    HttpParse parse;
    parse.result = result;
    parse.why = std::move(why);
    return parse;
}

// The head's lines without their ends and the bytes they took, or nothing while the empty line
// has not come. Empty lines before the request line are skipped (RFC 9112, section 2.2).
std::optional<std::vector<std::string_view>> HeadLines(std::string_view window, std::size_t& head_bytes)
{
    std::vector<std::string_view> lines;
    // For CR LF, then GET / HTTP/1.1 CR LF, Host: a CR LF and CR LF, the leading empty line is
    // skipped, two lines come back, and head_bytes is 2 + 16 + 9 + 2 = 29, the index just past the
    // last LF.
    for (std::size_t at = 0;;) {
        const std::size_t end = window.find('\n', at);
        if (end == std::string_view::npos)
            return std::nullopt;
        std::string_view line = window.substr(at, end - at);
        // Only one CR right before the LF is stripped; a CR anywhere else stays in the line for
        // the later checks to refuse.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        at = end + 1;
        if (!line.empty()) {
            lines.push_back(line);
        } else if (!lines.empty()) {
            head_bytes = at;
            return lines;
        }
    }
}

bool ParseRequestLine(std::string_view line, HttpRequest& request)
{
    // Exactly two spaces must split the line: GET, two spaces, then / HTTP/1.1 gives an empty
    // target, which IsVisible refuses, and a third space anywhere refuses the line.
    const std::size_t first = line.find(' ');
    const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos)
        return false;
    request.method = std::string(line.substr(0, first));
    request.target = std::string(line.substr(first + 1, second - first - 1));
    request.version = std::string(line.substr(second + 1));
    return IsToken(request.method) && IsVisible(request.target);
}

// Empty when the line is a good field, else what is wrong with it.
std::string ParseField(std::string_view line, HttpRequest& request)
{
    // Lines from HeadLines are never empty, so front() is defined here.
    if (IsBlank(line.front()))
        return "obsolete line folding";
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return "a field line without a colon";
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = Trimmed(line.substr(colon + 1));
    // The name is everything before the first colon, untrimmed, so Host : a fails, since a space
    // is no token character.
    if (!IsToken(name))
        return "a field name that is not a token";
    if (!IsFieldValue(value))
        return "a control byte in a field value";
    request.fields.push_back({std::string(name), std::string(value)});
    return {};
}

}  // namespace

HttpParse ParseHttpRequest(std::string_view received)
{
    HttpParse parse;
    // Only the first kWebRequestMaxBytes bytes are searched: if they hold no empty line, more
    // bytes cannot make a head that fits, so the result is TooLarge once that many have come, and
    // NeedMore before.
    const auto lines = HeadLines(received.substr(0, kWebRequestMaxBytes), parse.head_bytes);
    if (!lines) {
        if (received.size() < kWebRequestMaxBytes)
            return parse;
        return Refused(HttpParse::Result::TooLarge, "a head longer than " + std::to_string(kWebRequestMaxBytes) + " bytes");
    }
    // HeadLines returns at least the request line, so the subtraction cannot wrap.
    if (lines->size() - 1 > kWebRequestMaxFields)
        return Refused(HttpParse::Result::TooLarge, "more than " + std::to_string(kWebRequestMaxFields) + " fields");
    if (!ParseRequestLine(lines->front(), parse.request))
        return Refused(HttpParse::Result::Bad, "a request line that is not a method, a target and a version");
    if (parse.request.version != "HTTP/1.1" && parse.request.version != "HTTP/1.0")
        return Refused(HttpParse::Result::Bad, "a version that is not HTTP/1.0 or HTTP/1.1");
    for (std::size_t i = 1; i < lines->size(); ++i) {
        std::string why = ParseField((*lines)[i], parse.request);
        if (!why.empty())
            return Refused(HttpParse::Result::Bad, std::move(why));
    }
    parse.result = HttpParse::Result::Request;
    return parse;
}

bool SameNoCase(std::string_view a, std::string_view b)
{
    // Only ASCII letters fold; bytes past ASCII must match exactly.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

std::vector<std::string_view> FieldValues(const HttpRequest& request, std::string_view name)
{
    std::vector<std::string_view> values;
    for (const HttpField& field : request.fields) {
        if (SameNoCase(field.name, name))
            values.emplace_back(field.value);
    }
    return values;
}

std::vector<std::string_view> FieldList(const HttpRequest& request, std::string_view name)
{
    std::vector<std::string_view> elements;
    for (std::string_view value : FieldValues(request, name)) {
        // A value a,,b gives a, an empty element and b; a value without a comma gives itself
        // trimmed.
        for (std::size_t comma = value.find(','); comma != std::string_view::npos; comma = value.find(',')) {
            elements.push_back(Trimmed(value.substr(0, comma)));
            value.remove_prefix(comma + 1);
        }
        elements.push_back(Trimmed(value));
    }
    return elements;
}

}  // namespace velmora::web
