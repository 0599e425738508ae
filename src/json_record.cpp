/*
 * Writes compact JSON text and reads JSON back with strict checks. Writer appends to one string,
 * and its calls share a stack of flags, one per open container, plus a flag set by key(); from
 * these before_value() decides where a comma goes. For reading, parse() builds the value tree
 * while watching for repeated keys, parse_object() also demands an object at the top, and Fields
 * then looks members up by name and checks their types. Reading problems come back as the error
 * text of a std::expected, so callers pass the first one on.
 */
#include "json_record.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>

namespace quorsa::json_record {

// Takes the shortest scientific form apart into sign, digits and exponent, then lays the digits
// out again. 1234.5 arrives as "1.2345e+03", giving digits "12345" and exponent 3.
std::string format_double(double value) {
    if (!std::isfinite(value)) return "null";
    // The shortest digits that read back to the same double, in scientific
    // form: d.ddde±x.
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    if (ec != std::errc{}) return "null";
    std::string_view text(buf, static_cast<std::size_t>(end - buf));

    std::string out;
    // The sign is written at once, so the digits below are unsigned. Negative zero keeps its sign
    // and becomes "-0.0".
    if (text.front() == '-') {
        out.push_back('-');
        text.remove_prefix(1);
    }
    const auto e_pos = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e_pos)) {
        if (c != '.') digits.push_back(c);
    }
    int exponent = 0;
    // std::from_chars accepts a leading minus but not a plus, so a plus has to be stepped over
    // first.
    std::from_chars(text.data() + e_pos + 1 + (text[e_pos + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);

    const double magnitude = std::fabs(value);
    // Zero needs its own test because it lies below 1e-5 and would otherwise be written as "0e+0".
    const bool positional = magnitude == 0.0 || (magnitude >= 1e-5 && magnitude < 1e16);
    if (!positional) {
        out += digits.substr(0, 1);
        if (digits.size() > 1) {
            out.push_back('.');
            out += digits.substr(1);
        }
        out.push_back('e');
        out.push_back(exponent < 0 ? '-' : '+');
        // Going through the integer drops the zero padding of std::to_chars: "2.5e-07" comes out
        // as "2.5e-7".
        out += std::to_string(exponent < 0 ? -exponent : exponent);
        return out;
    }
    if (exponent >= 0) {
        const auto int_len = static_cast<std::size_t>(exponent) + 1;
        // No digits are left for the fraction, so zeros fill up to the units place: 100.0 has
        // digits "1" and int_len 3, which gives "1", "00" and ".0".
        if (digits.size() <= int_len) {
            out += digits;
            out.append(int_len - digits.size(), '0');
            out += ".0";
        } else {
            out += digits.substr(0, int_len);
            out.push_back('.');
            out += digits.substr(int_len);
        }
    } else {
        // The exponent is negative here, and the first digit stands at that decimal place: 0.00025
        // has digits "25" and exponent -4, so three zeros go in before them.
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    }
    return out;
}

// Works byte by byte and looks ahead only for the two- and three-byte sequences it escapes. The
// length tests come before each look-ahead, so a sequence cut off at the end of the text is copied
// instead of read past.
void append_escaped(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    // The cast matters where char is signed: bytes from 0x80 up would compare as negative numbers
    // and miss the ranges below.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const auto u00 = [&](unsigned char c) {
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xf]);
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = byte(i);
        switch (c) {
            case '\b':
                out += "\\b";
                continue;
            case '\f':
                out += "\\f";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            default:
                break;
        }
        if (c < 0x20 || c == 0x7f) {
            u00(c);
        } else if (c == 0xc2 && i + 1 < text.size() && byte(i + 1) >= 0x80 && byte(i + 1) <= 0x9f) {
            u00(byte(++i));  // C1: U+0080 to U+009F
        } else if (c == 0xe2 && i + 2 < text.size() &&
                   ((byte(i + 1) == 0x80 && byte(i + 2) >= 0xa8 && byte(i + 2) <= 0xae) ||
                    (byte(i + 1) == 0x81 && byte(i + 2) >= 0xa6 && byte(i + 2) <= 0xa9))) {
            // U+2028 to U+202E (the separators and the bidirectional
            // embeddings and overrides) and U+2066 to U+2069 (the isolates).
            out += byte(i + 1) == 0x80 ? "\\u202" : "\\u206";
            out.push_back(hex[(byte(i + 2) & 0x3f) - 0x20]);
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
}

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text);
    return out;
}

