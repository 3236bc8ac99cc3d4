#pragma once
// Where the overlay's pictures of the screen come from. All rectangles here
// are in virtual-screen pixels: device pixels of the combined desktop of all
// monitors (on X11 one coordinate space; a monitor's logical position equals
// its device-pixel position, its logical size is its device size divided by
// its pixel ratio).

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
};

// Reads the monitors of the running desktop (QScreen::grabWindow of each).
class DesktopScreenSource : public ScreenSource {
public:
    // Sets up the shared-memory reader where the display has one, so that a
    // grab costs one copy in the X server.
    DesktopScreenSource();
    ~DesktopScreenSource() override;
    QImage grab(const QRect& area) override;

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
std::unique_ptr<ScreenSource> make_screen_source();

// Device-pixel geometry of one monitor.
QRect device_geometry(const QScreen* screen);
// The union of every monitor's device-pixel geometry.
QRect virtual_desktop_rect();
// The monitor showing a device pixel (the nearest one when none does).
QScreen* screen_at_device_point(const QPoint& point);
// A device pixel in Qt's logical desktop coordinates.
QPointF device_to_logical(const QPoint& point);

} // namespace qo::capture
