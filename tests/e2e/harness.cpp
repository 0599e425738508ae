/*
 * Runs programs for the end-to-end tests and observes them through their exit status and the two
 * log files that take their output. A one-off run starts a child, waits for its end and then reads
 * the logs, while ServerProcess leaves the child running and polls the same files. The status is
 * collected once and kept in status_, which tells the later calls that the process is already
 * reaped. On both paths a sanitizer report fails the test that started the program.
 */
#include "e2e/harness.hpp"

#include "kit/process_kit.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

// The sanitizer builds of scripts/ci-checks.sh end a program at its first
// report with this status; the report is on its standard error (or in the
// sanitizer's log directory), which no test reads: the run fails here.
constexpr int sanitizer_status = 86;

void check_no_sanitizer_report(std::string_view what, int status, const std::string& err) {
    // The text counts as well as the status: a server ended by SIGKILL has no status 86, whatever
    // it reported before.
    if (status == sanitizer_status || err.find("Sanitizer") != std::string::npos ||
        err.find("runtime error:") != std::string::npos) {
        ADD_FAILURE() << what << " ended with status " << status << " after a sanitizer report:\n" << err;
    }
}

// Polls `done` every 10 ms until it holds or the time is up.
template <class Done>
bool wait_until(std::chrono::milliseconds timeout, Done done) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Tested before the deadline, so a timeout of 0 ms still makes one check; started() relies
        // on that in wait_exit(0ms).
        if (done()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

// Starts `program` in `dir` with stdin from /dev/null and stdout and stderr
// into files of `dir`; -1 when it cannot be started.
pid_t spawn(const std::string& program, const fs::path& dir, const std::vector<std::string>& args,
            const std::optional<std::string>& server_db, const quorsa::kit::EnvList& env) {
    return quorsa::kit::spawn_logged(program, args, dir, server_db, dir / "stdout.log", dir / "stderr.log", env);
}

}  // namespace

// ---- runs of the binary ----

RunResult run_server_binary(const fs::path& dir, const std::vector<std::string>& args) {
    return run_program(QUORSA_SERVER_BINARY, dir, args, std::nullopt);
}

RunResult run_program(const std::string& program, const fs::path& dir, const std::vector<std::string>& args,
                      const std::optional<std::string>& server_db, const quorsa::kit::EnvList& env) {
    RunResult result;
    const pid_t pid = spawn(program, dir, args, server_db, env);
    if (pid < 0) return result;
    // Waiting first means the logs are complete when they are read.
    result.status = quorsa::kit::wait_exit_status(pid);
    result.out = read_file(dir / "stdout.log");
    result.err = read_file(dir / "stderr.log");
    check_no_sanitizer_report(program, result.status, result.err);
    return result;
}

// ---- ServerProcess ----

ServerProcess::ServerProcess(ServerConfig config) {
    if (config.with_identity) {
        std::error_code ignored;
        fs::copy_file(quorsa::kit::shared_identity(), dir() / "identity.p12", ignored);
    }
    // Comes after the identity copy, so it can change that file too, and before the spawn, so the
    // server finds everything in place.
    if (config.prepare) config.prepare(dir());
    pid_ = spawn(QUORSA_SERVER_BINARY, dir(), config.args, config.server_db, config.env);
}

ServerProcess::~ServerProcess() {
    // Ends the process before its standard error is read; dir_ is removed only after this body.
    kill();
    check_no_sanitizer_report("the server", status_.value_or(-1), err());
}

bool ServerProcess::started() {
    if (port_ != 0) return true;
    static const std::regex listening(R"(Server listening on [0-9.]+:([0-9]+) \(TLS enabled\)[^\n]*\n)");
    std::smatch match;
    // Outlives the lambda because match holds iterators into it, read again for the port.
    std::string text;
    wait_until(30s, [&] {
        text = out();
        // A server that has already exited ends the wait early instead of using up the 30 s.
        return std::regex_search(text, match, listening) || wait_exit(0ms).has_value();
    });
    if (match.empty()) return false;
    port_ = static_cast<std::uint16_t>(std::stoi(match[1].str()));
    return true;
}

std::string ServerProcess::out() const { return read_file(dir() / "stdout.log"); }
std::string ServerProcess::err() const { return read_file(dir() / "stderr.log"); }

bool ServerProcess::wait_for_out(std::string_view text, std::chrono::milliseconds timeout) const {
    return wait_until(timeout, [&] { return out().find(text) != std::string::npos; });
}

bool ServerProcess::wait_for_err(std::string_view text, std::chrono::milliseconds timeout) const {
    return wait_until(timeout, [&] { return err().find(text) != std::string::npos; });
}

std::optional<int> ServerProcess::wait_exit(std::chrono::milliseconds timeout) {
    if (status_ || pid_ < 0) return status_;
    wait_until(timeout, [&] {
        int status = 0;
        // With WNOHANG, waitpid gives 0 while the child runs. The call that returns the pid also
        // reaps it, so the status must be stored: it cannot be fetched twice.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = quorsa::kit::exit_status_of(status);
        return status_.has_value();
    });
    return status_;
}

void ServerProcess::kill() {
    // A reaped pid may belong to another process by now, so it must not be signalled.
    if (pid_ < 0 || status_) return;
    ::kill(pid_, SIGKILL);
    status_ = quorsa::kit::wait_exit_status(pid_);
}

std::uint16_t metrics_port(const ServerProcess& server) {
    static const std::regex line(R"(Metrics on http://127\.0\.0\.1:([0-9]+)/metrics\n)");
    std::smatch match;
    const std::string out = server.out();
    // Looks once, without waiting, so the line must already be printed.
    if (!std::regex_search(out, match, line)) return 0;
    return static_cast<std::uint16_t>(std::stoi(match[1].str()));
}

bool register_and_login(TlsClient& client, const std::string& user, const std::string& password) {
    // AUTH is sent only after REGISTER succeeded; a missing reply compares unequal and gives
    // false.
    return client.request("REGISTER " + user + " " + password) == "REGISTERED " + user &&
           client.request("AUTH " + user + " " + password) == "OK " + user;
}

std::string open_blackjack_hand(TlsClient& client, int bet) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        const auto reply = client.request("PLAY_START blackjack " + std::to_string(bet));
        if (!reply || !reply->starts_with("BLACKJACK_STATE ")) return "";
        // Skips the 16 characters of the prefix; malformed JSON yields a non-object rather than an
        // exception, and the next attempt follows.
        const auto state = nlohmann::json::parse(reply->substr(reply->find(' ') + 1), nullptr, false);
        if (state.is_object() && state.value("phase", "") == "player") return state.value("session_id", "");
    }
    return "";
}

}  // namespace e2e
