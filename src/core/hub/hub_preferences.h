#pragma once
// The one validated writer of the user settings the windows change (the
// hotkeys, the seven switches and the storage folder in config.yaml), the
// storage commit that changes folder, targets and enablement together, the
// storage folder's path rules, and the dictation preferences as the running
// dictation window (or, when none runs, its stored file) holds them.
//
// Refusals are InvalidValueError whose what() is the Korean message shown to
// the user unchanged; on any failure config.yaml is as it was, byte for byte.

#include "core/dictation/speech_preferences.h"
#include "utils/json.h"
#include "utils/settings_model.h"

#include <QString>
#include <vector>

namespace qo::hub {

inline constexpr const char* SPEECH_ENDPOINT = "speech-settings";
inline constexpr const char* SPEECH_ROLE_FLAG = "--internal-speech-dialog";

// Validates the changes of keys the windows write (settings::Edit other than
// None in the key table) against the file and the other hotkeys, then writes
// them through settings::set: only the changed top-level lines change (every
// line of a key; a missing key is appended) and the file is replaced in one
// step, with LF line ends. Throws InvalidValueError with the Korean refusal;
// a missing, unreadable or unparsable file or a failed write throws the
// settings writer's error. The file is unchanged on any failure.
void save_settings(const QString& path, const settings::Changes& changes);

// One entry of a storage commit: a switch, the storage folder itself, or
// (parent) a chosen parent folder stored as its `specimens` folder, created
// when missing.
struct StorageChange {
    settings::Change change;
    bool parent = false;
};
using StorageChanges = std::vector<StorageChange>;

// The hub's storage request as typed changes: the switches, `specimen_dir`,
// `storage_parent` and `document_save` (document_patient_record_save), in the
// request's order. Throws InvalidValueError: "지원하지 않는 저장 설정입니다." for
// no mapping, an empty one or another key, "설정 값이 올바르지 않습니다." for a
// switch that is no boolean.
StorageChanges storage_changes_from_json(const Json& request);

// The storage commit: folder, targets and enablement together. Any change of
// the storage folder or a storage target also keeps the basic history on and
// content storage on (unless the change sets content_storage_enabled itself).
// On any failure nothing is written (the file is replaced in one step, as
// the last one) and a folder this call created is removed again.
void save_storage(const QString& path, const StorageChanges& changes);

// `selected` when its last name is "specimens" (any letter case), else selected/specimens.
QString storage_folder_selection(const QString& selected);
// The folder the storage settings show as chosen: the parent of a final
// folder named "specimens" (any case), else the folder itself.
QString storage_display_parent(const QString& finalFolder);
// Both name the same folder: equal absolute, cleaned paths, else the same
// file-system object. False when either is empty or missing.
bool same_storage_path(const QString& left, const QString& right);

// {"ok", "running", "locked", "preferences"} from the running dictation
// window; with none running, {"ok": true, "running": false, "locked": false,
// "preferences": <stored>}. Other failures throw
// Error("음성 창 상태를 확인하지 못했습니다. 다시 시도해 주세요.").
Json speech_state();
// Saves dictation preferences live in the running window, else into the
// stored file; returns the preferences after the save. Throws Error with the
// window's Korean message.
dictation::SpeechPreferences save_voice(const dictation::SpeechChanges& changes);

} // namespace qo::hub
