/*
 * Recognises and reads the PROXY protocol header, v1 text or v2 binary, that precedes a TLS
 * handshake, and yields the source address and port it carries. Parsing is kept apart from the
 * socket: parse judges the bytes gathered so far and answers Header, Invalid or NeedMore, the last
 * with the total size the buffer should reach. read_header loops between parse and recv until one
 * of the first two comes back, under a single deadline. begins_with_header only peeks, so it has
 * to run before anything consumes the stream, and it leaves the first byte for whoever reads next.
 */
#include "bin/server/proxy_protocol.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <string_view>
#include <vector>

namespace quorsa::bin::proxy_protocol {

namespace {

constexpr unsigned char v2_signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::string_view v1_prefix = "PROXY ";
// "PROXY UNKNOWN\r\n", the shortest line.
constexpr std::size_t min_v1_bytes = 15;

// True when the bytes given agree with `prefix` as far as either goes.
bool agrees(std::span<const unsigned char> bytes, std::span<const unsigned char> prefix) {
    // An incomplete header agrees too, even an empty one, so callers must still check that enough
    // bytes are there.
    const std::size_t n = std::min(bytes.size(), prefix.size());
    return std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n), prefix.begin());
}

std::span<const unsigned char> as_bytes(std::string_view text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// A decimal port: 1 to 5 digits, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    // Five digits reach at most 99999, so the sum below can't overflow 32 bits before the range
    // check. Leading zeros pass: "00080" gives 80.
    if (text.empty() || text.size() > 5) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// The address `text` of `family` as inet_ntop writes it.
std::optional<std::string> parse_ip(int family, std::string_view text) {
    // inet_pton needs a terminated string, and `text` is a slice from the middle of the line.
    const std::string ip(text);
    unsigned char bytes[16];
    char out[INET6_ADDRSTRLEN] = {};
    if (::inet_pton(family, ip.c_str(), bytes) != 1) return std::nullopt;
    // Writing the parsed bytes back gives one spelling per address: "2001:DB8:0::1" becomes
    // "2001:db8::1".
    return std::string(::inet_ntop(family, bytes, out, sizeof out));
}

std::string ip_of(int family, const unsigned char* bytes) {
    char out[INET6_ADDRSTRLEN] = {};
    return ::inet_ntop(family, bytes, out, sizeof out);
}

// Expects parse to have matched the whole prefix, which holds no CR, so `cr` lies at or past its
// end and the subtraction for `rest` can't wrap.
Parse parse_v1(std::span<const unsigned char> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), std::min(bytes.size(), max_v1_bytes));
    const auto cr = text.find('\r');
    if (cr == std::string_view::npos || cr + 1 >= text.size()) {
        if (text.size() >= max_v1_bytes) {
            return Invalid{"PROXY protocol v1 header longer than " + std::to_string(max_v1_bytes) + " bytes"};
        }
        if (text.find('\n') != std::string_view::npos) return Invalid{"PROXY protocol v1 header without CRLF"};
        // No valid line is shorter than min_v1_bytes, so that much can be asked for at once. From
        // there the end is unknown and the line grows a byte at a time: 15 bytes without CRLF ask
        // for 16, then 17, so that nothing after the LF is taken.
        return NeedMore{std::max(min_v1_bytes, bytes.size() + 1)};
    }
    if (text[cr + 1] != '\n') return Invalid{"PROXY protocol v1 header without CRLF"};
    const std::size_t length = cr + 2;
    // Bytes from 0x80 up are refused whether char is signed (negative, below 0x20) or unsigned
    // (above 0x7E).
    if (std::ranges::any_of(text.substr(0, cr), [](char c) { return c < 0x20 || c > 0x7E; })) {
        return Invalid{"PROXY protocol v1 header with a control character"};
    }
    std::vector<std::string_view> words;
    std::string_view rest = text.substr(v1_prefix.size(), cr - v1_prefix.size());
    // Splits at every single space, so a doubled space makes an empty word, which then fails the
    // count, address or port check. At least one word is always pushed, which words[0] relies on.
    for (;;) {
        const auto space = rest.find(' ');
        words.push_back(rest.substr(0, space));
        if (space == std::string_view::npos) break;
        rest.remove_prefix(space + 1);
    }
    // Tested before the word count, because whatever follows UNKNOWN on the line is ignored.
    if (words[0] == "UNKNOWN") return Header{length, std::nullopt};
    const int family = words[0] == "TCP4" ? AF_INET : words[0] == "TCP6" ? AF_INET6 : AF_UNSPEC;
    if (family == AF_UNSPEC) return Invalid{"PROXY protocol v1 header with an unknown protocol"};
    if (words.size() != 5) return Invalid{"PROXY protocol v1 header without two addresses and two ports"};
    const auto source = parse_ip(family, words[1]);
    const auto destination = parse_ip(family, words[2]);
    const auto source_port = parse_port(words[3]);
    const auto destination_port = parse_port(words[4]);
    if (!source || !destination) return Invalid{"PROXY protocol v1 header with an invalid address"};
    if (!source_port || !destination_port) return Invalid{"PROXY protocol v1 header with an invalid port"};
    return Header{length, Source{*source, *source_port}};
}

