#pragma once
// Logging in before the full screen opens: with the login saved for this
// server, or by asking the player, who may also register a new account.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "client/connection.hpp"
#include "client/credentials.hpp"

namespace quorsa::client {

// One request and its reply, within a generous time for bcrypt on a busy
// server. The error says why there is no reply (the connection ended or failed).
std::expected<std::string, std::string> request(Connection& connection, const std::string& line);

// Why a login did not happen: the server's refusal (escaped, safe to print),
// or the connection's failure.
struct NotLoggedIn {
    std::string reason;
    bool connection_lost = false;
};
// Sends AUTH; nothing on "OK".
std::expected<void, NotLoggedIn> authenticate(Connection& connection, const Credentials& login);

struct LoginOutcome {
    enum class Kind { LoggedIn, Quit, Lost };
    Kind kind = Kind::Quit;
    Credentials login;   // LoggedIn
    std::string reason;  // Lost
};

// Logs in on the terminal. The saved login for `address` (from `credentials`,
// when given) is used first unless `user` names another; otherwise the player
// chooses to log in or register and types the name (unless `user` gives it)
// and the password, which is not echoed. After a login the player typed, the
// client offers to save it. Quit: the player ended the input or chose q.
LoginOutcome log_in(Connection& connection, const std::string& address,
                    const std::optional<std::filesystem::path>& credentials, const std::optional<std::string>& user);

}  // namespace quorsa::client
