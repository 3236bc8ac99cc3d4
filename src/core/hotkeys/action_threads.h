#pragma once
// Threads for the slow part of a hotkey action (a capture, opening a window):
// each runs on a thread of its own, so one capture's AI call never delays the
// next press. Every thread is named, logs what escapes it, and is joined at
// shutdown.

#include <QString>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <exception>

class QThread;

namespace qo::hotkeys {

// "<type>: <message>" of an exception, for logs.
QString describe_exception(const std::exception& error);

class ActionThreads {
public:
    ActionThreads() = default;
    ~ActionThreads();
    ActionThreads(const ActionThreads&) = delete;
    ActionThreads& operator=(const ActionThreads&) = delete;

    // Runs `work` on a new thread named `name`. False (and logged) after
    // join_all() has begun: nothing new starts during shutdown.
    bool start(const QString& name, std::function<void()> work);

    // Waits for every thread; false when some did not end within the limit
    // (they are left running rather than destroyed while running).
    bool join_all(int timeoutMs = 5000);

    // Threads that have not finished yet.
    int running() const;

private:
    struct Entry {
        QThread* thread = nullptr;
        bool finished = false;
    };
    void reapFinishedLocked();

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::list<std::shared_ptr<Entry>> m_entries;
    bool m_closed = false;
};

// The tray's action threads.
ActionThreads& action_threads();

} // namespace qo::hotkeys
