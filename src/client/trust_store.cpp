/*
 * Remembers which certificate fingerprint belongs to which server address, and decides whether an
 * offered one is acceptable. Fingerprints are compared as plain strings, so fingerprint_hex and
 * normalise_fingerprint both produce the same form: upper-case hex pairs joined by colons.
 * KnownServers keeps the file's text beside the parsed map, so that adding a server preserves
 * existing comments and lines. The two message functions only build text; showing it and acting on
 * the answer is left to the caller.
 */
#include "client/trust_store.hpp"

#include <cctype>
#include <sys/stat.h>

#include "client/files.hpp"

namespace quorsa::client {

namespace {

constexpr std::size_t digest_bytes = 32;
// Two digits for each byte and a colon between neighbours: 32 * 3 - 1 = 95 characters.
constexpr std::size_t fingerprint_chars = digest_bytes * 3 - 1;

// The fingerprint on two lines of 16 bytes each, so that it fits 80 columns.
std::string fingerprint_lines(std::string_view fingerprint, std::string_view indent) {
    // For 95 characters this is 95 / 2 + 1 = 48. The first line takes indexes 0 to 46, the colon
    // at 47 is dropped, and the second starts at 48, giving 47 characters each.
    const std::size_t half = fingerprint.size() / 2 + 1;  // cut after the ":" in the middle
    // Text of another length has no known middle colon, so it stays whole on one line.
    if (fingerprint.size() != fingerprint_chars) return std::string(indent) + std::string(fingerprint) + "\n";
    return std::string(indent) + std::string(fingerprint.substr(0, half - 1)) + "\n" + std::string(indent) +
           std::string(fingerprint.substr(half)) + "\n";
}

}  // namespace

std::string fingerprint_hex(std::string_view digest) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: where char is signed, a byte such as 0xAF would be negative and
    // the shift would index outside the table. Here it gives "AF".
    for (unsigned char byte : digest) {
        if (!out.empty()) out.push_back(':');
        out.push_back(hex[byte >> 4]);
        out.push_back(hex[byte & 0xf]);
    }
    return out;
}

std::optional<std::string> normalise_fingerprint(std::string_view text) {
    if (text.size() != fingerprint_chars) return std::nullopt;
    std::string out(text);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // In each group of three the third character is the colon: indexes 2, 5, 8 and so on up to
        // 92. The others must be hex digits, and toupper leaves the colons unchanged.
        const bool separator = i % 3 == 2;
        if (separator ? out[i] != ':' : !std::isxdigit(static_cast<unsigned char>(out[i]))) return std::nullopt;
        out[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[i])));
    }
    return out;
}

std::expected<KnownServers, std::string> KnownServers::load(const std::filesystem::path& file) {
    KnownServers store;
    store.file_ = file;
    // Anyone may read this file, which fits the mode 0644 that remember gives it; one that group
    // or others can write is refused.
    auto text = read_own_file(file, Readers::Anyone);
    if (!text) return std::unexpected(text.error());
    // No file yet means an empty store, not an error. Its path is already set, so remember can
    // create it.
    if (!*text) return store;
    store.text_ = std::move(**text);
    std::size_t number = 0;
    for (const std::string& line : text_lines(store.text_)) {
        // Comments and blank lines count too, so the number in the error matches what an editor
        // shows.
        ++number;
        if (line.empty() || line.front() == '#') continue;
        // The split is at the first space, and all that follows must be exactly one fingerprint: a
        // second space or a trailing note makes the length wrong and the line invalid.
        const auto space = line.find(' ');
        const auto fingerprint =
            space == std::string::npos ? std::nullopt : normalise_fingerprint(std::string_view(line).substr(space + 1));
        // One bad line fails the whole load. Skipping it would make its server look unknown, and a
        // changed certificate could then pass as a first contact.
        if (space == 0 || !fingerprint) {
            return std::unexpected(file.string() + " line " + std::to_string(number) +
                                   " is not \"host:port fingerprint\"; fix or delete that line");
        }
        // When an address appears twice, the later line wins.
        store.servers_.insert_or_assign(line.substr(0, space), *fingerprint);
    }
    return store;
}

std::optional<std::string> KnownServers::fingerprint_of(std::string_view address) const {
    const auto found = servers_.find(address);
    if (found == servers_.end()) return std::nullopt;
    return found->second;
}

// Expects an address without spaces and a fingerprint in the form fingerprint_hex writes; neither
// is checked here, and load would reject a line that breaks this.
std::expected<void, std::string> KnownServers::remember(const std::string& address, const std::string& fingerprint) {
    std::string text = text_;
    // A last line without its newline would otherwise run together with the new entry.
    if (!text.empty() && text.back() != '\n') text.push_back('\n');
    text += address + " " + fingerprint + "\n";
    if (auto written = replace_file(file_, text, S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH); !written) {
        return std::unexpected(written.error());
    }
    // Memory changes only after the file has been replaced, so a failed write leaves the store as
    // it was.
    text_ = std::move(text);
    servers_.insert_or_assign(address, fingerprint);
    return {};
}

Trust decide_trust(const std::optional<std::string>& known, std::string_view offered, bool accept_new) {
    // accept_new matters only for an address with no stored fingerprint; it never overrides a
    // mismatch.
    if (known) return *known == offered ? Trust::Known : Trust::Changed;
    return accept_new ? Trust::TrustNew : Trust::Ask;
}

std::string first_contact_text(std::string_view address, std::string_view fingerprint) {
    return "First contact with " + std::string(address) +
           ".\n"
           "Its certificate's SHA-256 fingerprint is\n" +
           fingerprint_lines(fingerprint, "  ") +
           "Compare it with the one the operator published, e.g. on the server:\n"
           "  openssl x509 -in cert.pem -noout -fingerprint -sha256\n"
           "Trust this server from now on? [y/N] ";
}

// Deleting the line works as the text says because, with no entry for the address, decide_trust
// handles the next connection as a first contact.
std::string changed_certificate_text(std::string_view address, std::string_view known, std::string_view offered,
                                     const std::filesystem::path& file) {
    const std::string where(address);
    return "!! THE CERTIFICATE OF " + where + " HAS CHANGED !!\n" + "  known:\n" + fingerprint_lines(known, "    ") +
           "  offered:\n" + fingerprint_lines(offered, "    ") +
           "Someone may be impersonating the server, or it was given a new identity.\n"
           "Nothing was sent to it. If the operator confirms the change, delete the\n"
           "line for " +
           where + " in\n  " + file.string() + "\nand connect again.\n";
}

}  // namespace quorsa::client
