#pragma once
// System-wide hotkeys. A listener binds chords (modifier set + one key) or
// raw keys for the whole desktop and calls back on its own thread; callbacks
// must only hand work on (they run while the key is still down).
//
// Backends: linux/ (X11 key grabs on the root window), fake/ (tests).

#include "base/errors.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace qo::platform {

QO_DECLARE_ERROR(HotkeyError, Error);

// One chord: the set of modifiers and one key. Two spellings of the same
// chord ("<shift>+<ctrl>+v", "<ctrl>+<shift>+v") give equal chords.
struct HotkeyChord {
    enum Modifier : unsigned { Ctrl = 1u, Alt = 2u, Shift = 4u, Cmd = 8u };

    unsigned modifiers = 0;
    // One character ("c", "5", ";"), "f1" to "f24", "enter", "esc" or "space".
    QString key;

    bool operator==(const HotkeyChord&) const = default;

    // The canonical listener form: modifiers in the order ctrl, alt, shift,
    // cmd, then the key ("<ctrl>+<alt>+<shift>+c", "<ctrl>+<f13>").
    QString listenerForm() const;
};

// Parses a listener form ("<ctrl>+<alt>+c"). Null when it names no key, more
// than one key, a repeated token or a token no listener knows.
std::optional<HotkeyChord> parse_listener_chord(const QString& listenerForm);

// A running listener; stop() (also run by the destructor) releases its keys
// and ends its thread. Safe to call twice.
class HotkeyListener {
public:
    virtual ~HotkeyListener() = default;
    virtual void stop() = 0;
    // Listener forms of the chords it could not take (held by another
    // program, no such key on this keyboard); fixed once it has started.
    virtual QStringList refusedChords() const { return {}; }
};

struct ChordBinding {
    HotkeyChord chord;
    std::function<void()> onPress;
};

// Windows virtual-key codes name the raw keys on every system, so matching
// sees one code per key: F1 is 112, F13 is 124, F24 is 135.
inline constexpr int VK_F1 = 112;
inline int function_key_code(int number) { return VK_F1 + number - 1; }

using KeyHandler = std::function<void(int virtualKey)>;

class HotkeyBackend {
public:
    virtual ~HotkeyBackend() = default;

    // Starts a listener for the chords: each press calls its binding once
    // (holding the chord down does not repeat it). A chord another program
    // holds already is logged and left out. Throws HotkeyError when no
    // listener can run (no display).
    virtual std::unique_ptr<HotkeyListener> startChordListener(const std::vector<ChordBinding>& bindings) = 0;

    // Starts a listener for raw keys, whatever modifiers are down: every
    // press (auto-repeat included) and release of one of the keys calls the
    // handler with its code. Throws HotkeyError when no listener can run.
    virtual std::unique_ptr<HotkeyListener> startKeyListener(const QList<int>& virtualKeys, KeyHandler onPress,
                                                             KeyHandler onRelease) = 0;
};

// The backend of this system (X11 on Linux).
std::unique_ptr<HotkeyBackend> createHotkeyBackend();

} // namespace qo::platform
