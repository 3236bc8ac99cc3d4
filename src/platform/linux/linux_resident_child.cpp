/*
 * Starts, watches and ends child processes, and tells whether processes started elsewhere still
 * live. ChildProcess forks and then holds the pid, a pidfd where the kernel gives one, and the
 * write end of an optional owner pipe. Its status queries and signals pass through reapLocked()
 * under m_lock, which collects the exit status once and keeps it. ProcessWaitHandle covers other
 * processes, through a pidfd or else by probing the number. The named event calls only throw here.
 */
#include "platform/resident_child.h"

#include "base/errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace qo::platform {

namespace {

const char kWindowsOnly[] = "Quillorbit history IPC is available only on Windows";
const char kEventPrefix[] = "Local\\Quillorbit_History_";

int pidfdOpen(long long pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
#else
    // Headers without the call report the same error as a kernel without it, so callers need one
    // fallback for both.
    errno = ENOSYS;
    return -1;
#endif
}

// A copy of `fd` at 10 or above, close-on-exec, so that the child's dup2 onto
// 0..3 can never clobber a source it still needs.
int highCopy(int fd)
{
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    if (copy < 0)
        throw OsError(QStringLiteral("Child descriptor could not be prepared: ") +
                          QString::fromLocal8Bit(std::strerror(errno)),
                      errno);
    return copy;
}

// The reset to -1 makes a second call do nothing, which lets cleanup, reaping and the destructor
// overlap.
void closeQuietly(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// The monotonic clock does not jump when the system time is set, so deadlines built on it hold.
qint64 monotonicMs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

} // namespace

// ---- liveness ---------------------------------------------------------------

ProcessWaitHandle::~ProcessWaitHandle() { close(); }

ProcessWaitHandle::ProcessWaitHandle(ProcessWaitHandle&& other) noexcept : m_fd(other.m_fd), m_pid(other.m_pid)
{
    // The source gives up the descriptor, or both destructors would close the same number.
    other.m_fd = -1;
    other.m_pid = 0;
}

ProcessWaitHandle& ProcessWaitHandle::operator=(ProcessWaitHandle&& other) noexcept
{
    // On a self-move, close() would drop the descriptor before it could be taken over.
    if (this != &other) {
        close();
        m_fd = other.m_fd;
        m_pid = other.m_pid;
        other.m_fd = -1;
        other.m_pid = 0;
    }
    return *this;
}

void ProcessWaitHandle::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_pid = 0;
}

bool process_alive(long long pid)
{
    if (pid <= 0)
        return false;
    // Signal 0 sends nothing and only checks that the pid exists. EPERM also proves that it
    // exists, under another user. A zombie still counts as alive here.
    if (::kill(static_cast<pid_t>(pid), 0) == 0)
        return true;
    return errno == EPERM;
}

std::optional<ProcessWaitHandle> open_process_wait_handle(long long pid)
{
    if (pid <= 0)
        return std::nullopt;
    const int fd = pidfdOpen(pid);
    if (fd >= 0) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ProcessWaitHandle handle(fd, pid);
        if (process_has_exited(&handle)) // a zombie is already gone for us
            return std::nullopt;
        return handle;
    }
    // Only ESRCH proves that the process is gone. Other failures, such as running out of
    // descriptors, fall through to the probe.
    if (errno == ESRCH)
        return std::nullopt;
    // A kernel without pidfds: probe the number instead.
    if (!process_alive(pid))
        return std::nullopt;
    return ProcessWaitHandle(-1, pid);
}

bool process_has_exited(const ProcessWaitHandle* handle)
{
    // With nothing to watch the answer is "exited", so a caller does not wait for a process it
    // cannot see.
    if (!handle || !handle->valid())
        return true;
    if (handle->m_fd >= 0) {
        // A pidfd turns readable when its process ends. The zero timeout makes this an instant
        // check, and a failed poll counts as still running.
        pollfd item{handle->m_fd, POLLIN, 0};
        const int rc = ::poll(&item, 1, 0);
        return rc > 0 && (item.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL));
    }
    return !process_alive(handle->m_pid);
}

