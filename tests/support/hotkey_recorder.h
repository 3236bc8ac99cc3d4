#pragma once
// What hotkey actions did, in order, and on which thread: actions run on the
// ordered worker, so the tests read the record from another thread.

#include "core/hotkeys/global_hotkeys.h"

#include <QStringList>
#include <QThread>

#include <mutex>

namespace qo::test {

class Recorder {
public:
    void record(const QString& event)
    {
        std::lock_guard lock(m_mutex);
        m_events << event;
        m_threads << QThread::currentThread()->objectName();
    }
    QStringList snapshot()
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    QStringList threadNames()
    {
        std::lock_guard lock(m_mutex);
        return m_threads;
    }
    // "event@thread" for each event.
    QStringList eventsWithThreads()
    {
        std::lock_guard lock(m_mutex);
        QStringList out;
        for (qsizetype i = 0; i < m_events.size(); ++i)
            out << m_events[i] + QLatin1Char('@') + m_threads[i];
        return out;
    }

private:
    std::mutex m_mutex;
    QStringList m_events;
    QStringList m_threads;
};

// Actions that only record their own name.
inline hotkeys::HotkeyActions recordingActions(Recorder& recorder)
{
    hotkeys::HotkeyActions actions;
    actions.capture = [&recorder] { recorder.record(QStringLiteral("capture")); };
    actions.multi = [&recorder] { recorder.record(QStringLiteral("multi")); };
    actions.document = [&recorder] { recorder.record(QStringLiteral("document")); };
    actions.history = [&recorder] { recorder.record(QStringLiteral("history")); };
    actions.speech = [&recorder] { recorder.record(QStringLiteral("speech")); };
    return actions;
}

} // namespace qo::test
