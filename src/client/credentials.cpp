/*
 * Keeps one login per server address in a plain text file, one line each, split at spaces. Loading
 * and saving share private_lines, whose result tells an error from an absent file from a list of
 * lines, and read_entry, which turns a line into a login. Saving rebuilds the whole text in memory
 * and hands it to replace_file in one piece.
 */
#include "client/credentials.hpp"

#include <sys/stat.h>

#include <vector>

#include "client/files.hpp"

namespace quorsa::client {

namespace {

constexpr mode_t private_mode = S_IRUSR | S_IWUSR;

struct Entry {
    std::string address;
    Credentials login;
};

// "address user password"; nothing for a line of another shape.
std::optional<Entry> read_entry(std::string_view line) {
    // Only the first two spaces split the line, so a further one stays in the password: "a:1 bob x
    // y" gives "x y", which is_wire_word refuses below.
    const auto first = line.find(' ');
    if (first == std::string_view::npos) return std::nullopt;
    const auto second = line.find(' ', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    Entry entry{std::string(line.substr(0, first)),
                {std::string(line.substr(first + 1, second - first - 1)), std::string(line.substr(second + 1))}};
    if (entry.address.empty() || !is_wire_word(entry.login.user) || !is_wire_word(entry.login.password)) {
        return std::nullopt;
    }
    return entry;
}

// The file's lines, after the checks of read_own_file.
std::expected<std::optional<std::vector<std::string>>, std::string> private_lines(const std::filesystem::path& file) {
    auto text = read_own_file(file, Readers::UserOnly);
    if (!text) return std::unexpected(text.error());
    if (!*text) return std::optional<std::vector<std::string>>{};
    return std::optional(text_lines(**text));
}

}  // namespace

bool is_wire_word(std::string_view text) {
    if (text.empty()) return false;
    // Read as unsigned, bytes from 0x80 up pass, so UTF-8 text is accepted; as signed chars they
    // would be negative and count as below the space.
    for (unsigned char c : text) {
        if (c <= ' ' || c == 0x7f) return false;
    }
    return true;
}

std::expected<std::optional<Credentials>, std::string> load_credentials(const std::filesystem::path& file,
                                                                        std::string_view address) {
    auto lines = private_lines(file);
    if (!lines) return std::unexpected(lines.error());
    if (!*lines) return std::optional<Credentials>{};
    for (const auto& line : **lines) {
        auto entry = read_entry(line);
        if (entry && entry->address == address) return std::optional(std::move(entry->login));
    }
    return std::optional<Credentials>{};
}

std::expected<void, std::string> save_credentials(const std::filesystem::path& file, std::string_view address,
                                                  const Credentials& login) {
    // A space or line end inside either word would change how read_entry splits the line later, so
    // this comes before any file access.
    if (!is_wire_word(login.user) || !is_wire_word(login.password)) {
        return std::unexpected(std::string("A user name or password with a space cannot be saved"));
    }
    // A file others could read is not read here either; it is replaced.
    auto lines = private_lines(file);
    std::string text;
    if (lines && *lines) {
        for (const auto& line : **lines) {
            auto entry = read_entry(line);
            if (entry && entry->address == address) continue;
            // Lines read_entry cannot read are carried over unchanged; every line for this address
            // is dropped, so duplicates shrink to the one added last.
            text += line + "\n";
        }
    }
    text += std::string(address) + " " + login.user + " " + login.password + "\n";
    return replace_file(file, text, private_mode);
}

}  // namespace quorsa::client
