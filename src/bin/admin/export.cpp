/*
 * Renders ledger rows as CSV or JSON text and leaves the writing to the caller. The caller takes
 * the head once, then each row in order, then the tail. No state is kept between these calls, so
 * the caller has to say which row is the first and whether there were any.
 */
#include "bin/admin/export.hpp"

#include "json_record.hpp"

namespace quorsa::admin {

namespace {

using server::database::ExportRow;

// The names stand in the order of the fields in csv_row; a column has to be added in both places.
constexpr const char* csv_header =
    "kind,session_id,username,game_type,bet_amount,winnings,balance_after,amount,reason,operator,created_at\r\n";

// Copies a plain field unchanged. One that needs quotes is written character by character: say
// "hi" becomes "say ""hi""".
void append_csv_field(std::string& out, std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
        out += text;
        return;
    }
    out += '"';
    for (const char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

std::string csv_row(const ExportRow& row) {
    const bool play = row.kind == ExportRow::Kind::play;
    const auto number = [](std::int64_t value) { return std::to_string(value); };
    // Both kinds fill the same eleven places, the unused ones with empty text, so every record has
    // as many columns as the header. An absent created_at is an empty field too.
    const std::string fields[] = {
        play ? "play" : "adjustment",
        row.session_id,
        row.username,
        play ? row.game_type : "",
        play ? number(row.bet_amount) : "",
        play ? number(row.winnings) : "",
        play ? number(row.balance_after) : "",
        play ? "" : number(row.amount),
        play ? "" : row.reason,
        play ? "" : row.operator_name,
        row.created_at.value_or(""),
    };
    std::string out;
    for (std::size_t i = 0; i < std::size(fields); ++i) {
        if (i > 0) out += ',';
        append_csv_field(out, fields[i]);
    }
    return out + "\r\n";
}

std::string json_row(const ExportRow& row) {
    json_record::Writer json;
    json.begin_object();
    json.key("kind").string(row.kind == ExportRow::Kind::play ? "play" : "adjustment");
    json.key("session_id").string(row.session_id);
    json.key("username").string(row.username);
    if (row.kind == ExportRow::Kind::play) {
        json.key("game_type").string(row.game_type);
        json.key("bet_amount").signed_int(row.bet_amount);
        json.key("winnings").signed_int(row.winnings);
        json.key("balance_after").signed_int(row.balance_after);
    } else {
        json.key("amount").signed_int(row.amount);
        json.key("reason").string(row.reason);
        json.key("operator").string(row.operator_name);
    }
    json.key("created_at");
    if (row.created_at) {
        json.string(*row.created_at);
    } else {
        json.null();
    }
    if (row.kind == ExportRow::Kind::play) {
        json.key("details");
        // Raw text goes into the output unescaped, so it is parsed first: a broken value would
        // make the whole array unreadable.
        if (json_record::parse(row.details)) {
            json.raw(row.details);
        } else {
            json.string(row.details);
        }
    }
    json.end_object();
    return json.take();
}

}  // namespace

std::string export_head(Format format) { return format == Format::csv ? csv_header : "["; }

std::string export_tail(Format format, bool any_rows) {
    if (format == Format::csv) return "";
    // With no rows, head and tail join to "[]". After a row the line is still open, so the tail
    // ends it first.
    return any_rows ? "\n]\n" : "]\n";
}

std::string export_row(Format format, const ExportRow& row, bool first) {
    if (format == Format::csv) return csv_row(row);
    // The separator goes in front of the row, so no row needs to know whether another follows.
    return (first ? "\n" : ",\n") + json_row(row);
}

}  // namespace quorsa::admin
