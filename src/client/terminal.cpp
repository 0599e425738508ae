#include "client/terminal.hpp"

#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "console.hpp"
#include "protocol.hpp"

namespace quorsa::client {

namespace {

// Turns the terminal's echo off for its lifetime (a no-op without a terminal).
class EchoOff {
public:
    EchoOff() {
        if (::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
    ~EchoOff() {
        if (!active_) return;
        // Restoring can only fail if the terminal is gone, and then nothing needs restoring.
        (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
        say("\n");  // the Enter that ended the line was not echoed either
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    termios saved_{};
    bool active_ = false;
};

// One line from standard input, read byte by byte so that nothing typed
// after it is taken from the terminal.
std::optional<std::string> read_input_line() {
    std::string line;
    for (;;) {
        char c = 0;
        const ssize_t got = ::read(STDIN_FILENO, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (line.empty()) return std::nullopt;
            break;
        }
        if (c == '\n') break;
        line.push_back(c);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace

bool input_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

void say(std::string_view text) { console::write_out(text); }

std::optional<std::string> ask_line(std::string_view prompt, bool echo) {
    say(prompt);
    if (echo) return read_input_line();
    EchoOff quiet;
    return read_input_line();
}

bool ask_yes_no(std::string_view question) {
    const auto answer = ask_line(question);
    if (!answer) {
        say("\n");
        return false;
    }
    std::string word(protocol::trim(*answer));
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return word == "y" || word == "yes";
}

}  // namespace quorsa::client
