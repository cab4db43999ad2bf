// Who may join the room, decided the same way for every door: bans, the server's size, and what
// one IPv4 address may open (address_book.h). A door asks once it knows the newcomer's address,
// which for a member behind a proxy is only after its request has been read.
#pragma once

#include "address_book.h"
#include "counters.h"
#include "input_budget.h"
#include "log_summary.h"
#include "moderation.h"
#include "server_options.h"

#include <asio/ip/address_v4.hpp>

#include <cstddef>
#include <string>

namespace velmora {

class Admission {
public:
    Admission(const ServerOptions& options, Counters& counters, LogSummary& summary);

    struct Verdict {
        bool admitted = false;
        // The newcomer's input budget, or why it was turned away: the one line it is told.
        InputBudget budget;
        std::string refusal;
        // Admitted, it counts against its address too (not so on exempt loopback).
        bool counted = false;
    };
    // A newcomer from `address`. Admitted, it counts against --max-clients, and against its address
    // when `counted`, until released; refused, the refusal is counted and logged (a line a kind
    // every 10 s). `loopback_exempt` false holds loopback to the limits whatever --limit-loopback says.
    Verdict admit(const asio::ip::address_v4& address, bool loopback_exempt = true);
    void release(const asio::ip::address_v4& address, bool counted);
    // Forgets addresses whose budgets and connection rates are whole again.
    void forget_settled();
    std::size_t admitted() const { return admitted_; }

    // Says why an address may not join, if it may not; none without the operator's bans.
    BanCheck banned;

private:
    Verdict refuse(std::uint64_t& counter, const std::string& kind, const std::string& log_line, std::string line);

    const ServerOptions& options_;
    Counters& counters_;
    LogSummary& summary_;
    AddressBook addresses_;
    std::size_t admitted_ = 0;
};

}  // namespace velmora
