#include "server/database/ledger.hpp"

#include <vector>

#include <nlohmann/json.hpp>

namespace quorsa::server::database {

namespace {

constexpr const char* debit_user =
    "UPDATE users SET balance = balance - ?1 WHERE username = ?2 AND balance >= ?1";
constexpr const char* credit_user = "UPDATE users SET balance = balance + ?1 WHERE username = ?2";
constexpr const char* select_balance = "SELECT balance FROM users WHERE username = ?1";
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
    "UPDATE pending_plays SET bet_amount = MAX(bet_amount - ?1, 0) WHERE session_id = ?2";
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

// Reads column 0 of the first row as a signed 64-bit integer. No row is the
// guard error. A value that is not an integer fails too: SQLite turns an
// overflowing "balance + ?1" into a REAL, and such a value must never be
// committed, so the transaction around this read is rolled back.
DbResult<std::int64_t> read_integer(Connection& conn, const char* sql, std::string_view key, const char* what) {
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
        return std::unexpected(DbError::guard());
    }
    auto value = stmt->column_int64(0);
    if (!value) {
        return std::unexpected(DbError::mismatch(std::string(what) + " is not a 64-bit integer"));
    }
    return *value;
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
        if (auto credited = execute(conn, credit_owner, amount, session_id); !credited) {
            return std::unexpected(std::move(credited.error()));
        }
        if (auto lowered = execute(conn, lower_pending, amount, session_id); !lowered) {
            return std::unexpected(std::move(lowered.error()));
        }
        return read_owner_balance(conn, session_id);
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
            // The balance of the moment, or 0 when it cannot be read at all.
            std::int64_t balance = read_balance(conn, row.username).value_or(0);
            std::string details = abandoned_details(row.details);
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

std::string abandoned_details(std::string_view details) {
    using nlohmann::json;
    try {
        // json's objects are std::maps: members come out sorted by name, bytewise.
        json value = json::parse(details, nullptr, /*allow_exceptions=*/false);
        if (value.is_discarded()) {
            value = json::object();
        }
        if (value.is_object()) {
            value["result"] = "abandoned";
            value["phase"] = "abandoned";
            value["reason"] = "server_restart";
        }
        return value.dump(-1, ' ', false, json::error_handler_t::replace);
    } catch (...) {
        // Only an exhausted allocator gets here; record the plain marker.
        return R"({"phase":"abandoned","reason":"server_restart","result":"abandoned"})";
    }
}

}  // namespace quorsa::server::database
