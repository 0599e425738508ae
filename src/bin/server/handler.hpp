#pragma once
// The connection loop and the console log it writes.
#include <string>
#include <string_view>

#include "bin/server/tls.hpp"

namespace quorsa::bin::handler {

// Console output shared by all threads. Each call writes its text whole under
// the lock of its stream, so lines of different connections never interleave.
void write_out(std::string_view text);
void write_err(std::string_view text);
// The line and a line break, on standard output / standard error.
void print_line(std::string_view line);
void print_error(std::string_view line);

// What replaces a password in the log: fixed, so its length stays unknown.
inline constexpr std::string_view password_mask = "********";

// The line as logged: for AUTH and REGISTER, everything from the third
// space-separated part on (the password) becomes the mask.
std::string mask_password(std::string_view line);

// Serves one connection to its end: opens the connection's core, answers every
// line, pushes what the core has to push, and forfeits what the player left
// open when the stream ends or fails. Reports its own failures.
void handle_client_tls(tls::TlsStream stream);

}  // namespace quorsa::bin::handler