// Cuts the text at each quote or backslash and passes the runs between them to append_escaped,
// which leaves those two alone. Both are ASCII, so a cut never falls inside a valid multi-byte
// character.
void append_string(std::string& out, std::string_view text) {
    out.push_back('"');
    for (std::size_t quote = text.find_first_of("\"\\"); quote != std::string_view::npos;
         quote = text.find_first_of("\"\\")) {
        append_escaped(out, text.substr(0, quote));
        out.push_back('\\');
        out.push_back(text[quote]);
        text.remove_prefix(quote + 1);
    }
    append_escaped(out, text);
    out.push_back('"');
}

// Runs before each key and value. A value right after its key takes no comma, and neither does the
// first element of a container or a value at the top level. For {"a":1,"b":2} only the second key
// finds its container's flag already false and writes a comma.
void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!first_.empty()) {
        if (!first_.back()) out_.push_back(',');
        first_.back() = false;
    }
}

Writer& Writer::begin_object() {
    before_value();
    out_.push_back('{');
    first_.push_back(true);
    return *this;
}

// Needs a matching begin call: pop_back on an empty stack is undefined. The parent's flag was
// already cleared when this container began, so nothing else is updated here.
Writer& Writer::end_object() {
    out_.push_back('}');
    first_.pop_back();
    return *this;
}

Writer& Writer::begin_array() {
    before_value();
    out_.push_back('[');
    first_.push_back(true);
    return *this;
}

Writer& Writer::end_array() {
    out_.push_back(']');
    first_.pop_back();
    return *this;
}

// The comma belongs before the key, so before_value() has to run before after_key_ is set; the
// other way round it would use up the flag and leave out the comma.
Writer& Writer::key(std::string_view name) {
    before_value();
    append_string(out_, name);
    out_.push_back(':');
    after_key_ = true;
    return *this;
}

Writer& Writer::string(std::string_view text) {
    before_value();
    append_string(out_, text);
    return *this;
}

Writer& Writer::unsigned_int(std::uint64_t value) {
    before_value();
    out_ += std::to_string(value);
    return *this;
}

Writer& Writer::signed_int(std::int64_t value) {
    before_value();
    out_ += std::to_string(value);
    return *this;
}

Writer& Writer::number(double value) {
    before_value();
    out_ += format_double(value);
    return *this;
}

Writer& Writer::optional_number(std::optional<double> value) { return value ? number(*value) : null(); }

Writer& Writer::null() {
    before_value();
    out_ += "null";
    return *this;
}

Writer& Writer::string_list(const std::vector<std::string>& items) {
    begin_array();
    for (const auto& item : items) string(item);
    return end_array();
}

// The text is not checked, so it must be exactly one complete JSON value; an empty string would
// leave a gap in the record.
Writer& Writer::raw(std::string_view json) {
    before_value();
    out_ += json;
    return *this;
}

std::expected<Json, std::string> parse(std::string_view text) {
    // The library keeps the last of two equal keys without a word; the
    // callback sees every key and remembers the first repetition.
    std::vector<std::set<std::string>> open_objects;
    std::string repeated;
    auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
                open_objects.emplace_back();
                break;
            case Json::parse_event_t::object_end:
                if (!open_objects.empty()) open_objects.pop_back();
                break;
            case Json::parse_event_t::key:
                if (!open_objects.empty() && parsed.is_string()) {
                    const auto& name = parsed.get_ref<const std::string&>();
                    if (!open_objects.back().insert(name).second && repeated.empty()) {
                        repeated = name;
                    }
                }
                break;
            default:
                break;
        }
        // True tells the library to keep the element; the callback only watches and drops nothing
        // from the result.
        return true;
    };
    try {
        Json value = Json::parse(text.begin(), text.end(), watch);
        // A key is decoded text: it may hold a line break.
        if (!repeated.empty()) return std::unexpected("duplicate field `" + escape_controls(repeated) + "`");
        return value;
    } catch (const Json::exception& e) {
        // The reader's message may quote the text it stopped at.
        return std::unexpected(escape_controls(e.what()));
    }
}

std::expected<Json, std::string> parse_object(std::string_view text) {
    auto value = parse(text);
    if (!value) return value;
    if (!value->is_object()) return std::unexpected(std::string("invalid type: expected an object"));
    return value;
}

std::string wrong_type(std::string_view what, std::string_view expected) {
    return "invalid type for `" + std::string(what) + "`: expected " + std::string(expected);
}

