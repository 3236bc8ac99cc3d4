#pragma once
// Which window was in front, whether it is still the same one, and giving
// focus back to it. Windows-style window memory (Windows; Linux through
// _NET_ACTIVE_WINDOW) and macOS-style application memory share one snapshot
// type. Linux: X11; tests: fake/.

#include <QString>
#include <QtGlobal>
#include <memory>
#include <optional>

namespace qo::platform {

// The window (Windows, X11) or application (macOS) in front when an action started.
struct WindowSnapshot {
    // window
    quint64 handle = 0;
    qint64 pid = 0;
    quint64 threadId = 0;
    QString className;
    QString title;
    // application (macOS)
    QString name;
    QString bundleId;
    QString executable;

    bool operator==(const WindowSnapshot&) const = default;
};

// What the system says about a window handle now.
struct WindowState {
    bool visible = false;
    bool minimized = false;
    qint64 pid = 0;
    quint64 threadId = 0;
    QString className;
    QString title;
};

class FocusService {
public:
    virtual ~FocusService() = default;

    // --- window memory (Windows, X11) ---
    // The window in front, 0 when none.
    virtual quint64 foregroundWindow() = 0;
    // The window's state, or nothing when the handle names no window.
    virtual std::optional<WindowState> windowState(quint64 handle) = 0;
    // Brings the window to the front; true when it then is the foreground window.
    // A minimized window is restored only with restoreMinimized.
    virtual bool forceForeground(quint64 handle, bool restoreMinimized) = 0;
    // A tiny, nearly transparent topmost window that can take focus for a
    // moment ("QuillorbitClipboardFocusPulse"). Throws qo::OsError.
    virtual quint64 createPulseWindow() = 0;
    virtual void destroyPulseWindow(quint64 handle) = 0;

    // --- application memory (macOS) ---
    virtual std::optional<WindowSnapshot> frontmostApplication() = 0;
    // The snapshot is this process or another process of the same executable.
    virtual bool isOwnProcess(const WindowSnapshot& app) = 0;
    virtual bool activateApplication(const WindowSnapshot& app) = 0;
    virtual bool activateSelf() = 0;
    // Whether this process may post keyboard events; prompt asks the system to offer the setting.
    virtual bool accessibilityTrusted(bool prompt) = 0;
};

FocusService& focus();
std::unique_ptr<FocusService> installFocus(std::unique_ptr<FocusService> service);

} // namespace qo::platform