// Starts a detached program and watches it for graceMs, to tell a window that stays from one that
// ends at once. The detached process is not a child to be waited for, hence the wait handle. `pid`
// is filled in even when the result is EndedAtStart. The exit check comes before the time check,
// so a grace of 0 still makes one check.
WindowStart start_window_process(const QString& program, const QStringList& arguments, int graceMs, qint64* pid)
{
    qint64 started = 0;
    if (!QProcess::startDetached(program, arguments, QString(), &started) || started <= 0)
        return WindowStart::FailedToStart;
    if (pid)
        *pid = started;
    std::optional<ProcessWaitHandle> handle = open_process_wait_handle(started);
    timespec begin {};
    ::clock_gettime(CLOCK_MONOTONIC, &begin);
    for (;;) {
        if (!handle || process_has_exited(&*handle))
            return WindowStart::EndedAtStart;
        timespec now {};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        // The nanosecond part may be negative and still add up: from 5.9 s to 6.1 s gives 1000 -
        // 800 = 200 ms.
        const qint64 elapsedMs = qint64(now.tv_sec - begin.tv_sec) * 1000 + (now.tv_nsec - begin.tv_nsec) / 1000000;
        if (elapsedMs >= graceMs)
            return WindowStart::Running;
        ::usleep(20 * 1000);
    }
}

// ---- named events ------------------------------------------------------------

std::map<QString, QString> event_names(const QString& token)
{
    // Characters outside ASCII letters, digits, '_' and '-' each become '_', so "a b:7" turns into
    // "a_b_7". Tokens that differ only in replaced characters therefore get the same names.
    QString safe;
    safe.reserve(token.size());
    for (const QChar c : token) {
        const ushort u = c.unicode();
        const bool keep = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' ||
                          u == '-';
        safe.append(keep ? c : QLatin1Char('_'));
    }
    const QString base = QString::fromLatin1(kEventPrefix) + safe;
    return {{QStringLiteral("ready"), base + QStringLiteral("_Ready")},
            {QStringLiteral("show"), base + QStringLiteral("_Show")},
            {QStringLiteral("stop"), base + QStringLiteral("_Stop")}};
}

std::map<QString, QString> event_names(long long token) { return event_names(QString::number(token)); }

void create_event(const QString&, bool) { throw OsError(QString::fromLatin1(kWindowsOnly)); }

bool signal_named_event(const QString&) { throw OsError(QString::fromLatin1(kWindowsOnly)); }

bool wait_named_event(const QString&, double) { throw OsError(QString::fromLatin1(kWindowsOnly)); }

// ---- child process -----------------------------------------------------------

