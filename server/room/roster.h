// Who is in the room on this server: their places, their names without regard to case, the names
// they are claiming across the room, and their ids. Plain data: it sends nothing and tells no one.
#pragma once

#include "member.h"
#include "room_link.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

class Roster final : public RosterView {
public:
    std::uint64_t next_id() { return next_id_++; }
    // Takes the newcomer in under its name, last in the list.
    void add(const MemberPtr& member);
    // Takes it out of the list and gives up its name; a claim it made stands until answered.
    void remove(Member& member);
    void rename(Member& member, const std::string& name);

    // While `member` waits to hear whether `name` is its own across the room, no one else here
    // may take it.
    void claim(const std::string& name, const MemberPtr& member);
    void unclaim(const std::string& name, const Member& member);

    // The member going by this name now, whatever its case.
    Member* named(std::string_view name) const;
    // The member holding this name or waiting to hear whether it may, whatever its case.
    Member* holder(std::string_view name) const;

    const std::vector<MemberPtr>& members() const { return members_; }
    std::size_t size() const override { return members_.size(); }
    // This server's members' names, for its roster to the other servers.
    std::vector<std::string> local_names() const override;
    std::vector<std::pair<std::string, std::string>> away_names() const override;
    // The names here and in `others`, in order without regard to case, up to `limit`, each marked
    // as /who shows it when its member is away: "bob (away: lunch)".
    std::vector<std::string> names_in_order(const RemoteNames& others, std::size_t limit) const;

private:
    std::vector<MemberPtr> members_;
    std::map<std::string, MemberPtr> by_name_;
    std::map<std::string, MemberPtr> claiming_;
    std::uint64_t next_id_ = 1;
};

}  // namespace velmora
