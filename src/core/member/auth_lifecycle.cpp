/*
 * Ends the installation's sign-in and asks its running application to quit, reporting both as exit
 * codes. A reset removes the member token under the lease and contacts the account server only
 * afterwards, so the local clean-up does not wait for the network. The prepare role runs the same
 * reset when the stored state is pending or unreadable. The exit request goes through a
 * replaceable link shared under a mutex, and runs on its own thread so the caller waits no longer
 * than its time limit.
 */
#include "core/member/auth_lifecycle.h"

#include "core/account/auth_state.h"
#include "core/account/endpoint_rule.h"
#include "core/account/member_lease.h"
#include "core/account/update_credentials.h"
#include "base/durable_file.h"
#include "core/relay/relay_http.h"
#include "platform/process_query.h"
#include "utils/app_identity.h"
#include "utils/json.h"
#include "utils/logging.h"
#include "utils/paths.h"
#include "utils/single_instance.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

namespace qo::account {

namespace {

constexpr int kLogoutConnectMs = 2000;
constexpr int kLogoutReadMs = 3000;
constexpr qint64 kMaxPidFileBytes = 4096;

const char* const kMemberReadFailed = "회원 인증을 읽지 못했습니다.";

void writeResult(const Json& result)
{
    // The installer reads it once; a failure to write it must not change the exit code.
    const QString base = paths::get_base_dir();
    const QString path = QDir(base).filePath(QString::fromLatin1(AUTH_RESET_RESULT_FILE));
    try {
        durable::write_file(path, json::dumpsBytes(result, json::compact(false)), durable::Place{base});
    } catch (const durable::WriteError& e) {
        QO_LOG_WARNING(QStringLiteral("Sign-in reset result could not be written: %1").arg(e.message()));
    }
}

// Takes the token as an argument because the stored copy is already deleted by now. Only status
// 200 counts as confirmed; any other status, a lost connection or an exception gives
// remote_unconfirmed and never fails the reset.
QString remoteLogout(const QString& token, const QString& deviceId)
{
    try {
        const QString base = require_https_endpoint(account_base_url(), Server::Account);
        relay::HttpSession session;
        const relay::HttpOutcome outcome =
            session.send("POST", QUrl(base + QStringLiteral("/v1/account/logout")),
                         {{"Accept", "application/json"},
                          {"Authorization", "Bearer " + token.toUtf8()},
                          {"x-quillorbit-device-id", deviceId.toUtf8()}},
                         QByteArray("{}"), kLogoutConnectMs, kLogoutReadMs);
        if (outcome.reply && outcome.reply->status == 200)
            return QStringLiteral("remote_confirmed");
    } catch (const std::exception& e) {
        QO_LOG_WARNING(QStringLiteral("Remote sign-out was not sent: %1").arg(log::describe_exception(e)));
    }
    return QStringLiteral("remote_unconfirmed");
}

// Finds the tray of this base directory by its instance lock and PID file.
class InstanceLockLink : public RunningAppLink {
public:
    std::optional<qint64> tray_pid() override
    {
        const QString base = paths::get_base_dir();
        // The lock is checked before the PID file, so a file left behind by an ended process is
        // not followed. Once the lock is held, an unreadable file is an error rather than "not
        // running", and the exit request then returns 1.
        if (!instance::single_instance_lock_held(base))
            return std::nullopt;
        const QString path = QDir(base).filePath(QString::fromLatin1(identity::PID_FILENAME));
        QByteArray text;
        try {
            // A regular file only: a FIFO there would block the sign-out for good.
            text = durable::read_regular_file(path, kMaxPidFileBytes);
        } catch (const durable::ReadError&) {
            throw OsError(QStringLiteral("PID file unreadable"));
        }
        // The line may stand anywhere in the file and may end in CR LF: "PID: 4321" gives 4321.
        // Ten digits at most keep the number within qint64.
        static const QRegularExpression pidLine(QStringLiteral("^PID: (\\d{1,10})\\r?$"),
                                                QRegularExpression::MultilineOption);
        const auto match = pidLine.match(QString::fromUtf8(text));
        if (!match.hasMatch())
            throw OsError(QStringLiteral("PID file unreadable"));
        return match.captured(1).toLongLong();
    }

