/*
 * Encodes and checks the text frames that servers exchange about a room. A frame is a header line
 * "VM1 server-id seq kind name-length", then the name bytes, then a detail that runs to the end of
 * the data. DecodeFrame splits the header and checks each field. It then hands the name and the
 * detail to NameFits and DetailFits, which apply each event kind's rules. The first failing check
 * picks the FrameFault that is returned.
 */
#include "frame.h"

#include "names.h"
#include "server_limits.h"

#include <algorithm>
#include <array>

namespace velmora {

namespace {

constexpr std::string_view kVersion = "VM1";
// Nineteen digits stay below 2^64, so Number cannot overflow on a seq: 9999999999999999999 is
// under 18446744073709551615.
constexpr std::size_t kSeqDigitsMax = 19;
constexpr std::size_t kCountDigitsMax = 9;
constexpr std::string_view kRosterParts[] = {"only", "first", "more", "last"};

bool Digits(std::string_view text, std::size_t most)
{
    return !text.empty() && text.size() <= most
        && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::uint64_t Number(std::string_view digits)
{
    std::uint64_t value = 0;
    for (const char c : digits)
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    return value;
}

// The header's five fields, separated by single blanks.
bool Fields(std::string_view header, std::array<std::string_view, 5>& fields)
{
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::size_t blank = header.find(' ');
        // A blank must follow each of the first four fields and none may follow the fifth, so "VM1
        // a b c" fails at its fourth field, and a sixth field leaves a blank inside the fifth.
        if ((blank == std::string_view::npos) != (i + 1 == fields.size()))
            return false;
        fields[i] = header.substr(0, blank);
        header.remove_prefix(blank == std::string_view::npos ? header.size() : blank + 1);
    }
    return true;
}

bool KnownKind(char kind)
{
    return std::string_view("RAJLNSBXQKOPMUWVY").find(kind) != std::string_view::npos;
}

bool RosterDetail(std::string_view detail)
{
    if (detail.size() > kRosterPartBytes || (!detail.empty() && detail.back() != '\n'))
        return false;
    // The detail is empty or ends with a line end, so find always succeeds here; each line must be
    // a member name, and "ann\nbob\n" passes with two lines.
    for (std::size_t at = 0; at < detail.size();) {
        const std::size_t end = detail.find('\n', at);
        if (!IsMemberName(detail.substr(at, end - at)))
            return false;
        at = end + 1;
    }
    return true;
}

// "<server-id> <name>", and for a private message a line end and its text after it.
bool AddressedTo(std::string_view detail, bool with_text)
{
    // The detail holds kServerIdDigits characters of server id, a blank, then a member name up to
    // end; with text, at least one byte must follow the line end, and no more than
    // kRemoteTextMaxBytes.
    const std::size_t end = with_text ? detail.find('\n') : detail.size();
    if (end == std::string_view::npos || end <= kServerIdDigits || detail[kServerIdDigits] != ' ')
        return false;
    if (!IsServerId(detail.substr(0, kServerIdDigits)) || !IsMemberName(detail.substr(kServerIdDigits + 1, end - kServerIdDigits - 1)))
        return false;
    return !with_text || (detail.size() > end + 1 && detail.size() - end - 1 <= kRemoteTextMaxBytes);
}

bool NameFits(RoomEvent::Kind kind, std::string_view name)
{
    switch (kind) {
    case RoomEvent::Kind::Roster:
        // For a roster, the name field holds one of the words in kRosterParts instead of a member
        // name.
        return std::find(std::begin(kRosterParts), std::end(kRosterParts), name) != std::end(kRosterParts);
    case RoomEvent::Kind::Query:
    case RoomEvent::Kind::AwayQuery:
        return name == "*" || IsServerId(name);
    case RoomEvent::Kind::Purge:
        // A single purged name must already equal its FoldCase form, so a name that folding would
        // change is refused.
        return name == "*" || (IsMemberName(name) && FoldCase(name) == name);
    case RoomEvent::Kind::Heartbeat:
    case RoomEvent::Kind::Bye:
    case RoomEvent::Kind::Notice:
        return name.empty();
    default:
        return IsMemberName(name);
    }
}

bool DetailFits(RoomEvent::Kind kind, std::string_view detail)
{
    switch (kind) {
    case RoomEvent::Kind::Relay:
    case RoomEvent::Kind::Action:
        return !detail.empty() && detail.size() <= kRemoteTextMaxBytes;
    case RoomEvent::Kind::Leave:
    case RoomEvent::Kind::Removed:
        return detail.size() <= kRemoteReasonMaxBytes;
    case RoomEvent::Kind::Notice:
        return !detail.empty() && detail.size() <= kRemoteReasonMaxBytes;
    case RoomEvent::Kind::Rename:
        return IsMemberName(detail);
    case RoomEvent::Kind::Roster:
        return RosterDetail(detail);
    case RoomEvent::Kind::Heartbeat:
        // A heartbeat's detail is one to nine decimal digits and nothing else.
        return Digits(detail, kCountDigitsMax);
    case RoomEvent::Kind::Private:
        return AddressedTo(detail, true);
    case RoomEvent::Kind::Undelivered:
        return AddressedTo(detail, false);
    case RoomEvent::Kind::Away:
        return detail.size() <= kAwayReasonMaxBytes;
    default:
        return detail.empty();
    }
}

}  // namespace

bool IsRoomName(std::string_view room)
{
    return !room.empty() && room.size() <= kRoomNameMaxBytes && AllNameBytes(room);
}

bool IsServerId(std::string_view id)
{
    return id.size() == kServerIdDigits
        && std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

const char* Describe(FrameFault fault)
{
    switch (fault) {
    case FrameFault::None:
        return "none";
    case FrameFault::Oversized:
        return "oversized";
    case FrameFault::Malformed:
        return "malformed";
    case FrameFault::Version:
        return "of an unknown version";
    case FrameFault::ServerId:
        return "with a bad server id";
    case FrameFault::Kind:
        return "of an unknown kind";
    case FrameFault::Name:
        return "with a bad name";
    case FrameFault::Detail:
        return "with a bad detail";
    }
    return "?";
}

std::string EncodeFrame(const Frame& frame)
{
    // The kind is written as the character value of its enumerator and the name length in decimal,
    // which is what DecodeFrame parses back.
    std::string out = std::string(kVersion) + " " + frame.server + " " + std::to_string(frame.seq) + " "
        + static_cast<char>(frame.event.kind) + " " + std::to_string(frame.event.name.size()) + "\n";
    out += frame.event.name;
    out += frame.event.detail;
    return out;
}

FrameFault DecodeFrame(std::string_view data, Frame& frame)
{
    if (data.size() > kFrameMaxBytes)
        return FrameFault::Oversized;
    // The line end is searched for only within the first kFrameHeaderMaxBytes bytes, so a longer
    // header is malformed even if a line end follows it.
    const std::size_t end = data.substr(0, kFrameHeaderMaxBytes).find('\n');
    std::array<std::string_view, 5> fields;
    if (end == std::string_view::npos || !Fields(data.substr(0, end), fields))
        return FrameFault::Malformed;
    const auto [version, server, seq, kind, name_length] = fields;
    if (version != kVersion)
        return FrameFault::Version;
    if (!IsServerId(server))
        return FrameFault::ServerId;
    // A name length has at most two digits, so it is at most 99 before the kShownNameMaxBytes
    // check.
    if (!Digits(seq, kSeqDigitsMax) || !Digits(name_length, 2))
        return FrameFault::Malformed;
    if (kind.size() != 1 || !KnownKind(kind[0]))
        return FrameFault::Kind;
    const std::size_t length = Number(name_length);
    const std::string_view body = data.substr(end + 1);
    // The body must hold at least the name: a length of 5 with the body "ann" is malformed.
    if (length > body.size())
        return FrameFault::Malformed;
    const auto event_kind = static_cast<RoomEvent::Kind>(kind[0]);
    if (length > kShownNameMaxBytes || !NameFits(event_kind, body.substr(0, length)))
        return FrameFault::Name;
    if (!DetailFits(event_kind, body.substr(length)))
        return FrameFault::Detail;
    frame.server = std::string(server);
    frame.seq = Number(seq);
    // The fields are copied only here, so a failed decode leaves frame as it was.
    frame.event = {event_kind, std::string(body.substr(0, length)), std::string(body.substr(length))};
    return FrameFault::None;
}

std::vector<std::string> RosterNames(std::string_view detail)
{
    std::vector<std::string> names;
    for (std::size_t at = 0; at < detail.size();) {
        // std::min turns a missing final line end into the end of the detail, and empty lines are
        // skipped, so "ann\nbob" and "ann\n\nbob\n" both give two names.
        const std::size_t end = std::min(detail.find('\n', at), detail.size());
        if (end > at)
            names.emplace_back(detail.substr(at, end - at));
        at = end + 1;
    }
    return names;
}

}  // namespace velmora
