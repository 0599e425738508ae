#include "console.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "json_record.hpp"

namespace quorsa::console {
namespace {

std::mutex out_lock;
std::mutex err_lock;

void write_all(std::mutex& lock, int fd, std::string_view text) {
    std::lock_guard guard(lock);
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report it
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

void append_line(std::string& text, std::string_view line) {
    json_record::append_escaped(text, line);
    text += '\n';
}

std::string with_break(std::string_view line) {
    std::string text;
    text.reserve(line.size() + 1);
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
    text.reserve(first.size() + second.size() + 2);
    append_line(text, first);
    append_line(text, second);
    write_out(text);
}

}  // namespace quorsa::console
