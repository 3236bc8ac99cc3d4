#pragma once
// The storage folder as the history and the job store see it: the settings'
// `specimen_dir` when it is an absolute path of an existing folder, taken at
// its real path so that every writer and reader names the same files.

#include "utils/json.h"

#include <QString>
#include <optional>

namespace qo::jobs {

// The `specimen_dir` text of the settings, trimmed ("" when unset).
QString specimen_dir_setting(const Json& settings);

// Work records (the history logs, work records and the job store) may be written.
bool work_records_allowed(const Json& settings);

// The storage folder's real path, when usable.
std::optional<QString> usable_storage_folder(const Json& settings);

// <real storage folder>/_history, when usable.
std::optional<QString> history_archive_dir(const Json& settings);

// Throws PermissionDeniedError("로그인과 작업 기록 보관 폴더를 확인하세요.")
// when work records are not allowed.
void require_work_records(const Json& settings);

} // namespace qo::jobs
