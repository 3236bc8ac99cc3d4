/*
 * Starts, shows and ends the viewer child process, and keeps the state of the latest open request.
 * open() starts a launch thread that spawns or reuses the child, asks it over its socket until it
 * reports the job as shown, and records the result; prewarm() brings the child up without a job.
 * Each child has a reaper thread that waits for its exit and clears its socket file. m_lock guards
 * the state, the current child, its suffix and the thread handles, and is not held during requests
 * to the child or while reap() waits.
 */
#include "core/residents/renal_viewer_process.h"

#include "base/errors.h"
#include "core/hub/hub_ipc.h"
#include "core/residents/resident_hosts.h"
#include "platform/process_control.h"
#include "utils/logging.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <random>
#include <unistd.h>

namespace qo::residents {

namespace {

// The owner pipe's read end is always this descriptor in the child.
constexpr int kChildOwnerFd = 3;

// Strict on type: a 1 or "true" does not count, and an answer that is no object gives false
// instead of throwing.
bool isTrue(const Json& answer, const char* key)
{
    return answer.is_object() && answer.contains(key) && answer[key].is_boolean() && answer[key].get<bool>();
}

Json initialState() { return Json{{"ok", true}, {"job", 0}, {"done", true}, {"error", nullptr}}; }

} // namespace

// Six random bytes become twelve hex digits, each byte padded to two (10 gives "0a"), so process
// 4321 gets "renal-4321-" and twelve digits. A new suffix per child keeps a new child's socket
// apart from an old one's.
QString renal_viewer_suffix(long long trayPid)
{
    std::random_device source; // the system's secure source on Linux
    QString hex;
    for (int i = 0; i < 6; ++i)
        hex += QStringLiteral("%1").arg(source() & 0xff, 2, 16, QLatin1Char('0'));
    return QStringLiteral("renal-%1-%2").arg(trayPid).arg(hex);
}

RenalViewerProcess::RenalViewerProcess(ChildCommand command, RenalViewerTimings timings)
    : m_command(std::move(command))
    , m_timings(timings)
    , m_state(initialState())
{
    // The built-in argument is added only when neither a program nor leading arguments are given,
    // so a caller's own command stays as it is.
    if (m_command.program.isEmpty() && m_command.leading.isEmpty())
        m_command.leading = {QStringLiteral("--internal-renal-dose-viewer")};
}

RenalViewerProcess::~RenalViewerProcess() { stop(); }

// Returns at once with the job's state; the result is read later through status() or wait_done().
// While job 3 is still launching, another call starts nothing and returns job 3 with done false.
Json RenalViewerProcess::open()
{
    try {
        std::lock_guard guard(m_lock);
        if (m_closed.load())
            return Json{{"ok", false}, {"error", "shutting_down"}};
        if (m_state["done"].get<bool>()) {
            const long long job = m_state["job"].get<long long>() + 1;
            // Joining under m_lock cannot deadlock, because a launch that has set done does not
            // take the lock again.
            if (m_launch.joinable())
                m_launch.join(); // it has set done and is leaving
            m_state = Json{{"ok", true}, {"job", job}, {"done", false}, {"error", nullptr}};
            // Wakes those who wait for an older job: its number no longer matches, so their wait
            // ends.
            m_stateChanged.notify_all();
            m_launch = std::thread([this, job] {
                platform::processControl().setCurrentThreadName(QStringLiteral("RenalViewerLaunch"));
                launch(job);
            });
        }
        return m_state;
    } catch (const std::exception& error) {
        QO_LOG_WARNING(QStringLiteral("Managed renal viewer failed class=") + log::exception_type_name(error));
        return Json{{"ok", false}, {"error", "open_failed"}};
    }
}

Json RenalViewerProcess::status()
{
    std::lock_guard guard(m_lock);
    return m_state;
}

// Also returns on a time-out, on stop() and when a newer job has replaced this one, so the caller
// must look at `job` and `done` in the result before using `error`.
Json RenalViewerProcess::wait_done(long long job, double timeoutSeconds)
{
    std::unique_lock guard(m_lock);
    m_stateChanged.wait_for(guard, std::chrono::duration<double>(timeoutSeconds), [&] {
        return m_closed.load() || m_state["job"].get<long long>() != job || m_state["done"].get<bool>();
    });
    return m_state;
}

// Serves as the pause between two status requests; stop() cuts it short, and true means closed.
bool RenalViewerProcess::waitClosed(double seconds)
{
    std::unique_lock guard(m_closedLock);
    return m_closedChanged.wait_for(guard, std::chrono::duration<double>(seconds), [this] { return m_closed.load(); });
}

Json RenalViewerProcess::request(const QString& suffix, const Json& fields) const
{
    return hub_ipc::request(fields, suffix, m_timings.requestSeconds);
}

// The caller holds m_lock. A running child still needs its socket file, so nothing is removed
// until it has exited.
void RenalViewerProcess::removeSocketLocked()
{
    if (m_suffix.isEmpty() || (m_process && m_process->running()))
        return;
    try {
        QFile::remove(hub_ipc::socket_path(m_suffix)); // a missing file is no error
    } catch (const std::exception& error) {
        QO_LOG_WARNING(QStringLiteral("Renal viewer socket cleanup failed: ") + log::exception_type_name(error));
    }
}

// The caller holds m_lock and has checked that no current child is running. The members change
// only after the child process has been created, so a failed start leaves the previous child and
// suffix in place.
std::shared_ptr<platform::ChildProcess> RenalViewerProcess::spawnLocked()
{
    if (m_process)
        m_process->close_owner();
    removeSocketLocked(); // a socket file left by a killed child
    // Reapers of children long gone are joined here.
    for (auto it = m_reapers.begin(); it != m_reapers.end();) {
        // A reaper sets its flag after its last use of m_lock, so this join is short and cannot
        // deadlock. One that is still waiting for the lock has not set it and is left for a later
        // spawn.
        if (it->done->load()) {
            it->thread.join();
            it = m_reapers.erase(it);
        } else {
            ++it;
        }
    }
    const QString suffix = renal_viewer_suffix(::getpid());
    platform::ChildProcess::Options options;
    options.program = m_command.program.isEmpty() ? QCoreApplication::applicationFilePath() : m_command.program;
    options.arguments = m_command.leading;
    options.arguments << QStringLiteral("--owner-fd") << QString::number(kChildOwnerFd)
                      << QStringLiteral("--control-suffix") << suffix;
    const QString base = m_command.baseDir.isEmpty() ? QDir::currentPath() : m_command.baseDir;
    options.workingDirectory = m_command.baseDir;
    options.stderrLog = QDir(base).filePath(QStringLiteral("logs/renal-viewer-startup.log"));
    options.ownerPipe = true;
    auto child = std::make_shared<platform::ChildProcess>(options);
    m_process = child;
    m_suffix = suffix;
    QO_LOG_INFO(QStringLiteral("Managed renal viewer launched PID=%1").arg(child->pid()));

    // Shared between the thread and its entry, so the flag stays valid when the entry moves within
    // or out of the list.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread reaper([this, child, done] {
        platform::processControl().setCurrentThreadName(QStringLiteral("RenalViewerReaper"));
        while (!child->wait(200)) {
        }
        {
            std::lock_guard guard(m_lock);
            // A newer child may have taken over by now; m_suffix then names that child's socket,
            // which this reaper must leave alone.
            if (m_process == child) {
                child->close_owner();
                removeSocketLocked();
            }
        }
        done->store(true);
    });
    m_reapers.push_back(Reaper{std::move(reaper), done});
    return child;
}

