#pragma once
// The user's settings: config.yaml in the base directory.
//
// Reading: load_config() gives the typed settings (settings_model.h) and never
// throws. The file is parsed once per version of it (told apart by its
// device, inode, size and times); while it is momentarily empty or broken
// (another writer replacing it, a bad hand edit) the reading is this
// process's last good one, and a missing file reads as empty.
//
// Writing: writers change single top-level lines (never re-emit the file),
// serialise with every other writer (see settings_writer.h) and replace the
// file atomically. They throw SettingsWriteError with a Korean reason; the
// tray shows save_failure_message(error).

#include "utils/json.h"
#include "utils/settings_model.h"
#include "utils/settings_writer.h"

#include <QString>
#include <optional>
#include <utility>
#include <vector>

namespace qo::settings {

inline constexpr char REMOTE_SYNC_KEY[] = "remote_clipboard_sync";
inline constexpr char SAVE_SPECIMEN_KEY[] = "save_specimen";
inline constexpr char NOTIFICATION_SOUND_KEY[] = "notification_sound";

// The comment line the first-run storage setup writes before its keys.
inline constexpr char FIRST_RUN_STORAGE_COMMENT[] = "# Patient record auto-save configured by first-run setup";

// config.yaml of the base directory.
QString config_file_path();

// The settings of the file as it is now. Never throws.
Settings load_config();

// The settings of the version in place, only when that version itself reads
// as a mapping: nothing when the file is missing, unreadable, empty or broken,
// where load_config gives the last good reading. For a reader that must not
// act on an older version (the storage policy). Never throws.
std::optional<Settings> load_config_exact();

// The same for the file at `path`: the process's own config.yaml is the
// reading above; another (a window opened on another base directory) is
// read now, with no last good reading. Never throws.
std::optional<Settings> load_config_exact(const QString& path);

// The problem of the version in place; nothing while it reads as a mapping
// or is missing (a missing file reads as empty settings). Parsed once per
// version, like load_config. Never throws.
std::optional<ConfigProblem> config_problem();

// Makes the next read parse the file again even when its stamp did not change
// (tests that rewrite it in place within one clock tick); keeps the last good reading.
void forget_config_version();

// The parsed mapping, read now with the same fallbacks. For the settings
// code and the code that merges whole files; everything else reads Settings.
Json load_config_tree();

// The settings file at `path` (config.yaml or a copy of it) read now, whole,
// as its value: an empty file is an empty mapping, anything else is what the
// file holds. Throws durable::ReadError or yaml::YamlError. For the update
// migration, whose three-way merge needs every key as written.
Json read_config_value(const QString& path);

// Forgets the last good reading (tests start each case from a fresh process state).
void reset_last_good_config();

// ---- the current file -------------------------------------------------------

QString get_current_model();
QString get_save_model();   // the verification pass follows the job's model
// Stores the model in the current config.yaml (save_model_to) and returns it.
QString set_current_model(const QString& modelId);
// Stores the choice in the api block of the config.yaml at `path` and
// returns it (models::save_model is this for a base folder). Throws
// InvalidValueError("Unsupported model") for an unknown id (the file is not
// touched) and SettingsWriteError for file failures, including a missing file.
QString save_model_to(const QString& path, const QString& model);

bool get_remote_clipboard_sync();
bool set_remote_clipboard_sync(bool enabled);
bool get_notification_sound();
bool set_notification_sound(bool enabled);

// ---- writers ------------------------------------------------------------------

// Sets every top-level line of the key in config.yaml to "key: true|false",
// appending one when there is none. Returns the value written.
bool set_top_level_config_bool(const QString& key, bool enabled);

// Replaces the file with the lines joined (each line keeps its own break).
// The caller holds a ConfigWriteLock.
void write_config_lines(const QString& path, const QList<QByteArray>& lines);

// Rewrites the last top-level line of each key of the mapping (in order);
// keys not found are appended after the first-run storage comment line.
// Booleans are written as true/false, everything else as quoted text.
void set_config_keys(const QString& path, const Json& mapping);

// The literal the multi-key writer writes for a value.
QByteArray format_config_value(const Json& value);

} // namespace qo::settings
