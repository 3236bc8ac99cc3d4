#pragma once
// The queue a dictation session talks to its window through: (kind, value)
// pairs, put by any thread and taken by the window's timer.

#include "utils/json.h"

#include <QByteArray>
#include <QString>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace qo::dictation {

// One piece of a recording: raw 16-bit mono samples with its number.
struct AudioChunk {
    int sequence = 0;
    QByteArray pcm;
    bool operator==(const AudioChunk&) const = default;
};

// Slot name to the chunks it still has to transcribe.
using SlotAudio = std::map<QString, std::vector<AudioChunk>>;

struct SpeechEvent {
    QString kind;
    Json value;                        // null, a text or a record
    std::shared_ptr<const SlotAudio> audio; // only on the session's "done"
};

class SpeechEvents {
public:
    void put(SpeechEvent event)
    {
        {
            std::lock_guard lock(m_mutex);
            m_events.push_back(std::move(event));
            // One call until the next takeAll(): a burst of events wakes the window once.
            if (m_waker && !m_wakePending) {
                m_wakePending = true;
                m_waker();
            }
        }
        m_wake.notify_all();
    }
    void put(const QString& kind, Json value = Json()) { put(SpeechEvent{kind, std::move(value), nullptr}); }

    // Called from the putting thread, under the queue's lock, when events
    // arrive: the window then takes them at once instead of at its next tick
    // (a finished transcript would otherwise wait up to a tick). Clearing it
    // waits for a call in progress, so its owner may go right after.
    void setWaker(std::function<void()> waker)
    {
        std::lock_guard lock(m_mutex);
        m_waker = std::move(waker);
        m_wakePending = false;
    }

    // Everything queued so far, oldest first.
    std::vector<SpeechEvent> takeAll()
    {
        std::lock_guard lock(m_mutex);
        m_wakePending = false;
        std::vector<SpeechEvent> out(std::make_move_iterator(m_events.begin()), std::make_move_iterator(m_events.end()));
        m_events.clear();
        return out;
    }

    // The oldest event, waiting up to timeoutMs.
    std::optional<SpeechEvent> take(int timeoutMs)
    {
        std::unique_lock lock(m_mutex);
        if (!m_wake.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !m_events.empty(); }))
            return std::nullopt;
        SpeechEvent event = std::move(m_events.front());
        m_events.pop_front();
        return event;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<SpeechEvent> m_events;
    std::function<void()> m_waker;
    bool m_wakePending = false;
};

} // namespace qo::dictation
