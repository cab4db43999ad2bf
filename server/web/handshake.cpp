/*
 * Checks an HTTP request as a WebSocket opening handshake and builds the reply. CheckUpgrade
 * refuses with a plain-text HTTP response for the first rule the request breaks, or returns the
 * 101 reply carrying the accept key. OriginAllowed compares a browser's Origin, once normalised,
 * with the server's own scheme and Host or with the configured extra origins. The
 * forwarded-address helpers take the last X-Forwarded-For hop and sort it into IPv4, IPv6 or
 * unreadable. RefusalLine gives the text to show a member refused for the last two.
 */
#include "handshake.h"

#include <asio/ip/address.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace velmora::web {

namespace {

// The fixed string the handshake appends to the client's key before hashing. The reply only
// matches what the client computes if this is exact.
constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::string_view kVersion = "13";
constexpr char kTextType[] = "text/plain; charset=utf-8";
// A key is 16 bytes, which base64 writes as 22 characters and "==".
constexpr std::size_t kKeyChars = 22;
constexpr std::string_view kKeyPadding = "==";
constexpr std::size_t kPortDigitsMax = 5;

bool HasToken(const HttpRequest& request, std::string_view name, std::string_view token)
{
    const auto list = FieldList(request, name);
    return std::any_of(list.begin(), list.end(), [&](std::string_view element) { return SameNoCase(element, token); });
}

bool IsBase64Char(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
}

bool IsKey(std::string_view key)
{
    // For example, a 24-character key ending in "==" whose first 22 characters are letters,
    // digits, '+' or '/' passes. Any other length or padding fails.
    return key.size() == kKeyChars + kKeyPadding.size() && key.substr(kKeyChars) == kKeyPadding
        && std::all_of(key.begin(), key.begin() + kKeyChars, IsBase64Char);
}

// The field's one value: a field that must not repeat and does is as bad as a missing one.
std::optional<std::string_view> Single(const HttpRequest& request, std::string_view name)
{
    const auto values = FieldValues(request, name);
    if (values.size() != 1)
        return std::nullopt;
    return values.front();
}

Upgrade Refusal(int status, std::string_view reason, std::string_view body, std::string_view extra_fields = {})
{
    const std::string line = std::to_string(status) + " " + std::string(reason);
    return {false, status, HttpResponse(line, kTextType, body, extra_fields)};
}

std::string Lower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// A bracketed host is an IPv6 literal, so only hex digits, ':' and '.' (for an embedded IPv4 tail)
// are accepted. A plain host takes letters, digits, '-', '.' and '_'.
bool IsHostChar(char c, bool bracketed)
{
    if (bracketed)
        return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

// "host" or "host:port" in lower case without the default port; nothing when it is not one, as
// with userinfo, a path or a port out of range.
std::optional<std::string> NormalAuthority(std::string_view authority, unsigned default_port)
{
    const bool bracketed = !authority.empty() && authority.front() == '[';
    const std::size_t host_end = bracketed ? authority.find(']') : authority.find(':');
    if (bracketed && host_end == std::string_view::npos)
        return std::nullopt;
    const std::string_view host = bracketed ? authority.substr(1, host_end - 1) : authority.substr(0, host_end);
    // For a bracketed host, rest starts just past ']'. Otherwise it starts at the ':'. With no
    // colon, host_end is npos and min() clamps it to the end, which leaves rest empty.
    std::string_view rest = authority.substr(std::min(authority.size(), host_end + (bracketed ? 1 : 0)));
    if (host.empty() || !std::all_of(host.begin(), host.end(), [&](char c) { return IsHostChar(c, bracketed); }))
        return std::nullopt;
    // The brackets stay in the output so that an IPv6 host and its port remain apart.
    std::string out = Lower(bracketed ? authority.substr(0, host_end + 1) : host);
    if (rest.empty())
        return out;
    if (rest.front() != ':')
        return std::nullopt;
    rest.remove_prefix(1);
    const bool digits = std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
    // The five-digit cap keeps stoul from overflowing. An empty port, as in "host:", is refused.
    // 99999 passes here but fails the range check below.
    if (rest.empty() || rest.size() > kPortDigitsMax || !digits)
        return std::nullopt;
    const unsigned port = static_cast<unsigned>(std::stoul(std::string(rest)));
    if (port > 0xFFFF)
        return std::nullopt;
    // For example, "Example.COM:443" with default 443 gives "example.com", while "[::1]:8080" with
    // default 80 gives "[::1]:8080".
    return port == default_port ? out : out + ":" + std::to_string(port);
}

// "scheme://host[:port]" as a browser writes an origin (RFC 6454, section 6.2).
std::optional<std::string> NormalOrigin(std::string_view origin)
{
    const std::size_t separator = origin.find("://");
    if (separator == std::string_view::npos)
        return std::nullopt;
    const std::string scheme = Lower(origin.substr(0, separator));
    if (scheme != "http" && scheme != "https")
        return std::nullopt;
    const auto authority = NormalAuthority(origin.substr(separator + 3), scheme == "http" ? 80 : 443);
    if (!authority)
        return std::nullopt;
    return scheme + "://" + *authority;
}

}  // namespace

std::string AcceptKey(std::string_view client_key)
{
    // The SHA-1 digest of key plus GUID is base64-encoded by EVP_EncodeBlock, which for 20 bytes
    // gives 28 characters. The buffer fits the largest digest plus the terminator EVP_EncodeBlock
    // writes.
    const std::string keyed = std::string(client_key) + std::string(kGuid);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned digest_size = 0;
    EVP_Digest(keyed.data(), keyed.size(), digest.data(), &digest_size, EVP_sha1(), nullptr);
    std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> encoded{};
    const int encoded_size = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(digest_size));
    return std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(encoded_size));
}

