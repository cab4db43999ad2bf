/*
 * Reads one line from a member: plain text, or text escaped with "//", becomes speech; otherwise
 * the first word, case folded, chooses a command, and the trimmed rest is its argument. Each
 * command checks its argument and the asker's state, then either answers the asker alone with a
 * usage or problem line or asks the room to act, and most acts are confirmed to the asker by a
 * reply. Commands with no argument ignore any given, except /me, which then gets its usage line.
 */
#include "commands.h"

#include "lines.h"
#include "names.h"
#include "room.h"
#include "server_limits.h"

#include <algorithm>
#include <chrono>

namespace velmora {

namespace {

// Any of space, tab, CR or LF ends a word and is trimmed away.
constexpr std::string_view kBlanks = " \t\r\n";

const char* const kHelpLines[] = {
    "/nick NAME      take NAME (1 to 16 of A-Z a-z 0-9 _ -) as your name in the room",
    "/who            list who is here",
    "/me ACTION      tell the room what you are doing: * NAME ACTION",
    "/msg NAME TEXT  say TEXT to NAME alone; the room's servers carry it, but no other member sees it",
    "/away [REASON]  tell others you stepped away (in /who, and to whoever sends you a /msg); /back ends it",
    "/ignore NAME    stop seeing what NAME says or sends you while you are here (a guest who reconnects is new)",
    "/unignore NAME  see NAME again; /ignore alone lists whom you ignore",
    "/topic          what the room is for, as its operator set it",
    "/history [N]    the last N lines said here (20 unless you say, at most 200), with their times",
    "/quit [REASON]  leave the room, telling it why",
    "/help           this list",
    "//text          say text that starts with /",
};

std::string_view Trimmed(std::string_view text)
{
    const std::size_t first = text.find_first_not_of(kBlanks);
    // An argument made only of blanks trims to empty, so it reads as no argument.
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

void Nick(Room& room, Member& from, std::string_view name)
{
    if (name.empty()) {
        room.reply(from, Line("Usage: /nick NAME"));
        return;
    }
    // A muted member keeps its name, because a new name would be words that reach the room.
    if (from.muted_at(std::chrono::system_clock::now())) {
        const std::string left = room.moderation().mute_left(from);
        room.reply(from, Line("You are muted, so your name stays as it is "
            + (left.empty() ? std::string("until the operator lets you speak again.") : left.substr(1) + ".")));
        return;
    }
    // NameProblem is given the guest name, which is the one guest name a member may take back.
    std::string problem = NameProblem(name, from.guest_name);
    const auto now = std::chrono::steady_clock::now();
    // Only a valid name is looked up, and the lookup is given the asker.
    const std::string holder = problem.empty() ? room.holder_of(name, &from) : std::string();
    // The checks run in order, and only the first problem is told: a bad name, then the current
    // name, then the wait, then a holder.
    if (problem.empty() && name == from.name)
        problem = "You are already known as " + from.name + ".";
    else if (problem.empty() && now < from.rename_ready_at) {
        // Rounded up, so 0.2 s left is told as 1 s, never 0 s.
        const auto wait = std::chrono::ceil<std::chrono::seconds>(from.rename_ready_at - now).count();
        problem = "You renamed a moment ago; you can change your name again in " + std::to_string(wait) + " s.";
    } else if (problem.empty() && !holder.empty())
        problem = "The name " + holder + " is taken.";
    if (!problem.empty()) {
        room.reply(from, Line(problem));
        return;
    }
    room.rename(from, std::string(name));
}

void Who(Room& room, Member& from)
{
    const std::size_t total = room.total_size();
    std::vector<std::string> names = room.names(kWhoNamesMax);
    // Names past the limit are counted: if three of five names fit, the last shown gets "and 2
    // more", and with no names at all that phrase stands alone.
    if (total > names.size()) {
        const std::string more = "and " + Grouped(total - names.size()) + " more";
        if (names.empty())
            names.push_back(more);
        else
            names.back() += " " + more;
    }
    // Wrapped at names, never inside one.
    std::string lines;
    std::string line = Counted(total, "member", "members") + " here:";
    for (const std::string& name : names) {
        // The test counts a space before the name and the comma after it against the line's room
        // for text, and the name that does not fit starts the next line.
        if (line.size() + 1 + name.size() + 1 > kLineMaxBytes - kLineEndBytes) {
            AppendLine(lines, line);
            line.clear();
        } else {
            line += ' ';
        }
        line += name;
        // Compares addresses, not text, so only the true last name goes without a comma.
        if (&name != &names.back())
            line += ',';
    }
    AppendLine(lines, line);
    room.reply(from, lines);
}

void Help(Room& room, Member& from)
{
    std::string lines;
    for (const char* line : kHelpLines)
        AppendLine(lines, line);
    room.reply(from, lines);
}

void ShowHistory(Room& room, Member& from, std::string_view argument)
{
    const bool digits = std::all_of(argument.begin(), argument.end(), [](char c) { return c >= '0' && c <= '9'; });
    // An empty argument passes the digit check and means the default count, not zero.
    std::size_t count = argument.empty() ? kHistoryShownDefault : 0;
    for (const char c : argument)
        count = std::min(count * 10 + static_cast<std::size_t>(c - '0'), kHistoryShownMax);
    if (!digits || count == 0) {
        room.reply(from, Line("Usage: /history [N], N a number of lines from 1 to " + std::to_string(kHistoryShownMax)));
        return;
    }
    // What members the asker ignores said is no more shown here than as it is said.
    std::vector<std::string> hidden = from.ignoring_remote;
    for (const Member* member : from.ignoring)
        for (const std::string& name : member->names_had)
            hidden.push_back(FoldCase(name));
    const History& history = room.history();
    const std::string lines = history.shown(count, false, hidden);
    if (!lines.empty())
        room.reply(from, lines);
    else if (history.on())
        room.reply(from, Line("Nothing said here is kept just now."));
    else
        room.reply(from, Line("This room keeps nothing of what is said."));
}

// "NAME TEXT": the name, and the text after the blanks that end it.
std::pair<std::string_view, std::string_view> NameAndText(std::string_view argument)
{
    // "bob  hi there " gives "bob" and "hi there"; with no blank, all of it is the name and the
    // text is empty.
    const std::size_t blank = argument.find_first_of(kBlanks);
    if (blank == std::string_view::npos)
        return {argument, {}};
    return {argument.substr(0, blank), Trimmed(argument.substr(blank))};
}

void Msg(Room& room, Member& from, std::string_view argument)
{
    const auto [name, text] = NameAndText(argument);
    if (name.empty() || text.empty()) {
        room.reply(from, Line("Usage: /msg NAME TEXT"));
        return;
    }
    room.send_private(from, name, std::string(text));
}

void Away(Room& room, Member& from, std::string_view reason)
{
    // A muted member's reason would be words that reach others.
    std::string kept = from.muted_at(std::chrono::system_clock::now()) ? std::string() : ReasonLine(reason);
    // A muted member's reason is emptied, and any other is cut to kAwayReasonMaxBytes before the
    // reply and set_away both use it.
    kept.resize(std::min(kept.size(), kAwayReasonMaxBytes));
    room.reply(from, Line("You are away" + Because(kept) + "; /back when you return."));
    room.set_away(from, std::move(kept));
}

void Back(Room& room, Member& from)
{
    if (!from.away) {
        room.reply(from, Line("You were not away."));
        return;
    }
    room.reply(from, Line("Welcome back."));
    room.set_away(from, std::nullopt);
}

std::string IgnoredList(Room& room, const Member& asker)
{
    std::vector<std::string> names;
    for (const Member* member : asker.ignoring)
        names.push_back(member->name);
    const RemoteNames* remote = room.remote_names();
    for (const std::string& folded : asker.ignoring_remote) {
        // An ignored remote member is looked up by folded name: shown as it calls itself while
        // still present, else as the folded name.
        const auto found = remote ? remote->find(folded) : RemoteNames::const_iterator{};
        names.push_back(remote && found != remote->end() ? found->second.shown : folded);
    }
    if (names.empty())
        return Line("You are ignoring no one.");
    // Sorted without regard to case, the order /who uses.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return FoldCase(a) < FoldCase(b); });
    std::string line = "You are ignoring";
    for (const std::string& name : names)
        line += (&name == &names.front() ? " " : ", ") + name;
    std::string lines;
    AppendLines(lines, "", line + ".");
    return lines;
}

void Ignore(Room& room, Member& from, std::string_view name)
{
    if (name.empty()) {
        room.reply(from, IgnoredList(room, from));
        return;
    }
    // A member on this server is looked for first; the remote names are searched only when none
    // here has the name.
    Member* here = room.roster().named(name);
    const RemoteNames* remote = room.remote_names();
    const auto there = remote && !here ? remote->find(FoldCase(name)) : RemoteNames::const_iterator{};
    if (!here && (!remote || there == remote->end())) {
        // The echoed name is cut to kEchoedNameMaxBytes, so a long argument cannot make the reply
        // too long.
        room.reply(from, Line("No one in the room is called " + std::string(name.substr(0, kEchoedNameMaxBytes)) + "."));
        return;
    }
    const std::string& shown = here ? here->name : there->second.shown;
    Ignores& ignores = room.ignores();
    std::string problem;
    // Self, already ignored, then the cap: the first that applies is the one told.
    if (here == &from)
        problem = "You cannot ignore yourself.";
    else if (here ? Ignores::ignores(from, *here) : ignores.ignores_remote(from, shown))
        problem = "You are ignoring " + shown + " already.";
    else if (Ignores::count(from) >= kIgnoredMax)
        problem = "You are ignoring " + std::to_string(kIgnoredMax) + " members already, the most one may; /unignore one first.";
    if (!problem.empty()) {
        room.reply(from, Line(problem));
        return;
    }
    if (here)
        ignores.ignore(from, *here);
    else
        ignores.ignore_remote(from, shown);
    room.reply(from, Line("You no longer see what " + shown + " says or sends you, for as long as you stay; /unignore "
        + shown + " ends it."));
}

void Unignore(Room& room, Member& from, std::string_view name)
{
    if (name.empty()) {
        room.reply(from, Line("Usage: /unignore NAME"));
        return;
    }
    // Cut to kEchoedNameMaxBytes for the reply only; unignore gets the whole name.
    const std::string shown(name.substr(0, kEchoedNameMaxBytes));
    room.reply(from, Line(room.ignores().unignore(from, name) ? "You see what " + shown + " says again."
                                                             : "You are not ignoring " + shown + "."));
}

void Topic(Room& room, Member& from)
{
    room.reply(from, Line(room.topic().empty() ? std::string("The room has no topic.") : "Topic: " + room.topic()));
}

void Quit(Room& room, Member& from, std::string_view reason)
{
    room.reply(from, Line("Goodbye, " + from.name + "!"));
    // A muted member's reason would be words that reach the room.
    const bool heard = !from.muted_at(std::chrono::system_clock::now());
    room.remove(from, Leave::Quit, heard ? std::string(reason) : std::string());
}

}  // namespace

void HandleMessage(Room& room, Member& from, std::string_view bytes)
{
    // An empty line counts as text, so speak decides what to do with it.
    if (bytes.empty() || bytes.front() != '/') {
        room.speak({Speech::Kind::Text, from.name, std::string(bytes)}, &from);
        return;
    }
    // "//x" is said as "/x": only the first slash is dropped.
    if (bytes.substr(0, 2) == "//") {
        room.speak({Speech::Kind::Text, from.name, std::string(bytes.substr(1))}, &from);
        return;
    }
    // Blanks after the slash are trimmed, so "/  nick bob" and "/NICK bob" both reach Nick.
    const std::string_view line = Trimmed(bytes.substr(1));
    const std::size_t space = line.find_first_of(kBlanks);
    const std::string command = FoldCase(line.substr(0, space));
    const std::string_view argument = space == std::string_view::npos ? std::string_view{} : Trimmed(line.substr(space));

    if (command == "nick")
        Nick(room, from, argument);
    else if (command == "who")
        Who(room, from);
    else if (command == "me" && !argument.empty())
        room.speak({Speech::Kind::Action, from.name, std::string(argument)}, &from);
    else if (command == "me")
        room.reply(from, Line("Usage: /me ACTION"));
    else if (command == "help")
        Help(room, from);
    else if (command == "msg")
        Msg(room, from, argument);
    else if (command == "away")
        Away(room, from, argument);
    else if (command == "back")
        Back(room, from);
    else if (command == "ignore")
        Ignore(room, from, argument);
    else if (command == "unignore")
        Unignore(room, from, argument);
    else if (command == "topic")
        Topic(room, from);
    else if (command == "history")
        ShowHistory(room, from, argument);
    else if (command == "quit")
        Quit(room, from, argument);
    else
        room.reply(from, Line("unknown command, try /help"));
}

}  // namespace velmora
