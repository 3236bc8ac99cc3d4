/*
 * Keeps a single instance per base directory with a file lock, turns termination signals into Qt
 * signals, and answers descriptor and thread queries. The lock lasts as long as the InstanceLock
 * object that owns its descriptor. A signal travels from the handler through a pipe to a notifier,
 * which emits it on the watcher's thread. Handler and watcher meet only in one global descriptor,
 * so the latest watcher created is the one that receives signals. Crash handling is passed on to
 * the crash module.
 */
#include "platform/linux/linux_process_control.h"

#include "platform/linux/crash_handler.h"
#include "base/durable_file.h"
#include "base/errors.h"

#include <QDir>
#include <QFile>
#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qo::platform::linux_backend {

namespace {

// Owns the descriptor that carries the lock. The kernel closes it when the process dies, so a
// leftover lock file alone never blocks the next start.
class FlockInstanceLock : public InstanceLock {
public:
    explicit FlockInstanceLock(int fd) : m_fd(fd) {}
    ~FlockInstanceLock() override
    {
        // Closing the descriptor drops the flock.
        if (m_fd >= 0)
            ::close(m_fd);
    }

private:
    int m_fd;
};

QByteArray lockPath(const QString& baseDir)
{
    return QFile::encodeName(QDir(baseDir).filePath(QString::fromLatin1(LOCK_FILENAME)));
}

// Termination signals go through a self-pipe: the handler writes the signal
// number, the notifier reads it on the owning thread.
std::atomic<int> g_signalWriteFd{-1};
constexpr int kTerminationSignals[] = {SIGTERM, SIGINT};

// Runs in signal context, so it is limited to an atomic load and write(), which is
// async-signal-safe.
void onTerminationSignal(int sig)
{
    // The interrupted code may be about to read errno, which write() can change.
    const int savedErrno = errno;
    const int fd = g_signalWriteFd.load();
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(sig);
        [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
    }
    errno = savedErrno;
}

class PipeTerminationSignals : public TerminationSignals {
public:
    PipeTerminationSignals()
    {
        int fds[2];
        // Non-blocking at both ends: a full pipe must not stall the handler, and an empty one must
        // end the loop in drain().
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
            throw OsError(QStringLiteral("종료 신호 처리기를 만들 수 없습니다."), errno);
        m_readFd = fds[0];
        m_writeFd = fds[1];
        // Published before the handlers are installed, so the first signal already finds the pipe.
        g_signalWriteFd.store(m_writeFd);
        m_notifier = new QSocketNotifier(m_readFd, QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, [this] { drain(); });
        for (std::size_t i = 0; i < std::size(kTerminationSignals); ++i) {
            struct sigaction action {};
            action.sa_handler = onTerminationSignal;
            // Lets many interrupted system calls resume instead of failing with EINTR.
            action.sa_flags = SA_RESTART;
            sigemptyset(&action.sa_mask);
            ::sigaction(kTerminationSignals[i], &action, &m_previous[i]);
        }
    }

    ~PipeTerminationSignals() override
    {
        // Undoes the constructor in reverse: the old handlers come back first, then the descriptor
        // is withdrawn, and the pipe is closed last.
        for (std::size_t i = 0; i < std::size(kTerminationSignals); ++i)
            ::sigaction(kTerminationSignals[i], &m_previous[i], nullptr);
        g_signalWriteFd.store(-1);
        // Deleted by hand because, as a child object, it would otherwise outlive the descriptor it
        // watches.
        delete m_notifier;
        ::close(m_readFd);
        ::close(m_writeFd);
    }

private:
    void drain()
    {
        unsigned char buf[64];
        // Several signals may be waiting by the time the notifier fires. Bytes 15 and 2 in the
        // pipe give received() for SIGTERM, then for SIGINT.
        for (;;) {
            const ssize_t n = ::read(m_readFd, buf, sizeof buf);
            if (n <= 0)
                return;
            for (ssize_t i = 0; i < n; ++i)
                Q_EMIT received(buf[i], signalName(buf[i]));
        }
    }

    int m_readFd = -1;
    int m_writeFd = -1;
    QSocketNotifier* m_notifier = nullptr;
    // Same index as kTerminationSignals: entry 0 holds the earlier SIGTERM action.
    struct sigaction m_previous[std::size(kTerminationSignals)] {};
};

} // namespace

QString signalName(int number)
{
    switch (number) {
    case SIGTERM: return QStringLiteral("SIGTERM");
    case SIGINT: return QStringLiteral("SIGINT");
    case SIGHUP: return QStringLiteral("SIGHUP");
    case SIGQUIT: return QStringLiteral("SIGQUIT");
    case SIGSEGV: return QStringLiteral("SIGSEGV");
    case SIGABRT: return QStringLiteral("SIGABRT");
    case SIGBUS: return QStringLiteral("SIGBUS");
    case SIGILL: return QStringLiteral("SIGILL");
    case SIGFPE: return QStringLiteral("SIGFPE");
    case SIGKILL: return QStringLiteral("SIGKILL");
    default: return QStringLiteral("SIG%1").arg(number);
    }
}

std::unique_ptr<InstanceLock> LinuxProcessControl::tryLockInstance(const QString& baseDir)
{
    const QByteArray path = lockPath(baseDir);
    // Close-on-exec: a child that outlives the tray must not keep the lock.
    const int fd = ::open(path.constData(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Saved first, as building the message may overwrite errno.
        const int err = errno;
        throw OsError(QStringLiteral("실행 잠금 파일을 열 수 없습니다: %1 (%2)")
                          .arg(QFile::decodeName(path), durable::errno_text(err)),
                      err);
    }
    // Does not wait: if another holder has the lock the caller gets null, whereas a file that
    // cannot be opened throws.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<FlockInstanceLock>(fd);
}

bool LinuxProcessControl::instanceLockHeld(const QString& baseDir)
{
    // Opened without O_CREAT: asking leaves no file behind, and a missing file means no holder.
    const int fd = ::open(lockPath(baseDir).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool held = false;
    // Probes by trying to take the lock. A flock belongs to the open file, not the process, so
    // this reports true even when the holder is this very process. Errors other than EWOULDBLOCK
    // count as not held.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        held = errno == EWOULDBLOCK;
    else
        ::flock(fd, LOCK_UN);
    ::close(fd);
    return held;
}

std::unique_ptr<TerminationSignals> LinuxProcessControl::watchTerminationSignals()
{
    return std::make_unique<PipeTerminationSignals>();
}

bool LinuxProcessControl::installCrashHandler(int fd) { return crash::install(fd); }

void LinuxProcessControl::removeCrashHandler() { crash::remove(); }

void LinuxProcessControl::dumpAllThreads(int fd) { crash::dumpAllThreads(fd); }

bool LinuxProcessControl::isOpenDescriptor(int fd) const { return fd >= 0 && ::fcntl(fd, F_GETFD) != -1; }

// On Linux the main thread's id equals the process id.
bool LinuxProcessControl::isMainThread() const { return ::syscall(SYS_gettid) == ::getpid(); }

QString LinuxProcessControl::currentThreadName() const
{
    // Larger than the 16 bytes, terminator included, that the kernel writes.
    char name[32] = {};
    if (::prctl(PR_GET_NAME, name, 0, 0, 0) != 0)
        return {};
    return QString::fromUtf8(name);
}

void LinuxProcessControl::setCurrentThreadName(const QString& name)
{
    // The kernel keeps 15 bytes of a thread's name.
    ::prctl(PR_SET_NAME, name.toUtf8().left(15).constData(), 0, 0, 0);
}

} // namespace qo::platform::linux_backend