    bool quit(qint64 pid) override { return platform::request_process_exit(pid); }
};

// Guards g_link. A null g_link means the default link has yet to be created, which currentLink
// does on the next use.
std::mutex g_linkMutex;
std::shared_ptr<RunningAppLink> g_link;

std::shared_ptr<RunningAppLink> currentLink()
{
    std::lock_guard lock(g_linkMutex);
    if (!g_link)
        g_link = std::make_shared<InstanceLockLink>();
    return g_link;
}

int requestExitAttempt(const std::shared_ptr<RunningAppLink>& link, const QString& expected)
{
    try {
        const auto pid = link->tray_pid();
        if (!pid)
            return 0; // nothing is running
        // A process id alone does not show which program it belongs to, so the executable path is
        // compared before quit is called. A process whose path cannot be determined is refused as
        // well.
        const auto image = platform::process_executable_path(*pid);
        if (!image || QFileInfo(*image).absoluteFilePath() != expected) {
            QO_LOG_WARNING(QStringLiteral("The running application belongs to another installation"));
            return 1;
        }
        return link->quit(*pid) ? 0 : 1;
    } catch (const std::exception& e) {
        QO_LOG_WARNING(QStringLiteral("Exit request failed: %1").arg(log::describe_exception(e)));
        return 1;
    }
}

} // namespace

QString reset_authentication()
{
    std::optional<QString> token;
    QString deviceId;
    {
        // The token is read before it is deleted because the remote sign-out still needs it. The
        // lease ends with this block, so it is not held during the network request.
        auto lease = lease_lock();
        const AuthState state = begin_reset();
        deviceId = get_update_device_id();
        try {
            token = read_member_token_unchecked();
        } catch (const UpdateCredentialError&) {
            // Leaves before the deletion and the final state below, so the state set by
            // begin_reset is what remains.
            throw AuthLifecycleError(kMemberReadFailed);
        }
        delete_member_token();
        // Written only after the token is gone, so an interruption before this point does not
        // record a finished reset. The generation from begin_reset is carried over.
        write_state(AuthState{state.generation, true, false});
    }
    if (!token)
        return QStringLiteral("no_member_session");
    return remoteLogout(*token, deviceId);
}

int auth_lifecycle_main(bool prepare)
{
    // Starts as a failure; only a run that reaches code = 0 reports success.
    Json result = {{"local_cleanup", "failed"}};
    int code = 1;
    try {
        // Stays true for the reset role, which therefore always does the full reset. Only prepare
        // may find that nothing is pending.
        bool pending = true;
        if (prepare) {
            // A state that cannot be read is repaired by a full reset, which rewrites it.
            try {
                pending = read_state().cleanup_pending;
            } catch (const AuthLifecycleError&) {
                pending = true;
            }
        }
        if (prepare && !pending) {
            // The returned id is not used here, but an exception from this call makes prepare
            // fail.
            get_update_device_id();
            result["local_cleanup"] = "unchanged";
        } else {
            const QString remote = reset_authentication();
            result["local_cleanup"] = "complete";
            result["remote_logout"] = remote.toStdString();
        }
        code = 0;
    } catch (const std::exception& e) {
        const auto* known = dynamic_cast<const Error*>(&e);
        result["local_cleanup"] = "failed";
        result.erase("remote_logout");
        result["error_class"] = known ? known->typeName() : "Exception";
        result["error_code"] = nullptr;
    }
    writeResult(result);
    return code;
}

// The reference is valid only until install_running_app_link replaces the link, because the shared
// pointer behind it is released on return.
RunningAppLink& running_app_link() { return *currentLink(); }

void install_running_app_link(std::unique_ptr<RunningAppLink> link)
{
    // An attempt still running keeps its own reference to the old link.
    std::lock_guard lock(g_linkMutex);
    g_link = std::move(link);
}

int request_app_exit(const std::optional<QString>& expectedExecutable, double timeoutSeconds)
{
    // absoluteFilePath does not resolve symbolic links, so the expected path and the process's
    // path must name the file in the same way.
    const QString expected = expectedExecutable ? QFileInfo(*expectedExecutable).absoluteFilePath()
                                                : platform::current_executable_path();
    auto link = currentLink();
    // The lambda holds its own copies of link and expected, so the detached thread does not depend
    // on this call's locals after a timeout.
    auto task = std::make_shared<std::packaged_task<int()>>([link, expected] { return requestExitAttempt(link, expected); });
    // A future from a packaged_task does not block in its destructor, unlike one from std::async,
    // so the timeout return below is immediate.
    std::future<int> answer = task->get_future();
    // The attempt may hang on an unresponsive application; the role process
    // ends after the time limit and takes the thread with it.
    std::thread([task] { (*task)(); }).detach();
    // Seconds become whole milliseconds with the rest cut off: 1.5 gives 1500.
    const auto limit = std::chrono::milliseconds(qint64(timeoutSeconds * 1000));
    if (answer.wait_for(limit) != std::future_status::ready)
        return 1;
    return answer.get();
}

} // namespace qo::account
