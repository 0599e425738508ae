#pragma once
// Saved logins: the file credentials in the client's directory, one line per
// server, "host:port user password". The file holds passwords, so it is
// written with mode 0600 and refused when group or others have any access to
// it, when it belongs to another user or when its directory could be changed
// by another user (read_own_file).
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorsa::client {

inline constexpr std::string_view credentials_file = "credentials";

struct Credentials {
    std::string user;
    std::string password;
    bool operator==(const Credentials&) const = default;
};

// The login saved for `address`: nothing when there is no file or no line
// for it. An error, saying why, when the file fails the checks of
// read_own_file (it is then not read at all) or cannot be read.
std::expected<std::optional<Credentials>, std::string> load_credentials(const std::filesystem::path& file,
                                                                        std::string_view address);

// Saves the login for `address`, replacing the one saved before; the other
// servers' lines are kept. The file ends up with mode 0600.
std::expected<void, std::string> save_credentials(const std::filesystem::path& file, std::string_view address,
                                                  const Credentials& login);

// A user name or password the wire can carry: one word, not empty, without a
// space or a control character.
bool is_wire_word(std::string_view text);

}  // namespace quorsa::client
