#pragma once
// The ordered hotkey worker. Operating-system hotkey callbacks only put an
// action on this queue; one worker thread, "QuillorbitHotkeyActions", runs
// the actions one at a time in the order of the presses. Actions stay short
// and hand slow work (a capture, a window) to threads of their own
// (ActionThreads), so the next press is never held up by an AI call.

#include <QString>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

class QThread;

namespace qo::hotkeys {

inline constexpr const char* WORKER_THREAD_NAME = "QuillorbitHotkeyActions";

class HotkeyDispatch {
public:
    using Action = std::function<void()>;

    HotkeyDispatch() = default;
    ~HotkeyDispatch();
    HotkeyDispatch(const HotkeyDispatch&) = delete;
    HotkeyDispatch& operator=(const HotkeyDispatch&) = delete;

    // Queues an action, starting the worker when it does not run yet. After
    // stop() the action is dropped (and logged): the process is shutting down.
    void dispatch(Action action);

    // Ends the worker: the running action finishes, queued ones are dropped.
    // False when the worker did not end within the time limit.
    bool stop(int timeoutMs = 5000);

    // Actions queued and not yet started.
    int pending() const;

private:
    void run();

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Action> m_queue;
    QThread* m_thread = nullptr;
    bool m_stopping = false;
    bool m_stopped = false;
};

// The tray's one worker.
HotkeyDispatch& shared_dispatch();
// Queues an action on the tray's worker.
void dispatch(HotkeyDispatch::Action action);

} // namespace qo::hotkeys