ChildProcess::ChildProcess(const Options& options)
{
    // Everything the child needs is prepared before fork: after it only
    // async-signal-safe calls run.
    std::vector<QByteArray> storage;
    storage.push_back(QFile::encodeName(options.program));
    for (const QString& argument : options.arguments)
        storage.push_back(argument.toLocal8Bit());
    std::vector<char*> argv;
    // argv points into the buffers of `storage`, which must stay unchanged until exec. execve()
    // needs the closing null pointer and does not search PATH, so the program has to be given as a
    // path.
    for (QByteArray& item : storage)
        argv.push_back(item.data());
    argv.push_back(nullptr);
    const QByteArray workDir = QFile::encodeName(options.workingDirectory);

    // -1 marks a descriptor not yet set, so cleanup() can run however far the preparation got.
    int nullFd = -1, logFd = -1, pipeRead = -1, pipeWrite = -1;
    auto cleanup = [&] {
        closeQuietly(nullFd);
        closeQuietly(logFd);
        closeQuietly(pipeRead);
        closeQuietly(pipeWrite);
    };
    try {
        // Opened for both directions because it serves as the child's input and output, and as its
        // error stream when there is no log.
        const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (devNull < 0)
            throw OsError(QStringLiteral("The null device could not be opened"), errno);
        nullFd = highCopy(devNull);
        ::close(devNull);
        if (!options.stderrLog.isEmpty()) {
            QDir().mkpath(QFileInfo(options.stderrLog).absolutePath());
            // Appending keeps what earlier starts wrote, and a newly created log is open to its
            // owner only.
            const int fd = ::open(QFile::encodeName(options.stderrLog).constData(),
                                  O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (fd < 0)
                throw OsError(QStringLiteral("Start-up log could not be opened: ") +
                                  QString::fromLocal8Bit(std::strerror(errno)),
                              errno);
            logFd = highCopy(fd);
            ::close(fd);
        }
        if (options.ownerPipe) {
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC) != 0)
                throw OsError(QStringLiteral("Owner pipe could not be created"), errno);
            pipeRead = highCopy(ends[0]);
            ::close(ends[0]);
            // The write end needs no high copy, since the child does not use it. Close-on-exec
            // matters: a child holding its own write end would not see end of file when the owner
            // goes.
            pipeWrite = ends[1];
            // The number at which the started program finds the read end, matching the dup2 onto 3
            // below.
            m_childOwnerFd = 3;
        }
    } catch (...) {
        cleanup();
        throw;
    }

    const int errFd = logFd >= 0 ? logFd : nullFd;
    // No signal may reach this process's handlers in the child before exec
    // (a termination handler would report to the tray's own self-pipe): all
    // are blocked across fork, and the child resets them before unblocking.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::fork();
    // This covers a failed fork too, where pid is -1. Otherwise the calling thread would keep all
    // its signals blocked.
    if (pid != 0)
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) {
        // Saved first, because the close calls in cleanup() may change errno.
        const int error = errno;
        cleanup();
        throw OsError(QStringLiteral("Child could not be started: ") + QString::fromLocal8Bit(std::strerror(error)),
                      error);
    }
    if (pid == 0) {
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        // Ignored signals stay ignored across exec, so they are reset here too. The calls for
        // SIGKILL and SIGSTOP fail, which does no harm.
        for (int sig = 1; sig < NSIG; ++sig)
            ::sigaction(sig, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // dup2 leaves close-on-exec off on the new number, so 0 to 3 outlive exec while their high
        // sources do not.
        if (::dup2(nullFd, 0) < 0 || ::dup2(nullFd, 1) < 0 || ::dup2(errFd, 2) < 0 ||
            (pipeRead >= 0 && ::dup2(pipeRead, 3) < 0))
            ::_exit(127);
        // Only 0-2 and the owner read end survive into the program.
        const unsigned first = pipeRead >= 0 ? 4 : 3;
        // A kernel without close_range makes the call fail, and the loop then closes the numbers
        // one by one.
        if (::syscall(SYS_close_range, first, ~0U, 0) != 0) {
            for (unsigned fd = first; fd < 65536; ++fd)
                ::close(static_cast<int>(fd));
        }
        // The folder changes before exec, so a relative program path is looked up from there. The
        // constructor does not report a failure from here on: it shows later as exit code 127.
        if (!workDir.isEmpty() && ::chdir(workDir.constData()) != 0)
            ::_exit(127);
        ::execve(argv[0], argv.data(), environ);
        ::_exit(127);
    }
    m_pid = pid;
    closeQuietly(nullFd);
    closeQuietly(logFd);
    closeQuietly(pipeRead);
    // With the parent's read end closed, this is what ties the child to its owner: when it closes,
    // by close_owner() or because this process ends, the child can read end of file on 3.
    m_ownerWrite = pipeWrite;
    // Without a pidfd this stays -1, and wait() sleeps between its checks instead of polling.
    m_pidfd = pidfdOpen(pid);
    if (m_pidfd >= 0)
        ::fcntl(m_pidfd, F_SETFD, FD_CLOEXEC);
}

