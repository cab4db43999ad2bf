/*
 * Bridges this server's room to the same room on other servers through NATS. Events go out as
 * numbered frames on the room's subject, and incoming frames go to RemoteServers. Name claims,
 * releases and guest-block reservations run on NatsConnection's worker thread, with their results
 * posted back to the io_context. The constructor takes the first guest block before anything
 * starts. start subscribes and starts the heartbeat timer, and stop says Bye and stops each part.
 * finish runs after the event loop has ended; it joins the worker before freeing the rules, topic
 * and history.
 */
#include "nats_bridge.h"

#include "frame.h"

#include <cstdio>
#include <random>
#include <stdexcept>

namespace velmora {

namespace {

// Two random_device draws are joined, the first shifted up 32 bits, and printed zero-padded as 16
// lower-case hex digits; the buffer has one extra byte for the terminator.
std::string RandomId()
{
    std::random_device random;
    const std::uint64_t value = (static_cast<std::uint64_t>(random()) << 32) | random();
    char id[kServerIdDigits + 1];
    std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(value));
    return id;
}

}  // namespace

NatsBridge::NatsBridge(asio::io_context& io, RemoteListener& room, const RosterView& roster, const NatsOptions& options,
    LogSummary& summary, Counters& counters, LogSink log)
    : io_(io), room_(room), roster_(roster), summary_(summary), log_(log), server_id_(RandomId()),
      subject_("velmora.room." + options.room), nats_(io, options, log), bucket_(nats_, options.room, log),
      names_(bucket_, server_id_), remote_(io, room, *this, summary, counters), chores_(io)
{
    std::uint64_t first = 0;
    std::string failure;
    // Blocking here, before the event loop runs, means the server never starts without a block of
    // guest numbers.
    if (!names_.reserve_guest_block(first, failure))
        throw std::runtime_error("cannot take a block of guest numbers from the key-value bucket: " + failure);
    next_guest_ = first;
    // block_end_ is one past the last number of the block.
    block_end_ = first + kGuestBlock;
}

void NatsBridge::log(const std::string& line) const
{
    if (log_)
        log_(line);
}

void NatsBridge::start()
{
    // The handlers run on the event loop. On reconnection, the remote servers are refreshed first,
    // then the history catches up, then the room is told the link is up again.
    nats_.subscribe(subject_, {[this](std::string frame) { remote_.on_frame(frame); },
                                  [this] {
                                      log("lost NATS; members here keep talking, and their messages reach no other "
                                          "server until it is back; reconnecting");
                                  },
                                  [this](const std::string& url) {
                                      log("reconnected to NATS at " + url);
                                      remote_.on_link_up();
                                      if (history_)
                                          history_->catch_up();
                                      room_.link_up();
                                  }});
    // The room name is the last dot-separated token of the subject.
    log("joined room " + subject_.substr(subject_.rfind('.') + 1) + " through NATS at " + nats_.url() + " as server "
        + server_id_);
    remote_.start(server_id_);
    schedule_chores();
    room_.link_up();
}

void NatsBridge::keep_history(History& copy)
{
    // A purge is sent as a Purge frame, with an empty folded name sent as "*".
    history_ = std::make_unique<StreamHistory>(io_, nats_, subject_.substr(subject_.rfind('.') + 1), copy,
        [this](const std::string& folded) { publish({RoomEvent::Kind::Purge, folded.empty() ? "*" : folded, {}}); }, log_);
    // The store is set on the history before it starts.
    copy.set_store(history_.get());
    history_->start();
}

TopicStore* NatsBridge::share_topic(const std::string& current)
{
    topic_ = std::make_unique<RoomTopic>(io_, bucket_, room_, current, summary_, log_);
    topic_->start();
    return topic_.get();
}

void NatsBridge::share(RuleBook& book)
{
    // Each rule book gets its own RoomRules, kept in rules_ so that stop and finish reach every
    // one.
    rules_.push_back(std::make_unique<RoomRules>(io_, bucket_, book, summary_, log_));
    book.share_with(rules_.back().get());
    rules_.back()->start();
}

void NatsBridge::stop()
{
    // stop may be called more than once; only the first call acts.
    if (stopped_)
        return;
    // Bye goes out before stopped_ is set, because publish does nothing once it is.
    publish({RoomEvent::Kind::Bye, {}, {}});
    stopped_ = true;
    remote_.stop();
    chores_.cancel();
    for (const auto& rules : rules_)
        rules->stop();
    if (topic_)
        topic_->stop();
    if (history_)
        history_->stop();
    // A key-value request under way finishes within its own bound, while the members leave.
    nats_.stop();
}

