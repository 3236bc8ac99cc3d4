/*
 * Turns transport failures into small JSON records and limits such records to known fields and
 * values before they are logged. exception_detail reduces a failure chain to one category plus a
 * list of types and error numbers. safe_diagnostic copies into a new object only what passes its
 * checks, and the logging functions go through it. diagnostic_lines renders a record as Korean
 * text for reading. The label and category tables serve several of these steps, so a new name has
 * to be entered there to survive the filter. The tables are built once and never change.
 */
#include "core/relay/transport_diagnostics.h"

#include "utils/logging.h"

#include <QRegularExpression>
#include <QSet>

#include <cerrno>
#include <mutex>

namespace qo::relay {

namespace {

constexpr int kMaxChainItems = 12;
constexpr int kMaxAttempts = 2;

const QRegularExpression& requestIdPattern()
{
    // \A and \z tie the match to the whole text; with $ a trailing newline would still pass.
    static const QRegularExpression re(
        QStringLiteral("\\A[0-9a-fA-F]{8}(?:-[0-9a-fA-F]{4}){3}-[0-9a-fA-F]{12}\\z"));
    return re;
}

const QRegularExpression& edgeTracePattern()
{
    // Accepts 16 to 32 hex digits, optionally followed by a hyphen and three capitals:
    // "0123456789abcdef-ABC" passes, "0123456789abcdef-abc" does not.
    static const QRegularExpression re(QStringLiteral("\\A[0-9a-fA-F]{16,32}(?:-[A-Z]{3})?\\z"));
    return re;
}

const QRegularExpression& providerCodePattern()
{
    // Covers a family of codes too large to list: "provider_http_429" and
    // "provider_http_500_image" pass, "provider_http_600" does not.
    static const QRegularExpression re(QStringLiteral("\\Aprovider_http_[1-5][0-9]{2}(?:_location|_image)?\\z"));
    return re;
}

const QSet<QString>& stages()
{
    static const QSet<QString> s = {"capture", "prepare", "registration", "save", "document", "search", "generate"};
    return s;
}

const QSet<QString>& errorCodes()
{
    // A code absent from this set and from the provider pattern is logged as "unknown_error", so
    // new codes have to be added here to stay readable in the log.
    static const QSet<QString> s = {
        "transport_timeout", "transport_network_error", "invalid_response", "outcome_unknown",
        "request_in_progress", "result_not_retained", "request_conflict", "too_many_requests",
        "request_too_large", "service_unavailable", "registration_required", "service_disabled",
        "provider_not_configured", "provider_auth", "provider_permission", "provider_error", "provider_busy",
        "provider_transient", "provider_model_unavailable", "provider_retention_restricted", "model_not_allowed",
        "model_search_disabled", "model_option_not_supported", "hospital_search_disabled",
        "hospital_context_too_large", "hospital_context_check_failed", "hospital_option_not_supported",
        "worker_timeout", "worker_exit"};
    return s;
}

const QSet<QString>& recoveries()
{
    static const QSet<QString> s = {"succeeded", "failed", "deadline_exhausted"};
    return s;
}

bool isInteger(const Json& v) { return v.is_number_integer(); } // booleans are their own JSON type

bool textMatches(const Json& v, const QRegularExpression& re)
{
    return v.is_string() && re.match(QString::fromStdString(v.get<std::string>())).hasMatch();
}

bool textIn(const Json& v, const QSet<QString>& set)
{
    return v.is_string() && set.contains(QString::fromStdString(v.get<std::string>()));
}

// Whether a JSON value counts as set: false for null, false, zero, and an
// empty text, list or mapping; true otherwise.
bool truthy(const Json& v)
{
    if (v.is_null())
        return false;
    if (v.is_boolean())
        return v.get<bool>();
    if (v.is_number())
        return v.get<double>() != 0.0;
    if (v.is_string())
        return !v.get_ref<const std::string&>().empty();
    if (v.is_array() || v.is_object())
        return !v.empty();
    return true;
}

// `item` must be a JSON object, since value() throws on other types; safe_diagnostic checks this
// before calling.
Json safeChainItem(const Json& item)
{
    Json out = Json::object();
    const Json type = item.value("type", Json());
    // An unknown type is renamed rather than dropped, so the chain keeps its length and order.
    // "Exception" itself is not in the list and maps to itself, so filtering twice gives the same
    // result.
    out["type"] = textIn(type, QSet<QString>(failure_type_labels().begin(), failure_type_labels().end()))
                      ? type
                      : Json("Exception");
    for (const char* key : {"errno", "winerror", "verify_code"}) {
        auto it = item.find(key);
        // Only integers pass; a number written as text is left out, so no free text gets through
        // these keys.
        if (it != item.end() && isInteger(*it))
            out[key] = *it;
    }
    return out;
}

// The empty result for an unknown name doubles as the membership test in safe_diagnostic and as
// the signal in diagnostic_lines to try the error code.
QString categoryLabel(const QString& category)
{
    for (const auto& [name, label] : failure_categories())
        if (name == category)
            return label;
    return {};
}

QString numberText(const Json& v)
{
    if (v.is_number_integer())
        return QString::number(v.get<qint64>());
    if (v.is_number())
        return QString::fromStdString(json::formatDouble(v.get<double>()));
    if (v.is_string())
        return QString::fromStdString(v.get<std::string>());
    return QString::fromStdString(v.dump());
}

// Gives the log hook a function of one argument; a default argument is lost when the address of
// safe_diagnostic itself is taken.
Json sanitizeForLog(const Json& diagnostic) { return safe_diagnostic(diagnostic); }

} // namespace

const QStringList& failure_type_labels()
{
    static const QStringList labels = {
        // the HTTP layer
        "ConnectionError", "ConnectTimeout", "ReadTimeout", "Timeout", "ProxyError", "SSLError",
        "ChunkedEncodingError", "ContentDecodingError", "InvalidHeader", "TooManyRedirects",
        // the connection pool
        "NewConnectionError", "NameResolutionError", "ProtocolError", "MaxRetryError", "ConnectTimeoutError",
        "ReadTimeoutError", "IncompleteRead", "RemoteDisconnected",
        // sockets and the operating system
        "OSError", "TimeoutError", "ConnectionRefusedError", "ConnectionResetError", "ConnectionAbortedError",
        "BrokenPipeError",
        // TLS
        "SSLCertVerificationError", "SSLZeroReturnError", "SSLEOFError",
        // the JSON reader
        "JSONDecodeError"};
    return labels;
}

const QList<QPair<QString, QString>>& failure_categories()
{
    // Each pair holds the stored name and the text shown for it. The order here decides nothing;
    // precedence lies in exception_detail. A category produced there but absent here would be
    // dropped by safe_diagnostic.
    static const QList<QPair<QString, QString>> categories = {
        {"tls_certificate", "TLS 인증서 확인 실패"},
        {"dns", "DNS 이름 확인 실패"},
        {"proxy_connection", "프록시 연결 오류"},
        {"connection_reset", "연결 끊김"},
        {"connection_refused", "연결 거부"},
        {"connection_aborted", "연결 중단"},
        {"connect_timeout", "연결 시간 초과"},
        {"read_timeout", "응답 대기 시간 초과"},
        {"timeout", "시간 초과"},
        {"tls", "TLS 연결 오류"},
        {"connection", "연결 오류"},
        {"transport", "통신 오류"},
    };
    return categories;
}

// Collects the types and numbers of the chain into sets first and classifies afterwards, so the
// category does not depend on where in the chain the telling item stands. An empty chain gives
// "transport" and an empty list.
Json exception_detail(const TransportFailure& failure)
{
    Json chain = Json::array();
    QSet<QString> types;
    QSet<int> errnos;
    QSet<int> winerrors;
    bool verifyFailure = false;
    const QStringList& labels = failure_type_labels();
    for (const FailureItem& item : failure.chain) {
        // Items past the twelfth are neither recorded nor considered for the category.
        if (chain.size() >= kMaxChainItems)
            break;
        Json out = {{"type", labels.contains(item.type) ? item.type.toStdString() : std::string("Exception")}};
        if (item.errnoValue) {
            out["errno"] = *item.errnoValue;
            errnos.insert(*item.errnoValue);
        }
        if (item.winerror) {
            out["winerror"] = *item.winerror;
            winerrors.insert(*item.winerror);
        }
        if (item.verifyCode) {
            out["verify_code"] = *item.verifyCode;
            // The presence of a verify code is enough, whatever its value.
            verifyFailure = true;
        }
        // Keeps the original name, while the record gets "Exception" for an unlisted one.
        types.insert(item.type);
        chain.push_back(std::move(out));
    }
    auto any = [&](std::initializer_list<const char*> names) {
        for (const char* n : names)
            if (types.contains(QString::fromLatin1(n)))
                return true;
        return false;
    };
    // Either number is enough: the first is looked up among the errno values, the second among the
    // Windows error codes.
    const auto number = [&](int err, int win) { return errnos.contains(err) || winerrors.contains(win); };

    QString category = QStringLiteral("transport");
    // The tests run from specific to general, and the first match wins. A chain of
    // ConnectionError, MaxRetryError and NameResolutionError gives "dns", although the last branch
    // would match it too. ProxyError with ConnectionRefusedError gives "proxy_connection", which
    // not_sent_code needs to send the user to the proxy settings. Moving a general branch up would
    // hide the precise cause.
    if (verifyFailure || any({"SSLCertVerificationError"}))
        category = QStringLiteral("tls_certificate");
    else if (any({"NameResolutionError"}))
        category = QStringLiteral("dns");
    else if (any({"ProxyError"}))
        category = QStringLiteral("proxy_connection");
    else if (any({"BrokenPipeError", "RemoteDisconnected", "ConnectionResetError"}) || number(ECONNRESET, 10054) ||
             errnos.contains(EPIPE))
        category = QStringLiteral("connection_reset");
    else if (any({"ConnectionRefusedError"}) || number(ECONNREFUSED, 10061))
        category = QStringLiteral("connection_refused");
    else if (any({"ConnectionAbortedError"}) || number(ECONNABORTED, 10053))
        category = QStringLiteral("connection_aborted");
    else if (any({"ConnectTimeout", "ConnectTimeoutError"}))
        category = QStringLiteral("connect_timeout");
    else if (any({"ReadTimeout", "ReadTimeoutError"}))
        category = QStringLiteral("read_timeout");
    else if (any({"Timeout", "TimeoutError"}) || number(ETIMEDOUT, 10060))
        category = QStringLiteral("timeout");
    else if (any({"SSLError", "SSLZeroReturnError", "SSLEOFError"}))
        category = QStringLiteral("tls");
    else if (any({"ConnectionError", "NewConnectionError", "MaxRetryError"}))
        category = QStringLiteral("connection");
    return {{"category", category.toStdString()}, {"exception_chain", chain}};
}

// Works as an allowlist: the result starts empty, and a key not handled below is dropped without
// notice. Passing a result through again leaves it unchanged, so filtering both here and in the
// log hook does no harm. A value that is not an object gives an empty object.
Json safe_diagnostic(const Json& value, bool nested)
{
    Json out = Json::object();
    if (!value.is_object())
        return out;
    auto field = [&](const char* key) -> const Json* {
        auto it = value.find(key);
        return it == value.end() ? nullptr : &*it;
    };
    for (const char* key : {"http_status", "elapsed_ms", "worker_exit_code"})
        if (const Json* v = field(key); v && isInteger(*v))
            out[key] = *v;
    if (const Json* v = field("request_id"); v && textMatches(*v, requestIdPattern()))
        out["request_id"] = *v;
    if (const Json* v = field("edge_trace_id"); v && textMatches(*v, edgeTracePattern()))
        out["edge_trace_id"] = *v;
    if (const Json* v = field("stage"); v && textIn(*v, stages()))
        out["stage"] = *v;
    if (const Json* v = field("category"); v && v->is_string() && !categoryLabel(QString::fromStdString(v->get<std::string>())).isEmpty())
        out["category"] = *v;
    if (const Json* v = field("exception"); v && v->is_string() &&
                                            failure_type_labels().contains(QString::fromStdString(v->get<std::string>())))
        out["exception"] = *v;
    // Null, empty, false and zero mean that there was no error, and the key is left out. Any other
    // unrecognised value becomes "unknown_error", so the fact of an error survives and
    // log_diagnostic still picks the error level.
    if (const Json* v = field("error_code"); v && truthy(*v)) {
        if (textIn(*v, errorCodes()) || textMatches(*v, providerCodePattern()))
            out["error_code"] = *v;
        else
            out["error_code"] = "unknown_error";
    }
    if (const Json* v = field("exception_chain"); v && v->is_array()) {
        Json chain = Json::array();
        int taken = 0;
        for (const Json& item : *v) {
            // Counts every entry looked at, non-objects too, so a long list of unusable entries
            // also stops after twelve.
            if (taken++ >= kMaxChainItems)
                break;
            if (item.is_object())
                chain.push_back(safeChainItem(item));
        }
        out["exception_chain"] = chain;
    }
    if (const Json* v = field("connection_recovery"); v && textIn(*v, recoveries()))
        out["connection_recovery"] = *v;
    // Attempts are filtered by this same function with `nested` set, which ignores any attempts
    // inside them and so limits the recursion to one level.
    if (!nested) {
        if (const Json* v = field("connection_attempts"); v && v->is_array()) {
            Json attempts = Json::array();
            for (const Json& attempt : *v) {
                if (attempts.size() >= kMaxAttempts)
                    break;
                // An attempt that is not an object becomes an empty one and still takes a place,
                // so the second attempt stays second.
                attempts.push_back(safe_diagnostic(attempt, true));
            }
            out["connection_attempts"] = attempts;
        }
    }
    return out;
}

QString diagnostic_message(const Json& diagnostic)
{
    return QStringLiteral("Relay diagnostic: ") + QString::fromStdString(json::dumps(safe_diagnostic(diagnostic)));
}

void install_log_sanitizer()
{
    static std::once_flag once;
    // call_once lets several threads log their first diagnostic together while the hook is set a
    // single time.
    std::call_once(once, [] { log::set_diagnostic_sanitizer(&sanitizeForLog); });
}

void log_diagnostic(const Json& diagnostic)
{
    // Comes first so that the hook is in place before the record reaches the logger.
    install_log_sanitizer();
    const Json safe = safe_diagnostic(diagnostic);
    // Only the record's own error code raises the level; one inside an attempt does not.
    QO_LOG_DIAGNOSTIC(safe.contains("error_code") ? log::Level::Error : log::Level::Info, safe);
}

// Writes one summary line per attempt, followed by its causes and trace id when present, and the
// recovery result last. It does no filtering: an error code it has no label for is shown as it
// stands.
QStringList diagnostic_lines(const Json& diagnostic)
{
    QStringList lines;
    if (!diagnostic.is_object())
        return lines;
    Json attempts = diagnostic.value("connection_attempts", Json());
    // A record without attempts is treated as its own single attempt, so both shapes share the
    // loop below.
    if (!attempts.is_array() || attempts.empty())
        attempts = Json::array({diagnostic});
    int n = 0;
    for (const Json& attempt : attempts) {
        // Counted before the type check, so a skipped entry leaves a gap and the shown numbers
        // match the positions in the record.
        ++n;
        if (!attempt.is_object())
            continue;
        // Falls back from the category label to the error code, and then to the words for a
        // received response when neither is there.
        QString summary = categoryLabel(json::stringValue(attempt, "category"));
        if (summary.isEmpty())
            summary = json::stringValue(attempt, "error_code");
        if (summary.isEmpty())
            summary = QStringLiteral("응답 수신");
        const Json status = attempt.value("http_status", Json());
        const QString http = status.is_number() && status.get<double>() != 0 ? numberText(status) : QStringLiteral("-");
        const Json elapsed = attempt.value("elapsed_ms", Json());
        const QString ms = elapsed.is_number() ? numberText(elapsed) : QStringLiteral("-");
        // The three texts go into one arg call so that a percent sign inside one of them is not
        // taken for a placeholder. A read timeout without a status reads "통신 1: 응답 대기 시간 초과 · HTTP
        // - · 65012ms".
        lines << QStringLiteral("통신 %1: %2 · HTTP %3 · %4ms").arg(n).arg(summary, http, ms);

        const Json chain = attempt.value("exception_chain", Json());
        if (chain.is_array() && !chain.empty()) {
            QStringList items;
            for (const Json& item : chain) {
                if (!item.is_object())
                    continue;
                QString text = json::stringValue(item, "type", QStringLiteral("Exception"));
                QStringList numbers;
                for (const char* key : {"errno", "winerror", "verify_code"})
                    if (item.contains(key) && item[key].is_number())
                        numbers << QString::fromLatin1(key) + u'=' + numberText(item[key]);
                // Numbers follow the type in brackets, as in "ConnectionResetError (errno=104)"; a
                // type without numbers stands alone.
                if (!numbers.isEmpty())
                    text += QStringLiteral(" (") + numbers.join(QStringLiteral(", ")) + u')';
                items << text;
            }
            lines << QStringLiteral("원인: ") + items.join(QStringLiteral(" → "));
        }
        const QString trace = json::stringValue(attempt, "edge_trace_id");
        if (!trace.isEmpty())
            lines << QStringLiteral("엣지 네트워크 추적 ID: ") + trace;
    }
    // Read from the whole record, not from an attempt, because it tells how the attempts ended
    // together. A value other than the three known ones is shown unchanged.
    if (diagnostic.contains("connection_recovery")) {
        const QString recovery = diagnostic["connection_recovery"].is_string()
                                     ? QString::fromStdString(diagnostic["connection_recovery"].get<std::string>())
                                     : numberText(diagnostic["connection_recovery"]);
        QString text = recovery;
        if (recovery == u"succeeded")
            text = QStringLiteral("성공");
        else if (recovery == u"failed")
            text = QStringLiteral("실패");
        else if (recovery == u"deadline_exhausted")
            text = QStringLiteral("남은 시간 부족");
        lines << QStringLiteral("동일 요청 연결 복구: ") + text;
    }
    return lines;
}

} // namespace qo::relay
