#pragma once
// Trust on first use: the store of the servers this player trusts, one line
// per "host:port" with the SHA-256 fingerprint of its certificate in hex
// ("3F:A2:...:11"), in the file known_servers of the client's directory.
// Lines that are empty or begin with "#" are skipped.
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quorsa::client {

inline constexpr std::string_view known_servers_file = "known_servers";

// 32 bytes as 32 two-digit upper-case hex numbers joined with ":".
std::string fingerprint_hex(std::string_view digest);
// A fingerprint in that form (either case); the upper-case form, or nothing.
std::optional<std::string> normalise_fingerprint(std::string_view text);

class KnownServers {
public:
    // The store kept in `file`. A missing file is an empty store; a file that
    // cannot be read or that another user could have written (read_own_file),
    // or a line that is not "host:port fingerprint", is an error naming the
    // file (a store that cannot be read trusts nothing).
    static std::expected<KnownServers, std::string> load(const std::filesystem::path& file);

    // The trusted fingerprint of `address` ("host:port"), if any.
    std::optional<std::string> fingerprint_of(std::string_view address) const;
    // Trusts `fingerprint` for `address` from now on: adds its line to the
    // file (creating the file and its directory when missing).
    std::expected<void, std::string> remember(const std::string& address, const std::string& fingerprint);

    const std::filesystem::path& file() const { return file_; }

private:
    std::filesystem::path file_;
    std::string text_;  // the file as read, kept when a line is added
    std::map<std::string, std::string, std::less<>> servers_;
};

// What to do with a server whose certificate has the fingerprint `offered`.
enum class Trust {
    Known,     // the store trusts exactly this certificate: go on silently
    Ask,       // first contact: the player decides
    TrustNew,  // first contact with --accept-new: store it and go on
    Changed,   // the store trusts another certificate: refuse, whatever the options
};
Trust decide_trust(const std::optional<std::string>& known, std::string_view offered, bool accept_new);

// The texts the player sees. The first-contact text ends with the question.
std::string first_contact_text(std::string_view address, std::string_view fingerprint);
std::string changed_certificate_text(std::string_view address, std::string_view known, std::string_view offered,
                                     const std::filesystem::path& file);

}  // namespace quorsa::client
