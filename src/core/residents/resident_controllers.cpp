/*
 * Keeps the tray's resident child windows running and talks to them over their control endpoints.
 * A keeper thread calls a child's prewarm() when none is alive and counts failures until it stops
 * trying. The picker and history controllers start a child, poll its status until it reports ready
 * under its own pid, then drive it by commands and further status polls. In both, one lock covers
 * starting and stopping, while a second, briefly held one guards the child pointer so that alive()
 * and pid() need not wait. stop() raises the closed flag before taking the long lock, which ends
 * the polling loops early.
 */
#include "core/residents/resident_controllers.h"

#include "base/errors.h"
#include "core/hub/hub_ipc.h"
#include "core/residents/resident_hosts.h"
#include "platform/process_control.h"
#include "utils/logging.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QUuid>

#include <algorithm>
#include <random>
#include <unistd.h>

namespace qo::residents {

namespace {

// An empty program runs the tray's own executable again; the arguments in `leading` then have to
// select the role.
QString programOf(const ChildCommand& command)
{
    return command.program.isEmpty() ? QCoreApplication::applicationFilePath() : command.program;
}

// With baseDir "/opt/q" and name "a.log" this gives "/opt/q/logs/a.log"; an empty baseDir falls
// back to the current directory.
QString logPath(const ChildCommand& command, const QString& name)
{
    const QString base = command.baseDir.isEmpty() ? QDir::currentPath() : command.baseDir;
    return QDir(base).filePath(QStringLiteral("logs/") + name);
}

// Pads with zeros to a fixed eight digits: the value 0x1a2b becomes "00001a2b".
QString randomHex8()
{
    std::random_device source; // the system's secure source on Linux
    return QStringLiteral("%1").arg(quint32(source()), 8, 16, QLatin1Char('0'));
}

// Strict on purpose of type: a missing key, a non-object answer, or a number such as 1 counts as
// false and does not throw.
bool isTrue(const Json& answer, const char* key)
{
    return answer.is_object() && answer.contains(key) && answer[key].is_boolean() && answer[key].get<bool>();
}

// Returns -1 for an answer without an integer pid, which matches no running child, so the ready
// checks simply poll again.
long long pidOf(const Json& answer)
{
    if (!answer.is_object() || !answer.contains("pid") || !answer["pid"].is_number_integer())
        return -1;
    return answer["pid"].get<long long>();
}

// A refused event is only logged. It is sent right after a child has been spawned, and a throw
// there would abandon the wait for that child to become ready.
void emitEvent(const Json& event)
{
    try {
        QO_RUNTIME_EVENT(event);
    } catch (const std::exception& e) {
        QO_LOG_WARNING(QStringLiteral("Runtime event refused: ") + log::exception_type_name(e));
    }
}

} // namespace

// ---- keeper ------------------------------------------------------------------

ResidentPrewarm::ResidentPrewarm(KeptChild& child, Clock clock, double retryAfter, int giveUpAfter)
    : m_child(child)
    , m_clock(clock ? std::move(clock) : Clock(&monotonic_seconds))
    , m_retryAfter(retryAfter)
    , m_giveUpAfter(std::max(1, giveUpAfter))
{
}

// The worker takes m_lock to record its result, so the thread is moved out under the lock and
// joined after releasing it. Joining with the lock held would deadlock with a running attempt.
ResidentPrewarm::~ResidentPrewarm()
{
    std::thread worker;
    {
        std::lock_guard guard(m_lock);
        worker = std::move(m_worker);
    }
    if (worker.joinable())
        worker.join();
}

// Holds m_lock across m_child.alive(), so a KeptChild must not call back into this keeper from
// alive(): the mutex is not recursive. prewarm() runs on the worker without the lock.
void ResidentPrewarm::maintain()
{
    std::lock_guard guard(m_lock);
    if (m_running)
        return;
    // The counter is reset only by seeing a live child, and this pass still returns. Background
    // attempts can resume from the next call.
    if (m_failures >= m_giveUpAfter) {
        // Stopped; a child started by an open request counts again.
        if (m_child.alive())
            m_failures = 0;
        return;
    }
    // A failure at clock 100 with the default 30 s back-off sets m_retryAt to 130, so calls before
    // 130 do nothing. It starts at 0, which lets the first attempt through.
    if (m_clock() < m_retryAt || m_child.alive())
        return;
    // This join cannot deadlock: m_running was read as false under m_lock, so the old worker has
    // already left its final locked block. It is needed because assigning to a joinable
    // std::thread terminates the program.
    if (m_worker.joinable())
        m_worker.join(); // the previous attempt has finished
    // Set before the thread starts and under the lock, so a second maintain() cannot start another
    // attempt.
    m_running = true;
    m_worker = std::thread([this] {
        platform::processControl().setCurrentThreadName(QStringLiteral("QuillorbitResidentPrewarm"));
        bool ok = false;
        try {
            ok = m_child.prewarm();
        } catch (const std::exception& e) {
            QO_LOG_WARNING(QStringLiteral("Resident window prewarm failed: ") + log::exception_type_name(e));
        }
        // Taken only after prewarm() has returned, so the getters and maintain() stay responsive
        // during a slow start.
        std::lock_guard inner(m_lock);
        m_retryAt = ok ? 0 : m_clock() + m_retryAfter;
        // With the default limit of 3, failures count 1, 2, 3 and the third trips the warning
        // below; one success sets the count back to 0.
        m_failures = ok ? 0 : std::min(m_failures + 1, m_giveUpAfter);
        if (m_failures >= m_giveUpAfter)
            QO_LOG_WARNING(QStringLiteral("Resident window failed to start %1 times in a row; no more background starts")
                               .arg(m_failures));
        m_running = false;
        m_idle.notify_all();
    });
}

int ResidentPrewarm::failures() const
{
    std::lock_guard guard(m_lock);
    return m_failures;
}

bool ResidentPrewarm::given_up() const
{
    std::lock_guard guard(m_lock);
    return m_failures >= m_giveUpAfter;
}

bool ResidentPrewarm::attempting() const
{
    std::lock_guard guard(m_lock);
    return m_running;
}

double ResidentPrewarm::retry_at() const
{
    std::lock_guard guard(m_lock);
    return m_retryAt;
}

// Returns false if an attempt is still running when the time is up.
bool ResidentPrewarm::wait_idle(int timeoutMs) const
{
    std::unique_lock guard(m_lock);
    return m_idle.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return !m_running; });
}