// Ends a child in three steps, each with its own time limit: waiting for it to leave by itself,
// terminate, then kill. Callers close the owner pipe first, which gives the first wait its
// purpose. They must not hold m_lock, or status() would block for the whole time. m_reapLock lets
// a launch and a stop() reap the same child in turn; the second finds it gone.
void RenalViewerProcess::reap(const std::shared_ptr<platform::ChildProcess>& child)
{
    std::lock_guard guard(m_reapLock);
    if (!child->running())
        return;
    if (child->wait(m_timings.reapWaitMs))
        return;
    child->terminate();
    if (child->wait(m_timings.terminateWaitMs))
        return;
    child->kill();
    child->wait(m_timings.killWaitMs);
}

void RenalViewerProcess::setDone(const Json& error)
{
    std::lock_guard guard(m_lock);
    m_state["done"] = true;
    m_state["error"] = error;
    m_stateChanged.notify_all();
}

void RenalViewerProcess::launch(long long job)
{
    QString failure; // the kind only: a message could carry anything
    std::shared_ptr<platform::ChildProcess> child;
    try {
        QString suffix;
        {
            std::lock_guard guard(m_lock);
            // stop() sets m_closed before it takes m_lock. So either this check sees it, or the
            // child spawned here is already in m_process when stop() looks.
            if (m_closed.load()) {
                m_state["done"] = true;
                m_stateChanged.notify_all();
                return;
            }
            if (!m_process || !m_process->running())
                spawnLocked();
            // Copied under the lock, so the loop keeps asking the same child even if the members
            // change.
            child = m_process;
            suffix = m_suffix;
        }
        const double deadline = monotonic_seconds() + m_timings.launchSeconds;
        bool accepted = false;
        bool shown = false;
        while (!m_closed.load() && monotonic_seconds() < deadline) {
            if (!child->running()) {
                failure = QStringLiteral("ChildExited");
                break;
            }
            try {
                const Json state = request(suffix, Json{{"command", "status"}});
                // Only an answer with this child's own pid counts.
                if (state.is_object() && state.value("pid", Json()) == Json(child->pid())) {
                    // Once a show is accepted it is not sent again. A refusal such as "busy"
                    // leaves `accepted` false, and the next pass retries.
                    if (isTrue(state, "ready") && !accepted)
                        accepted = isTrue(request(suffix, Json{{"command", "show"}, {"sequence", job}}), "ok");
                    // `state` was read before the show was sent, so a new job is confirmed on a
                    // later pass at the earliest: for job 2, `shown` may still be 1 now and become
                    // 2 at the next request.
                    if (state.value("shown", Json()) == Json(job)) {
                        shown = true;
                        break;
                    }
                }
            } catch (const std::exception&) {
                // Not serving yet, or an answer out of shape: the next pass asks again.
            }
            waitClosed(m_timings.pollSeconds);
        }
        if (shown || (failure.isEmpty() && m_closed.load())) {
            setDone(nullptr); // shown, or the tray is ending
            return;
        }
        if (failure.isEmpty())
            failure = QStringLiteral("TimeoutError");
    } catch (const std::exception& error) {
        failure = log::exception_type_name(error);
    }
    QO_LOG_WARNING(QStringLiteral("Managed renal viewer failed class=") + failure);
    {
        std::lock_guard guard(m_lock);
        if (m_process)
            m_process->close_owner(); // the child sees the pipe end and closes itself
        // `child` is empty if the spawn threw; the last known child, if there is one, is then
        // reaped instead.
        child = child ? child : m_process;
    }
    if (child) {
        reap(child);
        std::lock_guard guard(m_lock);
        removeSocketLocked();
    }
    // Comes last on purpose: once done is set, open() may join this thread while holding m_lock,
    // so nothing after it may need the lock. The failed child has also been reaped by then, so a
    // new job does not normally pick it up.
    setDone("open_failed");
}

