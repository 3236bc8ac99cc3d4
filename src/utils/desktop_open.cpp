#include "utils/desktop_open.h"

#include "platform/command_runner.h"
#include "platform/platform.h"
#include "utils/logging.h"

#include <QCoreApplication>
#include <QThread>

#include <chrono>
#include <future>
#include <memory>

namespace qo::desktop_open {

void open(const QString& target, const QString& what, std::function<void(bool opened)> finished)
{
    const QString opener = platform::current().folderOpener();
    platform::commandRunner().start(opener, {target}, [opener, what, finished](const platform::CommandResult& result) {
        const bool opened = result.succeeded();
        if (opened)
            QO_LOG_INFO(QStringLiteral("Opened the %1 with %2").arg(what, opener));
        else if (!result.started)
            QO_LOG_ERROR(QStringLiteral("Could not open the %1: %2 could not be started").arg(what, opener));
        else
            QO_LOG_ERROR(QStringLiteral("Could not open the %1: %2 ended with status %3").arg(what, opener).arg(result.exitCode));
        if (finished)
            finished(opened);
    });
}

bool open_and_wait(const QString& target, const QString& what, int waitMs)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return false;
    if (QThread::currentThread() == app->thread()) {
        // Waiting here would mean running the window's loop inside whatever
        // called us (a click handler entered again, a dialog closed under
        // it); a window's thread takes the answer through open() instead.
        QO_LOG_ERROR(QStringLiteral("Could not open the %1: asked to wait on the window's own thread").arg(what));
        return false;
    }
    auto answer = std::make_shared<std::promise<bool>>();
    std::future<bool> opened = answer->get_future();
    QMetaObject::invokeMethod(
        app, [target, what, answer] { open(target, what, [answer](bool ok) { answer->set_value(ok); }); },
        Qt::QueuedConnection);
    opened.wait_for(std::chrono::milliseconds(std::max(0, waitMs)));
    if (opened.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        try {
            return opened.get();
        } catch (const std::future_error&) {
            // The queued start was dropped unrun: the program is ending.
            QO_LOG_ERROR(QStringLiteral("Could not open the %1: the program is ending").arg(what));
            return false;
        }
    }
    QO_LOG_INFO(QStringLiteral("The %1 is opening (the opener is still running)").arg(what));
    return true;
}

} // namespace qo::desktop_open
