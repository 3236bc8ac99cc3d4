#pragma once
// The program's one client of the account server's API (/v1/account/...):
// sign-in, sign-out, the account profile, the public support contact and the
// administrator self-check. Calls block the calling thread; a window calls
// them off its own thread.
//
// The password of a sign-in travels only in the POST body: it is never
// logged, never put in an error text or on a command line, never stored, and
// the buffers holding it are wiped after the request.

#include "core/account/endpoint_rule.h"
#include "base/errors.h"
#include "utils/json.h"

#include <QString>
#include <memory>
#include <optional>

namespace qo::relay {
class HttpSession;
}

namespace qo::account {

inline constexpr int MEMBER_CONNECT_TIMEOUT_MS = 5000;
inline constexpr int MEMBER_READ_TIMEOUT_MS = 12000;

// The Korean text of an account error code; codes without a row get
// "인증 요청을 처리하지 못했습니다. (<HTTP status>)". Beside the server's
// codes, "credential_damaged": a stored token that cannot be sent; any
// HTTP 429 counts as "too_many_requests".
QString member_message(const QString& code, int httpStatus = 0);

class MemberError : public Error {
public:
    explicit MemberError(const QString& code = QStringLiteral("unavailable"), int httpStatus = 0,
                         bool definitive = false);
    const char* typeName() const override { return "MemberError"; }
    const QString& code() const { return m_code; }
    int httpStatus() const { return m_status; }
    // True when the server refused the credential (HTTP 401 or 403).
    bool definitive() const { return m_definitive; }

private:
    QString m_code;
    int m_status;
    bool m_definitive;
};

// The one rule every window applies: `allowed` true and `status` "administrator".
bool is_administrator(const Json& access);

class MemberClient {
public:
    // The base URL must pass the endpoint rule (its InvalidValueError propagates).
    explicit MemberClient(const QString& endpoint = account_base_url());
    ~MemberClient();
    MemberClient(const MemberClient&) = delete;
    MemberClient& operator=(const MemberClient&) = delete;

    const QString& endpoint() const { return m_endpoint; }
    // The account's web page.
    QString account_page_url() const { return m_endpoint + QStringLiteral("/account"); }

    // One account API call: GET without a payload, POST with it as JSON, to
    // <base>/v1/account<path>. Returns the reply object of a 200 or 201.
    Json request(const QString& path, const std::optional<Json>& payload = std::nullopt,
                 const std::optional<QString>& token = std::nullopt);

    // Signs in and returns the reply (token, update_token, access, and
    // account_profile when the server sent it). Stores both tokens and
    // clears a sign-in requirement of the installation. `password` is wiped
    // (overwritten and emptied) whatever the outcome.
    Json login(const QString& username, QString& password);

    // Signs out: tells the server when a member token is stored, then
    // deletes the member token in every case (the update token stays). A
    // failure of the request is raised after the local sign-out.
    void logout();

    // The administrator record, or an empty mapping (not an administrator).
    // Throws MemberError("unavailable") when the check could not be made.
    Json administrator_access();

    // The status of the access record kept from this process's sign-in while
    // the member token it came with is still stored ("" otherwise).
    static QString kept_access_status();

    void close();

private:
    // request(), also giving the HTTP status of the accepted reply.
    Json exchange(const QString& path, const std::optional<Json>& payload, const std::optional<QString>& token,
                  int* status);

    QString m_endpoint;
    std::unique_ptr<relay::HttpSession> m_session;
};

} // namespace qo::account