// ---- document picker ---------------------------------------------------------

DocumentPickerProcess::DocumentPickerProcess(ChildCommand command, QString orderFile, double startupSeconds,
                                             double selectionSeconds, double answerSeconds)
    : m_command(std::move(command))
    , m_orderFile(std::move(orderFile))
    , m_suffix(picker_suffix(::getpid()))
    , m_startupSeconds(startupSeconds)
    , m_selectionSeconds(selectionSeconds)
    , m_answerSeconds(answerSeconds)
{
    // The role flag is added only when the caller gave neither a program nor leading arguments;
    // either one replaces the default entirely.
    if (m_command.program.isEmpty() && m_command.leading.isEmpty())
        m_command.leading = {QStringLiteral("--internal-document-picker")};
}

DocumentPickerProcess::~DocumentPickerProcess() { stop(); }

// Hands out a copy of the shared pointer, so the object outlives a concurrent stop() that resets
// m_child. It takes only m_childLock, because m_lock can be held for a whole start-up.
std::shared_ptr<platform::ChildProcess> DocumentPickerProcess::child()
{
    std::lock_guard guard(m_childLock);
    return m_child;
}

bool DocumentPickerProcess::alive()
{
    const auto current = child();
    return current && current->running();
}

long long DocumentPickerProcess::pid()
{
    const auto current = child();
    return current ? current->pid() : 0;
}

