#pragma once
// Writes the stacks of every thread of the process into an open descriptor,
// both on a fatal fault and on request.
//
// The other threads are asked through a real-time signal sent to each task
// listed in /proc/self/task; each one writes its own backtrace. Everything that
// runs inside a signal handler is async-signal-safe: write/open/read/close,
// poll as a sleep, raw syscalls (gettid, tgkill, getdents64), and
// backtrace/backtrace_symbols_fd, whose unwinder is loaded at install time so
// that they never allocate.

namespace qo::platform::linux_backend::crash {

// Installs the fatal-signal handlers writing into `fd` (replacing an earlier fd).
bool install(int fd);
// Stops writing into the descriptor; the handlers stay but write nothing.
void remove();
// Writes the calling thread's stack, then every other thread's, into `fd`.
void dumpAllThreads(int fd);

} // namespace qo::platform::linux_backend::crash
