/*
 * Checks the configured storage folder in two strengths: merely set, or usable as an existing
 * directory.
 */
#include "utils/storage_folder.h"

#include <QDir>
#include <QFileInfo>

namespace qo::storage {

bool storage_enabled(const settings::Settings& config) { return !config.storage_folder().isEmpty(); }

bool valid_storage_root(const settings::Settings& config)
{
    const QString folder = config.storage_folder();
    // A relative path is refused because it would depend on the working directory.
    if (folder.isEmpty() || !QDir::isAbsolutePath(folder))
        return false;
    return QFileInfo(folder).isDir();
}

} // namespace qo::storage
