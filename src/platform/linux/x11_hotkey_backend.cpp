/*
 * Turns global hotkeys into callbacks by grabbing keys on the X root window from a dedicated
 * thread. The two start functions translate chords or raw function key codes into KeySpec entries,
 * and X11KeyListener::start() waits until its thread has opened a display and tried the grabs.
 * From then on that thread alone uses the display: it reads events, runs the callbacks, ungrabs
 * and closes. Other threads reach it through m_stop and a wake pipe, which stop() uses to end the
 * loop before waiting for the thread. A chord that cannot be grabbed ends up in refusedChords()
 * while the others keep working.
 */
#include "platform/linux/x11_hotkey_backend.h"

#include "base/log_sink.h"
#include "platform/display.h"
#include "platform/linux/x11_error_trap.h"

#include <QDeadlineTimer>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <future>
#include <set>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace qo::platform::linux_backend {

namespace {

// A requested key before it is matched to the keyboard. Grab entries point at these, so the vector
// holding them must not change once the grabs are made.
struct KeySpec {
    QString label;
    KeySym keysym = NoSymbol;
    int functionNumber = 0; // F1..F24, for the key-name fallback
    unsigned modifiers = 0; // HotkeyChord::Modifier bits
    // Set, the key fires whatever modifiers are held, and `modifiers` is ignored.
    bool anyModifier = false;
    // Set, auto-repeat of a held key is swallowed; otherwise each repeat calls onPress again.
    bool oncePerPress = false;
    std::function<void()> onPress;
    std::function<void()> onRelease;
};

// The modifier bits in use on this server. The defaults for Alt and Super stand when the mapping
// does not name them; 0 for a lock key means that it has no bit.
struct ModifierMasks {
    unsigned alt = Mod1Mask;
    unsigned super = Mod4Mask;
    unsigned numLock = 0;
    unsigned scrollLock = 0;
};

// Which bit carries Alt, Super or Num Lock is a matter of the server's configuration, so it is
// looked up by the keys assigned to each bit.
ModifierMasks readModifierMasks(Display* display)
{
    ModifierMasks masks;
    bool altFound = false;
    bool superFound = false;
    XModifierKeymap* map = XGetModifierMapping(display);
    if (!map)
        return masks;
    for (int mod = 0; mod < 8; ++mod) {
        const unsigned mask = 1u << mod;
        for (int i = 0; i < map->max_keypermod; ++i) {
            // The table holds 8 rows of max_keypermod key codes. With 4 per row, Mod4 is row 6,
            // starts at index 24 and has the mask 1 << 6 = 64. Unused slots are 0.
            const KeyCode code = map->modifiermap[mod * map->max_keypermod + i];
            if (!code)
                continue;
            // Looks at the plain and the shifted symbol, as a modifier may sit on either level of
            // a key.
            for (int level = 0; level < 2; ++level) {
                const KeySym sym = XkbKeycodeToKeysym(display, code, 0, level);
                if (sym == XK_Num_Lock)
                    masks.numLock = mask;
                else if (sym == XK_Scroll_Lock)
                    masks.scrollLock = mask;
                else if ((sym == XK_Alt_L || sym == XK_Alt_R) && !altFound) {
                    // The first bit that carries Alt wins, so a later row with another Alt key
                    // does not replace it; Super works the same way.
                    masks.alt = mask;
                    altFound = true;
                } else if ((sym == XK_Super_L || sym == XK_Super_R) && !superFound) {
                    masks.super = mask;
                    superFound = true;
                }
            }
        }
    }
    XFreeModifiermap(map);
    return masks;
}

// Every combination of the lock keys, so that a chord works whether or not
// Caps Lock, Num Lock or Scroll Lock is on.
std::vector<unsigned> lockCombinations(const ModifierMasks& masks)
{
    // Caps Lock has a fixed bit of its own; the other two are added only if the keymap has them.
    std::vector<unsigned> locks = {LockMask};
    for (const unsigned mask : {masks.numLock, masks.scrollLock}) {
        if (mask && mask != LockMask)
            locks.push_back(mask);
    }
    std::vector<unsigned> combos;
    // Each bit of `subset` switches one lock on. With Caps Lock (2) and Num Lock on Mod2 (16), the
    // subsets 0 to 3 give 0, 2, 16 and 18; three locks give eight combinations.
    for (unsigned subset = 0; subset < (1u << locks.size()); ++subset) {
        unsigned combo = 0;
        for (size_t i = 0; i < locks.size(); ++i) {
            if (subset & (1u << i))
                combo |= locks[i];
        }
        combos.push_back(combo);
    }
    return combos;
}

// Returns NoSymbol for a name it does not know. `functionNumber` is nonzero only for f1 to f24,
// where it enables the lookup by key name.
KeySym keysymForKey(const QString& key, int* functionNumber)
{
    *functionNumber = 0;
    if (key == QLatin1String("enter"))
        return XK_Return;
    if (key == QLatin1String("esc"))
        return XK_Escape;
    if (key == QLatin1String("space"))
        return XK_space;
    // The length check keeps the plain letter "f" out of this branch. "f12" gives number 12 and
    // XK_F1 + 11; "f25" and "fx" give NoSymbol.
    if (key.size() >= 2 && key[0] == QLatin1Char('f')) {
        const int number = key.mid(1).toInt();
        if (number >= 1 && number <= 24) {
            *functionNumber = number;
            return XK_F1 + number - 1;
        }
        return NoSymbol;
    }
    // Counting code points instead of QChars lets a character stored as a surrogate pair pass as
    // one key.
    const QList<uint> ucs = key.toUcs4();
    if (ucs.size() != 1)
        return NoSymbol;
    const uint code = ucs.first();
    if ((code >= 0x20 && code <= 0x7e) || (code >= 0xa0 && code <= 0xff))
        return code; // Latin-1 keysyms equal their code points
    // Other characters use X's Unicode range of keysyms: U+20AC becomes 0x010020AC.
    return 0x01000000 | code;
}

// F13 and above often carry other symbols in the keymap (XF86Tools on a pc
// layout); the key named FKnn is still the function key.
KeyCode keycodeByKeyName(Display* display, int functionNumber)
{
    if (!functionNumber)
        return 0;
    // Pads to two digits: 5 gives "FK05", 13 gives "FK13".
    const QByteArray wanted = QByteArray("FK") + QByteArray::number(functionNumber).rightJustified(2, '0');
    XkbDescPtr desc = XkbGetMap(display, 0, XkbUseCoreKbd);
    if (!desc)
        return 0;
    KeyCode found = 0;
    if (XkbGetNames(display, XkbKeyNamesMask, desc) == Success && desc->names && desc->names->keys) {
        for (int code = desc->min_key_code; code <= desc->max_key_code && !found; ++code) {
            const char* name = desc->names->keys[code].name;
            // XKB key names have a fixed length and no terminator when they fill it, so the
            // comparison is bounded, and the byte after `wanted` is read only when `wanted` is
            // shorter.
            if (qstrncmp(name, wanted.constData(), XkbKeyNameLength) == 0
                && (wanted.size() == XkbKeyNameLength || name[wanted.size()] == '\0'))
                found = static_cast<KeyCode>(code);
        }
    }
    XkbFreeKeyboard(desc, 0, True);
    return found;
}

// How long the listener keeps trying to reach the X server (well within the
// time its start is waited for).
constexpr int kOpenDisplayMs = 10000;

class X11KeyListener final : public HotkeyListener {
public:
    X11KeyListener(const QString& threadName, std::vector<KeySpec> specs)
        : m_threadName(threadName), m_specs(std::move(specs))
    {
    }