// A sleep that stop() cuts short; true means the controller is closing, false that the time
// passed.
bool DocumentPickerProcess::waitClosed(int ms)
{
    std::unique_lock guard(m_closedLock);
    return m_closedChanged.wait_for(guard, std::chrono::milliseconds(ms), [this] { return m_closed.load(); });
}

Json DocumentPickerProcess::request(Json fields, double timeoutSeconds) const
{
    return hub_ipc::request(fields, m_suffix, timeoutSeconds);
}

// Holds m_lock for the whole wait, so two callers cannot each spawn a child: the second waits,
// then finds the first one's. A child that runs but is not ready yet is polled again with a new
// deadline rather than replaced.
long long DocumentPickerProcess::ensure_ready()
{
    std::lock_guard guard(m_lock);
    if (m_closed.load())
        throw Error(QStringLiteral("Document picker is shutting down"));
    std::shared_ptr<platform::ChildProcess> current = child();
    if (!current || !current->running()) {
        platform::ChildProcess::Options options;
        options.program = programOf(m_command);
        options.arguments = m_command.leading;
        options.arguments << QStringLiteral("--resident") << QStringLiteral("--parent-pid")
                          << QString::number(::getpid()) << QStringLiteral("--order-file") << m_orderFile;
        options.workingDirectory = m_command.baseDir;
        options.stderrLog = logPath(m_command, QStringLiteral("document-picker-startup.log"));
        current = std::make_shared<platform::ChildProcess>(options);
        {
            // Published before it is ready, so alive() and pid() already report it during
            // start-up. If it exits early the pointer stays, and the next call sees it is not
            // running and replaces it.
            std::lock_guard childGuard(m_childLock);
            m_child = current;
        }
        emitEvent(Json{{"event", "picker_start"}, {"pid", current->pid()}});
    }
    const double deadline = monotonic_seconds() + m_startupSeconds;
    while (!m_closed.load() && monotonic_seconds() < deadline) {
        // Checked on each pass so that a crash is reported at once instead of after the full
        // start-up time; -1 stands in when no exit code is known.
        if (!current->running())
            throw Error(QStringLiteral("Document picker exited during startup (%1)")
                            .arg(current->exit_code().value_or(-1)));
        try {
            const Json answer = request(Json{{"command", "status"}});
            // Only our own child counts; another process may still hold the endpoint.
            if (isTrue(answer, "ready") && pidOf(answer) == current->pid())
                return current->pid();
        } catch (const std::exception&) {
            // Not serving yet.
        }
        waitClosed(50);
    }
    // Reached by the deadline or by stop(). A child that never became ready is ended here, so the
    // next call begins with a new process.
    if (current->running()) {
        current->terminate();
        if (!current->wait(2000))
            current->stop(0);
    }
    if (m_closed.load())
        throw Error(QStringLiteral("Document picker is shutting down"));
    throw TimeoutError(QStringLiteral("Document picker startup timed out"));
}

bool DocumentPickerProcess::prewarm()
{
    try {
        ensure_ready();
        return true;
    } catch (const std::exception& e) {
        // A start cut short by stop() is not a failure, so it leaves neither a warning nor an
        // event.
        if (!m_closed.load()) {
            QO_LOG_WARNING(QStringLiteral("Document picker prewarm failed: ") + log::describe_exception(e));
            emitEvent(Json{{"event", "picker_failed"}});
        }
        return false;
    }
}

