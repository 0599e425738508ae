/*
 * Keeps a total and a count per address under one mutex, and hands out tickets whose destruction
 * takes both back. Each ticket shares ownership of the Admission, so the counters live at least as
 * long as the last ticket.
 */
#include "bin/server/admission.hpp"

#include <algorithm>

namespace quorsa::bin::admission {

std::shared_ptr<Admission> Admission::create(int max_connections, int max_per_address) {
    return std::shared_ptr<Admission>(new Admission(std::max(1, max_connections), std::max(1, max_per_address)));
}

Admission::Ticket::~Ticket() {
    // A moved-from ticket has a null owner, so a slot is given back once. admit() relies on this
    // too: its emptied temporary dies while mutex_ is held, and release() would lock it again.
    if (owner_) owner_->release(address_);
}

std::expected<Admission::Ticket, Refusal> Admission::admit(std::string_view address) {
    std::lock_guard lock(mutex_);
    if (open_ >= max_connections_) return std::unexpected(Refusal::Full);
    // Tested after the total because success already changes the map.
    if (!count_under(address)) return std::unexpected(Refusal::FullAddress);
    ++open_;
    return Ticket(shared_from_this(), std::string(address));
}

std::expected<Admission::Ticket, Refusal> Admission::admit_unaddressed() {
    std::lock_guard lock(mutex_);
    if (open_ >= max_connections_) return std::unexpected(Refusal::Full);
    ++open_;
    return Ticket(shared_from_this(), std::nullopt);
}

std::expected<void, Refusal> Admission::address(Ticket& ticket, std::string_view address) {
    std::lock_guard lock(mutex_);
    // The total already includes this ticket, so `open_` stays.
    if (!count_under(address)) return std::unexpected(Refusal::FullAddress);
    ticket.address_ = std::string(address);
    return {};
}

bool Admission::count_under(std::string_view address) {
    auto found = per_address_.find(address);
    // Refusing before the insertion leaves no entry behind.
    if (found != per_address_.end() && found->second >= max_per_address_) return false;
    if (found == per_address_.end()) found = per_address_.emplace(std::string(address), 0).first;
    ++found->second;
    return true;
}

void Admission::release(const std::optional<std::string>& address) {
    std::lock_guard lock(mutex_);
    --open_;
    if (!address) return;
    const auto found = per_address_.find(*address);
    if (found != per_address_.end() && --found->second <= 0) per_address_.erase(found);
}

int Admission::open() const {
    std::lock_guard lock(mutex_);
    return open_;
}

int Admission::open_from(std::string_view address) const {
    std::lock_guard lock(mutex_);
    const auto found = per_address_.find(address);
    return found == per_address_.end() ? 0 : found->second;
}

}  // namespace quorsa::bin::admission
