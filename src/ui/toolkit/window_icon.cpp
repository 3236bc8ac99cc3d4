#include "ui/toolkit/window_icon.h"

#include "utils/app_identity.h"
#include "utils/paths.h"

#include <QApplication>
#include <QFileInfo>
#include <QDir>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QPixmap>
#include <QWidget>

namespace qo::ui {

namespace {
constexpr int kLargestIcon = 128;
} // namespace

bool apply_window_icon(QWidget* window)
{
    if (!window)
        return false;
    QWidget* top = window->window();
    if (top->property("_qo_icon_applied").toBool())
        return true;
    const QString png = QFileInfo(identity::icon_path()).dir().filePath(QStringLiteral("icon.png"));
    // Read with the built-in PNG reader alone: a reader left to guess (or an
    // icon made from the bare path) first asks every image format plug-in,
    // and each one then stays loaded with its codec libraries in every
    // window's process. Panels show window icons at 128 px at most; the
    // window system keeps a copy of each size it is given.
    QImageReader reader(png, "png");
    reader.setAutoDetectImageFormat(false);
    QImage image = QFileInfo::exists(png) ? reader.read() : QImage();
    if (image.width() > kLargestIcon || image.height() > kLargestIcon)
        image = image.scaled(kLargestIcon, kLargestIcon, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    const QIcon icon = image.isNull() ? QIcon() : QIcon(QPixmap::fromImage(image));
    if (icon.isNull()) {
        paths::logWarning(QStringLiteral("Could not apply approved window icon: %1").arg(png));
        return false;
    }
    top->setWindowIcon(icon);
    if (qApp)
        QApplication::setWindowIcon(icon);
    top->setProperty("_qo_icon_applied", true);
    return true;
}

} // namespace qo::ui
