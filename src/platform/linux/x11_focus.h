#pragma once
// Window memory, focus and synthetic keys on X11: the active window from
// _NET_ACTIVE_WINDOW (the input focus when no window manager keeps it),
// activation through the window manager or XSetInputFocus, and XTest for
// key presses. Each call opens its own display connection, so any thread
// may call.

#include "platform/focus.h"
#include "platform/keystrokes.h"

#include <QHash>

#include <mutex>

namespace qo::platform::linux_backend {

class X11Focus : public FocusService {
public:
    ~X11Focus() override;

    quint64 foregroundWindow() override;
    std::optional<WindowState> windowState(quint64 handle) override;
    bool forceForeground(quint64 handle, bool restoreMinimized) override;
    quint64 createPulseWindow() override;
    void destroyPulseWindow(quint64 handle) override;

    // Application memory is macOS's; X11 answers as a system without it.
    std::optional<WindowSnapshot> frontmostApplication() override { return std::nullopt; }
    bool isOwnProcess(const WindowSnapshot& app) override;
    bool activateApplication(const WindowSnapshot&) override { return false; }
    bool activateSelf() override { return false; }
    bool accessibilityTrusted(bool) override { return true; }

    // How long activation may take to show in the focus.
    static constexpr int kActivationWaitMs = 500;

private:
    std::mutex m_mutex;
    QHash<quint64, void*> m_pulseDisplays; // a pulse window lives as long as its connection
};

class XTestKeystrokes : public KeystrokeService {
public:
    void press(Key key) override;
    void release(Key key) override;
};

} // namespace qo::platform::linux_backend
