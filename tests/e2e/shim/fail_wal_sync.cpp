// Preloaded into the server by the end-to-end tests (LD_PRELOAD): fsync and
// fdatasync of a file whose name ends in "-wal" fail with EIO, as a failing
// disk makes them fail, while the file named by the environment variable
// QUORSA_FAIL_WAL_SYNC exists. Every other call is the system's own.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool failing(int fd) {
    const char* flag = std::getenv("QUORSA_FAIL_WAL_SYNC");
    if (flag == nullptr || ::access(flag, F_OK) != 0) return false;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[PATH_MAX];
    const ssize_t length = ::readlink(link, path, sizeof path - 1);
    if (length < 4) return false;
    path[length] = '\0';
    return std::strcmp(path + length - 4, "-wal") == 0;
}

using Sync = int (*)(int);

Sync next(const char* name) { return reinterpret_cast<Sync>(::dlsym(RTLD_NEXT, name)); }

// The system's `real` sync of `fd`, unless it is to fail.
int sync_unless_failing(Sync real, int fd) {
    if (failing(fd)) {
        errno = EIO;
        return -1;
    }
    return real(fd);
}

}  // namespace

extern "C" int fsync(int fd) {
    static const Sync real = next("fsync");
    return sync_unless_failing(real, fd);
}

extern "C" int fdatasync(int fd) {
    static const Sync real = next("fdatasync");
    return sync_unless_failing(real, fd);
}
