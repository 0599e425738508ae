/*
 * Opens a connection and hands it back only once the server's certificate is accepted. With a
 * certificate file, verification is left to the opening of the connection and the store is never
 * touched. Otherwise the store is loaded, the connection opened without verification, and the
 * fingerprint it offers judged against the known one. A first contact that is accepted falls out
 * of the switch to be stored; the other outcomes return from inside it.
 */
#include "client/trusted_connect.hpp"

#include "client/trust_store.hpp"

namespace quorsa::client {

std::expected<Connection, Untrusted> connect_trusted(const Endpoint& endpoint, const TrustSettings& settings,
                                                     const AskYesNo& ask, const Note& note,
                                                     const std::optional<std::string>& pinned) {
    // For refusals other than a changed certificate; the two mismatch cases build their Untrusted
    // with the flag set to true.
    const auto refuse = [](std::string text) { return std::unexpected(Untrusted{std::move(text), false}); };
    const std::string address = endpoint.address();
    if (settings.ca_file) {
        auto verified = Connection::open(endpoint, settings.ca_file);
        if (!verified) return refuse(verified.error());
        if (pinned && verified->fingerprint() != *pinned) {
            return std::unexpected(
                Untrusted{"The certificate of " + address + " has changed since this session began.", true});
        }
        return std::move(*verified);
    }
    if (!settings.store) return refuse("No directory for known_servers: set QUORSA_HOME or HOME, or use --ca FILE");
    // The store is read before connecting: a store that cannot be read trusts nobody.
    auto store = KnownServers::load(*settings.store);
    if (!store) return refuse(store.error());
    auto connection = Connection::open(endpoint, std::nullopt);
    if (!connection) return refuse(connection.error());
    const std::string& offered = connection->fingerprint();
    // A pin takes the place of the store's entry, so a reconnect is held to the session's
    // fingerprint even if the file now says otherwise.
    const auto known = pinned ? pinned : store->fingerprint_of(address);

    switch (decide_trust(known, offered, settings.accept_new)) {
        case Trust::Known:
            return std::move(*connection);
        case Trust::Changed:
            return std::unexpected(Untrusted{changed_certificate_text(address, *known, offered, store->file()), true});
        case Trust::TrustNew:
            note("First contact with " + address + ": trusted (--accept-new), fingerprint\n  " + offered + "\n");
            break;
        case Trust::Ask:
            // An empty std::function throws when called, so this test must come before the
            // question.
            if (!ask) {
                return refuse("First contact with " + address + ", whose certificate's SHA-256 fingerprint is\n  " +
                              offered +
                              "\nNobody can be asked here: run with --accept-new to trust it, or --ca FILE. "
                              "Nothing was sent.\n");
            }
            if (!ask(first_contact_text(address, offered)))
                return refuse(address + " is not trusted; nothing was sent.\n");
            break;
    }
    // A failed save does not undo the player's consent: the connection is still returned, with a
    // note giving the reason.
    if (auto saved = store->remember(address, offered); !saved) {
        note("Trusted for this session only: " + saved.error() + "\n");
    }
    return std::move(*connection);
}

}  // namespace quorsa::client