// Blocks until the child is ready, has exited, or the time is up, so the caller should be able to
// wait. It leaves `job` and `done` alone. A child that is merely slow keeps running, and a later
// launch can still use it.
bool RenalViewerProcess::prewarm()
{
    std::shared_ptr<platform::ChildProcess> child;
    QString suffix;
    try {
        std::lock_guard guard(m_lock);
        if (m_closed.load())
            return false;
        if (!m_process || !m_process->running()) {
            spawnLocked();
            QO_LOG_INFO(QStringLiteral("Prewarming renal dose viewer PID=%1").arg(m_process->pid()));
        }
        child = m_process;
        suffix = m_suffix;
    } catch (const std::exception& error) {
        QO_LOG_WARNING(QStringLiteral("Could not prewarm renal dose viewer: ") + log::exception_type_name(error));
        return false;
    }
    const double deadline = monotonic_seconds() + m_timings.readySeconds;
    while (!m_closed.load() && monotonic_seconds() < deadline && child->running()) {
        try {
            const Json state = request(suffix, Json{{"command", "status"}});
            if (isTrue(state, "ready") && state.value("pid", Json()) == Json(child->pid())) {
                QO_LOG_INFO(QStringLiteral("Renal dose viewer ready PID=%1").arg(child->pid()));
                return true;
            }
        } catch (const std::exception&) {
        }
        // Reached after a failed request too, so a child that is not serving yet is asked again
        // after a pause.
        waitClosed(m_timings.pollSeconds);
    }
    if (!m_closed.load())
        QO_LOG_WARNING(QStringLiteral("Renal dose viewer prewarm did not become ready"));
    return false;
}

