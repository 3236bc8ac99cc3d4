#pragma once
// Process-level services of the operating system: the single-instance lock,
// termination signals, the crash handler that writes every thread's stack,
// and descriptor checks. Linux uses flock, a self-pipe and real-time signals;
// tests install fake::FakeProcessControl.

#include <QObject>
#include <QProcess>
#include <QString>
#include <memory>

namespace qo::platform {

// A held single-instance lock. Destroying it gives the lock up.
class InstanceLock {
public:
    virtual ~InstanceLock() = default;
};

// Termination requests (SIGTERM, SIGINT; Ctrl+Break on Windows). The system
// handler only records the request; `received` is emitted on the thread that
// created the watcher, where logging and shutdown may run.
class TerminationSignals : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

Q_SIGNALS:
    // `name` is the signal's name ("SIGTERM"), `number` its number (15).
    void received(int number, const QString& name);
};

class ProcessControl {
public:
    virtual ~ProcessControl() = default;

    // Takes the per-installation single-instance lock for the base directory
    // without waiting (quillorbit.lock under flock on Linux). Null when
    // another process holds it. Throws OsError when the lock cannot be opened.
    virtual std::unique_ptr<InstanceLock> tryLockInstance(const QString& baseDir) = 0;
    // True while another process holds the lock; probes without keeping it.
    virtual bool instanceLockHeld(const QString& baseDir) = 0;

    // Starts routing termination signals to the returned watcher (one at a
    // time; destroying it restores the previous handling).
    virtual std::unique_ptr<TerminationSignals> watchTerminationSignals() = 0;

    // Installs the handler that, when the process dies of a fatal fault
    // (SIGSEGV, SIGABRT, SIGBUS, SIGILL, SIGFPE), writes the stacks of every
    // thread to `fd` using async-signal-safe calls only.
    virtual bool installCrashHandler(int fd) = 0;
    // Stops writing crash stacks (before the descriptor is closed).
    virtual void removeCrashHandler() = 0;
    // Writes the stacks of every thread of this process to `fd` now.
    virtual void dumpAllThreads(int fd) = 0;

    // True when `fd` is an open descriptor of this process.
    virtual bool isOpenDescriptor(int fd) const = 0;
    // True on the process's main thread.
    virtual bool isMainThread() const = 0;
    // The operating system's name of the calling thread.
    virtual QString currentThreadName() const = 0;
    // Names the calling thread in the system's thread list (truncated where the system limits it).
    virtual void setCurrentThreadName(const QString& name) = 0;
};

// Makes a child started later through `child` end when this process dies
// (Linux: the parent-death signal, set before the child's program runs), so a
// window it shows never outlives the tray. Call before start().
void endWithParent(QProcess& child);
// endWithParent, and the child leads a process group of its own that the
// children it starts stay in, so stopGroup() ends all of them at once even
// when they are busy calling out. Call before start().
void endWithParentInOwnGroup(QProcess& child);
// Kills every process of the child's group (the child started by
// endWithParentInOwnGroup) and waits for the child itself.
void stopGroup(QProcess& child);

// The process control of this process: the real backend unless a test installed another.
ProcessControl& processControl();
// Installs a backend (tests install fake::FakeProcessControl). Returns the old one.
std::unique_ptr<ProcessControl> installProcessControl(std::unique_ptr<ProcessControl> control);

} // namespace qo::platform
