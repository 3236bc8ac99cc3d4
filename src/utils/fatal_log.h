#pragma once
// fatal.log: a plain-text crash journal in the logs folder that survives even
// when the process dies in native code. Appended to, never rotated.
//
// Markers are lines "[YYYY-MM-DD HH:MM:SS] message", optionally followed by a
// traceback and the stacks of every thread. While storing content is not
// allowed, a marker's message becomes "Application diagnostic (content
// omitted)" and its traceback is dropped; thread stacks stay (code locations
// only). On a fatal fault the crash handler writes every thread's stack.

#include <QString>
#include <functional>
#include <optional>

namespace qo::fatal {

inline constexpr const char* FATAL_LOG_FILENAME = "fatal.log";
inline constexpr const char* CONTENT_OMITTED_MARKER = "Application diagnostic (content omitted)";

// Opens <base>/logs/fatal.log (or `path`) for appending, installs the crash
// handler, logs "Fault handler enabled. Crash log: <path>" and writes the
// marker "Fault handler enabled". Throws OsError when the file cannot be
// opened; the caller logs it and goes on without a fatal log.
QString enable_fault_handler(const QString& path = {});

// Appends one marker (from any thread). Writes nothing in a process that never
// set the fatal log up; failures are swallowed.
void write_fatal_log_marker(const QString& message, const std::optional<QString>& traceback = std::nullopt,
                            bool dumpThreads = false);

// Stops the crash handler and closes the file. The path stays known, so a
// later marker opens the file for itself.
void close_fatal_log();

// The path once set up (empty before).
QString fatal_log_path();

// Last-chance hooks: an exception that escapes any thread ends in a marker
// ("Unhandled exception: <type>" on the main thread, "Unhandled thread
// exception in <thread name>" elsewhere) with its traceback, the same text
// logged, and then the crash handler's record of every thread's stack.
void install_exception_hooks();

// Names the calling thread for markers, logs and the system's thread list.
void set_current_thread_name(const QString& name);
// The name given above, else the system's name of the thread.
QString current_thread_name();

// Runs a thread's body so that an exception escaping it is recorded
// ("Unhandled thread exception in <name>" marker with traceback and stacks,
// and the same text logged) instead of ending the process. Returns normally.
void run_thread_guarded(const QString& name, const std::function<void()>& body);

} // namespace qo::fatal
