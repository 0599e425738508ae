#pragma once
// `--init`: creates the server's TLS identity (private key, self-signed
// certificate and PKCS#12 bundle) by running the `openssl` tool, and never
// overwrites an existing one.
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace quorsa::server::setup {

// The files written, each the target directory joined with its name.
struct SetupReport {
    std::filesystem::path bundle;       // identity.p12
    std::filesystem::path key;          // key.pem
    std::filesystem::path certificate;  // cert.pem
};

// Writes identity.p12, key.pem and cert.pem for `host` ("localhost" when
// blank) into `directory`. The error is a message for the user.
std::expected<SetupReport, std::string> init_identity(const std::filesystem::path& directory, std::string_view host);

// The two openssl commands that make the identity for `host` by hand, the
// last one ending in "-passout pass:" (an empty password).
std::string manual_commands(std::string_view host);

// Runs `openssl` once with `arguments` in `directory`, without input. `label`
// names the step in messages and `help` ends them.
std::expected<void, std::string> run_openssl(const std::filesystem::path& directory,
                                             std::span<const std::string> arguments, std::string_view label,
                                             std::string_view help);

}  // namespace quorsa::server::setup
