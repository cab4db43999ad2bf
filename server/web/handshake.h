// The WebSocket opening handshake (RFC 6455, section 4) on the server's side, and what the web door
// reads of a request before it lets a browser in: its Origin and, behind a proxy, its address.
#pragma once

#include "http_request.h"

#include <asio/ip/address_v4.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::web {

// base64(SHA-1(key + the protocol's GUID)): what proves to the browser that the server read its key.
std::string AcceptKey(std::string_view client_key);

struct Upgrade {
    bool accepted = false;  // the response is 101: frames follow it
    int status = 0;
    std::string response;  // the whole response to send
};

// For a request to the WebSocket endpoint: 101 with the accept key, or 400, 405 or 426 with a
// short text saying why.
Upgrade CheckUpgrade(const HttpRequest& request);

// A whole response, status line to body, after which the door closes the connection.
// `extra_fields` are whole lines, each ending in CR LF.
std::string HttpResponse(std::string_view status, std::string_view type, std::string_view body,
    std::string_view extra_fields = {});

// Whether a browser's Origin may open a connection to this door, reached at `scheme`://`host` (the
// Host field): it must be that origin or one of `extra_origins`, compared in lower case with a
// default port left out. An empty Origin means none, which comes from no browser and is let in, as
// a program can send any Origin it likes; "null" is never let in.
bool OriginAllowed(std::string_view origin, std::string_view host, std::string_view scheme,
    const std::vector<std::string>& extra_origins);

// Whether `text` is an origin as a browser writes one: http or https, a host, perhaps a port.
bool IsOrigin(std::string_view text);

// The last address in the X-Forwarded-For fields, the one the nearest proxy added; nothing when
// there are none.
std::optional<std::string> LastForwardedFor(const HttpRequest& request);

struct ForwardedAddress {
    enum class Kind { IPv4, IPv6, Garbage };
    Kind kind = Kind::Garbage;
    asio::ip::address_v4 address;  // IPv4 only
};

// IPv4, IPv4 mapped into IPv6 taken as IPv4; other IPv6 addresses are refused, as the room keeps
// its budgets and bans by IPv4 address.
ForwardedAddress ParseForwardedAddress(std::string_view text);

// What a member whose forwarded address is not IPv4 is told, in one line short enough to be the
// reason of a close frame too: the page shows that reason.
const char* RefusalLine(ForwardedAddress::Kind kind);

}  // namespace velmora::web
