#pragma once
// Xlib reports a failed request through one process-wide handler whose
// default ends the process (a grab another program holds fails with
// BadAccess, a window that closed meanwhile with BadWindow). Every X11
// backend of this program runs its requests inside an X11ErrorTrap: the
// shared handler records the errors of a trapped connection, on whichever
// thread Xlib reports them, and passes every other error on to the handler
// that was there before. It is installed once and never taken back: putting
// an older handler back could drop one installed in the meantime.

typedef struct _XDisplay Display;

namespace qo::platform::linux_backend {

class X11ErrorTrap {
public:
    explicit X11ErrorTrap(Display* display);
    ~X11ErrorTrap();
    X11ErrorTrap(const X11ErrorTrap&) = delete;
    X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;

    // Waits for the server to handle everything sent so far; the first error
    // code since the last take (0 for none), which it clears.
    int take();
    // Waits for the server likewise; whether any request failed since the
    // trap was set (an error stays counted).
    bool failed();

private:
    Display* m_display;
};

} // namespace qo::platform::linux_backend
