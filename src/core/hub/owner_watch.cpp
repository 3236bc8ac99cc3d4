/*
 * Blocks on a pipe to learn that the owning process has ended, then gives the child a bounded time
 * to leave. A detached thread reads until end of file or an error, sets `lost`, and waits for
 * `finished` on the same condition variable. One mutex guards both flags.
 */
#include "core/hub/owner_watch.h"

#include "utils/fatal_log.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <unistd.h>

namespace qo::hub_ipc {

namespace {
constexpr int kFinishWaitMs = 2000;
}

struct OwnerWatch::State {
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    bool lost = false;
    bool finished = false;
};

OwnerWatch::OwnerWatch(int fd) : m_state(std::make_shared<State>())
{
    // Copies the shared pointer instead of capturing `this`, as the thread may still sit in read()
    // after the OwnerWatch is destroyed.
    std::thread([state = m_state, fd] {
        fatal::run_thread_guarded(QStringLiteral("RenalViewerOwner"), [&] {
            char byte = 0;
            for (;;) {
                const ssize_t n = ::read(fd, &byte, 1);
                if (n > 0)
                    continue;
                if (n < 0 && errno == EINTR)
                    continue;
                break; // end of file or a failure: the owner is gone
            }
            ::close(fd);
            std::unique_lock guard(state->lock);
            state->lost = true;
            state->changed.notify_all();
            // Waiting releases the mutex, so lost() and set_finished() can still get in. If
            // set_finished() came before the loss, the predicate holds at once.
            if (state->changed.wait_for(guard, std::chrono::milliseconds(kFinishWaitMs),
                                        [&] { return state->finished; }))
                return;
            // The child did not shut down in time: end without any clean-up.
            std::fflush(nullptr);
            std::_Exit(0);
        });
    }).detach();
}

OwnerWatch::~OwnerWatch() = default;

bool OwnerWatch::lost() const
{
    std::lock_guard guard(m_state->lock);
    return m_state->lost;
}

bool OwnerWatch::wait_lost(int timeoutMs) const
{
    std::unique_lock guard(m_state->lock);
    return m_state->changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return m_state->lost; });
}

void OwnerWatch::set_finished()
{
    std::lock_guard guard(m_state->lock);
    m_state->finished = true;
    m_state->changed.notify_all();
}

} // namespace qo::hub_ipc
