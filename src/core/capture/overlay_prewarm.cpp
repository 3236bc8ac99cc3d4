/*
 * Keeps one overlay child started and waiting, so that a capture need not wait for a process to
 * start. A builder thread starts the child, waits for its ready event and publishes it as m_ready.
 * A capture checks it out, writes one JSON line to its input and reads JSON events until a result;
 * the child is then terminated, while the builder makes the next one. With no usable child, or a
 * request that is not accepted, the caller's cold_capture does the work. Where both locks are
 * needed, the pool's mutex is taken before the worker's.
 */
#include "core/capture/overlay_prewarm.h"

#include "base/errors.h"
#include "core/capture/overlay_child.h"
#include "core/child_io/memory_transport.h"
#include "core/child_io/pipe_lines.h"
#include "utils/fatal_log.h"
#include "utils/logging.h"

#include <QFile>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qo::capture {

namespace {

// Older lines are dropped, so a talkative child cannot make the kept tail grow without end.
constexpr int kStderrLines = 40;

std::atomic<OverlayPrewarmPool*> g_pool{nullptr};

std::chrono::milliseconds toMs(double seconds)
{
    // Negative times become 0 and fractions of a millisecond are cut: 2.5 gives 2500 ms, 0.0004
    // gives 0.
    return std::chrono::milliseconds(static_cast<long long>(std::max(0.0, seconds) * 1000.0));
}

// build_one_worker() compares an outcome with this exact text to tell a timeout from an exit or an
// error, so both must go on using this function.
QString timedOutWaitingFor(const QString& expected) { return QStringLiteral("Timed out waiting for ") + expected; }

QString eventName(const Json& event)
{
    // A missing or non-string name reads as empty, which matches none of the names the callers
    // look for, so such an event is skipped and not taken for a failure.
    const auto it = event.find("event");
    return it != event.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

QString detailOf(const Json& event)
{
    const auto it = event.find("detail");
    return it != event.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

CaptureAnswer processFailed(const char* why) { return overlay_process_failed(why, "Prewarmed capture overlay failed"); }

// A result event as the capture's answer.
CaptureAnswer answerFromResult(const Json& event, int exitCode)
{
    // An image is accepted only with status ok and exit code 0. Status ok with exit code 1 and no
    // error text becomes OVERLAY_CAPTURE_FAILED. A status that is neither ok nor error, again
    // without error text, leaves both image and error empty, which is how a cancel reads.
    const auto status = event.find("status");
    const bool ok = status != event.end() && *status == OVERLAY_STATUS_OK;
    if (ok && exitCode == 0)
        return answer_from_ok_line(event, processFailed);
    CaptureAnswer answer;
    const auto error = event.find("error");
    if (error != event.end() && error->is_string())
        answer.error = QString::fromStdString(error->get<std::string>());
    // A failure must never read as a cancel.
    if (!answer.error && (ok || (status != event.end() && *status == OVERLAY_STATUS_ERROR)))
        answer.error = QString::fromLatin1(OVERLAY_CAPTURE_FAILED);
    return answer;
}

} // namespace

// ---- the thread children are started from ------------------------------------

ForkThread::ForkThread()
{
    // The parent-death signal requested in the child follows the thread that forked it, not the
    // whole process. Forking on the builder thread would kill the warm child as soon as that
    // thread ended, so forks are handed to this longer-lived one.
    m_thread = std::thread([this] {
        fatal::set_current_thread_name(QStringLiteral("capture-overlay-fork"));
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [this] { return m_stop || m_job; });
            if (m_stop)
                return;
            (*m_job)();
            m_job = nullptr;
            m_done = true;
            m_changed.notify_all();
        }
    });
}

ForkThread::~ForkThread()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
        m_changed.notify_all();
    }
    m_thread.join();
}

// Blocks until the fork thread has run the job. m_job is a bare pointer to the caller's function,
// which stays valid because the caller waits here. The job runs with m_mutex held, so it must not
// call run() itself; a stopped thread is reported as OsError.
void ForkThread::run(const std::function<void()>& job)
{
    std::unique_lock lock(m_mutex);
    // One job at a time.
    m_changed.wait(lock, [this] { return !m_job || m_stop; });
    if (m_stop)
        throw OsError(QStringLiteral("fork thread stopped"));
    m_job = &job;
    m_done = false;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return m_done || m_stop; });
    if (!m_done)
        throw OsError(QStringLiteral("fork thread stopped"));
    m_done = false;
    m_changed.notify_all();
}

