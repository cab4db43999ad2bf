// Words for one member alone (/msg; docs/protocol.md, "Commands" and "Between servers"): shown to
// the addressee in a line no relay can look like, never kept or logged. Across servers they travel
// on the room's subject, in order with renames, and only the server holding the addressee shows
// them.
#include "room.h"

#include "lines.h"
#include "names.h"
#include "server_limits.h"

namespace velmora {

namespace {

// Names hold no blanks or brackets, so no relay "alice: ..." can read so.
std::string PrivateLines(const std::string& from, std::string_view text)
{
    std::string lines;
    AppendLines(lines, from + " (to you): ", text);
    return lines;
}

std::string AwayLine(const std::string& name, const std::string& reason)
{
    return Line(name + " is away" + (reason.empty() ? std::string(".") : " (" + reason + ")."));
}

}  // namespace

void Room::send_private(Member& from, std::string_view name, const std::string& text)
{
    if (!moderation_.may_speak(from))
        return;
    if (Member* to = roster_.named(name)) {
        if (!Ignores::ignores(*to, from)) {
            flush_presence();
            fan_out_.to_one(*to, fan_out_.payload(PrivateLines(from.name, text)));
            close_overflowed();
        }
        if (to->away && from.present)
            reply(from, AwayLine(to->name, *to->away));
        return;
    }
    const RemoteNames* remote = remote_names();
    const auto found = remote ? remote->find(FoldCase(name)) : RemoteNames::const_iterator{};
    if (!remote || found == remote->end()) {
        reply(from, Line("No one in the room is called " + std::string(name.substr(0, kEchoedNameMaxBytes)) + "."));
        return;
    }
    link_->publish({RoomEvent::Kind::Private, from.name, found->second.server + " " + found->second.shown + "\n" + text});
    if (found->second.away)
        reply(from, AwayLine(found->second.shown, *found->second.away));
}

bool Room::told(const PrivateMessage& message)
{
    Member* to = roster_.named(message.to);
    if (!to)
        return false;
    if (ignores_.ignores_remote(*to, message.from))
        return true;
    flush_presence();
    fan_out_.to_one(*to, fan_out_.payload(PrivateLines(message.from, message.text)));
    close_overflowed();
    return true;
}

void Room::undelivered(const std::string& sender, const std::string& addressee)
{
    if (Member* from = roster_.named(sender))
        reply(*from, Line(addressee + " left before your message reached them."));
}

}  // namespace velmora
