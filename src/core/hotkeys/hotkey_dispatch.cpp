/*
 * Runs queued actions one at a time on a single worker thread. dispatch() starts that thread on
 * first use and appends to the queue, run() sleeps on the condition variable until there is work
 * or a stop, and stop() ends the loop for good. The queue, the thread pointer and both flags are
 * shared between threads and guarded by m_mutex.
 */
#include "core/hotkeys/hotkey_dispatch.h"

#include "core/hotkeys/action_threads.h"
#include "utils/logging.h"

#include <QDeadlineTimer>
#include <QThread>

namespace qo::hotkeys {

HotkeyDispatch::~HotkeyDispatch()
{
    stop();
}

void HotkeyDispatch::dispatch(Action action)
{
    std::lock_guard lock(m_mutex);
    if (m_stopping || m_stopped) {
        QO_LOG_WARNING(QStringLiteral("Hotkey action dropped: shutting down"));
        return;
    }
    // Created under the lock, so two callers arriving together cannot start two workers.
    if (!m_thread || m_thread->isFinished()) {
        delete m_thread;
        m_thread = QThread::create([this] { run(); });
        m_thread->setObjectName(QString::fromLatin1(WORKER_THREAD_NAME));
        m_thread->start();
    }
    m_queue.push_back(std::move(action));
    m_wake.notify_one();
}

void HotkeyDispatch::run()
{
    for (;;) {
        Action action;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            // Tested before the queue is read, so a stop wins over any action still waiting.
            if (m_stopping)
                return;
            action = std::move(m_queue.front());
            m_queue.pop_front();
        }
        // Runs outside the lock, so dispatch() never waits for an action. An exception leaving the
        // thread function would end the process; caught here, it costs only this one action.
        try {
            if (action)
                action();
        } catch (const std::exception& error) {
            QO_LOG_EXCEPTION(QStringLiteral("Hotkey action failed"), describe_exception(error));
        } catch (...) {
            QO_LOG_EXCEPTION(QStringLiteral("Hotkey action failed"), QStringLiteral("unknown exception"));
        }
    }
}

bool HotkeyDispatch::stop(int timeoutMs)
{
    QThread* thread = nullptr;
    {
        std::lock_guard lock(m_mutex);
        if (m_stopped)
            return true;
        m_stopping = true;
        m_queue.clear();
        thread = m_thread;
        m_wake.notify_all();
    }
    // The lock is released before waiting because the worker must take it to see m_stopping. An
    // action that calls stop() itself skips the wait, since a thread cannot wait for its own end.
    bool ended = true;
    if (thread && thread != QThread::currentThread()) {
        ended = thread->wait(QDeadlineTimer(timeoutMs));
        if (!ended)
            QO_LOG_ERROR(QStringLiteral("Hotkey worker did not stop in time"));
    }
    std::lock_guard lock(m_mutex);
    if (ended && thread != QThread::currentThread())
        delete m_thread;
    // A worker still running is left behind: destroying a running QThread ends the process.
    m_thread = nullptr;
    m_stopped = true;
    return ended;
}

int HotkeyDispatch::pending() const
{
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_queue.size());
}

HotkeyDispatch& shared_dispatch()
{
    static HotkeyDispatch instance;
    return instance;
}

void dispatch(HotkeyDispatch::Action action)
{
    shared_dispatch().dispatch(std::move(action));
}

} // namespace qo::hotkeys