// ---- the warm child ---------------------------------------------------------

std::unique_ptr<WarmOverlayWorker> WarmOverlayWorker::start(const OverlayCommand& command, ForkThread* forker)
{
    // Everything the child needs is built before fork: between fork and exec
    // only async-signal-safe calls are allowed.
    QList<QByteArray> storage;
    storage << QFile::encodeName(command.program);
    for (const QString& argument : command.arguments)
        storage << argument.toLocal8Bit();
    storage << QByteArrayLiteral("--prewarm");
    // These pointers lead into the byte arrays of storage, which must stay alive and unchanged
    // until the child has called execve. execve does not search PATH, so command.program has to be
    // a path.
    std::vector<char*> argv;
    for (QByteArray& bytes : storage)
        argv.push_back(bytes.data());
    argv.push_back(nullptr);

    // Close-on-exec keeps these ends out of other programs this process may start. A stray copy of
    // a write end would keep the pipe open, and its reader would not see the child's end.
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0)
        throw OsError(QStringLiteral("pipe failed"), errno);
    if (::pipe2(out, O_CLOEXEC) != 0) {
        const int e = errno;
        ::close(in[0]), ::close(in[1]);
        throw OsError(QStringLiteral("pipe failed"), e);
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        const int e = errno;
        ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
        throw OsError(QStringLiteral("pipe failed"), e);
    }
    pid_t pid = -1;
    int forkErrno = 0;
    const std::function<void()> spawn = [&] {
        // Read before the fork, so the child can compare it with its own parent below.
        const pid_t parent = ::getpid();
        // No signal may reach the copy of this process before it has become the
        // child program: the tray's own handlers (termination, crash journal)
        // would run in it. Everything is blocked across fork and reset after.
        sigset_t all, previous;
        ::sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &previous);
        pid = ::fork();
        if (pid == 0) {
            // Exec resets caught signals but keeps ignored ones. Without this loop a later child
            // would inherit the ignored SIGPIPE that start() sets for this process.
            for (int sig = 1; sig < NSIG; ++sig)
                ::signal(sig, SIG_DFL);
            // A full-screen overlay must not outlive a tray that was killed.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The parent may have died between fork and prctl, and then the death signal would not
            // come. A changed parent id shows that case, and the child leaves by itself.
            if (::getppid() != parent)
                ::_exit(127);
            // A descriptor made by dup2 does not carry close-on-exec, so the child program keeps
            // its three standard streams while the original pipe ends close at exec. dup2 onto the
            // same number changes nothing and would leave the flag set, hence the separate fcntl.
            const int wanted[3] = {in[0], out[1], err[1]};
            for (int target = 0; target < 3; ++target) {
                // A pipe end that already is 0, 1 or 2 (this process runs with a
                // standard stream closed) only needs to survive exec.
                if (wanted[target] == target)
                    ::fcntl(target, F_SETFD, 0);
                else
                    ::dup2(wanted[target], target);
            }
            ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            ::execve(argv[0], argv.data(), environ);
            ::_exit(127);
        }
        // errno belongs to the thread that forked, which may not be the caller's, so the value is
        // carried back in a variable. It is read before another call can overwrite it.
        forkErrno = errno;
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    };
    if (forker)
        forker->run(spawn);
    else
        spawn();
    if (pid < 0) {
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            ::close(fd);
        throw OsError(QStringLiteral("fork failed"), forkErrno);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // A child that is gone must not kill the tray with SIGPIPE on a write.
    ::signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<WarmOverlayWorker> worker(new WarmOverlayWorker);
    worker->m_pid = pid;
    worker->m_stdin = in[1];
    worker->m_stdout = out[0];
    worker->m_stderr = err[0];
    // Lets the destructor wake both readers when a pipe does not reach its end by itself.
    worker->m_wake = ::eventfd(0, EFD_CLOEXEC);
    WarmOverlayWorker* self = worker.get();
    // The readers use the raw pointer and the descriptors set above, so they start only after
    // those are in place. The destructor joins them before it closes the descriptors.
    worker->m_outReader = std::thread([self] {
        fatal::run_thread_guarded(QStringLiteral("capture-overlay-prewarm-stdout"), [self] { self->readStdout(); });
    });
    worker->m_errReader = std::thread([self] {
        fatal::run_thread_guarded(QStringLiteral("capture-overlay-prewarm-stderr"), [self] { self->readStderr(); });
    });
    return worker;
}