// Closes for good: later open() and prewarm() calls are refused. It wakes the waiters, ends the
// child and only then joins the threads, since a reaper returns only after its child has exited. A
// second call, as from the destructor, finds nothing left to end.
void RenalViewerProcess::stop()
{
    {
        // Set under the lock so that a waitClosed() between its check and its sleep cannot miss
        // the wake-up.
        std::lock_guard guard(m_closedLock);
        m_closed.store(true);
    }
    m_closedChanged.notify_all();
    std::shared_ptr<platform::ChildProcess> child;
    QString suffix;
    {
        std::lock_guard guard(m_lock);
        // wait_done() checks m_closed under m_lock, so notifying with that lock held closes the
        // same gap there.
        m_stateChanged.notify_all();
        child = m_process;
        suffix = m_suffix;
        if (child)
            child->close_owner();
    }
    if (child && child->running()) {
        try {
            // A failed request does not matter here: the owner pipe is already closed, and reap()
            // ends a child that does not leave.
            request(suffix, Json{{"command", "stop"}});
        } catch (const std::exception&) {
        }
        reap(child);
        QO_LOG_INFO(QStringLiteral("Managed renal viewer stopped PID=%1").arg(child->pid()));
    }
    std::thread launchThread;
    std::vector<Reaper> reapers;
    {
        std::lock_guard guard(m_lock);
        removeSocketLocked();
        // Moved out under the lock but joined without it, because the launch and the reapers need
        // m_lock to finish.
        launchThread = std::move(m_launch);
        reapers = std::move(m_reapers);
        m_reapers.clear();
    }
    // A thread cannot join itself, so a stop() that runs on the launch thread skips this.
    if (launchThread.joinable() && launchThread.get_id() != std::this_thread::get_id())
        launchThread.join();
    for (Reaper& reaper : reapers) {
        if (reaper.thread.joinable())
            reaper.thread.join();
    }
}

bool RenalViewerProcess::alive()
{
    std::lock_guard guard(m_lock);
    return m_process && m_process->running();
}

// Gives 0 before the first child; after an exit it still gives the last child's pid, so alive() is
// the test for a running one.
long long RenalViewerProcess::pid()
{
    std::lock_guard guard(m_lock);
    return m_process ? m_process->pid() : 0;
}

QString RenalViewerProcess::suffix()
{
    std::lock_guard guard(m_lock);
    return m_suffix;
}

} // namespace qo::residents
