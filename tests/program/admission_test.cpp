// The count of open connections that decides which accepted connection is
// served: in all and per peer address.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bin/server/admission.hpp"

using quorsa::bin::admission::Admission;
using quorsa::bin::admission::Refusal;

namespace {

TEST(Admission, CapsConnectionsInAllAndPerAddress) {
    // Steps on an admission of at most 4 connections, 2 per address. An admit
    // step names the address and the refusal it expects (none: admitted); a
    // release step gives back the ticket of the step with that index.
    struct Step {
        std::string address;
        std::optional<Refusal> refusal;
        int release = -1;
    };
    const std::vector<Step> steps = {
        {"10.0.0.1", std::nullopt},          // 0
        {"10.0.0.1", std::nullopt},          // 1
        {"10.0.0.1", Refusal::FullAddress},  // 2: a third from one address
        {"10.0.0.2", std::nullopt},          // 3: another address is still welcome
        {"", std::nullopt, 1},               // 4: one of 10.0.0.1's ends
        {"10.0.0.1", std::nullopt},          // 5: and its place can be taken again
        {"::1", std::nullopt},               // 6: four open now
        {"10.0.0.3", Refusal::Full},         // 7: the total comes first
        {"", std::nullopt, 3},               // 8
        {"10.0.0.3", std::nullopt},          // 9
        {"10.0.0.1", Refusal::Full},         // 10
    };
    const auto admission = Admission::create(4, 2);
    std::vector<std::optional<Admission::Ticket>> tickets(steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        if (step.release >= 0) {
            tickets[static_cast<std::size_t>(step.release)].reset();
            continue;
        }
        auto ticket = admission->admit(step.address);
        if (step.refusal) {
            ASSERT_FALSE(ticket) << "step " << i;
            EXPECT_EQ(ticket.error(), *step.refusal) << "step " << i;
        } else {
            ASSERT_TRUE(ticket) << "step " << i;
            tickets[i].emplace(std::move(*ticket));
        }
    }
    EXPECT_EQ(admission->open(), 4);
    EXPECT_EQ(admission->open_from("10.0.0.1"), 2);
    EXPECT_EQ(admission->open_from("10.0.0.2"), 0);
    tickets.clear();
    EXPECT_EQ(admission->open(), 0);
    EXPECT_EQ(admission->open_from("10.0.0.1"), 0);
}

TEST(Admission, AMovedTicketGivesItsSlotBackOnce) {
    const auto admission = Admission::create(1, 1);
    {
        auto ticket = admission->admit("10.0.0.1");
        ASSERT_TRUE(ticket);
        Admission::Ticket moved(std::move(*ticket));
        EXPECT_EQ(admission->open(), 1);
    }
    EXPECT_EQ(admission->open(), 0);
    EXPECT_TRUE(admission->admit("10.0.0.1"));
}

}  // namespace

namespace {

// A connection through a load balancer counts in all at once and under its
// player's address once the balancer names it.
TEST(Admission, AnUnaddressedTicketCountsUnderTheAddressItIsGiven) {
    const auto admission = Admission::create(3, 1);
    const auto take = [&]() -> std::optional<Admission::Ticket> {
        auto ticket = admission->admit_unaddressed();
        if (!ticket) return std::nullopt;
        return std::move(*ticket);
    };
    auto first = take();
    auto second = take();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(admission->open(), 2);
    EXPECT_TRUE(admission->address(*first, "203.0.113.7"));
    EXPECT_EQ(admission->address(*second, "203.0.113.7"), std::unexpected(Refusal::FullAddress));
    EXPECT_TRUE(admission->address(*second, "198.51.100.9"));
    EXPECT_EQ(admission->open_from("203.0.113.7"), 1);
    EXPECT_EQ(admission->admit("203.0.113.7").error(), Refusal::FullAddress);
    auto third = take();
    ASSERT_TRUE(third);
    EXPECT_EQ(admission->admit_unaddressed().error(), Refusal::Full);
    first.reset();
    EXPECT_EQ(admission->open(), 2);
    EXPECT_EQ(admission->open_from("203.0.113.7"), 0);
    third.reset();  // never addressed: counted in all only
    EXPECT_EQ(admission->open(), 1);
    EXPECT_EQ(admission->open_from("198.51.100.9"), 1);
}

}  // namespace
