#include "presence.h"

#include "lines.h"
#include "server_limits.h"

#include <asio/post.hpp>

namespace velmora {

namespace {

using Kind = PresenceEvent::Kind;
using Events = std::vector<PresenceEvent>;

// Where the run of joins, of leaves, or of removals for one reason that starts at `first` ends.
std::size_t RunEnd(const Events& events, std::size_t first)
{
    const PresenceEvent& head = events[first];
    std::size_t end = first + 1;
    while (end < events.size() && events[end].kind == head.kind
        && (head.kind != Kind::Removed || events[end].detail == head.detail))
        ++end;
    return end;
}

std::string Tail(const PresenceEvent& event, bool many)
{
    switch (event.kind) {
    case Kind::Join:
        return " joined";
    case Kind::Leave:
        return many ? " left" : " left" + Because(event.detail);
    case Kind::Removed:
        return (many ? " were removed" : " was removed") + Because(event.detail);
    case Kind::Rename:
        break;
    }
    return " is now known as " + event.detail;
}

// The events [first, end) of one run: a line each when there are only a few, else one line with
// the first names and how many more. The names always leave room for the count, and a long reason
// is cut at the line's end, as it is in a line of its own.
void AppendRun(std::string& text, const Events& events, std::size_t first, std::size_t end)
{
    if (end - first <= kPresenceLinesMax) {
        for (std::size_t i = first; i < end; ++i)
            AppendLine(text, events[i].name + Tail(events[i], false));
        return;
    }
    const std::string tail = Tail(events[first], true);
    const std::size_t total = end - first;
    const std::size_t count_bytes = std::string(" and 99,999,999 others").size();
    const std::size_t line_bytes = kLineMaxBytes - kLineEndBytes;
    const std::size_t room = line_bytes > count_bytes + tail.size() ? line_bytes - count_bytes - tail.size() : 0;
    std::string names = events[first].name;
    std::size_t named = 1;
    while (named + 1 < total && names.size() + 2 + events[first + named].name.size() <= room) {
        names += ", " + events[first + named].name;
        ++named;
    }
    // The last one is named too when it fits; a count stands for those that do not.
    const std::string& last = events[first + named].name;
    if (named + 1 == total && names.size() + 5 + last.size() <= room)
        AppendLine(text, names + " and " + last + tail);
    else
        AppendLine(text, names + " and " + Counted(total - named, "other", "others") + tail);
}

}  // namespace

RenderedPresence RenderPresence(const Events& events)
{
    RenderedPresence out;
    const auto share = [&](const PresenceEvent& event, std::string own) {
        if (event.kind == Kind::Join && event.newcomer)
            out.shares.push_back({event.newcomer, std::move(own), out.text.size()});
    };
    for (std::size_t i = 0; i < events.size();) {
        const std::size_t end = events[i].kind == Kind::Rename ? i + 1 : RunEnd(events, i);
        if (end - i <= kPresenceLinesMax) {
            for (std::size_t k = i; k < end; ++k) {
                AppendLine(out.text, events[k].name + Tail(events[k], false));
                share(events[k], {});
            }
        } else {
            AppendRun(out.text, events, i, end);
            // Each newcomer of a long run is told only of those after it.
            for (std::size_t k = i; k < end; ++k) {
                std::string own;
                AppendRun(own, events, k + 1, end);
                share(events[k], std::move(own));
            }
        }
        i = end;
    }
    return out;
}

void PresenceBatch::add(PresenceEvent event)
{
    if (events_.empty())
        since_ = std::chrono::steady_clock::now();
    events_.push_back(std::move(event));
    if (posted_)
        return;
    posted_ = true;
    seen_ = events_.size();
    asio::post(io_, [this] { turn_over(); });
}

// A burst of joins or leaves arrives over several turns; it is told once it has stopped growing.
void PresenceBatch::turn_over()
{
    posted_ = false;
    if (events_.empty())
        return;
    const bool grew = events_.size() != seen_;
    if (grew && std::chrono::steady_clock::now() - since_ < kPresenceBatchMaxAge) {
        seen_ = events_.size();
        posted_ = true;
        asio::post(io_, [this] { turn_over(); });
        return;
    }
    due_();
}

RenderedPresence PresenceBatch::take()
{
    RenderedPresence rendered = RenderPresence(events_);
    events_.clear();
    return rendered;
}

}  // namespace velmora