// Opens a session under a fresh id, then polls status every 50 ms until that session is done. It
// holds no lock after ensure_ready(), so stop() can run meanwhile; the copied pointer may
// therefore be null and is tested before use.
QString DocumentPickerProcess::choose(double started)
{
    ensure_ready();
    const std::shared_ptr<platform::ChildProcess> current = child();
    // Id128 gives 32 hex digits without braces or hyphens. The id tells this session's answers
    // from those of an earlier or foreign one.
    const std::string session = QUuid::createUuid().toString(QUuid::Id128).toLower().toStdString();
    // A busy machine can hold one short request past its time-out while the
    // child runs and serves the picker: that is no answer yet, not the end of
    // the session. Only a child that has ended, or one that has not answered
    // for m_answerSeconds, ends it.
    const double openSent = monotonic_seconds();
    double answeredAt = openSent;
    bool settled = false; // the child has ended our session itself
    // Runs on each way out below, including a throw from the open itself. It holds references, not
    // copies, so it sees the final answeredAt and settled; it must therefore be declared after the
    // locals it refers to.
    struct CancelOnExit {
        DocumentPickerProcess* self;
        const std::shared_ptr<platform::ChildProcess>& current;
        const std::string& session;
        const double& answeredAt;
        const bool& settled;
        ~CancelOnExit()
        {
            // Hides a picker still open after a failure or a time-out; after a
            // choice it changes nothing. While the child still answers, a
            // cancel that went unanswered is sent again.
            for (;;) {
                // Everything is swallowed: an exception leaving a destructor during unwinding
                // would terminate the program.
                try {
                    self->request(Json{{"command", "cancel"}, {"session", session}});
                    return;
                } catch (...) {
                }
                // Once the child has settled the session, or has ended, one unanswered cancel is
                // enough and no resend is worth waiting for.
                if (settled || self->m_closed.load() || !current || !current->running())
                    return;
                if (monotonic_seconds() - answeredAt >= self->m_answerSeconds) {
                    // Hung with our session perhaps still on screen: ended, as below.
                    current->stop(2000);
                    return;
                }
                self->waitClosed(50);
            }
        }
    } cancel{this, current, session, answeredAt, settled};

    // The open's answer can be lost after the child took it: a later status
    // that names our session confirms it.
    std::exception_ptr openFailure;
    Json opened;
    try {
        opened = request(Json{{"command", "open"}, {"session", session}, {"started", started}});
    } catch (const std::exception&) {
        // Kept rather than thrown, since the child may still have taken the open. It is rethrown
        // only if no status confirms the session in time.
        openFailure = std::current_exception();
    }
    bool confirmed = !openFailure;
    if (confirmed) {
        // An answer without a true "ok" is a refusal, which differs from no answer at all and ends
        // the call immediately.
        if (!isTrue(opened, "ok"))
            throw Error(QStringLiteral("Document picker is busy"));
        answeredAt = monotonic_seconds();
    }
    // A child that has not answered for so long is hung: it is ended, so that
    // no stale picker stays on screen and the next key press starts a new one.
    const auto unanswered = [&] {
        // This lambda always throws, so the code after its call runs only with a fresh answer in
        // hand. An open that was never confirmed reports its own original error.
        current->stop(2000);
        if (!confirmed)
            std::rethrow_exception(openFailure);
        throw Error(QStringLiteral("Document picker stopped answering"));
    };
    const double deadline = monotonic_seconds() + m_selectionSeconds;
    for (;;) {
        waitClosed(50);
        // Both stop() and the selection deadline leave through the final throw, so the caller gets
        // DocumentPickerTimeout in either case.
        if (m_closed.load() || monotonic_seconds() >= deadline)
            break;
        if (!current || !current->running())
            throw Error(QStringLiteral("Document picker closed unexpectedly"));
        Json state;
        try {
            // With the default 20 s, a last answer at 100 s means failed requests are tolerated up
            // to 120 s; the first failure from then on ends the child. Each answer moves that
            // limit forward.
            state = request(Json{{"command", "status"}});
        } catch (const std::exception&) {
            // A killed child is told as closed at the next pass.
            if (!current->running() || monotonic_seconds() - answeredAt < m_answerSeconds)
                continue;
            unanswered();
        }
        answeredAt = monotonic_seconds();
        // Compares the whole JSON value, so a missing or non-string session counts as not ours.
        const bool ours = state.is_object() && state.contains("session") && state["session"] == Json(session);
        if (!ours && !confirmed) {
            // Another open session: ours was refused as busy, its answer lost.
            if (state.is_object() && state.contains("done") && state["done"] == Json(false))
                throw Error(QStringLiteral("Document picker is busy"));
            // The open may still be on its way to the child. A child that
            // answers but never took it is not hung and is kept.
            if (monotonic_seconds() - openSent < m_answerSeconds)
                continue;
            std::rethrow_exception(openFailure);
        }
        // Here the session had been confirmed earlier and the child now names another or none, so
        // no choice can be expected from it.
        if (!ours)
            throw Error(QStringLiteral("Document picker session changed"));
        confirmed = true;
        if (isTrue(state, "done")) {
            // Set before returning, so the cancel sent on the way out is not repeated if it goes
            // unanswered.
            settled = true;
            if (state.contains("mode") && state["mode"].is_string())
                return QString::fromStdString(state["mode"].get<std::string>());
            return {};
        }
    }
    throw capture::DocumentPickerTimeout(QStringLiteral("Document picker selection timed out"));
}

