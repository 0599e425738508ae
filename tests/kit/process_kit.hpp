#pragma once
// Pieces shared by the end-to-end harness and the load benchmark: starting the
// server binary with its output in files, and driving one TLS operation on a
// non-blocking socket up to a deadline.
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace quorsa::kit {

// `program` with `args`, in `dir`, stdin from /dev/null, standard output and
// standard error into the files `out` and `err`, SERVER_DB set to `server_db`
// (or left out); -1 when it could not be started.
inline pid_t spawn_logged(const std::string& program, const std::vector<std::string>& args,
                          const std::filesystem::path& dir, const std::optional<std::string>& server_db,
                          const std::filesystem::path& out, const std::filesystem::path& err) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "SERVER_DB=", 10) != 0) env.emplace_back(*entry);
    }
    if (server_db) env.push_back("SERVER_DB=" + *server_db);
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::vector<std::string> words = {program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    pid_t pid = -1;
    const int failed = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? pid : -1;
}

// Runs one TLS operation on `ssl` (over the non-blocking socket `fd`) until it
// completes: its result (> 0), 0 when the peer closed the session, -1 on an
// error or when the deadline passed.
template <class Op>
int drive_tls(SSL* ssl, int fd, std::chrono::steady_clock::time_point deadline, Op op) {
    for (;;) {
        ERR_clear_error();
        const int result = op();
        if (result > 0) return result;
        const int reason = SSL_get_error(ssl, result);
        if (reason == SSL_ERROR_ZERO_RETURN) return 0;
        if (reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE) return -1;
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return -1;
        pollfd entry{fd, static_cast<short>(reason == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        if (::poll(&entry, 1, static_cast<int>(left)) < 0 && errno != EINTR) return -1;
    }
}

}  // namespace quorsa::kit
