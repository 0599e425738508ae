#pragma once
// The connection loop.
#include <chrono>
#include <string>
#include <string_view>

#include <memory>

#include "bin/server/shutdown.hpp"
#include "bin/server/tls.hpp"
#include "server/core/drain.hpp"
#include "server/core/suspensions.hpp"
#include "server/database/store.hpp"
#include "server/metrics.hpp"

namespace quorsa::bin::handler {

// What replaces a password in the log: fixed, so its length stays unknown.
inline constexpr std::string_view password_mask = "********";

// The line as logged. When its first word (up to the first Unicode
// White_Space character) is AUTH or REGISTER in any letter case, the line
// becomes that word, one space and the mask: whatever follows may hold a
// password, however it was typed. Any other line is returned unchanged.
std::string mask_password(std::string_view line);

// A line up to this long is logged whole; a longer one (a page of history,
// a long bet list) as its first log_excerpt_bytes and its length, so that
// one request cannot write megabytes into the console log.
inline constexpr std::size_t max_logged_bytes = 4096;
inline constexpr std::size_t log_excerpt_bytes = 200;

// The line as logged: mask_password's, then, when longer than
// max_logged_bytes, cut to at most log_excerpt_bytes at the start of a UTF-8
// character and followed by " [...] (N bytes; first M shown)".
std::string log_form(std::string_view line);

// What every connection shares with the others of the process.
struct Shared {
    // The stop: new games refused once it begins, open games counted.
    std::shared_ptr<server::core::Drain> drain;
    std::shared_ptr<server::metrics::Metrics> metrics;
    // The writer and the reads of a SQLite ledger (none for PostgreSQL).
    server::database::SqliteAccess sqlite;
    // The accounts suspended, read every few seconds.
    std::shared_ptr<const server::core::Suspensions> suspensions;
    // Triggered at the end of a stop: every connection closes.
    std::shared_ptr<const shutdown::CloseEvent> close;
};

// Serves one connection to its end: opens the connection's core, answers every
// line, pushes what the core has to push, and forfeits what the player left
// open when the stream ends or fails. A connection that has not logged in
// (no successful AUTH) within `login_timeout` is closed with a close_notify.
// Once `shared.close` is triggered, the connection pushes the busts that are
// due, voids the games still open and closes with a close_notify. Reports its
// own failures.
// `player` is the address the connection is counted and logged under: its
// peer's, or the player's that a load balancer named (proxy_protocol.hpp).
void handle_client_tls(tls::TlsStream stream, const tls::PeerAddress& player, std::chrono::seconds login_timeout,
                       const Shared& shared);

}  // namespace quorsa::bin::handler
