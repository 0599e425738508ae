#pragma once
// The console log, shared by every thread of the server. Each call writes its
// text whole under the lock of its stream, so lines of different connections
// never interleave.
//
// With timestamps on (set_timestamps), every line of the single-line calls
// begins with the UTC time it was written, RFC 3339 to the millisecond and a
// space ("2026-12-16T19:04:05.123Z "); write_out and write_err write their
// text as it is either way.
//
// A log line often quotes what a client sent (a user name, a command, an
// error that names either), so the single-line calls escape it: a line can
// neither be split into several nor steer the operator's terminal.
#include <chrono>
#include <string>
#include <string_view>

namespace quorsa::console {

// The text as it is, for the program's own texts of several lines.
void write_out(std::string_view text);
void write_err(std::string_view text);
// The line and a line break, on standard output / standard error. Line
// breaks and other control characters in the line are written as escapes
// (json_record::append_escaped); a line without them is written unchanged.
void print_line(std::string_view line);
// Two lines as print_line prints them, in one write: they stay together, at
// the cost of one system call rather than two.
void print_lines(std::string_view first, std::string_view second);
void print_error(std::string_view line);

// Turns the time prefix of every later line on or off (off at start). Called
// once at start-up, before other threads log.
void set_timestamps(bool on);
// "YYYY-MM-DDTHH:MM:SS.mmmZ" for `time`.
std::string rfc3339_millis(std::chrono::system_clock::time_point time);

}  // namespace quorsa::console
