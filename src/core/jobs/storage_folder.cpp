#include "core/jobs/storage_folder.h"

#include "utils/settings.h"
#include "utils/storage_policy.h"

#include <QDir>
#include <QFileInfo>

namespace qo::jobs {

QString specimen_dir_setting(const Json& settings)
{
    if (!settings.is_object())
        return {};
    return settings::parse(settings).specimen_dir().trimmed();
}

bool work_records_allowed(const Json& settings)
{
    return storage::work_records_allowed(settings::parse(settings));
}

std::optional<QString> usable_storage_folder(const Json& settings)
{
    if (!work_records_allowed(settings))
        return std::nullopt;
    const QString real = QFileInfo(specimen_dir_setting(settings)).canonicalFilePath();
    if (real.isEmpty())
        return std::nullopt;
    return real;
}

std::optional<QString> history_archive_dir(const Json& settings)
{
    const auto root = usable_storage_folder(settings);
    if (!root)
        return std::nullopt;
    return QDir(*root).filePath(QStringLiteral("_history"));
}

void require_work_records(const Json& settings)
{
    storage::require_work_records(settings::parse(settings));
}

} // namespace qo::jobs
