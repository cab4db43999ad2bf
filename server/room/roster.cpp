/*
 * Keeps this server's members in a vector whose order matches the slot each member records, beside
 * two maps keyed by the case-folded name: one for the name each member now goes by, one for the
 * names members wait to have confirmed across the room. Adding appends and records the slot;
 * removing moves the last member into the gap, so the vector stays dense and each slot must stay
 * in step. Lookups by name check the names in use before the pending claims. The sorted name map
 * is merged with the other servers' map into one list.
 */
#include "roster.h"

#include "names.h"

namespace velmora {

void Roster::add(const MemberPtr& member)
{
    // The slot is the index the member is about to take, so remove finds it without a search.
    member->slot = members_.size();
    members_.push_back(member);
    // A second add under the same folded name replaces the map entry; the earlier member stays in
    // the list but can no longer be found by name.
    by_name_[FoldCase(member->name)] = member;
}

void Roster::remove(Member& member)
{
    // The last member moves into the leaving member's slot and gets that slot. Example: with
    // members at slots 0, 1 and 2, removing slot 0 puts the slot-2 member at 0 and sets its slot
    // to 0, leaving two. When the leaving member is itself last, it is copied onto itself and then
    // popped.
    members_[member.slot] = members_.back();
    members_[member.slot]->slot = member.slot;
    members_.pop_back();
    // The name entry goes only if it still points to this member, so another member now under the
    // same folded name keeps it.
    const auto named = by_name_.find(FoldCase(member.name));
    if (named != by_name_.end() && named->second.get() == &member)
        by_name_.erase(named);
}

void Roster::rename(Member& member, const std::string& name)
{
    // A shared owner is taken from the list before the old entry is erased. Erasing before
    // inserting also makes a change of case alone work: "bob" to "Bob" erases "bob" and then
    // enters "bob" again.
    const MemberPtr self = members_[member.slot];
    by_name_.erase(FoldCase(member.name));
    member.name = name;
    by_name_[FoldCase(name)] = self;
}

void Roster::claim(const std::string& name, const MemberPtr& member)
{
    // A later claim of the same folded name replaces an earlier one.
    claiming_[FoldCase(name)] = member;
}

void Roster::unclaim(const std::string& name, const Member& member)
{
    // Only the member that made the claim can withdraw it, so a late release leaves another
    // member's claim standing.
    const auto claim = claiming_.find(FoldCase(name));
    if (claim != claiming_.end() && claim->second.get() == &member)
        claiming_.erase(claim);
}

Member* Roster::named(std::string_view name) const
{
    const auto found = by_name_.find(FoldCase(name));
    return found == by_name_.end() ? nullptr : found->second.get();
}

Member* Roster::holder(std::string_view name) const
{
    const std::string folded = FoldCase(name);
    const auto found = by_name_.find(folded);
    // A name in use wins over a pending claim of the same name.
    if (found != by_name_.end())
        return found->second.get();
    const auto claiming = claiming_.find(folded);
    return claiming == claiming_.end() ? nullptr : claiming->second.get();
}

std::vector<std::string> Roster::local_names() const
{
    std::vector<std::string> names;
    // Names come in slot order, not sorted.
    names.reserve(members_.size());
    for (const auto& member : members_)
        names.push_back(member->name);
    return names;
}

std::vector<std::pair<std::string, std::string>> Roster::away_names() const
{
    std::vector<std::pair<std::string, std::string>> away;
    // A member away with no reason yields an empty string as its reason.
    for (const auto& member : members_)
        if (member->away)
            away.emplace_back(member->name, *member->away);
    return away;
}

namespace {

std::string Marked(const std::string& name, const std::optional<std::string>& away)
{
    // "bob" away for "lunch" gives "bob (away: lunch)"; away with an empty reason gives "bob
    // (away)"; not away, the name alone.
    if (!away)
        return name;
    return name + (away->empty() ? " (away)" : " (away: " + *away + ")");
}

}  // namespace

std::vector<std::string> Roster::names_in_order(const RemoteNames& others, std::size_t limit) const
{
    // Both lists are in order without regard to case; merged, so is the whole.
    std::vector<std::string> found;
    // Both maps are keyed by folded name. On equal keys the local entry goes first, so a name in
    // both maps appears twice.
    auto local = by_name_.begin();
    auto remote = others.begin();
    // A limit of 0 gives an empty list.
    while (found.size() < limit && (local != by_name_.end() || remote != others.end())) {
        if (remote == others.end() || (local != by_name_.end() && local->first <= remote->first)) {
            // The shown name is the member's current name, not the folded key.
            found.push_back(Marked(local->second->name, local->second->away));
            ++local;
        } else {
            found.push_back(Marked(remote->second.shown, remote->second.away));
            ++remote;
        }
    }
    return found;
}

}  // namespace velmora
