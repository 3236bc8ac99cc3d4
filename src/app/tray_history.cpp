#include "app/tray_history.h"

#include "app/tray_residents.h"
#include "platform/focus.h"
#include "utils/notifications.h"
#include "utils/logging.h"
#include "utils/window_start.h"
#include "utils/window_memory.h"

#include <QCoreApplication>
#include <QFile>

#include <atomic>
#include <mutex>
#include <thread>

namespace qo::app {

namespace {

std::mutex g_lock;
std::mutex g_startLock;
qint64 g_pid = 0;

constexpr char kFlag[] = "--internal-history-dialog";

// The process still runs and is our history window (a reused pid is not).
bool runsHistoryWindow(qint64 pid)
{
    if (pid <= 0)
        return false;
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!cmdline.open(QIODevice::ReadOnly))
        return false;
    const QList<QByteArray> parts = cmdline.readAll().split('\0');
    return parts.size() > 1 && parts.at(1) == kFlag;
}

// The one-shot window: a child of its own that ends when closed. Throws
// window_start::WindowStartError when it cannot start or ends at its start.
void openOneShot()
{
    // One start at a time; the pid lock is not held while the start is watched.
    std::lock_guard starting(g_startLock);
    {
        std::lock_guard guard(g_lock);
        const bool running = runsHistoryWindow(g_pid);
        // The history window itself in front: the window remembered before it opened stays the target.
        const std::optional<window_memory::WindowSnapshot> front =
            window_memory::window_snapshot(platform::focus().foregroundWindow());
        if (!(running && front && front->pid == g_pid))
            window_memory::remember_history_return_window();
        if (running) {
            QO_LOG_INFO(QStringLiteral("The extraction history window is already open"));
            return;
        }
    }
    try {
        window_start::open_window_process(
            QStringLiteral("작업 기록"), QCoreApplication::applicationFilePath(), {QString::fromLatin1(kFlag)},
            [](qint64 started) {
                QO_LOG_INFO(QStringLiteral("History window started PID=%1").arg(started));
                std::lock_guard guard(g_lock);
                g_pid = started;
            },
            [](const QString& words) {
                QO_LOG_ERROR(QStringLiteral("The extraction history window ended with an error"));
                notifications::show_simple_toast(QStringLiteral("작업 기록 창 오류"), words, QStringLiteral("short"));
            });
    } catch (const window_start::WindowStartError&) {
        QO_LOG_ERROR(QStringLiteral("The extraction history window could not be started or ended at its start"));
        std::lock_guard guard(g_lock);
        g_pid = 0;
        throw;
    }
}

void openNow()
{
    // The resident window is shown at once. A child that cannot be started or
    // does not confirm the show has been cleaned up; the next pass starts a new
    // one unless the starts keep failing. No one-shot window stands in here:
    // the failure and its reason are said instead.
    if (history_resident()) {
        if (open_resident_history() || resident_windows_stopping())
            return;
        notifications::show_simple_toast(QStringLiteral("작업 기록 열기 실패"), resident_history_failure(),
                                          QStringLiteral("short"));
        return;
    }
    try {
        openOneShot();
    } catch (const window_start::WindowStartError& error) {
        notifications::show_simple_toast(QStringLiteral("작업 기록 열기 실패"), error.message(), QStringLiteral("short"));
    }
}

} // namespace

void open_extraction_history()
{
    std::thread([] {
        try {
            openNow();
        } catch (const std::exception& error) {
            QO_LOG_ERROR(QStringLiteral("Opening the history window failed: ") + log::describe_exception(error));
        }
    }).detach();
}

qint64 history_window_pid()
{
    std::lock_guard guard(g_lock);
    return runsHistoryWindow(g_pid) ? g_pid : 0;
}

} // namespace qo::app
