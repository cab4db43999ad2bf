// The web door's protocol without sockets: Windows-1252 as browsers map it, a browser's frames and
// every rule they are held to, the server's frames, request heads and the WebSocket handshake.
#include "server_limits.h"
#include "handshake.h"
#include "http_request.h"
#include "utf8.h"
#include "websocket_frames.h"
#include "windows_1252.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::web {
namespace {

using Kind = WebEvent::Kind;

// All 256 bytes, including those with no character in the code page, must give valid UTF-8 and
// come back unchanged.
TEST(Windows1252Test, EveryByteSurvivesTheRoundTrip)
{
    std::string all;
    for (int byte = 0; byte < 256; ++byte)
        all.push_back(static_cast<char>(byte));
    const std::string utf8 = Windows1252ToUtf8(all);
    EXPECT_TRUE(IsUtf8(utf8));
    EXPECT_EQ(Utf8ToWindows1252(utf8), all);
}

TEST(Windows1252Test, CharactersMapBothWaysAsBrowsersMapThem)
{
    // Characters line up with bytes position by position. 0x80..0x9F map to punctuation, the five
    // unassigned bytes keep their C1 code points, and Latin-1 maps to itself, as é with 0xE9 and
    // no-break space with 0xA0.
    const std::string utf8 = "€‚ƒ„…†‡ˆ‰Š‹ŒŽ‘’“”•–—˜™š›œžŸ\u0081\u008D\u008F\u0090\u009D éÿßÄ\u00A0";
    const std::string bytes = "\x80\x82\x83\x84\x85\x86\x87\x88\x89\x8A\x8B\x8C\x8E\x91\x92\x93\x94\x95\x96\x97\x98"
                              "\x99\x9A\x9B\x9C\x9E\x9F\x81\x8D\x8F\x90\x9D \xE9\xFF\xDF\xC4\xA0";
    EXPECT_EQ(Utf8ToWindows1252(utf8), bytes);
    EXPECT_EQ(Windows1252ToUtf8(bytes), utf8);
}

TEST(Windows1252Test, WhatItCannotHoldBecomesAQuestionMark)
{
    // 😀, 漢, 字, U+0080 and U+0100 each become one '?', while ’ maps to 0x92. Note U+0080 is not the
    // byte 0x80, which stands for €.
    EXPECT_EQ(Utf8ToWindows1252("a😀b漢字\u0080\u0100\u2019"), "a?b????\x92");
    // "\xC0\xAF" gives two '?' and the surrogate three. In "\xC3(" only the stray lead byte is
    // replaced, and '(' stands.
    EXPECT_EQ(Utf8ToWindows1252("\x80|\xC3|\xC3(|\xC0\xAF|\xE0\x80\xAF|\xED\xA0\x80|\xF4\x90\x80\x80|\xE2\x82"),
        "?|?|?(|??|???|???|????|?")
        << "each byte outside a well-formed character is one '?'";
}

// A browser's frame: masked, as every frame from a client must be.
std::string ClientFrame(unsigned first, const std::string& payload, bool masked = true)
{
    // A fixed mask keeps the frames reproducible between runs.
    const char mask[] = "\x37\xFA\x21\x3D";
    // `first` is FIN plus opcode: 0x81 is a complete text frame, 0x01 a text fragment, 0x80 a
    // final continuation.
    std::string out(1, static_cast<char>(first));
    const int bit = masked ? 0x80 : 0;
    // Lengths up to 125 fit in the seven bits; up to 65535 take marker 126 and two big-endian
    // bytes; larger take 127 and eight. Example: 300 masked gives 0xFE, 0x01, 0x2C.
    if (payload.size() <= 125) {
        out.push_back(static_cast<char>(bit | static_cast<int>(payload.size())));
    } else if (payload.size() <= 0xFFFF) {
        out.push_back(static_cast<char>(bit | 126));
        out.push_back(static_cast<char>(payload.size() >> 8));
        out.push_back(static_cast<char>(payload.size()));
    } else {
        out.push_back(static_cast<char>(bit | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            out.push_back(static_cast<char>(static_cast<std::uint64_t>(payload.size()) >> shift));
    }
    if (masked)
        out.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i)
        out.push_back(static_cast<char>(payload[i] ^ (masked ? mask[i % 4] : 0)));
    return out;
}

// Every event the bytes give, fed `piece` bytes at a time.
std::vector<WebEvent> Events(const std::string& bytes, std::size_t piece)
{
    // One reader for the whole stream, so frames split across pieces must be reassembled by the
    // reader itself.
    FrameReader reader;
    std::vector<WebEvent> events;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        std::string_view input = std::string_view(bytes).substr(at, piece);
        // next consumes from `input` and yields events until it reports NeedMore.
        for (WebEvent event = reader.next(input); event.kind != Kind::NeedMore; event = reader.next(input))
            events.push_back(event);
        // Every piece must be fully consumed, even bytes after a close, which produce no event.
        EXPECT_TRUE(input.empty());
    }
    return events;
}

TEST(FrameReaderTest, MessagesAndControlFramesComeWholeHoweverTheBytesAreCut)
{
    // A text message split in three, with "é" and "€" each cut across fragments and a ping between
    // its parts; then an empty text, a pong, a close 1000 "bye", and a text after the close.
    const std::string bytes = ClientFrame(0x01, "caf\xC3") + ClientFrame(0x89, "hi") + ClientFrame(0x00, "\xA9 \xE2\x82")
        + ClientFrame(0x80, "\xAC") + ClientFrame(0x81, "") + ClientFrame(0x8A, "") + ClientFrame(0x88, "\x03\xE8" "bye")
        + ClientFrame(0x81, "after the close");
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, bytes.size()}) {
        const auto events = Events(bytes, piece);
        // Five events: the ping comes before the message it interrupted, and the text after the
        // close is dropped.
        ASSERT_EQ(events.size(), 5u) << "read " << piece << " at a time";
        EXPECT_EQ(events[0].kind, Kind::Ping);
        EXPECT_EQ(events[0].text, "hi");
        EXPECT_EQ(events[1].kind, Kind::Text);
        EXPECT_EQ(events[1].text, "café €");
        EXPECT_EQ(events[2].kind, Kind::Text);
        EXPECT_EQ(events[2].text, "");
        EXPECT_EQ(events[3].kind, Kind::Pong);
        EXPECT_EQ(events[4].kind, Kind::Close);
        EXPECT_EQ(events[4].code, 1000);
        EXPECT_EQ(events[4].text, "bye");
    }
    // A close with no payload carries no code, which the reader reports as kCloseNoCode.
    const auto bare_close = Events(ClientFrame(0x88, ""), 1);
    ASSERT_EQ(bare_close.size(), 1u);
    EXPECT_EQ(bare_close[0].code, kCloseNoCode);
}

