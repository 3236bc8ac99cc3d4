#pragma once
// Synchronization of the personal prompt store with the account server:
// the client of the prompt endpoints, one pass (`sync_once`), the schedule,
// the failure bookkeeping and the tray's monitor thread.
//
// Everything is driven by the store's own durable sync record: a save marks
// it dirty and wakes the monitor, which uploads at once; otherwise the
// server is asked at most once a day, with retries after 60, 300 and
// 1,800 seconds. Every pass holds the store's cross-process lease and no
// store transaction spans a request.

#include "base/errors.h"
#include "core/prompts/prompt_profiles.h"
#include "core/prompts/sync_wake.h"
#include "utils/json.h"

#include <QByteArray>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace qo::relay {
class HttpSession;
}

namespace qo::prompts {

// A request to the update and account server failed. Authentication
// failures block scheduled synchronization; the rest are retried.
QO_DECLARE_ERROR(UpdateError, Error);
QO_DECLARE_ERROR(UpdateAuthError, UpdateError);
// Transport, status and answer-format failures: always retryable.
QO_DECLARE_ERROR(PromptSyncError, UpdateError);
// No answer came from the prompt server: the request was not sent (what()
// says what stopped it and what to do) or no answer reached this PC.
QO_DECLARE_ERROR(PromptServerUnreachable, PromptSyncError);
// The server answered 409.
QO_DECLARE_ERROR(PromptServerConflict, PromptConflict);

inline constexpr double SYNC_DAY_SECONDS = 86400;
inline constexpr int SYNC_CONNECT_TIMEOUT_MS = 5000;
inline constexpr int SYNC_READ_TIMEOUT_MS = 15000;
// Larger prompt answers are refused before they are parsed.
inline constexpr qsizetype MAX_SYNC_ANSWER_BYTES = 16 * 1024 * 1024;
// The retry delays after the first three consecutive failures.
double sync_retry_delay(int failureCount);

// Path parameters: everything but letters, digits and _ . - ~ percent-encoded.
QByteArray encode_path_parameter(const QString& value);

// Seconds since the epoch.
double sync_now();

class PromptSyncClient {
public:
    // `token` defaults to the member token read now; without one:
    // UpdateAuthError "개인 프롬프트 동기화에는 회원 로그인이 필요합니다.".
    PromptSyncClient(const QString& baseUrl, const QString& version,
                     const std::optional<QString>& token = std::nullopt);
    ~PromptSyncClient();
    PromptSyncClient(const PromptSyncClient&) = delete;
    PromptSyncClient& operator=(const PromptSyncClient&) = delete;

    const QString& base_url() const { return m_baseUrl; }
    const QString& version() const { return m_version; }
    const QString& token() const { return m_token; }
    bool supports_server_versions() const { return true; }
    // The binding once set (null until then); sent as the account header.
    Json identity;

    // One request. `path` names the prompt paths with the /v1/prompts/
    // prefix (sent as /v2/prompts/); other paths go as they are. Returns the
    // answer object of a 200 or 201.
    Json request(const QByteArray& method, const QString& path, const std::optional<Json>& body = std::nullopt);

private:
    QString m_baseUrl;
    QString m_version;
    QString m_token;
    std::unique_ptr<relay::HttpSession> m_session;
};

// A client on the update server of the settings; with `identity`, that
// binding is asserted and must be for this token and server.
std::unique_ptr<PromptSyncClient> client_from_config(const QString& version, const Json& identity = Json());

// The current binding for the client's server, binding the account the
// server names when there is none; set on the client and returned.
Json ensure_identity(PromptSyncClient& client);

// Fetches the official entry and lets the store accept it.
void check_official(PromptProfiles& store, PromptSyncClient& client);

// "upload", "check" or "" for the sync record of `snapshot`.
QString scheduled_action(const Json& snapshot, double now, bool startup);

// One pass; `receive` looks for server changes. Returns when another
// process holds the lease. Failures are recorded in the store and raised.
void sync_once(PromptProfiles& store, PromptSyncClient& client, bool receive,
               std::optional<double> now = std::nullopt);

using SyncNotify = std::function<void(const QString& title, const QString& message)>;

// The administrator inbox: announces rows of /admin/prompts/changes not seen before.
void notify_admin_changes(PromptProfiles& store, const QString& baseUrl, const SyncNotify& notify);

// The applied lifecycle of the server after the store's generation.
void apply_server_lifecycle(PromptProfiles& store, PromptSyncClient& client);

// The monitor thread "QuillorbitPromptSync" of the tray.
class PromptSyncMonitor {
public:
    PromptSyncMonitor(QString version, SyncNotify notify);
    ~PromptSyncMonitor();
    void start();
    // Asks the thread to end and joins it within the time limit; false when it did not end.
    bool stop(int timeoutMs);
    bool running() const { return m_thread.joinable(); }

private:
    void run();
    // Waits for a wake, the stop, the deadline or the snapshot's schedule.
    void waitTurn(qint64 wakeStart, std::optional<double> deadline, const Json& snapshot);

    QString m_version;
    SyncNotify m_notify;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_finished{false};
    std::thread m_thread;
};

} // namespace qo::prompts
