#pragma once
// Hotkey strings as people see them. A hotkey is stored as one lowercase
// chord ("ctrl+alt+shift+c") on every system; the labels below are derived
// from it and never change what is stored. The listener form is what the
// global hotkey listener binds.

#include <QString>
#include <optional>

namespace qo::hotkey_display {

// The binding key of the global listener: "ctrl+alt+shift+c" becomes
// "<ctrl>+<alt>+<shift>+c". Tokens outside the known set pass through as
// they are. Null for an empty or null text; never fails and checks nothing.
std::optional<QString> parse_hotkey_string(const QString& text);

// The label of entry fields, on every system: "Ctrl + Alt + Shift + C".
// For a hotkey string the label normalises back to the same string.
QString editable_hotkey(const QString& value);

// The read-only label: the compact symbols on macOS, the editable label
// elsewhere. `macos` defaults to whether this system is macOS.
QString display_hotkey(const QString& value, std::optional<bool> macos = std::nullopt);

// The compact label: "⌃⌥⇧C" on macOS, "Ctrl+Alt+Shift+C" elsewhere. A text
// without tokens comes back unchanged so a mistyped setting shows verbatim.
QString format_hotkey(const QString& value, std::optional<bool> macos = std::nullopt);

// The hint under hotkey entry fields (empty off macOS).
QString modifier_legend(std::optional<bool> macos = std::nullopt);

} // namespace qo::hotkey_display
