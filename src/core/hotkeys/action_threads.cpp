/*
 * Runs each piece of work on its own QThread and keeps an entry for it until the thread has ended
 * and been deleted. The worker marks its entry finished and signals m_changed, which join_all
 * waits on; the deletion itself happens later, in the next start() or join_all(). m_mutex guards
 * the list, the finished flags and m_closed, and once join_all has set m_closed no further work is
 * accepted.
 */
#include "core/hotkeys/action_threads.h"

#include "base/errors.h"
#include "utils/logging.h"

#include <QDeadlineTimer>
#include <QThread>

#include <chrono>
#include <cxxabi.h>
#include <typeinfo>

namespace qo::hotkeys {

QString describe_exception(const std::exception& error)
{
    QString type;
    if (const auto* ours = dynamic_cast<const qo::Error*>(&error)) {
        type = QString::fromLatin1(ours->typeName());
    } else {
        int status = 0;
        // The runtime type's name is made readable, so "St13runtime_error" is logged as
        // "std::runtime_error". The returned buffer comes from malloc and must be freed here; on
        // failure it is null, which free accepts.
        char* demangled = abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status);
        type = QString::fromLatin1(status == 0 && demangled ? demangled : typeid(error).name());
        std::free(demangled);
    }
    return type + QStringLiteral(": ") + QString::fromUtf8(error.what());
}

ActionThreads::~ActionThreads()
{
    join_all();
}

void ActionThreads::reapFinishedLocked()
{
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        // The flag is set shortly before the thread really ends, so the wait is needed before
        // deleting. The worker has released the mutex by the time the flag can be seen here, so
        // waiting with it held does not block the worker. An entry that fails the wait stays for
        // the next pass.
        if ((*it)->finished && (*it)->thread->wait(QDeadlineTimer(1000))) {
            delete (*it)->thread;
            it = m_entries.erase(it);
        } else {
            ++it;
        }
    }
}

bool ActionThreads::start(const QString& name, std::function<void()> work)
{
    std::lock_guard lock(m_mutex);
    if (m_closed) {
        QO_LOG_WARNING(QStringLiteral("Not starting ") + name + QStringLiteral(": shutting down"));
        return false;
    }
    reapFinishedLocked();
    auto entry = std::make_shared<Entry>();
    entry->thread = QThread::create([this, entry, name, work = std::move(work)] {
        try {
            work();
        } catch (const std::exception& error) {
            QO_LOG_EXCEPTION(QStringLiteral("Unhandled thread exception in ") + name, describe_exception(error));
        } catch (...) {
            QO_LOG_EXCEPTION(QStringLiteral("Unhandled thread exception in ") + name, QStringLiteral("unknown exception"));
        }
        std::lock_guard done(m_mutex);
        entry->finished = true;
        m_changed.notify_all();
    });
    entry->thread->setObjectName(name);
    m_entries.push_back(entry);
    entry->thread->start();
    return true;
}

bool ActionThreads::join_all(int timeoutMs)
{
    std::unique_lock lock(m_mutex);
    m_closed = true;
    // Waiting releases the mutex, which the workers need to mark themselves finished. The limit
    // covers all threads together, and an empty list returns at once.
    const bool allDone = m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] {
        for (const auto& entry : m_entries) {
            if (!entry->finished)
                return false;
        }
        return true;
    });
    reapFinishedLocked();
    if (!allDone) {
        for (const auto& entry : m_entries)
            QO_LOG_ERROR(QStringLiteral("Thread did not end in time: ") + entry->thread->objectName());
        // Leave them running: a QThread destroyed while running ends the process.
        m_entries.clear();
    }
    return allDone;
}

int ActionThreads::running() const
{
    std::lock_guard lock(m_mutex);
    int count = 0;
    for (const auto& entry : m_entries)
        count += entry->finished ? 0 : 1;
    return count;
}

ActionThreads& action_threads()
{
    static ActionThreads instance;
    return instance;
}

} // namespace qo::hotkeys