std::string HttpResponse(std::string_view status, std::string_view type, std::string_view body,
    std::string_view extra_fields)
{
    // Every response closes the connection. Each extra field must end in CRLF, because a single
    // bare CRLF follows them to end the header.
    std::string response = "HTTP/1.1 ";
    response.append(status).append("\r\nContent-Type: ").append(type);
    response += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n";
    response.append(extra_fields).append("\r\n").append(body);
    return response;
}

// The checks run in a fixed order and the first failure decides the answer: 405 for a method other
// than GET, 426 (naming version 13) for a wrong or missing version, and 400 for everything else.
Upgrade CheckUpgrade(const HttpRequest& request)
{
    if (request.method != "GET")
        return Refusal(405, "Method Not Allowed", "Only GET is served here.\n", "Allow: GET\r\n");
    if (request.version != "HTTP/1.1")
        return Refusal(400, "Bad Request", "WebSocket connections need HTTP/1.1.\n");
    if (!Single(request, "Host"))
        return Refusal(400, "Bad Request", "The request needs one Host field.\n");
    if (!HasToken(request, "Upgrade", "websocket"))
        return Refusal(400, "Bad Request", "This address takes WebSocket connections only.\n");
    if (!HasToken(request, "Connection", "upgrade"))
        return Refusal(400, "Bad Request", "The request asks for WebSocket but not to upgrade the connection.\n");
    // Single gives nothing when the field is missing or repeated, and an empty optional never
    // equals "13", so both cases get the 426.
    if (Single(request, "Sec-WebSocket-Version") != kVersion)
        return Refusal(426, "Upgrade Required", "This server speaks WebSocket version 13.\n",
            "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n");
    const auto key = Single(request, "Sec-WebSocket-Key");
    if (!key || !IsKey(*key))
        return Refusal(400, "Bad Request", "The Sec-WebSocket-Key is not 16 bytes in base64.\n");
    return {true, 101,
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
            + AcceptKey(*key) + "\r\n\r\n"};
}

bool OriginAllowed(std::string_view origin, std::string_view host, std::string_view scheme,
    const std::vector<std::string>& extra_origins)
{
    // A request without Origin passes; only an Origin that is present is checked.
    if (origin.empty())
        return true;
    const auto normal = NormalOrigin(origin);
    if (!normal)
        return false;
    if (normal == NormalOrigin(std::string(scheme) + "://" + std::string(host)))
        return true;
    return std::any_of(extra_origins.begin(), extra_origins.end(),
        [&](const std::string& extra) { return normal == NormalOrigin(extra); });
}

bool IsOrigin(std::string_view text)
{
    return NormalOrigin(text).has_value();
}

std::optional<std::string> LastForwardedFor(const HttpRequest& request)
{
    // Repeated fields and comma lists come back as one list. The last element is the hop appended
    // by the nearest proxy.
    const auto hops = FieldList(request, "X-Forwarded-For");
    if (hops.empty())
        return std::nullopt;
    return std::string(hops.back());
}

ForwardedAddress ParseForwardedAddress(std::string_view text)
{
    asio::error_code error;
    const asio::ip::address address = asio::ip::make_address(std::string(text), error);
    if (error)
        return {};
    if (address.is_v4())
        return {ForwardedAddress::Kind::IPv4, address.to_v4()};
    if (address.to_v6().is_v4_mapped())
        return {ForwardedAddress::Kind::IPv4, asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6())};
    // Other IPv6 addresses keep only their kind, not the address.
    return {ForwardedAddress::Kind::IPv6, {}};
}

const char* RefusalLine(ForwardedAddress::Kind kind)
{
    switch (kind) {
    case ForwardedAddress::Kind::IPv4:
        break;
    case ForwardedAddress::Kind::IPv6:
        return "This room takes members from IPv4 addresses only, and yours is IPv6.";
    case ForwardedAddress::Kind::Garbage:
        return "The proxy in front of this room did not say where you connect from.";
    }
    // IPv4 needs no refusal line, so that case and any value outside the switch return the empty
    // string.
    return "";
}

}  // namespace velmora::web
