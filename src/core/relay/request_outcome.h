#pragma once
// What became of a request to the maker's servers (the relay, the account
// server, the update server) and what the clinician reads of it. Every
// caller of those servers takes its words from here, so that the same
// failure reads the same wherever it happens:
//  - surely not sent: nothing reached the server, nothing was processed
//    (no connection, name, TLS or proxy tunnel; a stored sign-in that is
//    damaged or that the system keyring would not hand out);
//  - may have arrived: the request went out and no answer came; it may have
//    been processed, and charged;
//  - answered: the server said what it did (a refusal of the sign-in too).

#include "core/account/update_credentials.h"
#include "core/relay/transport_diagnostics.h"

#include <QString>
#include <QStringList>
#include <optional>

namespace qo::relay {

enum class Delivery { NotSent, MayHaveArrived, Answered };

// The delivery a request's code stands for ("outcome_unknown" and
// "request_in_progress" may have arrived; the codes of a request stopped
// before it left are not sent; every other code was answered).
Delivery delivery_of(const QString& code);

// The code of a transport failure of a request that never left: named by
// what the clinician has to check ("credential_damaged" for a stored
// sign-in no request can carry, "relay_name_unresolved", "proxy_refused",
// "relay_tls_failed", else "relay_unreachable"). nullopt when the request
// may have gone out.
std::optional<QString> not_sent_code(const TransportFailure& failure);

// The code of a credential-store failure that stopped a request before it
// was sent ("keyring_unavailable" or "keyring_refused").
QString keyring_code(account::CredentialStoreCause cause);

// The code of a refusal of this PC's sign-in (HTTP 401/403) whose own code
// says nothing the clinician can act on.
inline constexpr char SIGN_IN_REFUSED[] = "sign_in_refused";

// The words of a request that was not sent, or nullopt for a code of
// another delivery. `earlierMayHaveArrived`: an earlier attempt of the same
// work may have reached the server, so nothing here says that nothing was
// processed; the clinician is sent to check that attempt first.
std::optional<QString> not_sent_words(const QString& code, bool earlierMayHaveArrived = false);

// The words of a stored sign-in that stopped a request to any server before
// it was sent, or that the server refused: "credential_damaged",
// "keyring_unavailable", "keyring_refused", SIGN_IN_REFUSED. nullopt for
// other codes.
std::optional<QString> sign_in_words(const QString& code);

// The sign-in words of a transport failure: a stored sign-in that no
// request can carry (nothing was sent). nullopt for any other failure,
// which keeps the caller's own connection words.
std::optional<QString> sign_in_words(const TransportFailure& failure);

} // namespace qo::relay
