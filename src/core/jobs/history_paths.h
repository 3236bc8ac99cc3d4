#pragma once
// Where `history_file` and `input_history_file` live. One rule serves the
// writer, the readers and the job store's block removal:
//  - a missing, empty or blank value means the default name;
//  - an absolute value is used unchanged;
//  - otherwise only its last name component counts, and the file is
//    <real storage folder>/_history/<name>.
// Readers fall back to <base directory>/<name>, where the logs lived before
// they moved into the storage folder.

#include "utils/settings_model.h"

#include <QString>
#include <optional>

namespace qo::jobs {

inline constexpr settings::Key HISTORY_FILE_KEY = settings::Key::HistoryFile;
inline constexpr settings::Key INPUT_HISTORY_FILE_KEY = settings::Key::InputHistoryFile;
// Every `key` below is one of the two.
QString default_history_name(settings::Key key);

// The configured value after the blank rule: an absolute path, or a bare file name.
QString history_file_setting(const settings::Settings& settings, settings::Key key);

// The log's path under the rule, or nothing for a relative name without a
// usable storage folder. Creates nothing.
std::optional<QString> history_log_path(const settings::Settings& settings, settings::Key key);

// Writer side: the path above, after moving a legacy copy from the base
// directory once per name and process and creating the log's folder. Throws
// PermissionDeniedError("저장 폴더를 사용할 수 없습니다. 저장 설정에서 확인하세요.")
// for a relative name without a usable storage folder.
QString resolve_history_path(const settings::Settings& settings, settings::Key key);

// Reader side: the writer's file when it exists (or the value is absolute);
// for a relative `specimen_dir`, the same name under <base>/<specimen_dir>/_history
// when that file exists; else <base directory>/<name>.
QString resolve_history_read_path(const QString& baseDir, const settings::Settings& settings,
                                  settings::Key key = HISTORY_FILE_KEY);

// Forgets which legacy logs were already looked at (tests).
void reset_history_migration_for_tests();

} // namespace qo::jobs
