// REGISTER, AUTH and INFO.
#include <algorithm>

#include "console.hpp"
#include "json_record.hpp"
#include "server/core/password.hpp"
#include "server/core/server_core.hpp"
#include "server/database/accounts.hpp"

namespace quorsa::server::core {

namespace db = quorsa::server::database;

namespace {

// bcrypt reads no further: a longer password would match every password that
// shares its first 72 bytes.
constexpr std::size_t max_password_bytes = 72;
constexpr std::size_t max_username_bytes = 32;

// A stored value beginning with "$2" is a bcrypt hash; anything else is a
// password kept in plain text by an older store.
bool is_bcrypt(const std::string& stored) { return stored.size() >= 2 && stored.starts_with("$2"); }

bool is_username_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
}

// "guest" names the logged-out connection in the log, in any letter case.
bool is_reserved(std::string_view name) {
    constexpr std::string_view reserved = "guest";
    return std::ranges::equal(name, reserved, [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
    });
}

// The reply refusing a new account's name or password, if one is refused.
std::optional<std::string> refuse_new_account(const std::string& user, const std::string& password) {
    if (user.empty() || user.size() > max_username_bytes || !std::ranges::all_of(user, is_username_char)) {
        return "ERROR Invalid username: 1-32 characters of A-Z a-z 0-9 _ . -";
    }
    if (is_reserved(user)) return "ERROR Username is reserved";
    if (password.empty()) return "ERROR Password is empty";
    if (password.size() > max_password_bytes) return "ERROR Password too long: at most 72 bytes";
    return std::nullopt;
}

void report_lookup_failure(const std::string& user, const db::DbError& error) {
    console::print_error("Failed to look up user " + user + ": " + error.text());
}

}  // namespace

std::string ServerCore::handle_auth(CurrentUser& current_user, const std::string& user, const std::string& password) {
    std::string reply = check_login(current_user, user, password);
    // One the stop cut short was not checked.
    if (reply != shutting_down_reply) metrics_->login(reply.starts_with("OK "));
    return reply;
}

std::string ServerCore::check_login(CurrentUser& current_user, const std::string& user, const std::string& password) {
    // An unknown name is a failure like a wrong password, and waits as one:
    // otherwise names could be probed for free, even from a slowed address.
    auto attempt = login_.begin_attempt();
    if (!attempt) return std::string(shutting_down_reply);
    auto stored = ledger_->get_hashed_password(user);
    if (!stored) report_lookup_failure(user, stored.error());
    if (!stored || !*stored) return "ERROR User not found";
    const std::string& hash = **stored;
    // bcrypt reads 72 bytes: a longer password would match on its first 72.
    if (password.size() > max_password_bytes) return "ERROR Invalid credentials";

    if (is_bcrypt(hash)) {
        auto verified = login_.verify_password(password, hash);
        if (!verified && login_.stopped()) return std::string(shutting_down_reply);
        if (!verified || !*verified) return "ERROR Invalid credentials";
    } else {
        if (hash != password) return "ERROR Invalid credentials";
        // First login since the older store: keep a hash from now on.
        auto hashed = login_.hash_password(password, bcrypt_cost_);
        if (!hashed) {
            console::print_error("bcrypt failed for " + user + ": " + hashed.error());
        } else if (auto saved = ledger_->set_hashed_password(user, *hashed); !saved) {
            console::print_error("failed to upgrade password for " + user + ": " + saved.error().text());
        }
    }
    attempt->succeeded();
    // Told only to whoever knows the password.
    if (suspended(user)) return std::string(account_suspended_reply);
    current_user = user;
    // Accounts made before names were restricted may hold any character.
    return "OK " + json_record::escape_controls(user);
}

std::string ServerCore::handle_register(const std::string& user, const std::string& password) {
    if (auto refused = refuse_new_account(user, password)) return *refused;
    auto stored = ledger_->get_hashed_password(user);
    if (!stored) report_lookup_failure(user, stored.error());
    if (!stored || *stored) return "ERROR User already exists";
    auto hashed = login_.hash_password(password, bcrypt_cost_);
    // Cut short by the stop of the server: no account is made.
    if (!hashed && login_.stopped()) return std::string(shutting_down_reply);
    if (!hashed) {
        console::print_error("bcrypt failed for " + user + ": " + hashed.error());
        return "ERROR Could not hash password";
    }
    if (auto added = ledger_->add_user(user, *hashed); !added) {
        if (added.error().kind != db::AddUserError::Kind::NameTaken) {
            console::print_error("Failed to add user " + user + ": " + added.error().text());
        }
        return "ERROR User already exists";
    }
    return "REGISTERED " + user;
}

std::string ServerCore::handle_info(const std::string& user) {
    auto account_id = ledger_->get_account_id(user);
    auto balance = ledger_->get_balance(user);
    if (!account_id || !balance) return "ERROR Error retrieving user info";
    return "INFO " + json_record::escape_controls(user) + " " + std::to_string(*account_id) + " " +
           std::to_string(*balance);
}

}  // namespace quorsa::server::core
