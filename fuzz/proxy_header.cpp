// Fuzz target: the PROXY protocol header a load balancer sends before a
// connection's bytes (proxy_protocol::parse).
//
// Input: the first bytes of a connection. The result is checked against
// properties that hold for any input: a header ends within the bytes given
// and within its version's bound, and parses the same from exactly its own
// bytes; a request for more asks for more than was given, within the bound;
// a refusal has a one-line reason.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <variant>

#include "bin/server/proxy_protocol.hpp"

namespace {

namespace pp = quorsa::bin::proxy_protocol;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const unsigned char> bytes(data, size);
    const pp::Parse parsed = pp::parse(bytes);
    if (const auto* header = std::get_if<pp::Header>(&parsed)) {
        if (header->length == 0 || header->length > size) fail("a header beyond the bytes given");
        if (header->length > std::max(pp::max_v1_bytes, pp::max_v2_bytes)) fail("a header beyond its bound");
        if (pp::parse(bytes.first(header->length)) != parsed) fail("a header that depends on what follows it");
    } else if (const auto* more = std::get_if<pp::NeedMore>(&parsed)) {
        if (more->total <= size) fail("a request for bytes already given");
        if (more->total > std::max(pp::max_v1_bytes, pp::max_v2_bytes)) fail("a request beyond the bound");
    } else {
        const auto& reason = std::get<pp::Invalid>(parsed).reason;
        if (reason.empty() || reason.find('\n') != std::string::npos) fail("a refusal without a one-line reason");
    }
    return 0;
}
