#include "ui/toolkit/window_icon.h"

#include "utils/app_identity.h"
#include "utils/paths.h"

#include <QApplication>
#include <QFileInfo>
#include <QDir>
#include <QIcon>
#include <QWidget>

namespace qo::ui {

bool apply_window_icon(QWidget* window)
{
    if (!window)
        return false;
    QWidget* top = window->window();
    if (top->property("_qo_icon_applied").toBool())
        return true;
    const QString png = QFileInfo(identity::icon_path()).dir().filePath(QStringLiteral("icon.png"));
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

} // namespace qo::ui
