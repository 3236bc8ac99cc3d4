#pragma once
// The one authenticated transport of every AI, speech and medication
// request: the maker's relay. RelayClient identifies the installation, sends
// one JSON request, applies the size limit, the time limits and the single
// same-request reconnect of an AI generation, turns every failure into a
// RelayError whose what() is the Korean text the user sees, logs the
// transport diagnostic of each call and records the per-model connection
// outcome of AI generations.
//
// Calls are synchronous and block the calling thread (no event loop is
// needed). A client is used by one thread at a time; separate operations use
// separate clients.

#include "core/account/endpoint_rule.h"
#include "core/relay/relay_http.h"
#include "base/errors.h"
#include "utils/json.h"

#include <QList>
#include <QPair>
#include <QString>
#include <memory>
#include <string>
#include <optional>

namespace qo::relay {

// The relay protocol version, sent in place of the application version.
inline constexpr char VERSION[] = "0.2.98";
// Largest request body (UTF-8 JSON) the client sends.
inline constexpr qint64 MAX_BODY_BYTES = 16 * 1024 * 1024;
inline constexpr int CONNECT_TIMEOUT_SECONDS = 5;
// The relay edge's trace-id response header.
inline constexpr char EDGE_TRACE_HEADER[] = "CF-Ray";

// The Korean message of a relay error code: provider_http_5xx transient
// codes share one text, other provider_http_* codes another; unknown codes
// get the generic text.
QString message_for_code(const QString& code);

// True for the codes of a request that never reached the relay (no
// connection, name, TLS or proxy tunnel; a stored credential that cannot be
// sent): nothing can have been processed, so a new attempt is safe and costs
// nothing twice. Generated here for requests with a body; every other
// transport failure of such a request is "outcome_unknown".
bool request_never_sent(const QString& code);

class RelayError : public Error {
public:
    explicit RelayError(const QString& code, const std::optional<QString>& requestId = std::nullopt,
                        bool isConnectionError = false, const std::optional<QString>& connectionIssue = std::nullopt,
                        bool requestSent = false);
    const char* typeName() const override { return "RelayError"; }

    // The code as received or generated, unchanged.
    const QString& code() const { return m_code; }
    const std::optional<QString>& requestId() const { return m_requestId; }
    // True only when the connection itself could not be made or was lost.
    bool isConnectionError() const { return m_isConnectionError; }
    // "transport_timeout" or "transport_network_error" on transport failures.
    const std::optional<QString>& connectionIssue() const { return m_connectionIssue; }
    // The transport failed after the whole request had gone out: the relay may be working on it.
    bool requestSent() const { return m_requestSent; }

private:
    QString m_code;
    std::optional<QString> m_requestId;
    bool m_isConnectionError;
    std::optional<QString> m_connectionIssue;
    bool m_requestSent;
};

// Groups the requests of one user operation: sets the run id (the given one,
// else the current one, else a new UUID) and the stage for this thread until
// the scope ends. A thread started inside a scope does not inherit it.
class OperationScope {
public:
    explicit OperationScope(const QString& stage = QStringLiteral("capture"),
                            const std::optional<QString>& runId = std::nullopt);
    ~OperationScope();
    OperationScope(const OperationScope&) = delete;
    OperationScope& operator=(const OperationScope&) = delete;

private:
    std::optional<QString> m_previousRun;
    QString m_previousStage;
};

QString current_stage();                // "capture" outside any scope
std::optional<QString> current_run();   // nullopt outside any scope

// Large texts spliced into a request body as it is written: the payload
// holds each marker as a string value, and the body carries the bytes in its
// place. The bytes must need no JSON escaping (base64 does not). Megabytes of
// images then go out without being copied into the tree and out of it again.
using InlineTexts = QList<QPair<std::string, QByteArray>>;

// Readies this process for AI generations to `endpoint` before their
// request is known: the proxy decision for its generate URL (then used by
// every client of this process for PREPARED_PROXY_SECONDS), the TLS backend
// for an https relay, the stored device id, the outcome store's SQLite
// driver. Sends nothing, writes nothing, never reads the credential store.
// Any thread, any number of times; never throws. A request that starts while
// it runs waits only for the proxy decision it is taking.
void prepare_generation(const QString& endpoint = account::relay_base_url());

class RelayClient {
public:
    // `token`/`deviceId` override the stored update token and the device id
    // (nullopt: read on every call). The endpoint must pass the base-URL rule
    // (its InvalidValueError propagates).
    explicit RelayClient(const std::optional<QString>& token = std::nullopt,
                         const std::optional<QString>& deviceId = std::nullopt,
                         const QString& endpoint = account::relay_base_url());
    ~RelayClient();
    RelayClient(const RelayClient&) = delete;
    RelayClient& operator=(const RelayClient&) = delete;

