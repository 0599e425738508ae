// The client program: with a terminal, the trust prompt, the login and the
// full-screen client; without one, line mode for scripts and bots.
#include <unistd.h>

#include <string>
#include <variant>
#include <vector>

#include "bin/client/args.hpp"
#include "client/app.hpp"
#include "client/files.hpp"
#include "client/line_mode.hpp"
#include "client/login.hpp"
#include "client/terminal.hpp"
#include "client/trust_store.hpp"
#include "client/trusted_connect.hpp"
#include "console.hpp"

int main(int argc, char** argv) {
    using namespace quorsa;
    namespace args = bin::client_args;

    const std::vector<std::string> arguments(argv, argv + argc);
    const auto parsed = args::parse_args(arguments);
    if (const auto* exit = std::get_if<args::Exit>(&parsed)) {
        console::write_out(exit->out);
        console::write_err(exit->err);
        return exit->status;
    }
    // The Exit alternative has returned above, so this get cannot throw. The reference points into
    // `parsed`, which lives until main returns.
    const auto& options = std::get<args::ClientOptions>(parsed);

    const auto dir = client::client_dir(client::process_environment);
    client::TrustSettings trust;
    trust.accept_new = options.accept_new;
    if (options.ca_file) trust.ca_file = *options.ca_file;
    // Without a client directory `trust.store` keeps its default, and further down no credentials
    // path reaches the login either.
    if (dir) trust.store = *dir / client::known_servers_file;

    const bool interactive = client::input_is_terminal();
    // With no terminal there is nobody to answer a question, so `ask` stays default-constructed
    // and notes go to standard error, apart from standard output.
    const client::AskYesNo ask = interactive ? client::AskYesNo(client::ask_yes_no) : client::AskYesNo();
    const client::Note note = interactive ? client::Note(client::say) : client::Note(console::write_err);
    auto connection = client::connect_trusted(options.endpoint, trust, ask, note);
    if (!connection) {
        const std::string& reason = connection.error().text;
        // Adds a newline only when the reason does not already end in one.
        console::write_err(reason.ends_with('\n') ? reason : reason + "\n");
        return args::exit_unreachable;
    }
    // Line mode ends here and is the one path that uses the timeout. The user option is read only
    // by the login below.
    if (!interactive) return client::run_line_mode(*connection, STDIN_FILENO, options.timeout);

    const std::string address = options.endpoint.address();
    const auto credentials = dir ? std::optional(*dir / client::credentials_file) : std::nullopt;
    auto login = client::log_in(*connection, address, credentials, options.user);
    switch (login.kind) {
        // Quitting at the login counts as a normal end with status 0, while a connection lost
        // there gives the same status as one that could not be made.
        case client::LoginOutcome::Kind::Quit:
            return args::exit_ok;
        case client::LoginOutcome::Kind::Lost:
            console::print_error("Connection lost: " + login.reason);
            return args::exit_unreachable;
        case client::LoginOutcome::Kind::LoggedIn:
            break;
    }
    // Copied out before the next statement moves the connection away; reading it among that call's
    // arguments would depend on their order of evaluation.
    const std::string fingerprint = connection->fingerprint();
    return client::run_full_screen(std::move(*connection),
                                   client::FullScreenSetup{options.endpoint, trust, login.login, fingerprint});
}
