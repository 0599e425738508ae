#pragma once
// Driving the real client program: in line mode with its input from a file,
// and on a terminal of its own inside a private tmux server.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.hpp"

extern char** environ;

namespace e2e {

// Runs `argv` (searched on PATH) with stdin from `input` (or /dev/null), the
// environment plus `env`, standard output and error captured; waits for it.
inline RunResult run_captured(const std::vector<std::string>& argv, const fs::path& dir,
                              const std::vector<std::string>& env = {}, const std::optional<fs::path>& input = {}) {
    std::vector<std::string> environment(env);
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> words(argv);
    std::vector<char*> args;
    for (auto& word : words) args.push_back(word.data());
    args.push_back(nullptr);

    static std::atomic<int> runs{0};
    const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(runs++);
    const fs::path out = dir / ("run-" + tag + ".out");
    const fs::path err = dir / ("run-" + tag + ".err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input ? input->c_str() : "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    RunResult result;
    const int failed = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        result.err = "could not start " + argv[0] + ": " + std::strerror(failed);
        return result;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = read_file(out);
    result.err = read_file(err);
    std::error_code ignored;
    fs::remove(out, ignored);
    fs::remove(err, ignored);
    return result;
}

// The SHA-256 fingerprint of a PEM certificate as "3F:A2:...", the form the
// client shows and stores.
inline std::string certificate_fingerprint(const fs::path& pem) {
    std::FILE* file = std::fopen(pem.c_str(), "r");
    if (file == nullptr) return "";
    X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (certificate == nullptr) return "";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    X509_digest(certificate, EVP_sha256(), digest, &length);
    X509_free(certificate);
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, i == 0 ? "%02X" : ":%02X", digest[i]);
        text += byte;
    }
    return text;
}

// A fresh TLS identity of its own (server --init in a directory of its own).
class OtherIdentity {
public:
    OtherIdentity() { init_ = run_server_binary(dir_.path(), {"--init"}); }
    bool made() const { return init_.status == 0; }
    fs::path bundle() const { return dir_.path() / "identity.p12"; }
    fs::path certificate() const { return dir_.path() / "cert.pem"; }

private:
    TempDir dir_;
    RunResult init_;
};

// A tmux server of the test's own (its own socket, in a directory of its
// own, no configuration file) with one 80 x 24 window; killed when the
// object goes, whatever happened.
class Tmux {
public:
    Tmux() {
        static std::atomic<int> count{0};
        socket_ = "quorsa-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(count++);
    }
    ~Tmux() { (void)tmux({"kill-server"}); }
    Tmux(const Tmux&) = delete;
    Tmux& operator=(const Tmux&) = delete;

    // Runs `command` (a shell command line) in a new session; after it ends
    // the window shows "[exit N]" with its status. The error says why tmux
    // could not start it.
    std::optional<std::string> start(const std::string& command) {
        auto started = tmux({"new-session", "-d", "-x", "80", "-y", "24", command + "; echo \"[exit $?]\"; sleep 600"});
        if (started.status != 0)
            return "tmux could not start (status " + std::to_string(started.status) + "): " + started.err;
        return std::nullopt;
    }

    std::string screen() const { return tmux({"capture-pane", "-p"}).out; }
    // The window's title, as the program in it may have set it.
    std::string title() const { return tmux({"display-message", "-p", "#{pane_title}"}).out; }

    // Types keys: each argument is one tmux key name or text (-l: literally).
    void keys(const std::vector<std::string>& names) const {
        std::vector<std::string> words = {"send-keys"};
        words.insert(words.end(), names.begin(), names.end());
        (void)tmux(words);
    }
    void type(const std::string& text) const { (void)tmux({"send-keys", "-l", text}); }

    // Polls the screen every 20 ms until one of its lines matches `pattern`;
    // the screen then.
    std::optional<std::string> wait_for(const std::string& pattern, std::chrono::milliseconds timeout = 10s) const {
        const std::regex expression(pattern);
        return wait_until(timeout, [&](const std::string& shown) {
            std::istringstream lines(shown);
            for (std::string line; std::getline(lines, line);) {
                if (std::regex_search(line, expression)) return true;
            }
            return false;
        });
    }

    // The same until the texts all appear on the screen, in this order.
    std::optional<std::string> wait_for_all(const std::vector<std::string>& texts,
                                            std::chrono::milliseconds timeout = 10s) const {
        return wait_until(timeout, [&](const std::string& shown) {
            std::size_t at = 0;
            for (const auto& text : texts) {
                at = shown.find(text, at);
                if (at == std::string::npos) return false;
                at += text.size();
            }
            return true;
        });
    }

private:
    template <class Shows>
    std::optional<std::string> wait_until(std::chrono::milliseconds timeout, Shows shows) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            std::string shown = screen();
            if (shows(shown)) return shown;
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(20ms);
        }
    }

    RunResult tmux(std::vector<std::string> words) const {
        words.insert(words.begin(), {"tmux", "-L", socket_, "-f", "/dev/null"});
        // The socket goes into the scratch directory, removed with it.
        return run_captured(words, scratch_.path(), {"TMUX_TMPDIR=" + scratch_.path().string()});
    }

    TempDir scratch_;
    std::string socket_;
};

}  // namespace e2e
