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
    auto answer = std::make_shared<std::promise<bool>>();
    std::future<bool> opened = answer->get_future();
    const auto start = [target, what, answer] { open(target, what, [answer](bool ok) { answer->set_value(ok); }); };
    if (QThread::currentThread() == app->thread())
        start();
    else
        QMetaObject::invokeMethod(app, start, Qt::QueuedConnection);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, waitMs));
    if (QThread::currentThread() == app->thread()) {
        // The answer comes on this thread's own event loop.
        while (opened.wait_for(std::chrono::seconds(0)) != std::future_status::ready
               && std::chrono::steady_clock::now() < deadline)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    } else {
        opened.wait_until(deadline);
    }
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
