// The head of an HTTP/1.1 request (RFC 9112): the request line and the header fields up to the
// empty line, read strictly, since the web door faces anyone. Bodies are never read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::web {

struct HttpField {
    std::string name;
    std::string value;
};

struct HttpRequest {
    std::string method;
    std::string target;
    std::string version;
    // In the order they came, repeated ones included: a proxy may add an X-Forwarded-For of its own.
    std::vector<HttpField> fields;
};

struct HttpParse {
    enum class Result { NeedMore, Request, TooLarge, Bad };
    Result result = Result::NeedMore;
    HttpRequest request;
    // Request: the bytes the head took, its empty line included.
    std::size_t head_bytes = 0;
    // TooLarge and Bad: what was wrong, for the log.
    std::string why;
};

// NeedMore until the empty line comes; TooLarge when it has not come within kWebRequestMaxBytes, or
// there are more than kWebRequestMaxFields fields. Lines may end in CR LF or a bare LF.
HttpParse ParseHttpRequest(std::string_view received);

bool SameNoCase(std::string_view a, std::string_view b);

// The values of the fields named `name` (in any case) as one comma-separated list, each element
// trimmed of blanks, empty ones kept: "a, b" and a second field "c" give a, b, c.
std::vector<std::string_view> FieldList(const HttpRequest& request, std::string_view name);

// Every value of the fields named `name`, in order.
std::vector<std::string_view> FieldValues(const HttpRequest& request, std::string_view name);

}  // namespace velmora::web
