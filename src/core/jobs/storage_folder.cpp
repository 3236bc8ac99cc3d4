/*
 * Finds the storage folder in one place and derives the history folder from it, creating nothing.
 * An empty result from the folder check passes up unchanged.
 */
#include "core/jobs/storage_folder.h"

#include "utils/storage_policy.h"

#include <QDir>
#include <QFileInfo>

namespace qo::jobs {

QString specimen_dir_setting(const settings::Settings& settings)
{
    return settings.specimen_dir().trimmed();
}

std::optional<QString> usable_storage_folder(const settings::Settings& settings)
{
    if (!storage::work_records_allowed(settings))
        return std::nullopt;
    // canonicalFilePath() resolves links and returns an empty string when the path does not exist.
    const QString real = QFileInfo(specimen_dir_setting(settings)).canonicalFilePath();
    if (real.isEmpty())
        return std::nullopt;
    return real;
}

std::optional<QString> history_archive_dir(const settings::Settings& settings)
{
    const auto root = usable_storage_folder(settings);
    if (!root)
        return std::nullopt;
    return QDir(*root).filePath(QStringLiteral("_history"));
}

} // namespace qo::jobs
