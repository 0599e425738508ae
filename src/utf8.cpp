#include "utf8.hpp"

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
    if (in(lead, 0xC2, 0xDF)) {
        length = 2, code_point = lead & 0x1F;
    } else if (in(lead, 0xE0, 0xEF)) {
        length = 3, code_point = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (in(lead, 0xF0, 0xF4)) {
        length = 4, code_point = lead & 0x07;
        if (lead == 0xF0) low = 0x90;   // no overlong forms
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return {};
    }
    if (bytes.size() < 2 || !in(b(1), low, high)) return {};
    code_point = (code_point << 6) | (b(1) & 0x3F);
    for (std::size_t i = 2; i < length; ++i) {
        if (bytes.size() <= i || !in(b(i), 0x80, 0xBF)) return {replacement, i, false};
        code_point = (code_point << 6) | (b(i) & 0x3F);
    }
    return {code_point, length, true};
}

void append(std::string& out, char32_t cp) {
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

}  // namespace quorsa::utf8
