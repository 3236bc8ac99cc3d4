#pragma once
// The storage folder as the history and the job store see it: the settings'
// `specimen_dir` when it is an absolute path of an existing folder, taken at
// its real path so that every writer and reader names the same files.

#include "utils/settings_model.h"

#include <QString>
#include <optional>

namespace qo::jobs {

// The `specimen_dir` text of the settings, trimmed ("" when unset).
QString specimen_dir_setting(const settings::Settings& settings);

// The storage folder's real path, when usable.
std::optional<QString> usable_storage_folder(const settings::Settings& settings);

// <real storage folder>/_history, when usable.
std::optional<QString> history_archive_dir(const settings::Settings& settings);

} // namespace qo::jobs
