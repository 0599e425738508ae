#pragma once
// Starting a program (the server binary, its tools) with its output in files,
// for the end-to-end harness and the load benchmark.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace quorsa::kit {

// Environment variables to set for a program, on top of the caller's own.
using EnvList = std::vector<std::pair<std::string, std::string>>;

// `program` with `args`, in `dir`, stdin from the file `in`, standard output
// and standard error into the files `out` and `err`, SERVER_DB set to
// `server_db` (or left out) and the variables of `extra` set; -1 when it
// could not be started.
inline pid_t spawn_logged(const std::string& program, const std::vector<std::string>& args,
                          const std::filesystem::path& dir, const std::optional<std::string>& server_db,
                          const std::filesystem::path& out, const std::filesystem::path& err,
                          const EnvList& extra = {}, const std::filesystem::path& in = "/dev/null") {
    const auto replaced = [&](std::string_view entry) {
        const auto named = [&](std::string_view name) {
            return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
        };
        if (named("SERVER_DB")) return true;
        for (const auto& [name, value] : extra) {
            if (named(name)) return true;
        }
        return false;
    };
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!replaced(*entry)) env.emplace_back(*entry);
    }
    if (server_db) env.push_back("SERVER_DB=" + *server_db);
    for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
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
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    pid_t pid = -1;
    const int failed = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? pid : -1;
}

// The exit status in a status from waitpid(2), -1 when the program did not
// exit normally.
inline int exit_status_of(int wait_status) { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }

// Waits for the child `pid` to end: its exit status, -1 when it did not exit
// normally.
inline int wait_exit_status(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return exit_status_of(status);
}

}  // namespace quorsa::kit