std::expected<std::uint64_t, std::string> as_u64(const Json& value, std::string_view what) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    // The library stores a parsed integer without a minus sign as unsigned, so an integer that
    // gets here from parsed text is negative. 1.0 is a floating-point number to it and gets the
    // wrong-type message.
    if (value.is_number_integer())
        return std::unexpected("invalid value for `" + std::string(what) + "`: expected a non-negative integer");
    return std::unexpected(wrong_type(what, "a non-negative integer"));
}

std::expected<std::uint8_t, std::string> as_u8(const Json& value, std::string_view what) {
    auto wide = as_u64(value, what);
    if (!wide) return std::unexpected(wide.error());
    // Checked on the wide value, since the cast would otherwise turn 256 into 0.
    if (*wide > 255)
        return std::unexpected("invalid value for `" + std::string(what) + "`: expected an integer from 0 to 255");
    return static_cast<std::uint8_t>(*wide);
}

std::expected<std::string, std::string> as_str(const Json& value, std::string_view what) {
    if (!value.is_string()) return std::unexpected(wrong_type(what, "a string"));
    return value.get<std::string>();
}

namespace {

// GCC 12's std::expected has no and_then: this is the one place that needs it.
template <typename F>
auto then(std::expected<const Json*, std::string> found, F&& read) -> decltype(read(nullptr)) {
    // A failed lookup skips `read` and passes its message on. `read` must itself return a
    // std::expected with a string error and is only given a pointer to a member that was found.
    if (!found) return std::unexpected(found.error());
    return read(*found);
}

}  // namespace

// The pointer leads into the object that Fields refers to but does not own, so that object must
// outlive both and stay unchanged while the pointer is in use.
std::expected<const Json*, std::string> Fields::value(std::string_view key) const {
    auto it = object_.find(key);
    if (it == object_.end()) return std::unexpected("missing field `" + std::string(key) + "`");
    return &*it;
}

std::expected<std::uint64_t, std::string> Fields::u64(std::string_view key) const {
    return then(value(key), [&](const Json* v) { return as_u64(*v, key); });
}

std::expected<std::uint8_t, std::string> Fields::u8(std::string_view key) const {
    return then(value(key), [&](const Json* v) { return as_u8(*v, key); });
}

std::expected<std::int64_t, std::string> Fields::i64(std::string_view key) const {
    return then(value(key), [&](const Json* v) -> std::expected<std::int64_t, std::string> {
        // Unsigned has to be tested first, because is_number_integer() is true for it as well, and
        // 9223372036854775808 would then turn negative instead of being refused.
        if (v->is_number_unsigned()) {
            const auto u = v->get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return std::unexpected("invalid value for `" + std::string(key) + "`: out of range");
            }
            return static_cast<std::int64_t>(u);
        }
        if (v->is_number_integer()) return v->get<std::int64_t>();
        return std::unexpected(wrong_type(key, "an integer"));
    });
}

std::expected<double, std::string> Fields::f64(std::string_view key) const {
    return then(value(key), [&](const Json* v) -> std::expected<double, std::string> {
        if (!v->is_number()) return std::unexpected(wrong_type(key, "a number"));
        // Integers pass too and are converted, so one beyond 2^53 may be rounded.
        return v->get<double>();
    });
}

std::expected<std::optional<double>, std::string> Fields::optional_f64(std::string_view key) const {
    return then(value(key), [&](const Json* v) -> std::expected<std::optional<double>, std::string> {
        // Only an explicit null gives an empty result; an absent key has already failed in
        // value().
        if (v->is_null()) return std::optional<double>{};
        if (!v->is_number()) return std::unexpected(wrong_type(key, "a number or null"));
        return std::optional<double>{v->get<double>()};
    });
}

std::expected<std::string, std::string> Fields::str(std::string_view key) const {
    return then(value(key), [&](const Json* v) { return as_str(*v, key); });
}

std::expected<std::vector<std::string>, std::string> Fields::str_list(std::string_view key) const {
    return then(value(key), [&](const Json* v) -> std::expected<std::vector<std::string>, std::string> {
        if (!v->is_array()) return std::unexpected(wrong_type(key, "an array of strings"));
        std::vector<std::string> items;
        items.reserve(v->size());
        for (const auto& item : *v) {
            // One element of another type refuses the whole list; an empty array gives an empty
            // vector.
            if (!item.is_string()) return std::unexpected(wrong_type(key, "an array of strings"));
            items.push_back(item.get<std::string>());
        }
        return items;
    });
}

}  // namespace quorsa::json_record
