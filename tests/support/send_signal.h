#pragma once
// A signal to one process a test started. kill(2) reads a pid of 0 as the
// caller's whole process group (the test runner and every test running
// beside this one) and -1 as every process of the user, and a process that
// is not running gives QProcess::processId() 0, so such a pid (or 1) is
// refused instead of sent to.

#include <QtGlobal>

#include <cerrno>
#include <csignal>
#include <sys/types.h>

namespace qo::test {

// As kill(2) for a pid above 1: 0 once sent; -1 (errno EINVAL) for any other pid.
inline int sendSignal(qint64 pid, int signal)
{
    if (pid <= 1) {
        errno = EINVAL;
        return -1;
    }
    return ::kill(static_cast<pid_t>(pid), signal);
}

} // namespace qo::test
