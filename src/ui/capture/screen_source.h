#pragma once
// Where the overlay's pictures of the screen come from. All rectangles here
// are in virtual-screen pixels: device pixels of the combined desktop of all
// monitors (on X11 one coordinate space; a monitor's logical position equals
// its device-pixel position, its logical size is its device size divided by
// its pixel ratio).

#include <QColor>
#include <QImage>
#include <QPoint>
#include <QRect>
#include <QString>
#include <memory>

class QScreen;
namespace qo::platform {
class ScreenGrabber;
}

namespace qo::capture {

class ScreenSource {
public:
    virtual ~ScreenSource() = default;
    // The combined desktop of all monitors.
    virtual QRect desktopRect() const;
    // The pixels of `area` as they are on the screen now; parts that no
    // monitor shows are black. Throws qo::OsError when the screen cannot be read.
    virtual QImage grab(const QRect& area) = 0;
    // The whole desktop for the overlay's background. Unlike grab() it may
    // share the source's memory (it holds until the next read) and show
    // anything where no monitor is.
    virtual QImage grabBackdrop(const QRect& desktop) { return grab(desktop); }
    // The same, already dimmed, in the source's own memory (valid until the
    // next read); null where the source cannot.
    virtual QImage grabDimmedBackdrop(const QRect& desktop)
    {
        Q_UNUSED(desktop);
        return {};
    }
    // Where the display can, has it show `window` (not mapped yet) as the
    // desktop under the `dim` colour the moment it is mapped: straight from
    // the source's memory when `dimmedInSource` (its last read was dimmed
    // there), else copied and dimmed in the display server. Window 0 only
    // gets ready.
    virtual bool setDimmedBackground(quintptr window, const QRect& desktop, const QColor& dim, bool dimmedInSource)
    {
        Q_UNUSED(window);
        Q_UNUSED(desktop);
        Q_UNUSED(dim);
        Q_UNUSED(dimmedInSource);
        return false;
    }
};

// Reads the monitors of the running desktop (QScreen::grabWindow of each).
class DesktopScreenSource : public ScreenSource {
public:
    // Sets up the shared-memory reader where the display has one, so that a
    // grab costs one copy in the X server.
    DesktopScreenSource();
    // With a reader already set up (null: Qt's grab only).
    explicit DesktopScreenSource(std::unique_ptr<platform::ScreenGrabber> grabber);
    ~DesktopScreenSource() override;
    // The monitors' union, inside the root window where the reader knows its size.
    QRect desktopRect() const override;
    QImage grab(const QRect& area) override;
    QImage grabBackdrop(const QRect& desktop) override;
    QImage grabDimmedBackdrop(const QRect& desktop) override;
    bool setDimmedBackground(quintptr window, const QRect& desktop, const QColor& dim, bool dimmedInSource) override;

private:
    std::unique_ptr<platform::ScreenGrabber> m_grabber;
};

// A still picture standing in for the desktop, its top-left pixel at the
// desktop's top-left corner. Lets a test serve a known image as the screen.
class ImageScreenSource : public ScreenSource {
public:
    explicit ImageScreenSource(QString imagePath);
    QImage grab(const QRect& area) override;

private:
    QString m_path;
    QImage m_image;
};

// The desktop source, or in a development build the still picture named by
// QUILLORBIT_TEST_SCREEN_IMAGE (packaged builds never read that variable).
// `grabber`: a reader set up earlier for the desktop source.
std::unique_ptr<ScreenSource> make_screen_source(std::unique_ptr<platform::ScreenGrabber> grabber = nullptr);
// Whether make_screen_source() reads the real desktop.
bool reads_real_desktop();

// Device-pixel geometry of one monitor. Qt gives a monitor's logical size
// as its device size divided by its ratio and rounded, which at a
// fractional ratio two device sizes can round to; the even one is taken
// (monitors have an even number of pixels a side).
QRect device_geometry(const QScreen* screen);
// The union of every monitor's device-pixel geometry.
QRect virtual_desktop_rect();
// The monitor showing a device pixel (the nearest one when none does).
QScreen* screen_at_device_point(const QPoint& point);
// A device pixel in Qt's logical desktop coordinates.
QPointF device_to_logical(const QPoint& point);

} // namespace qo::capture