// The first 16 bytes are fixed and end in a big-endian length of what follows: 0x00 0x0C means 12
// more, 28 in total.
Parse parse_v2(std::span<const unsigned char> bytes) {
    if (bytes.size() < 16) return NeedMore{16};
    const unsigned char version_command = bytes[12];
    const unsigned char family = bytes[13];
    const std::size_t length = (std::size_t{bytes[14]} << 8) | bytes[15];
    if ((version_command >> 4) != 2) return Invalid{"PROXY protocol v2 header of an unknown version"};
    const unsigned command = version_command & 0x0F;
    if (command > 1) return Invalid{"PROXY protocol v2 header with an unknown command"};
    const std::size_t total = 16 + length;
    // Checked before asking for the rest, so a declared length can't make read_header grow its
    // buffer past max_v2_bytes.
    if (total > max_v2_bytes) {
        return Invalid{"PROXY protocol v2 header longer than " + std::to_string(max_v2_bytes) + " bytes"};
    }
    if (bytes.size() < total) return NeedMore{total};
    // LOCAL: the balancer's own connection; its addresses mean nothing.
    if (command == 0 || family == 0x00) return Header{total, std::nullopt};
    const unsigned char* body = bytes.data() + 16;
    if (family == 0x11) {  // TCP over IPv4
        if (length < 12) return Invalid{"PROXY protocol v2 header too short for its IPv4 addresses"};
        // The body holds source address, destination address, source port, destination port. Two
        // 4-byte addresses put the source port at 8, high byte first: 0x01 0xBB is 443. Bytes
        // beyond these 12 are skipped but still counted in `total`.
        return Header{total, Source{ip_of(AF_INET, body), static_cast<std::uint16_t>((body[8] << 8) | body[9])}};
    }
    if (family == 0x21) {  // TCP over IPv6
        if (length < 36) return Invalid{"PROXY protocol v2 header too short for its IPv6 addresses"};
        // Same layout with two 16-byte addresses, hence the source port at 32.
        return Header{total, Source{ip_of(AF_INET6, body), static_cast<std::uint16_t>((body[32] << 8) | body[33])}};
    }
    return Invalid{"PROXY protocol v2 header for a transport other than TCP over IPv4 or IPv6"};
}

}  // namespace

// A TLS handshake record starts with 0x16, which is neither 'P' nor 0x0D, so one byte tells the
// two apart.
bool may_begin_header(unsigned char first) { return first == v1_prefix[0] || first == v2_signature[0]; }

// The first byte picks the version. A wrong byte within the signature or prefix is refused as soon
// as it is seen, without waiting for the rest.
Parse parse(std::span<const unsigned char> bytes) {
    if (bytes.empty()) return NeedMore{1};
    if (bytes[0] == v2_signature[0]) {
        if (!agrees(bytes, v2_signature)) return Invalid{"not a PROXY protocol header"};
        return parse_v2(bytes);
    }
    if (!agrees(bytes, as_bytes(v1_prefix))) return Invalid{"not a PROXY protocol header"};
    if (bytes.size() < v1_prefix.size()) return NeedMore{min_v1_bytes};
    return parse_v1(bytes);
}

namespace {

// Waits until `fd` has bytes to read before `deadline`: false when it passed.
std::expected<bool, std::string> wait_readable(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // Rounded up, so that a last fraction of a millisecond is still waited for instead of
        // counting as passed.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        // Also true on a hang-up or socket error, which the caller's recv then reports.
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return std::unexpected(std::error_code(errno, std::system_category()).message());
    }
}

}  // namespace

std::expected<Header, std::string> read_header(int fd, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<unsigned char> bytes;
    for (;;) {
        const Parse parsed = parse(bytes);
        if (const auto* header = std::get_if<Header>(&parsed)) return *header;
        if (const auto* invalid = std::get_if<Invalid>(&parsed)) return std::unexpected(invalid->reason);
        const std::size_t total = std::get<NeedMore>(parsed).total;
        auto ready = wait_readable(fd, deadline);
        if (!ready) return std::unexpected(ready.error());
        if (!*ready) return std::unexpected(std::string("no PROXY protocol header in time"));
        // Never more than the header has: what follows it is the TLS handshake's.
        const std::size_t have = bytes.size();
        // Grown to give recv room, then cut back to what really arrived; parse must never see the
        // zero filler as input.
        bytes.resize(total);
        const ssize_t count = ::recv(fd, bytes.data() + have, total - have, MSG_DONTWAIT);
        if (count == 0) return std::unexpected(std::string("the peer closed the connection"));
        if (count < 0) {
            bytes.resize(have);
            // The wait may wake with nothing to read; going round again keeps the same deadline.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return std::unexpected(std::error_code(errno, std::system_category()).message());
        }
        bytes.resize(have + static_cast<std::size_t>(count));
    }
}

std::expected<bool, std::string> begins_with_header(int fd, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto ready = wait_readable(fd, deadline);
        if (!ready) return std::unexpected(ready.error());
        // Nothing sent in time: the handshake that follows times out the same way.
        if (!*ready) return false;
        unsigned char first = 0;
        const ssize_t count = ::recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT);
        if (count == 1) return may_begin_header(first);
        // Closed before sending anything: not an error here, just no header.
        if (count == 0) return false;
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            return std::unexpected(std::error_code(errno, std::system_category()).message());
        }
    }
}

}  // namespace quorsa::bin::proxy_protocol
