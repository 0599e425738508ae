/*
 * Decodes and encodes UTF-8 one code point at a time, and measures and cuts text by the terminal
 * columns it takes. The measuring and cutting functions walk a string with decode_front, pass the
 * code point to width and step on by the decoded length. That length is at least 1 and never more
 * than what is left, so the walks end even on malformed bytes. No state is kept between calls.
 */
#include "utf8.hpp"

#include <algorithm>
#include <iterator>

namespace quorsa::utf8 {

namespace {

bool in(unsigned char c, unsigned char low, unsigned char high) { return c >= low && c <= high; }

}  // namespace

Decoded decode_front(std::string_view bytes) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = b(0);
    if (lead < 0x80) return {lead, 1, true};
    // The range of the second byte, the length and the lead's payload bits.
    unsigned char low = 0x80, high = 0xBF;
    std::size_t length = 0;
    char32_t code_point = 0;
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms: 0xC1 0xBF would
    // spell 0x7F, which fits in one byte. They reach the last branch, with stray continuation
    // bytes.
    if (in(lead, 0xC2, 0xDF)) {
        length = 2, code_point = lead & 0x1F;
    } else if (in(lead, 0xE0, 0xEF)) {
        length = 3, code_point = lead & 0x0F;
        // Below 0xA0 the value would fit in two bytes: 0xE0 0x9F 0xBF would be 0x7FF. After 0xED,
        // a second byte of 0xA0 would already give 0xD800, the first surrogate.
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (in(lead, 0xF0, 0xF4)) {
        length = 4, code_point = lead & 0x07;
        if (lead == 0xF0) low = 0x90;   // no overlong forms
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return {};
    }
    // Tested apart from the later bytes because only the second byte's range depends on the lead.
    // On failure just the lead is consumed: 0xC3 followed by 'A' yields U+FFFD, and the next call
    // still sees the 'A'.
    if (bytes.size() < 2 || !in(b(1), low, high)) return {};
    // For 0xE2 0x82 0xAC the lead leaves 0x2, this step makes it 0x82 and the loop's one turn
    // makes it 0x20AC.
    code_point = (code_point << 6) | (b(1) & 0x3F);
    for (std::size_t i = 2; i < length; ++i) {
        // i bytes have passed by now, and that is the length to skip: 0xE2 0x82 'A' returns 2.
        if (bytes.size() <= i || !in(b(i), 0x80, 0xBF)) return {replacement, i, false};
        code_point = (code_point << 6) | (b(i) & 0x3F);
    }
    return {code_point, length, true};
}

void append(std::string& out, char32_t cp) {
    // The limits are what 7, 11 and 16 payload bits can hold, so the shortest form is chosen, the
    // one decode_front accepts. U+00E9 gives 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

namespace {

struct Range {
    char32_t first;
    char32_t last;
};

// Zero-width: the common combining marks, Hangul medial vowels and final
// consonants, zero-width and bidirectional format characters, variation
// selectors and tags.
constexpr Range zero_width[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489},   {0x0591, 0x05BD},   {0x05BF, 0x05BF}, {0x05C1, 0x05C2}, {0x05C4, 0x05C5},
    {0x05C7, 0x05C7}, {0x0610, 0x061A},   {0x061C, 0x061C},   {0x064B, 0x065F}, {0x0670, 0x0670}, {0x06D6, 0x06DC},
    {0x06DF, 0x06E4}, {0x06E7, 0x06E8},   {0x06EA, 0x06ED},   {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E},
    {0x1160, 0x11FF}, {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},   {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x2064},
    {0x2066, 0x206F}, {0x20D0, 0x20FF},   {0x302A, 0x302D},   {0x3099, 0x309A}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F},
    {0xFEFF, 0xFEFF}, {0xE0000, 0xE007F}, {0xE0100, 0xE01EF},
};

// Wide and full-width (East Asian width W and F).
constexpr Range wide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},
    {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},
    {0x2693, 0x2693},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},
    {0x26CE, 0x26CE},   {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},
    {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
    {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},
    {0x2E80, 0x3029},   {0x302E, 0x303E},   {0x3041, 0x3098},   {0x309B, 0x33FF},   {0x3400, 0x4DBF},
    {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},
    {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4},
    {0x17000, 0x18CFF}, {0x1B000, 0x1B2FF}, {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E},
    {0x1F191, 0x1F19A}, {0x1F200, 0x1F251}, {0x1F300, 0x1F320}, {0x1F32D, 0x1F335}, {0x1F337, 0x1F37C},
    {0x1F37E, 0x1F393}, {0x1F3A0, 0x1F3CA}, {0x1F3CF, 0x1F3D3}, {0x1F3E0, 0x1F3F0}, {0x1F3F4, 0x1F3F4},
    {0x1F3F8, 0x1F43E}, {0x1F440, 0x1F440}, {0x1F442, 0x1F4FC}, {0x1F4FF, 0x1F53D}, {0x1F54B, 0x1F54E},
    {0x1F550, 0x1F567}, {0x1F57A, 0x1F57A}, {0x1F595, 0x1F596}, {0x1F5A4, 0x1F5A4}, {0x1F5FB, 0x1F64F},
    {0x1F680, 0x1F6C5}, {0x1F6CC, 0x1F6CC}, {0x1F6D0, 0x1F6D2}, {0x1F6D5, 0x1F6D7}, {0x1F6EB, 0x1F6EC},
    {0x1F6F4, 0x1F6FC}, {0x1F7E0, 0x1F7EB}, {0x1F90C, 0x1F93A}, {0x1F93C, 0x1F945}, {0x1F947, 0x1F9FF},
    {0x1FA70, 0x1FAFF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// One search serves both tables. A new row has to go in at its sorted place, or upper_bound may
// miss rows that are there.
template <std::size_t N>
bool listed(const Range (&ranges)[N], char32_t cp) {
    // The ranges are sorted and do not overlap: the last one starting at or
    // before `cp` is the only one that can hold it.
    const Range* after = std::upper_bound(std::begin(ranges), std::end(ranges), cp,
                                          [](char32_t value, const Range& range) { return value < range.first; });
    // The first test keeps after - 1 inside the array when cp lies below the first range. For
    // 0x0480 in zero_width, the row before after ends at 0x036F, so the answer is no.
    return after != std::begin(ranges) && cp <= (after - 1)->last;
}

}  // namespace

int width(char32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return 0;
    if (cp < 0x300) return 1;
    // No code point is in both tables: wide leaves gaps at 0x302A to 0x302D and 0x3099 to 0x309A,
    // which are zero-width. If a new row overlapped, the order of these two tests would start to
    // decide.
    if (listed(zero_width, cp)) return 0;
    return listed(wide, cp) ? 2 : 1;
}

std::size_t columns(std::string_view text) {
    std::size_t total = 0;
    while (!text.empty()) {
        const Decoded decoded = decode_front(text);
        // Adds up code points, not joined pictures: two wide emoji joined by U+200D count 2 + 0 +
        // 2 = 4.
        total += static_cast<std::size_t>(width(decoded.code_point));
        text.remove_prefix(decoded.length);
    }
    return total;
}

std::string shorten(std::string_view text, std::size_t max_columns, std::string_view ellipsis) {
    if (columns(text) <= max_columns) return std::string(text);
    const std::size_t marker = columns(ellipsis);
    const bool marked = marker <= max_columns;
    // marked guards the unsigned subtraction, which would wrap if the ellipsis were wider than the
    // limit.
    const std::size_t room = marked ? max_columns - marker : max_columns;
    std::size_t used = 0;
    std::size_t kept = 0;  // bytes
    while (kept < text.size()) {
        const Decoded decoded = decode_front(text.substr(kept));
        const auto w = static_cast<std::size_t>(width(decoded.code_point));
        // Stops at the first character that does not fit, so a wide one at the edge can leave a
        // column unused. Zero-width marks still pass when the room is full and stay with their
        // character.
        if (used + w > room) break;
        used += w;
        kept += decoded.length;
    }
    std::string out(text.substr(0, kept));
    if (marked) out += ellipsis;
    return out;
}

std::string shorten_left(std::string_view text, std::size_t max_columns, std::string_view ellipsis) {
    std::size_t total = columns(text);
    if (total <= max_columns) return std::string(text);
    const std::size_t marker = columns(ellipsis);
    const bool marked = marker <= max_columns;
    const std::size_t room = marked ? max_columns - marker : max_columns;
    std::size_t cut = 0;  // bytes
    // Drops characters from the front and lowers the total to match. Three wide characters with a
    // limit of 4 and a one-column ellipsis have room for 3: the total goes 6, 4, 2, and the result
    // takes 3 columns.
    while (cut < text.size() && total > room) {
        const Decoded decoded = decode_front(text.substr(cut));
        total -= static_cast<std::size_t>(width(decoded.code_point));
        cut += decoded.length;
    }
    // What takes no column at the cut (a combining mark) went with the character before it.
    while (cut < text.size()) {
        const Decoded decoded = decode_front(text.substr(cut));
        if (width(decoded.code_point) != 0) break;
        cut += decoded.length;
    }
    std::string out(marked ? ellipsis : std::string_view());
    out += text.substr(cut);
    return out;
}

}  // namespace quorsa::utf8
