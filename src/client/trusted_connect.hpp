#pragma once
// Connecting to a server the player trusts: either its certificate verifies
// against a certificate file the player named (--ca), or its fingerprint is
// the one the store of known servers holds for its address. Nothing is sent
// before that is settled.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "client/connection.hpp"

namespace quorsa::client {

struct TrustSettings {
    bool accept_new = false;                       // trust an unknown server without asking
    std::optional<std::filesystem::path> ca_file;  // verify against this file instead of the store
    std::optional<std::filesystem::path> store;    // the known_servers file (unused with ca_file)
};

// Asks the player a yes/no question (the text ends with the question); true
// for yes. Empty when nobody can be asked.
using AskYesNo = std::function<bool(const std::string& question)>;
// Tells the player something that is no question.
using Note = std::function<void(const std::string& text)>;

// Why there is no connection, as the text to show the player: the server
// could not be reached, its certificate does not verify, it changed since it
// was trusted (certificate_changed), it is new and nobody said yes, or the
// store cannot be read.
struct Untrusted {
    std::string text;
    bool certificate_changed = false;
};

// A connection whose server is trusted. `pinned`, when given, is the only
// fingerprint accepted (a reconnect must meet the server trusted at the start).
std::expected<Connection, Untrusted> connect_trusted(const Endpoint& endpoint, const TrustSettings& settings,
                                                     const AskYesNo& ask, const Note& note,
                                                     const std::optional<std::string>& pinned = std::nullopt);

}  // namespace quorsa::client
