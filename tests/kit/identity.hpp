#pragma once
// One TLS identity for all the tests of a build: made by `server --init` the
// first time a test asks for it and kept in the build directory, so that the
// test processes of a run (ctest starts one per test) do not each generate a
// key. Tests about making the identity make their own.
#include <filesystem>
#include <string>

namespace quorsa::kit {

// The directory with identity.p12, key.pem and cert.pem. The first caller
// makes it in a directory of its own beside it and renames that into place,
// so that test processes running at once never see half of it; one that loses
// the race takes the winner's. A failure ends the process with the reason on
// standard error.
const std::filesystem::path& shared_identity_dir();
// shared_identity_dir() / "identity.p12".
std::filesystem::path shared_identity();

}  // namespace quorsa::kit
