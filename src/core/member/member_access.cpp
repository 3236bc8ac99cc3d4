/*
 * Talks to the account server for sign-in, sign-out and account requests, and keeps the access
 * record of the last sign-in in memory. Requests under the account prefix pass through exchange,
 * which turns an unusable reply into a MemberError; the administrator check sends its own request.
 * Login runs the network exchange first and then stores both tokens and the access record under
 * the lease, after checking that the sign-in state has not moved on. Logout always goes on to the
 * local removal and reports a server failure afterwards.
 */
#include "core/member/member_access.h"

#include "core/account/auth_state.h"
#include "core/account/member_lease.h"
#include "core/account/update_credentials.h"
#include "core/prompts/sync_wake.h"
#include "core/relay/relay_http.h"
#include "utils/logging.h"

#include <QElapsedTimer>
#include <QSysInfo>
#include <QUrl>

#include <algorithm>
#include <exception>
#include <mutex>

namespace qo::account {

namespace {

// exchange puts this prefix before its path, so "/me" becomes "/v1/account/me" after the endpoint.
// The self-access path below is appended to the endpoint directly.
const char* const kAccountPrefix = "/v1/account";
const char* const kSelfAccessPath = "/admin/accounts/self-access";
const char* const kSignInCleanupPending = "로그인 정보 정리가 완료되지 않았습니다. 앱을 다시 실행해 주세요.";

// What this process's sign-in reply said about the account, with the member
// token it came with; it counts only while that token is still the stored one.
struct KeptAccess {
    QString token;
    Json access = Json::object();
};
std::mutex g_keptMutex;
KeptAccess g_kept;

// Anything but an object is stored as an empty one, so later lookups find neither a status nor the
// administrator role.
void keepAccess(const QString& token, const Json& access)
{
    std::lock_guard lock(g_keptMutex);
    g_kept.token = token;
    g_kept.access = access.is_object() ? access : Json::object();
}

void forgetAccess()
{
    std::lock_guard lock(g_keptMutex);
    g_kept = KeptAccess{};
}

// The kept record when the stored member token is still the one it came with.
std::optional<Json> keptAccess()
{
    // The record is copied under the mutex and compared after its release, so the mutex is not
    // held while the stored token is read. A record kept for token A is ignored once token B is
    // stored.
    KeptAccess kept;
    {
        std::lock_guard lock(g_keptMutex);
        kept = g_kept;
    }
    if (kept.token.isEmpty())
        return std::nullopt;
    const auto stored = read_member_token();
    if (!stored || *stored != kept.token)
        return std::nullopt;
    return kept.access;
}

// Overwrites the bytes in place before they are released.
void wipe(QByteArray& bytes)
{
    bytes.fill('\0');
    bytes.clear();
}

void wipe(std::string& text)
{
    std::fill(text.begin(), text.end(), '\0');
    text.clear();
}

void wipe(QString& text)
{
    text.fill(QChar(0));
    text.clear();
}

QString deviceName()
{
    const QString name = QSysInfo::machineHostName().trimmed();
    return name.isEmpty() ? QStringLiteral("Quillorbit PC") : name;
}

QString textMember(const Json& object, const char* key)
{
    const Json& value = json::member(object, key);
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

} // namespace

QString member_message(const QString& code, int httpStatus)
{
    if (code == QLatin1String("invalid_credentials"))
        return QStringLiteral("아이디 또는 비밀번호를 확인하세요.");
    if (code == QLatin1String("too_many_requests"))
        return QStringLiteral("요청이 많습니다. 잠시 후 다시 시도하세요.");
    if (code == QLatin1String("login_required"))
        return QStringLiteral("Quillorbit 계정으로 로그인하세요.");
    if (code == QLatin1String("unavailable"))
        return QStringLiteral("인증 서버에 연결하지 못했습니다. 인터넷 연결을 확인하고 다시 시도하세요.");
    if (code == QLatin1String("credential_damaged"))
        return QStringLiteral("저장된 로그인 정보가 손상되었습니다. 다시 로그인해 주세요.");
    // An unknown code is not shown itself; the user sees only the HTTP status, for instance
    // "(500)".
    return QStringLiteral("인증 요청을 처리하지 못했습니다. (%1)").arg(httpStatus);
}

MemberError::MemberError(const QString& code, int httpStatus, bool definitive)
    : Error(member_message(code, httpStatus)), m_code(code), m_status(httpStatus), m_definitive(definitive)
{
}

// Both members must have the exact type and value: 1 or "true" for allowed does not make an
// administrator.
bool is_administrator(const Json& access)
{
    if (!access.is_object())
        return false;
    const Json& allowed = json::member(access, "allowed");
    const Json& status = json::member(access, "status");
    return allowed.is_boolean() && allowed.get<bool>() && status.is_string() &&
           status.get<std::string>() == "administrator";
}

MemberClient::MemberClient(const QString& endpoint)
    : m_endpoint(require_https_endpoint(endpoint, Server::Account)), m_session(std::make_unique<relay::HttpSession>())
{
}

// Defined here because deleting the session through its unique_ptr needs the complete HttpSession
// type from relay_http.h.
MemberClient::~MemberClient() = default;

void MemberClient::close() { m_session->close(); }

Json MemberClient::request(const QString& path, const std::optional<Json>& payload, const std::optional<QString>& token)
{
    return exchange(path, payload, token, nullptr);
}

// Returns the parsed object for status 200 or 201 and throws otherwise. The status pointer may be
// null and is written only on success.
Json MemberClient::exchange(const QString& path, const std::optional<Json>& payload,
                            const std::optional<QString>& token, int* status)
{
    const QUrl url(m_endpoint + QString::fromLatin1(kAccountPrefix) + path);
    relay::HeaderList headers{{"Accept", "application/json"},
                              {"x-quillorbit-device-id", get_update_device_id().toUtf8()}};
    if (token) {
        // A stored token that cannot go into a header is damaged: nothing is
        // sent, and the cure is a new sign-in.
        if (token_unsendable(*token))
            throw MemberError(QStringLiteral("credential_damaged"));
        headers.append({"Authorization", "Bearer " + token->toUtf8()});
    }
    std::optional<QByteArray> body;
    if (payload)
        body = json::dumpsBytes(*payload, json::compact(false));
    // The payload decides the method: with one the request is a POST with a JSON body, without one
    // a GET with no body.
    relay::HttpOutcome outcome = m_session->send(payload ? "POST" : "GET", url, headers, body,
                                                 MEMBER_CONNECT_TIMEOUT_MS, MEMBER_READ_TIMEOUT_MS);
    // The body may hold the sign-in password, so it is overwritten before the checks below, which
    // can throw.
    if (body)
        wipe(*body);
    if (!outcome.reply)
        throw MemberError();
    const relay::HttpReply& reply = *outcome.reply;
    // Throttled, whatever the body says (a proxy's page, another code): the
    // answer is to wait.
    if (reply.status == 429)
        throw MemberError(QStringLiteral("too_many_requests"), reply.status);
    // The body is parsed before the status is judged, so an HTML page sent with status 401 throws
    // the default error and not one built from that 401.
    const auto parsed = json::tryParse(reply.body);
    if (!parsed || !parsed->is_object())
        throw MemberError();
    if (reply.status == 200 || reply.status == 201) {
        if (status)
            *status = reply.status;
        return *parsed;
    }
    // The code comes from "error", then "status", then the fallback. A 403 with only status
    // "app_session_required" gives that code and, like every 401 or 403 reaching this point, is
    // marked definitive.
    QString code = textMember(*parsed, "error");
    if (code.isEmpty())
        code = textMember(*parsed, "status");
    if (code.isEmpty())
        code = QStringLiteral("unavailable");
    throw MemberError(code, reply.status, reply.status == 401 || reply.status == 403);
}

Json MemberClient::login(const QString& username, QString& password)
{
    // Clears the caller's own string on every way out, including exceptions. It stands first so
    // that a failure in read_state is covered too.
    struct Wipe {
        QString& text;
        ~Wipe() { wipe(text); }
    } wipePassword{password};

    // This state is compared again after the network exchange, so it has to be read before the
    // request starts.
    const AuthState state = read_state();
    if (state.cleanup_pending)
        throw AuthLifecycleError(kSignInCleanupPending);

    Json payload = Json::object();
    payload["username"] = username.toStdString();
    payload["password"] = password.toStdString();
    payload["client"] = "app";
    payload["include_profile"] = true;
    payload["device_id"] = get_update_device_id().toStdString();
    payload["device_name"] = deviceName().toStdString();
    payload["update_token"] = read_update_token().value_or(QString()).toStdString();

    QElapsedTimer clock;
    clock.start();
    Json reply;
    int status = 0;
    try {
        reply = exchange(QStringLiteral("/login"), payload, std::nullopt, &status);
    } catch (...) {
        // get_ref reaches the string inside the JSON object, so the payload's password is
        // overwritten itself and not a copy. The same is done after a successful exchange.
        wipe(payload["password"].get_ref<std::string&>());
        throw;
    }
    wipe(payload["password"].get_ref<std::string&>());
    // Splits the timing: 900 ms here and 950 ms at the event give server_ms 900 and local_ms 50.
    const qint64 serverMs = clock.elapsed();

    const QString token = textMember(reply, "token").trimmed();
    const QString updateToken = textMember(reply, "update_token").trimmed();
    // The server answered, with tokens no request could carry: that is what
    // the user is told, not that the server was unreachable.
    if (token.isEmpty() || token_unsendable(token) || token_unsendable(updateToken))
        throw MemberError(QStringLiteral("invalid_token"), status);
    const Json& access = json::member(reply, "access");
    {
        // The lease was not held during the exchange, so the generation is checked before anything
        // is stored. complete_login follows both saves, so a save that throws leaves the sign-in
        // uncompleted.
        auto lease = lease_lock();
        assert_generation(state);
        save_update_token(updateToken);
        save_member_token(token);
        complete_login(state);
        keepAccess(token, access);
    }
    prompts::wake_sync();
    QO_RUNTIME_EVENT((Json{{"event", "login_completed"},
                           {"server_ms", serverMs},
                           {"local_ms", clock.elapsed() - serverMs}}));
    return reply;
}

void MemberClient::logout()
{
    // Holds a server failure until the local sign-out is done; it is rethrown at the very end, so
    // a caller can get an exception although the token is already removed.
    std::exception_ptr failure;
    {
        // Held across the request and the deletion, so a login in between cannot store a new token
        // that this call would then delete.
        auto lease = lease_lock();
        try {
            if (const auto token = read_member_token())
                request(QStringLiteral("/logout"), Json::object(), *token);
        } catch (const MemberError& e) {
            // The server had already ended the session, or a damaged token
            // could not reach it: the local sign-out is all there is to do.
            if (!(e.definitive() && e.code() == QLatin1String("login_required"))
                && e.code() != QLatin1String("credential_damaged"))
                failure = std::current_exception();
        } catch (...) {
            failure = std::current_exception();
        }
        // Dropped before the token, so the kept access is gone even if the deletion throws.
        forgetAccess();
        delete_member_token();
    }
    prompts::wake_sync();
    if (failure)
        std::rethrow_exception(failure);
}

Json MemberClient::administrator_access()
{
    // A blocked state yields an empty record without any request.
    if (blocked())
        return Json::object();
    if (const auto adminToken = read_update_admin_token()) {
        const QUrl url(m_endpoint + QString::fromLatin1(kSelfAccessPath));
        const relay::HttpOutcome outcome =
            m_session->send("GET", url, {{"Authorization", "Bearer " + adminToken->toUtf8()}}, std::nullopt,
                            MEMBER_CONNECT_TIMEOUT_MS, MEMBER_READ_TIMEOUT_MS);
        if (!outcome.reply)
            throw MemberError();
        const int status = outcome.reply->status;
        // Throttling and server errors say nothing about the role, so they throw instead of
        // reading as "not an administrator". A 503 throws, while a 403 falls through to the kept
        // sign-in record.
        if (status == 429 || status >= 500)
            throw MemberError();
        if (status == 200) {
            const auto parsed = json::tryParse(outcome.reply->body);
            if (!parsed || !parsed->is_object())
                throw MemberError();
            if (is_administrator(*parsed))
                return *parsed;
        }
    }
    // A kept record that is not an administrator's becomes an empty object; its status is
    // available through kept_access_status.
    const auto kept = keptAccess();
    return kept && is_administrator(*kept) ? *kept : Json::object();
}

// Empty when no record matches the stored token or the record has no text status;
// read_account_snapshot then shows "member".
QString MemberClient::kept_access_status()
{
    const auto kept = keptAccess();
    return kept ? textMember(*kept, "status") : QString();
}

} // namespace qo::account