// Takes no lock and starts no child; a missing or silent child simply gives false.
bool DocumentPickerProcess::focus()
{
    try {
        return isTrue(request(Json{{"command", "focus"}}), "ok");
    } catch (const std::exception&) {
        return false;
    }
}

void DocumentPickerProcess::stop()
{
    {
        // The flag is changed under the waiters' mutex, so a thread between testing it and going
        // to sleep cannot miss the notification. It must precede taking m_lock, which
        // ensure_ready() may hold until it sees the flag.
        std::lock_guard guard(m_closedLock);
        m_closed.store(true);
    }
    m_closedChanged.notify_all();
    std::lock_guard guard(m_lock);
    const std::shared_ptr<platform::ChildProcess> current = child();
    if (!current)
        return;
    if (current->running()) {
        bool ended = false;
        // A failed request leaves `ended` false, just as a child that outlasts the 1500 ms does,
        // and both go on to the forced stop.
        try {
            request(Json{{"command", "stop"}});
            ended = current->wait(1500);
        } catch (const std::exception&) {
        }
        if (!ended)
            current->stop(2000);
    }
    std::lock_guard childGuard(m_childLock);
    m_child.reset(); // reaped
}

// ---- history -----------------------------------------------------------------

HistoryProcess::HistoryProcess(ChildCommand command, double startupSeconds, double showSeconds)
    : m_command(std::move(command))
    , m_startupSeconds(startupSeconds)
    , m_showSeconds(showSeconds)
{
    if (m_command.program.isEmpty() && m_command.leading.isEmpty())
        m_command.leading = {QStringLiteral("--internal-history-dialog")};
}

HistoryProcess::~HistoryProcess() { stop(); }

// Uses only m_childLock, so it answers while a start or show holds m_lock.
bool HistoryProcess::alive()
{
    std::lock_guard guard(m_childLock);
    return m_child && m_child->running();
}

long long HistoryProcess::pid()
{
    std::lock_guard guard(m_childLock);
    return m_child ? m_child->pid() : 0;
}

// Empty until the first child is started; it keeps the last child's value after cleanup.
QString HistoryProcess::suffix()
{
    std::lock_guard guard(m_childLock);
    return m_suffix;
}

bool HistoryProcess::waitClosed(int ms)
{
    std::unique_lock guard(m_closedLock);
    return m_closedChanged.wait_for(guard, std::chrono::milliseconds(ms), [this] { return m_closed.load(); });
}

Json HistoryProcess::request(const QString& suffix, Json fields) const
{
    return hub_ipc::request(fields, suffix, 0.3);
}

