// REGISTER, AUTH and INFO.
#include "console.hpp"
#include "server/core/password.hpp"
#include "server/core/server_core.hpp"
#include "server/database/accounts.hpp"

namespace quorsa::server::core {

namespace db = quorsa::server::database;

namespace {

// A stored value beginning with "$2" is a bcrypt hash; anything else is a
// password kept in plain text by an older store.
bool is_bcrypt(const std::string& stored) { return stored.size() >= 2 && stored.starts_with("$2"); }

}  // namespace

std::string ServerCore::handle_auth(CurrentUser& current_user, const std::string& user, const std::string& password) {
    auto stored = db::get_hashed_password(conn_, user);
    if (!stored) return "ERROR User not found";
    auto attempt = login_.begin_attempt();

    if (is_bcrypt(*stored)) {
        auto verified = login_.verify_password(password, *stored);
        if (!verified || !*verified) return "ERROR Invalid credentials";
    } else {
        if (*stored != password) return "ERROR Invalid credentials";
        // First login since the older store: keep a hash from now on.
        auto hashed = login_.hash_password(password, bcrypt_cost_);
        if (!hashed) {
            console::print_error("bcrypt failed for " + user + ": " + hashed.error());
        } else if (auto saved = db::set_hashed_password(conn_, user, *hashed); !saved) {
            console::print_error("failed to upgrade password for " + user + ": " + saved.error().text());
        }
    }
    attempt.succeeded();
    current_user = user;
    return "OK " + user;
}

std::string ServerCore::handle_register(const std::string& user, const std::string& password) {
    if (db::get_hashed_password(conn_, user)) return "ERROR User already exists";
    auto hashed = login_.hash_password(password, bcrypt_cost_);
    if (!hashed) {
        console::print_error("bcrypt failed for " + user + ": " + hashed.error());
        return "ERROR Could not hash password";
    }
    if (!db::add_user(conn_, user, *hashed)) return "ERROR User already exists";
    return "REGISTERED " + user;
}

std::string ServerCore::handle_info(const std::string& user) {
    auto account_id = db::get_account_id(conn_, user);
    auto balance = db::get_balance(conn_, user);
    if (!account_id || !balance) return "ERROR Error retrieving user info";
    return "INFO " + user + " " + std::to_string(*account_id) + " " + std::to_string(*balance);
}

}  // namespace quorsa::server::core