std::string Repeated(const std::string& text, std::size_t times)
{
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += text;
    return out;
}

// With C = kWebMessageMaxChars and B = kWebMessageMaxBytes, B - 3C emoji plus the rest of C in
// euro signs make exactly C characters in 4(B - 3C) + 3(C - (B - 3C)) = B bytes.
TEST(FrameReaderTest, MessagesUpToTheBoundPassInAnyLengthEncoding)
{
    // The most characters a message may have, in the most bytes they may take: a full message of
    // the room in euro signs, and one that spends the slack on emoji.
    const std::string euros = Repeated("€", kWebMessageMaxChars);
    const std::string emoji = Repeated("😀", (kWebMessageMaxBytes - 3 * kWebMessageMaxChars));
    const std::string fullest = emoji + Repeated("€", kWebMessageMaxChars - (kWebMessageMaxBytes - 3 * kWebMessageMaxChars));
    ASSERT_EQ(fullest.size(), kWebMessageMaxBytes);
    // The same message as a fragment and a final continuation, cut at byte 5001, which may fall
    // inside a character.
    const std::string whole = ClientFrame(0x01, fullest.substr(0, 5001)) + ClientFrame(0x80, fullest.substr(5001));
    // Length 2 written in the eight-byte form, where seven bits would do; it is still accepted.
    const std::string padded_length = std::string("\x81\xFF\0\0\0\0\0\0\0\x02\0\0\0\0hi", 16);
    for (const std::string& bytes : {ClientFrame(0x81, std::string(kWebMessageMaxChars, 'x')), ClientFrame(0x81, euros),
             ClientFrame(0x81, fullest), whole, padded_length}) {
        const auto events = Events(bytes, 1000);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, Kind::Text) << events[0].text;
    }
}

