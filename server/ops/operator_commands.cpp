/*
 * Runs the operator's control-socket commands against the room and the two rule books for bans and
 * mutes. run() logs each request, picks a handler by the first word and the word count, and falls
 * back to a refusal that echoes the words. Each handler answers with a ControlReply that is either
 * a table, a done message or a refusal. Flags such as --purge and --for are taken out of a copy of
 * the words before the target in the second word is parsed. Bans and mutes are written through
 * RuleBook, whose add() and lift() save, share and enforce before returning.
 */
#include "operator_commands.h"

#include "durations.h"
#include "lines.h"
#include "names.h"
#include "topic_file.h"
#include "utc_time.h"

namespace velmora {

namespace {

// Pairs of usage and description, in the order `help` lists them as table rows.
const char* const kHelp[][2] = {
    {"who", "every member: address, since when, traffic, queue, throttled, muted, server"},
    {"kick NAME [--purge] [REASON]",
        "remove a member of this server, telling it and the room why; --purge takes what it said out of the record"},
    {"ban ADDRESS[/PREFIX] [--for DURATION] [--purge] [REASON]",
        "keep an address or range out, and remove its members (--purge: and what they said); everyone behind one "
        "address (NAT) is banned with it"},
    {"unban ADDRESS[/PREFIX]", "lift a ban"},
    {"bans", "the bans in force"},
    {"mute NAME|ADDRESS[/PREFIX] [--for DURATION] [REASON]",
        "what anyone from that address (a member's, exactly) says, acts or gives as a reason for leaving reaches no "
        "one, and it keeps its name; it holds across reconnects and restarts, and everyone behind one address (NAT) is "
        "muted with it"},
    {"unmute NAME|ADDRESS[/PREFIX]", "lift the mutes on a member's address, or the mute on exactly that range"},
    {"mutes", "the mutes in force"},
    {"say TEXT", "a line to everyone in the room: * server: TEXT"},
    {"topic [TEXT|--clear]", "the room's topic, shown to newcomers after the greeting and by /topic: set it (one line, "
                             "at most 200 bytes), clear it, or see it; it holds on every server and across restarts"},
    {"history", "what the room keeps of what is said: how many lines, since when, how many bytes, and where"},
    {"purge NAME|--all", "take every kept line said under that name (any case), or all of them, out of the record, "
                         "on every server"},
    {"reload", "read the message of the day, the ban file and the mute file again (also SIGHUP)"},
    {"help", "this list"},
};

// A member's name holds no '.'; an address always does.
bool NamesAnAddress(const std::string& word)
{
    return word.find('.') != std::string::npos;
}

// Joins the words from index `from` on, with single spaces between them; a `from` at or past the
// end gives an empty string.
std::string Joined(const std::vector<std::string>& words, std::size_t from)
{
    std::string text;
    for (std::size_t i = from; i < words.size(); ++i)
        text += (text.empty() ? "" : " ") + words[i];
    return text;
}

// Takes "--for DURATION" out of the words after the first two; false, and why, when it is wrong.
// Takes the flag out of the words after the first two; whether it was there.
bool TakeFlag(std::vector<std::string>& words, const std::string& flag)
{
    // The search starts at index 2, so the command and its target are never taken as flags; the
    // min() keeps the start inside the vector when there are fewer than two words. Only the first
    // occurrence is removed.
    const auto found = std::find(words.begin() + std::min<std::ptrdiff_t>(2, static_cast<std::ptrdiff_t>(words.size())),
        words.end(), flag);
    if (found == words.end())
        return false;
    words.erase(found);
    return true;
}

bool TakeDuration(std::vector<std::string>& words, std::optional<std::chrono::seconds>& duration, std::string& why)
{
    for (std::size_t i = 2; i < words.size(); ++i) {
        if (words[i] != "--for")
            continue;
        // A "--for" that is the last word, or whose next word ParseDuration rejects, fails the
        // command before anything changes.
        if (i + 1 == words.size() || !(duration = ParseDuration(words[i + 1]))) {
            why = "--for needs a duration such as 90s, 15m, 2h, 7d or 1h30m";
            return false;
        }
        words.erase(words.begin() + static_cast<std::ptrdiff_t>(i), words.begin() + static_cast<std::ptrdiff_t>(i) + 2);
        return true;
    }
    return true;
}

}  // namespace

ControlReply OperatorCommands::run(const std::vector<std::string>& words, const PeerInfo& peer)
{
    // Each request is logged with the caller's uid and pid, cleaned and cut to
    // kLoggedTextMaxBytes, before it is dispatched.
    if (context_.log)
        context_.log("control (uid " + std::to_string(peer.uid) + ", pid " + std::to_string(peer.pid)
            + "): " + Cleaned(Joined(words, 0)).substr(0, kLoggedTextMaxBytes));
    const std::string& command = words.front();
    // A known command with the wrong number of words falls through to the refusal below, just as
    // an unknown command does.
    if (command == "who" && words.size() == 1)
        return who();
    if (command == "kick" && words.size() >= 2)
        return kick(words);
    if (command == "ban" && words.size() >= 2)
        return ban(words);
    if (command == "unban" && words.size() == 2)
        return unban(words);
    if (command == "bans" && words.size() == 1)
        return listed(context_.bans);
    if (command == "mute" && words.size() >= 2)
        return mute(words);
    if (command == "unmute" && words.size() == 2)
        return unmute(words);
    if (command == "mutes" && words.size() == 1)
        return listed(context_.mutes);
    if (command == "say" && words.size() >= 2)
        return say(words);
    // `topic` takes any word count; topic() tells showing, clearing and setting apart by itself.
    if (command == "topic")
        return topic(words);
    if (command == "history" && words.size() == 1)
        return history();
    if (command == "purge" && words.size() == 2)
        return purge(words[1]);
    if (command == "reload" && words.size() == 1)
        return reload();
    if (command == "help" && words.size() == 1) {
        ControlTable table{{"command", "what it does"}, {}};
        for (const auto& [usage, what] : kHelp)
            table.rows.push_back({usage, what});
        return ControlReply::Listed(std::move(table));
    }
    // The echoed words are cleaned and cut to kEchoedCommandMaxBytes.
    return ControlReply::Refused("not a command, or not its arguments: " + Cleaned(Joined(words, 0)).substr(0, kEchoedCommandMaxBytes)
        + "; try: velmora-server ctl help");
}

ControlReply OperatorCommands::who() const
{
    ControlTable table{{"name", "address", "since", "messages in", "bytes in", "messages out", "bytes out",
                           "queued bytes", "throttled", "muted", "server"},
        {}};
    // Rows for this server's members are labelled with the server id, or "this" when the server
    // runs alone.
    const std::string here = context_.server_id.empty() ? "this" : context_.server_id;
    for (const MemberInfo& member : context_.room.members()) {
        const Participant::Traffic t = member.participant->traffic();
        table.rows.push_back({member.name, member.participant->peer(), UtcText(t.since), std::to_string(t.messages_in),
            std::to_string(t.bytes_in), std::to_string(t.messages_out), std::to_string(t.bytes_out),
            std::to_string(t.queued_bytes), t.throttled ? "yes" : "no", member.muted ? "yes" : "no", here});
    }
    // Members of the other servers are known only by name and server, so their traffic columns are
    // dashes.
    if (const RemoteNames* remote = context_.room.remote_names())
        for (const auto& [folded, name] : *remote)
            table.rows.push_back({name.shown, "-", "-", "-", "-", "-", "-", "-", "-", "-", name.server});
    const std::size_t here_count = context_.room.size();
    // The footer sets this server's count, room.size(), against total_size(), which also counts
    // members elsewhere in the room.
    return ControlReply::Listed(std::move(table), Counted(here_count, "member", "members") + " on this server, "
        + Counted(context_.room.total_size(), "member", "members") + " in the room");
}

std::optional<MemberInfo> OperatorCommands::member(const std::string& name, std::string& why) const
{
    // This server's members are looked up first. Remote names are keyed by FoldCase of the name,
    // so a member elsewhere is found in any case and the operator is sent to that server's socket.
    if (auto found = context_.room.moderation().member(name))
        return found;
    const RemoteNames* remote = context_.room.remote_names();
    const auto elsewhere = remote ? remote->find(FoldCase(name)) : RemoteNames::const_iterator();
    if (remote && elsewhere != remote->end())
        why = elsewhere->second.shown + " is a member of another server of the room (" + elsewhere->second.server
            + "); use that server's control socket";
    else
        why = "no member is named " + Cleaned(name).substr(0, kEchoedNameMaxBytes);
    return std::nullopt;
}

ControlReply OperatorCommands::kick(const std::vector<std::string>& words)
{
    // The words are copied so that --purge can be removed from them; after that, rest[1] is the
    // name and everything from rest[2] on is the reason.
    std::vector<std::string> rest = words;
    const bool purge = TakeFlag(rest, "--purge");
    std::string why;
    const auto target = member(rest[1], why);
    if (!target)
        return ControlReply::Refused(why);
    // An empty reason is passed through as it is; Because() decides how it reads in the reply.
    const std::string reason = ReasonLine(Joined(rest, 2));
    context_.room.moderation().kick(target->name, reason, purge);
    return ControlReply::Done("removed " + target->name + Because(reason)
        + (purge ? "; what it said is purged from the room's record" : ""));
}

ControlReply OperatorCommands::ban(const std::vector<std::string>& words)
{
    // --purge and --for are both taken out before the range is parsed, so they may appear anywhere
    // after the address.
    std::vector<std::string> rest = words;
    std::optional<std::chrono::seconds> duration;
    std::string why;
    const bool purge = TakeFlag(rest, "--purge");
    if (!TakeDuration(rest, duration, why))
        return ControlReply::Refused(why);
    const auto range = AddressRange::Parse(rest[1], why);
    if (!range)
        return ControlReply::Refused(why);
    std::size_t purged = 0;
    // Purging runs before the ban is added, while the members are still present. A one-rule list
    // built only for this tests each address with the same covering logic the ban will use. The
    // callback answers an empty string for covered addresses and nullopt for the rest.
    if (purge) {
        RuleList alone(1);
        alone.add({*range, AddressRule::Clock::now(), std::nullopt, {}});
        purged = context_.room.moderation().purge_said_by(
            [&](const asio::ip::address_v4& address) -> std::optional<std::string> {
                return alone.covering(address, AddressRule::Clock::now()) ? std::optional<std::string>("") : std::nullopt;
            });
    }
    // RuleBook::add runs `enforce` before it returns, so the drop in this server's room size
    // counts the members that the new ban removed.
    const std::size_t before = context_.room.size();
    bool ok = false;
    std::string done = context_.bans.add(*range, duration, Joined(rest, 2), ok);
    if (!ok)
        return ControlReply::Refused(done);
    const std::size_t removed = before - context_.room.size();
    return ControlReply::Done(done + "; removed " + Counted(removed, "member", "members") + " of this server"
        + (purge ? "; purged what " + Counted(purged, "member", "members") + " said from the room's record" : ""));
}

ControlReply OperatorCommands::unban(const std::vector<std::string>& words)
{
    std::string why;
    const auto range = AddressRange::Parse(words[1], why);
    if (!range)
        return ControlReply::Refused(why);
    // lift() matches the range exactly, so a narrower or wider range that is banned does not
    // count.
    if (!context_.bans.lift(*range))
        return ControlReply::Refused(range->text() + " is not banned (bans lists the bans in force)");
    return ControlReply::Done("lifted the ban on " + range->text());
}

ControlReply OperatorCommands::listed(const RuleBook& book) const
{
    ControlTable table{{"range", "since", "until", "reason"}, {}};
    for (const AddressRule& rule : book.all())
        table.rows.push_back({rule.range.text(), UtcText(rule.since), rule.until ? UtcText(*rule.until) : "lifted by hand",
            rule.reason});
    // When the book's last save failed, the reply says so, because the rules then hold only in
    // memory.
    std::string message = Counted(table.rows.size(), book.kind().noun, book.kind().plural) + " in force";
    if (!book.save_error().empty())
        message += "; not saved: " + book.save_error();
    return ControlReply::Listed(std::move(table), message);
}

ControlReply OperatorCommands::mute(const std::vector<std::string>& words)
{
    std::vector<std::string> rest = words;
    std::optional<std::chrono::seconds> duration;
    std::string why;
    if (!TakeDuration(rest, duration, why))
        return ControlReply::Refused(why);
    // A member is muted by its address exactly, loopback too: the operator named it.
    std::optional<AddressRange> range;
    std::optional<MemberInfo> target;
    // Any word with a dot is parsed as a range. Otherwise it is taken as a member's name and muted
    // by its exact address as a /32, so unmuting the name later finds that rule.
    if (NamesAnAddress(rest[1]))
        range = AddressRange::Parse(rest[1], why);
    else if ((target = member(rest[1], why)))
        range = AddressRange::Of(target->participant->address(), 32);
    if (!range)
        return ControlReply::Refused(why);
    bool ok = false;
    const std::string done = context_.mutes.add(*range, duration, Joined(rest, 2), ok);
    if (!ok)
        return ControlReply::Refused(done);
    // Counted after add(), whose `enforce` has already updated each member's muted flag.
    std::size_t silenced = 0;
    for (const MemberInfo& member : context_.room.members())
        if (member.muted && range->contains(member.participant->address()))
            ++silenced;
    return ControlReply::Done((target ? target->name + ": " : std::string()) + done + "; "
        + Counted(silenced, "member", "members") + " of this server muted, and everyone who connects from there until it "
        + (duration ? "ends" : "is lifted"));
}

ControlReply OperatorCommands::unmute(const std::vector<std::string>& words)
{
    std::string why;
    // By name, every mute that covers the member's address is lifted, including wider ranges. By
    // address, only the rule with exactly that range is lifted.
    if (!NamesAnAddress(words[1])) {
        const auto target = member(words[1], why);
        if (!target)
            return ControlReply::Refused(why);
        const std::size_t lifted = context_.mutes.lift_covering(target->participant->address());
        if (lifted == 0)
            return ControlReply::Refused(target->name + " is not muted (mutes lists the mutes in force)");
        return ControlReply::Done(target->name + " may speak again; lifted " + Counted(lifted, "mute", "mutes")
            + " on its address");
    }
    const auto range = AddressRange::Parse(words[1], why);
    if (!range)
        return ControlReply::Refused(why);
    if (!context_.mutes.lift(*range))
        return ControlReply::Refused(range->text() + " is not muted (mutes lists the mutes in force)");
    return ControlReply::Done("lifted the mute on " + range->text());
}

ControlReply OperatorCommands::history() const
{
    const History& history = context_.room.history();
    if (!history.on())
        return ControlReply::Done("the room keeps nothing of what is said (--history 0)");
    ControlTable table{{"lines", "oldest", "bytes", "where"}, {}};
    // An oldest time of 0 is shown as "-".
    const std::int64_t oldest = history.oldest_ms();
    table.rows.push_back({std::to_string(history.lines()),
        oldest == 0 ? "-" : UtcText(std::chrono::system_clock::time_point(std::chrono::milliseconds(oldest))),
        std::to_string(history.bytes()), history.where()});
    return ControlReply::Listed(std::move(table), "newcomers are shown the last " + std::to_string(history.bounds().shown)
        + " lines, kept for " + ShortDuration(history.bounds().keep));
}

ControlReply OperatorCommands::purge(const std::string& target)
{
    History& history = context_.room.history();
    if (target == "--all") {
        history.purge_all(true);
        return ControlReply::Done("purged every kept line, on every server of the room");
    }
    // Only a valid member name may be purged, and a refused word is echoed cleaned and cut to
    // kEchoedNameMaxBytes.
    if (!IsMemberName(target))
        return ControlReply::Refused("'" + Cleaned(target).substr(0, kEchoedNameMaxBytes)
            + "' is no member's name; purge NAME, or purge --all");
    // The count is the drop in this server's kept lines; lines kept on other servers are not
    // included.
    const std::size_t before = history.lines();
    history.purge({target}, true);
    return ControlReply::Done("purged " + Counted(before - history.lines(), "kept line", "kept lines") + " said under "
        + target + " here, and its lines on every server of the room");
}

ControlReply OperatorCommands::say(const std::vector<std::string>& words)
{
    // The whole text after `say` goes through ReasonLine and is spoken as a notice with no
    // speaker.
    const std::string line = ReasonLine(Joined(words, 1));
    context_.room.speak({Speech::Kind::Notice, {}, line});
    return ControlReply::Done("said to the room: * server: " + line);
}

ControlReply OperatorCommands::topic(const std::vector<std::string>& words)
{
    Room& room = context_.room;
    if (words.size() == 1)
        return ControlReply::Done(room.topic().empty() ? std::string("the room has no topic") : "the topic: " + room.topic());
    // Only the exact two words "topic --clear" clear the topic; "topic --clear now" sets the topic
    // to "--clear now".
    if (words.size() == 2 && words[1] == "--clear") {
        room.set_topic({}, Room::TopicFrom::Operator);
        return ControlReply::Done("the topic is cleared");
    }
    std::string text = Joined(words, 1);
    // Leading and trailing spaces are trimmed. A text made only of spaces becomes empty, because
    // find_first_not_of returns npos and erase(0, npos) removes everything, so it is refused
    // rather than set.
    text.erase(0, text.find_first_not_of(' '));
    text.erase(text.find_last_not_of(' ') + 1);
    const std::string problem = text.empty() ? "an empty topic is none: ctl topic --clear clears it" : TopicProblem(text);
    if (!problem.empty())
        return ControlReply::Refused(problem);
    room.set_topic(text, Room::TopicFrom::Operator);
    return ControlReply::Done("the topic is now: " + text);
}

ControlReply OperatorCommands::reload()
{
    bool motd_ok = true;
    bool bans_ok = true;
    // All three files are read even when one of them fails, so the reply reports on each. Without
    // a reload_motd callback, the MOTD counts as fine.
    const std::string motd = context_.reload_motd ? context_.reload_motd(motd_ok) : "no message of the day to read";
    bool mutes_ok = true;
    const std::string read = motd + "; " + context_.bans.reload(bans_ok) + "; " + context_.mutes.reload(mutes_ok);
    if (context_.log)
        context_.log("reload: " + read);
    // Any single failure turns the whole reply into a refusal; whatever did read successfully
    // still stays in force.
    if (!motd_ok || !bans_ok || !mutes_ok)
        return ControlReply::Refused(read);
    return ControlReply::Done(read);
}

}  // namespace velmora