// The caller holds m_lock. Failures throw and, except when closing, record a reason first; ending
// the child is left to the caller's cleanupLocked().
void HistoryProcess::ensureReadyLocked()
{
    if (m_closed.load())
        throw Error(QStringLiteral("History is shutting down"));
    std::shared_ptr<platform::ChildProcess> current;
    QString suffix;
    {
        std::lock_guard guard(m_childLock);
        current = m_child;
        suffix = m_suffix;
    }
    if (!current || !current->running()) {
        // Must run before the new suffix is stored, because it finds the old socket file through
        // m_suffix.
        cleanupLocked();
        // Process id 4321 could give "history-4321-00001a2b". A new name for each child keeps a
        // late answer or leftover socket of the previous one out of the way.
        suffix = QStringLiteral("history-%1-%2").arg(::getpid()).arg(randomHex8());
        platform::ChildProcess::Options options;
        options.program = programOf(m_command);
        options.arguments = m_command.leading;
        options.arguments << QStringLiteral("--resident") << QStringLiteral("--parent-pid")
                          << QString::number(::getpid()) << QStringLiteral("--ipc-token") << suffix
                          << QStringLiteral("--owner-fd") << QStringLiteral("3");
        options.workingDirectory = m_command.baseDir;
        options.stderrLog = logPath(m_command, QStringLiteral("history-startup.log"));
        options.ownerPipe = true;
        try {
            current = std::make_shared<platform::ChildProcess>(options);
        } catch (const std::exception&) {
            setFailure(QStringLiteral("창 프로그램을 실행하지 못했습니다."));
            throw;
        }
        {
            std::lock_guard guard(m_childLock);
            m_child = current;
            m_suffix = suffix;
        }
        emitEvent(Json{{"event", "history_start"}, {"pid", current->pid()}});
    }
    const double deadline = monotonic_seconds() + m_startupSeconds;
    // Each pass checks that the child still runs before asking it, so an early exit gets its own
    // reason instead of the time-out's.
    while (!m_closed.load() && monotonic_seconds() < deadline) {
        if (!current->running()) {
            setFailure(QStringLiteral("창 프로그램이 준비 중에 종료되었습니다."));
            throw Error(QStringLiteral("History exited during startup"));
        }
        try {
            const Json answer = request(suffix, Json{{"command", "status"}});
            if (isTrue(answer, "ready") && pidOf(answer) == current->pid())
                return;
        } catch (const std::exception&) {
        }
        waitClosed(40);
    }
    // Tested before the time-out so that shutting down records no failure reason for the
    // clinician.
    if (m_closed.load())
        throw Error(QStringLiteral("History is shutting down"));
    setFailure(QStringLiteral("창 프로그램이 %1초 안에 준비되지 않았습니다.").arg(m_startupSeconds));
    throw TimeoutError(QStringLiteral("History startup timed out"));
}

// The caller holds m_lock. The waits add up to at most 2500 + 1000 + 1000 = 4500 ms before the
// final stop(0). Calling it again without a child is harmless.
void HistoryProcess::cleanupLocked()
{
    std::shared_ptr<platform::ChildProcess> current;
    QString suffix;
    {
        std::lock_guard guard(m_childLock);
        // Taken out under the lock and waited for outside it, so alive() and pid() report no child
        // at once instead of blocking through the waits.
        current = std::move(m_child);
        suffix = m_suffix;
        m_child.reset();
    }
    if (current) {
        current->close_owner(); // the child sees end of file and ends itself
        if (!current->wait(2500)) {
            current->terminate();
            if (!current->wait(1000)) {
                current->kill();
                current->wait(1000);
            }
        }
        current->stop(0); // reaped whatever happened
    }
    // A killed child cannot remove its own socket file. The suffix is empty only when no child was
    // ever started.
    if (!suffix.isEmpty())
        QFile::remove(hub_ipc::socket_path(suffix));
}

void HistoryProcess::setFailure(const QString& reason)
{
    std::lock_guard guard(m_failureLock);
    m_failure = reason;
    ++m_failuresSet;
}

// Leaves m_failuresSet alone: show() compares that count before and after, and only new reasons
// may change it.
void HistoryProcess::clearFailure()
{
    std::lock_guard guard(m_failureLock);
    m_failure.clear();
}

quint64 HistoryProcess::failuresSet() const
{
    std::lock_guard guard(m_failureLock);
    return m_failuresSet;
}

QString HistoryProcess::failure_reason() const
{
    std::lock_guard guard(m_failureLock);
    return m_failure;
}

