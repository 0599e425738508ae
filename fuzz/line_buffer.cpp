// Fuzz target: the line framing (LineBuffer) and its text helpers.
//
// Input: byte 0 picks the line limit of the reading buffer, byte 1 seeds the
// sizes of the chunks in which the rest arrives. The rest is the received
// byte stream. Checked against a plain model of the framing:
// - push/next_line/take_rest give exactly the stream's lines ("\n" ends a
//   line, one "\r" before it is dropped, the unterminated rest comes last);
// - read_line gives the same lines whatever the chunking, retries
//   interrupted reads, keeps the buffered bytes across a time-out, and
//   refuses a line only when more than the limit waits without a "\n";
// - to_text_lossy agrees with a table-driven decoder that replaces each
//   maximal invalid subpart by U+FFFD, and trim with a code-point trimmer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol.hpp"

namespace {

namespace protocol = quorsa::protocol;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "line_buffer: %s\n", what);
    std::abort();
}

void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

// The well-formed UTF-8 byte sequences, one row per shape: each row lists
// the allowed range of every byte.
struct Range {
    unsigned char low;
    unsigned char high;
};
struct Shape {
    int length;
    Range bytes[4];
};
constexpr Shape shapes[] = {
    {1, {{0x00, 0x7F}}},
    {2, {{0xC2, 0xDF}, {0x80, 0xBF}}},
    {3, {{0xE0, 0xE0}, {0xA0, 0xBF}, {0x80, 0xBF}}},
    {3, {{0xE1, 0xEC}, {0x80, 0xBF}, {0x80, 0xBF}}},
    {3, {{0xED, 0xED}, {0x80, 0x9F}, {0x80, 0xBF}}},
    {3, {{0xEE, 0xEF}, {0x80, 0xBF}, {0x80, 0xBF}}},
    {4, {{0xF0, 0xF0}, {0x90, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}},
    {4, {{0xF1, 0xF3}, {0x80, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}},
    {4, {{0xF4, 0xF4}, {0x80, 0x8F}, {0x80, 0xBF}, {0x80, 0xBF}}},
};

// How many bytes at the front of `s` match the shape.
int matching(const Shape& shape, std::string_view s) {
    int n = 0;
    while (n < shape.length && static_cast<std::size_t>(n) < s.size()) {
        const auto c = static_cast<unsigned char>(s[static_cast<std::size_t>(n)]);
        if (c < shape.bytes[n].low || c > shape.bytes[n].high) break;
        ++n;
    }
    return n;
}

std::string model_lossy(std::string_view s) {
    std::string out;
    while (!s.empty()) {
        int whole = 0;
        int longest_prefix = 1;
        for (const Shape& shape : shapes) {
            const int n = matching(shape, s);
            if (n == shape.length) whole = n;
            if (n > longest_prefix) longest_prefix = n;
        }
        if (whole > 0) {
            out.append(s.substr(0, static_cast<std::size_t>(whole)));
            s.remove_prefix(static_cast<std::size_t>(whole));
        } else {
            out.append("\xEF\xBF\xBD");
            s.remove_prefix(static_cast<std::size_t>(longest_prefix));
        }
    }
    return out;
}

// Code points of valid UTF-8 text with the byte offset of each.
struct CodePoint {
    char32_t value;
    std::size_t offset;
    std::size_t length;
};

std::vector<CodePoint> code_points(std::string_view s) {
    std::vector<CodePoint> out;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t value = length == 1 ? c : length == 2 ? (c & 0x1F) : length == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k < length; ++k) value = (value << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back({value, i, length});
        i += length;
    }
    return out;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view model_trim(std::string_view text) {
    const auto points = code_points(text);
    std::size_t first = 0;
    std::size_t last = points.size();
    while (first < last && is_white_space(points[first].value)) ++first;
    while (last > first && is_white_space(points[last - 1].value)) --last;
    if (first == last) return text.substr(0, 0);
    const std::size_t begin = points[first].offset;
    const std::size_t end = points[last - 1].offset + points[last - 1].length;
    return text.substr(begin, end - begin);
}

void check_text(std::string_view bytes) {
    const std::string text = protocol::to_text_lossy(bytes);
    check(text == model_lossy(bytes), "to_text_lossy differs from the model decoder");
    check(protocol::is_valid_utf8(text), "to_text_lossy gave invalid UTF-8");
    check(protocol::is_valid_utf8(bytes) == (text == bytes), "is_valid_utf8 disagrees with to_text_lossy");
    const std::string_view trimmed = protocol::trim(text);
    check(trimmed == model_trim(text), "trim differs from the model trimmer");
    check(protocol::trim(trimmed) == trimmed, "trim is not idempotent");
    (void)protocol::trim(bytes);  // raw bytes must not upset it either
}

// The stream's lines as the framing must deliver them, the unterminated rest
// (if any) last.
std::vector<std::string> model_lines(std::string_view stream) {
    std::vector<std::string> lines;
    for (;;) {
        const auto end = stream.find('\n');
        std::string_view line = stream.substr(0, end);
        if (end == std::string_view::npos && line.empty()) break;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(protocol::to_text_lossy(line));
        if (end == std::string_view::npos) break;
        stream.remove_prefix(end + 1);
    }
    return lines;
}

struct Chunks {
    std::uint32_t state;
    std::size_t next(std::size_t cap) {
        state = state * 1103515245u + 12345u;
        const std::uint32_t r = state >> 16;
        // Mostly small chunks, now and then a large one.
        const std::size_t size = (r & 7) == 0 ? 1 + (r >> 3) % 4096 : 1 + (r >> 3) % 17;
        return size < cap ? size : cap;
    }
    unsigned roll() {
        state = state * 1103515245u + 12345u;
        return (state >> 16) & 15;
    }
};

void check_push(std::string_view stream, const std::vector<std::string>& expected, std::uint32_t seed) {
    protocol::LineBuffer buffer;
    Chunks chunks{seed};
    std::size_t next = 0;
    std::size_t pushed = 0;
    std::size_t taken = 0;  // bytes of complete lines taken, "\n" included
    while (pushed < stream.size()) {
        const std::size_t n = chunks.next(stream.size() - pushed);
        buffer.push(stream.substr(pushed, n));
        pushed += n;
        while (auto line = buffer.next_line()) {
            check(next < expected.size() && *line == expected[next], "next_line gave the wrong line");
            ++next;
            taken = stream.find('\n', taken) + 1;
        }
        check(buffer.size() == pushed - taken, "size is not the count of unreturned bytes");
        check(stream.substr(taken, pushed - taken).find('\n') == std::string_view::npos,
              "next_line left a complete line behind");
    }
    if (auto rest = buffer.take_rest()) {
        check(next < expected.size() && *rest == expected[next], "take_rest gave the wrong text");
        ++next;
    }
    check(next == expected.size(), "lines were lost");
    check(buffer.size() == 0, "take_rest left bytes behind");
    check(!buffer.take_rest() && !buffer.next_line(), "an empty buffer gave a line");
}

void check_read(std::string_view stream, const std::vector<std::string>& expected, std::uint32_t seed,
                std::optional<std::size_t> limit) {
    protocol::LineBuffer buffer = limit ? protocol::LineBuffer(*limit) : protocol::LineBuffer();
    Chunks chunks{seed ^ 0x9E3779B9u};
    std::size_t delivered = 0;
    std::size_t ends = 0;
    const protocol::Reader reader = [&](std::span<char> out) -> std::expected<std::size_t, std::error_code> {
        const unsigned roll = chunks.roll();
        if (roll == 0) return std::unexpected(std::make_error_code(std::errc::interrupted));
        if (roll == 1) return std::unexpected(std::make_error_code(std::errc::timed_out));
        if (delivered == stream.size()) {
            ++ends;
            return 0;
        }
        const std::size_t n = chunks.next(std::min(out.size(), stream.size() - delivered));
        stream.copy(out.data(), n, delivered);
        delivered += n;
        return n;
    };

    std::size_t next = 0;
    std::size_t consumed = 0;  // stream bytes behind the lines returned so far
    for (int guard = 0; guard < 1 << 20; ++guard) {
        auto got = buffer.read_line(reader);
        if (!got) {
            if (got.error() == std::errc::timed_out) continue;
            check(got.error() == std::errc::message_size, "read_line failed with an unexpected error");
            check(limit.has_value(), "read_line refused a line without a limit");
            check(buffer.size() > *limit, "read_line refused a line within the limit");
            check(buffer.size() == delivered - consumed, "read_line lost buffered bytes");
            check(stream.substr(consumed, delivered - consumed).find('\n') == std::string_view::npos,
                  "read_line refused a buffer that holds a complete line");
            return;
        }
        if (!*got) {
            check(next == expected.size(), "read_line ended before the last line");
            check(delivered == stream.size() && ends >= 1, "read_line ended before the end of the stream");
            check(!buffer.read_line(reader).value_or(std::nullopt), "read_line gave a line after the end");
            return;
        }
        check(next < expected.size() && **got == expected[next], "read_line gave the wrong line");
        ++next;
        const auto end = stream.find('\n', consumed);
        consumed = end == std::string_view::npos ? stream.size() : end + 1;
    }
    fail("read_line does not come to an end");
}

constexpr std::optional<std::size_t> limits[] = {std::nullopt, 0, 1, 2, 3, 7, 16, 100};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const auto limit = limits[data[0] % std::size(limits)];
    const std::uint32_t seed = data[1];
    const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);

    check_text(stream);
    const auto expected = model_lines(stream);
    check_push(stream, expected, seed);
    check_read(stream, expected, seed, limit);
    return 0;
}
