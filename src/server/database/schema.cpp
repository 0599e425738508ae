/*
 * Works out schema version numbers and words the messages about them; the refusal built by
 * newer_schema passes through failure_line without a prefix.
 */
#include "server/database/schema.hpp"

#include "console.hpp"

namespace quorsa::server::database {

// Looks only at the last step, so the list must be in ascending order of version.
int newest_version(const std::vector<SchemaStep>& steps) { return steps.empty() ? 0 : steps.back().version; }

int steps_done(int found, bool recorded) { return recorded ? found : 0; }

DbError newer_schema(int found, int known) {
    return DbError{DbError::Kind::NewerSchema,
                   0,
                   "The ledger's schema is version " + std::to_string(found) + "; this program knows up to " +
                       std::to_string(known) + ": stopping",
                   {},
                   false};
}

std::string failure_line(std::string_view what, const DbError& error) {
    if (error.kind == DbError::Kind::NewerSchema) return error.text();
    return std::string(what) + ": " + error.text();
}

void report_upgrade(const SchemaUpgrade& upgrade) {
    // An upgrade from 1 to 3 is printed; 0 to 3 (a new database) and 3 to 3 are not.
    if (upgrade.from == 0 || upgrade.from >= upgrade.to) return;
    console::print_line("Upgraded the ledger's schema from version " + std::to_string(upgrade.from) + " to " +
                        std::to_string(upgrade.to));
}

}  // namespace quorsa::server::database
