#pragma once
// UTF-8, one code point at a time: the one decoder and encoder of the tree.
#include <cstddef>
#include <string>
#include <string_view>

namespace quorsa::utf8 {

inline constexpr char32_t replacement = 0xFFFD;

struct Decoded {
    char32_t code_point = replacement;
    std::size_t length = 1;  // bytes taken, at least 1
    bool valid = false;
};

// The code point at the front of `bytes`, which must not be empty. A sequence
// that is not valid UTF-8 (overlong, a surrogate, above U+10FFFF, cut short)
// decodes as U+FFFD taking its maximal invalid prefix: the lead byte and the
// continuation bytes that could still have begun a valid sequence.
Decoded decode_front(std::string_view bytes);

// Appends the UTF-8 form of `code_point` (which must be a Unicode scalar value).
void append(std::string& out, char32_t code_point);

}  // namespace quorsa::utf8
