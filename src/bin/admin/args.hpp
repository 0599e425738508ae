#pragma once
// The command line of quorsa-admin: the global options, one command and its
// arguments, read into a Command; and the texts of its help.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "server/database/admin.hpp"

namespace quorsa::admin {

enum class Verb { credit, debit, password, suspend, unsuspend, plays, backup, audit };
enum class Format { csv, json };

struct Command {
    Verb verb = Verb::audit;
    std::string db;                         // --db, else SERVER_DB, else server.db
    std::string operator_name;              // --operator, else the login name
    std::string user;                       // credit, debit, password, suspend, unsuspend
    std::int64_t amount = 0;                // credit, debit: 1 to the largest balance
    std::string reason;                     // credit, debit, suspend
    server::database::ExportFilter filter;  // plays
    Format format = Format::csv;            // plays
    std::string dest;                       // backup
};

struct Help {};

// Where the defaults come from: SERVER_DB's value (null when unset) and the
// login name of the user running the tool.
struct Defaults {
    const char* server_db = nullptr;
    std::string login;
};

// `args` (without the program's name) read as a command, or the help; the
// one-line reason when they are no command.
std::expected<std::variant<Help, Command>, std::string> parse_args(const std::vector<std::string_view>& args,
                                                                   const Defaults& defaults);

// A whole number from 1 to the largest balance, in plain digits.
std::optional<std::int64_t> parse_amount(std::string_view text);

// A UTC time "YYYY-MM-DD" or "YYYY-MM-DD HH:MM:SS" as the ledger writes
// times, "YYYY-MM-DD HH:MM:SS" (a day from its start).
std::optional<std::string> parse_time(std::string_view text);

std::string usage();

}  // namespace quorsa::admin
