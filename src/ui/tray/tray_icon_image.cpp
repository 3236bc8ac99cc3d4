#include "ui/tray/tray_icon_image.h"

#include "utils/app_identity.h"
#include "utils/paths.h"

#include <QColor>
#include <QDir>
#include <QFileInfo>
#include <QImageReader>
#include <QPainter>

#include <cstdio>

namespace qo::ui::tray {

namespace {

// Boxes are given by their corner pixels, both included.
QRect box(int x0, int y0, int x1, int y1) { return QRect(QPoint(x0, y0), QPoint(x1, y1)); }

// A filled rectangle whose outline of `width` pixels lies inside the box.
void outlinedRect(QPainter& p, const QRect& r, const QColor& fill, const QColor& outline, int width)
{
    p.fillRect(r, outline);
    p.fillRect(r.adjusted(width, width, -width, -width), fill);
}

// A filled disc or ellipse whose outline of `width` pixels lies inside the box.
void outlinedEllipse(QPainter& p, const QRect& r, const QColor& fill, const QColor& outline, int width)
{
    const QRectF outer(r.x(), r.y(), r.width(), r.height());
    p.setPen(Qt::NoPen);
    p.setBrush(outline);
    p.drawEllipse(outer);
    if (width > 0) {
        p.setBrush(fill);
        p.drawEllipse(outer.adjusted(width, width, -width, -width));
    }
}

} // namespace

QImage drawn_tray_icon()
{
    QImage image(TRAY_ICON_SIZE, TRAY_ICON_SIZE, QImage::Format_RGBA8888);
    image.fill(QColor(255, 255, 255, 255));
    QPainter p(&image);
    const QColor blue(0x00, 0x00, 0xFF);
    const QColor darkBlue(0x00, 0x00, 0x8B);
    const QColor lightBlue(0xAD, 0xD8, 0xE6);
    outlinedRect(p, box(10, 20, 54, 44), blue, darkBlue, 2);       // body
    p.setRenderHint(QPainter::Antialiasing);
    outlinedEllipse(p, box(24, 26, 40, 38), lightBlue, darkBlue, 2); // lens
    p.setRenderHint(QPainter::Antialiasing, false);
    outlinedRect(p, box(44, 14, 54, 24), blue, darkBlue, 1);       // viewfinder
    p.end();
    return image;
}

QImage with_multi_capture_mark(const QImage& source)
{
    QImage image = source.convertToFormat(QImage::Format_RGBA8888);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    outlinedEllipse(p, box(40, 0, 64, 24), Qt::white, Qt::white, 0);
    outlinedEllipse(p, box(43, 3, 61, 21), QColor(224, 58, 58, 255), QColor(140, 0, 0, 255), 2);
    p.end();
    return image;
}

QImage create_tray_icon(bool multi_active, const QString& baseDir)
{
    const QString root = baseDir.isEmpty() ? paths::get_base_dir() : baseDir;
    const QString path = QDir(root).filePath(QString::fromLatin1(identity::ICON_PNG));
    // The built-in PNG reader alone, and only for a file that is there: a
    // reader left to guess the format (or to try the name with other
    // extensions) loads every image format plug-in into the tray for good.
    QImageReader reader(path, "png");
    reader.setAutoDetectImageFormat(false);
    const bool present = QFileInfo::exists(path);
    QImage image = present ? reader.read() : QImage();
    if (image.isNull()) {
        const QByteArray line = QStringLiteral("Tray icon image not loaded (%1): %2\n")
                                    .arg(path, present ? reader.errorString() : QStringLiteral("no such file"))
                                    .toUtf8();
        std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stderr);
        image = drawn_tray_icon();
    } else {
        image = image.convertToFormat(QImage::Format_RGBA8888)
                    .scaled(TRAY_ICON_SIZE, TRAY_ICON_SIZE, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    return multi_active ? with_multi_capture_mark(image) : image;
}

} // namespace qo::ui::tray
