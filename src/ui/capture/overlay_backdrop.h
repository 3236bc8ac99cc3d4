#pragma once
// The overlay's background: the screen as it was when the overlay opened,
// dimmed. The dimming is done while the pixels are copied into the window's
// paint memory, one pass instead of a copy and then a blend of a dark layer,
// and a cold child reads the screen on a thread while Qt is still starting.

#include <QImage>
#include <QPoint>
#include <QRect>

#include <memory>
#include <thread>

namespace qo::platform {
class ScreenGrabber;
}

namespace qo::capture {

// "grey11" at 30 % over the screen: what a 30 % opaque dark window looks like.
inline constexpr int DIM_GREY = 28;
inline constexpr int DIM_ALPHA = 77;

// Writes the pixels of `area` of `screen` dimmed into `target` at `to`, as
// opaque pixels: what Qt gives when it paints the dim colour over the screen
// (at most one step off per channel). `target` must be a 32-bit image (RGB32 or premultiplied ARGB32)
// that is not shared; the parts outside either image are left out.
// `target` may be `screen` itself, with `to` at the area's top-left.
void dim_into(const QImage& screen, const QRect& area, QImage& target, const QPoint& to);
// The same without dimming.
void copy_into(const QImage& screen, const QRect& area, QImage& target, const QPoint& to);

// A read of the whole desktop started before the application exists: the
// reader opens its own connection to the display and dims what it read, on
// its own thread. Nothing happens where the display has no fast reader.
class EarlyBackdrop {
public:
    EarlyBackdrop() = default;
    ~EarlyBackdrop();
    EarlyBackdrop(const EarlyBackdrop&) = delete;
    EarlyBackdrop& operator=(const EarlyBackdrop&) = delete;

    void start();
    // Waits for the read and hands over the reader, for this process's later
    // reads. screen() then shows what was read, dimmed (null when nothing
    // was): it lives in the reader's memory, valid while the reader lives
    // and until its next read.
    std::unique_ptr<platform::ScreenGrabber> takeGrabber();
    const QImage& screen() const { return m_screen; }

private:
    std::thread m_thread;
    std::unique_ptr<platform::ScreenGrabber> m_grabber;
    QImage m_screen;
};

// The part `area` of `image` (its top-left at the desktop's origin) without a
// copy; null when `area` is not inside it.
QImage image_part(const QImage& image, const QRect& area);

} // namespace qo::capture