    ~X11KeyListener() override { stop(); }

    // Written by the listener thread before start() returns, read-only afterwards.
    QStringList refusedChords() const override { return m_refused; }

    // Returns once the thread has reported that its grabs were tried; throws HotkeyError if it
    // reports a failure or stays silent for 20 seconds, twice the time it may spend on opening the
    // display.
    void start()
    {
        if (pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0)
            throw HotkeyError("Cannot create the hotkey listener's wake pipe");
        std::promise<QString> ready;
        std::future<QString> started = ready.get_future();
        // The promise moves into the thread, which answers with an empty string for success or
        // with the error text.
        m_thread = QThread::create([this, promise = std::move(ready)]() mutable { threadMain(promise); });
        m_thread->setObjectName(m_threadName);
        m_thread->start();
        QString error = QStringLiteral("The hotkey listener did not start in time");
        if (started.wait_for(std::chrono::seconds(20)) == std::future_status::ready)
            error = started.get();
        if (!error.isEmpty()) {
            // Ends the thread and closes the pipe before the exception leaves.
            stop();
            throw HotkeyError(error);
        }
    }

    void stop() override
    {
        if (!m_thread)
            return;
        // The flag is set before the byte is written, so a thread woken by the pipe already finds
        // it set. A repeated stop() has returned above, as m_thread is null by then.
        m_stop.store(true);
        const char byte = 'x';
        [[maybe_unused]] const ssize_t written = ::write(m_wake[1], &byte, 1);
        if (m_thread->wait(QDeadlineTimer(10000))) {
            delete m_thread;
        } else {
            // Leaving a stuck thread behind beats ending the process.
            QO_SINK_ERROR(QStringLiteral("Hotkey listener did not stop: ") + m_threadName);
        }
        m_thread = nullptr;
        ::close(m_wake[0]);
        ::close(m_wake[1]);
        m_wake[0] = m_wake[1] = -1;
    }

private:
    // A key that was grabbed in full, as match() and ungrabAll() need it.
    struct Grab {
        KeyCode code;
        unsigned state; // X modifier state without the lock keys
        const KeySpec* spec;
    };

