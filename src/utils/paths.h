#pragma once
// Where every process reads and writes its files.

#include <QString>
#include <functional>

namespace qo::paths {

// The folder of every writable application file (config.yaml, logs, the PID
// and lock files, the command inbox, assets, clinical_rules). Computed once.
//  - QUILLORBIT_BASE_DIR, when set and not empty (tests and side-by-side runs);
//  - a packaged build: the platform's packaged base folder (on Linux
//    $XDG_DATA_HOME/Quillorbit), created and seeded from the installed data;
//  - a development build: the source tree's data folder ("run from source").
QString get_base_dir();

// Forgets the cached base directory (tests that change the environment).
void reset_base_dir_cache();

// True when the process runs from an installed package whose data is seeded
// into a separate writable base folder (the macOS bundle, the Linux package).
bool is_packaged_install();

// Where a packaged build finds its read-only shipped files.
QString get_bundle_resource_dir();

// The mark in the user data folder that the first start after installation
// has been made (its main window opened); without it, this is a new install.
inline constexpr const char* FIRST_RUN_MARKER = "main_hub_seen_v1";

// APPDATA/Quillorbit, else LOCALAPPDATA/Quillorbit-UserData, else
// <base>/UserData. Not created here.
QString get_user_data_dir();

// The user data directory path of a durable file, copying an older copy
// from legacyDir (the base directory by default) once. Throws
// InvalidValueError("filename is required") for an empty name.
QString resolve_user_data_file(const QString& filename, const QString& legacyDir = {});

// Copies a file with its access and modification times, owner-writable
// (a read-only source's copy is ours to edit). False when it could not copy.
bool copy_with_times(const QString& from, const QString& to);

// Converts one wheel delta into scroll units (negated, per notch).
int wheel_scroll_steps(int delta);

// Logging hook for this low-level module, which runs before the logger
// exists; the logging module installs a real sink.
void setWarningSink(std::function<void(const QString&)> sink);
void logWarning(const QString& message);

// A configured folder as a shell would read it: a leading "~" is `home`, and
// $NAME / ${NAME} are environment variables (an unset one stays as written).
QString expand_user_path(QString path, const QString& home);

} // namespace qo::paths
