#include "ui/toolkit/qt_translations.h"

#include "utils/logging.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace qo::ui {

namespace {

// Qt 6 asks for the file dialog's type names ("Folder", "Drive", …) under
// the context QAbstractFileIconProvider, while the Korean catalogue of this
// Qt still holds them under QFileDialog, where Qt 5 asked: the file chooser
// would name every folder "Folder". This looks them up where they are.
class FileTypeNames final : public QTranslator {
public:
    // A child of the catalogue it reads, so it never outlives it.
    explicit FileTypeNames(QTranslator* catalogue)
        : QTranslator(catalogue)
        , m_catalogue(catalogue)
    {
    }
    QString translate(const char* context, const char* sourceText, const char* disambiguation, int n) const override
    {
        if (qstrcmp(context, "QAbstractFileIconProvider") != 0)
            return {};
        return m_catalogue->translate("QFileDialog", sourceText, disambiguation, n);
    }
    bool isEmpty() const override { return false; }

private:
    const QTranslator* m_catalogue;
};

} // namespace

bool install_qt_korean_translations()
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return false;
    auto* translator = new QTranslator(app);
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    if (translator->load(QStringLiteral("qtbase_ko"), folder) && QCoreApplication::installTranslator(translator)) {
        QCoreApplication::installTranslator(new FileTypeNames(translator));
        return true;
    }
    delete translator;
    QO_LOG_WARNING(QStringLiteral("Qt's Korean translations (qtbase_ko) not found in ") + folder);
    return false;
}

} // namespace qo::ui
