#pragma once
// The executable's libraries, loaded (from the prefix's library folder when
// installed, from beside the executable in a build folder) only when a start
// needs them, so that the AI worker starts without them:
// - the desktop library: every start the executable does not run itself
//   (the tray, windows, URL starts, installer steps, refused starts), with the
//   windows and the desktop services;
// - the worker library: running a request (the relay client, the outcome
//   database, the credential store), loaded on a thread of its own from the
//   worker's start while the request is read; an unreadable request is
//   answered without it.

#include <string>

namespace qo::app {

// The desktop library's entry point: the whole dispatch, as the executable once ran it.
inline constexpr char DESKTOP_MAIN_SYMBOL[] = "quillorbit_desktop_main";
using DesktopMain = int (*)(int argc, char* argv[]);

// The worker library's entry point: returns its ai::WorkerRequestRunner.
inline constexpr char WORKER_RUNNER_SYMBOL[] = "quillorbit_worker_runner";
// void (*)(): readies the process for its request (relay proxy decision,
// network and database drivers) without sending or writing anything.
inline constexpr char WORKER_PREPARE_SYMBOL[] = "quillorbit_worker_prepare";

// Loads the named library from <bin>/../QUILLORBIT_PRIVATE_LIBRARY_DIR or else
// the executable's folder (a development build's executable copied
// elsewhere: from its build folder) and returns the
// symbol's address; null with `error` set when either is missing.
void* program_library_symbol(const char* fileName, const char* symbol, std::string& error);

// Hands the start to the desktop library and returns the process exit
// status (1 with a note on stderr when the library cannot be loaded).
int run_desktop_library(int argc, char* argv[]);

} // namespace qo::app
