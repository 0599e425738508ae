#include "server/database/ledger.hpp"

#include "server/database/accounts.hpp"

#include <limits>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorsa::server::database {

namespace {

constexpr const char* debit_user =
    "UPDATE users SET balance = balance - ?1 WHERE username = ?2 AND balance >= ?1";
constexpr const char* credit_user = "UPDATE users SET balance = balance + ?1 WHERE username = ?2";
constexpr const char* insert_play =
    "INSERT INTO plays (session_id, username, game_type, bet_amount, winnings, balance_after, details) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr const char* insert_pending =
    "INSERT INTO pending_plays (session_id, username, game_type, bet_amount, details) VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr const char* debit_owner =
    "UPDATE users SET balance = balance - ?1 WHERE balance >= ?1 AND username = "
    "(SELECT username FROM pending_plays WHERE session_id = ?2)";
constexpr const char* raise_pending = "UPDATE pending_plays SET bet_amount = bet_amount + ?1 WHERE session_id = ?2";
constexpr const char* select_pending_amount = "SELECT bet_amount FROM pending_plays WHERE session_id = ?1";
constexpr const char* select_owner_balance =
    "SELECT balance FROM users WHERE username = (SELECT username FROM pending_plays WHERE session_id = ?1)";
constexpr const char* credit_owner =
    "UPDATE users SET balance = balance + ?1 WHERE username = "
    "(SELECT username FROM pending_plays WHERE session_id = ?2)";
constexpr const char* lower_pending =
    "UPDATE pending_plays SET bet_amount = bet_amount - ?1 WHERE session_id = ?2 AND bet_amount >= ?1";
constexpr const char* set_pending_details = "UPDATE pending_plays SET details = ?1 WHERE session_id = ?2";
constexpr const char* count_plays_of_session = "SELECT COUNT(*) FROM plays WHERE session_id = ?1";
constexpr const char* delete_pending = "DELETE FROM pending_plays WHERE session_id = ?1";
constexpr const char* select_all_pending =
    "SELECT session_id, username, game_type, bet_amount, details FROM pending_plays";
constexpr const char* insert_abandoned_play =
    "INSERT OR IGNORE INTO plays (session_id, username, game_type, bet_amount, winnings, balance_after, details) "
    "VALUES (?1, ?2, ?3, ?4, 0, ?5, ?6)";

// Runs a statement that returns no rows; the value is the count of rows it changed.
template <class... Args>
DbResult<std::int64_t> execute(Connection& conn, const char* sql, const Args&... args) {
    auto stmt = conn.prepare(sql);
    if (!stmt) {
        return std::unexpected(std::move(stmt.error()));
    }
    if (auto bound = stmt->bind_all(args...); !bound) {
        return std::unexpected(std::move(bound.error()));
    }
    if (auto ran = stmt->run(); !ran) {
        return std::unexpected(std::move(ran.error()));
    }
    return conn.changes();
}

// A guarded statement: anything but exactly one changed row is the guard error.
template <class... Args>
DbResult<void> execute_one(Connection& conn, const char* sql, const Args&... args) {
    auto changed = execute(conn, sql, args...);
    if (!changed) {
        return std::unexpected(std::move(changed.error()));
    }
    if (*changed != 1) {
        return std::unexpected(DbError::guard());
    }
    return {};
}

// Reads column 0 of the first row as a signed 64-bit integer; absent when
// there is no row. A value that is not an integer fails: SQLite turns an
// overflowing "balance + ?1" into a REAL, and such a value must never be
// committed, so the transaction around this read is rolled back.
DbResult<std::optional<std::int64_t>> read_optional_integer(Connection& conn, const char* sql, std::string_view key,
                                                            const char* what) {
    auto stmt = conn.prepare(sql);
    if (!stmt) {
        return std::unexpected(std::move(stmt.error()));
    }
    if (auto bound = stmt->bind(1, key); !bound) {
        return std::unexpected(std::move(bound.error()));
    }
    auto stepped = stmt->step();
    if (!stepped) {
        return std::unexpected(std::move(stepped.error()));
    }
    if (*stepped == Step::Done) {
        return std::nullopt;
    }
    auto value = stmt->column_int64(0);
    if (!value) {
        return std::unexpected(DbError::mismatch(std::string(what) + " is not a 64-bit integer"));
    }
    return *value;
}

// The same, with no row being the guard error.
DbResult<std::int64_t> read_integer(Connection& conn, const char* sql, std::string_view key, const char* what) {
    auto value = read_optional_integer(conn, sql, key, what);
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    if (!*value) {
        return std::unexpected(DbError::guard());
    }
    return **value;
}

DbResult<std::int64_t> read_balance(Connection& conn, std::string_view username) {
    return read_integer(conn, select_balance, username, "balance");
}

DbResult<std::int64_t> read_owner_balance(Connection& conn, std::string_view session_id) {
    return read_integer(conn, select_owner_balance, session_id, "balance");
}

DbResult<void> record_play(Connection& conn, std::string_view session_id, std::string_view username,
                           std::string_view game_type, std::int64_t bet, std::int64_t winnings,
                           std::int64_t balance_after, std::string_view details) {
    auto inserted = execute(conn, insert_play, session_id, username, game_type, bet, winnings, balance_after, details);
    if (!inserted) {
        return std::unexpected(std::move(inserted.error()));
    }
    return {};
}

struct PendingRow {
    std::string session_id;
    std::string username;
    std::string game_type;
    std::int64_t bet_amount;
    std::string details;
};

DbResult<std::vector<PendingRow>> read_pending(Connection& conn) {
    auto stmt = conn.prepare(select_all_pending);
    if (!stmt) {
        return std::unexpected(std::move(stmt.error()));
    }
    std::vector<PendingRow> rows;
    for (;;) {
        auto stepped = stmt->step();
        if (!stepped) {
            return std::unexpected(std::move(stepped.error()));
        }
        if (*stepped == Step::Done) {
            return rows;
        }
        auto session_id = stmt->column_text(0);
        auto username = stmt->column_text(1);
        auto game_type = stmt->column_text(2);
        auto bet_amount = stmt->column_int64(3);
        auto details = stmt->column_text(4);
        if (!session_id || !username || !game_type || !bet_amount || !details) {
            return std::unexpected(DbError::mismatch("a pending play row cannot be read"));
        }
        rows.push_back(PendingRow{std::move(*session_id), std::move(*username), std::move(*game_type), *bet_amount,
                                  std::move(*details)});
    }
}

// Closes a reservation whose outcome was decided before the server stopped:
// the decided winnings are paid and the play recorded with the details the
// game would have recorded. False, with nothing changed, when that cannot be
// done soundly (already played, no account, a balance that would overflow):
// the reservation is then abandoned like any other.
DbResult<bool> pay_decision(Connection& conn, const PendingRow& row, const Decision& decision) {
    auto played = read_integer(conn, count_plays_of_session, row.session_id, "play count");
    if (!played) {
        return std::unexpected(std::move(played.error()));
    }
    if (*played != 0) {
        return false;
    }
    auto before = read_optional_integer(conn, select_balance, row.username, "balance");
    if (!before || !*before || **before > std::numeric_limits<std::int64_t>::max() - decision.winnings) {
        return false;
    }
    if (auto credited = execute_one(conn, credit_user, decision.winnings, row.username); !credited) {
        return std::unexpected(std::move(credited.error()));
    }
    auto balance = read_balance(conn, row.username);
    if (!balance) {
        return std::unexpected(std::move(balance.error()));
    }
    if (auto recorded = record_play(conn, row.session_id, row.username, row.game_type, row.bet_amount,
                                    decision.winnings, *balance, decision.details);
        !recorded) {
        return std::unexpected(std::move(recorded.error()));
    }
    if (auto released = execute(conn, delete_pending, row.session_id); !released) {
        return std::unexpected(std::move(released.error()));
    }
    return true;
}

}  // namespace

