/*
 * Runs each job on a detached thread and hands its outcome to the runner's own thread through a
 * queued call. The set of running keys has no lock: it is filled in start and emptied in that
 * queued call, so start and running belong on the runner's thread.
 */
#include "ui/service_pages/page_jobs.h"

#include "base/errors.h"

#include <QMetaObject>

#include <pthread.h>
#include <thread>

namespace qo::ui::service_pages {

QString failure_text(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const Error& e) {
        return e.message();
    } catch (...) {
        return QStringLiteral("처리하지 못했습니다. 다시 시도해 주세요.");
    }
}

ThreadJobs::ThreadJobs(QObject* parent) : QObject(parent) {}

bool ThreadJobs::start(const QString& key, Work work, Done done)
{
    if (m_running.contains(key))
        return false;
    m_running.insert(key);
    QPointer<ThreadJobs> self(this);
    std::thread([self, key, work = std::move(work), done = std::move(done)]() mutable {
        // Linux allows 15 bytes for a thread name plus the terminator. The prefix takes 14, so
        // "connection" becomes "QuillorbitHub-c".
        const QByteArray name = QString(QStringLiteral("QuillorbitHub-") + key).left(15).toUtf8();
        ::pthread_setname_np(::pthread_self(), name.constData());
        JobOutcome outcome;
        try {
            outcome.value = work();
            outcome.ok = true;
        } catch (...) {
            outcome.error = failure_text(std::current_exception());
        }
        work = nullptr; // drops whatever the work captured (a password copy) before the hand-over
        if (!self)
            return;
        QMetaObject::invokeMethod(
            self.data(),
            [self, key, done = std::move(done), outcome = std::move(outcome)] {
                if (!self)
                    return;
                // The key is freed before done runs, so done sees the job as finished and may
                // start the same key again.
                self->m_running.remove(key);
                if (done)
                    done(outcome);
            },
            Qt::QueuedConnection);
    }).detach();
    return true;
}

bool ThreadJobs::running(const QString& key) const { return m_running.contains(key); }

} // namespace qo::ui::service_pages
