#pragma once
// The `details` texts that the ledger writes itself, the same for every
// engine: a reservation's details carrying a decided outcome, and a play's
// details made to agree with its row, or marked abandoned or voided. Each
// text is a function of the arguments alone; input that is not the JSON
// expected is handled as stated below, never as an error.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorsa::server::database {

// The reservation details that carry a decided outcome: a JSON object of
// "decided_winnings" (`winnings`) and "details" (`details` as a string), and
// their reading back, absent unless the text is such an object of exactly
// these two members with winnings from 0 to the largest 64-bit integer (the
// details of a game still undecided).
struct Decision {
    std::int64_t winnings = 0;
    std::string details;
};
std::string decided_details(std::int64_t winnings, std::string_view details);
std::optional<Decision> read_decision(std::string_view details);

// The details text of an abandoned play: `details` parsed as JSON (an empty
// object when it is not JSON); an object gets "result" and "phase" set to
// "abandoned" and "reason" to "server_restart"; written compactly with object
// members sorted by name at every level.
std::string abandoned_details(std::string_view details);

// The details text of a play voided by a graceful stop of the server: as
// abandoned_details, with "result" and "phase" set to "voided" and "reason"
// to "server_shutdown".
std::string voided_details(std::string_view details);

// `details` with the members that state a play's money, at the top level of
// a JSON object, set to the row's values: "payout" and "winnings" to
// `winnings`, "balance" to `balance_after`; other members keep their order
// and values. The text as it was when it is not an object or already agrees.
std::string agreeing_details(std::string_view details, std::int64_t winnings, std::int64_t balance_after);

// agreeing_details of `details` and `winnings` for every balance after, for
// a statement that learns the balance only as it books it: the text is
// `prefix`, followed by the balance's decimal digits and `suffix` when
// `suffix` is set (the details state a balance); except at `kept_at`, the
// balance the details state already, where it is `kept` (the text as
// agreeing_details keeps it there).
struct SplitDetails {
    std::string prefix;
    std::optional<std::string> suffix;
    std::optional<std::int64_t> kept_at;
    std::string kept;

    // The text for the balance after `balance_after`.
    std::string at(std::int64_t balance_after) const;
};
// Absent when no such split holds for every balance: a stated balance that
// a floating-point number gives, equal to more than one 64-bit integer.
std::optional<SplitDetails> split_agreeing_details(std::string_view details, std::int64_t winnings);

}  // namespace quorsa::server::database
