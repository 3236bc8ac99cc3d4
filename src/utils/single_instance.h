#pragma once
// One tray per user installation: the single-instance lock (flock on
// quillorbit.lock in the base directory on Linux; it dies with the process, so
// a killed tray never blocks the next start) and the informational PID file
// quillorbit.pid. Only the tray role takes the lock; child roles never do.

#include <QString>
#include <functional>

namespace qo::instance {

inline constexpr const char* ALREADY_RUNNING_LOG = "Another instance of Quillorbit is already running!";

// The "already running" box: title and text.
QString already_running_title();
QString already_running_text();

// True when this process now holds the lock of `baseDir`. Throws OsError
// when the lock file cannot be opened.
bool acquire_single_instance_lock(const QString& baseDir);
// True while another process holds the lock; probes without keeping it.
bool single_instance_lock_held(const QString& baseDir);
// Gives the lock up; safe to call when nothing is held.
void release_single_instance_lock();
// True while this process holds the lock.
bool single_instance_lock_owned();

// A blocking message box (title, text).
using MessageBox = std::function<void(const QString& title, const QString& text)>;

// Takes the lock for the tray in the base directory. When another tray holds
// it: logs the warning, shows the "already running" box through
// `showMessageBox` and returns false. Otherwise logs
// "Single instance lock acquired successfully" and returns true.
bool ensure_single_instance(const MessageBox& showMessageBox);

// Writes quillorbit.pid in the base directory ("PID: ", "Started: ",
// "Version: " lines), replacing any old file, and remembers its path. A
// failure is logged ("Failed to create PID file: ...") and gives false.
bool create_pid_file();
// Removes the remembered PID file when it exists, logging the result.
void cleanup_pid_file();
// The remembered PID file path (empty when none was written).
QString pid_file_path();

} // namespace qo::instance