DbResult<std::int64_t> apply_play(Connection& conn, std::string_view session_id, std::string_view username,
                                  std::string_view game_type, std::int64_t bet, std::int64_t winnings,
                                  std::string_view details) {
    return transaction(conn, [&]() -> DbResult<std::int64_t> {
        if (auto debited = execute_one(conn, debit_user, bet, username); !debited) {
            return std::unexpected(std::move(debited.error()));
        }
        if (auto credited = execute(conn, credit_user, winnings, username); !credited) {
            return std::unexpected(std::move(credited.error()));
        }
        auto balance = read_balance(conn, username);
        if (!balance) {
            return balance;
        }
        if (auto recorded = record_play(conn, session_id, username, game_type, bet, winnings, *balance, details);
            !recorded) {
            return std::unexpected(std::move(recorded.error()));
        }
        return balance;
    });
}

DbResult<std::int64_t> reserve_play(Connection& conn, std::string_view session_id, std::string_view username,
                                    std::string_view game_type, std::int64_t bet, std::string_view details) {
    return transaction(conn, [&]() -> DbResult<std::int64_t> {
        if (auto debited = execute_one(conn, debit_user, bet, username); !debited) {
            return std::unexpected(std::move(debited.error()));
        }
        if (auto parked = execute(conn, insert_pending, session_id, username, game_type, bet, details); !parked) {
            return std::unexpected(std::move(parked.error()));
        }
        return read_balance(conn, username);
    });
}

