#pragma once
// The client's own directory and the small text files it keeps there
// (known_servers, credentials).
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace quorsa::client {

namespace fs = std::filesystem;

// Reads an environment variable: nothing when it is unset.
using Environment = std::function<std::optional<std::string>(std::string_view)>;
std::optional<std::string> process_environment(std::string_view name);

// $QUORSA_HOME, else $XDG_CONFIG_HOME/quorsa, else $HOME/.config/quorsa; an
// empty variable counts as unset. Nothing when none of the three is set.
std::optional<fs::path> client_dir(const Environment& env);

// Who besides the user may read a file of the client's.
enum class Readers { UserOnly, Anyone };

// The whole file; nothing when it does not exist, the reason when it cannot
// be read or cannot be trusted. The file is opened first and checked on the
// open descriptor (so it cannot be swapped after the check): it must be a
// regular file that belongs to the user, that neither group nor others can
// write and, for Readers::UserOnly, that they cannot read either. Its
// directory must belong to the user (or to root) and be writable by nobody
// else, since whoever can write there can replace the file.
std::expected<std::optional<std::string>, std::string> read_own_file(const fs::path& path, Readers readers);

// Replaces the file with `text` and the permission bits `mode` (whatever the
// umask), through a temporary file in the same directory that is synced and
// renamed over it, so that a reader sees the old or the new file, never a
// part. Creates the directory first (mode 0700) when it is missing.
std::expected<void, std::string> replace_file(const fs::path& path, std::string_view text, mode_t mode);

// The lines of a text file without their line endings.
std::vector<std::string> text_lines(std::string_view text);

}  // namespace quorsa::client
