#pragma once
// The texts of quorsa-admin's export of plays and adjustments: CSV as RFC
// 4180 writes it (CRLF line ends, a field with a comma, a quote or a line
// break in quotes, its quotes doubled), or one JSON array with one row
// object per line. Every row has the same columns, its kind ("play" or
// "adjustment") first; a play leaves the adjustment's columns empty and the
// other way round.
#include <string>

#include "bin/admin/args.hpp"
#include "server/database/admin.hpp"

namespace quorsa::admin {

// What comes before the first row, and after the last.
std::string export_head(Format format);
std::string export_tail(Format format, bool any_rows);

// One row with its line end; `first` for the first row (JSON puts a comma
// before every other). JSON carries the play's details too: the stored JSON
// value, or its text as a string when it is no JSON.
std::string export_row(Format format, const server::database::ExportRow& row, bool first);

}  // namespace quorsa::admin
