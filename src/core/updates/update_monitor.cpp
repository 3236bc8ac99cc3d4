/*
 * Keeps a background thread that periodically asks an update server for a newer release, downloads
 * it and holds it ready until it is applied. The thread runs monitor_loop(), which sleeps between
 * calls to run_update_check(); a manual request uses the same function with other flags. A
 * downloaded release and its file path form a pair under m_readyLock, and apply_ready_update()
 * takes that pair, has the host install it and then shuts the program down. Progress for the UI
 * goes into a small JSON state under its own lock. Tokens, configuration, notices, installing and
 * the long waits go through the host object. stop() wakes each wait and limits how long the caller
 * waits for the thread.
 */
#include "core/updates/update_monitor.h"

#include "core/updates/update_notice.h"
#include "core/updates/update_service.h"
#include "utils/fatal_log.h"
#include "utils/logging.h"

#include <QDateTime>
#include <QFileInfo>
#include <QRegularExpression>

#include <future>
#include <memory>

namespace qo::updates {

namespace {

// Counted in QString units; the ellipsis comes on top, so a shortened line has at most 141.
constexpr int kNoticeNotesLimit = 140;

QString alreadyReadyText(const QString& version)
{
    return version + QStringLiteral(" 적용 준비가 끝났습니다. 트레이에서 '재시작하여 적용'을 누르세요.");
}

} // namespace

QString ready_notice_text(const QString& version, const QString& notes)
{
    QString text = QStringLiteral("Quillorbit ") + version + QStringLiteral("이 준비되었습니다. 클릭하면 재시작 후 적용됩니다.");
    static const QRegularExpression spaces(QStringLiteral("\\s+"));
    // Line breaks and runs of blanks become one space each, so notes of several lines fit on a
    // single line: "Fixes\n\n  printing" gives "Fixes printing". Notes made only of white space
    // end up empty and add no second line.
    QString line = QString(notes).replace(spaces, QStringLiteral(" ")).trimmed();
    if (line.isEmpty())
        return text;
    if (line.size() > kNoticeNotesLimit)
        line = line.left(kNoticeNotesLimit) + QStringLiteral("…");
    return text + u'\n' + line;
}

QString plain_ready_text(const QString& version)
{
    return QStringLiteral("Quillorbit ") + version +
           QStringLiteral("이 준비되었습니다. 트레이 메뉴에서 '재시작하여 적용'을 누르면 설치됩니다.");
}

// A null host is replaced by a plain UpdateHost, so the other methods use m_host without testing
// it.
UpdateMonitor::UpdateMonitor(std::unique_ptr<UpdateHost> host)
    : m_host(host ? std::move(host) : std::make_unique<UpdateHost>()), m_hub(Json{{"busy", false}, {"message", ""}})
{
}

// Destroying a std::thread that is still joinable ends the process, so the thread is joined or
// handed off first.
UpdateMonitor::~UpdateMonitor() { stop(); }

// Does nothing while m_thread is joinable. That includes a thread whose loop has already returned,
// for example because updates are disabled: stop() has to collect it before start() launches
// another.
void UpdateMonitor::start()
{
    std::lock_guard guard(m_threadLock);
    if (m_thread.joinable())
        return;
    {
        // Cleared before the thread exists, since a flag left from an earlier stop() would end the
        // new loop at its first wait.
        std::lock_guard events(m_eventLock);
        m_stop = false;
    }
    m_thread = std::thread([this] {
        fatal::run_thread_guarded(QString::fromLatin1(MONITOR_THREAD_NAME), [this] { monitor_loop(); });
    });
}

bool UpdateMonitor::stop(int timeoutMs)
{
    {
        // Both flags change under the lock that the waiters hold while testing them. Without it a
        // waiter could test the flag, miss the notification and sleep through its whole interval.
        std::lock_guard events(m_eventLock);
        m_stop = true;
        m_registration = true;
    }
    m_stopEvent.notify_all();
    m_registrationEvent.notify_all();
    std::lock_guard guard(m_threadLock);
    if (!m_thread.joinable())
        return true;
    // A download in progress does not watch the stop event: wait for it
    // within the limit, then leave it to end with the process.
    auto worker = std::make_shared<std::thread>(std::move(m_thread));
    // std::thread has no join with a time limit, so a helper does the join and its future is
    // waited on instead. The shared pointer keeps the thread object alive for that helper after
    // this function returns.
    auto joined = std::async(std::launch::async, [worker] { worker->join(); });
    if (joined.wait_for(std::chrono::milliseconds(timeoutMs)) == std::future_status::ready)
        return true;
    QO_LOG_WARNING(QStringLiteral("The update monitor did not end in time"));
    // The destructor of a future from std::async blocks until its task ends. Moving it into a
    // detached thread lets stop() return false now instead of waiting there for the download.
    std::thread([joined = std::move(joined)]() mutable { joined.wait(); }).detach();
    return false;
}

bool UpdateMonitor::stopping() const
{
    std::lock_guard events(m_eventLock);
    return m_stop;
}

// True only when the whole duration passed and no stop was requested, so callers treat false as
// the order to leave.
bool UpdateMonitor::waitFor(std::chrono::milliseconds duration)
{
    return m_host->wait(*this, duration) && !stopping();
}

bool UpdateMonitor::wait_for_stop(std::chrono::milliseconds duration)
{
    std::unique_lock events(m_eventLock);
    // The predicate covers spurious wake-ups and a stop made before the wait began. A stop two
    // seconds into an hour's wait returns false right away; a full hour without one returns true.
    return !m_stopEvent.wait_for(events, duration, [this] { return m_stop; });
}

// Overwrites the keys named in patch and keeps the others, unless replace is set, which empties
// the state first. Both happen under one lock, so hub_state() never copies a half-changed state.
void UpdateMonitor::setHub(const Json& patch, bool replace)
{
    std::lock_guard guard(m_hubLock);
    if (replace)
        m_hub = Json::object();
    for (auto it = patch.begin(); it != patch.end(); ++it)
        m_hub[it.key()] = it.value();
}

Json UpdateMonitor::hub_state() const
{
    std::lock_guard guard(m_hubLock);
    return m_hub;
}

QString UpdateMonitor::ready_update_version() const
{
    std::lock_guard guard(m_readyLock);
    return m_ready ? m_ready->version : QString();
}

QString UpdateMonitor::ready_installer_path() const
{
    std::lock_guard guard(m_readyLock);
    return m_readyPath;
}

void UpdateMonitor::clearReady()
{
    bool was = false;
    {
        std::lock_guard guard(m_readyLock);
        was = m_ready.has_value();
        m_ready.reset();
        m_readyPath.clear();
    }
    // The host is called after m_readyLock is released, so a tray that asks for the ready version
    // does not meet a lock this thread still holds. Nothing is refreshed when no release was
    // ready.
    if (was)
        m_host->refresh_tray();
}

// Blocks until a non-blank token can be read (true) or a stop is requested (false), however long
// that takes. A failed read is logged and counts as no token yet, so it is tried again in the next
// round.
bool UpdateMonitor::wait_for_update_registration()
{
    for (;;) {
        try {
            const std::optional<QString> token = m_host->read_token();
            if (token && !token->trimmed().isEmpty())
                return true;
        } catch (const std::exception& error) {
            QO_LOG_WARNING(QStringLiteral("Could not read the update registration: ") + log::describe_exception(error));
        }
        // Taken only after the token was read, so a slow read does not hold up stop().
        std::unique_lock events(m_eventLock);
        if (m_stop)
            return false;
        // Woken by a sign-in, by the exit, or by itself every few seconds.
        m_registrationEvent.wait_for(events, REGISTRATION_POLL, [this] { return m_registration || m_stop; });
        if (m_stop)
            return false;
        // The wake-up is used up here; left set, it would make each later wait return at once and
        // turn the loop into a busy one.
        m_registration = false;
    }
}

void UpdateMonitor::monitor_loop()
{
    UpdateSettings settings = settings_from_config(m_host->load_config());
    if (!settings.enabled)
        return;
    // Without a startup check the first one comes after a full interval: with 6 hours configured,
    // 6 hours after the start. With it, the short startup delay replaces the interval, but only
    // counts from the moment a token exists.
    std::chrono::milliseconds first = std::chrono::hours(settings.check_interval_hours);
    if (settings.check_on_startup) {
        if (!wait_for_update_registration())
            return;
        first = STARTUP_CHECK_DELAY;
    }
    if (!waitFor(first))
        return;
    while (!stopping()) {
        run_update_check(false, false);
        // Read again after each check, so a changed interval or a switched-off updater takes
        // effect without a restart, though not before the current wait is over.
        settings = settings_from_config(m_host->load_config());
        if (!settings.enabled)
            return;
        if (!waitFor(std::chrono::hours(settings.check_interval_hours)))
            return;
    }
}

// manual makes outcomes visible to the user, where an automatic check mostly just logs them;
// install applies the release as soon as it is ready.
void UpdateMonitor::run_update_check(bool manual, bool install)
{
    // A second check does not queue behind the first: it gives up at once, and only a manual one
    // says so.
    std::unique_lock check(m_checkLock, std::try_to_lock);
    if (!check.owns_lock()) {
        if (manual)
            m_host->notify(QStringLiteral("업데이트 확인 중"), QStringLiteral("이미 업데이트 확인 또는 다운로드가 진행 중입니다."),
                           QStringLiteral("short"));
        return;
    }
    setHub({{"busy", true}, {"message", "업데이트 확인 중…"}});
    const QString current = m_host->current_version();
    bool applyNow = false;
    try {
        const UpdateSettings settings = settings_from_config(m_host->load_config());
        if (settings.endpoint.isEmpty()) {
            setHub({{"message", "업데이트 서버가 설정되지 않았습니다."}});
            if (manual)
                m_host->notify(QStringLiteral("업데이트 서버 미설정"),
                               QStringLiteral("업데이트 서버 주소가 설정되지 않았습니다. config.yaml의 updates → endpoint에 "
                                              "업데이트 서버 주소를 적어 주세요."),
                               QStringLiteral("long"));
            // The early returns skip the reset at the end of the function, so each one clears busy
            // itself.
            setHub({{"busy", false}});
            return;
        }
        // A manual check still goes ahead when automatic updates are disabled.
        if (!manual && !settings.enabled) {
            setHub({{"busy", false}});
            return;
        }
        const std::optional<QString> token = m_host->read_token();
        if (!token || token->trimmed().isEmpty()) {
            setHub({{"message", "로그인하면 이 PC가 자동 등록됩니다."}, {"busy", false}});
            if (manual) {
                m_host->notify(QStringLiteral("로그인 필요"),
                               QStringLiteral("로그인하면 이 PC가 업데이트에 자동 등록됩니다. 한 번 로그인한 PC는 로그아웃 "
                                              "상태에서도 업데이트됩니다."),
                               QStringLiteral("long"));
                m_host->open_account_page();
            }
            return;
        }
        UpdateClient client(settings.endpoint, *token, m_host->device_id(), current, settings.channel);
        const std::optional<UpdateRelease> release = client.check();
        const QString checkedAt = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
        // Replaces the whole state, dropping keys of earlier checks, so busy has to be given again
        // while a download may follow.
        setHub({{"busy", true},
                {"checked_at", toStd(checkedAt)},
                {"message", release ? toStd(QStringLiteral("새 버전 ") + release->version + QStringLiteral(" 사용 가능"))
                                    : std::string("현재 최신 버전입니다.")}},
               true);
        if (!release) {
            clearReady();
            if (manual)
                m_host->notify(QStringLiteral("업데이트 확인"), QStringLiteral("현재 ") + current + QStringLiteral("이 최신 버전입니다."),
                               QStringLiteral("short"));
        } else if (ready_update_version() == release->version && !ready_installer_path().isEmpty()) {
            // This version is already downloaded, so it is not fetched again: with 2.1.0 ready and
            // 2.1.0 offered, only applying or a reminder remains. A different offered version goes
            // to the download branch.
            if (install)
                applyNow = true;
            else if (manual)
                m_host->notify(QStringLiteral("업데이트 준비됨"), alreadyReadyText(release->version), QStringLiteral("short"));
        } else {
            const QString dir = m_host->download_dir();
            // The download needs its own size plus a fixed reserve. A skipped download leaves an
            // earlier ready release in place.
            if (m_host->free_bytes(dir) < release->asset.size + DOWNLOAD_HEADROOM_BYTES) {
                QO_LOG_WARNING(QStringLiteral("Skipping update download: not enough free disk space"));
                if (manual)
                    m_host->notify(QStringLiteral("업데이트 보류"), QStringLiteral("디스크 여유 공간이 부족해 다운로드를 건너뜁니다."),
                                   QStringLiteral("long"));
            } else {
                const QString file = client.download(*release, dir);
                {
                    // Version and path change in one hold of the lock, so apply_ready_update()
                    // cannot pair a new release with an old file. A download that throws never
                    // gets here and leaves the previous pair untouched.
                    std::lock_guard guard(m_readyLock);
                    m_ready = *release;
                    m_readyPath = file;
                }
                m_host->refresh_tray();
                if (install)
                    applyNow = true;
                else if (manual || should_show_update_notice(release->version))
                    m_host->ready_notice(*release);
            }
        }
    } catch (const UpdateAuthError& error) {
        setHub({{"message", "업데이트 인증 확인 필요"}});
        QO_LOG_WARNING(QStringLiteral("Private update authorization failed: ") + error.message());
        bool deleted = false;
        // An exception thrown inside a handler is not caught by the handlers beside it, so a
        // failed deletion is caught here; otherwise it would leave the function with busy still
        // true.
        try {
            deleted = m_host->delete_token();
        } catch (const std::exception& failure) {
            QO_LOG_WARNING(QStringLiteral("Failed to clear a revoked update token: ") + log::describe_exception(failure));
        }
        // The registration is never dropped silently: automatic checks say so too.
        if (deleted)
            m_host->notify(QStringLiteral("업데이트 등록 해지됨"),
                           QStringLiteral("이 PC의 업데이트 등록이 해지되었습니다. 다시 로그인하면 이 PC가 다시 등록됩니다."),
                           QStringLiteral("long"));
        if (manual) {
            m_host->notify(QStringLiteral("업데이트 인증 실패"), error.message(), QStringLiteral("long"));
            m_host->show_main_page(QStringLiteral("updates"));
        }
    } catch (const UpdateSignInError& error) {
        // Checking again cannot help: the page line says what stopped the check and the step that does.
        setHub({{"message", toStd(error.message())}});
        QO_LOG_WARNING(QStringLiteral("Update failed safely: ") + log::describe_exception(error));
        if (manual)
            m_host->notify(QStringLiteral("업데이트 실패"), error.message(), QStringLiteral("long"));
    } catch (const Error& error) {
        setHub({{"message", "업데이트 확인 실패 · 다시 확인하세요."}});
        QO_LOG_WARNING(QStringLiteral("Update failed safely: ") + log::describe_exception(error));
        if (manual)
            m_host->notify(QStringLiteral("업데이트 실패"), error.message(), QStringLiteral("long"));
    } catch (const std::exception& error) {
        setHub({{"message", "업데이트 확인 실패 · 다시 확인하세요."}});
        QO_LOG_ERROR(QStringLiteral("Unexpected update failure: ") + log::describe_exception(error));
        if (manual)
            m_host->notify(QStringLiteral("업데이트 실패"), QStringLiteral("안전하게 중단했습니다. 기존 버전은 변경되지 않았습니다."),
                           QStringLiteral("long"));
    }
    // Reached after success and after each caught failure alike, and it leaves the message set
    // above as it is.
    setHub({{"busy", false}});
    // Applied while the check lock is still held: no other check starts
    // while the release is being installed.
    if (applyNow)
        apply_ready_update();
}

void UpdateMonitor::apply_ready_update()
{
    // One apply at a time: the installer has one staging folder, and a
    // request that comes while one runs (the inbox, the hub, a link) is no
    // failure of its own.
    if (m_applying.exchange(true)) {
        QO_LOG_INFO(QStringLiteral("Update already applying; the further request is ignored"));
        return;
    }
    // Clears the flag on every way out, including an exception, so a failed attempt does not block
    // later ones.
    struct Applying {
        std::atomic<bool>& flag;
        ~Applying() { flag.store(false); }
    } applying{m_applying};
    std::optional<UpdateRelease> release;
    QString path;
    {
        // Copies the pair and lets go of the lock, so the installation works on its own copy while
        // others can still read the state.
        std::lock_guard guard(m_readyLock);
        release = m_ready;
        path = m_readyPath;
    }
    // The file may have been removed since the download, so it is looked up again; if it is gone,
    // the ready state is dropped too.
    if (!release || path.isEmpty() || !QFileInfo(path).isFile()) {
        m_host->notify(QStringLiteral("업데이트 준비 안 됨"),
                       QStringLiteral("적용할 준비된 업데이트가 없습니다. '업데이트 확인'을 눌러 주세요."), QStringLiteral("short"));
        clearReady();
        return;
    }
    try {
        m_host->notify(QStringLiteral("업데이트 적용"),
                       QStringLiteral("Quillorbit ") + release->version + QStringLiteral("을 설치하고 다시 시작합니다."),
                       QStringLiteral("short"));
        m_host->install(*release, path);
    } catch (const std::exception& error) {
        QO_LOG_ERROR(QStringLiteral("Applying the prepared update failed: ") + log::describe_exception(error));
        // With the pair cleared, the next check no longer takes this version as already downloaded
        // and fetches it again.
        clearReady();
        m_host->notify(QStringLiteral("업데이트 적용 실패"),
                       QStringLiteral("기존 버전은 변경되지 않았습니다. 다음 확인 주기에 다시 준비합니다."), QStringLiteral("long"));
        return;
    }
    // Reached only when install() returned without throwing; after a failure the program keeps
    // running.
    m_host->shutdown_for_update();
}

} // namespace qo::updates
