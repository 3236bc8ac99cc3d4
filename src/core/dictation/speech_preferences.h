#pragma once
// The dictation window's durable preferences (speech_preferences.json in the
// user data folder) and the hotkey rules every hotkey of the program follows.

#include "base/errors.h"
#include "utils/json.h"
#include "utils/settings_model.h"

#include <QString>

namespace qo::dictation {

inline constexpr const char* DEFAULT_HOTKEY = "ctrl+alt+shift+v";
inline constexpr const char* PREFERENCES_FILENAME = "speech_preferences.json";

inline constexpr const char* HOTKEY_COMBINE_HINT = "Ctrl/Alt/Shift/Win과 문자 또는 F키를 조합하세요.";
inline constexpr const char* HOTKEY_EXAMPLE_HINT = "예: Ctrl + Alt + Shift + V";
inline constexpr const char* HOTKEY_IN_USE_MESSAGE = "다른 Quillorbit 기능에서 사용하는 단축키입니다.";

// Every preference with its default, in file order.
const Json& defaults();

// speech_preferences.json in the user data folder.
QString preferences_path();

// The canonical hotkey string of typed text: parts split on "+", trimmed and
// lower-cased; modifiers in the order ctrl, alt, shift, win, then one letter,
// digit or f1..f24. Throws InvalidValueError with one of the two hints.
QString normalize_hotkey(const QString& value);

// normalize_hotkey, refused with HOTKEY_IN_USE_MESSAGE when the result equals
// the capture, multi-capture, document or history hotkey of `config`
// (defaults when absent) or any Stream Deck alias that normalises.
QString validate_hotkey(const QString& value, const settings::Settings& config);

// The complete preferences: defaults overlaid with the file's values of the
// right type. With no path given, a valid non-empty `speech_hotkey` in
// config.yaml replaces `hotkey`. Never fails.
Json load_preferences(const QString& path = {});

// Merges the known, well-typed changes into the stored file and writes it
// atomically. With no path given, the returned `hotkey` is the effective one
// (config.yaml's override applied). Throws OsError when the file cannot be written.
Json save_preferences(const Json& changes, const QString& path = {});

} // namespace qo::dictation
