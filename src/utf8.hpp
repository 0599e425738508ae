#pragma once
// UTF-8, one code point at a time: the one decoder and encoder of the tree,
// and the width of text on a terminal, in columns, with its shortening to a
// width.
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

// The columns `code_point` takes on a terminal, after Unicode's East Asian
// width: 2 for wide and full-width characters (CJK, Hangul, full-width forms,
// most emoji), 0 for the common combining marks and the zero-width and
// format characters (bidirectional controls included) and for control
// characters, 1 for the rest.
int width(char32_t code_point);

// The columns the text takes; a sequence that is not valid UTF-8 counts as
// the U+FFFD it decodes to.
std::size_t columns(std::string_view text);

// The text whole when it takes at most `max_columns`; otherwise its longest
// front of whole characters that leaves room for `ellipsis`, followed by
// `ellipsis` (left out when even it does not fit). The result never takes
// more than `max_columns` and never cuts a character.
std::string shorten(std::string_view text, std::size_t max_columns, std::string_view ellipsis = "\u2026");

// The same from the other side: the text whole when it takes at most
// `max_columns`; otherwise `ellipsis` (left out when even it does not fit)
// followed by the text's longest end of whole characters that leaves room
// for it, less the zero-width marks at its front that belonged to the
// character cut before them.
std::string shorten_left(std::string_view text, std::size_t max_columns, std::string_view ellipsis = "\u2026");

}  // namespace quorsa::utf8
