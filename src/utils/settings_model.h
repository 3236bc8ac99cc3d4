#pragma once
// The settings of config.yaml as one typed value.
//
// Every key the program reads is one row of the key table: its name as
// written in the file (a nested key as "block.key"), the type its value is
// read as, the value an absent or unusable entry gives, and whether an edit
// takes effect in the running tray (Live) or at its next start (AtStart).
// parse() reads the keys into typed values, names and defaults taken from
// the rows, and the program asks a Settings for them. Readers that need an
// entry as written (the windows that show it, a run's settings snapshot)
// ask as_written() or snapshot() by Key; tree() is for what passes the whole
// mapping on, never for picking a key out of it by name.

#include "utils/json.h"

#include <QString>
#include <QVariant>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qo::settings {

enum class Key {
    Hotkey,
    MultiToggle,
    DocumentHotkey,
    HistoryHotkey,
    SpeechHotkey,
    StreamdeckHotkeys,
    MultiTimeoutSeconds,
    MultiBadgeBackend,
    ShowNotification,
    NotificationSound,
    RemoteClipboardSync,
    RemoteClipboardSyncFocusPulse,
    RemoteClipboardSyncFocusPulseMs,
    LastClipboardFile,
    SpecimenDir,
    SaveSpecimen,
    SaveHistory,
    SaveArtifacts,
    SaveEvalArchive,
    EvalArchiveDir,
    ContentStorageEnabled,
    DocumentPatientRecordSave,
    DocumentCollectionSessions,
    HistoryFile,
    InputHistoryFile,
    ReviewStaleSeconds,
    ReviewRetentionDays,
    ReviewTrashDays,
    ApiModel,
    ApiTimeoutSeconds,
    Gemini37ThinkingLevel,
    Gemini38ThinkingLevel,
    ApiTimeout,
    ApiThinkingLevel,
    ApiGenerationConfig,
    UpdatesEnabled,
    UpdatesEndpoint,
    UpdatesChannel,
    UpdatesCheckOnStartup,
    UpdatesCheckIntervalHours,
    MfdsDirectApi,
    HistoryPageSize,
    HistoryPreviewChars,
    HistoryListCount,
    HistoryQuickCopy,
};

// When an edit of the file reaches the running tray.
enum class Apply {
    Live,     // read where it is used, so the next use sees the edit
    AtStart,  // read once while the tray starts
};

// How a value is read. Optional types have no default: absent is a state of its own.
enum class Type {
    Text,
    OptionalText,
    Choice,          // one of a few words, anything else the default
    OptionalChoice,
    Bool,
    OptionalBool,
    Integer,
    OptionalInteger,
    TextMap,         // a mapping of names to text
    Any,             // kept as written for a run's settings snapshot; no typed reading
};

// What the settings windows may write to a key (hub::save_settings and the
// storage commit); every other key is changed by hand or by its own writer.
enum class Edit {
    None,
    Hotkey,  // a chord, stored in canonical form
    Switch,  // true or false
    Folder,  // the storage folder
};

struct KeyInfo {
    Key key;
    const char* name;   // as written in config.yaml; "api.model" is model inside the api block
    Type type;
    QVariant fallback;  // what Settings::value() gives for an absent key (invalid for an optional one)
    Apply apply;
    Edit edit = Edit::None;
};

// Every key, in the order of the enum.
const std::vector<KeyInfo>& key_table();
const KeyInfo& key_info(Key key);
// The key written under this name ("api.model" for a nested one); nothing for an unknown name.
std::optional<Key> key_named(std::string_view name);

// One value a writer stores for a key: a switch or a text.
using Value = std::variant<bool, QString>;
struct Change {
    Key key;
    Value value;
};
// In the order the lines are written.
using Changes = std::vector<Change>;

// The value as the file's tree holds it once written (a boolean or a text).
Json to_json(const Value& value);

// A hotkey as written, for the readers that tell an unset entry from a text:
// the hotkey registry leaves a null entry unbound at start and takes an
// unset one (false, 0, an empty text, list or mapping) for the default when
// the file changes.
struct WrittenText {
    enum class Form { Absent, Null, Unset, Text };
    Form form = Form::Absent;
    QString text;  // the value as value_text() gives it; empty for Absent and Null
    bool operator==(const WrittenText&) const = default;
};

// A number as written, for the readers that refuse a bad value instead of
// taking the default (the save-review housekeeping, the AI time limit).
struct WrittenNumber {
    enum class Form { Absent, Null, Bool, Integer, Real, Text, Other };
    Form form = Form::Absent;
    const char* name = "";  // the key read, the older name where it stood in
    qint64 integer = 0;  // Integer
    double real = 0;     // Real
    QString text;        // Text
};

class Settings;
// The one reading of a parsed config.yaml mapping (anything else reads as empty).
Settings parse(const Json& tree);

class Settings {
public:
    // Every key at its default, as for a missing file.
    Settings();

    // The value of a key as the typed accessor below gives it; an absent
    // optional value is an invalid QVariant, a TextMap a QVariantMap.
    QVariant value(Key key) const;

    // The mapping as read, for what passes the whole file on (the worker's
    // settings document, the job record's snapshot) and for the file code.
    const Json& tree() const;

