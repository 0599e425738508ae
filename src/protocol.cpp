/*
 * Cuts a stream of received bytes into lines of valid text and offers the white-space helpers that
 * go with it. In LineBuffer, push() appends bytes, next_line() hands out complete lines, and
 * read_line() drives both from a reader until a line, the end of the stream or an error turns up.
 * Two offsets into one string carry the state: start_ marks where the untaken bytes begin and
 * scanned_ how far the search for a line end has got, with start_ never beyond scanned_.
 */
#include "protocol.hpp"

#include <algorithm>
#include <array>

#include "utf8.hpp"

namespace quorsa::protocol {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD

bool in(unsigned char c, unsigned char low, unsigned char high) { return c >= low && c <= high; }

// The White_Space characters beyond ASCII, by their UTF-8 length.
bool is_space_3(std::string_view s) {
    if (s == "\xE1\x9A\x80" || s == "\xE3\x80\x80" || s == "\xE2\x81\x9F") return true;  // U+1680, U+3000, U+205F
    if (s.substr(0, 2) != "\xE2\x80") return false;
    // Relies on the callers passing exactly three bytes.
    const auto last = static_cast<unsigned char>(s[2]);
    return in(last, 0x80, 0x8A) || last == 0xA8 || last == 0xA9 || last == 0xAF;  // U+2000-200A, 2028, 2029, 202F
}

bool is_space_2(std::string_view s) { return s == "\xC2\x85" || s == "\xC2\xA0"; }  // U+0085, U+00A0

bool is_space_1(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of the White_Space character at the front (or back) of `t`, or 0.
std::size_t space_at_front(std::string_view t) {
    if (!t.empty() && is_space_1(t.front())) return 1;
    if (t.size() >= 2 && is_space_2(t.substr(0, 2))) return 2;
    if (t.size() >= 3 && is_space_3(t.substr(0, 3))) return 3;
    return 0;
}

// In valid UTF-8 these suffix tests cannot match the tail of a longer character, because each
// pattern begins with an ASCII or lead byte, never a continuation byte.
std::size_t space_at_back(std::string_view t) {
    if (!t.empty() && is_space_1(t.back())) return 1;
    if (t.size() >= 2 && is_space_2(t.substr(t.size() - 2))) return 2;
    if (t.size() >= 3 && is_space_3(t.substr(t.size() - 3))) return 3;
    return 0;
}

}  // namespace

std::string to_text_lossy(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        const auto decoded = utf8::decode_front(bytes);
        if (decoded.valid) {
            text.append(bytes.substr(0, decoded.length));
        } else {
            text.append(replacement);
        }
        // The decoded length must be at least 1 for invalid input too, or the loop would not end.
        bytes.remove_prefix(decoded.length);
    }
    return text;
}

bool is_valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        const auto decoded = utf8::decode_front(bytes);
        if (!decoded.valid) return false;
        bytes.remove_prefix(decoded.length);
    }
    return true;
}

std::string_view trim(std::string_view text) {
    while (std::size_t n = space_at_front(text)) text.remove_prefix(n);
    while (std::size_t n = space_at_back(text)) text.remove_suffix(n);
    return text;
}

// Trying every byte offset is enough: no pattern starts with a continuation byte, so a match
// cannot begin inside a valid character. "ab c" gives 2.
std::size_t find_space(std::string_view text) {
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (space_at_front(text.substr(at)) != 0) return at;
    }
    return std::string_view::npos;
}

void LineBuffer::push(std::string_view bytes) {
    if (start_ > 0) {
        bytes_.erase(0, start_);
        // Both offsets move with the erased front: "a\nbc" with start_ 2 and scanned_ 4 becomes
        // "bc" with 0 and 2.
        scanned_ -= start_;
        start_ = 0;
    }
    bytes_.append(bytes);
}

std::optional<std::string> LineBuffer::next_line() {
    const std::size_t end = bytes_.find('\n', scanned_);
    if (end == std::string::npos) {
        // Remembers that these bytes hold no line end, so a long line arriving in small pieces is
        // not searched again from its start each time.
        scanned_ = bytes_.size();
        return std::nullopt;
    }
    std::string_view line(bytes_.data() + start_, end - start_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The copy has to be made before the buffer is cleared or swapped below, since `line` only
    // points into it.
    std::string text = to_text_lossy(line);
    start_ = scanned_ = end + 1;
    if (start_ == bytes_.size()) {
        bytes_.clear();
        start_ = scanned_ = 0;
        // An idle connection keeps no large buffer behind.
        if (bytes_.capacity() > 4096) std::string().swap(bytes_);
    }
    return text;
}

std::optional<std::string> LineBuffer::take_rest() {
    // Guarantees that rest.back() below has a byte to look at. A lone "\r" still counts as a line,
    // an empty one.
    if (size() == 0) return std::nullopt;
    std::string_view rest(bytes_);
    rest.remove_prefix(start_);
    if (rest.back() == '\r') rest.remove_suffix(1);
    std::string text = to_text_lossy(rest);
    std::string().swap(bytes_);
    start_ = scanned_ = 0;
    return text;
}

std::expected<std::optional<std::string>, std::error_code> LineBuffer::read_line(const Reader& reader) {
    for (;;) {
        // Lines already buffered go out before the reader is called, so several commands received
        // in one chunk need no further read.
        if (auto line = next_line()) return line;
        // Checked before each read, so after every chunk read too: no more
        // than the limit and one chunk is ever buffered.
        if (max_line_ && size() > *max_line_) {
            return std::unexpected(std::make_error_code(std::errc::message_size));
        }
        std::array<char, 4096> scratch{};
        auto count = reader(scratch);
        if (!count) {
            if (count.error() == std::errc::interrupted) continue;
            return std::unexpected(count.error());
        }
        if (*count == 0) return take_rest();
        // The clamp keeps a count larger than the span from reading past the end of scratch.
        push(std::string_view(scratch.data(), std::min(*count, scratch.size())));
    }
}

}  // namespace quorsa::protocol