WarmOverlayWorker::~WarmOverlayWorker()
{
    terminate();
    {
        // The child is gone; its output ends with it unless something it
        // started still holds the pipes, which must not hold this thread.
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(1), [this] { return m_outClosed; });
    }
    if (m_wake >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_wake, &one, sizeof one);
    }
    if (m_outReader.joinable())
        m_outReader.join();
    if (m_errReader.joinable())
        m_errReader.join();
    // Closed only after both joins, because a reader could otherwise read from a number the system
    // had already given to another file. The input end is not listed, as terminate() has closed
    // it.
    for (int fd : {m_stdout, m_stderr, m_wake})
        if (fd >= 0)
            ::close(fd);
}

void WarmOverlayWorker::readStdout()
{
    fatal::set_current_thread_name(QStringLiteral("capture-overlay-prewarm-stdout"));
    child_io::read_pipe_lines(m_stdout, [this](const QByteArray& line) {
        std::optional<Json> event = json::tryParse(line);
        if (!event || !event->is_object()) {
            // A line that is not a JSON object is queued as an event of its own, so a waiting
            // caller fails at once and does not sit out its timeout.
            Json problem = Json::object();
            problem["protocol"] = OVERLAY_PROTOCOL_VERSION;
            problem["event"] = "protocol_error";
            problem["detail"] = QString::fromUtf8(line).toStdString();
            event = problem;
        }
        std::lock_guard lock(m_mutex);
        m_events.push_back(std::move(*event));
        m_changed.notify_all();
    }, {.wake = m_wake, .lastUnterminated = true});
    // Set after the last line has been queued. Waiters look at m_events before m_outClosed, so a
    // result written just before the exit is still delivered.
    std::lock_guard lock(m_mutex);
    m_outClosed = true;
    m_changed.notify_all();
}

void WarmOverlayWorker::readStderr()
{
    fatal::set_current_thread_name(QStringLiteral("capture-overlay-prewarm-stderr"));
    child_io::read_pipe_lines(m_stderr, [this](const QByteArray& line) {
        std::lock_guard lock(m_mutex);
        m_stderrTail << QString::fromUtf8(line);
        while (m_stderrTail.size() > kStderrLines)
            m_stderrTail.removeFirst();
    }, {.wake = m_wake, .lastUnterminated = true});
}

// Takes events off the queue until the expected one comes; others are dropped, except error and
// protocol_error, which end the wait as failures. The deadline is fixed at the start, so unrelated
// events do not extend it. Text in the second part of the outcome tells a timeout, an early exit
// and a reported error apart.
WarmOverlayWorker::Outcome WarmOverlayWorker::wait_for_event(const QString& expected, double timeoutSeconds)
{
    const auto deadline = std::chrono::steady_clock::now() + toMs(timeoutSeconds);
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (!m_changed.wait_until(lock, deadline, [this] { return !m_events.empty() || m_outClosed; }))
            return {false, timedOutWaitingFor(expected)};
        if (m_events.empty())
            return {false, QStringLiteral("Process exited before ") + expected};
        const Json event = std::move(m_events.front());
        m_events.pop_front();
        const QString name = eventName(event);
        if (name == expected)
            return {true, {}};
        if (name == QLatin1String("error") || name == QLatin1String("protocol_error"))
            return {false, name + QStringLiteral(": ") + detailOf(event)};
    }
}

