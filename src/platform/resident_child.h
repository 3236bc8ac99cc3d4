#pragma once
// Child processes that the tray keeps running (the prewarmed windows) and the
// liveness test a child uses to watch the process that started it.
//
// ChildProcess starts a program with a fixed set of descriptors: standard
// input and output on the null device, standard error appended to a log file,
// and at most one extra descriptor (the read end of an owner pipe) — nothing
// else the tray holds leaks into it. The tray's write end of the owner pipe is
// close-on-exec, so no other child keeps it open. Every child is reaped: by
// wait(), stop() or the destructor.

#include <QString>
#include <QStringList>

#include <map>
#include <mutex>
#include <optional>

namespace qo::platform {

// A handle on another process that tells when it has ended. Linux: a pidfd
// (immune to a reused process id); none when the process is not running.
class ProcessWaitHandle {
public:
    ProcessWaitHandle() = default;
    explicit ProcessWaitHandle(int fd, long long pid) : m_fd(fd), m_pid(pid) {}
    ~ProcessWaitHandle();
    ProcessWaitHandle(ProcessWaitHandle&& other) noexcept;
    ProcessWaitHandle& operator=(ProcessWaitHandle&& other) noexcept;
    ProcessWaitHandle(const ProcessWaitHandle&) = delete;
    ProcessWaitHandle& operator=(const ProcessWaitHandle&) = delete;

    bool valid() const { return m_fd >= 0 || m_pid > 0; }
    long long pid() const { return m_pid; }
    void close();

private:
    friend bool process_has_exited(const ProcessWaitHandle* handle);
    int m_fd = -1;        // pidfd, or -1 when the kernel has none (then the pid is probed)
    long long m_pid = 0;
};

// A handle on `pid`, or nothing when it is not running (or pid <= 0).
std::optional<ProcessWaitHandle> open_process_wait_handle(long long pid);
// True for none, an empty handle or a process that has ended; never blocks.
bool process_has_exited(const ProcessWaitHandle* handle);
// How a window started as a process of its own fared at its start.
enum class WindowStart {
    Running,        // still there after the grace time
    FailedToStart,  // the program could not be run
    EndedAtStart,   // gone within the grace time (a broken settings file, a missing library)
    EndedWithError, // ended with a failure status after the grace time: it may have shown first
};
// Starts `program` detached (so it outlives its starter) and watches it for
// `graceMs`: a window process that ends within it never showed its window,
// which its starter must tell in words. Blocks up to graceMs; run it off a
// window's thread. `pid` receives the process id when it started.
WindowStart start_window_process(const QString& program, const QStringList& arguments, int graceMs = 3000,
                                 qint64* pid = nullptr);

// Signal 0 to the process: a missing process is not alive, a refused
// permission is (it runs under another user).
bool process_alive(long long pid);

// The three named events of a resident window instance: "ready", "show" and
// "stop". Pure; every character of the token outside A-Z a-z 0-9 _ - becomes "_".
std::map<QString, QString> event_names(const QString& token);
std::map<QString, QString> event_names(long long token);

// Named events exist only on Windows; here each throws OsError
// "Quillorbit history IPC is available only on Windows".
[[noreturn]] void create_event(const QString& name, bool manualReset = false);
bool signal_named_event(const QString& name);
bool wait_named_event(const QString& name, double timeoutSeconds);

class ChildProcess {
public:
    struct Options {
        QString program;
        QStringList arguments;
        QString workingDirectory;   // empty: inherit
        QString stderrLog;          // appended to (folder created); empty: the null device
        bool ownerPipe = false;     // pass the read end of a new pipe to the child
    };

    // Starts the child. Throws OsError when the log, the pipe or the process
    // cannot be created.
    explicit ChildProcess(const Options& options);
    // Ends a child still running (SIGTERM, then SIGKILL) and reaps it.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    long long pid() const { return m_pid; }
    // The descriptor number of the owner pipe's read end inside the child
    // (-1 without an owner pipe).
    int child_owner_fd() const { return m_childOwnerFd; }

    // True while the child has not ended (reaps it when it has). Thread-safe.
    bool running();
    // Waits up to timeoutMs for the end; true when it has ended.
    bool wait(int timeoutMs);
    // The exit status once ended: the code, or 128 + signal for a killed child.
    std::optional<int> exit_code();
    bool killed_by_signal();

    // Closes the tray's end of the owner pipe (the child sees end of file).
    void close_owner();
    void terminate();
    void kill();
    // SIGTERM, `graceMs` for the end, then SIGKILL and wait: always reaped.
    void stop(int graceMs = 1000);

private:
    bool reapLocked(bool block);

    std::mutex m_lock;
    long long m_pid = 0;
    int m_pidfd = -1;
    int m_ownerWrite = -1;
    int m_childOwnerFd = -1;
    std::optional<int> m_status; // raw wait status once reaped
};

} // namespace qo::platform