void NatsBridge::publish(const RoomEvent& event)
{
    if (stopped_)
        return;
    // seq_ advances even when the publish below fails, so receivers see the loss as a gap in this
    // server's numbering.
    const std::string data = EncodeFrame({server_id_, seq_++, event});
    std::string error;
    if (nats_.publish(subject_, data, error)) {
        if (publish_failures_ > 0)
            log("publishing again after " + std::to_string(publish_failures_) + " messages reached no other server");
        publish_failures_ = 0;
    } else if (publish_failures_++ == 0) {
        log("a message reached no other server: " + error);
    }
}

void NatsBridge::claim_name(const std::string& name, std::uint64_t member, std::function<void(NameClaim)> done)
{
    // Liveness is captured here on the event loop, so the worker thread never reads remote_.
    const bool queued = nats_.submit([this, name, member, live = remote_.liveness(), done] {
        const NameClaim outcome = names_.claim(name, member, live);
        // done always runs on the event loop, with the worker's answer.
        asio::post(io_, [done, outcome] { done(outcome); });
    });
    if (!queued)
        asio::post(io_, [done] { done(NameClaim::Busy); });
}

void NatsBridge::release_name(const std::string& name, std::uint64_t member)
{
    const bool queued = nats_.submit([this, name, member] {
        if (!names_.release(name, member))
            asio::post(io_, [this, name, member] { unreleased_.emplace_back(name, member); });
    });
    if (!queued)
        unreleased_.emplace_back(name, member);
}

void NatsBridge::finish()
{
    // The worker is joined before the objects its tasks use are freed.
    nats_.join_worker();
    rules_.clear();
    topic_.reset();
    history_.reset();
}

void NatsBridge::schedule_chores()
{
    chores_.expires_after(kHeartbeatInterval);
    // The timer rearms itself after each tick until it is cancelled or the bridge stops.
    chores_.async_wait([this](const asio::error_code& ec) {
        if (ec || stopped_)
            return;
        each_second();
        schedule_chores();
    });
}

void NatsBridge::each_second()
{
    remote_.dropped("too large for any server's", nats_.take_oversized());
    remote_.dropped("more than this server could keep up with", nats_.take_behind());
    if (!nats_.connected() || unreleased_.empty())
        return;
    // exchange empties the list before the retries, so any release that fails again is queued
    // afresh, not appended to the list being walked.
    for (auto& [name, member] : std::exchange(unreleased_, {}))
        release_name(name, member);
}

std::uint64_t NatsBridge::next_guest()
{
    // Moving to the spare block resets the overrun log, so a later overrun is reported again.
    if (next_guest_ >= block_end_ && spare_block_ != 0) {
        next_guest_ = std::exchange(spare_block_, 0);
        block_end_ = next_guest_ + kGuestBlock;
        overrun_logged_ = false;
    }
    // Past the block, numbers keep climbing beyond block_end_; the warning is logged once per
    // overrun.
    if (next_guest_ >= block_end_ && !overrun_logged_) {
        overrun_logged_ = true;
        log("guest numbers past this server's block: no new block could be had from NATS, so guest names may "
            "repeat across servers until one can");
    }
    // The next block is asked for well before this one runs out, and again while none could be had.
    const std::uint64_t left = block_end_ > next_guest_ ? block_end_ - next_guest_ : 0;
    const auto now = std::chrono::steady_clock::now();
    // At most one request at a time, only without a spare, and at most once per
    // kGuestBlockRetryInterval. For example, with a block of 201 to 300 and kGuestBlockRenewAt at
    // 20, the request goes out when next_guest_ reaches 282, where 19 are left.
    if (!reserving_ && spare_block_ == 0 && left < kGuestBlockRenewAt && now >= reserve_retry_at_) {
        reserve_retry_at_ = now + kGuestBlockRetryInterval;
        reserve_next_block();
    }
    return next_guest_++;
}

void NatsBridge::reserve_next_block()
{
    // reserving_ stays false when the queue was full, so the retry time alone gates the next
    // attempt.
    reserving_ = nats_.submit([this] {
        std::uint64_t first = 0;
        std::string failure;
        const bool got = names_.reserve_guest_block(first, failure);
        // The outcome is handled on the event loop, where reserving_ and spare_block_ live.
        asio::post(io_, [this, got, first, failure] {
            reserving_ = false;
            if (got)
                spare_block_ = first;
            else
                log("could not take the next block of guest numbers: " + failure);
        });
    });
}

}  // namespace velmora
