// Who ignores whom (/ignore): an asker stops seeing a member's text, actions and private messages
// for as long as the asker stays. It follows the member, not the name: across its renames, and
// for a member of another server until that member leaves. Plain data, like the roster: the room
// asks it whom to skip.
#pragma once

#include "member.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

class Ignores {
public:
    // Whether `asker` ignores the member here, or the member of another server by its name.
    static bool ignores(const Member& asker, const Member& sender);
    bool ignores_remote(const Member& asker, std::string_view name) const;
    // Who here ignores the member of another server by that name; none: empty.
    const std::vector<Member*>& ignorers_of_remote(std::string_view name) const;
    // How many `asker` ignores, here and elsewhere.
    static std::size_t count(const Member& asker) { return asker.ignoring.size() + asker.ignoring_remote.size(); }

    void ignore(Member& asker, Member& sender);
    void ignore_remote(Member& asker, std::string_view name);
    // False when `asker` ignored no one by that name.
    bool unignore(Member& asker, std::string_view name);

    // The member leaves: no one ignores it any more, and it ignores no one.
    void forget(Member& member);
    // A member of another server left, or took another name.
    void remote_left(std::string_view name);
    void remote_renamed(std::string_view old_name, const std::string& new_name);

private:
    // By the ignored member's name without regard to case.
    std::map<std::string, std::vector<Member*>, std::less<>> remote_;
};

}  // namespace velmora
