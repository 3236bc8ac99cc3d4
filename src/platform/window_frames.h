#pragma once
// The frame a window manager draws around each top-level window (title bar
// and borders). Windows are sized and placed with it counted. The manager
// states it on the window once it manages it (_NET_FRAME_EXTENTS on X11),
// or earlier when asked; until then only an allowance can be counted, so a
// window placed before is placed again when the frame is known.
// Linux: X11; tests: fake/.

#include <QMargins>
#include <QObject>
#include <QtGlobal>

#include <memory>
#include <optional>

namespace qo::platform {

class WindowFrames : public QObject {
    Q_OBJECT

public:
    // True while a window manager runs: top-level windows get a frame.
    virtual bool managed() = 0;
    // The frame around the native window `window` in device pixels, once the
    // manager has stated it; nothing before, or without a manager.
    virtual std::optional<QMargins> extents(quint64 window) = 0;
    // Asks the manager for the frame it will draw around a window not shown
    // yet and waits at most `timeoutMs` for its answer (a round trip to the
    // manager): the frame, or nothing when the manager gives none.
    virtual std::optional<QMargins> requestExtents(quint64 window, int timeoutMs) = 0;

Q_SIGNALS:
    // The manager stated, changed or dropped the frame around `window`.
    void extentsChanged(quint64 window);
};

// The service of this process, made on first use on the thread of the
// application's windows.
WindowFrames& window_frames();
std::unique_ptr<WindowFrames> installWindowFrames(std::unique_ptr<WindowFrames> service);

} // namespace qo::platform