DbResult<std::int64_t> extend_reservation(Connection& conn, std::string_view session_id, std::int64_t amount) {
    return transaction(conn, [&]() -> DbResult<std::int64_t> {
        if (auto debited = execute_one(conn, debit_owner, amount, session_id); !debited) {
            return std::unexpected(std::move(debited.error()));
        }
        if (auto raised = execute(conn, raise_pending, amount, session_id); !raised) {
            return std::unexpected(std::move(raised.error()));
        }
        // An overflowing raise would leave a REAL in bet_amount, which start-up
        // recovery could not read back: refuse it here instead.
        if (auto parked = read_integer(conn, select_pending_amount, session_id, "bet amount"); !parked) {
            return std::unexpected(std::move(parked.error()));
        }
        return read_owner_balance(conn, session_id);
    });
}

DbResult<std::int64_t> refund_reservation(Connection& conn, std::string_view session_id, std::int64_t amount) {
    return transaction(conn, [&]() -> DbResult<std::int64_t> {
        // The parked stake is lowered first, and only when it covers the
        // amount: what is given back has to come out of the reservation.
        if (auto lowered = execute_one(conn, lower_pending, amount, session_id); !lowered) {
            return std::unexpected(std::move(lowered.error()));
        }
        if (auto credited = execute(conn, credit_owner, amount, session_id); !credited) {
            return std::unexpected(std::move(credited.error()));
        }
        return read_owner_balance(conn, session_id);
    });
}

DbResult<void> decide_reservation(Connection& conn, std::string_view session_id, std::int64_t winnings,
                                  std::string_view details) {
    const std::string decision = decided_details(winnings, details);
    return transaction(conn, [&]() -> DbResult<void> {
        return execute_one(conn, set_pending_details, decision, session_id);
    });
}

DbResult<std::int64_t> settle_play(Connection& conn, std::string_view session_id, std::string_view username,
                                   std::string_view game_type, std::int64_t bet, std::int64_t winnings,
                                   std::string_view details) {
    return transaction(conn, [&]() -> DbResult<std::int64_t> {
        if (auto credited = execute(conn, credit_user, winnings, username); !credited) {
            return std::unexpected(std::move(credited.error()));
        }
        auto balance = read_balance(conn, username);
        if (!balance) {
            return balance;
        }
        if (auto recorded = record_play(conn, session_id, username, game_type, bet, winnings, *balance, details);
            !recorded) {
            return std::unexpected(std::move(recorded.error()));
        }
        // A reservation is released only for the stake it holds: a raise that
        // was never given back must not vanish with it.
        auto parked = read_optional_integer(conn, select_pending_amount, session_id, "bet amount");
        if (!parked) {
            return std::unexpected(std::move(parked.error()));
        }
        if (*parked && **parked != bet) {
            return std::unexpected(DbError::mismatch("the parked stake " + std::to_string(**parked) +
                                                     " differs from the bet " + std::to_string(bet)));
        }
        if (auto released = execute(conn, delete_pending, session_id); !released) {
            return std::unexpected(std::move(released.error()));
        }
        return balance;
    });
}

