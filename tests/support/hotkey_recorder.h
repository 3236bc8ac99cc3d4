#pragma once
// What hotkey actions did, in order, and on which thread: actions run on the
// ordered worker, so the tests read the record from another thread.

#include "core/hotkeys/global_hotkeys.h"

#include <QList>
#include <QStringList>
#include <QThread>

#include <memory>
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

// A hotkey host whose actions only record their own name; the actions
// named in `unbuilt` are features this build lacks.
class RecordingHost : public hotkeys::HotkeyHost {
public:
    explicit RecordingHost(Recorder& recorder, QList<hotkeys::HotkeyAction> unbuilt = {})
        : m_recorder(recorder), m_unbuilt(std::move(unbuilt))
    {
    }
    bool has_action(hotkeys::HotkeyAction action) const override { return !m_unbuilt.contains(action); }
    void run_action(hotkeys::HotkeyAction action) override { m_recorder.record(hotkeys::action_name(action)); }

private:
    Recorder& m_recorder;
    QList<hotkeys::HotkeyAction> m_unbuilt;
};

inline std::shared_ptr<RecordingHost> recordingHost(Recorder& recorder, QList<hotkeys::HotkeyAction> unbuilt = {})
{
    return std::make_shared<RecordingHost>(recorder, std::move(unbuilt));
}

} // namespace qo::test