    // The entry of a key as the file holds it (a nested key inside its
    // block), null included; nothing when it is absent or its block is no
    // mapping. For the windows that show entries as written.
    std::optional<Json> as_written(Key key) const;
    // The entries of these keys as written, in this order, for a run's
    // settings snapshot: a nested key sits in its block, which is there
    // (empty when it holds none of them) once one of its keys is asked for;
    // absent keys are left out.
    Json snapshot(const std::vector<Key>& keys) const;

    // Copies for one run that decides a value for itself; the mapping passed
    // on changes with them.
    Settings with_save_specimen(bool on) const;   // save_specimen
    Settings with_model(const QString& model) const;  // api → model
    // The keys a job fixed for itself (its stored settings) laid over these;
    // every other key reads as it does here.
    Settings with_fixed(const Json& fixed) const;
    // The settings as they read once these changes are written.
    Settings with(const Changes& changes) const;

    // Hotkey strings.
    QString hotkey() const;            // "ctrl+alt+shift+c"
    QString multi_toggle() const;      // "ctrl+alt+shift+x"
    QString document_hotkey() const;   // "ctrl+alt+shift+d"
    QString history_hotkey() const;    // "ctrl+alt+shift+s"
    // Absent, null or blank: the dictation preferences decide.
    std::optional<QString> speech_hotkey() const;
    // Always the four actions in order capture, multi, document, history;
    // defaults f13..f16, other keys and empty values ignored.
    std::vector<std::pair<QString, QString>> streamdeck_hotkeys() const;
    // hotkey, multi_toggle, document_hotkey or history_hotkey as written.
    WrittenText hotkey_as_written(Key key) const;
    // Every entry of the streamdeck_hotkeys mapping in file order, unknown
    // names included; empty when it is absent or no mapping.
    std::vector<std::pair<QString, WrittenText>> streamdeck_as_written() const;

    // Multi-capture.
    // 300; 0 or less means no time-out. An unreadable value keeps the default with a warning.
    int multi_timeout_seconds() const;
    // "toast" or "subprocess"; other values: "toast" with a warning.
    QString multi_badge_backend() const;

    // Notifications and clipboard.
    bool show_notification() const;                    // true
    bool notification_sound() const;                   // true
    bool remote_clipboard_sync() const;                // false
    bool remote_clipboard_sync_focus_pulse() const;    // true
    int remote_clipboard_sync_focus_pulse_ms() const;  // 80
    QString last_clipboard_file() const;               // "last_clipboard.txt" as written
    QString last_clipboard_path() const;               // resolved against the base directory unless absolute

    // Storage.
    QString specimen_dir() const;                      // empty when absent
    // specimen_dir as the storage rule reads it, trimmed: null, false and an
    // empty list or mapping are no folder, true reads "True".
    QString storage_folder() const;
    bool save_specimen() const;                        // false
    bool save_history() const;                         // false
    bool save_artifacts() const;                       // false
    bool save_eval_archive() const;                    // absent: save_artifacts
    std::optional<QString> eval_archive_dir() const;   // text only, trimmed; absent when blank
    // Only a boolean counts; anything else is "absent".
    std::optional<bool> content_storage_enabled() const;
    // document_patient_record_save, else the older document_collection_sessions, else false.
    bool document_patient_record_save() const;
    // The key alone, the older name not counting: false when absent. What
    // counts once content_storage_enabled is written (the settings page then
    // keeps the key itself).
    bool document_patient_record_save_as_written() const;
    QString history_file() const;                      // "history.log"
    QString input_history_file() const;                // "input_history.log"
    int review_stale_seconds() const;                  // 600, at least 60
    int review_retention_days() const;                 // review_compact_days, else 60; at least 1
    int review_trash_days() const;                     // 7, at least 1
    // review_stale_seconds, review_retention_days (absent or null: the older
    // review_compact_days), review_trash_days or api.timeout_seconds as written.
    WrittenNumber number_as_written(Key key) const;

    // The api block.
    QString current_model() const;                     // api → model trimmed, else the default model
    // api → model when it is text, exactly as written (the status pages' reading).
    std::optional<QString> model_as_written() const;
    // api → model as models::read_model gives it: any value as value_text()
    // writes it, untrimmed; absent when null or empty.
    std::optional<QString> model_text() const;
    int api_timeout_seconds() const;                   // 120; an integer of at least 1, never a boolean
    // "low", "medium" or "high"; absent otherwise (the model's own level).
    std::optional<QString> gemini_37_thinking_level() const;
    std::optional<QString> gemini_38_thinking_level() const;

    // The updates block.
    bool updates_enabled() const;                      // false
    std::optional<QString> updates_endpoint() const;   // absent: the built-in server
    QString updates_channel() const;                   // "stable" or "beta"
    bool updates_check_on_startup() const;             // true
    int updates_check_interval_hours() const;          // 24, kept within 1..168

    bool mfds_direct_api() const;                      // medication_lookup → mfds_direct_api, false

    // The history window.
    int history_page_size() const;                     // 40, kept within 10..200
    int history_preview_chars() const;                 // 110, kept within 40..240
    // history_list_count, else the older history_preview_count; absent unless a whole number above 0.
    std::optional<int> history_list_count() const;
    bool history_quick_copy() const;                   // only a true boolean turns it on

    struct Values;

private:
    friend Settings parse(const Json& tree);
    std::shared_ptr<const Values> d;
};

// A value as a switch: booleans as they are, numbers non-zero, and the YAML
// words (true/false/yes/no/on/off) given as quoted text; anything else is the fallback.
bool as_bool(const Json& value, bool fallback);

} // namespace qo::settings