    void threadMain(std::promise<QString>& ready)
    {
        // A promise accepts a single value; a second set_value would throw inside the catch block.
        bool signalled = false;
        try {
            Display* display = openDisplayPatiently();
            if (!display) {
                ready.set_value(QStringLiteral("Cannot open the X display for hotkeys"));
                return;
            }
            Bool detectable = False;
            // With detectable auto-repeat a held key sends presses without releases in between.
            // m_down depends on this: a release between repeats would clear the key and let the
            // chord fire again.
            XkbSetDetectableAutoRepeat(display, True, &detectable);
            const ModifierMasks masks = readModifierMasks(display);
            // Leaves out the lock keys and the mouse button bits, which an event's state also
            // carries.
            m_relevantMask = ShiftMask | ControlMask | masks.alt | masks.super;
            grabAll(display, masks);
            // Signalled after the grabs, so the list of refused chords is complete when start()
            // returns.
            ready.set_value(QString());
            signalled = true;
            eventLoop(display);
            ungrabAll(display);
            XCloseDisplay(display);
        } catch (const std::exception& error) {
            QO_SINK_EXCEPTION(QStringLiteral("Unhandled thread exception in ") + m_threadName,
                             QString::fromUtf8(error.what()));
            if (!signalled)
                ready.set_value(QStringLiteral("The hotkey listener failed to start"));
        }
    }

    // At login the X server may come up a moment after the tray; a server
    // that resets as its last client leaves drops a connection made during
    // the reset. A few tries, with growing pauses, before the hotkeys are
    // reported off. With no display named (a Wayland session without X,
    // a headless start) there is nothing to wait for.
    Display* openDisplayPatiently()
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            return open_x_display();
        const QDeadlineTimer deadline(kOpenDisplayMs);
        int pauseMs = 50;
        for (;;) {
            if (Display* display = open_x_display())
                return display;
            if (deadline.hasExpired() || m_stop.load())
                return nullptr;
            // Waiting on the pipe instead of sleeping lets stop() end the pause at once.
            pollfd wake{m_wake[0], POLLIN, 0};
            // Pauses run 50, 100, 200, 400, 800 and then 1000 ms, with the last one cut to what is
            // left of the deadline.
            const int ms = static_cast<int>(std::min<qint64>(pauseMs, deadline.remainingTime()));
            if (::poll(&wake, 1, ms) > 0)
                return nullptr; // stopped
            pauseMs = std::min(pauseMs * 2, 1000);
        }
    }

