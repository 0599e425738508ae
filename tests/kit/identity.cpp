/*
 * Runs the server binary with --init in a scratch directory, moves the result to the shared target
 * and hands out paths into it, repeating none of this once identity.p12 is there.
 */
#include "kit/identity.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "kit/process_kit.hpp"
#include "kit/temp_dir.hpp"

namespace quorsa::kit {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "cannot make the tests' TLS identity: %s\n", what.c_str());
    std::abort();
}

fs::path make_shared_identity() {
    const fs::path target = QUORSA_TEST_IDENTITY_DIR;
    if (fs::exists(target / "identity.p12")) return target;
    std::error_code error;
    fs::create_directories(target.parent_path(), error);
    if (error) fail(target.parent_path().string() + ": " + error.message());
    // Made on the same file system as the target, for the rename.
    TempDir made("identity-making", target.parent_path());
    const pid_t pid = spawn_logged(QUORSA_SERVER_BINARY, {"--init"}, made.path(), std::nullopt,
                                   made.path() / "init.out", made.path() / "init.err");
    if (pid < 0) fail(std::string("could not start ") + QUORSA_SERVER_BINARY);
    if (const int status = wait_exit_status(pid); status != 0) {
        // Read before fail() aborts; the abort skips the destructor of `made`, so the directory
        // and its logs stay on disk.
        fail("server --init ended with status " + std::to_string(status) + ":\n" + read_file(made.path() / "init.err"));
    }
    // A rename onto a directory that is not empty fails, so a finished identity is never replaced.
    fs::rename(made.path(), target, error);
    if (error) {
        // Another test process was first: its identity is as good.
        if (!fs::exists(target / "identity.p12")) fail(target.string() + ": " + error.message());
        // Without keep(), the destructor of `made` removes this process's own copy.
        return target;
    }
    made.keep();
    return target;
}

}  // namespace

const fs::path& shared_identity_dir() {
    // Initialised once per process, even when several threads call at once.
    static const fs::path dir = make_shared_identity();
    return dir;
}

fs::path shared_identity() { return shared_identity_dir() / "identity.p12"; }

}  // namespace quorsa::kit
