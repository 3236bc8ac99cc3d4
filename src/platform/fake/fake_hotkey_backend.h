/*
 * Stands in for a system hotkey backend: starting a listener stores its bindings or keys in one
 * mutex-guarded State, and a test then fires them through press(), pressKey() and releaseKey(), on
 * the thread that calls these. One chord listener and one key listener can be current at a time; a
 * newer start replaces the earlier one of its kind. Stopping or destroying the returned listener
 * takes its bindings out, so a test must keep it for as long as presses should land.
 */
#pragma once
// In-memory hotkeys for unit tests: records what is bound and lets a test
// press a chord or a raw key as the system would.

#include "platform/hotkeys.h"

#include <QStringList>
#include <map>
#include <mutex>

namespace qo::platform::fake {

class FakeHotkeyBackend : public HotkeyBackend {
public:
    // Make the next start of that listener fail as a system without a display would.
    bool failChordStart = false;
    // A start does not clear these flags: each start of that kind throws until the test sets the
    // flag back.
    bool failKeyStart = false;

    std::unique_ptr<HotkeyListener> startChordListener(const std::vector<ChordBinding>& bindings) override
    {
        std::lock_guard lock(m_state->mutex);
        // Counted before the failure check, so a refused start shows in chordListenerStarts() too.
        ++m_state->chordStarts;
        if (failChordStart)
            throw HotkeyError("fake chord listener refused to start");
        // Both kinds of listener draw from this counter and the first id is 1, so 0 can mean
        // "none" and an id fits only one of the two slots.
        const int id = ++m_state->nextId;
        m_state->chordListener = id;
        m_state->chords = bindings;
        return std::make_unique<Listener>(m_state, id);
    }

    std::unique_ptr<HotkeyListener> startKeyListener(const QList<int>& virtualKeys, KeyHandler onPress,
                                                     KeyHandler onRelease) override
    {
        std::lock_guard lock(m_state->mutex);
        ++m_state->keyStarts;
        if (failKeyStart)
            throw HotkeyError("fake key listener refused to start");
        const int id = ++m_state->nextId;
        m_state->keyListener = id;
        m_state->keys = virtualKeys;
        m_state->onPress = std::move(onPress);
        m_state->onRelease = std::move(onRelease);
        return std::make_unique<Listener>(m_state, id);
    }

    // Presses a chord given as a hotkey string or listener form
    // ("ctrl+alt+shift+c", "<ctrl>+<alt>+<shift>+c"). True when a binding took it.
    bool press(const QString& chordText)
    {
        QString form;
        for (QString token : chordText.split(QLatin1Char('+'))) {
            token = token.trimmed().toLower();
            // Brings hotkey strings into listener form: "ctrl+win+c" becomes "<ctrl>+<cmd>+c".
            // Single characters and tokens already in brackets pass unchanged, so "<win>" is not
            // translated and the parser then rejects it.
            if (!token.startsWith(QLatin1Char('<')) && token.size() > 1)
                token = QLatin1Char('<') + (token == QLatin1String("win") ? QStringLiteral("cmd") : token) + QLatin1Char('>');
            form += (form.isEmpty() ? QString() : QStringLiteral("+")) + token;
        }
        const std::optional<HotkeyChord> chord = parse_listener_chord(form);
        if (!chord)
            return false;
        std::function<void()> callback;
        {
            std::lock_guard lock(m_state->mutex);
            if (!m_state->chordListener)
                return false;
            // The loop runs to the end, so when a chord is bound twice the last binding is the one
            // called.
            for (const ChordBinding& binding : m_state->chords) {
                if (binding.chord == *chord)
                    callback = binding.onPress;
            }
        }
        if (!callback)
            return false;
        // Runs on a copy with the mutex released: the callback may stop the listener or start
        // another, and both lock this same non-recursive mutex.
        callback();
        return true;
    }

    // A raw key event (auto-repeat is a second press without a release).
    bool pressKey(int virtualKey) { return rawKey(virtualKey, true); }
    bool releaseKey(int virtualKey) { return rawKey(virtualKey, false); }

    // Canonical listener forms of the running chord listener, in binding order.
    QStringList boundChords() const
    {
        std::lock_guard lock(m_state->mutex);
        QStringList out;
        if (m_state->chordListener) {
            for (const ChordBinding& binding : m_state->chords)
                out << binding.chord.listenerForm();
        }
        return out;
    }
    QList<int> boundKeys() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->keyListener ? m_state->keys : QList<int>();
    }
    int chordListenerStarts() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->chordStarts;
    }
    int keyListenerStarts() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->keyStarts;
    }

private:
    struct State {
        mutable std::mutex mutex;
        int nextId = 0;
        int chordListener = 0; // id of the running listener, 0 when none
        int keyListener = 0;
        std::vector<ChordBinding> chords;
        QList<int> keys;
        KeyHandler onPress;
        KeyHandler onRelease;
        int chordStarts = 0;
        int keyStarts = 0;
    };

    class Listener : public HotkeyListener {
    public:
        Listener(std::shared_ptr<State> state, int id) : m_state(std::move(state)), m_id(id) {}
        ~Listener() override { stop(); }
        void stop() override
        {
            std::lock_guard lock(m_state->mutex);
            // The id check keeps a replaced listener from clearing its successor: if listener 1
            // was followed by listener 2, stopping 1 finds 2 here and changes nothing. A second
            // stop() finds 0, which is no listener's id.
            if (m_state->chordListener == m_id) {
                m_state->chordListener = 0;
                m_state->chords.clear();
            }
            if (m_state->keyListener == m_id) {
                m_state->keyListener = 0;
                m_state->keys.clear();
                m_state->onPress = nullptr;
                m_state->onRelease = nullptr;
            }
        }

    private:
        std::shared_ptr<State> m_state;
        int m_id;
    };

    bool rawKey(int virtualKey, bool press)
    {
        KeyHandler handler;
        {
            std::lock_guard lock(m_state->mutex);
            if (!m_state->keyListener || !m_state->keys.contains(virtualKey))
                return false;
            handler = press ? m_state->onPress : m_state->onRelease;
        }
        // An empty handler is skipped, yet the result is still true: it says that the key is
        // bound, not that something was called.
        if (handler)
            handler(virtualKey);
        return true;
    }

    // Shared with the listeners, so one that outlives the backend can still lock the mutex in its
    // destructor.
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

} // namespace qo::platform::fake
