#pragma once
// The creation of an account, the same for every engine: the name is looked
// up first, then the account is inserted with a drawn id, drawn again while
// the id drawn is already taken, up to account_id_attempts times in all. A
// name found taken, or registered by another connection meanwhile, ends it
// at once; so does any failure of the store.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "server/database/error.hpp"

namespace quorsa::server::database {

// Why add_user created no account: the name is taken ("user already exists",
// found by the first look-up or by the insert, when another connection
// registered it meanwhile), or the store failed (the engine's message, or
// "could not allocate a unique account id" after 10 account-id collisions in
// a row).
struct AddUserError {
    enum class Kind { NameTaken, Failed };

    Kind kind = Kind::Failed;
    std::string message;

    const std::string& text() const { return message; }
};

inline constexpr int account_id_attempts = 10;

// What one insert of a new account came to.
enum class Insert { Done, IdTaken, NameTaken };

// The creation of an account, for every engine: the name looked up first
// (`stored_password`), then up to account_id_attempts inserts with a fresh id
// from `draw_id` each, retried only while the drawn id is taken.
std::expected<void, AddUserError> add_account(
    const std::function<DbResult<std::optional<std::string>>()>& stored_password,
    const std::function<DbResult<Insert>(std::int64_t account_id)>& insert,
    const std::function<std::uint32_t()>& draw_id);

}  // namespace quorsa::server::database
