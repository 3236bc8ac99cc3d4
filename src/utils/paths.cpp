/*
 * Resolves the folders the program reads and writes, with the platform layer supplying the
 * system-specific locations. The base folder is worked out once under a mutex and cached; the user
 * data folder falls back to it, and resolving a durable file can bring an older copy over from it.
 * The warning sink has its own mutex, so logging never waits on the base folder's lock. The
 * remaining helpers convert wheel deltas and expand configured paths.
 */
#include "utils/paths.h"

#include "platform/platform.h"
#include "base/build_config.h"
#include "base/errors.h"
#include "base/durable_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QRegularExpression>

#include <sys/stat.h>
#include <utime.h>

namespace qo::paths {

namespace {

QMutex g_baseMutex;
QString g_baseDir;

QMutex g_sinkMutex;
std::function<void(const QString&)> g_warningSink;

QString envValue(const char* name)
{
    return QString::fromLocal8Bit(qgetenv(name));
}


} // namespace

// The lock is held through the whole computation, so concurrent first callers get one result.
// QMutex is not recursive: nothing called from here may ask for the base folder again. When the
// folder can't be made, the cache stays empty and the next call tries again.
QString get_base_dir()
{
    QMutexLocker lock(&g_baseMutex);
    if (!g_baseDir.isEmpty())
        return g_baseDir;
    QString base;
    const QString overrideDir = envValue("QUILLORBIT_BASE_DIR");
    auto& platform = platform::current();
    if (!overrideDir.isEmpty()) {
        base = QDir(overrideDir).absolutePath();
    } else if (platform.isPackaged()) {
        base = platform.installedDataDir();
    } else {
        base = QStringLiteral(QUILLORBIT_SOURCE_DATA_DIR);
    }
    // Owner-only whatever the umask: logs and the prompt store live here.
    try {
        durable::make_own_folder(base);
    } catch (const OsError&) {
        throw OsError(QStringLiteral("기본 폴더를 만들 수 없습니다: %1").arg(base));
    }
    g_baseDir = QDir::cleanPath(base);
    return g_baseDir;
}

void reset_base_dir_cache()
{
    QMutexLocker lock(&g_baseMutex);
    g_baseDir.clear();
}

bool is_packaged_install()
{
    auto& platform = platform::current();
    return platform.isPackaged() && !platform.installsDataBesideExecutable();
}

QString get_bundle_resource_dir() { return platform::current().bundleResourceDir(); }

bool copy_with_times(const QString& from, const QString& to)
{
    // QFile::copy refuses to overwrite, so the target goes first. The two paths must therefore
    // name different files, or the source would be deleted.
    QFile::remove(to);
    if (!QFile::copy(from, to))
        return false;
    // QFile::copy keeps the permissions of a read-only source; the copy is ours to edit.
    QFile(to).setPermissions(QFile(to).permissions() | QFileDevice::WriteOwner);
    struct stat st {};
    const QByteArray src = QFile::encodeName(from);
    // Carrying the times over is best effort: a failure here still counts as a successful copy.
    if (::stat(src.constData(), &st) == 0) {
        struct utimbuf times {st.st_atime, st.st_mtime};
        ::utime(QFile::encodeName(to).constData(), &times);
    }
    return true;
}
QString get_user_data_dir()
{
    const platform::Platform& system = platform::current();
    const QString appData = system.roamingAppDataDir();
    if (!appData.isEmpty())
        return QDir(appData).filePath(QStringLiteral("Quillorbit"));
    const QString localAppData = system.localAppDataDir();
    if (!localAppData.isEmpty())
        return QDir(localAppData).filePath(QStringLiteral("Quillorbit-UserData"));
    return QDir(get_base_dir()).filePath(QStringLiteral("UserData"));
}

QString resolve_user_data_file(const QString& filename, const QString& legacyDir)
{
    QString normalized = filename;
    normalized.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // Only the last component counts, so "old\sub/a.json" gives "a.json", while a trailing slash
    // leaves nothing and throws.
    const QString name = normalized.section(QLatin1Char('/'), -1);
    if (name.isEmpty())
        throw InvalidValueError("filename is required");
    const QString dir = get_user_data_dir();
    QDir().mkpath(dir);
    const QString target = QDir(dir).filePath(name);
    const QString legacy = QDir(legacyDir.isEmpty() ? get_base_dir() : legacyDir).filePath(name);
    const QFileInfo targetInfo(target);
    const QFileInfo legacyInfo(legacy);
    // An existing target always wins, and a symlink is not followed as a legacy copy. The
    // canonical comparison keeps a file from being copied onto itself when both folders are the
    // same place.
    if (!targetInfo.exists() && legacyInfo.isFile() && !legacyInfo.isSymLink()
        && legacyInfo.canonicalFilePath() != QFileInfo(dir).canonicalFilePath() + QLatin1Char('/') + name) {
        copy_with_times(legacy, target);
    }
    return target;
}

int wheel_scroll_steps(int delta)
{
    if (delta == 0)
        return 0;
    // Integer division drops partial notches: with 120 per step, 240 gives -2 and 60 gives 0.
    return -delta / platform::current().wheelDeltaPerStep();
}

void setWarningSink(std::function<void(const QString&)> sink)
{
    QMutexLocker lock(&g_sinkMutex);
    g_warningSink = std::move(sink);
}

void logWarning(const QString& message)
{
    // The sink runs under this lock, so it must not call logWarning or setWarningSink itself.
    // Without a sink the message is dropped.
    QMutexLocker lock(&g_sinkMutex);
    if (g_warningSink)
        g_warningSink(message);
}

QString expand_user_path(QString path, const QString& home)
{
    // "~name" is left alone; only the bare "~" or "~/" form is replaced.
    if (path == QLatin1String("~") || path.startsWith(QLatin1String("~/")))
        path = home + path.mid(1);
    static const QRegularExpression variable(QStringLiteral("\\$(\\{([A-Za-z_][A-Za-z0-9_]*)\\}|([A-Za-z_][A-Za-z0-9_]*))"));
    QString out;
    qsizetype last = 0;
    // Matches come from the original path, so a "$" inside a substituted value is not expanded
    // again.
    for (auto it = variable.globalMatch(path); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        const QString name = m.captured(2).isEmpty() ? m.captured(3) : m.captured(2);
        out += path.mid(last, m.capturedStart() - last);
        // An unset variable stays as written, as a shell-less expansion would leave it.
        out += qEnvironmentVariableIsSet(name.toLocal8Bit().constData()) ? qEnvironmentVariable(name.toLocal8Bit().constData())
                                                                          : m.captured(0);
        last = m.capturedEnd();
    }
    return out + path.mid(last);
}

} // namespace qo::paths
