/*
 * Runs callbacks once, at a deadline, on one background thread. start() files an entry under a new
 * id, run() sleeps until the earliest one is due, takes it out of the map and calls it with the
 * mutex released. cancel() and stop() change the map under the same mutex and signal m_changed, so
 * the sleeping loop looks again.
 */
#include "core/capture/one_shot_timers.h"

#include "utils/background_tasks.h"
#include "utils/fatal_log.h"
#include "utils/logging.h"

#include <algorithm>
#include <cmath>

namespace qo::capture {

ThreadTimers::ThreadTimers(QString threadName)
    : m_name(std::move(threadName))
{
    m_thread = std::thread([this] { fatal::run_thread_guarded(m_name, [this] { run(); }); });
}

ThreadTimers::~ThreadTimers() { stop(); }

OneShotTimers::Id ThreadTimers::start(double seconds, std::function<void()> fire)
{
    // NaN and infinity become 0 and fire as soon as the thread gets to them. The upper bound keeps
    // the cast in range: 1.0e7 seconds is 1e13 microseconds.
    const double clamped = std::isfinite(seconds) ? std::clamp(seconds, 0.0, 1.0e7) : 0.0;
    std::lock_guard lock(m_mutex);
    const Id id = m_next++;
    if (m_stopping)
        return id;
    m_pending[id] = {Clock::now() + std::chrono::microseconds(static_cast<std::int64_t>(clamped * 1e6)),
                     std::move(fire)};
    m_changed.notify_all();
    return id;
}

void ThreadTimers::cancel(Id id)
{
    std::lock_guard lock(m_mutex);
    m_pending.erase(id);
    m_changed.notify_all();
}

void ThreadTimers::stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_pending.clear();
        m_changed.notify_all();
    }
    // A callback may call stop() on the timer thread, which cannot join itself; the loop then ends
    // once that callback returns.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

void ThreadTimers::run()
{
    fatal::set_current_thread_name(m_name);
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        if (m_pending.empty()) {
            m_changed.wait(lock);
            continue;
        }
        auto next = std::min_element(m_pending.begin(), m_pending.end(),
                                     [](const auto& a, const auto& b) { return a.second.due < b.second.due; });
        if (next->second.due > Clock::now()) {
            // A copy: cancel() may erase the entry while this thread waits,
            // and the wait reads its deadline again when it wakes.
            const Clock::time_point due = next->second.due;
            m_changed.wait_until(lock, due);
            continue;
        }
        // The entry leaves the map before the call, so a cancel() that arrives during the callback
        // finds nothing and does not stop it.
        std::function<void()> fire = std::move(next->second.fire);
        m_pending.erase(next);
        lock.unlock();
        try {
            fire();
        } catch (const std::exception& e) {
            // One failing deadline must not end the others.
            QO_LOG_ERROR(QStringLiteral("Timer callback failed; exception=") + background::exception_type(e));
        }
        lock.lock();
    }
}

} // namespace qo::capture
