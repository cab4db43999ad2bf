#include "commands.h"

#include "lines.h"
#include "names.h"
#include "room.h"
#include "server_limits.h"

#include <algorithm>
#include <chrono>

namespace velmora {

namespace {

constexpr std::string_view kBlanks = " \t\r\n";

const char* const kHelpLines[] = {
    "/nick NAME      take NAME (1 to 16 of A-Z a-z 0-9 _ -) as your name in the room",
    "/who            list who is here",
    "/me ACTION      tell the room what you are doing: * NAME ACTION",
    "/history [N]    the last N lines said here (20 unless you say, at most 200), with their times",
    "/quit [REASON]  leave the room, telling it why",
    "/help           this list",
    "//text          say text that starts with /",
};

std::string_view Trimmed(std::string_view text)
{
    const std::size_t first = text.find_first_not_of(kBlanks);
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
    if (from.muted_at(std::chrono::system_clock::now())) {
        const std::string left = room.moderation().mute_left(from);
        room.reply(from, Line("You are muted, so your name stays as it is "
            + (left.empty() ? std::string("until the operator lets you speak again.") : left.substr(1) + ".")));
        return;
    }
    std::string problem = NameProblem(name, from.guest_name);
    const auto now = std::chrono::steady_clock::now();
    const std::string holder = problem.empty() ? room.holder_of(name, &from) : std::string();
    if (problem.empty() && name == from.name)
        problem = "You are already known as " + from.name + ".";
    else if (problem.empty() && now < from.rename_ready_at) {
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
        if (line.size() + 1 + name.size() + 1 > kLineMaxBytes - kLineEndBytes) {
            AppendLine(lines, line);
            line.clear();
        } else {
            line += ' ';
        }
        line += name;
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
    std::size_t count = argument.empty() ? kHistoryShownDefault : 0;
    for (const char c : argument)
        count = std::min(count * 10 + static_cast<std::size_t>(c - '0'), kHistoryShownMax);
    if (!digits || count == 0) {
        room.reply(from, Line("Usage: /history [N], N a number of lines from 1 to " + std::to_string(kHistoryShownMax)));
        return;
    }
    const History& history = room.history();
    const std::string lines = history.shown(count, false);
    if (!lines.empty())
        room.reply(from, lines);
    else if (history.on())
        room.reply(from, Line("Nothing said here is kept just now."));
    else
        room.reply(from, Line("This room keeps nothing of what is said."));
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
    if (bytes.empty() || bytes.front() != '/') {
        room.speak({Speech::Kind::Text, from.name, std::string(bytes)}, &from);
        return;
    }
    if (bytes.substr(0, 2) == "//") {
        room.speak({Speech::Kind::Text, from.name, std::string(bytes.substr(1))}, &from);
        return;
    }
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
    else if (command == "history")
        ShowHistory(room, from, argument);
    else if (command == "quit")
        Quit(room, from, argument);
    else
        room.reply(from, Line("unknown command, try /help"));
}

}  // namespace velmora
