// One of the operator's lists of address rules, bans or mutes: what is in force, for how long, and
// who is told. Each list is kept in a file under --state-dir so that it survives restarts; with NATS
// the room's bucket is its record, so that a rule given on one server holds on all, and the file is
// this server's copy for when NATS is away. Changes that come together are applied as one: the file
// written once, off the event loop, and the members checked once.
#pragma once

#include "address_rules.h"
#include "file_saver.h"
#include "log_sink.h"
#include "rule_file.h"

#include <asio.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

// Where a list's changes go beyond this server: the room's other servers.
class RuleSharing {
public:
    virtual void share(const std::vector<AddressRule>& rules) = 0;
    virtual void lift(const std::vector<AddressRange>& ranges) = 0;

protected:
    ~RuleSharing() = default;
};

class RuleBook {
public:
    using Clock = AddressRule::Clock;


    // `file` empty: the rules last as long as the server runs.
    RuleBook(asio::io_context& io, const RuleKind& kind, std::string file, LogSink log);
    RuleBook(const RuleBook&) = delete;
    RuleBook& operator=(const RuleBook&) = delete;

    // After a change, the members whose addresses the rules now cover, or no longer cover, are
    // dealt with.
    std::function<void()> enforce;
    // Rules given or lifted here go to the other servers of the room from now on; the list takes
    // theirs by take() and drop().
    void share_with(RuleSharing* sharing) { sharing_ = sharing; }

    const RuleKind& kind() const { return kind_; }
    // At start: false, and why, when the file is damaged.
    bool load(std::string& error);
    // The file again, as the operator may have edited it; a damaged file keeps the list as it is.
    // Only what changed is shared. What happened, for the operator.
    std::string reload(bool& ok);
    const std::string& file() const { return file_; }
    // Why the last save failed, or empty.
    const std::string& save_error() const { return save_error_; }

    const AddressRule* covering(const asio::ip::address_v4& address) const;
    // The operator's rule; what happened, for the operator.
    std::string add(const AddressRange& range, std::optional<std::chrono::seconds> duration, const std::string& reason,
        bool& ok);
    bool lift(const AddressRange& range);
    // Lifts every rule covering `address`; how many.
    std::size_t lift_covering(const asio::ip::address_v4& address);
    std::vector<AddressRule> all() const { return list_.all(); }
    std::size_t size() const { return list_.size(); }
    void stop();

    // From the other servers, a batch at a time: applied here without being told back. A rule this
    // list holds already, such as one of its own coming back, changes nothing.
    void take(const std::vector<AddressRule>& rules);
    void drop(const std::vector<AddressRange>& ranges);

private:
    // Saves the file and sets the timer for the next rule to end.
    void changed();
    void lifted(std::vector<AddressRange> ranges);
    void schedule_expiry();
    void expire();

    asio::steady_timer timer_;
    const RuleKind& kind_;
    std::string file_;
    LogSink log_;
    RuleSharing* sharing_ = nullptr;
    RuleList list_;
    std::string save_error_;
    FileSaver saver_;
    bool stopped_ = false;
};

}  // namespace velmora
