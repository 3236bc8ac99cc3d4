#pragma once
// Window frames on X11: _NET_SUPPORTING_WM_CHECK says a manager runs,
// _NET_FRAME_EXTENTS on a window is the frame it draws there, and
// _NET_REQUEST_FRAME_EXTENTS asks for it before the window is mapped (where
// the manager lists it in _NET_SUPPORTED). The
// property's changes arrive through the toolkit's own event stream (Qt asks
// for property events on its windows). Other display platforms (offscreen,
// Wayland) answer: no manager, no frame.

#include "platform/window_frames.h"

#include <QAbstractNativeEventFilter>

#include <cstdint>

struct xcb_connection_t;

namespace qo::platform::linux_backend {

class X11WindowFrames : public WindowFrames, private QAbstractNativeEventFilter {
public:
    X11WindowFrames();
    ~X11WindowFrames() override;

    bool managed() override;
    std::optional<QMargins> extents(quint64 window) override;
    std::optional<QMargins> requestExtents(quint64 window, int timeoutMs) override;

private:
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;
    std::uint32_t atom(const char* name);

    xcb_connection_t* m_connection = nullptr;
    std::uint32_t m_root = 0;
    std::uint32_t m_extentsAtom = 0;
    std::uint32_t m_checkAtom = 0;
    std::uint32_t m_supportedAtom = 0;
    std::uint32_t m_requestAtom = 0;
};

} // namespace qo::platform::linux_backend