WarmOverlayWorker::Outcome WarmOverlayWorker::request_overlay(const Json& payload, double timeoutSeconds)
{
    // Asked before the lock is taken, because is_alive() goes through reap(), which locks the same
    // non-recursive mutex.
    if (!is_alive())
        return {false, QStringLiteral("Failed to send capture request: process is not running")};
    QByteArray line = json::dumpsBytes(payload, json::DumpOptions{false});
    line.append('\n');
    {
        // Held for the whole write, so closeInput() on another thread cannot close the descriptor
        // halfway through a line.
        std::lock_guard lock(m_mutex);
        if (m_stdin < 0)
            return {false, QStringLiteral("Failed to send capture request: input closed")};
        // A write may take only part of the line: if 100 of 300 bytes went out, the next round
        // sends the other 200. A child that has gone shows up as a failed write, since start()
        // ignores SIGPIPE.
        qsizetype written = 0;
        while (written < line.size()) {
            const ssize_t n = ::write(m_stdin, line.constData() + written, static_cast<size_t>(line.size() - written));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return {false, QStringLiteral("Failed to send capture request: ") +
                                   QString::fromLocal8Bit(std::strerror(errno))};
            written += n;
        }
    }
    return wait_for_event(QStringLiteral("accepted"), timeoutSeconds);
}

bool WarmOverlayWorker::reap(bool block)
{
    // Collecting the child and setting m_reaped happen under one lock, which the kill calls in
    // terminate() share. Until then the system keeps the pid reserved, so a signal sent with
    // m_reaped false reaches this child. Callers must not hold m_mutex.
    std::lock_guard lock(m_mutex);
    if (m_reaped)
        return true;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(m_pid, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == m_pid || (r < 0 && errno == ECHILD)) {
        m_reaped = true;
        // A child ended by a signal, or already collected elsewhere (ECHILD), has no exit code to
        // give and reads as -1, which answerFromResult() does not accept as success.
        m_exitCode = r == m_pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        m_changed.notify_all();
    }
    return m_reaped;
}

// Returns the next queued event, or nothing once the output has closed and the queue is empty. A
// living child is waited for without limit; afterExitSeconds starts to count only when it is first
// seen dead.
std::optional<Json> WarmOverlayWorker::next_event_or_end(double afterExitSeconds)
{
    std::optional<std::chrono::steady_clock::time_point> deadline;
    for (;;) {
        {
            std::unique_lock lock(m_mutex);
            // Waits in slices of 50 ms because the exit of a child whose output stays open signals
            // nothing here. The lock is released after each slice, as is_alive() below takes it
            // again.
            m_changed.wait_for(lock, std::chrono::milliseconds(50),
                               [this] { return !m_events.empty() || m_outClosed; });
            if (!m_events.empty()) {
                Json event = std::move(m_events.front());
                m_events.pop_front();
                return event;
            }
            if (m_outClosed)
                return std::nullopt;
        }
        // Something the child started may keep its output open: once the
        // child has ended, what it wrote gets a limited time to arrive.
        if (!deadline && !is_alive())
            deadline = std::chrono::steady_clock::now() + toMs(afterExitSeconds);
        if (deadline && std::chrono::steady_clock::now() >= *deadline)
            return std::nullopt;
    }
}

// Returns the exit code, or -1 when the child still runs at the deadline. The exit is checked
// before the deadline, so even a timeout of 0 collects a child that has already ended.
int WarmOverlayWorker::wait(double timeoutSeconds)
{
    const auto deadline = std::chrono::steady_clock::now() + toMs(timeoutSeconds);
    // The user is waiting for this exit: a process descriptor wakes us the
    // moment the child has ended, where polling would add up to its period.
    int ended = -1;
#ifdef SYS_pidfd_open
    // Opened only while the child is uncollected, since afterwards its pid may belong to another
    // process. Where the kernel refuses the call, ended stays -1 and the loop uses the timed wait
    // further down.
    if (!reap(false))
        ended = static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0));
#endif
    for (;;) {
        if (reap(false))
            break;
        if (std::chrono::steady_clock::now() >= deadline) {
            if (ended >= 0)
                ::close(ended);
            return -1;
        }
        if (ended >= 0) {
            // The descriptor only tells that the child ended; reap() at the top of the loop still
            // collects it. The 50 ms cap brings the loop back to its deadline check.
            pollfd exit{ended, POLLIN, 0};
            ::poll(&exit, 1, 50);
            continue;
        }
        // The child's output closes as it ends; poll the exit between.
        std::unique_lock lock(m_mutex);
        // Closed output means the exit is near, so the pause drops from 50 ms to 5 ms.
        m_changed.wait_for(lock, std::chrono::milliseconds(m_outClosed ? 5 : 50));
    }
    if (ended >= 0)
        ::close(ended);
    std::lock_guard lock(m_mutex);
    return m_exitCode;
}

