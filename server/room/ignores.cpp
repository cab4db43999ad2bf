/*
 * Tracks who ignores whom by pointer links on both members, plus a map from each folded remote
 * name to the local askers who ignore that name. Every change keeps the two sides in step: ignore
 * and unignore touch both lists, forget clears a leaving member from every list it appears in, and
 * remote_left and remote_renamed rewrite the askers' folded names to match the map.
 */
#include "ignores.h"

#include "names.h"

#include <algorithm>

namespace velmora {

namespace {

template <typename T>
void Erase(std::vector<T>& list, const T& item)
{
    list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

}  // namespace

bool Ignores::ignores(const Member& asker, const Member& sender)
{
    // Checks the sender's ignored_by, the same list that fan-out skips.
    return std::find(sender.ignored_by.begin(), sender.ignored_by.end(), &asker) != sender.ignored_by.end();
}

bool Ignores::ignores_remote(const Member& asker, std::string_view name) const
{
    const std::vector<Member*>& ignorers = ignorers_of_remote(name);
    return std::find(ignorers.begin(), ignorers.end(), &asker) != ignorers.end();
}

const std::vector<Member*>& Ignores::ignorers_of_remote(std::string_view name) const
{
    static const std::vector<Member*> none;
    // An empty map is checked first, so the common case of no remote ignores skips folding the
    // name.
    if (remote_.empty())
        return none;
    const auto found = remote_.find(FoldCase(name));
    return found == remote_.end() ? none : found->second;
}

void Ignores::ignore(Member& asker, Member& sender)
{
    // Both sides are linked together, and nothing here checks for a duplicate.
    asker.ignoring.push_back(&sender);
    sender.ignored_by.push_back(&asker);
}

void Ignores::ignore_remote(Member& asker, std::string_view name)
{
    const std::string folded = FoldCase(name);
    asker.ignoring_remote.push_back(folded);
    remote_[folded].push_back(&asker);
}

bool Ignores::unignore(Member& asker, std::string_view name)
{
    const std::string folded = FoldCase(name);
    // A local member matched by folded name wins over a remote ignore of the same name. The loop
    // returns right after erasing, so the invalidated iteration never continues.
    for (Member* sender : asker.ignoring) {
        if (FoldCase(sender->name) != folded)
            continue;
        Erase(sender->ignored_by, &asker);
        Erase(asker.ignoring, sender);
        return true;
    }
    const auto at = std::find(asker.ignoring_remote.begin(), asker.ignoring_remote.end(), folded);
    if (at == asker.ignoring_remote.end())
        return false;
    asker.ignoring_remote.erase(at);
    const auto found = remote_.find(folded);
    if (found != remote_.end()) {
        Erase(found->second, &asker);
        // The map entry goes once its last asker is gone, which keeps the remote_.empty() shortcut
        // meaningful.
        if (found->second.empty())
            remote_.erase(found);
    }
    return true;
}

void Ignores::forget(Member& member)
{
    // Each asker that ignored this member, and each member it ignored, loses its pointer to it, so
    // no list holds it once it is gone.
    for (Member* asker : member.ignored_by)
        Erase(asker->ignoring, &member);
    for (Member* sender : member.ignoring)
        Erase(sender->ignored_by, &member);
    for (const std::string& folded : member.ignoring_remote) {
        const auto found = remote_.find(folded);
        if (found == remote_.end())
            continue;
        Erase(found->second, &member);
        if (found->second.empty())
            remote_.erase(found);
    }
    member.ignored_by.clear();
    member.ignoring.clear();
    member.ignoring_remote.clear();
}

void Ignores::remote_left(std::string_view name)
{
    if (remote_.empty())
        return;
    const auto found = remote_.find(FoldCase(name));
    if (found == remote_.end())
        return;
    // Erasing compares against the map's key, the same folded string stored in each asker's list.
    for (Member* asker : found->second)
        Erase(asker->ignoring_remote, found->first);
    remote_.erase(found);
}

void Ignores::remote_renamed(std::string_view old_name, const std::string& new_name)
{
    if (remote_.empty())
        return;
    const auto found = remote_.find(FoldCase(old_name));
    if (found == remote_.end())
        return;
    const std::string folded = FoldCase(new_name);
    // Askers are moved out before the entry is erased, because found->first is still needed for
    // the replace. If the new name already has an entry, this assignment overwrites it.
    std::vector<Member*> askers = std::move(found->second);
    for (Member* asker : askers)
        std::replace(asker->ignoring_remote.begin(), asker->ignoring_remote.end(), found->first, folded);
    remote_.erase(found);
    remote_[folded] = std::move(askers);
}

}  // namespace velmora
