/*
 * Resolves one base directory from the environment, afresh at every call.
 */
#include "platform/linux/xdg_base_dir.h"

#include <QDir>

namespace qo::platform::linux_backend {

QString xdg_base_dir(const char* variable, const char* fallback, const QString& home)
{
    const QString value = QString::fromLocal8Bit(qgetenv(variable));
    // An unset variable reads as empty, so it takes the home fallback too.
    if (!value.isEmpty() && QDir::isAbsolutePath(value))
        return value;
    return QDir(home).filePath(QString::fromLatin1(fallback));
}

} // namespace qo::platform::linux_backend
