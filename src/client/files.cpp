/*
 * Locates the client's directory from environment variables, and reads and replaces small text
 * files, with failures returned as text meant for the user. Reading opens the file once, runs its
 * ownership and mode checks on that descriptor, then checks the directory, and takes the content
 * only after both pass. Writing fills a temporary file beside the target and renames it into place
 * as the last step. Both report system errors through errno_text, which must run before another
 * call can change errno.
 */
#include "client/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace quorsa::client {

namespace {

std::string errno_text() { return std::error_code(errno, std::system_category()).message(); }

std::optional<std::string> non_empty(const Environment& env, std::string_view name) {
    auto value = env(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

std::string octal(mode_t mode) {
    char text[8];
    // The mask keeps the permission bits plus set-id and sticky, at most four octal digits, so the
    // text and its terminator fit the eight bytes: 0100644 comes out as "0644".
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Writes all of `text` to `fd`.
bool write_all(int fd, std::string_view text) {
    // A write may take only part of the text, so what was taken is cut from the front and the rest
    // is tried again. An interrupted call repeats with nothing cut. Empty text succeeds without a
    // write.
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace

std::optional<std::string> process_environment(std::string_view name) {
    // The copy supplies the terminating null that getenv needs and a string_view does not promise.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<fs::path> client_dir(const Environment& env) {
    if (auto home = non_empty(env, "QUORSA_HOME")) return fs::path(*home);
    if (auto config = non_empty(env, "XDG_CONFIG_HOME")) return fs::path(*config) / "quorsa";
    if (auto home = non_empty(env, "HOME")) return fs::path(*home) / ".config" / "quorsa";
    return std::nullopt;
}

std::expected<std::optional<std::string>, std::string> read_own_file(const fs::path& path, Readers readers) {
    const auto refuse = [&](const std::string& why) {
        return std::unexpected("Not using " + path.string() + ": " + why);
    };
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the regular-file check
    // below then turns it away. O_NOCTTY stops a terminal device from becoming the controlling
    // terminal.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        // A missing file is a success holding no string, which callers can tell from an empty
        // file, a success holding "".
        if (errno == ENOENT) return std::optional<std::string>{};
        return std::unexpected("Could not read " + path.string() + ": " + errno_text());
    }
    // Every return after the open goes through here so the descriptor is closed once. The argument
    // is built before the call, so an errno text in it is already fixed when close runs.
    const auto close_and = [&](auto result) {
        ::close(fd);
        return result;
    };
    const uid_t user = ::geteuid();
    struct stat file {};
    if (::fstat(fd, &file) != 0)
        return close_and(std::unexpected("Could not read " + path.string() + ": " + errno_text()));
    if (!S_ISREG(file.st_mode)) return close_and(refuse("it is not a regular file"));
    if (file.st_uid != user) {
        return close_and(refuse("it belongs to another user (uid " + std::to_string(file.st_uid) + ")"));
    }
    // The bits that must be clear: 077 for UserOnly, 022 for Anyone. A file of mode 0644 is
    // refused for UserOnly (0644 & 077 = 044) and accepted for Anyone (0644 & 022 = 0).
    const mode_t foreign = readers == Readers::UserOnly ? (S_IRWXG | S_IRWXO) : (S_IWGRP | S_IWOTH);
    if ((file.st_mode & foreign) != 0) {
        const std::string mode = octal(file.st_mode);
        return close_and(refuse(readers == Readers::UserOnly
                                    ? "it holds a password, but group or others have access to it (mode " + mode +
                                          ").\nMake it private with: chmod 600 " + path.string()
                                    : "group or others can write it (mode " + mode + ").\nFix it with: chmod go-w " +
                                          path.string()));
    }
    // A bare file name has an empty parent path, which stat would not accept; it means the current
    // directory.
    const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    struct stat folder {};
    if (::stat(dir.c_str(), &folder) != 0) {
        return close_and(std::unexpected("Could not read " + dir.string() + ": " + errno_text()));
    }
    // The sticky bit makes no exception: a file directly in a directory of mode 1777 is refused,
    // even when root owns that directory.
    if ((folder.st_uid != user && folder.st_uid != 0) || (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return close_and(refuse("its directory " + dir.string() + " can be changed by another user (owner uid " +
                                std::to_string(folder.st_uid) + ", mode " + octal(folder.st_mode) + ")"));
    }
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            return close_and(std::unexpected("Could not read " + path.string() + ": " + errno_text()));
        }
        if (got == 0) break;
        text.append(chunk, static_cast<std::size_t>(got));
    }
    return close_and(std::optional<std::string>(std::move(text)));
}

std::expected<void, std::string> replace_file(const fs::path& path, std::string_view text, mode_t mode) {
    const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    std::error_code error;
    // Only a directory created here gets its mode set; one that already exists keeps the mode it
    // has.
    if (!fs::exists(dir, error)) {
        fs::create_directories(dir, error);
        if (error) return std::unexpected("Could not create " + dir.string() + ": " + error.message());
        fs::permissions(dir, fs::perms::owner_all, error);
    }
    // The temporary file sits in the target's directory because rename cannot cross file systems.
    // mkstemp replaces the X's in place, so afterwards this string holds the real name that rename
    // and unlink need.
    std::string temporary = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) return std::unexpected("Could not write " + path.string() + ": " + errno_text());
    // The steps stop at the first failure, leaving its errno for the next line. fchmod is needed
    // because mkstemp creates the file with mode 0600, and the sync comes before the rename so
    // that the new name does not point at data still unwritten.
    const bool written = ::fchmod(fd, mode) == 0 && write_all(fd, text) && ::fsync(fd) == 0;
    const std::string reason = written ? std::string() : errno_text();
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        // A rename failure is read from errno here, before unlink can overwrite it; an earlier
        // failure was saved before close.
        const std::string why = written ? errno_text() : reason;
        ::unlink(temporary.c_str());
        return std::unexpected("Could not write " + path.string() + ": " + why);
    }
    return {};
}

std::vector<std::string> text_lines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        // Without a newline, end is npos and substr takes all that is left. "a\r\n\nb" gives "a",
        // "" and "b", while "a\n" gives only "a", since a final newline starts no further line.
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

}  // namespace quorsa::client
