/*
 * Ties child processes to this one and keeps the process control in a replaceable slot. The
 * endWith functions only register code that the forked child runs before exec; stopGroup() relies
 * on the group created there.
 */
#include "platform/process_control.h"

#include "platform/linux/linux_process_control.h"
#include "platform/service_slot.h"

#ifdef Q_OS_LINUX
#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>
#endif

namespace qo::platform {

namespace {
ServiceSlot<ProcessControl, linux_backend::LinuxProcessControl> g_control;
} // namespace

void endWithParent(QProcess& child)
{
#ifdef Q_OS_LINUX
    // Read before the fork; a child reparented after the parent's death sees a different
    // getppid().
    const pid_t parent = ::getpid();
    child.setChildProcessModifier([parent] {
        // Only async-signal-safe calls between fork and exec.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) // the parent died before the signal was armed
            ::_exit(127);
    });
#else
    Q_UNUSED(child);
#endif
}

void endWithParentInOwnGroup(QProcess& child)
{
#ifdef Q_OS_LINUX
    const pid_t parent = ::getpid();
    child.setChildProcessModifier([parent] {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);
    });
#else
    Q_UNUSED(child);
#endif
}

void stopGroup(QProcess& child)
{
    const qint64 pid = child.processId();
#ifdef Q_OS_LINUX
    // After setpgid(0, 0) the child's pid is also its group id. The pid is 0 when nothing runs,
    // and killpg(0) would kill the caller's own group.
    if (pid > 0)
        ::killpg(static_cast<pid_t>(pid), SIGKILL);
#endif
    if (child.state() != QProcess::NotRunning) {
        child.kill();
        child.waitForFinished(5000);
    }
}

ProcessControl& processControl() { return g_control.get(); }

std::unique_ptr<ProcessControl> installProcessControl(std::unique_ptr<ProcessControl> control)
{
    return g_control.install(std::move(control));
}

} // namespace qo::platform
