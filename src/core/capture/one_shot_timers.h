#pragma once
// One-shot timers for the tray's background deadlines (the multi-capture
// inactivity end and its end watchdog). The mode only needs "call this once
// after so many seconds unless cancelled"; tests replace the clock with
// timers they fire by hand.

#include <QString>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace qo::capture {

class OneShotTimers {
public:
    using Id = std::uint64_t;
    virtual ~OneShotTimers() = default;
    // Calls `fire` once after `seconds` unless cancelled first. Never 0.
    virtual Id start(double seconds, std::function<void()> fire) = 0;
    // Harmless for an id that already fired or was cancelled.
    virtual void cancel(Id id) = 0;
};

// The real clock: one named thread runs every due callback, outside the
// timers' own lock, so a callback may start or cancel timers itself.
class ThreadTimers : public OneShotTimers {
public:
    explicit ThreadTimers(QString threadName);
    ~ThreadTimers() override;

    Id start(double seconds, std::function<void()> fire) override;
    void cancel(Id id) override;
    // Drops every pending timer and ends the thread (a running callback is
    // waited for). Later starts are ignored.
    void stop();

private:
    void run();

    using Clock = std::chrono::steady_clock;
    struct Pending {
        Clock::time_point due;
        std::function<void()> fire;
    };
    QString m_name;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<Id, Pending> m_pending;
    Id m_next = 1;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace qo::capture
