#pragma once
// The rules for the program's own JSON records (bet lists, crash rounds,
// blackjack hands and the states sent to clients).
//
// Writing: compact, keys in the record's field order and always present,
// integers in plain decimal, a finite double in its shortest round-trip form
// (positional from 1e-5 up to below 1e16 with at least one fractional digit,
// "1.0"; exponent form with its sign otherwise, "1e+16", "2.5e-7"), a
// non-finite or absent double as null.
//
// Reading: keys in any order, unknown keys skipped; a missing key, a repeated
// key (at any depth) or a value of the wrong type is refused with a
// description of the first problem.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "words.hpp"

namespace quorsa::json_record {

std::string format_double(double value);

// Appends `text` with every character that could end a line or steer a
// terminal written as a JSON escape: the C0 controls (\b \t \n \f \r by
// name, the others as \u00XX), DEL and the C1 controls (\u007f to \u009f,
// U+0085 among them), the separators U+2028 and U+2029, and the
// bidirectional controls U+202A to U+202E and U+2066 to U+2069 (which would
// reorder the rest of the line on the screen). Everything else,
// quotes and backslashes included, is copied as it is, so text without these
// characters comes out unchanged. `text` is UTF-8; a byte that is not part of a
// valid sequence is copied as it is.
//
// Client text quoted in a reply line or a log line passes through this, so
// that the line stays one line whatever the client sent.
void append_escaped(std::string& out, std::string_view text);
// The same, as a new string.
std::string escape_controls(std::string_view text);

// Appends `text` as a JSON string literal: quotes, backslashes and the
// characters of append_escaped escaped.
void append_string(std::string& out, std::string_view text);

// A small streaming writer that never throws. Commas are placed for the caller.
class Writer {
public:
    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    Writer& key(std::string_view name);
    Writer& string(std::string_view text);
    Writer& unsigned_int(std::uint64_t value);
    Writer& signed_int(std::int64_t value);
    Writer& number(double value);                      // format_double
    Writer& optional_number(std::optional<double> v);  // null when absent
    Writer& null();
    Writer& string_list(const std::vector<std::string>& items);
    // Inserts already written JSON as one value.
    Writer& raw(std::string_view json);

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void before_value();
    std::string out_;
    std::vector<bool> first_;  // per open container: no element written yet
    bool after_key_ = false;
};

using Json = nlohmann::json;

// Parses one JSON value; refuses repeated keys in any object and anything but
// whitespace after the value. Never throws.
std::expected<Json, std::string> parse(std::string_view text);
// parse() and the value must be an object.
std::expected<Json, std::string> parse_object(std::string_view text);

// Typed access to the members of one parsed object.
class Fields {
public:
    explicit Fields(const Json& object) : object_(object) {}

    std::expected<const Json*, std::string> value(std::string_view key) const;                   // present, any type
    std::expected<std::uint64_t, std::string> u64(std::string_view key) const;                   // non-negative integer
    std::expected<std::uint8_t, std::string> u8(std::string_view key) const;                     // integer 0..255
    std::expected<std::int64_t, std::string> i64(std::string_view key) const;                    // integer in range
    std::expected<double, std::string> f64(std::string_view key) const;                          // any number
    std::expected<std::optional<double>, std::string> optional_f64(std::string_view key) const;  // number or null
    std::expected<std::string, std::string> str(std::string_view key) const;
    std::expected<std::vector<std::string>, std::string> str_list(std::string_view key) const;

private:
    const Json& object_;
};

// The same checks on a lone value, `what` naming it in the error.
// "invalid type for `what`: expected <expected>".
std::string wrong_type(std::string_view what, std::string_view expected);

std::expected<std::uint64_t, std::string> as_u64(const Json& value, std::string_view what);
std::expected<std::uint8_t, std::string> as_u8(const Json& value, std::string_view what);
std::expected<std::string, std::string> as_str(const Json& value, std::string_view what);

// A string member that must be one of the words of `table`.
template <class E, std::size_t N>
std::expected<E, std::string> word(const Fields& fields, std::string_view key, const words::Table<E, N>& table) {
    auto text = fields.str(key);
    if (!text) return std::unexpected(text.error());
    if (auto value = words::value_of(table, *text)) return *value;
    return std::unexpected("unknown word for `" + std::string(key) + "`");
}

}  // namespace quorsa::json_record
