#pragma once
// Line framing of the wire protocol: UTF-8 text, one line per command, each
// line ended by "\n" (a "\r" directly before it is dropped). Also the text
// helpers the framing needs: lossy UTF-8 decoding and white-space trimming.
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace quorsa::protocol {

// The longest run of received bytes without a "\n" that a connection buffers.
inline constexpr std::size_t max_line_bytes = 64 * 1024;

// Fills the span with received bytes: the count read (0 at the end of the
// stream) or the error of the read.
using Reader = std::function<std::expected<std::size_t, std::error_code>(std::span<char>)>;

// The bytes as UTF-8 text, each maximal invalid sequence replaced by U+FFFD.
std::string to_text_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// The text without the Unicode White_Space characters at both ends.
std::string_view trim(std::string_view text);
// The byte offset of the first Unicode White_Space character in the text, or
// std::string_view::npos when it holds none.
std::size_t find_space(std::string_view text);

class LineBuffer {
public:
    // Without a limit the buffer grows as long as no "\n" arrives; with one,
    // read_line fails with std::errc::message_size once more than `max_line`
    // bytes wait without a "\n".
    LineBuffer() = default;
    explicit LineBuffer(std::size_t max_line) : max_line_(max_line) {}

    // Appends received bytes. The lines already taken are dropped from the
    // front here, once per push, so splitting costs time linear in the bytes
    // received however short the lines are.
    void push(std::string_view bytes);
    // The next complete line without its line ending, if one is buffered.
    std::optional<std::string> next_line();
    // Everything left (a final "\r" dropped), if anything is; used at the end
    // of the stream.
    std::optional<std::string> take_rest();
    // The next line, reading from `reader` as needed: a line, nothing at the
    // end of the stream, or the read's error (a time-out included; what was
    // already received stays buffered). Interrupted reads are retried.
    std::expected<std::optional<std::string>, std::error_code> read_line(const Reader& reader);

    // The bytes buffered and not yet taken as a line.
    std::size_t size() const { return bytes_.size() - start_; }

private:
    // bytes_[start_, end) is what waits; lines before start_ were taken.
    std::string bytes_;
    std::size_t start_ = 0;
    // bytes_[start_, scanned_) holds no "\n": the next search starts here.
    std::size_t scanned_ = 0;
    std::optional<std::size_t> max_line_;
};

}  // namespace quorsa::protocol