// Holds m_lock for the whole start, so a show() arriving meanwhile waits and then finds the child
// ready or starts another. A failed child is ended, not left for a later attempt to adopt.
bool HistoryProcess::prewarm()
{
    std::lock_guard guard(m_lock);
    try {
        ensureReadyLocked();
        clearFailure();
        return true;
    } catch (const std::exception& e) {
        QO_LOG_WARNING(QStringLiteral("History prewarm failed: ") + log::exception_type_name(e));
        cleanupLocked();
        if (!m_closed.load())
            emitEvent(Json{{"event", "history_failed"}});
        return false;
    }
}

// Makes sure a child is ready, sends a numbered show, then polls until status reports that number.
// Each failure ends the child, so the next call starts a new one.
bool HistoryProcess::show()
{
    const double started = monotonic_seconds();
    std::lock_guard guard(m_lock);
    // The last failure's reason stays until a start succeeds: whoever failed
    // before this attempt may not have read it yet.
    const quint64 failuresBefore = failuresSet();
    try {
        ensureReadyLocked();
        // The number tells this show from earlier ones: if the child still reports 5 while 6 was
        // sent, the loop keeps waiting. It goes on counting across children.
        const long long sequence = ++m_sequence;
        std::shared_ptr<platform::ChildProcess> current;
        QString suffix;
        {
            std::lock_guard childGuard(m_childLock);
            current = m_child;
            suffix = m_suffix;
        }
        // A request held past its short time-out on a busy machine is no
        // answer yet: the child may have taken the show, and its status says
        // so once it answers. Only the show's deadline ends the wait.
        try {
            if (!isTrue(request(suffix, Json{{"command", "show"}, {"sequence", sequence}}), "ok")) {
                setFailure(QStringLiteral("창이 표시 요청을 받지 않았습니다."));
                throw Error(QStringLiteral("History busy"));
            }
        } catch (const OsError&) {
        }
        // Chooses between two reasons at the deadline: the child answered but did not show the
        // window, or its last request went unanswered.
        bool answered = false; // the last status request had an answer
        const double deadline = monotonic_seconds() + m_showSeconds;
        while (!m_closed.load() && monotonic_seconds() < deadline) {
            if (!current->running()) {
                setFailure(QStringLiteral("창 프로그램이 표시 중에 종료되었습니다."));
                throw Error(QStringLiteral("History exited"));
            }
            Json state;
            try {
                state = request(suffix, Json{{"command", "status"}});
                answered = true;
            } catch (const OsError&) {
                answered = false;
                waitClosed(20);
                continue;
            }
            // Only an exact match confirms the show; an "ok" to the command alone means it was
            // accepted, not displayed.
            if (state.is_object() && state.contains("shown") && state["shown"] == Json(sequence)) {
                clearFailure();
                emitEvent(Json{{"event", "history_displayed"},
                               {"pid", current->pid()},
                               {"elapsed_ms", (monotonic_seconds() - started) * 1000.0}});
                return true;
            }
            waitClosed(20);
        }
        if (!m_closed.load())
            setFailure(answered ? QStringLiteral("창이 %1초 안에 표시되지 않았습니다.").arg(m_showSeconds)
                                : QStringLiteral("창 프로그램이 응답하지 않았습니다."));
        throw TimeoutError(QStringLiteral("History not shown"));
    } catch (...) {
        // A request that failed on the way is a window that stopped answering.
        if (failuresSet() == failuresBefore && !m_closed.load())
            setFailure(QStringLiteral("창 프로그램이 응답하지 않았습니다."));
        // Runs after the reason is settled, and for any exception type. The count comparison above
        // keeps a more specific reason from being overwritten by the general one.
        cleanupLocked();
        throw;
    }
}

// The flag goes up before m_lock is requested, so a start or show in progress leaves its loop and
// releases the lock. The child gets no stop command here; closing its owner pipe asks it to end.
void HistoryProcess::stop()
{
    {
        std::lock_guard guard(m_closedLock);
        m_closed.store(true);
    }
    m_closedChanged.notify_all();
    std::lock_guard guard(m_lock);
    cleanupLocked();
}

} // namespace qo::residents
