/*
 * Finds the path of a history log from a setting that holds an absolute path or a file name.
 * Absolute paths are returned as given; a name is joined to the folder from history_archive_dir.
 * On top of that, resolve_history_path moves an old log over from the base directory, tries to
 * create the folder, and throws when there is no archive folder. resolve_history_read_path instead
 * searches older places and moves nothing. The names already tried for a move are shared across
 * the process under a mutex.
 */
#include "core/jobs/history_paths.h"

#include "core/jobs/storage_folder.h"
#include "base/durable_file.h"
#include "base/errors.h"
#include "utils/logging.h"
#include "utils/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QSet>

namespace qo::jobs {

namespace {

QMutex g_migratedMutex;
QSet<QString> g_migrated;

QString lastNameComponent(const QString& value)
{
    QString normalized = value;
    // Backslashes count as separators on every platform, so "logs\h.log" gives "h.log"; a value of
    // slashes alone gives an empty name.
    normalized.replace(QLatin1Char('\\'), QLatin1Char('/'));
    while (normalized.endsWith(QLatin1Char('/')))
        normalized.chop(1);
    return normalized.section(QLatin1Char('/'), -1);
}

// Moves <base>/<name> onto the target once per name and process; never merges.
void migrateLegacyLog(const QString& name, const QString& target)
{
    {
        QMutexLocker locker(&g_migratedMutex);
        if (g_migrated.contains(name))
            return;
        // Marked before the attempt, so a failed move is not tried again in this process, and the
        // lock is not held during file work.
        g_migrated.insert(name);
    }
    try {
        const QString legacy = QDir(paths::get_base_dir()).filePath(name);
        const QFileInfo legacyInfo(legacy);
        if (!legacyInfo.exists())
            return;
        const QFileInfo targetInfo(target);
        // Canonical paths also catch one file reached through a link; they are empty for a missing
        // file, so the target's existence is tested first.
        if (legacyInfo.absoluteFilePath() == targetInfo.absoluteFilePath()
            || (targetInfo.exists() && legacyInfo.canonicalFilePath() == targetInfo.canonicalFilePath()))
            return;
        if (targetInfo.exists()) {
            QO_LOG_WARNING(QStringLiteral("Legacy history log %1 left in place because %2 already exists; "
                                          "old entries can be merged by hand")
                               .arg(legacy, target));
            return;
        }
        QDir().mkpath(targetInfo.path());
        bool moved = QFile::rename(legacy, target);
        if (!moved && QFile::copy(legacy, target)) {
            // Another file system: copy, then drop the original.
            moved = QFile::remove(legacy);
            // If the original cannot be removed, the fresh copy is deleted, leaving one log in the
            // old place instead of two that drift apart.
            if (!moved)
                QFile::remove(target);
        }
        if (moved)
            QO_LOG_INFO(QStringLiteral("Moved legacy history log %1 to %2").arg(legacy, target));
        else
            QO_LOG_WARNING(QStringLiteral("Could not move legacy history log %1").arg(name));
    } catch (const std::exception&) {
        QO_LOG_WARNING(QStringLiteral("Could not move legacy history log %1").arg(name));
    }
}

} // namespace

QString default_history_name(settings::Key key)
{
    return settings::key_info(key).fallback.toString();
}

QString history_file_setting(const settings::Settings& settings, settings::Key key)
{
    const QString fallback = default_history_name(key);
    const QString value = settings.value(key).toString();
    if (QDir::isAbsolutePath(value))
        return value;
    const QString name = lastNameComponent(value);
    // These values name no file, so the key's default is used.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return fallback;
    return name;
}

std::optional<QString> history_log_path(const settings::Settings& settings, settings::Key key)
{
    const QString value = history_file_setting(settings, key);
    if (QDir::isAbsolutePath(value))
        return value;
    const auto archive = history_archive_dir(settings);
    if (!archive)
        return std::nullopt;
    return QDir(*archive).filePath(value);
}

QString resolve_history_path(const settings::Settings& settings, settings::Key key)
{
    const QString value = history_file_setting(settings, key);
    if (QDir::isAbsolutePath(value))
        return value;
    const auto path = history_log_path(settings, key);
    if (!path)
        throw PermissionDeniedError(QStringLiteral("저장 폴더를 사용할 수 없습니다. 저장 설정에서 확인하세요."));
    migrateLegacyLog(value, *path);
    const QString folder = QFileInfo(*path).path();
    try {
        // A failure is only logged and the path is still returned, so getting a path does not
        // prove that its folder exists.
        durable::make_folder(folder, durable::patient(usable_storage_folder(settings).value_or(QString())));
    } catch (const std::exception&) {
        QO_LOG_WARNING(QStringLiteral("Could not create the history folder %1").arg(folder));
    }
    return *path;
}

QString resolve_history_read_path(const QString& baseDir, const settings::Settings& settings, settings::Key key)
{
    const QString value = history_file_setting(settings, key);
    if (QDir::isAbsolutePath(value))
        return value;
    if (const auto path = history_log_path(settings, key); path && QFileInfo::exists(*path))
        return *path;
    const QString specimen = specimen_dir_setting(settings);
    if (!specimen.isEmpty() && !QDir::isAbsolutePath(specimen)) {
        // With base "/app", folder "shots" and name "h.log" this tries
        // "/app/shots/_history/h.log".
        const QString candidate = QDir(QDir(baseDir).filePath(specimen)).filePath(QStringLiteral("_history/") + value);
        if (QFileInfo::exists(candidate))
            return candidate;
    }
    // The last choice is returned without an existence check, so the caller must cope with a
    // missing file.
    return QDir(baseDir).filePath(value);
}

void reset_history_migration_for_tests()
{
    QMutexLocker locker(&g_migratedMutex);
    // Lets the next resolve_history_path call attempt the move again within the same process.
    g_migrated.clear();
}

} // namespace qo::jobs
