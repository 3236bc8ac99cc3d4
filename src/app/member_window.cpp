#include "app/member_window.h"

#include "app/main_page.h"
#include "platform/process_query.h"
#include "utils/logging.h"
#include "utils/paths.h"
#include "utils/single_instance.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QThread>

#include <mutex>

namespace qo::app {

namespace {

std::mutex g_launchMutex;
qint64 g_launchedPid = 0; // the page-opening process started last

bool startSelf(const QStringList& arguments, qint64* pid = nullptr)
{
    return QProcess::startDetached(platform::current_executable_path(), arguments, QString(), pid);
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
    qint64 pid = 0;
    if (startSelf({QStringLiteral("--internal-member-dialog")}, &pid))
        g_launchedPid = pid;
    else
        QO_LOG_WARNING(QStringLiteral("The account page process could not be started"));
}

} // namespace qo::app
