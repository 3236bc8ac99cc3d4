/*
 * Reads and moves the X11 input focus, describes windows, and injects key events through XTest.
 * Queries, activation and key events each open a Connection, a display paired with an error trap,
 * so a window that closes in mid-call gives an empty or false answer instead of ending the
 * process. One check, wmSupportsActiveWindow, picks between the window manager's protocol and
 * plain Xlib requests, both for reading the active window and for activating one. Pulse windows
 * work differently: their displays stay open in m_pulseDisplays, guarded by m_mutex, until
 * destroyPulseWindow or the destructor closes them.
 */
#include "platform/linux/x11_focus.h"

#include "base/errors.h"
#include "platform/display.h"
#include "platform/linux/x11_error_trap.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <mutex>
#include <optional>
#include <vector>

#include <unistd.h>

// Xlib last: its macros (None, Bool, Status, ...) clash with Qt's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace qo::platform::linux_backend {

namespace {

// One display connection and its error trap, held for the length of a call. open_x_display may
// return null, so callers test the object before they send requests.
class Connection {
public:
    Connection() : m_display(open_x_display()) { m_trap.emplace(m_display); }
    ~Connection()
    {
        m_trap.reset(); // before the address can be handed out again
        if (m_display)
            XCloseDisplay(m_display);
    }
    // The destructor closes the display, so a copy would close it twice.
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Display* get() const { return m_display; }
    explicit operator bool() const { return m_display != nullptr; }
    // Errors stay counted for the life of the Connection: after one failed request, later checks
    // on the same object report failure too.
    bool failed() { return m_trap->failed(); }

private:
    Display* m_display;
    std::optional<X11ErrorTrap> m_trap;
};

// False lets the server create a name it does not know yet, so the atom can be used for writing a
// property as well as for comparing.
Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

// A property of 32-bit items (windows, atoms, cardinals).
std::vector<unsigned long> longProperty(Display* d, Window w, Atom property, Atom type)
{
    std::vector<unsigned long> values;
    Atom actualType = 0;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    // The length is given in 32-bit units, so at most 1024 items are read. A missing property
    // leaves the result empty.
    if (XGetWindowProperty(d, w, property, 0, 1024, False, type, &actualType, &format, &count, &remaining, &data)
            == Success
        && data) {
        if (format == 32 && (type == AnyPropertyType || actualType == type)) {
            // Xlib hands out 32-bit items as longs, 8 bytes each on 64-bit Linux, so they must be
            // read as unsigned long and not as a 32-bit type.
            const auto* items = reinterpret_cast<const unsigned long*>(data);
            values.assign(items, items + count);
        }
        XFree(data);
    }
    return values;
}

// Decodes by the type the property really has: STRING is Latin-1, UTF8_STRING is UTF-8, and other
// types are read in the locale's encoding. Data that is not in 8-bit units gives an empty string.
QString textProperty(Display* d, Window w, Atom property)
{
    Atom actualType = 0;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    QString text;
    if (XGetWindowProperty(d, w, property, 0, 65536, False, AnyPropertyType, &actualType, &format, &count, &remaining,
                           &data)
            == Success
        && data) {
        if (format == 8) {
            const QByteArray bytes(reinterpret_cast<const char*>(data), int(count));
            if (actualType == XA_STRING)
                text = QString::fromLatin1(bytes);
            else if (actualType == atom(d, "UTF8_STRING"))
                text = QString::fromUtf8(bytes);
            else
                text = QString::fromLocal8Bit(bytes);
        }
        XFree(data);
    }
    return text;
}

// Asks for the attributes just to learn whether the server accepts the id; failed() also collects
// the BadWindow error of a dead one.
bool windowExists(Connection& c, Window w)
{
    XWindowAttributes attrs;
    const Status ok = XGetWindowAttributes(c.get(), w, &attrs);
    return !c.failed() && ok;
}

// The window manager keeps _NET_ACTIVE_WINDOW only when it says so and still runs.
bool wmSupportsActiveWindow(Connection& c)
{
    Display* d = c.get();
    const Window root = DefaultRootWindow(d);
    const auto check = longProperty(d, root, atom(d, "_NET_SUPPORTING_WM_CHECK"), XA_WINDOW);
    // The root property can outlive the window manager that wrote it. The window it names goes
    // away with that program, so a dead id marks a leftover property.
    if (check.empty() || !check[0] || !windowExists(c, Window(check[0])))
        return false;
    const Atom active = atom(d, "_NET_ACTIVE_WINDOW");
    for (unsigned long a : longProperty(d, root, atom(d, "_NET_SUPPORTED"), XA_ATOM))
        if (a == active)
            return true;
    return false;
}

// The child of the root that holds `w`.
Window topLevel(Connection& c, Window w)
{
    Display* d = c.get();
    const Window root = DefaultRootWindow(d);
    // Climbs one parent per round. With root > A > B and w = B, the first round moves to A, the
    // second finds the root as A's parent and returns A. The root itself, a failed query or 64
    // levels without reaching the root give 0.
    for (int depth = 0; depth < 64 && w && w != root; ++depth) {
        Window rootReturn = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        const Status ok = XQueryTree(d, w, &rootReturn, &parent, &children, &count);
        if (children)
            XFree(children);
        if (c.failed() || !ok)
            return 0;
        if (parent == root)
            return w;
        w = parent;
    }
    return 0;
}

// Returns 0 when nothing is active. Where the window manager keeps the property its answer is
// final; otherwise the window is derived from the input focus.
quint64 activeWindow(Connection& c)
{
    Display* d = c.get();
    if (wmSupportsActiveWindow(c)) {
        const auto v = longProperty(d, DefaultRootWindow(d), atom(d, "_NET_ACTIVE_WINDOW"), XA_WINDOW);
        return v.empty() ? 0 : v[0];
    }
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    // These two are special values, not windows, so there is no tree to climb.
    if (focus == None || focus == PointerRoot)
        return 0;
    // The focus may sit on an inner child window, while callers compare top-level handles.
    return topLevel(c, focus);
}

std::optional<WindowState> stateOf(Connection& c, Window w)
{
    Display* d = c.get();
    if (!w)
        return std::nullopt;
    XWindowAttributes attrs;
    const Status ok = XGetWindowAttributes(d, w, &attrs);
    if (c.failed() || !ok)
        return std::nullopt;
    WindowState state;
    const Atom wmState = atom(d, "WM_STATE");
    // WM_STATE serves as both the name and the type of this property; its first item is the state.
    const auto icccm = longProperty(d, w, wmState, wmState);
    bool hidden = !icccm.empty() && icccm[0] == IconicState;
    // Either source is enough to count as minimized: the older WM_STATE or the hidden flag in
    // _NET_WM_STATE.
    const Atom hiddenAtom = atom(d, "_NET_WM_STATE_HIDDEN");
    for (unsigned long a : longProperty(d, w, atom(d, "_NET_WM_STATE"), XA_ATOM))
        hidden = hidden || a == hiddenAtom;
    state.minimized = hidden;
    // An iconified window is unmapped but still counts as shown, as on Windows.
    state.visible = attrs.map_state == IsViewable || hidden;
    const auto pid = longProperty(d, w, atom(d, "_NET_WM_PID"), XA_CARDINAL);
    state.pid = pid.empty() ? 0 : qint64(pid[0]);
    XClassHint hint{nullptr, nullptr};
    if (XGetClassHint(d, w, &hint)) {
        state.className = QString::fromLocal8Bit(hint.res_class);
        XFree(hint.res_name);
        XFree(hint.res_class);
    }
    state.title = textProperty(d, w, atom(d, "_NET_WM_NAME"));
    if (state.title.isEmpty())
        state.title = textProperty(d, w, XA_WM_NAME);
    c.failed(); // a window closing meanwhile only leaves fields empty
    return state;
}

// Activation is asynchronous, so this polls every 10 ms. The focus is checked before the clock,
// which gives at least one look even when ms is 0.
bool waitForFocus(Connection& c, Window w, int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (true) {
        if (activeWindow(c) == w)
            return true;
        if (timer.elapsed() >= ms)
            return false;
        QThread::msleep(10);
    }
}

// The server refuses the focus to a window that is not viewable, and mapping takes effect with a
// delay. Gives up at once when the window is gone.
bool waitViewable(Connection& c, Window w, int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (true) {
        XWindowAttributes attrs;
        const Status ok = XGetWindowAttributes(c.get(), w, &attrs);
        if (c.failed() || !ok)
            return false;
        if (attrs.map_state == IsViewable)
            return true;
        if (timer.elapsed() >= ms)
            return false;
        QThread::msleep(10);
    }
}

void setUtf8(Display* d, Window w, const char* property, const QByteArray& value)
{
    XChangeProperty(d, w, atom(d, property), atom(d, "UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(value.constData()), value.size());
}

// Takes long because Xlib reads format 32 data as an array of longs; a vector of int would be
// misread on 64-bit systems.
void setLongs(Display* d, Window w, const char* property, Atom type, const std::vector<long>& values)
{
    XChangeProperty(d, w, atom(d, property), type, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(values.data()), int(values.size()));
}

} // namespace

X11Focus::~X11Focus()
{
    std::lock_guard lock(m_mutex);
    // Closing a connection also makes the server destroy the windows created through it.
    for (void* display : std::as_const(m_pulseDisplays))
        XCloseDisplay(static_cast<Display*>(display));
}

quint64 X11Focus::foregroundWindow()
{
    Connection c;
    return c ? activeWindow(c) : 0;
}

std::optional<WindowState> X11Focus::windowState(quint64 handle)
{
    Connection c;
    if (!c)
        return std::nullopt;
    return stateOf(c, Window(handle));
}

// Returns true only once `handle` has been seen as the active window. A minimized window is left
// alone and gives false unless restoreMinimized is set.
bool X11Focus::forceForeground(quint64 handle, bool restoreMinimized)
{
    Connection c;
    if (!c || !handle)
        return false;
    Display* d = c.get();
    const Window w = Window(handle);
    const auto state = stateOf(c, w);
    if (!state)
        return false;
    if (state->minimized && !restoreMinimized)
        return false;
    if (wmSupportsActiveWindow(c)) {
        if (state->minimized)
            XMapWindow(d, w);
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = w;
        event.xclient.message_type = atom(d, "_NET_ACTIVE_WINDOW");
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2; // from a tool acting for the user: no focus-stealing refusal
        event.xclient.data.l[1] = CurrentTime;
        event.xclient.data.l[2] = long(activeWindow(c));
        // The request goes to the root window with the substructure masks, because that is where a
        // window manager listens for it.
        XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    } else {
        if (state->minimized)
            XMapWindow(d, w);
        if (!waitViewable(c, w, kActivationWaitMs))
            return false;
        XRaiseWindow(d, w);
        XSetInputFocus(d, w, RevertToParent, CurrentTime);
    }
    // Waits until the server has handled the requests above, so a refusal ends the call here and
    // not after the full focus wait.
    if (c.failed())
        return false;
    return waitForFocus(c, w, kActivationWaitMs);
}

// On success the display stays open, since the window lives only as long as it does; the returned
// handle must go to destroyPulseWindow to release both early.
quint64 X11Focus::createPulseWindow()
{
    Display* d = open_x_display();
    if (!d)
        throw OsError(QStringLiteral("Cannot open the X display"));
    std::optional<X11ErrorTrap> trap(std::in_place, d);
    const Window root = DefaultRootWindow(d);
    XSetWindowAttributes attrs{};
    attrs.background_pixel = BlackPixel(d, DefaultScreen(d));
    const Window w = XCreateWindow(d, root, 0, 0, 2, 2, 0, CopyFromParent, InputOutput, CopyFromParent, CWBackPixel,
                                   &attrs);
    QByteArray className("QuillorbitClipboardFocusPulse");
    XClassHint hint{className.data(), className.data()};
    XSetClassHint(d, w, &hint);
    const QByteArray title("Quillorbit Clipboard Sync");
    XStoreName(d, w, title.constData());
    setUtf8(d, w, "_NET_WM_NAME", title);
    XWMHints wmHints{};
    wmHints.flags = InputHint;
    wmHints.input = True;
    XSetWMHints(d, w, &wmHints);
    // Type and state are written before the window is mapped, so the window manager finds them
    // when the window first appears.
    setLongs(d, w, "_NET_WM_WINDOW_TYPE", XA_ATOM, {long(atom(d, "_NET_WM_WINDOW_TYPE_UTILITY"))});
    setLongs(d, w, "_NET_WM_STATE", XA_ATOM,
             {long(atom(d, "_NET_WM_STATE_ABOVE")), long(atom(d, "_NET_WM_STATE_SKIP_TASKBAR")),
              long(atom(d, "_NET_WM_STATE_SKIP_PAGER"))});
    // Alpha 1 of 255: present for the window manager, invisible to the user.
    setLongs(d, w, "_NET_WM_WINDOW_OPACITY", XA_CARDINAL, {long(0xffffffffUL / 255)});
    setLongs(d, w, "_NET_WM_PID", XA_CARDINAL, {long(::getpid())});
    XMapRaised(d, w);
    if (trap->failed()) {
        // The trap refers to the display and therefore has to end before the display is closed.
        trap.reset();
        XCloseDisplay(d);
        throw OsError(QStringLiteral("Cannot create the focus pulse window"));
    }
    {
        std::lock_guard lock(m_mutex);
        m_pulseDisplays.insert(quint64(w), d);
    }
    // Focus can only go to a window the server shows.
    QElapsedTimer timer;
    timer.start();
    // A wait that runs out is not an error: the handle is returned either way.
    while (timer.elapsed() < kActivationWaitMs) {
        XWindowAttributes a;
        if (XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable)
            break;
        QThread::msleep(5);
    }
    return quint64(w);
}

void X11Focus::destroyPulseWindow(quint64 handle)
{
    Display* d = nullptr;
    {
        std::lock_guard lock(m_mutex);
        // take() removes the entry under the lock, so a second call with the same handle gets null
        // and returns without closing anything twice.
        d = static_cast<Display*>(m_pulseDisplays.take(handle));
    }
    if (!d)
        return;
    {
        X11ErrorTrap trap(d);
        XDestroyWindow(d, Window(handle));
        trap.failed();
    }
    XCloseDisplay(d);
}

bool X11Focus::isOwnProcess(const WindowSnapshot& app)
{
    if (app.pid == qint64(::getpid()))
        return true;
    // Canonical paths resolve symbolic links, so a second process started from the same executable
    // through a link also counts as own. A path that does not exist resolves to an empty string,
    // which the isEmpty check on `own` keeps from matching.
    const QString own = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    return !app.executable.isEmpty() && !own.isEmpty() && QFileInfo(app.executable).canonicalFilePath() == own;
}

namespace {

void sendKey(Key key, bool down)
{
    Connection c;
    if (!c)
        throw OsError(QStringLiteral("Cannot open the X display"));
    Display* d = c.get();
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(d, &eventBase, &errorBase, &major, &minor))
        throw OsError(QStringLiteral("The X server has no XTEST extension"));
    KeySym sym = XK_v;
    switch (key) {
    case Key::Control: sym = XK_Control_L; break;
    case Key::Command: sym = XK_Super_L; break;
    case Key::V: sym = XK_v; break;
    }
    // Key codes depend on the current layout; 0 means that no key carries the symbol.
    const KeyCode code = XKeysymToKeycode(d, sym);
    if (!code)
        throw OsError(QStringLiteral("No key code for ") + keyName(key));
    XTestFakeKeyEvent(d, code, down ? True : False, CurrentTime);
    // failed() waits for the server, so the event has been handled before the connection closes.
    if (c.failed())
        throw OsError(QStringLiteral("Key event refused: ") + keyName(key));
}

} // namespace

void XTestKeystrokes::press(Key key) { sendKey(key, true); }
void XTestKeystrokes::release(Key key) { sendKey(key, false); }

} // namespace qo::platform::linux_backend
