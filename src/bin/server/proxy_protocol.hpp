#pragma once
// The PROXY protocol header that a load balancer sends before the bytes of
// the connection it passes on (HAProxy's PROXY protocol, versions 1 and 2):
// it names the player's address, which the server then uses in place of the
// balancer's for the per-address caps, the failed-login delays and the log.
//
// - Version 1, text: "PROXY TCP4 <src> <dst> <sport> <dport>\r\n", the same
//   with TCP6 and IPv6 addresses, or "PROXY UNKNOWN" and anything up to the
//   line break; single spaces, ports as decimals from 0 to 65535, the whole
//   line at most max_v1_bytes.
// - Version 2, binary: the 12-byte signature, the version and command byte
//   (0x21 PROXY, 0x20 LOCAL), the family and transport byte, the length of
//   what follows (big-endian), then the addresses (IPv4: 12 bytes, IPv6: 36)
//   and TLVs, which are skipped. LOCAL (the balancer's own health check) and
//   the unspecified family carry no player address; PROXY over TCP on IPv4
//   or IPv6 carries one; anything else (UDP, unix sockets) is refused. The
//   whole header is at most max_v2_bytes.
//
// parse is a pure function over the bytes read so far, so that a reader can
// take the header without reading past it into what follows (the TLS
// handshake): it says how many bytes the header has at least while it cannot
// tell more, and refuses as soon as the bytes cannot begin a header.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace quorsa::bin::proxy_protocol {

inline constexpr std::size_t max_v1_bytes = 107;
inline constexpr std::size_t max_v2_bytes = 16 + 2048;

// The player's end of the connection.
struct Source {
    std::string ip;  // as inet_ntop writes it
    std::uint16_t port = 0;
    bool operator==(const Source&) const = default;
};

// A complete header: its length in bytes, and the player's address when it
// names one (not for v1 UNKNOWN, v2 LOCAL or the unspecified family).
struct Header {
    std::size_t length = 0;
    std::optional<Source> source;
    bool operator==(const Header&) const = default;
};

// Not complete yet: the header has at least `total` bytes, more than given.
struct NeedMore {
    std::size_t total = 0;
    bool operator==(const NeedMore&) const = default;
};

// Not a header, or not one the server takes; `reason` is one line.
struct Invalid {
    std::string reason;
    bool operator==(const Invalid&) const = default;
};

using Parse = std::variant<Header, NeedMore, Invalid>;

// Reads the header at the start of `bytes` (which may hold more after it).
Parse parse(std::span<const unsigned char> bytes);

// Reads the header that the connected socket `fd` begins with, within
// `timeout`, and not one byte past it; the reason (one line) when the bytes
// are no header the server takes, or none came in time, or the peer left.
std::expected<Header, std::string> read_header(int fd, std::chrono::milliseconds timeout);

// Whether the connected socket `fd` begins as a header would
// (may_begin_header), looking at its first byte without taking it, within
// `timeout`; false when nothing came in time or the peer left.
std::expected<bool, std::string> begins_with_header(int fd, std::chrono::milliseconds timeout);

// True when `first`, the first byte of a connection, may begin a header
// ('P' or '\r'); no TLS handshake begins so.
bool may_begin_header(unsigned char first);

}  // namespace quorsa::bin::proxy_protocol
