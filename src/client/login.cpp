/*
 * Gets a connection logged in before the caller goes on, from a saved login or from questions on
 * the terminal. log_in tries the saved login once and then loops over the menu; both paths go
 * through authenticate, which sends its line through request. A refusal by the server leads back
 * to the menu on the same connection, while a failed connection ends the whole attempt as Lost.
 */
#include "client/login.hpp"

#include "client/terminal.hpp"
#include "json_record.hpp"
#include "protocol.hpp"
#include "replies.hpp"
#include "requests.hpp"

namespace quorsa::client {

namespace {

// The limit applies to each reply separately, so registering and then logging in may wait up to
// this long twice.
constexpr std::chrono::milliseconds reply_timeout{60'000};

// The text of an ERROR reply, or the whole line for any other unexpected
// reply, escaped as line mode prints it: what the server wrote cannot steer
// the terminal (retitle it, clear it, reorder the line).
std::string refusal(const std::string& line) {
    return json_record::escape_controls(line.starts_with("ERROR ") ? std::string_view(line).substr(6) : line);
}

// Repeats the question until is_wire_word accepts the answer. The end of the input is the only way
// out without a word, and log_in treats it as quitting.
std::optional<std::string> ask_word(std::string_view prompt, bool echo) {
    for (;;) {
        auto answer = ask_line(prompt, echo);
        if (!answer) return std::nullopt;
        if (is_wire_word(*answer)) return answer;
        say("It must be one word without spaces.\n");
    }
}

}  // namespace

// Takes the next line received as the reply, without matching it to the request, so no other reply
// may be outstanding when this is called. A closed connection arrives as a successful read holding
// no line and is turned into an error here, so callers have just one failure to handle.
std::expected<std::string, std::string> request(Connection& connection, const std::string& line) {
    if (auto sent = connection.send_line(line); !sent) return std::unexpected(sent.error());
    auto reply = connection.read_line(reply_timeout);
    if (!reply) return std::unexpected(reply.error());
    if (!*reply) return std::unexpected(std::string("the server closed the connection"));
    return std::move(**reply);
}

std::expected<void, NotLoggedIn> authenticate(Connection& connection, const Credentials& login) {
    auto reply = request(connection, requests::write(requests::Auth{login.user, login.password}));
    // The flag set here makes log_in give up; without it the player would be asked again over a
    // connection that has failed.
    if (!reply) return std::unexpected(NotLoggedIn{reply.error(), true});
    auto parsed = replies::parse_reply(*reply);
    if (parsed && std::holds_alternative<replies::LoggedIn>(*parsed)) return {};
    // Any reply that does not parse as LoggedIn counts as a refusal, including one that does not
    // parse at all.
    return std::unexpected(NotLoggedIn{refusal(*reply), false});
}

LoginOutcome log_in(Connection& connection, const std::string& address,
                    const std::optional<std::filesystem::path>& credentials, const std::optional<std::string>& user) {
    const auto lost = [](const std::string& reason) { return LoginOutcome{LoginOutcome::Kind::Lost, {}, reason}; };
    const auto quit = LoginOutcome{LoginOutcome::Kind::Quit, {}, ""};

    if (credentials) {
        auto saved = load_credentials(*credentials, address);
        // An unreadable credentials file is reported but not fatal: the player can still log in by
        // hand below.
        if (!saved) {
            say(saved.error() + "\n");
        } else if (*saved && (!user || (*saved)->user == *user)) {
            say("Logging in as " + (*saved)->user + " (saved login)...\n");
            auto logged_in = authenticate(connection, **saved);
            if (logged_in) return LoginOutcome{LoginOutcome::Kind::LoggedIn, **saved, ""};
            // Only a lost connection returns here. After a refusal control falls through to the
            // menu, and the saved login is not tried again.
            if (logged_in.error().connection_lost) return lost(logged_in.error().reason);
            say("The saved login was refused: " + logged_in.error().reason + "\n");
        }
    }

    for (;;) {
        const auto choice = ask_line("Log in (l), register a new account (r) or quit (q)? [l/r/q] ");
        if (!choice) return quit;
        const std::string word(protocol::trim(*choice));
        if (word == "q" || word == "Q") return quit;
        const bool registering = word == "r" || word == "R";
        // An empty answer means log in, like "l"; any other unknown word asks the question again.
        if (!registering && word != "l" && word != "L" && !word.empty()) continue;

        Credentials login;
        // A name given by the caller is used in every round, for registering too, so after a
        // refusal only the password can change.
        if (user) {
            login.user = *user;
            say("User name: " + *user + "\n");
        } else {
            auto name = ask_word("User name: ", true);
            if (!name) return quit;
            login.user = *name;
        }
        auto password = ask_word("Password: ", false);
        if (!password) return quit;
        login.password = *password;

        if (registering) {
            // Plain ask_line is enough here: the repeat only has to equal a password that ask_word
            // has already accepted.
            auto again = ask_line("Repeat the password: ", false);
            if (!again) return quit;
            // Compared before anything is sent, so a mistyped password leaves no account behind.
            if (*again != login.password) {
                say("The passwords differ; nothing was registered.\n");
                continue;
            }
            auto reply = request(connection, requests::write(requests::Register{login.user, login.password}));
            if (!reply) return lost(reply.error());
            if (!reply->starts_with("REGISTERED ")) {
                say("Registration refused: " + refusal(*reply) + "\n");
                continue;
            }
            // Registration does not return: control goes on to authenticate with the same name and
            // password, and only that step completes the login. If it is refused, the account
            // exists already and the player should pick "l" in the next round.
            say("Registered " + login.user + ".\n");
        }
        auto logged_in = authenticate(connection, login);
        if (!logged_in) {
            if (logged_in.error().connection_lost) return lost(logged_in.error().reason);
            say("Login refused: " + logged_in.error().reason + "\n");
            continue;
        }
        // Reached only after the server accepted this login, so a refused password is never
        // offered for saving. Without a credentials path the question is skipped.
        if (credentials && ask_yes_no("Save the user name and password in " + credentials->string() +
                                      " to log in by itself next time? [y/N] ")) {
            // A failed save is only reported; the player is logged in either way.
            if (auto saved = save_credentials(*credentials, address, login); !saved) {
                say(saved.error() + "\n");
            } else {
                say("Saved (readable by you only).\n");
            }
        }
        return LoginOutcome{LoginOutcome::Kind::LoggedIn, login, ""};
    }
}

}  // namespace quorsa::client