// Asking also collects a child that has ended, and it locks m_mutex, so it must not be called with
// that lock held.
bool WarmOverlayWorker::is_alive() { return !reap(false); }

QString WarmOverlayWorker::stderr_text() const
{
    std::lock_guard lock(m_mutex);
    return m_stderrTail.join(QLatin1Char('\n'));
}

void WarmOverlayWorker::closeInput()
{
    std::lock_guard lock(m_mutex);
    if (m_stdin >= 0) {
        ::close(m_stdin);
        m_stdin = -1;
    }
}

// Ends the child in steps: input closed, then SIGTERM, then SIGKILL, each signal followed by a
// wait of about one second. A stubborn child can therefore hold the caller for about two seconds,
// which is why the pool calls this without its own lock. Calling it again for a collected child
// returns at once.
void WarmOverlayWorker::terminate()
{
    closeInput();
    const auto waitGone = [this](int ms) {
        // 100 rounds of 10 ms make up the 1000 ms; the last reap() catches an exit during the
        // final sleep.
        for (int waited = 0; waited < ms; waited += 10) {
            if (reap(false))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return reap(false);
    };
    if (reap(false))
        return;
    {
        // The pid stays ours until reaped, so the signal cannot reach a stranger.
        std::lock_guard lock(m_mutex);
        if (!m_reaped)
            ::kill(m_pid, SIGTERM);
    }
    if (waitGone(1000))
        return;
    {
        std::lock_guard lock(m_mutex);
        if (!m_reaped)
            ::kill(m_pid, SIGKILL);
    }
    waitGone(1000);
}

// ---- the pool ---------------------------------------------------------------

OverlayPrewarmPool::OverlayPrewarmPool(OverlayCommand command, PrewarmTimings timings)
    : m_command(std::move(command))
    , m_timings(timings)
{
}

OverlayPrewarmPool::~OverlayPrewarmPool()
{
    // The builder thread uses the members of this object, so it has to be joined before they are
    // destroyed.
    shutdown_capture_overlay_prewarm();
    OverlayPrewarmPool* self = this;
    // Clears the global pointer only if it still names this pool; a pool installed in the meantime
    // stays.
    g_pool.compare_exchange_strong(self, nullptr);
}

void OverlayPrewarmPool::start_capture_overlay_prewarm()
{
    {
        std::lock_guard lock(m_mutex);
        // Lets a pool that was shut down be started again.
        m_shutdown = false;
    }
    schedule_prewarm();
}

void OverlayPrewarmPool::shutdown_capture_overlay_prewarm()
{
    // The children are gathered under the lock and ended after it is released, because the builder
    // needs the lock to finish. Ending the child under construction closes its output, so the
    // builder's wait for ready returns early and the join below does not last the full ready
    // timeout. A child listed both as ready and as building is simply terminated twice.
    std::vector<std::shared_ptr<WarmOverlayWorker>> children;
    std::thread builder;
    {
        std::lock_guard lock(m_mutex);
        m_shutdown = true;
        if (m_ready)
            children.push_back(std::move(m_ready));
        m_ready.reset();
        if (m_building)
            children.push_back(m_building);
        for (const auto& active : m_active)
            children.push_back(active);
        builder = std::move(m_builder);
        // Wakes a builder that is pausing before a retry.
        m_changed.notify_all();
    }
    for (const auto& child : children)
        child->terminate();
    if (builder.joinable())
        builder.join();
}

// Makes sure a child is ready or on its way. It returns without waiting for the new one, and does
// nothing after shutdown or while a living child is ready.
void OverlayPrewarmPool::schedule_prewarm()
{
    std::thread finished;
    {
        std::lock_guard lock(m_mutex);
        if (m_shutdown || (m_ready && m_ready->is_alive()))
            return;
        if (m_starting) {
            // A child taken while the build was finishing: the builder starts
            // the next one before it ends.
            m_again = true;
            return;
        }
        m_starting = true;
        finished = std::move(m_builder); // the last build ended (starting was clear)
        m_builder = std::thread([this] {
            fatal::run_thread_guarded(QStringLiteral("capture-overlay-prewarm-start"),
                                      [this] { build_and_publish_worker(); });
        });
    }
    // That thread cleared m_starting as its last step, so the join is short.
    if (finished.joinable())
        finished.join();
}

void OverlayPrewarmPool::build_and_publish_worker()
{
    fatal::set_current_thread_name(QStringLiteral("capture-overlay-prewarm-start"));
    int failures = 0;
    double pause = m_timings.retry_seconds;
    for (;;) {
        if (build_one_worker()) {
            failures = 0;
            pause = m_timings.retry_seconds;
        } else {
            ++failures;
        }
        std::unique_lock lock(m_mutex);
        // A failed start is often passing (the display not yet up, a machine
        // too busy): it is tried again after a growing pause, a few times.
        if (failures > 0 && failures <= m_timings.retries && !m_shutdown && !m_ready) {
            lock.unlock();
            QO_LOG_INFO(QStringLiteral("Capture overlay prewarm tried again in %1 s").arg(pause));
            lock.lock();
            const bool stopped = m_changed.wait_for(lock, toMs(pause), [this] { return m_shutdown; });
            pause *= 2;
            if (!stopped)
                continue;
        }
        // m_again is read and m_starting cleared within one hold of the lock. A schedule_prewarm()
        // on another thread therefore either leaves its request in time to be seen here, or finds
        // no build running and starts a new thread.
        const bool again = m_again && !m_shutdown && !m_ready;
        m_again = false;
        if (!again) {
            m_starting = false;
            m_changed.notify_all();
            return;
        }
    }
}

// Starts one child and publishes it once it is ready. False means the child or its start failed,
// and the caller may retry; a child given up only because shutdown was noticed here counts as no
// failure.
bool OverlayPrewarmPool::build_one_worker()
{
    const QString readyEvent = QStringLiteral("ready");
    std::shared_ptr<WarmOverlayWorker> worker;
    bool failed = false;
    try {
        worker = WarmOverlayWorker::start(m_command, &m_forker);
        bool stop = false;
        {
            // Storing the child and reading m_shutdown in one step leaves no gap: either shutdown
            // finds the child in m_building, or this thread sees the flag and ends it.
            std::lock_guard lock(m_mutex);
            m_building = worker;
            stop = m_shutdown;
        }
        if (stop) {
            worker->terminate();
        } else {
            WarmOverlayWorker::Outcome ready = worker->wait_for_event(readyEvent, m_timings.ready_seconds);
            // Only a timeout earns the longer wait; an exit or an error event fails at once. With
            // ready_seconds 10 and ready_limit_seconds 60, the second wait lasts 50 seconds.
            if (!ready.first && ready.second == timedOutWaitingFor(readyEvent) &&
                m_timings.ready_limit_seconds > m_timings.ready_seconds) {
                // Late is not failed: a child that comes up is used, and a
                // fresh one would be no faster on the same busy machine.
                QO_LOG_INFO(QStringLiteral("Capture overlay prewarm slow (pid=%1); still waiting for ready")
                                .arg(worker->pid()));
                ready = worker->wait_for_event(readyEvent, m_timings.ready_limit_seconds - m_timings.ready_seconds);
            }
            if (!ready.first) {
                const QString tail = worker->stderr_text();
                QO_LOG_WARNING(QStringLiteral("Capture overlay prewarm failed: %1")
                                   .arg(tail.isEmpty() ? ready.second : ready.second + QStringLiteral(" / ") + tail));
                worker->terminate();
                failed = true;
            } else {
                bool published = false;
                {
                    // Shutdown may have come during the wait for ready. Publishing then would
                    // leave a child that nobody ends, so the flag is read again under the lock
                    // that sets m_ready.
                    std::lock_guard lock(m_mutex);
                    if (!m_shutdown) {
                        m_ready = worker;
                        published = true;
                    }
                }
                if (published)
                    QO_LOG_INFO(QStringLiteral("Capture overlay prewarmed (pid=%1)").arg(worker->pid()));
                else
                    worker->terminate();
            }
        }
    } catch (const std::exception& e) {
        QO_LOG_ERROR(QStringLiteral("Failed to start capture overlay prewarm process: ") +
                     QString::fromUtf8(e.what()));
        if (worker)
            worker->terminate();
        failed = true;
    }
    std::lock_guard lock(m_mutex);
    if (m_building == worker)
        m_building.reset();
    // Also wakes wait_until_ready(), as m_ready was set above without a signal.
    m_changed.notify_all();
    return !failed;
}

// Hands over the ready child, or null when there is none, it has died or the pool is shut down. It
// does not wait for a child still being built, so a capture in quick succession starts cold.
std::shared_ptr<WarmOverlayWorker> OverlayPrewarmPool::checkout_worker()
{
    std::shared_ptr<WarmOverlayWorker> taken;
    std::shared_ptr<WarmOverlayWorker> dead;
    {
        std::lock_guard lock(m_mutex);
        taken = std::move(m_ready);
        m_ready.reset();
        if (taken && taken->is_alive() && !m_shutdown) {
            // The move from m_ready to m_active happens under one lock, so shutdown finds the
            // child in one place or the other.
            m_active.insert(taken);
        } else {
            dead = std::move(taken);
            taken.reset();
        }
    }
    if (dead)
        dead->terminate();
    // The next capture should find a ready child again.
    schedule_prewarm();
    return taken;
}

CaptureAnswer OverlayPrewarmPool::capture_screen_area_with_prewarm(const QString& name, const QString& key,
                                                                   const ColdCapture& cold_capture)
{
    const std::shared_ptr<WarmOverlayWorker> worker = checkout_worker();
    if (!worker)
        return cold_capture(name, key);

    // A child serves one capture and is not put back. It leaves m_active first, and the slower
    // terminate() runs outside the pool's lock.
    const auto release = [this, &worker] {
        {
            std::lock_guard lock(m_mutex);
            m_active.erase(worker);
        }
        worker->terminate();
    };

    Json request = Json::object();
    request["protocol"] = OVERLAY_PROTOCOL_VERSION;
    request["action"] = "show";
    request["memory"] = true;
    request["name"] = name.isEmpty() ? Json(nullptr) : Json(name.toStdString());
    request["key"] = key.isEmpty() ? Json(nullptr) : Json(key.toStdString());
    const WarmOverlayWorker::Outcome accepted = worker->request_overlay(request, m_timings.accept_seconds);
    // Refusal, timeout and a dead child are handled alike: the child is ended before cold_capture
    // starts, so two overlays do not compete for the screen.
    if (!accepted.first) {
        QO_LOG_WARNING(QStringLiteral("Prewarmed capture overlay not used (%1); starting a fresh one").arg(accepted.second));
        release();
        return cold_capture(name, key);
    }

    // Called only after the request was accepted, so on the fallback above the work is still
    // pending when cold_capture runs.
    run_while_selecting();
    CaptureAnswer answer;
    try {
        // The user is selecting: no time limit while the child lives. Its
        // answer, or the end of its output, ends the wait.
        std::optional<Json> last;
        // Events of other kinds are passed over. event_seconds does not limit the user here; it
        // only bounds how long output may trail in after the child has ended.
        while (std::optional<Json> event = worker->next_event_or_end(m_timings.event_seconds)) {
            const QString kind = eventName(*event);
            if (kind == QLatin1String("result") || kind == QLatin1String("error") ||
                kind == QLatin1String("protocol_error")) {
                last = std::move(event);
                break;
            }
        }
        // The child ends right after it answered; one that does not is
        // ended below and its answer counts as failed.
        const int exitCode = worker->wait(m_timings.event_seconds);
        if (!last)
            answer = processFailed("no result");
        else if (eventName(*last) == QLatin1String("result"))
            answer = answerFromResult(*last, exitCode);
        else
            answer = processFailed("error event");
    } catch (...) {
        // Whatever was thrown becomes a failed answer, so that release() below still runs and the
        // child does not stay in m_active.
        answer = processFailed("unexpected failure");
    }
    release();
    return answer;
}

bool OverlayPrewarmPool::has_ready_worker()
{
    std::lock_guard lock(m_mutex);
    return m_ready && m_ready->is_alive();
}

int OverlayPrewarmPool::active_count()
{
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_active.size());
}

bool OverlayPrewarmPool::wait_until_ready(int timeoutMs)
{
    std::unique_lock lock(m_mutex);
    // True means a child has been published; whether it still runs is not asked here, while
    // has_ready_worker() does check that.
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_ready != nullptr; });
}

// Stores a bare pointer without taking ownership; the pool's destructor removes it again.
void install_overlay_prewarm_pool(OverlayPrewarmPool* pool) { g_pool.store(pool); }
OverlayPrewarmPool* overlay_prewarm_pool() { return g_pool.load(); }

} // namespace qo::capture