ChildProcess::~ChildProcess()
{
    // The owner pipe closes before any signal is sent. stop() may then block for a second before
    // it kills. Both calls take m_lock themselves, so the guard comes after them.
    close_owner();
    stop(1000);
    std::lock_guard guard(m_lock);
    closeQuietly(m_pidfd);
}

// Tells whether the child has ended, collecting its status if so. The caller must hold m_lock.
// waitpid() hands out a status only once, so it is kept in m_status and later calls answer from
// there.
bool ChildProcess::reapLocked(bool block)
{
    if (m_status)
        return true;
    if (m_pid <= 0)
        return true;
    int status = 0;
    pid_t rc;
    do {
        rc = ::waitpid(static_cast<pid_t>(m_pid), &status, block ? 0 : WNOHANG);
    } while (rc < 0 && errno == EINTR);
    if (rc == static_cast<pid_t>(m_pid)) {
        m_status = status;
        closeQuietly(m_pidfd);
        return true;
    }
    if (rc < 0 && errno == ECHILD) { // reaped elsewhere: count it as ended
        // A status of 0 reads as a normal exit, so exit_code() then returns 0.
        m_status = 0;
        closeQuietly(m_pidfd);
        return true;
    }
    return false;
}

bool ChildProcess::running()
{
    std::lock_guard guard(m_lock);
    return !reapLocked(false);
}

// Waits in slices of at most 50 ms, so a timeout of 120 becomes about 50, 50 and 20. The lock is
// held only while the status is asked for, which lets other threads query or signal the child
// meanwhile. A zero or negative timeout still checks once.
bool ChildProcess::wait(int timeoutMs)
{
    const qint64 deadline = monotonicMs() + std::max(0, timeoutMs);
    for (;;) {
        int pidfd = -1;
        {
            std::lock_guard guard(m_lock);
            if (reapLocked(false))
                return true;
            pidfd = m_pidfd;
        }
        const qint64 left = deadline - monotonicMs();
        if (left <= 0)
            return false;
        const int slice = int(std::min<qint64>(left, 50));
        if (pidfd >= 0) {
            pollfd item{pidfd, POLLIN, 0};
            ::poll(&item, 1, slice);
        } else {
            ::usleep(useconds_t(std::min(slice, 10)) * 1000);
        }
    }
}

std::optional<int> ChildProcess::exit_code()
{
    std::lock_guard guard(m_lock);
    if (!reapLocked(false))
        return std::nullopt;
    const int status = *m_status;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // Follows the shell's convention: SIGKILL, number 9, gives 137. A program may also return 137
    // itself, and killed_by_signal() tells the two apart.
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return status;
}

bool ChildProcess::killed_by_signal()
{
    std::lock_guard guard(m_lock);
    return reapLocked(false) && WIFSIGNALED(*m_status);
}

void ChildProcess::close_owner()
{
    std::lock_guard guard(m_lock);
    closeQuietly(m_ownerWrite);
}

void ChildProcess::terminate()
{
    // The lock spans check and signal. Until the child is reaped its pid cannot be given to
    // another process, so no other thread may reap it in between.
    std::lock_guard guard(m_lock);
    if (!reapLocked(false))
        ::kill(static_cast<pid_t>(m_pid), SIGTERM);
}

void ChildProcess::kill()
{
    std::lock_guard guard(m_lock);
    if (!reapLocked(false))
        ::kill(static_cast<pid_t>(m_pid), SIGKILL);
}

// Asks with SIGTERM, waits up to graceMs, then kills. A child that has already ended is reaped by
// the first check and gets no signal.
void ChildProcess::stop(int graceMs)
{
    if (!running())
        return;
    terminate();
    if (wait(graceMs))
        return;
    kill();
    std::lock_guard guard(m_lock);
    // SIGKILL cannot be caught, so a blocking wait is acceptable here. It also leaves no zombie
    // behind.
    reapLocked(true);
}

} // namespace qo::platform
