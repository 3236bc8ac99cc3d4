/*
 * Turns rectangles of the combined desktop into images, taken from the live monitors or from a
 * still picture. The free functions rebuild each monitor's device-pixel rectangle from Qt's
 * rounded logical size, and both sources work in that one coordinate space. DesktopScreenSource
 * tries its reader first and falls back to Qt's per-screen grab where the reader is absent or
 * yields nothing usable. ImageScreenSource loads its picture on the first grab and keeps it.
 * make_screen_source() picks between the two.
 */
#include "ui/capture/screen_source.h"

#include "platform/screen_grab.h"
#include "ui/capture/overlay_backdrop.h"

#include "base/build_config.h"
#include "base/errors.h"

#include <QGuiApplication>
#include <cmath>
#include <QImageReader>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <algorithm>
#include <limits>

namespace qo::capture {

namespace {

QImage blackImage(const QSize& size)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::black);
    return image;
}

// QRect's right() and bottom() are the last pixels inside, so a point within the rectangle gives 0
// on both axes. For a monitor spanning x 0 to 1919, a point at x 1925 is 6 away. The squares are
// computed in 64 bits, where large distances do not overflow.
qint64 squaredDistance(const QRect& rect, const QPoint& point)
{
    const qint64 dx = point.x() < rect.left() ? rect.left() - point.x()
                      : point.x() > rect.right() ? point.x() - rect.right() : 0;
    const qint64 dy = point.y() < rect.top() ? rect.top() - point.y()
                      : point.y() > rect.bottom() ? point.y() - rect.bottom() : 0;
    return dx * dx + dy * dy;
}

} // namespace

namespace {

// The device length that Qt rounded to `logical` at `ratio`: of those that
// round to it, the one divisible by the highest power of two.
int deviceLength(int logical, qreal ratio)
{
    // At ratio 1.5 a logical width of 1707 can come from two lengths: the bounds are ceil(2559.75)
    // = 2560 and ceil(2561.25) - 1 = 2561. Rounding 2560.5 would give 2561, but 2560 wins with
    // nine factors of two against none. The 1e-9 keeps floating-point noise just above a whole
    // number from pushing a bound up by one.
    const int least = int(std::ceil((logical - 0.5) * ratio - 1e-9));
    const int most = int(std::ceil((logical + 0.5) * ratio - 1e-9)) - 1;
    // Stands when no length in the range rounds back to `logical`.
    int best = qRound(logical * ratio);
    int bestTwos = -1;
    for (int length = std::max(1, least); length <= most; ++length) {
        if (qRound(length / ratio) != logical)
            continue;
        int twos = 0;
        while (twos < 30 && (length >> twos) % 2 == 0)
            ++twos;
        // Strictly greater, so on a tie the shorter length stays.
        if (twos > bestTwos) {
            best = length;
            bestTwos = twos;
        }
    }
    return best;
}

} // namespace

QRect device_geometry(const QScreen* screen)
{
    const QRect logical = screen->geometry();
    const qreal ratio = screen->devicePixelRatio();
    return QRect(logical.topLeft(), QSize(deviceLength(logical.width(), ratio), deviceLength(logical.height(), ratio)));
}

QRect virtual_desktop_rect()
{
    // A null rectangle adds nothing to a union, so without screens the result stays null. Gaps
    // beside monitors of unequal size are inside the result, which is why grab() starts from
    // black.
    QRect desktop;
    for (const QScreen* screen : QGuiApplication::screens())
        desktop = desktop.united(device_geometry(screen));
    return desktop;
}

QScreen* screen_at_device_point(const QPoint& point)
{
    QScreen* nearest = QGuiApplication::primaryScreen();
    qint64 best = std::numeric_limits<qint64>::max();
    for (QScreen* screen : QGuiApplication::screens()) {
        const qint64 distance = squaredDistance(device_geometry(screen), point);
        // Strictly less, so where monitors overlap the first in Qt's list wins. Without screens
        // the primary screen is returned, which is then null; device_to_logical() checks for that.
        if (distance < best) {
            best = distance;
            nearest = screen;
        }
    }
    return nearest;
}

QPointF device_to_logical(const QPoint& point)
{
    const QScreen* screen = screen_at_device_point(point);
    if (!screen)
        return point;
    const QPointF origin = screen->geometry().topLeft();
    // Only the offset inside the monitor is scaled, because its origin is the same in both
    // systems. With an origin at x 1920 and ratio 1.5, device x 2220 becomes 1920 + 300 / 1.5 =
    // 2120.
    return origin + (QPointF(point) - origin) / screen->devicePixelRatio();
}

QRect ScreenSource::desktopRect() const
{
    return virtual_desktop_rect();
}

DesktopScreenSource::DesktopScreenSource() : m_grabber(platform::createScreenGrabber()) {}

DesktopScreenSource::DesktopScreenSource(std::unique_ptr<platform::ScreenGrabber> grabber)
    : m_grabber(std::move(grabber))
{
}

QRect DesktopScreenSource::desktopRect() const
{
    const QRect desktop = virtual_desktop_rect();
    const QSize root = m_grabber ? m_grabber->desktopSize() : QSize();
    // An empty size means the reader is absent or does not know it, so the union stands unclipped.
    return root.isEmpty() ? desktop : desktop.intersected(QRect(QPoint(0, 0), root));
}

QImage DesktopScreenSource::grabDimmedBackdrop(const QRect& desktop)
{
    QImage root = m_grabber ? m_grabber->grabDesktop() : QImage();
    if (root.isNull() || !root.rect().contains(desktop))
        return {};
    // Source and target are the same image, so the pixels just read are overwritten. The
    // containment test comes first: a desktop that cannot be served returns null before the
    // dimming work.
    dim_into(root, root.rect(), root, QPoint());
    return image_part(root, desktop);
}

