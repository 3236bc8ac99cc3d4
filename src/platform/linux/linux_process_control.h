#pragma once

#include "platform/process_control.h"

namespace qo::platform::linux_backend {

// The lock file in the base directory; only its lock matters, never its content.
inline constexpr const char* LOCK_FILENAME = "quillorbit.lock";

class LinuxProcessControl : public ProcessControl {
public:
    std::unique_ptr<InstanceLock> tryLockInstance(const QString& baseDir) override;
    bool instanceLockHeld(const QString& baseDir) override;
    std::unique_ptr<TerminationSignals> watchTerminationSignals() override;
    bool installCrashHandler(int fd) override;
    void removeCrashHandler() override;
    void dumpAllThreads(int fd) override;
    bool isOpenDescriptor(int fd) const override;
    bool isMainThread() const override;
    QString currentThreadName() const override;
    void setCurrentThreadName(const QString& name) override;
};

// "SIGTERM" for 15; "SIG<number>" for a signal without a known name.
QString signalName(int number);

} // namespace qo::platform::linux_backend