std::string Close(int code, const std::string& reason = "")
{
    // Close payload is the code as two big-endian bytes then the reason, so 1000 gives 0x03 0xE8.
    return ClientFrame(0x88, std::string{static_cast<char>(code >> 8), static_cast<char>(code)} + reason);
}

TEST(FrameReaderTest, CloseCodesAreTakenOnlyWhenAnEndpointMaySendThem)
{
    // These codes are taken as they are.
    for (const int code : {1000, 1001, 1003, 1007, 1011, 1014, 3000, 4999}) {
        const auto events = Events(Close(code, "ok"), 1);
        ASSERT_EQ(events.size(), 1u) << code;
        EXPECT_EQ(events[0].kind, Kind::Close) << code;
        EXPECT_EQ(events[0].code, code);
    }
    // Every code here is refused with kCloseProtocolError: below 1000, from 1004 to 1006, 1015,
    // 2999, and from 5000 up.
    for (const int code : {0, 999, 1004, 1005, 1006, 1015, 2999, 5000, 65535}) {
        const auto events = Events(Close(code), 1);
        ASSERT_EQ(events.size(), 1u) << code;
        EXPECT_EQ(events[0].kind, Kind::Fail) << code;
        EXPECT_EQ(events[0].code, kCloseProtocolError) << code;
    }
}

// One case: its description for failure messages, its bytes, and the close code the reader must
// give.
struct Hostile {
    const char* what;
    std::string bytes;
    std::uint16_t code;
};

TEST(FrameReaderTest, HostileFramesGetTheCloseCodeTheyEarn)
{
    const Hostile cases[] = {
        {"a frame not masked", ClientFrame(0x81, "hi", false), 1002},
        {"reserved bit 1", ClientFrame(0xC1, "hi"), 1002},
        {"reserved bit 3", ClientFrame(0x91, "hi"), 1002},
        {"an unknown data opcode", ClientFrame(0x83, "hi"), 1002},
        {"an unknown control opcode", ClientFrame(0x8B, "hi"), 1002},
        {"a ping in fragments", ClientFrame(0x09, "hi"), 1002},
        {"a ping of 126 bytes", ClientFrame(0x89, std::string(126, 'x')), 1002},
        {"a continuation of nothing", ClientFrame(0x80, "hi"), 1002},
        {"a text inside a text", ClientFrame(0x01, "a") + ClientFrame(0x81, "b"), 1002},
        {"a binary inside a text", ClientFrame(0x01, "a") + ClientFrame(0x82, "b"), 1002},
        {"a binary message", ClientFrame(0x82, "hi"), 1003},
        {"a length with its top bit set", std::string("\x81\xFF\x80\0\0\0\0\0\0\x02", 10) + "mask", 1002},
        {"4 GiB announced, nothing sent", std::string("\x81\xFF\0\0\0\x01\0\0\0\0", 10) + "mask", 1009},
        {"one byte past the bound", ClientFrame(0x81, Repeated("€", kWebMessageMaxBytes / 3) + "ab"), 1009},
        {"one character more than the room takes", ClientFrame(0x81, std::string(kWebMessageMaxChars + 1, 'x')), 1009},
        {"as many, in fragments", ClientFrame(0x01, std::string(kWebMessageMaxChars, 'x')) + ClientFrame(0x80, "\xC3\xA9"),
            1009},
        {"past the bound in fragments", ClientFrame(0x01, std::string(kWebMessageMaxBytes, 'x')) + ClientFrame(0x80, "x"), 1009},
        {"an overlong form", ClientFrame(0x81, "\xE0\x80\xAF"), 1007},
        {"a surrogate", ClientFrame(0x81, "\xED\xA0\x80"), 1007},
        {"past U+10FFFF", ClientFrame(0x81, "\xF4\x90\x80\x80"), 1007},
        {"a text ending inside a character", ClientFrame(0x81, "\xE2\x82"), 1007},
        {"fragments ending inside a character", ClientFrame(0x01, "\xE2") + ClientFrame(0x80, "\x82"), 1007},
        {"a close of one byte", ClientFrame(0x88, "\x03"), 1002},
        {"a close reason not in UTF-8", Close(1000, "\xFF"), 1007},
    };
    for (const Hostile& c : cases) {
        for (const std::size_t piece : {std::size_t{1}, c.bytes.size()}) {
            // A valid text follows each case; exactly one event shows the reader yields nothing
            // after a Fail, whether fed byte by byte or all at once.
            const auto events = Events(c.bytes + ClientFrame(0x81, "ignored"), piece);
            ASSERT_EQ(events.size(), 1u) << c.what;
            EXPECT_EQ(events[0].kind, Kind::Fail) << c.what;
            // 1002 for broken structure, 1003 for binary data, 1007 for invalid UTF-8, and 1009
            // for a message over the bounds, even one announced only by its length.
            EXPECT_EQ(events[0].code, c.code) << c.what << ": " << events[0].text;
        }
    }
}

