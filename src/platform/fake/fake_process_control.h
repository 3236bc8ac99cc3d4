#pragma once
// In-memory process control for unit tests: locks are held in a set shared by
// every FakeProcessControl (so "another process" is another fake), signals are
// delivered by deliver(), and dumps write a fixed line.

#include "platform/process_control.h"

#include <QSet>
#include <QStringList>
#include <memory>

#include <unistd.h>

namespace qo::platform::fake {

class FakeTerminationSignals : public TerminationSignals {
public:
    void deliver(int number, const QString& name) { Q_EMIT received(number, name); }
};

class FakeProcessControl : public ProcessControl {
public:
    // Base directories whose lock is held by some fake "process".
    static QSet<QString>& heldLocks()
    {
        static QSet<QString> held;
        return held;
    }

    QStringList lockRequests;
    int crashFd = -1;
    int dumps = 0;
    bool mainThread = true;
    QString threadName = QStringLiteral("fake-thread");
    FakeTerminationSignals* lastSignals = nullptr;

    std::unique_ptr<InstanceLock> tryLockInstance(const QString& baseDir) override
    {
        lockRequests << baseDir;
        if (heldLocks().contains(baseDir))
            return nullptr;
        heldLocks().insert(baseDir);
        return std::make_unique<Held>(baseDir);
    }
    bool instanceLockHeld(const QString& baseDir) override { return heldLocks().contains(baseDir); }
    std::unique_ptr<TerminationSignals> watchTerminationSignals() override
    {
        auto watcher = std::make_unique<FakeTerminationSignals>();
        lastSignals = watcher.get();
        return watcher;
    }
    bool installCrashHandler(int fd) override
    {
        crashFd = fd;
        return true;
    }
    void removeCrashHandler() override { crashFd = -1; }
    void dumpAllThreads(int fd) override
    {
        ++dumps;
        static const char line[] = "Current thread 1 (fake-thread), most recent call first:\n";
        [[maybe_unused]] const ssize_t n = ::write(fd, line, sizeof line - 1);
    }
    bool isOpenDescriptor(int fd) const override { return fd >= 0 && fd <= 2; }
    bool isMainThread() const override { return mainThread; }
    QString currentThreadName() const override { return threadName; }
    void setCurrentThreadName(const QString& name) override { threadName = name; }

private:
    class Held : public InstanceLock {
    public:
        explicit Held(QString baseDir) : m_baseDir(std::move(baseDir)) {}
        ~Held() override { heldLocks().remove(m_baseDir); }

    private:
        QString m_baseDir;
    };
};

} // namespace qo::platform::fake