    void grabAll(Display* display, const ModifierMasks& masks)
    {
        const Window root = DefaultRootWindow(display);
        const std::vector<unsigned> locks = lockCombinations(masks);
        m_grabLocks = locks;
        for (const KeySpec& spec : m_specs) {
            // The symbol is tried first; the key name is a fallback that finds something only for
            // function keys.
            KeyCode code = spec.keysym != NoSymbol ? XKeysymToKeycode(display, spec.keysym) : 0;
            if (!code)
                code = keycodeByKeyName(display, spec.functionNumber);
            if (!code) {
                QO_SINK_WARNING(QStringLiteral("No key on this keyboard for hotkey ") + spec.label);
                m_refused << spec.label;
                continue;
            }
            unsigned state = 0;
            if (spec.modifiers & HotkeyChord::Ctrl)
                state |= ControlMask;
            if (spec.modifiers & HotkeyChord::Alt)
                state |= masks.alt;
            if (spec.modifiers & HotkeyChord::Shift)
                state |= ShiftMask;
            if (spec.modifiers & HotkeyChord::Cmd)
                state |= masks.super;

            // A grab another program already holds fails with BadAccess.
            X11ErrorTrap trap(display);
            if (spec.anyModifier) {
                XGrabKey(display, code, AnyModifier, root, False, GrabModeAsync, GrabModeAsync);
            } else {
                // The server compares modifiers exactly, lock keys included, so a chord needs one
                // grab per lock combination: four with Caps Lock and Num Lock.
                for (const unsigned lock : locks)
                    XGrabKey(display, code, state | lock, root, False, GrabModeAsync, GrabModeAsync);
            }
            // XGrabKey gives no result of its own. take() waits for the server, so an error from
            // these grabs has arrived by now, and a trap per chord ties it to this one.
            if (trap.take() != 0) {
                // Release whatever part of the chord was taken, so no half-bound key stays grabbed.
                if (spec.anyModifier) {
                    XUngrabKey(display, code, AnyModifier, root);
                } else {
                    for (const unsigned lock : locks)
                        XUngrabKey(display, code, state | lock, root);
                }
                trap.take();
                QO_SINK_WARNING(QStringLiteral("Hotkey is held by another program; left out: ") + spec.label);
                m_refused << spec.label;
                continue;
            }
            m_grabs.push_back({code, state, &spec});
        }
    }

    void ungrabAll(Display* display)
    {
        const Window root = DefaultRootWindow(display);
        for (const Grab& grab : m_grabs) {
            if (grab.spec->anyModifier) {
                XUngrabKey(display, grab.code, AnyModifier, root);
            } else {
                // Must go through the same combinations that grabAll() used, or some grabs would
                // remain.
                for (const unsigned lock : m_grabLocks)
                    XUngrabKey(display, grab.code, grab.state | lock, root);
            }
        }
        XSync(display, False);
        m_grabs.clear();
    }

    // Finds the first grab for the key whose modifiers agree. Ctrl+Alt with Num Lock on arrives as
    // 4 + 8 + 16 = 28; with Alt on Mod1 and Super on Mod4 the mask is 77, and 28 & 77 = 12 equals
    // the stored state.
    const Grab* match(const XKeyEvent& event) const
    {
        const unsigned state = event.state & m_relevantMask;
        for (const Grab& grab : m_grabs) {
            if (grab.code != event.keycode)
                continue;
            if (grab.spec->anyModifier || grab.state == state)
                return &grab;
        }
        return nullptr;
    }

    // Callbacks run on the listener thread, so a slow one holds up the next key. A std::exception
    // is logged here and does not end the loop.
    void call(const std::function<void()>& callback)
    {
        if (!callback)
            return;
        try {
            callback();
        } catch (const std::exception& error) {
            QO_SINK_EXCEPTION(QStringLiteral("Hotkey callback failed"), QString::fromUtf8(error.what()));
        }
    }

    void handle(const XEvent& event)
    {
        if (event.type == KeyPress) {
            const Grab* grab = match(event.xkey);
            if (!grab)
                return;
            if (grab->spec->oncePerPress) {
                if (m_down.count(grab->code))
                    return; // auto-repeat: one action per press
                m_down.insert(grab->code);
            }
            call(grab->spec->onPress);
        } else if (event.type == KeyRelease) {
            m_down.erase(static_cast<KeyCode>(event.xkey.keycode));
            // Matches by key code alone, because the modifiers may have been let go before the
            // key. Only the first grab with an onRelease is called.
            for (const Grab& grab : m_grabs) {
                if (grab.code == event.xkey.keycode && grab.spec->onRelease) {
                    call(grab.spec->onRelease);
                    break;
                }
            }
        }
    }