    const QString& endpoint() const { return m_endpoint; }

    // Authorization, X-Quillorbit-Device-ID, X-Quillorbit-Version, User-Agent.
    // Without a token: RelayError("registration_required"); with one that holds
    // a control character: RelayError("credential_damaged"); a keyring that
    // would not hand it out: RelayError("keyring_unavailable"/"keyring_refused").
    // Nothing is sent in each case.
    HeaderList headers() const;

    // One relay call; returns the reply object. Throws RelayError, or
    // InvalidValueError("Invalid relay path") for a path outside /v1/ or
    // holding "?" or "..". `inlined`: texts the body names by marker.
    Json request(const QString& method, const QString& path, const std::optional<Json>& body = std::nullopt,
                 double timeout = 60, const std::optional<QString>& requestId = std::nullopt,
                 const InlineTexts& inlined = {});

    // POST /v1/ai/generate; returns the reply's `data` (MissingKeyError when
    // it has none). kind "generate" records the connection outcome.
    // `inlined`: texts the payload names by marker (see InlineTexts).
    Json generate(const QString& model, const Json& payload, const QString& kind = QStringLiteral("generate"),
                  double timeout = 60, const std::optional<QString>& requestId = std::nullopt,
                  const std::optional<QString>& route = std::nullopt, const InlineTexts& inlined = {});

    Json capabilities();
    // GET /v1/requests/<id>; a text that is not a UUID: InvalidValueError before sending.
    Json status(const QString& requestId);

    // The outcome-store scope of this client (throws like headers()).
    QString connection_scope() const;

    // The transport diagnostic of the most recent call (empty before the first).
    const Json& last_diagnostic() const { return m_lastDiagnostic; }

    // Off: a generation whose connection dropped after the whole request had
    // gone out is not sent again; the one reconnect (same request id) is kept
    // for a request that never got through. For a caller that retries on its
    // own plan, so that the relay sees no more requests than the plan has.
    void set_reconnect_after_sending(bool allowed) { m_reconnectAfterSending = allowed; }

    void close();

    // What a settings page shows for a relay-backed service that cannot be
    // used: the registration_required message without an update token, else "".
    static QString connection_error(const QString& service);

private:
    // One call with the body already written; `recoverable` allows the one
    // reconnect of an AI generation.
    // The body is in pieces sent one after another (see InlineTexts).
    // `identity`: headers() as the caller already read them for this call.
    Json send(const QString& method, const QString& path, const std::optional<QList<QByteArray>>& body,
              bool recoverable, double timeout, const std::optional<QString>& requestId,
              const std::optional<HeaderList>& identity = std::nullopt);
    Json attempt(const QString& method, const QString& path, const std::optional<QList<QByteArray>>& body,
                 double timeout, std::optional<QString>& requestId, HttpSession& session,
                 const std::optional<HeaderList>& identity);

    QString m_endpoint;
    std::optional<QString> m_token;
    std::optional<QString> m_deviceId;
    std::unique_ptr<HttpSession> m_session;
    Json m_lastDiagnostic = Json::object();
    bool m_reconnectAfterSending = true;
};

} // namespace qo::relay
