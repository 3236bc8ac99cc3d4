#pragma once
// The first-run storage dialog (--internal-specimen-setup-dialog): asks once
// whether patient records are saved automatically and in which folder the
// program keeps its records, writes save_specimen and specimen_dir into the
// given config.yaml and reports by its exit status whether it saved.

#include <QString>

class QWidget;

namespace qo::ui::main_window {

inline constexpr int SETUP_SAVED = 0;
inline constexpr int SETUP_SKIPPED = 2;

// ~/Documents/Quillorbit.
QString default_parent();
// The final folder of a chosen parent: trailing separators dropped, then
// "specimens" appended unless the last name already is "specimens" (any case).
QString derive_specimen_dir(const QString& selected);
// The parent to prefill for a configured folder (empty for an empty value).
QString parent_from_specimen_dir(const QString& value);

// The folder the dialog would store for the entry's text: "~" expanded to the
// home folder, an empty entry giving the default parent. Empty with a Korean
// reason in `refusal` for a relative path.
QString setup_final_folder(const QString& entry, QString* refusal = nullptr);

// Creates the folder and writes the two keys; returns an empty text on
// success, else the status line's text.
QString save_setup(const QString& configPath, bool enabled, const QString& entry);

// Runs the window; SETUP_SAVED or SETUP_SKIPPED.
int show_dialog(const QString& configPath, bool initialEnabled = true, const QString& initialDir = QString());

// The process entry: options of the command line (without the role flag).
// A missing --config-path or an --initial-enabled other than 0 or 1 prints
// the usage on stderr and returns 2 before any window opens.
int run_specimen_setup_from_cli(int argc, char** argv);

} // namespace qo::ui::main_window
