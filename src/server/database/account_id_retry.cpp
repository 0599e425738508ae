/*
 * Decides whether a new account can be made without touching a database itself: every read, insert
 * and draw goes through the callables passed in, and each outcome becomes an empty success or an
 * AddUserError. The early look-up spares an insert for a known name, while the insert's own answer
 * settles a name registered in between.
 */
#include "server/database/account_id_retry.hpp"

namespace quorsa::server::database {

namespace {

AddUserError name_taken() { return AddUserError{AddUserError::Kind::NameTaken, "user already exists"}; }

AddUserError add_failed(std::string message) { return AddUserError{AddUserError::Kind::Failed, std::move(message)}; }

}  // namespace

std::expected<void, AddUserError> add_account(
    const std::function<DbResult<std::optional<std::string>>()>& stored_password,
    const std::function<DbResult<Insert>(std::int64_t account_id)>& insert,
    const std::function<std::uint32_t()>& draw_id) {
    auto existing = stored_password();
    if (!existing) {
        return std::unexpected(add_failed(existing.error().text()));
    }
    if (existing->has_value()) {
        return std::unexpected(name_taken());
    }
    for (int attempt = 0; attempt < account_id_attempts; ++attempt) {
        // The unsigned 32-bit draw widens to a non-negative id: 4294967295 stays 4294967295 rather
        // than becoming -1.
        auto inserted = insert(static_cast<std::int64_t>(draw_id()));
        if (!inserted) {
            return std::unexpected(add_failed(inserted.error().text()));
        }
        switch (*inserted) {
            case Insert::Done:
                return {};
            case Insert::IdTaken:
                continue;  // the drawn account id is taken: draw again
            case Insert::NameTaken:
                return std::unexpected(name_taken());  // registered meanwhile
        }
    }
    return std::unexpected(add_failed("could not allocate a unique account id"));
}

}  // namespace quorsa::server::database