bool DesktopScreenSource::setDimmedBackground(quintptr window, const QRect& desktop, const QColor& dim,
                                              bool dimmedInSource)
{
    if (!m_grabber)
        return false;
    // The reader's memory holds the whole root window: it fits a window at
    // the root's origin.
    if (dimmedInSource && desktop.topLeft() == QPoint(0, 0) && m_grabber->showAsBackground(window))
        return true;
    // Also reached when showAsBackground() declines, so the server-side copy is the second
    // attempt.
    return m_grabber->setDimmedDesktopBackground(window, desktop, dim);
}

QImage DesktopScreenSource::grabBackdrop(const QRect& desktop)
{
    // Only looked at: the reader's own memory serves, without a copy.
    const QImage part = image_part(m_grabber ? m_grabber->grabDesktop() : QImage(), desktop);
    // A failed read goes on to grab(), which can still use Qt and throws if that fails too.
    return part.isNull() ? grab(desktop) : part;
}

// Defined here because the header only declares ScreenGrabber, and deleting it through unique_ptr
// needs the complete type.
DesktopScreenSource::~DesktopScreenSource() = default;

QImage DesktopScreenSource::grab(const QRect& area)
{
    // A selection inside one monitor: read just its pixels.
    if (m_grabber) {
        const QList<QScreen*> screens = QGuiApplication::screens();
        const bool onOneMonitor = std::any_of(screens.begin(), screens.end(), [&area](const QScreen* screen) {
            return device_geometry(screen).contains(area);
        });
        // A request for the only monitor in full skips grabArea(); the whole-root read below
        // answers it. A null from grabArea() ends up there as well.
        const bool wholeScreen = screens.size() == 1 && device_geometry(screens.first()) == area;
        if (onOneMonitor && !wholeScreen) {
            const QImage part = m_grabber->grabArea(area);
            if (!part.isNull())
                return part;
        }
    }
    // One read of the whole root window serves every monitor.
    const QImage root = m_grabber ? m_grabber->grabDesktop() : QImage();
    const QList<QScreen*> screens = QGuiApplication::screens();
    // copy() gives the result its own pixels, so it does not depend on the memory behind `root`.
    if (!root.isNull() && screens.size() == 1 && device_geometry(screens.first()) == area &&
        root.rect().contains(area))
        return root.copy(area); // one monitor, all of it: nothing to fill around it
    QImage result = blackImage(area.size());
    QPainter painter(&result);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    for (QScreen* screen : screens) {
        const QRect monitor = device_geometry(screen);
        const QRect part = area.intersected(monitor);
        if (part.isEmpty())
            continue;
        // Decided per monitor: one that lies wholly inside the root image is drawn from it, while
        // another in the same request may still go through Qt.
        if (!root.isNull() && root.rect().contains(part)) {
            painter.drawImage(part.topLeft() - area.topLeft(), root, part);
            continue;
        }
        // The whole monitor in device pixels: a partial grab would take
        // logical offsets and round them on scaled monitors.
        const QPixmap shot = screen->grabWindow(0);
        if (shot.isNull())
            throw OsError(QStringLiteral("Screen %1 could not be read").arg(screen->name()));
        QImage pixels = shot.toImage().convertToFormat(QImage::Format_RGB32);
        // With the screen's ratio left on the image, the painter would draw it smaller by that
        // ratio.
        pixels.setDevicePixelRatio(1.0);
        // From desktop to monitor coordinates: on a monitor at (1920, 0), a part starting at
        // (2000, 100) is read from (80, 100).
        const QRect inShot = part.translated(-monitor.topLeft());
        painter.drawImage(part.topLeft() - area.topLeft(), pixels, inShot);
    }
    painter.end();
    return result;
}

ImageScreenSource::ImageScreenSource(QString imagePath) : m_path(std::move(imagePath)) {}

QImage ImageScreenSource::grab(const QRect& area)
{
    // A failed load leaves m_image null, so the next grab tries the file again.
    if (m_image.isNull()) {
        QImageReader reader(m_path);
        QImage image = reader.read();
        if (image.isNull())
            throw OsError(QStringLiteral("Screen image %1 could not be read: %2").arg(m_path, reader.errorString()));
        m_image = image.convertToFormat(QImage::Format_RGB32);
        m_image.setDevicePixelRatio(1.0);
    }
    QImage result = blackImage(area.size());
    const QRect desktop = desktopRect();
    // With the desktop's corner at (-1920, 0), an area at (-1900, 10) reads from (20, 10) in the
    // picture. What falls outside the picture stays black.
    const QRect inImage = area.translated(-desktop.topLeft()).intersected(m_image.rect());
    if (!inImage.isEmpty()) {
        QPainter painter(&result);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.drawImage(inImage.topLeft() + desktop.topLeft() - area.topLeft(), m_image, inImage);
    }
    return result;
}

bool reads_real_desktop()
{
    return QUILLORBIT_PACKAGED || qEnvironmentVariable("QUILLORBIT_TEST_SCREEN_IMAGE").isEmpty();
}

std::unique_ptr<ScreenSource> make_screen_source(std::unique_ptr<platform::ScreenGrabber> grabber)
{
    if (!reads_real_desktop())
        return std::make_unique<ImageScreenSource>(qEnvironmentVariable("QUILLORBIT_TEST_SCREEN_IMAGE"));
    // A null `grabber` does not mean Qt's grab only here: the default constructor then sets up a
    // reader of its own.
    if (grabber)
        return std::make_unique<DesktopScreenSource>(std::move(grabber));
    return std::make_unique<DesktopScreenSource>();
}

} // namespace qo::capture
