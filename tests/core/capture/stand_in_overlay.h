#pragma once
// A stand-in for the capture overlay in the session tests: each capture waits
// until the test hands it its answer, so a test sees the overlay "open".

#include "core/child_io/capture_answer.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace qo::test {

class StandInOverlay {
public:
    capture::CaptureAnswer capture(const QString& name, const QString& key)
    {
        std::unique_lock lock(m_mutex);
        m_calls << name + QLatin1Char('|') + key;
        ++m_open;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return !m_answers.empty(); });
        capture::CaptureAnswer answer = m_answers.front();
        m_answers.pop_front();
        --m_open;
        m_changed.notify_all();
        return answer;
    }
    void answer(const capture::CaptureAnswer& answer)
    {
        std::lock_guard lock(m_mutex);
        m_answers.push_back(answer);
        m_changed.notify_all();
    }
    // True once `count` captures are open at the same time (10 s at most).
    bool waitOpen(int count = 1)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_open >= count; });
    }
    QStringList calls()
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<capture::CaptureAnswer> m_answers;
    QStringList m_calls;
    int m_open = 0;
};

} // namespace qo::test
