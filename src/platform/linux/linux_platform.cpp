/*
 * Supplies the Linux paths for user data and bundled resources, taken from the environment and the
 * running executable, and sets the name that process tools show.
 */
#include "platform/linux/linux_platform.h"

#include "base/build_config.h"
#include "platform/linux/xdg_base_dir.h"

#include <QDir>
#include <QFileInfo>

#include <sys/prctl.h>
#include <unistd.h>

namespace qo::platform::linux_backend {

bool LinuxPlatform::isPackaged() const { return QUILLORBIT_PACKAGED != 0; }

QString LinuxPlatform::homeDir() const
{
    // An unset and an empty HOME are treated alike, and both fall back to Qt's answer.
    const QByteArray home = qgetenv("HOME");
    return home.isEmpty() ? QDir::homePath() : QString::fromLocal8Bit(home);
}

QString LinuxPlatform::packagedBaseDir() const
{
    return QDir(xdg_base_dir("XDG_DATA_HOME", ".local/share", homeDir())).filePath(QStringLiteral("Quillorbit"));
}

QString LinuxPlatform::bundleResourceDir() const
{
    // The installed layout is <prefix>/bin/quillorbit and <prefix>/share/quillorbit.
    char buf[4096];
    // readlink() adds no terminator, so one byte is kept free for it; a failure gives -1 and skips
    // to the built-in directory.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) {
        buf[n] = '\0';
        const QDir binDir = QFileInfo(QString::fromLocal8Bit(buf)).dir();
        // For example, /usr/bin/quillorbit gives /usr/share/quillorbit, used only if that
        // directory exists.
        const QString candidate = QDir::cleanPath(binDir.filePath(QStringLiteral("../share/quillorbit")));
        if (QFileInfo(candidate).isDir())
            return candidate;
    }
    return QStringLiteral(QUILLORBIT_INSTALLED_DATA_DIR);
}

void LinuxPlatform::setProcessTitle(const QString& title)
{
    // The kernel keeps 15 bytes of the thread name; that is what ps and top show.
    ::prctl(PR_SET_NAME, title.toUtf8().left(15).constData(), 0, 0, 0);
}

} // namespace qo::platform::linux_backend