TEST(ServerFramesTest, LengthsTakeTheFewestBytes)
{
    // Server frames are unmasked, so headers are 2, 4 or 10 bytes.
    EXPECT_EQ(TextFrame("hi"), "\x81\x02hi");
    // 125 still fits in seven bits (0x7D); 126 needs the two-byte form, and 65536 the eight-byte
    // one.
    EXPECT_EQ(TextFrame(std::string(125, 'x')).substr(0, 2), "\x81\x7D");
    EXPECT_EQ(TextFrame(std::string(126, 'x')).substr(0, 4), std::string("\x81\x7E\x00\x7E", 4));
    EXPECT_EQ(TextFrame(std::string(65535, 'x')).substr(0, 4), "\x81\x7E\xFF\xFF");
    EXPECT_EQ(TextFrame(std::string(65536, 'x')).substr(0, 10), std::string("\x81\x7F\0\0\0\0\0\x01\0\0", 10));
    for (const std::size_t size : {0, 125, 126, 65535, 65536})
        EXPECT_EQ(TextFrame(std::string(size, 'x')).size(), FrameHeaderBytes(size) + size);
    EXPECT_EQ(PongFrame("hi"), "\x8A\x02hi");
    // A pong's payload is cut to 125 bytes, the most a control frame may carry.
    EXPECT_EQ(PongFrame(std::string(200, 'x')).size(), 2u + 125);
}

TEST(ServerFramesTest, ACloseReasonIsCutBetweenCharacters)
{
    // Payload 5 = 2 code bytes (0x03E8 = 1000) + "bye".
    EXPECT_EQ(CloseFrame(1000, "bye"), "\x88\x05\x03\xE8" "bye");
    const std::string cut = CloseFrame(1009, std::string(121, 'a') + "€");
    // Reason room is 125 - 2 = 123 bytes; 121 'a' plus the 3-byte € would be 124, so the whole €
    // is dropped, leaving length 0x7B = 123 and code 0x03F1 = 1009.
    EXPECT_EQ(cut, "\x88\x7B\x03\xF1" + std::string(121, 'a'));
}

TEST(ServerFramesTest, LinesBecomeOneFrameEachWithTheirStarts)
{
    // Starts already in the vector are replaced, not appended to.
    std::vector<std::pair<std::size_t, std::size_t>> starts{{9, 9}};
    // Lines "a\x80", "", 200 × 0xE9, and "last" with no line ending, each becoming one frame
    // converted from Windows-1252 to UTF-8.
    const std::string lines = "a\x80\r\n\r\n" + std::string(200, '\xE9') + "\r\nlast";
    const std::string frames = LinesAsTextFrames(lines, &starts);
    std::string e_acute;
    for (int i = 0; i < 200; ++i)
        e_acute += "é";
    // "a€" is 4 bytes; the empty line gives a zero-length frame; the 200 é are 400 bytes, so 126
    // then 0x0190.
    EXPECT_EQ(frames, std::string("\x81\x04" "a€\x81\x00\x81\x7E\x01\x90", 12) + e_acute + "\x81\x04last");
    // Each pair is a line's offset in the input and its frame's offset in the output: 0/0, 4/6,
    // 6/8, then 6 + 200 + 2 = 208 and 8 + 4 + 400 = 412.
    const std::vector<std::pair<std::size_t, std::size_t>> expected{{0, 0}, {4, 6}, {6, 8}, {208, 412}};
    EXPECT_EQ(starts, expected);
    // With no vector the frames are the same.
    EXPECT_EQ(LinesAsTextFrames(lines, nullptr), frames);
}

