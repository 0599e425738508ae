// REGISTER, AUTH and INFO.
#include <algorithm>

#include "console.hpp"
#include "replies.hpp"
#include "server/core/new_account.hpp"
#include "server/core/password.hpp"
#include "server/core/server_core.hpp"
#include "server/database/accounts.hpp"

namespace quorsa::server::core {

namespace db = quorsa::server::database;

namespace {

// A stored value beginning with "$2" is a bcrypt hash; anything else is a
// password kept in plain text by an older store.
bool is_bcrypt(const std::string& stored) { return stored.size() >= 2 && stored.starts_with("$2"); }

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
    if (!stored) {
        // The ledger failed, not the player: no failed login of the address.
        report_lookup_failure(user, stored.error());
        attempt->succeeded();
        return std::string(unavailable_reply);
    }
    if (!*stored) return "ERROR User not found";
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
    return replies::write(replies::LoggedIn{user});
}

std::string ServerCore::handle_register(const std::string& user, const std::string& password) {
    if (auto refused = refuse_new_account(user, password)) return "ERROR " + *refused;
    auto stored = ledger_->get_hashed_password(user);
    if (!stored) {
        report_lookup_failure(user, stored.error());
        return std::string(unavailable_reply);
    }
    if (*stored) return "ERROR User already exists";
    auto hashed = login_.hash_password(password, bcrypt_cost_);
    // Cut short by the stop of the server: no account is made.
    if (!hashed && login_.stopped()) return std::string(shutting_down_reply);
    if (!hashed) {
        console::print_error("bcrypt failed for " + user + ": " + hashed.error());
        return "ERROR Could not hash password";
    }
    if (auto added = ledger_->add_user(user, *hashed); !added) {
        if (added.error().kind == db::AddUserError::Kind::NameTaken) return "ERROR User already exists";
        console::print_error("Failed to add user " + user + ": " + added.error().text());
        return std::string(unavailable_reply);
    }
    commit_first_seeds(user);
    return replies::write(replies::Registered{user});
}

std::string ServerCore::handle_info(const std::string& user) {
    auto account_id = ledger_->get_account_id(user);
    auto balance = ledger_->get_balance(user);
    if (!account_id || !balance) return "ERROR Error retrieving user info";
    return replies::write(replies::Info{user, *account_id, *balance});
}

}  // namespace quorsa::server::core
