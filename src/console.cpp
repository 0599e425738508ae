/*
 * Builds each log text in memory and sends it out through one loop that holds its stream's lock
 * until the last byte is written. The single-line calls go through append_line for the optional
 * time prefix and the escaping, then on to write_out or write_err. Formatting is done before the
 * lock is taken, so threads wait only for one another's writes.
 */
#include "console.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "json_record.hpp"

namespace quorsa::console {
namespace {

std::mutex out_lock;
std::mutex err_lock;
std::atomic<bool> timestamps{false};

void write_all(std::mutex& lock, int fd, std::string_view text) {
    std::lock_guard guard(lock);
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        // The kernel may accept only part of the text, so the loop drops what was taken and offers
        // the rest.
        if (written < 0) {
            // A signal arrived before any byte was written; without the retry the rest of the text
            // would be lost.
            if (errno == EINTR) continue;
            return;  // nowhere left to report it
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

void append_line(std::string& text, std::string_view line) {
    if (timestamps.load(std::memory_order_relaxed)) {
        text += rfc3339_millis(std::chrono::system_clock::now());
        text += ' ';
    }
    // The break is added after the escaping, so it stays a real one.
    json_record::append_escaped(text, line);
    text += '\n';
}

std::string with_break(std::string_view line) {
    std::string text;
    // 24 characters of time, a space and the line break make 26; escapes may still grow the
    // string.
    text.reserve(line.size() + 26);
    append_line(text, line);
    return text;
}

}  // namespace

void write_out(std::string_view text) { write_all(out_lock, STDOUT_FILENO, text); }
void write_err(std::string_view text) { write_all(err_lock, STDERR_FILENO, text); }
void print_line(std::string_view line) { write_out(with_break(line)); }
void print_error(std::string_view line) { write_err(with_break(line)); }

void print_lines(std::string_view first, std::string_view second) {
    std::string text;
    text.reserve(first.size() + second.size() + 52);
    append_line(text, first);
    append_line(text, second);
    write_out(text);
}

void set_timestamps(bool on) { timestamps.store(on, std::memory_order_relaxed); }

std::string rfc3339_millis(std::chrono::system_clock::time_point time) {
    const auto millis = std::chrono::floor<std::chrono::milliseconds>(time).time_since_epoch().count();
    // Division truncates towards zero, so times before 1970 need one second less: -1 ms becomes
    // second -1 with fraction 999.
    const std::time_t seconds = static_cast<std::time_t>(millis / 1000 - (millis % 1000 < 0 ? 1 : 0));
    const int fraction = static_cast<int>((millis % 1000 + 1000) % 1000);
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, fraction);
    return text;
}

}  // namespace quorsa::console
