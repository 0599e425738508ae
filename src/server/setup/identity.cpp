/*
 * Creates a TLS identity by running the openssl tool twice in the target directory.
 * init_identity() first refuses if any of the three files is present, then creates the directory,
 * makes the key and certificate, and bundles them. Each step goes through run_openssl(), which
 * turns a failed start or a bad exit into a message ending with the manual commands.
 * spawn_openssl() beneath it handles the process and captures its standard error for that message.
 */
#include "server/setup/identity.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "protocol.hpp"

extern char** environ;

namespace quorsa::server::setup {

namespace fs = std::filesystem;

namespace {}  // namespace

// The text ends right after "pass:" with no newline, so a caller can append to it.
std::string manual_commands(std::string_view host) {
    std::string help = "  openssl req -x509 -newkey rsa:2048 -keyout key.pem -out cert.pem \\\n";
    help += "    -days 3650 -nodes -subj \"/CN=" + std::string(host) + "\"\n";
    help += "  openssl pkcs12 -export -out identity.p12 -inkey key.pem -in cert.pem \\\n";
    help += "    -passout pass:";
    return help;
}

namespace {

std::string manual_help(std::string_view host) {
    return "Install openssl, or run these commands manually:\n" + manual_commands(host);
}

// Anything at the path, a dangling symbolic link included.
bool entry_exists(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(fs::symlink_status(path, ignored));
}

struct ChildOutcome {
    int status = 0;          // as from waitpid
    std::string error_text;  // its standard error
};

// Starts `openssl` with stdin and stdout on /dev/null and stderr on a pipe,
// collects its standard error and waits for it.
std::expected<ChildOutcome, std::error_code> spawn_openssl(const fs::path& directory,
                                                           std::span<const std::string> arguments) {
    int pipe_fds[2];
    // Close-on-exec keeps both pipe ends from leaking into this child or into one started by
    // another thread.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(std::error_code(errno, std::system_category()));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // The duplicate on standard error does not inherit close-on-exec, so it is the one write end
    // the child keeps.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    // Lets the arguments name plain files such as key.pem, which resolve inside `directory`; the
    // caller's own working directory stays as it is.
    posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());

    std::string program = "openssl";
    std::vector<char*> argv;
    argv.push_back(program.data());
    // argv needs writable, null-terminated strings, which the const span cannot give. The copies
    // are complete before any pointer is taken and must stay unchanged until the spawn, since
    // growing the vector could leave the pointers dangling.
    std::vector<std::string> copies(arguments.begin(), arguments.end());
    for (auto& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    // Returns the error number itself instead of setting errno, hence the use of `spawned` below.
    // The program is looked up on PATH.
    const int spawned = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        return std::unexpected(std::error_code(spawned, std::system_category()));
    }

    ChildOutcome outcome;
    char chunk[4096];
    // Drains the pipe before waiting: a child with more to say than the pipe holds would block on
    // its write, and waitpid would never return. End of file arrives only because the parent
    // closed its own write end above.
    for (;;) {
        const ssize_t count = ::read(pipe_fds[0], chunk, sizeof chunk);
        if (count > 0) {
            outcome.error_text.append(chunk, static_cast<std::size_t>(count));
        } else if (count == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(pipe_fds[0]);
    // Reaps the child, so no zombie is left; a wait interrupted by a signal is retried.
    while (::waitpid(pid, &outcome.status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(std::error_code(errno, std::system_category()));
    }
    return outcome;
}

}  // namespace

std::expected<void, std::string> run_openssl(const fs::path& directory, std::span<const std::string> arguments,
                                             std::string_view label, std::string_view help) {
    auto outcome = spawn_openssl(directory, arguments);
    if (!outcome) {
        return std::unexpected("Could not run openssl to " + std::string(label) + ": " + outcome.error().message() +
                               "\n\n" + std::string(help));
    }
    // The exit code has meaning only after a normal exit, so that is tested first; a child killed
    // by a signal counts as a failure.
    if (!WIFEXITED(outcome->status) || WEXITSTATUS(outcome->status) != 0) {
        const std::string text = protocol::to_text_lossy(outcome->error_text);
        return std::unexpected("openssl failed to " + std::string(label) + ":\n" + std::string(protocol::trim(text)) +
                               "\n\n" + std::string(help));
    }
    return {};
}

std::expected<SetupReport, std::string> init_identity(const fs::path& directory, std::string_view host) {
    std::string name(protocol::trim(host));
    if (name.empty()) name = "localhost";

    SetupReport report{directory / "identity.p12", directory / "key.pem", directory / "cert.pem"};

    // Gathers every file found before refusing, so the user sees them all in one message,
    // separated by commas.
    std::string existing;
    for (const fs::path* path : {&report.bundle, &report.key, &report.certificate}) {
        if (!entry_exists(*path)) continue;
        if (!existing.empty()) existing += ", ";
        existing += path->string();
    }
    if (!existing.empty()) {
        return std::unexpected("Refusing to overwrite existing TLS files: " + existing +
                               "\nRemove them first if you really want a new identity.");
    }

    std::error_code error;
    // A directory that already exists is no error. It must be there before openssl starts, because
    // the child changes into it.
    fs::create_directories(directory, error);
    if (error) return std::unexpected("Could not create " + directory.string() + ": " + error.message());

    const std::string help = manual_help(name);
    const std::vector<std::string> certificate_step = {
        "req",      "-x509", "-newkey", "rsa:2048", "-keyout", "key.pem",     "-out",
        "cert.pem", "-days", "3650",    "-nodes",   "-subj",   "/CN=" + name,
    };
    // Has to come first, since the bundle step reads the key.pem and cert.pem written here. The
    // subject travels as one argv entry without a shell, so it needs no quoting.
    if (auto done = run_openssl(directory, certificate_step, "generate the certificate", help); !done) {
        return std::unexpected(done.error());
    }
    const std::vector<std::string> bundle_step = {
        "pkcs12",   "-export", "-out",    "identity.p12",  "-inkey",   "key.pem",       "-in",     "cert.pem",
        "-passout", "pass:",   "-keypbe", "PBE-SHA1-3DES", "-certpbe", "PBE-SHA1-3DES", "-macalg", "sha1",
    };
    if (auto done = run_openssl(directory, bundle_step, "build identity.p12", help); !done) {
        return std::unexpected(done.error());
    }
    return report;
}

}  // namespace quorsa::server::setup
