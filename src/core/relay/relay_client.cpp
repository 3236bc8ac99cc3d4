/*
 * Sends a JSON request to the relay and turns each reply or transport failure into either a parsed
 * object or a RelayError carrying a displayable message. An AI generation goes from generate()
 * through generateBody() and send() to attempt(); other calls enter at request() and join at
 * send(). attempt() makes one exchange, while send() decides whether a lost connection earns a
 * second one under the same request id. Run id and stage are per-thread state set by
 * OperationScope and read while headers are built. The attempts fill m_lastDiagnostic, which
 * send() completes and logs before it returns or throws.
 */
#include "core/relay/relay_client.h"

#include "core/account/update_credentials.h"
#include "core/relay/connection_status.h"
#include "core/relay/request_outcome.h"
#include "core/relay/response_wait.h"
#include "core/relay/transport_diagnostics.h"
#include "utils/logging.h"

#include <QElapsedTimer>
#include <QHash>
#include <QRegularExpression>
#include <QUuid>

#include <algorithm>
#include <cmath>
#include <vector>

namespace qo::relay {

namespace {

// Thread-local, so scopes on different threads cannot disturb each other. Empty means no scope is
// open, and attempt() then sends the request id as the run id.
thread_local std::optional<QString> t_run;
thread_local QString t_stage = QStringLiteral("capture");

// Fallback for codes that no other rule or table entry covers.
const char* const kGenericMessage = "중앙 API 서버에 연결하지 못했거나 응답이 올바르지 않습니다.";

// Texts by relay error code. Membership matters beyond the wording: attempt() keeps the relay's
// own code on a 401 or 403 only if it has an entry here or starts with provider_http_, so adding
// or removing a key also changes which refusals are reported as a refused sign-in.
const QHash<QString, QString>& messages()
{
    static const QHash<QString, QString> m = {
        {"model_search_disabled", "선택한 모델은 외부 웹 검색을 지원하지 않습니다. 검색을 지원하는 모델을 선택하세요."},
        {"model_option_not_supported", "선택한 모델에서 지원하지 않는 생성 설정입니다."},
        {"hospital_search_disabled", "병원보안 모델에서는 외부 웹 검색을 사용하지 않습니다. 일반 AI 모델로 자동 전환하지 않았습니다."},
        {"hospital_context_too_large", "서울 리전의 128K 처리 범위를 초과했습니다. 입력을 줄여 새 작업을 시작하세요."},
        {"hospital_context_check_failed", "서울 리전의 입력 크기 확인에 실패했습니다. 다른 리전으로 전송하지 않았습니다."},
        {"hospital_option_not_supported", "선택한 병원보안 모델이 이 생성 옵션을 지원하지 않습니다. 다른 모델로 전환하지 않았습니다."},
        {"registration_required", "Quillorbit 이용 등록을 확인하세요. 메인 창의 내 계정에서 다시 로그인하면 연결됩니다."},
        {"service_disabled", "관리자가 AI 서비스를 일시 중지했습니다."},
        {"provider_not_configured", "이 기능은 관리자의 서버 연결 준비가 필요합니다."},
        {"provider_auth", "서비스 인증을 확인해야 합니다. 관리자에게 알려주세요."},
        {"provider_permission", "공급자 계정의 API 이용 권한을 확인해야 합니다. 관리자에게 알려주세요."},
        {"provider_retention_restricted", "공급자가 기록 비저장 요청을 허용하지 않습니다. 관리자가 계정 권한을 확인해야 합니다."},
        {"provider_model_unavailable", "선택한 모델을 공급자에서 사용할 수 없습니다. 다른 모델로 자동 변경하지 않았습니다."},
        {"provider_busy", "AI 제공자의 요청 한도에 도달했습니다. 잠시 후 다시 시도하세요."},
        {"provider_error", "AI 제공자가 요청을 처리하지 못했습니다. 관리자에게 문의하세요."},
        {"provider_transient", "AI 제공자에 일시 오류가 발생했습니다. 잠시 후 다시 시도하세요."},
        {"outcome_unknown", "서버 처리 결과를 확인할 수 없습니다. 추가 자동 시도는 중단했습니다. 상태를 확인하거나 새 시도를 시작하세요."},
        {"request_in_progress", "같은 요청이 아직 처리 중입니다. 중복 전송하지 않았습니다."},
        {"result_not_retained", "이 요청은 이미 처리되었습니다. 서버에 결과 본문을 보관하지 않아 복원할 수 없습니다."},
        {"request_conflict", "요청 식별자가 다른 작업과 충돌했습니다. 새 시도를 시작하세요."},
        {"too_many_requests", "동시 작업이 많습니다. 진행 중인 작업이 끝난 뒤 다시 시도하세요."},
        {"request_too_large", "전송 크기가 너무 큽니다. 이미지 해상도나 녹음 구간을 줄여 주세요."},
        {"model_not_allowed", "서버에서 지원하지 않는 모델입니다. 앱과 서버 설정을 확인하세요."},
    };
    return m;
}

QString newRequestId() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

QString orNone(const std::optional<QString>& value) { return value ? *value : QStringLiteral("None"); }

// A missing id becomes JSON null, so the diagnostic keeps the key whether or not the request had
// an id.
Json optionalText(const std::optional<QString>& value)
{
    return value ? Json(value->toStdString()) : Json(nullptr);
}

// Rounds to the nearest millisecond rather than cutting off: 1,499,999 ns gives 1 and 1,500,000 ns
// gives 2.
qint64 roundedMs(const QElapsedTimer& timer) { return std::llround(double(timer.nsecsElapsed()) / 1e6); }

// The code of an error reply: the object's `error` when it is a well-formed
// code, else "service_unavailable".
QString errorCodeOf(const Json& reply)
{
    // A lower-case letter followed by up to 79 letters, digits or underscores, 80 characters at
    // most. The \z anchor matters because $ would also accept a trailing newline. This bounds what
    // a reply can put into logs and errors.
    static const QRegularExpression pattern(QStringLiteral("\\A[a-z][a-z0-9_]{0,79}\\z"));
    if (!reply.is_object())
        return QStringLiteral("service_unavailable");
    auto it = reply.find("error");
    if (it == reply.end() || !it->is_string())
        return QStringLiteral("service_unavailable");
    const QString code = QString::fromStdString(it->get<std::string>());
    return pattern.match(code).hasMatch() ? code : QStringLiteral("service_unavailable");
}

// Declared ahead because generateBody() uses it before its definition.
QList<QByteArray> spliceInlined(const QList<QByteArray>& pieces, const InlineTexts& inlined);

// {"model", "kind", "payload", "route"} as the serialiser writes that object,
// in pieces: the payload's long strings (the images) are not copied but
// sent from where they are, and the inlined texts go out in place of their
// markers. The pieces point into `payload` and `inlined`, which must outlive them.
QList<QByteArray> generateBody(const QString& model, const Json& payload, const QString& kind,
                               const std::optional<QString>& route, const InlineTexts& inlined)
{
    // Size in bytes handed to dumpPieces() as the threshold for referring to a string instead of
    // copying it.
    constexpr qsizetype kReferenceFrom = 64 * 1024;
    const json::DumpOptions options{false};
    // The braces, keys and separators around the payload are written by hand, so they must stay
    // valid JSON together with the tail. With a route the result reads {"model": "m", "kind":
    // "generate", "payload": ..., "route": "r"}.
    QByteArray head = "{\"model\": ";
    json::dumpInto(head, Json(model.toStdString()), options);
    head += ", \"kind\": ";
    json::dumpInto(head, Json(kind.toStdString()), options);
    head += ", \"payload\": ";
    QByteArray tail;
    // Without a route the key is left out altogether instead of being sent as null.
    if (route) {
        tail += ", \"route\": ";
        json::dumpInto(tail, Json(route->toStdString()), options);
    }
    tail += '}';
    QList<QByteArray> pieces{head};
    pieces += json::dumpPieces(payload, options, kReferenceFrom);
    pieces.append(tail);
    // The marker search covers head and tail too, so a marker equal to the model, kind or route
    // text would count as a second occurrence and be refused.
    return spliceInlined(pieces, inlined);
}

// The body pieces with each marker's text replaced by its bytes, sent from
// where they are. Each marker must stand exactly once.
QList<QByteArray> spliceInlined(const QList<QByteArray>& pieces, const InlineTexts& inlined)
{
    if (inlined.isEmpty())
        return pieces;

    // Where each marker stands: the piece, the offset of its text (inside the quotes).
    struct Splice {
        qsizetype piece;
        qsizetype at;
        qsizetype length;
        const QByteArray* bytes;
    };
    std::vector<Splice> splices;
    // Bound by reference because each splice keeps the address of the bytes inside the caller's
    // list; a copy here would leave that pointer dangling.
    for (const auto& [marker, bytes] : inlined) {
        // Searching with the quotes included keeps the marker img1 from matching inside "img10".
        // It also means a marker must be text that JSON writes without escapes, or it would not be
        // found in the serialised body.
        const QByteArray quoted = '"' + QByteArray::fromStdString(marker) + '"';
        std::optional<Splice> found;
        int seen = 0;
        for (qsizetype p = 0; p < pieces.size(); ++p) {
            for (qsizetype at = pieces[p].indexOf(quoted); at >= 0; at = pieces[p].indexOf(quoted, at + 1)) {
                ++seen;
                // Skips the opening quote and leaves both quotes out of the length, so they stay
                // in the body around the inserted bytes.
                found = Splice{p, at + 1, quoted.size() - 2, &bytes};
            }
        }
        // No occurrence would drop the text silently and two would make its place ambiguous, so
        // both stop the request before anything is sent.
        if (seen != 1)
            throw InvalidValueError("Inlined text marker must appear once in the payload");
        splices.push_back(*found);
    }
    // Splices were collected in the order of the inlined list, but the loop below walks the body
    // once from front to back and needs them in body order.
    std::sort(splices.begin(), splices.end(),
              [](const Splice& a, const Splice& b) { return a.piece != b.piece ? a.piece < b.piece : a.at < b.at; });
    QList<QByteArray> spliced;
    size_t next = 0;
    for (qsizetype p = 0; p < pieces.size(); ++p) {
        qsizetype from = 0;
        // Emits the stretch before each marker, then the marker's bytes, and moves past the
        // marker. For the piece {"a": "M1"} the text starts at 7 with length 2: bytes 0 to 6 go
        // out, then the inlined bytes, then the rest from 9, which begins with the closing quote.
        for (; next < splices.size() && splices[next].piece == p; ++next) {
            const Splice& s = splices[next];
            spliced.append(pieces[p].mid(from, s.at - from));
            spliced.append(*s.bytes);
            from = s.at + s.length;
        }
        // A splice starts at offset 1 or later because of its quote, so from is still 0 only when
        // this piece had none; the whole piece is then appended by implicit sharing, without
        // copying its data.
        spliced.append(from == 0 ? pieces[p] : pieces[p].mid(from));
    }
    return spliced;
}

} // namespace

bool request_never_sent(const QString& code) { return delivery_of(code) == Delivery::NotSent; }

// The order of the checks decides which text wins: provider_http_ codes first, then unsent
// requests, then sign-in refusals, and the table last. For example, provider_http_503 reads as
// transient, while provider_http_501 and provider_http_429 get the general provider error.
QString message_for_code(const QString& code)
{
    if (code.startsWith(u"provider_http_")) {
        static const QStringList transient = {"provider_http_500", "provider_http_502", "provider_http_503",
                                              "provider_http_504"};
        return messages().value(transient.contains(code) ? QStringLiteral("provider_transient")
                                                         : QStringLiteral("provider_error"));
    }
    // A request that never left, and a sign-in the relay refused, read as
    // they do for every other server.
    if (const std::optional<QString> words = not_sent_words(code))
        return *words;
    if (const std::optional<QString> words = sign_in_words(code))
        return *words;
    return messages().value(code, QString::fromUtf8(kGenericMessage));
}

// The message is looked up once, here, from the code. The code itself is stored unchanged, so
// callers can branch on it independently of the wording.
RelayError::RelayError(const QString& code, const std::optional<QString>& requestId, bool isConnectionError,
                       const std::optional<QString>& connectionIssue, bool requestSent)
    : Error(message_for_code(code)), m_code(code), m_requestId(requestId), m_isConnectionError(isConnectionError),
      m_connectionIssue(connectionIssue), m_requestSent(requestSent)
{
}

// Saves the thread's current values before changing them, so scopes nest: an inner scope without a
// run id keeps the outer one and changes only the stage. Scopes must end in reverse order on the
// thread that opened them, or the wrong values come back.
OperationScope::OperationScope(const QString& stage, const std::optional<QString>& runId)
    : m_previousRun(t_run), m_previousStage(t_stage)
{
    if (runId)
        t_run = runId;
    else if (!t_run)
        t_run = newRequestId();
    t_stage = stage;
}

OperationScope::~OperationScope()
{
    t_run = m_previousRun;
    t_stage = m_previousStage;
}

QString current_stage() { return t_stage; }

std::optional<QString> current_run() { return t_run; }

// The steps run in order and the first exception ends them, so a refused endpoint prevents all the
// later preparation.
void prepare_generation(const QString& endpoint)
{
    try {
        install_log_sanitizer();
        const QString base = account::require_https_endpoint(endpoint, account::Server::Relay);
        // Must be the same URL that generate() posts to, since the proxy decision is taken for
        // this address.
        const QUrl url(base + QStringLiteral("/v1/ai/generate"));
        prepare_proxy_for_url(url);
        if (url.scheme() == u"https")
            prepare_tls();
        account::stored_update_device_id();
        prepare_outcome_store();
    } catch (...) {
        // Whatever failed here (an endpoint the rule refuses) fails again,
        // and is reported, in the request.
    }
}

// The endpoint is checked first in the initialiser list, so a refused one throws before a session
// is created.
RelayClient::RelayClient(const std::optional<QString>& token, const std::optional<QString>& deviceId,
                         const QString& endpoint)
    : m_endpoint(account::require_https_endpoint(endpoint, account::Server::Relay)), m_token(token), m_deviceId(deviceId),
      m_session(std::make_unique<HttpSession>())
{
    install_log_sanitizer();
}

RelayClient::~RelayClient() = default;

void RelayClient::close() { m_session->close(); }

HeaderList RelayClient::headers() const
{
    // Only an absent override leads to the credential store. An override that is present but empty
    // is not replaced by the stored token and ends as registration_required below.
    std::optional<QString> token = m_token;
    if (!token) {
        try {
            token = account::read_update_token();
        } catch (const account::CredentialStoreError& e) {
            // The keyring would not hand the token out: a new sign-in would
            // end the same way, so the keyring itself is what to fix.
            QO_LOG_WARNING(QStringLiteral("Update token unreadable: ") + QString::fromLatin1(e.typeName()));
            throw RelayError(keyring_code(e.cause()));
        }
    }
    if (!token || token->isEmpty())
        throw RelayError(QStringLiteral("registration_required"));
    if (account::token_unsendable(*token))
        throw RelayError(QStringLiteral("credential_damaged"));
    const QString device = m_deviceId ? *m_deviceId : account::get_update_device_id();
    return {
        {"Authorization", "Bearer " + token->toUtf8()},
        {"X-Quillorbit-Device-ID", device.toUtf8()},
        {"X-Quillorbit-Version", VERSION},
        {"User-Agent", QByteArray("Quillorbit/") + VERSION},
    };
}

// Builds the full headers, so without an override the token is read from the store on each call.
QString RelayClient::connection_scope() const { return scope_id(m_endpoint, headers()); }

// Makes one exchange and fills m_lastDiagnostic. The request id is passed by reference: an id
// created here goes back to send(), which uses it for the reconnect, so both attempts carry the
// same one.
Json RelayClient::attempt(const QString& method, const QString& path, const std::optional<QList<QByteArray>>& body,
                          double timeout, std::optional<QString>& requestId, HttpSession& session,
                          const std::optional<HeaderList>& identity)
{
    // The path is appended to the endpoint as plain text, so this check is what keeps a call under
    // /v1/. A path such as /v1/../x is refused.
    if (!path.startsWith(u"/v1/") || path.contains(u'?') || path.contains(QStringLiteral("..")))
        throw InvalidValueError("Invalid relay path");
    HeaderList headerList = identity ? *identity : headers();
    qint64 payloadSize = 0;
    if (body) {
        for (const QByteArray& piece : *body)
            payloadSize += piece.size();
        // Only requests with a body get an id. A GET without one shows null in the diagnostic and
        // None in the log.
        if (!requestId)
            requestId = newRequestId();
        const std::optional<QString> run = current_run();
        headerList.append({"X-Quillorbit-Run-ID", (run ? *run : *requestId).toUtf8()});
        headerList.append({"X-Quillorbit-Stage", current_stage().toUtf8()});
        headerList.append({"X-Quillorbit-Request-ID", requestId->toUtf8()});
        // Whole seconds, cut off and without the read grace: 59.9 is sent as 59.
        headerList.append({"X-Quillorbit-Timeout", QByteArray::number(qint64(timeout))});
        // A body of exactly the limit still passes. A first attempt refused here has not yet
        // written a diagnostic, so send() logs none for it.
        if (payloadSize > MAX_BODY_BYTES)
            throw RelayError(QStringLiteral("request_too_large"), requestId);
    }

    m_lastDiagnostic = {{"request_id", optionalText(requestId)},
                        {"stage", current_stage().toStdString()},
                        {"http_status", nullptr}};
    QElapsedTimer clock;
    clock.start();
    // A generation waits longer than the time announced to the relay, which leaves room for the
    // relay's own timeout reply to arrive.
    const double readSeconds = path == u"/v1/ai/generate" ? timeout + READ_GRACE_SECONDS : timeout;
    const HttpOutcome outcome =
        body ? session.sendPieces(method.toLatin1(), QUrl(m_endpoint + path), headerList, *body,
                                  CONNECT_TIMEOUT_SECONDS * 1000, qint64(std::ceil(readSeconds * 1000)))
             : session.send(method.toLatin1(), QUrl(m_endpoint + path), headerList, std::nullopt,
                            CONNECT_TIMEOUT_SECONDS * 1000, qint64(std::ceil(readSeconds * 1000)));

    // Every transport failure, and a reply that is not JSON at all.
    auto transportFailure = [&](const TransportFailure& failure) {
        // The diagnostic keeps the technical cause, while the error code chosen below says what is
        // known about delivery. The two can differ: a timeout is recorded as transport_timeout yet
        // may be thrown as outcome_unknown.
        const Json detail = exception_detail(failure);
        const QString issue =
            failure.timeout ? QStringLiteral("transport_timeout") : QStringLiteral("transport_network_error");
        const std::string exception = detail["exception_chain"].empty()
                                          ? std::string("Exception")
                                          : detail["exception_chain"][0]["type"].get<std::string>();
        m_lastDiagnostic["category"] = detail["category"];
        m_lastDiagnostic["exception_chain"] = detail["exception_chain"];
        m_lastDiagnostic["exception"] = exception;
        m_lastDiagnostic["error_code"] = issue.toStdString();
        m_lastDiagnostic["elapsed_ms"] = roundedMs(clock);
        QO_LOG_WARNING(QStringLiteral("Relay transport failed: request_id=%1 exception=%2")
                           .arg(orNone(requestId), QString::fromStdString(exception)));
        // Only a request that may have reached the relay has an unknown outcome.
        const QString code = !body            ? QStringLiteral("service_unavailable")
                             : failure.notSent ? not_sent_code(failure).value_or(QStringLiteral("relay_unreachable"))
                                               : QStringLiteral("outcome_unknown");
        // The connectionLost flag becomes isConnectionError, the first condition for a reconnect
        // in send().
        return RelayError(code, requestId, failure.connectionLost, issue, failure.requestSent);
    };
    // Errors the relay answered with carry neither a connection flag nor a connection issue, so
    // send() does not reconnect and generate() records the code itself.
    auto replyError = [&](const QString& code) {
        m_lastDiagnostic["error_code"] = code.toStdString();
        m_lastDiagnostic["elapsed_ms"] = roundedMs(clock);
        return RelayError(code, requestId);
    };

    if (outcome.failure)
        throw transportFailure(*outcome.failure);
    const HttpReply& reply = *outcome.reply;
    // Set before the body is parsed, so the status is also in the diagnostic of a reply that turns
    // out not to be JSON.
    m_lastDiagnostic["http_status"] = reply.status;
    // The header is copied into the diagnostic only if it is 16 to 32 hex digits with an optional
    // suffix, as in 0123456789abcdef-ICN; otherwise it is left out and the call goes on.
    static const QRegularExpression tracePattern(QStringLiteral("\\A[0-9a-fA-F]{16,32}(?:-[A-Z]{3})?\\z"));
    const QString trace = QString::fromLatin1(reply.header(EDGE_TRACE_HEADER));
    if (!trace.isEmpty() && tracePattern.match(trace).hasMatch())
        m_lastDiagnostic["edge_trace_id"] = trace.toStdString();
    QO_LOG_INFO(QStringLiteral("Relay response: request_id=%1 http_status=%2").arg(orNone(requestId)).arg(reply.status));

    // Parsed before the status is looked at, so an HTML error page from a proxy is handled as a
    // transport failure and not by its status.
    const std::optional<Json> parsed = json::tryParse(reply.body);
    if (!parsed) {
        TransportFailure notJson;
        notJson.chain = {FailureItem{QStringLiteral("JSONDecodeError"), {}, {}, {}}};
        throw transportFailure(notJson);
    }
    if (reply.status != 200) {
        QString code = errorCodeOf(*parsed);
        // A refused sign-in whose code names nothing the clinician can act
        // on is still a refused sign-in: the cure is to sign in again.
        if ((reply.status == 401 || reply.status == 403) && !messages().contains(code) &&
            !code.startsWith(u"provider_http_")) {
            // Logs the relay's code before it is replaced. A 401 without a usable code arrives as
            // service_unavailable, which has no table entry, and is replaced; a 403 with
            // provider_permission has one and keeps it.
            QO_LOG_WARNING(QStringLiteral("Relay refused the sign-in: http_status=%1 error=%2").arg(reply.status).arg(code));
            code = QString::fromLatin1(SIGN_IN_REFUSED);
        }
        throw replyError(code);
    }
    // Callers look up keys in the result, so a 200 reply holding an array or a bare value is an
    // error.
    if (!parsed->is_object())
        throw replyError(QStringLiteral("invalid_response"));
    m_lastDiagnostic["elapsed_ms"] = roundedMs(clock);
    return *parsed;
}

Json RelayClient::request(const QString& method, const QString& path, const std::optional<Json>& body,
                          double timeout, const std::optional<QString>& givenRequestId, const InlineTexts& inlined)
{
    // The null default makes a body without a kind compare unequal, so it does not qualify for the
    // reconnect.
    const bool recoverable = method == u"POST" && path == u"/v1/ai/generate" && body && body->is_object() &&
                             body->value("kind", Json()) == Json("generate");
    std::optional<QList<QByteArray>> bytes;
    if (body)
        bytes = spliceInlined(QList<QByteArray>{json::dumpsBytes(*body, json::DumpOptions{false})}, inlined);
    return send(method, path, bytes, recoverable, timeout, givenRequestId);
}

// Runs the first attempt and, if the rules allow, one more on a fresh session within the same time
// budget. Whichever way the call ends, finish() logs one diagnostic covering it.
Json RelayClient::send(const QString& method, const QString& path, const std::optional<QList<QByteArray>>& body,
                       bool recoverable, double timeout, const std::optional<QString>& givenRequestId,
                       const std::optional<HeaderList>& identity)
{
    QElapsedTimer clock;
    clock.start();
    m_lastDiagnostic = Json::object();
    std::optional<QString> requestId = givenRequestId;

    bool reconnectConsidered = false;
    QString recovery;
    Json firstAttempt;
    auto finish = [&] {
        if (reconnectConsidered) {
            Json attempts = Json::array({firstAttempt});
            // When the time ran out no second attempt was made and m_lastDiagnostic still
            // describes the first, so adding it would list the same attempt twice.
            if (recovery != u"deadline_exhausted")
                attempts.push_back(m_lastDiagnostic);
            Json combined = m_lastDiagnostic;
            combined["connection_attempts"] = attempts;
            combined["connection_recovery"] = recovery.toStdString();
            // Replaces the last attempt's own time with the total over both; the single times
            // remain in connection_attempts.
            combined["elapsed_ms"] = roundedMs(clock);
            m_lastDiagnostic = combined;
        }
        if (!m_lastDiagnostic.empty())
            log_diagnostic(m_lastDiagnostic);
    };

    try {
        Json result = attempt(method, path, body, timeout, requestId, *m_session, identity);
        finish();
        return result;
    } catch (const RelayError& first) {
        // Gives up unless the connection itself failed, the call is a recoverable generation, and
        // either the request had not fully gone out or repeating a sent one is allowed.
        if (!first.isConnectionError() || !recoverable || (first.requestSent() && !m_reconnectAfterSending)) {
            finish();
            throw;
        }
        reconnectConsidered = true;
        firstAttempt = m_lastDiagnostic;
        // Cut to whole seconds of the original budget: with a timeout of 60 and 12.4 seconds used,
        // 47 remain; with 59.3 used the result is 0 and no reconnect is tried.
        const qint64 remaining = qint64(timeout - double(clock.nsecsElapsed()) / 1e9);
        if (remaining < 1) {
            recovery = QStringLiteral("deadline_exhausted");
            finish();
            throw;
        }
        QO_LOG_WARNING(QStringLiteral("Relay connection recovery: request_id=%1 remaining_seconds=%2 same_request_id=true")
                           .arg(orNone(requestId))
                           .arg(remaining));
        // Set in advance so that each failing path below reports it; only a completed second
        // attempt changes it.
        recovery = QStringLiteral("failed");
        // Cleared because the second attempt can throw before it writes its own diagnostic, for
        // instance when the token cannot be read, and the first attempt's data would then appear
        // as the second's.
        m_lastDiagnostic = {{"request_id", optionalText(requestId)},
                            {"stage", current_stage().toStdString()},
                            {"http_status", nullptr}};
        // A fresh connection pool: the old one may hold the broken connection.
        HttpSession fresh;
        try {
            // The remaining seconds take the place of the timeout, so the relay is also told the
            // shorter limit.
            Json result = attempt(method, path, body, double(remaining), requestId, fresh, identity);
            fresh.close();
            recovery = QStringLiteral("succeeded");
            finish();
            return result;
        } catch (const RelayError& second) {
            fresh.close();
            // Covers errors thrown before attempt() reached the transport, which leave no code in
            // the diagnostic.
            if (!m_lastDiagnostic.contains("error_code"))
                m_lastDiagnostic["error_code"] = second.code().toStdString();
            finish();
            // The first attempt may have reached the relay: a reconnect that
            // got nowhere does not make its outcome known.
            if (request_never_sent(second.code()) && !request_never_sent(first.code()))
                throw RelayError(QStringLiteral("outcome_unknown"), second.requestId(), second.isConnectionError(),
                                 second.connectionIssue(), second.requestSent());
            // Otherwise the second error stands, including when neither attempt reached the relay.
            throw;
        } catch (...) {
            fresh.close();
            finish();
            throw;
        }
    } catch (...) {
        // Takes exceptions of the first attempt other than RelayError, such as an invalid path.
        // Errors rethrown by the handler above do not pass through here, so their diagnostic is
        // not logged again.
        finish();
        throw;
    }
}

Json RelayClient::generate(const QString& model, const Json& payload, const QString& kind, double timeout,
                           const std::optional<QString>& givenRequestId, const std::optional<QString>& route,
                           const InlineTexts& inlined)
{
    // Fixed before sending so that the outcome can be recorded under this id even if the error
    // carries none.
    const QString requestId = givenRequestId ? *givenRequestId : newRequestId();
    // The pieces refer to payload and inlined, which stay alive because the call blocks until
    // send() is done.
    const std::optional<QList<QByteArray>> body = generateBody(model, payload, kind, route, inlined);
    const bool recordOutcome = kind == u"generate";
    // One read of the credential store serves the outcome's scope and the request.
    const std::optional<HeaderList> identity =
        recordOutcome ? std::optional<HeaderList>(headers()) : std::nullopt;
    // A missing or unreadable token has already thrown by this point, so those failures are not
    // recorded as connection outcomes.
    const QString scope = recordOutcome ? scope_id(m_endpoint, *identity) : QString();

    // An empty code records success. A failure of the store is only logged, so it cannot replace
    // the reply or the error of the generation itself.
    auto record = [&](const std::optional<QString>& code, const QString& id) {
        try {
            record_result(scope, model, code, id);
        } catch (const std::exception&) {
            QO_LOG_WARNING(QStringLiteral("Connection metadata could not be updated"));
        }
    };

    Json reply;
    try {
        reply = send(QStringLiteral("POST"), QStringLiteral("/v1/ai/generate"), body, kind == u"generate", timeout,
                     requestId, identity);
    } catch (const RelayError& e) {
        // The transport issue is preferred to the code because it is more specific: a timed-out
        // generation is recorded as transport_timeout, not as outcome_unknown.
        if (recordOutcome)
            record(e.connectionIssue() ? e.connectionIssue() : std::optional<QString>(e.code()),
                   e.requestId() ? *e.requestId() : requestId);
        throw;
    }
    auto data = reply.find("data");
    // Thrown before the success is recorded, so a reply without data leaves the stored outcome as
    // it was.
    if (data == reply.end())
        throw MissingKeyError("data");
    if (recordOutcome)
        record(std::nullopt, requestId);
    return *data;
}

// Has no body, so a transport failure reads as service_unavailable and no reconnect is made.
Json RelayClient::capabilities() { return request(QStringLiteral("GET"), QStringLiteral("/v1/capabilities"), std::nullopt, 10); }

Json RelayClient::status(const QString& requestId)
{
    // The canonical form goes into the path, so text with slashes or dots cannot change which
    // resource is asked for.
    const std::optional<QString> id = account::canonical_uuid(requestId);
    if (!id)
        throw InvalidValueError("Invalid request id");
    return request(QStringLiteral("GET"), QStringLiteral("/v1/requests/") + *id, std::nullopt, 10);
}

// Checks only whether a token is stored and sends nothing, so an empty result does not mean that
// the relay is reachable or accepts the token.
QString RelayClient::connection_error(const QString& service)
{
    Q_UNUSED(service); // every relay-backed service needs the same registration
    try {
        const std::optional<QString> token = account::read_update_token();
        if (!token || token->isEmpty())
            return message_for_code(QStringLiteral("registration_required"));
    } catch (const account::UpdateCredentialError& e) {
        return e.message();
    }
    return {};
}

} // namespace qo::relay
