#pragma once
// Reading the screen's pixels quickly. Qt's own screen grab copies the whole
// screen through the X connection on every call; a reader that keeps a
// shared-memory image attached to the X server between grabs costs one copy
// in the server instead. The capture overlay uses it where it exists and
// Qt's grab elsewhere.

#include <QColor>
#include <QImage>
#include <QRect>
#include <QSize>

#include <memory>

namespace qo::platform {

class ScreenGrabber {
public:
    virtual ~ScreenGrabber() = default;
    // The whole root window (the combined desktop in device pixels, its
    // top-left at 0, 0) as it is now; a null image when it cannot be read.
    // The image shares the grabber's memory: it holds until the next grab
    // and must not outlive the grabber (copy what is kept). It may be
    // written to, for showAsBackground().
    virtual QImage grabDesktop() = 0;
    // Only `area` of the root window (root coordinates, inside the root), as
    // an image of its own; a null image when it cannot be read. Reading the
    // selection alone costs a fraction of the whole screen.
    virtual QImage grabArea(const QRect& area)
    {
        const QImage desktop = grabDesktop();
        return desktop.isNull() || !desktop.rect().contains(area) ? QImage() : desktop.copy(area);
    }
    // Makes the display server show `window` (a native window id, not mapped
    // yet) with the grabber's memory as it is now, its top-left pixel at the
    // window's top-left, from the moment the window is mapped, without a
    // copy. Window 0 only gets ready. False where the display cannot share
    // memory with a picture in the server.
    virtual bool showAsBackground(quintptr window) = 0;
    // Makes the display server itself paint `window` (a native window id)
    // with the part `area` of the desktop as it is now under a translucent
    // `dim` colour whenever the window is exposed: once mapped, the window
    // shows that picture at once, before its own first paint arrives. The
    // window must not be mapped yet. Window 0 only prepares the picture in
    // the server (the first one costs the most). False where the display
    // cannot.
    virtual bool setDimmedDesktopBackground(quintptr window, const QRect& area, const QColor& dim) = 0;
    // The root window's size in device pixels; empty where unknown.
    virtual QSize desktopSize() const { return {}; }
};

// Gives `window` (a native top-level window id of this process, not managed
// by a window manager) exactly `area` of the root window in device pixels:
// a window sized in logical pixels comes out a pixel larger or smaller at a
// fractional scale. False where the display has no such windows.
bool fit_window_to_pixels(quintptr window, const QRect& area);

// The fast reader, or null where this system or display has none (no X
// server, a remote display without shared memory).
std::unique_ptr<ScreenGrabber> createScreenGrabber();

} // namespace qo::platform
