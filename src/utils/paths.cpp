#include "utils/paths.h"

#include "platform/platform.h"
#include "base/build_config.h"
#include "base/errors.h"
#include "base/durable_file.h"
#include "utils/settings_writer.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QRegularExpression>
#include <QSaveFile>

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

// Copies a file with its access and modification times.
bool copyWithTimes(const QString& from, const QString& to)
{
    QFile::remove(to);
    if (!QFile::copy(from, to))
        return false;
    // QFile::copy keeps the permissions of a read-only source; the copy is ours to edit.
    QFile(to).setPermissions(QFile(to).permissions() | QFileDevice::WriteOwner);
    struct stat st {};
    const QByteArray src = QFile::encodeName(from);
    if (::stat(src.constData(), &st) == 0) {
        struct utimbuf times {st.st_atime, st.st_mtime};
        ::utime(QFile::encodeName(to).constData(), &times);
    }
    return true;
}

// Gives `to` the content of `from` when it differs, through a temporary file
// in the target's folder renamed over it: other processes (a live-reloading
// viewer, the tray) never meet a missing or half-written file, and an
// unchanged file keeps its inode and times.
bool replaceWhenDifferent(const QString& from, const QString& to)
{
    QFile source(from);
    if (!source.open(QIODevice::ReadOnly))
        return false;
    const QByteArray content = source.readAll();
    if (source.error() != QFileDevice::NoError)
        return false;
    const QFileInfo target(to);
    if (target.isFile() && !target.isSymLink() && target.size() == content.size()) {
        QFile current(to);
        if (current.open(QIODevice::ReadOnly) && current.readAll() == content)
            return true;
    }
    QSaveFile copy(to);
    // A link in the target's place is replaced, never written through.
    copy.setDirectWriteFallback(false);
    if (!copy.open(QIODevice::WriteOnly) || copy.write(content) != content.size() || !copy.commit())
        return false;
    QFile(to).setPermissions(QFile(to).permissions() | QFileDevice::WriteOwner);
    struct stat st {};
    if (::stat(QFile::encodeName(from).constData(), &st) == 0) {
        struct utimbuf times {st.st_atime, st.st_mtime};
        ::utime(QFile::encodeName(to).constData(), &times);
    }
    return true;
}

// config.yaml is made the settings writer's one way; a failure leaves the
// start to read the file as missing.
void seedConfig(const QString& target, const QString& release)
{
    try {
        settings::seed_config_file(target, release);
    } catch (const std::exception&) {
    }
}

void copyTree(const QString& from, const QString& to)
{
    QDirIterator it(from, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        const QString rel = QDir(from).relativeFilePath(file);
        const QString target = QDir(to).filePath(rel);
        QDir().mkpath(QFileInfo(target).path());
        replaceWhenDifferent(file, target);
    }
}

} // namespace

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

void seed_packaged_data()
{
    if (!is_packaged_install())
        return;
    const QDir bundle(get_bundle_resource_dir());
    const QDir base(get_base_dir());
    if (bundle.absolutePath() == base.absolutePath())
        return;
    // A user's config.yaml is never replaced; single-line edits survive updates.
    const QString bundleConfig = bundle.filePath(QStringLiteral("config.yaml"));
    if (QFileInfo(bundleConfig).isFile())
        seedConfig(base.filePath(QStringLiteral("config.yaml")), bundleConfig);
    // Each release's prompts win.
    const QString bundlePrompts = bundle.filePath(QStringLiteral("prompts.yaml"));
    if (QFileInfo(bundlePrompts).isFile()) {
        replaceWhenDifferent(bundlePrompts, base.filePath(QStringLiteral("prompts.yaml")));
        QDir().mkpath(base.filePath(QStringLiteral("_defaults")));
        replaceWhenDifferent(bundlePrompts, base.filePath(QStringLiteral("_defaults/prompts.yaml")));
    }
    // A package that carries these folders wins file by file; one that carries
    // none leaves the base folder's files (a deployer's clinical rules) alone.
    for (const char* folder : {"clinical_rules", "assets"}) {
        const QString from = bundle.filePath(QString::fromLatin1(folder));
        if (QFileInfo(from).isDir())
            copyTree(from, base.filePath(QString::fromLatin1(folder)));
    }
}

void seed_source_run_defaults()
{
    if (platform::current().isPackaged())
        return;
    const QDir base(get_base_dir());
    for (const char* name : {"config.yaml", "prompts.yaml"}) {
        const QString target = base.filePath(QString::fromLatin1(name));
        const QFileInfo targetInfo(target);
        // A dangling link counts as present: nothing is written through it.
        if (targetInfo.exists() || targetInfo.isSymLink())
            continue;
        const QFileInfo release(base.filePath(QStringLiteral("_defaults/") + QString::fromLatin1(name)));
        if (!release.isFile() || release.isSymLink())
            continue;
        if (qstrcmp(name, "config.yaml") == 0)
            seedConfig(target, release.filePath());
        else
            copyWithTimes(release.filePath(), target);
    }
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
    const QString name = normalized.section(QLatin1Char('/'), -1);
    if (name.isEmpty())
        throw InvalidValueError("filename is required");
    const QString dir = get_user_data_dir();
    QDir().mkpath(dir);
    const QString target = QDir(dir).filePath(name);
    const QString legacy = QDir(legacyDir.isEmpty() ? get_base_dir() : legacyDir).filePath(name);
    const QFileInfo targetInfo(target);
    const QFileInfo legacyInfo(legacy);
    if (!targetInfo.exists() && legacyInfo.isFile() && !legacyInfo.isSymLink()
        && legacyInfo.canonicalFilePath() != QFileInfo(dir).canonicalFilePath() + QLatin1Char('/') + name) {
        copyWithTimes(legacy, target);
    }
    return target;
}

int wheel_scroll_steps(int delta)
{
    if (delta == 0)
        return 0;
    return -delta / platform::current().wheelDeltaPerStep();
}

void setWarningSink(std::function<void(const QString&)> sink)
{
    QMutexLocker lock(&g_sinkMutex);
    g_warningSink = std::move(sink);
}

void logWarning(const QString& message)
{
    QMutexLocker lock(&g_sinkMutex);
    if (g_warningSink)
        g_warningSink(message);
}

QString expand_user_path(QString path, const QString& home)
{
    if (path == QLatin1String("~") || path.startsWith(QLatin1String("~/")))
        path = home + path.mid(1);
    static const QRegularExpression variable(QStringLiteral("\\$(\\{([A-Za-z_][A-Za-z0-9_]*)\\}|([A-Za-z_][A-Za-z0-9_]*))"));
    QString out;
    qsizetype last = 0;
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