// A browser's handshake with Connection as a list, and two X-Forwarded-For fields whose names
// differ in case, the second padded with a tab and a space.
const std::string kBrowser = "GET /room?x=1 HTTP/1.1\r\nHost: chat.example.org\r\nUpgrade: websocket\r\n"
                             "Connection: keep-alive, Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                             "Origin: http://chat.example.org\r\nSec-WebSocket-Version: 13\r\n"
                             "X-Forwarded-For: 198.51.100.9, 10.0.0.1\r\nx-forwarded-for: \t203.0.113.7 \r\n\r\n";

TEST(HttpRequestTest, AHeadIsReadWithItsFieldsInOrder)
{
    std::string bare_lf = kBrowser;
    // Erasing the '\r' leaves `at` on the '\n', so the next find starts past it.
    for (std::size_t at = bare_lf.find("\r\n"); at != std::string::npos; at = bare_lf.find("\r\n", at))
        bare_lf.erase(at, 1);
    // CRLF, bare LF, and an empty line before the request line are all accepted.
    for (const std::string& head : {kBrowser, bare_lf, "\r\n" + kBrowser}) {
        // Bytes after the head are not part of it: head_bytes must stop at the blank line.
        const HttpParse parse = ParseHttpRequest(head + "\x81\x85 frame bytes");
        ASSERT_EQ(parse.result, HttpParse::Result::Request) << parse.why;
        EXPECT_EQ(parse.head_bytes, head.size());
        EXPECT_EQ(parse.request.method, "GET");
        EXPECT_EQ(parse.request.target, "/room?x=1");
        EXPECT_EQ(parse.request.version, "HTTP/1.1");
        // Field names match in any case, values keep their order and lose surrounding whitespace,
        // and FieldList splits a comma list.
        EXPECT_EQ(FieldValues(parse.request, "X-FORWARDED-FOR"),
            (std::vector<std::string_view>{"198.51.100.9, 10.0.0.1", "203.0.113.7"}));
        EXPECT_EQ(FieldList(parse.request, "connection"), (std::vector<std::string_view>{"keep-alive", "Upgrade"}));
    }
}

TEST(HttpRequestTest, AHeadIsBoundedAndHeldToTheGrammar)
{
    // One byte short of the blank line is still NeedMore.
    EXPECT_EQ(ParseHttpRequest(kBrowser.substr(0, kBrowser.size() - 1)).result, HttpParse::Result::NeedMore);
    const std::string endless = "GET / HTTP/1.1\r\nX: " + std::string(kWebRequestMaxBytes, 'x');
    EXPECT_EQ(ParseHttpRequest(endless.substr(0, kWebRequestMaxBytes - 1)).result, HttpParse::Result::NeedMore);
    // kWebRequestMaxBytes without an end is refused as TooLarge, one byte fewer still waits.
    EXPECT_EQ(ParseHttpRequest(endless).result, HttpParse::Result::TooLarge);
    std::string many = "GET / HTTP/1.1\r\n";
    // kWebRequestMaxFields + 1 fields, one more than allowed.
    for (std::size_t i = 0; i <= kWebRequestMaxFields; ++i)
        many += "X: y\r\n";
    EXPECT_EQ(ParseHttpRequest(many + "\r\n").result, HttpParse::Result::TooLarge);
    // Extra words, a missing version, a doubled space, another version, a lower-case version, a
    // bad method character and a control byte in the target are each Bad.
    for (const std::string line : {"GET /room HTTP/1.1 more", "GET /room", "GET  /room HTTP/1.1", "GET /room HTTP/2.0",
             "GET /room http/1.1", "G(T /room HTTP/1.1", "GET /r\x01oom HTTP/1.1"})
        EXPECT_EQ(ParseHttpRequest(line + "\r\nHost: a\r\n\r\n").result, HttpParse::Result::Bad) << line;
    EXPECT_EQ(ParseHttpRequest("GET / HTTP/1.1\r\nHost: a\r\nX: caf\xC3\xA9\r\n\r\n").result, HttpParse::Result::Request)
        << "bytes past ASCII may stand in a value";
    // Folded lines, whitespace in or after a name, a missing colon, and control bytes or DEL in a
    // value are each Bad.
    for (const std::string field : {" folded", "\tfolded", "Ho st: a", "Host : a", "Host a", "X: a\x01z", "X: a\rz", "X: a\x7F"})
        EXPECT_EQ(ParseHttpRequest("GET / HTTP/1.1\r\nHost: a\r\n" + field + "\r\n\r\n").result, HttpParse::Result::Bad) << field;
}

