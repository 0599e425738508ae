#pragma once
// Admission: the count of open connections, in all and per peer IP, that
// decides whether an accepted connection is served or closed at once. It is
// what keeps one address from taking every connection slot of the server.
//
// Who calls it: the accepting thread calls admit() once per accepted
// connection, before the handshake (or admit_unaddressed() for a connection
// whose player's address a load balancer tells at its start, which the
// connection's thread then gives to address()); the Ticket it returns moves to the
// connection's thread, which gives the slot back by letting the ticket go
// when the connection is over (its handshake included). admit() and the end
// of a ticket may run on any threads at once.
//
// What it guarantees: at no moment are more than `max_connections` tickets
// alive, nor more than `max_per_address` with the same address; a refused
// connection takes nothing; memory holds one entry per address with live
// tickets.
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorsa::bin::admission {

enum class Refusal {
    Full,         // max_connections are open
    FullAddress,  // max_per_address are open from the same address
};

class Admission : public std::enable_shared_from_this<Admission> {
public:
    // Caps of at least 1.
    static std::shared_ptr<Admission> create(int max_connections, int max_per_address);

    // One admitted connection; its slot is given back when it goes away.
    class Ticket {
    public:
        Ticket(Ticket&& other) noexcept = default;
        Ticket& operator=(Ticket&&) = delete;
        Ticket(const Ticket&) = delete;
        ~Ticket();

    private:
        friend class Admission;
        Ticket(std::shared_ptr<Admission> owner, std::optional<std::string> address)
            : owner_(std::move(owner)), address_(std::move(address)) {}
        std::shared_ptr<Admission> owner_;  // null once moved from
        std::optional<std::string> address_;  // none while counted in all only
    };

    // A ticket for a connection from `address` (its IP), or why not.
    std::expected<Ticket, Refusal> admit(std::string_view address);
    // A ticket counted in all only, for a connection whose address is not
    // known yet; or Full.
    std::expected<Ticket, Refusal> admit_unaddressed();
    // Counts `ticket`, one of admit_unaddressed, under `address` too, or
    // FullAddress (the ticket then stays as it was).
    std::expected<void, Refusal> address(Ticket& ticket, std::string_view address);

    int max_connections() const { return max_connections_; }
    int max_per_address() const { return max_per_address_; }
    // Connections admitted and not yet over: in all, and from `address`.
    int open() const;
    int open_from(std::string_view address) const;

private:
    Admission(int max_connections, int max_per_address)
        : max_connections_(max_connections), max_per_address_(max_per_address) {}
    void release(const std::optional<std::string>& address);
    // One more connection under `address`, unless it has max_per_address
    // already; under mutex_.
    bool count_under(std::string_view address);

    const int max_connections_;
    const int max_per_address_;

    mutable std::mutex mutex_;
    // State below is protected by mutex_.
    int open_ = 0;
    std::map<std::string, int, std::less<>> per_address_;  // only addresses with a count above 0
};

}  // namespace quorsa::bin::admission
