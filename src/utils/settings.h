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

// The parsed mapping, read now with the same fallbacks. For the settings
// code and the code that merges whole files; everything else reads Settings.
Json load_config_tree();

// Forgets the last good reading (tests start each case from a fresh process state).
void reset_last_good_config();

// ---- the same readings over a parsed mapping --------------------------------
// Each is parse(config).<key>(); they go once no caller passes a tree any more.

// Hotkey strings.
QString hotkey(const Json& config);            // "ctrl+alt+shift+c"
QString multi_toggle(const Json& config);      // "ctrl+alt+shift+x"
QString document_hotkey(const Json& config);   // "ctrl+alt+shift+d"
QString history_hotkey(const Json& config);    // "ctrl+alt+shift+s"
// Absent, null or blank: the dictation preferences decide.
std::optional<QString> speech_hotkey(const Json& config);
// Always the four actions in order capture, multi, document, history;
// defaults f13..f16, other keys and empty values ignored.
std::vector<std::pair<QString, QString>> streamdeck_hotkeys(const Json& config);

// Multi-capture.
int multi_timeout_seconds(const Json& config);     // 300; 0 or less means no time-out
QString multi_badge_backend(const Json& config);   // "toast" or "subprocess"; other values: "toast" with a warning

// Notifications and clipboard.
bool show_notification(const Json& config);                      // true
bool notification_sound(const Json& config);                     // true
bool remote_clipboard_sync(const Json& config);                  // false
bool remote_clipboard_sync_focus_pulse(const Json& config);      // true
int remote_clipboard_sync_focus_pulse_ms(const Json& config);    // 80
QString last_clipboard_file(const Json& config);                 // "last_clipboard.txt" as written
QString last_clipboard_path(const Json& config);                 // resolved against the base directory unless absolute

// Storage.
QString specimen_dir(const Json& config);                // empty when absent
bool save_specimen(const Json& config);                  // false
bool save_history(const Json& config);                   // false
bool save_artifacts(const Json& config);                 // false
bool save_eval_archive(const Json& config);              // absent: save_artifacts
std::optional<QString> eval_archive_dir(const Json& config);
// Only a boolean counts; anything else is "absent".
std::optional<bool> content_storage_enabled(const Json& config);
// document_patient_record_save, else the older document_collection_sessions, else false.
bool document_patient_record_save(const Json& config);
QString history_file(const Json& config);                // "history.log"
QString input_history_file(const Json& config);          // "input_history.log"
int review_stale_seconds(const Json& config);            // 600, at least 60
int review_retention_days(const Json& config);           // review_compact_days, else 60; at least 1
int review_trash_days(const Json& config);               // 7, at least 1

// The api block.
QString current_model(const Json& config);               // api → model trimmed, else the default model
int api_timeout_seconds(const Json& config);             // 120; an integer of at least 1, never a boolean
// "low", "medium" or "high"; absent otherwise (the model's own level).
std::optional<QString> gemini_37_thinking_level(const Json& config);
std::optional<QString> gemini_38_thinking_level(const Json& config);

// The updates block.
bool updates_enabled(const Json& config);                // false
std::optional<QString> updates_endpoint(const Json& config); // absent: the built-in server
QString updates_channel(const Json& config);             // "stable" or "beta"
bool updates_check_on_startup(const Json& config);       // true
int updates_check_interval_hours(const Json& config);    // 24, kept within 1..168

bool mfds_direct_api(const Json& config);                // medication_lookup → mfds_direct_api, false

// ---- the current file -------------------------------------------------------

QString get_current_model();
QString get_save_model();   // the verification pass follows the job's model
// Stores the model through models::save_model and returns its result.
QString set_current_model(const QString& modelId);

bool get_remote_clipboard_sync();
bool set_remote_clipboard_sync(bool enabled);
bool get_notification_sound();
bool set_notification_sound(bool enabled);
// The tray's patient-save state: storing content is allowed now and save_specimen is on.
bool get_save_specimen_enabled();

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
