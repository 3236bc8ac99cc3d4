/*
 * Builds the product's display texts and icon path from the identity constants, and settles which
 * version to report.
 */
#include "utils/app_identity.h"

#include "base/build_config.h"
#include "utils/paths.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QDir>

#include <mutex>
#include <optional>

namespace qo::identity {

QString appVersion()
{
    // Read once the application object knows its own path, then kept.
    static std::mutex lock;
    static std::optional<QString> installed;
    std::lock_guard guard(lock);
    // Without an application object nothing is cached and the build version is returned, so a
    // later call can still look for the file. An empty value means the look-up gave no version,
    // which stops further reads.
    if (!installed && QCoreApplication::instance()) {
        installed = QString();
        QFile file(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../share/quillorbit/VERSION")));
        if (file.open(QIODevice::ReadOnly)) {
            const QString text = QString::fromLatin1(file.read(64)).trimmed();
            // Three plain numbers without leading zeros: 1.20.3 matches, while 1.02.3 and
            // 1.2.3-rc1 fall back to the build version.
            static const QRegularExpression version(QStringLiteral("^(0|[1-9]\\d*)\\.(0|[1-9]\\d*)\\.(0|[1-9]\\d*)$"));
            if (version.match(text).hasMatch())
                installed = text;
        }
    }
    return installed && !installed->isEmpty() ? *installed : QStringLiteral(QUILLORBIT_VERSION);
}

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

} // namespace qo::identity
