#include "ui/toolkit/qt_translations.h"

#include "utils/logging.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace qo::ui {

bool install_qt_korean_translations()
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return false;
    auto* translator = new QTranslator(app);
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    if (translator->load(QStringLiteral("qtbase_ko"), folder) && QCoreApplication::installTranslator(translator))
        return true;
    delete translator;
    QO_LOG_WARNING(QStringLiteral("Qt's Korean translations (qtbase_ko) not found in ") + folder);
    return false;
}

} // namespace qo::ui
