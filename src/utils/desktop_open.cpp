/*
 * Starts the desktop's opener through the platform's command runner and turns its result into one
 * bool, which is logged and passed to a callback. open_and_wait builds on open and shares one
 * Answer between the caller and the opener's callback. The lock and the waiting flag in it decide
 * who takes the result: the caller while it still waits, the late callback afterwards.
 */
#include "utils/desktop_open.h"

#include "platform/command_runner.h"
#include "platform/platform.h"
#include "utils/logging.h"

#include <QCoreApplication>
#include <QThread>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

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

Opening open_and_wait(const QString& target, const QString& what, int waitMs, std::function<void(bool opened)> late)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return Opening::Failed;
    // The opener's answer, taken by the waiter while it waits, else by `late`.
    struct Answer {
        std::mutex lock;
        std::condition_variable arrived;
        std::optional<bool> opened;
        bool waiting = true;
        std::function<void(bool)> late;
    };
    // Shared ownership, because the opener's callback may run after this function has returned and
    // its locals are gone.
    auto answer = std::make_shared<Answer>();
    answer->late = std::move(late);
    const auto finished = [answer](bool ok) {
        std::function<void(bool)> tell;
        {
            std::lock_guard guard(answer->lock);
            if (answer->waiting) {
                answer->opened = ok;
                answer->arrived.notify_all();
                return;
            }
            tell = std::move(answer->late);
        }
        // Called with the lock released, so a slow callback holds up nobody who needs the lock.
        if (tell)
            tell(ok);
    };
    const auto start = [target, what, finished] { open(target, what, finished); };
    const bool mainThread = QThread::currentThread() == app->thread();
    // Runs before the lock is taken: an answer given inside start() locks the same mutex on this
    // thread and would deadlock otherwise.
    if (mainThread)
        start();
    else
        QMetaObject::invokeMethod(app, start, Qt::QueuedConnection);
    std::unique_lock guard(answer->lock);
    // The predicate also catches an answer that came before the wait began, and ignores spurious
    // wakeups. A negative waitMs counts as 0.
    if (!mainThread)
        answer->arrived.wait_for(guard, std::chrono::milliseconds(std::max(0, waitMs)),
                                 [&] { return answer->opened.has_value(); });
    // Cleared under the lock, so an answer is either already stored and returned below or goes to
    // late, but not both.
    answer->waiting = false;
    if (answer->opened)
        return *answer->opened ? Opening::Opened : Opening::Failed;
    QO_LOG_INFO(QStringLiteral("The %1 is opening (the opener is still running)").arg(what));
    return Opening::Pending;
}

} // namespace qo::desktop_open