    void eventLoop(Display* display)
    {
        const int xfd = ConnectionNumber(display);
        while (!m_stop.load()) {
            // Empties Xlib's own queue before polling: events it has already read from the socket
            // would not make poll() return. The flag is checked again for each event, so a stop
            // does not wait for a full queue.
            while (!m_stop.load() && !display_lost() && XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                handle(event);
            }
            if (m_stop.load())
                break;
            if (display_lost()) {
                // The main loop was told and shuts the tray down.
                QO_SINK_ERROR(QStringLiteral("Hotkey listener lost the X display; hotkeys are off"));
                break;
            }
            pollfd fds[2] = {{xfd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            // Waits without a time limit; an event from the server or the byte from stop() ends
            // it.
            const int ready = ::poll(fds, 2, -1);
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                QO_SINK_ERROR(QStringLiteral("Hotkey listener poll failed; hotkeys are off"));
                break;
            }
            if (fds[1].revents)
                break;
            if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
                QO_SINK_ERROR(QStringLiteral("Hotkey listener lost the X display; hotkeys are off"));
                break;
            }
        }
    }

    QString m_threadName;
    std::vector<KeySpec> m_specs;
    // Filled and cleared on the listener thread; each entry points into m_specs.
    std::vector<Grab> m_grabs;
    QStringList m_refused;
    std::vector<unsigned> m_grabLocks;
    // Key codes of oncePerPress chords that are held down now; a release removes its code.
    std::set<KeyCode> m_down;
    unsigned m_relevantMask = 0;
    QThread* m_thread = nullptr;
    // Read end, then write end; -1 while there is no pipe.
    int m_wake[2] = {-1, -1};
    std::atomic<bool> m_stop{false};
};

} // namespace

// An unknown key name throws before a thread exists, so no chord is bound. A known key that is
// missing from the keyboard or held elsewhere only lands in refusedChords().
std::unique_ptr<HotkeyListener> X11HotkeyBackend::startChordListener(const std::vector<ChordBinding>& bindings)
{
    std::vector<KeySpec> specs;
    for (const ChordBinding& binding : bindings) {
        KeySpec spec;
        spec.label = binding.chord.listenerForm();
        spec.keysym = keysymForKey(binding.chord.key, &spec.functionNumber);
        if (spec.keysym == NoSymbol)
            throw HotkeyError(QStringLiteral("Unknown hotkey key: ") + spec.label);
        spec.modifiers = binding.chord.modifiers;
        spec.oncePerPress = true;
        spec.onPress = binding.onPress;
        specs.push_back(std::move(spec));
    }
    auto listener = std::make_unique<X11KeyListener>(QStringLiteral("QuillorbitHotkeyListener"), std::move(specs));
    listener->start();
    return listener;
}

// Watches function keys under any modifiers and reports presses, including auto-repeats, and
// releases with the caller's key code.
std::unique_ptr<HotkeyListener> X11HotkeyBackend::startKeyListener(const QList<int>& virtualKeys, KeyHandler onPress,
                                                                   KeyHandler onRelease)
{
    std::vector<KeySpec> specs;
    for (const int vk : virtualKeys) {
        // Maps the code to 1 to 24: VK_F1 gives 1, VK_F1 + 4 gives 5. Codes outside that range
        // throw.
        const int number = vk - VK_F1 + 1;
        if (number < 1 || number > 24)
            throw HotkeyError(QStringLiteral("Unsupported raw key code: ") + QString::number(vk));
        KeySpec spec;
        spec.label = QStringLiteral("<f%1>").arg(number);
        spec.keysym = XK_F1 + number - 1;
        spec.functionNumber = number;
        spec.anyModifier = true;
        // The handler and the code are captured by value because the listener outlives this call;
        // an empty handler is skipped.
        spec.onPress = [onPress, vk] { if (onPress) onPress(vk); };
        spec.onRelease = [onRelease, vk] { if (onRelease) onRelease(vk); };
        specs.push_back(std::move(spec));
    }
    auto listener = std::make_unique<X11KeyListener>(QStringLiteral("QuillorbitFunctionKeyListener"), std::move(specs));
    listener->start();
    return listener;
}

} // namespace qo::platform::linux_backend

namespace qo::platform {

std::unique_ptr<HotkeyBackend> createHotkeyBackend()
{
    return std::make_unique<linux_backend::X11HotkeyBackend>();
}

} // namespace qo::platform
