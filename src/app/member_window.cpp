#include "app/member_window.h"

#include "app/main_page.h"
#include "platform/process_query.h"
#include "platform/resident_child.h"
#include "utils/logging.h"
#include "utils/notifications.h"
#include "utils/paths.h"
#include "utils/single_instance.h"
#include "utils/window_start.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QThread>

#include <memory>
#include <mutex>
#include <thread>

namespace qo::app {

namespace {

std::mutex g_launchMutex;
qint64 g_launchedPid = 0; // the page-opening process started last

bool startSelf(const QStringList& arguments, qint64* pid = nullptr)
{
    return QProcess::startDetached(platform::current_executable_path(), arguments, QString(), pid);
}

void tellNotOpened(platform::WindowStart outcome)
{
    notifications::show_simple_toast(QStringLiteral("계정 화면 열기 실패"),
                                      window_start::failure_message(QStringLiteral("계정"), outcome),
                                      QStringLiteral("long"));
}

} // namespace

bool open_account_window(double timeoutSeconds)
{
    const QString page = QStringLiteral("account");
    if (show_main_page(page))
        return true;
    // A running tray that did not answer yet is asked again, not started a
    // second time (a second start only shows "already running").
    const bool running = instance::single_instance_lock_held(paths::get_base_dir());
    if (!running && !startSelf({})) {
        QO_LOG_WARNING(QStringLiteral("The application could not be started for the account page"));
        return false;
    }
    QDeadlineTimer deadline(qint64(timeoutSeconds * 1000));
    while (!deadline.hasExpired()) {
        QThread::msleep(100);
        if (show_main_page(page))
            return true;
    }
    return false;
}

void launch_member_dialog()
{
    if (show_main_page(QStringLiteral("account")))
        return;
    std::lock_guard lock(g_launchMutex);
    // The earlier process shows the page as soon as the application answers.
    if (g_launchedPid > 0 && platform::process_executable_path(g_launchedPid))
        return;
    platform::ChildProcess::Options options;
    options.program = platform::current_executable_path();
    options.arguments = {QStringLiteral("--internal-member-dialog")};
    std::shared_ptr<platform::ChildProcess> child;
    try {
        child = std::make_shared<platform::ChildProcess>(options);
    } catch (const std::exception& error) {
        QO_LOG_WARNING(QStringLiteral("The account page process could not be started: ") + log::describe_exception(error));
        tellNotOpened(platform::WindowStart::FailedToStart);
        return;
    }
    g_launchedPid = child->pid();
    // Watched off the caller's thread: a process that fails at its start is
    // told; one that runs is reaped when it ends (it waits a bounded time).
    std::thread([child] {
        if (child->wait(window_start::GRACE_MS)) {
            const int code = child->exit_code().value_or(0);
            if (code != 0) {
                QO_LOG_WARNING(QStringLiteral("The account page process ended at its start with code %1").arg(code));
                // 127: the program itself could not be run.
                tellNotOpened(code == 127 ? platform::WindowStart::FailedToStart : platform::WindowStart::EndedAtStart);
            }
            return;
        }
        while (!child->wait(1000)) {
        }
        // Later too: a start that fails can take longer than the grace time
        // on a loaded machine, and the page-opening process gives up after
        // waiting for the application.
        const int code = child->exit_code().value_or(0);
        if (window_start::ended_with_error(code)) {
            QO_LOG_WARNING(QStringLiteral("The account page process ended with code %1").arg(code));
            tellNotOpened(platform::WindowStart::EndedWithError);
        }
    }).detach();
}

} // namespace qo::app
