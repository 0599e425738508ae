// The PROXY protocol header parser over a table of valid and hostile
// headers, whole and cut short at every length.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bin/server/proxy_protocol.hpp"

namespace {

namespace pp = quorsa::bin::proxy_protocol;

// The size is passed along with the pointer, so zero bytes inside a header reach the parser. The
// cast is needed because the parser takes unsigned bytes.
pp::Parse parse(const std::string& bytes) {
    return pp::parse({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
}

// The length must be given: the fifth byte is zero, and without the 12 the string would end after
// four bytes.
const std::string signature("\r\n\r\n\0\r\nQUIT\n", 12);

// A v2 header: the signature, `version_command`, `family`, the length of
// `body` (or `length` when given) and `body`.
std::string v2(unsigned char version_command, unsigned char family, const std::string& body, int length = -1) {
    // A negative length means the true size of the body. Giving another one builds a header that
    // announces more than it carries, such as 65535 bytes with none behind it.
    const auto n = static_cast<unsigned>(length < 0 ? body.size() : static_cast<std::size_t>(length));
    std::string header = signature;
    header += static_cast<char>(version_command);
    header += static_cast<char>(family);
    // The length is sent with its high byte first, so the 12 bytes of an IPv4 body are written as
    // 0x00 0x0C.
    header += static_cast<char>(n >> 8);
    header += static_cast<char>(n & 0xFF);
    return header + body;
}

// Taking int lets callers write values above 127, such as 203, without a cast. Ports are given
// high byte first: 0xC7, 0x38 is 199 * 256 + 56 = 51000.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

// 203.0.113.7:51000 -> 10.0.0.1:11525
const std::string ipv4_body = bytes({203, 0, 113, 7, 10, 0, 0, 1, 0xC7, 0x38, 0x2D, 0x05});
// 2001:db8::7:51000 -> 2001:db8::1:11525
const std::string ipv6_body = bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7,  //
                                     0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,  //
                                     0xC7, 0x38, 0x2D, 0x05});
// The start of a TLS handshake record. It serves as the bytes that follow a valid header and, by
// itself, as input that is no header.
const std::string tls_hello = bytes({0x16, 0x03, 0x01, 0x02, 0x00, 0x01});

// No source means that the header is valid but names no player, which is not an error.
struct Valid {
    std::string name;
    std::string header;
    std::optional<pp::Source> source;
};

const std::vector<Valid>& valid_headers() {
    // Addresses come back in their short form, so 2001:0db8:0:0:0:0:0:7 is reported as
    // 2001:db8::7. What follows UNKNOWN isn't read as addresses, and LOCAL gives no source even
    // when it carries some. The extra fields after the IPv4 addresses count towards the header's
    // length: 16 + 12 + 6 = 34 bytes.
    static const std::vector<Valid> cases = {
        {"v1 TCP4", "PROXY TCP4 203.0.113.7 10.0.0.1 51000 11525\r\n", pp::Source{"203.0.113.7", 51000}},
        {"v1 TCP6", "PROXY TCP6 2001:db8::7 2001:db8::1 51000 11525\r\n", pp::Source{"2001:db8::7", 51000}},
        {"v1 TCP6 written long", "PROXY TCP6 2001:0db8:0:0:0:0:0:7 ::1 1 2\r\n", pp::Source{"2001:db8::7", 1}},
        {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", std::nullopt},
        {"v1 UNKNOWN with addresses", "PROXY UNKNOWN ffff:f...f:ffff ffff:f...f:ffff 65535 65535\r\n", std::nullopt},
        {"v1 longest", "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
                       "65535 65535\r\n",
         pp::Source{"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535}},
        {"v2 PROXY TCP4", v2(0x21, 0x11, ipv4_body), pp::Source{"203.0.113.7", 51000}},
        {"v2 PROXY TCP6", v2(0x21, 0x21, ipv6_body), pp::Source{"2001:db8::7", 51000}},
        {"v2 TCP4 with TLVs", v2(0x21, 0x11, ipv4_body + bytes({0x04, 0x00, 0x03, 'a', 'b', 'c'})),
         pp::Source{"203.0.113.7", 51000}},
        {"v2 LOCAL", v2(0x20, 0x00, ""), std::nullopt},
        {"v2 LOCAL with addresses", v2(0x20, 0x11, ipv4_body), std::nullopt},
        {"v2 PROXY unspecified", v2(0x21, 0x00, ""), std::nullopt},
    };
    return cases;
}

TEST(ProxyProtocol, ValidHeadersNameThePlayerAndEndWhereTheyEnd) {
    for (const auto& test : valid_headers()) {
        // What follows the header (the TLS handshake) is not the header's.
        const auto parsed = parse(test.header + tls_hello);
        const auto* header = std::get_if<pp::Header>(&parsed);
        ASSERT_NE(header, nullptr) << test.name;
        // The length tells the caller where the TLS handshake starts. One byte too many or too few
        // would spoil the handshake.
        EXPECT_EQ(header->length, test.header.size()) << test.name;
        EXPECT_EQ(header->source, test.source) << test.name;
        // Cut short anywhere, it asks for more, never for more than it has.
        for (std::size_t cut = 0; cut < test.header.size(); ++cut) {
            // The cuts run from no bytes at all to one byte short of the header, so empty input
            // must also ask for more.
            const auto partial = parse(test.header.substr(0, cut));
            const auto* more = std::get_if<pp::NeedMore>(&partial);
            ASSERT_NE(more, nullptr) << test.name << " cut at " << cut;
            // A total no larger than what is already there would leave a caller that reads up to
            // it without progress.
            EXPECT_GT(more->total, cut) << test.name << " cut at " << cut;
            // A larger total would make the caller wait for, or take, bytes that belong to the
            // handshake. For the 16-byte LOCAL header cut at 15, the one right answer is 16.
            EXPECT_LE(more->total, test.header.size()) << test.name << " cut at " << cut;
        }
    }
}

TEST(ProxyProtocol, HostileHeadersAreRefused) {
    // The filler alone is as long as the cap, so the whole line is over it although it ends
    // properly.
    const std::string long_unknown = "PROXY UNKNOWN " + std::string(pp::max_v1_bytes, 'x') + "\r\n";
    // These must be refused at once, not answered with a request for more. That matters for the
    // line without an end and for the announced length of 65535, where a caller would otherwise go
    // on waiting. The short v2 bodies announce their true length, but 11 and 35 bytes are one less
    // than the addresses need. The port "000001" is refused for its six digits, not its value.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a TLS handshake", tls_hello},
        {"HTTP", "GET / HTTP/1.1\r\n\r\n"},
        {"lower case", "proxy TCP4 1.2.3.4 5.6.7.8 1 2\r\n"},
        {"no space after PROXY", "PROXYTCP4 1.2.3.4 5.6.7.8 1 2\r\n"},
        {"unknown protocol", "PROXY UDP4 1.2.3.4 5.6.7.8 1 2\r\n"},
        {"empty protocol", "PROXY \r\n"},
        {"IPv6 under TCP4", "PROXY TCP4 ::1 ::1 1 2\r\n"},
        {"IPv4 under TCP6", "PROXY TCP6 1.2.3.4 5.6.7.8 1 2\r\n"},
        {"bad address", "PROXY TCP4 1.2.3.256 5.6.7.8 1 2\r\n"},
        {"leading zero in address", "PROXY TCP4 01.2.3.4 5.6.7.8 1 2\r\n"},
        {"port too large", "PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n"},
        {"port with sign", "PROXY TCP4 1.2.3.4 5.6.7.8 +1 2\r\n"},
        {"port too long", "PROXY TCP4 1.2.3.4 5.6.7.8 000001 2\r\n"},
        {"missing port", "PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n"},
        {"extra word", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2 3\r\n"},
        {"double space", "PROXY TCP4  1.2.3.4 5.6.7.8 1 2\r\n"},
        {"NUL in address", std::string("PROXY TCP4 1.2.3.4\0 5.6.7.8 1 2\r\n", 33)},
        {"bare LF", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n"},
        {"CR without LF", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\rX"},
        {"v1 longer than 107 bytes", long_unknown},
        {"v1 without end", "PROXY UNKNOWN " + std::string(200, 'x')},
        {"v2 bad signature", "\r\n\r\n\0\r\nQUIX\n" + std::string(20, '\0')},
        {"v2 version 1", v2(0x11, 0x11, ipv4_body)},
        {"v2 unknown command", v2(0x22, 0x11, ipv4_body)},
        {"v2 UDP over IPv4", v2(0x21, 0x12, ipv4_body)},
        {"v2 unix socket", v2(0x21, 0x31, std::string(216, 'u'))},
        {"v2 IPv4 too short", v2(0x21, 0x11, ipv4_body.substr(0, 11))},
        {"v2 IPv6 too short", v2(0x21, 0x21, ipv6_body.substr(0, 35))},
        {"v2 longer than the cap", v2(0x21, 0x11, "", 65535)},
    };
    for (const auto& [name, header] : cases) {
        const auto parsed = parse(header);
        const auto* invalid = std::get_if<pp::Invalid>(&parsed);
        ASSERT_NE(invalid, nullptr) << name;
        EXPECT_FALSE(invalid->reason.empty()) << name;
        // A reason without a line break stays on one line wherever it is printed.
        EXPECT_EQ(invalid->reason.find('\n'), std::string::npos) << name;
    }
}

// The first byte alone decides here: P opens the text form and CR the binary signature. A true
// answer is no proof of a header, since "PROXY UDP4" starts with P as well and is refused by the
// parser.
TEST(ProxyProtocol, OnlyHeadersBeginAsHeaders) {
    EXPECT_TRUE(pp::may_begin_header('P'));
    EXPECT_TRUE(pp::may_begin_header('\r'));
    EXPECT_FALSE(pp::may_begin_header(0x16));  // a TLS handshake record
    EXPECT_FALSE(pp::may_begin_header('G'));
}

}  // namespace