HttpRequest Request(const std::string& head)
{
    // Records a parse failure without stopping the test and returns the request either way.
    const HttpParse parse = ParseHttpRequest(head);
    EXPECT_EQ(parse.result, HttpParse::Result::Request) << parse.why;
    return parse.request;
}

TEST(HandshakeTest, TheAcceptKeyIsTheOneInRfc6455)
{
    EXPECT_EQ(AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // kBrowser carries the same key, so the 101 reply must hold the same accept value.
    const Upgrade upgrade = CheckUpgrade(Request(kBrowser));
    EXPECT_TRUE(upgrade.accepted);
    EXPECT_EQ(upgrade.response, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

std::string Replaced(std::string text, const std::string& from, const std::string& to)
{
    // A pattern missing from kBrowser is reported by the EXPECT.
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

TEST(HandshakeTest, EachMissingPieceHasItsRefusal)
{
    const struct {
        std::string from, to;
        int status;
        const char* says;
    } cases[] = {
        {"GET", "POST", 405, "Allow: GET\r\n"},
        {"HTTP/1.1\r\n", "HTTP/1.0\r\n", 400, "HTTP/1.1"},
        {"Host: chat.example.org\r\n", "", 400, "Host"},
        {"Host: chat.example.org\r\n", "Host: a\r\nHost: b\r\n", 400, "Host"},
        {"Upgrade: websocket", "Upgrade: h2c", 400, "takes WebSocket connections only"},
        {"Upgrade: websocket\r\n", "", 400, "WebSocket connections only"},
        {"keep-alive, Upgrade", "keep-alive", 400, "upgrade the connection"},
        {"Version: 13", "Version: 8", 426, "Sec-WebSocket-Version: 13\r\n"},
        {"Sec-WebSocket-Version: 13\r\n", "", 426, "Sec-WebSocket-Version: 13\r\n"},
        {"Key: dGhlIHNhbXBsZSBub25jZQ==", "Key: dGhlIHNhbXBsZSBub25jZQ", 400, "Sec-WebSocket-Key"},
        {"Key: dGhlIHNhbXBsZSBub25jZQ==", "Key: dGhlIHNhbXBsZSBub25j", 400, "Sec-WebSocket-Key"},
        {"Key: dGhlIHNhbXBsZSBub25jZQ==", "Key: dGhlIHNhbXBsZSBub2-jZQ==", 400, "Sec-WebSocket-Key"},
        {"Key: dGhlIHNhbXBsZSBub25jZQ==", "Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAA==", 400,
            "Sec-WebSocket-Key"},
    };
    // Each case edits kBrowser and must get its status, its status line, a telling fragment and
    // Connection: close.
    for (const auto& c : cases) {
        const Upgrade upgrade = CheckUpgrade(Request(Replaced(kBrowser, c.from, c.to)));
        EXPECT_FALSE(upgrade.accepted) << c.to;
        EXPECT_EQ(upgrade.status, c.status) << c.to;
        EXPECT_EQ(upgrade.response.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << upgrade.response;
        EXPECT_NE(upgrade.response.find(c.says), std::string::npos) << upgrade.response;
        EXPECT_NE(upgrade.response.find("Connection: close\r\n"), std::string::npos);
    }
}

TEST(HandshakeTest, OnlyTheDoorsOwnOriginOrAChosenOneIsLetIn)
{
    const std::vector<std::string> extra{"https://Friends.Example.net"};
    const struct {
        const char* origin;
        const char* host;
        const char* scheme;
        bool allowed;
    } cases[] = {
        {"", "chat.example.org", "http", true},
        {"http://chat.example.org", "chat.example.org", "http", true},
        {"HTTP://Chat.Example.ORG", "chat.example.org", "http", true},
        {"http://chat.example.org:80", "chat.example.org", "http", true},
        {"https://chat.example.org", "chat.example.org:443", "https", true},
        {"http://[::1]:8080", "[::1]:8080", "http", true},
        {"https://friends.example.net:443", "chat.example.org", "http", true},
        {"null", "chat.example.org", "http", false},
        {"http://evil.example.org", "chat.example.org", "http", false},
        {"http://127.0.0.1.evil.example.org", "127.0.0.1", "http", false},
        {"http://chat.example.org:8080", "chat.example.org:8081", "http", false},
        {"http://chat.example.org:443", "chat.example.org", "https", false},
        {"https://chat.example.org", "chat.example.org", "http", false},
        {"http://chat.example.org/", "chat.example.org", "http", false},
        {"http://chat.example.org:", "chat.example.org", "http", false},
        {"http://user@chat.example.org", "chat.example.org", "http", false},
        {"http://chat.example.org@evil.example.org", "chat.example.org", "http", false},
        {"http://friends.example.net", "chat.example.org", "http", false},
        {"ws://chat.example.org", "chat.example.org", "http", false},
        {"http://chat.example.org/", "chat.example.org/", "http", false},
        {"http://a@chat.example.org", "a@chat.example.org", "http", false},
        {"http://chat.example.org:8o", "chat.example.org:8o", "http", false},
        {"http://[::1]x8080", "[::1]x8080", "http", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OriginAllowed(c.origin, c.host, c.scheme, extra), c.allowed) << c.origin << " at " << c.host;
    // "null" stays refused even when listed.
    EXPECT_FALSE(OriginAllowed("null", "chat.example.org", "http", {"null"}));
}

TEST(HandshakeTest, TheLastForwardedHopIsTakenAndMustBeIPv4)
{
    EXPECT_EQ(LastForwardedFor(Request(kBrowser)), "203.0.113.7");
    EXPECT_EQ(LastForwardedFor(Request("GET / HTTP/1.1\r\nHost: a\r\n\r\n")), std::nullopt);
    // A trailing comma leaves an empty last hop, not the one before it.
    EXPECT_EQ(LastForwardedFor(Request("GET / HTTP/1.1\r\nX-Forwarded-For: 192.0.2.1,\r\n\r\n")), "");
    const ForwardedAddress v4 = ParseForwardedAddress("203.0.113.7");
    EXPECT_EQ(v4.kind, ForwardedAddress::Kind::IPv4);
    EXPECT_EQ(v4.address.to_string(), "203.0.113.7");
    // An IPv4-mapped IPv6 form gives the same IPv4 address.
    EXPECT_EQ(ParseForwardedAddress("::ffff:203.0.113.7").address, v4.address);
    EXPECT_EQ(ParseForwardedAddress("2001:db8::1").kind, ForwardedAddress::Kind::IPv6);
    EXPECT_NE(std::string(RefusalLine(ForwardedAddress::Kind::IPv6)).find("IPv4"), std::string::npos);
    // At most 123 bytes, the 125-byte control payload less the 2-byte code, as in the close frames
    // above.
    EXPECT_LE(std::string(RefusalLine(ForwardedAddress::Kind::Garbage)).size(), 123u) << "it is a close reason too";
    // Three parts, a leading zero, a port, or a part over 255 each make it Garbage.
    for (const char* garbage : {"", "unknown", "203.0.113", "203.0.113.07", "203.0.113.7:80", "203.0.113.256"})
        EXPECT_EQ(ParseForwardedAddress(garbage).kind, ForwardedAddress::Kind::Garbage) << garbage;
}

}  // namespace
}  // namespace velmora::web
