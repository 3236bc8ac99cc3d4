#include "utils/app_identity.h"

#include "base/build_config.h"
#include "utils/paths.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QWidget>

namespace qo::identity {

QString appVersion() { return QStringLiteral(QUILLORBIT_VERSION); }

QString productDescription()
{
    return QString::fromUtf8(PRODUCT_NAME) + QString::fromUtf8(WINDOW_TITLE_SEPARATOR) + QString::fromUtf8(PRODUCT_TAGLINE);
}

QString window_title(const QString& section)
{
    const QString trimmed = section.trimmed();
    if (trimmed.isEmpty())
        return QString::fromUtf8(PRODUCT_NAME);
    return QString::fromUtf8(PRODUCT_NAME) + QString::fromUtf8(WINDOW_TITLE_SEPARATOR) + trimmed;
}

QString icon_path() { return QDir(paths::get_base_dir()).filePath(QString::fromUtf8(ICON_ICO)); }

bool apply_window_icon(QWidget* window)
{
    if (!window)
        return false;
    QWidget* top = window->window();
    if (top->property("_qo_icon_applied").toBool())
        return true;
    const QString png = QFileInfo(icon_path()).dir().filePath(QStringLiteral("icon.png"));
    QIcon icon(png);
    if (!QFileInfo::exists(png) || icon.isNull()) {
        paths::logWarning(QStringLiteral("Could not apply approved window icon: %1").arg(png));
        return false;
    }
    top->setWindowIcon(icon);
    if (qApp)
        QApplication::setWindowIcon(icon);
    top->setProperty("_qo_icon_applied", true);
    return true;
}

} // namespace qo::identity
