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

// The server a request went to, as the words name it.
enum class Server {
    Relay,  // 중앙 API 서버
    Update, // 업데이트 서버: a check there changes nothing on the server
    Prompt, // 프롬프트 서버 (personal prompt sync)
};

// The work a request that may have arrived belongs to, which decides how
// the clinician learns what became of it.
enum class Work {
    Job,          // a capture job: 작업 기록's '서버 상태 확인' asks the relay
    Verification, // a medication verification: nothing can ask; a new one is a new request
};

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

// The same for a request to `server` with no earlier attempt in doubt.
std::optional<QString> not_sent_words(const QString& code, Server server);

// The same for a relay request of `work` after an earlier attempt of that
// work that may have arrived.
std::optional<QString> not_sent_words(const QString& code, Work earlierInDoubt);

// What a request's transport diagnostic (the record a job keeps of each
// attempt) tells of why no answer came: the wait ran out, the connection
// was cut, or something answered with a page that is not the server's
// answer. Empty when it tells nothing.
QString no_answer_cause(const Json& diagnostic);

// The words of a request of `work` that went out with no answer: the cause
// when known (no_answer_cause), that it may have been processed (and
// charged), and how to find out or go on.
QString may_have_arrived_words(Work work, const QString& cause = {});

// The words of a server that answered, but not with what was asked: an
// error status, or (nullopt) a body that cannot be read, such as one cut
// short. Both say to try again later and to tell the administrator.
QString unusable_answer_words(Server server, std::optional<int> httpStatus);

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
