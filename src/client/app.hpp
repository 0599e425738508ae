#pragma once
// The full-screen client: the lobby, the four games and the history of
// plays over ncurses, on a connection that is already trusted and logged in.
#include <string>

#include "client/connection.hpp"
#include "client/credentials.hpp"
#include "client/trusted_connect.hpp"

namespace quorsa::client {

struct FullScreenSetup {
    Endpoint endpoint;
    TrustSettings trust;
    Credentials login;        // used again to log in after a reconnect
    std::string fingerprint;  // a reconnect must meet this certificate again
};

// Runs until the player quits: 0. When a reconnect meets another certificate
// the screen closes, the warning is printed and the result is 1.
int run_full_screen(Connection connection, const FullScreenSetup& setup);

}  // namespace quorsa::client