DbResult<std::uint64_t> abandon_pending(Connection& conn) {
    return transaction(conn, [&]() -> DbResult<std::uint64_t> {
        auto rows = read_pending(conn);
        if (!rows) {
            return std::unexpected(std::move(rows.error()));
        }
        for (const PendingRow& row : *rows) {
            const auto decision = read_decision(row.details);
            if (decision) {
                auto paid = pay_decision(conn, row, *decision);
                if (!paid) {
                    return std::unexpected(std::move(paid.error()));
                }
                if (*paid) {
                    continue;
                }
            }
            // The balance of the moment, or 0 when it cannot be read at all.
            std::int64_t balance = read_balance(conn, row.username).value_or(0);
            std::string details = abandoned_details(decision ? decision->details : row.details);
            if (auto recorded = execute(conn, insert_abandoned_play, row.session_id, row.username, row.game_type,
                                        row.bet_amount, balance, details);
                !recorded) {
                return std::unexpected(std::move(recorded.error()));
            }
            if (auto released = execute(conn, delete_pending, row.session_id); !released) {
                return std::unexpected(std::move(released.error()));
            }
        }
        return static_cast<std::uint64_t>(rows->size());
    });
}

std::string decided_details(std::int64_t winnings, std::string_view details) {
    nlohmann::json decision = nlohmann::json::object();
    decision["decided_winnings"] = winnings;
    decision["details"] = std::string(details);
    return decision.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Decision> read_decision(std::string_view details) {
    using nlohmann::json;
    const json value = json::parse(details, nullptr, /*allow_exceptions=*/false);
    if (!value.is_object() || value.size() != 2) {
        return std::nullopt;
    }
    const auto winnings = value.find("decided_winnings");
    const auto text = value.find("details");
    if (winnings == value.end() || text == value.end() || !text->is_string()) {
        return std::nullopt;
    }
    std::int64_t amount = 0;
    if (winnings->is_number_unsigned()) {
        const auto unsigned_amount = winnings->get<std::uint64_t>();
        if (unsigned_amount > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        amount = static_cast<std::int64_t>(unsigned_amount);
    } else if (winnings->is_number_integer()) {
        amount = winnings->get<std::int64_t>();
    } else {
        return std::nullopt;
    }
    if (amount < 0) {
        return std::nullopt;
    }
    return Decision{amount, text->get<std::string>()};
}

namespace {

// `details` with "result" and "phase" set to `outcome` and "reason" to
// `reason`; `marker` is the text with only these three members.
std::string marked_details(std::string_view details, std::string_view outcome, std::string_view reason,
                           const char* marker) {
    using nlohmann::json;
    try {
        // json's objects are std::maps: members come out sorted by name, bytewise.
        json value = json::parse(details, nullptr, /*allow_exceptions=*/false);
        if (value.is_discarded()) {
            value = json::object();
        }
        if (value.is_object()) {
            value["result"] = outcome;
            value["phase"] = outcome;
            value["reason"] = reason;
        }
        return value.dump(-1, ' ', false, json::error_handler_t::replace);
    } catch (...) {
        // Only an exhausted allocator gets here; record the plain marker.
        return marker;
    }
}

}  // namespace

std::string abandoned_details(std::string_view details) {
    return marked_details(details, "abandoned", "server_restart",
                          R"({"phase":"abandoned","reason":"server_restart","result":"abandoned"})");
}

std::string voided_details(std::string_view details) {
    return marked_details(details, "voided", "server_shutdown",
                          R"({"phase":"voided","reason":"server_shutdown","result":"voided"})");
}

}  // namespace quorsa::server::database
