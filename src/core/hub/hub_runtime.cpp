/*
 * Runs the main window as a child process and serves commands from a pipe. handle checks each
 * request and either answers directly or queues work for one worker thread. A refresher thread
 * rebuilds m_state on a timer, and snapshot returns it with the live page and sequence. m_lock
 * guards the child, page, target, selection and state, m_queueLock the queue, and m_stopLock the
 * stop flag and thread count. HubRuntime methods ending in Locked need m_lock held by the caller.
 */
#include "core/hub/hub_runtime.h"

#include "base/durable_file.h"
#include "core/hub/hub_actions.h"
#include "core/hub/hub_jobs.h"
#include "core/jobs/history_log.h"
#include "core/jobs/history_paths.h"
#include "platform/platform.h"
#include "utils/fatal_log.h"
#include "utils/logging.h"
#include "utils/paths.h"
#include "utils/settings.h"
#include "utils/settings_writer.h"
#include "utils/storage_policy.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qo::hub {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The worker's wait tests only for queued work, so an idle worker notices a stop when this slice
// runs out.
constexpr auto kWorkerSlice = milliseconds(250);
// Slept on the worker thread between handing focus back and starting a capture, so later commands
// wait too.
constexpr auto kFocusPause = milliseconds(120);
// A least gap, tested once per refresh pass, so the real one depends on the refresh interval as
// well.
constexpr auto kHousekeepingEvery = seconds(60);
constexpr auto kHistoryEvery = seconds(5);
// A child that ends sooner than this counts as one that could not start.
constexpr auto kQuickExit = seconds(5);
// Ceiling of the doubling wait: after 7 quick failures 64 s would be due, and 60 s is used.
constexpr auto kBackoffLimit = seconds(60);
// One allowance in close() for both threads together, not for each.
constexpr int kThreadStopMs = 3000;
constexpr int kRecentRows = 3;
constexpr int kPreviewLength = 140;

[[noreturn]] void invalid(const char* message) { throw InvalidValueError(message); }

// Anything but a string reads as empty text, so a wrong type reaches the page and action lookups
// as an empty name.
QString textOf(const Json& value) { return value.is_string() ? toQ(value.get<std::string>()) : QString(); }

// Accepts exactly 24 lowercase hex digits; 23 digits, or a capital A among them, are refused.
bool isEntryId(const Json& value)
{
    if (!value.is_string())
        return false;
    const std::string& text = value.get_ref<const std::string&>();
    return text.size() == 24 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Json ok() { return Json{{"ok", true}}; }

// An action that leads to no page: its destination is its own id, and that id names no page. The
// others go through show().
bool isOperation(const Action& action) { return action.destination == action.id && !is_page(action.id); }

// Runs a thread body with the running count kept for close().
template <typename Body>
std::thread namedThread(const QString& name, std::mutex& lock, std::condition_variable& changed, int& running,
                        Body body)
{
    {
        // Counted before the thread exists; otherwise close() could see 0 while a thread was still
        // about to enter its body.
        std::lock_guard guard(lock);
        ++running;
    }
    // The name and body are copied into the thread, but the lock, condition and count are
    // references and must outlive it.
    return std::thread([name, &lock, &changed, &running, body] {
        fatal::run_thread_guarded(name, body);
        std::lock_guard guard(lock);
        --running;
        changed.notify_all();
    });
}

} // namespace

QString record_id(const jobs::HistoryEntry& entry) { return jobs::record_id(entry); }

// Cuts by code point, since a cut between UTF-16 units could split an emoji. 140 points or fewer
// come back as they are; of 141 the last is dropped, with no ellipsis.
QString preview(const QString& text)
{
    const QList<uint> points = text.toUcs4();
    if (points.size() <= kPreviewLength)
        return text;
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()), kPreviewLength);
}

// These bodies refuse with the same wording that handle() and renalViewerCommand use for a request
// they do not accept.
Json HubApp::renal_viewer(const QString&) { invalid("Invalid renal viewer operation"); }
Json HubApp::copy_last_result() { invalid("Invalid command"); }
Json HubApp::tasks(const Json&) { invalid("Invalid command"); }

HubRuntime::HubRuntime(HubApp& app, HubOptions options) : m_app(app), m_options(std::move(options))
{
    // Gives a snapshot taken before the first refresh an empty `recent` list instead of no such
    // field.
    m_state = Json{{"recent", Json::array()}};
}

HubRuntime::~HubRuntime() { close(); }

namespace {

enum class Command { Snapshot, Show, Action, Reload, Update, Quit, Selection, CleanupStatus, Storage, RenalViewer, Copy, Tasks };

struct CommandSpec {
    QString name;
    Command command;
    // The fields accepted besides `command`; any other field is refused.
    QStringList fields;
};

// The table is built once and not changed afterwards, so the returned pointer stays valid after
// the call. An unknown name gives null.
const CommandSpec* findCommand(const QString& name)
{
    static const std::vector<CommandSpec> commands = {
        {"snapshot", Command::Snapshot, {}},
        {"show", Command::Show, {"page"}},
        {"action", Command::Action, {"action", "record"}},
        {"reload", Command::Reload, {}},
        {"update", Command::Update, {"install"}},
        {"quit", Command::Quit, {}},
        {"selection", Command::Selection, {}},
        {"cleanup_status", Command::CleanupStatus, {}},
        {"storage", Command::Storage, {"changes"}},
        {"renal_viewer", Command::RenalViewer, {"operation"}},
        {"copy", Command::Copy, {}},
        {"tasks", Command::Tasks,
         {"action", "id", "index", "offset", "confirmed", "limit", "since", "store", "attention"}},
    };
    const auto found = std::find_if(commands.begin(), commands.end(),
                                    [&name](const CommandSpec& spec) { return spec.name == name; });
    return found == commands.end() ? nullptr : &*found;
}

} // namespace

// Checks the shape, the command name and the field names before dispatch. show, action, reload,
// update and quit only queue their work: their `ok` means accepted, not done, and a later failure
// goes to the log.
Json HubRuntime::handle(const Json& request)
{
    if (!request.is_object())
        invalid("Invalid command");
    const Json& name = json::member(request, "command");
    if (!name.is_string())
        invalid("Invalid command");
    const CommandSpec* spec = findCommand(textOf(name));
    if (!spec)
        invalid("Invalid command");
    // One unlisted field refuses the whole request: `show` sent with `page` and `record` fails, as
    // only `page` is listed for it.
    for (const auto& [key, value] : request.items()) {
        if (key != "command" && !spec->fields.contains(toQ(key)))
            invalid("Invalid command");
    }
    switch (spec->command) {
    case Command::Snapshot:
        return snapshot();
    case Command::Show:
        return showCommand(request);
    case Command::Action:
        return runAction(textOf(json::member(request, "action")), json::member(request, "record"));
    case Command::Reload:
        enqueue("reload", [this] {
            m_app.apply_config_hotkey_changes();
            m_app.refresh_tray();
        });
        return ok();
    case Command::Update:
        return updateCommand(request);
    case Command::Quit:
        enqueue("quit", [this] { m_app.quit(); });
        return ok();
    case Command::Selection: {
        // Both values come from one locked read, so the number belongs to the record sent with it.
        const auto [record, sequence] = selection();
        return Json{{"ok", true}, {"record", record}, {"sequence", sequence}};
    }
    case Command::CleanupStatus:
        return cleanupStatus();
    case Command::Storage:
        return storage(request.contains("changes") ? request["changes"] : Json::object());
    case Command::RenalViewer:
        return renalViewerCommand(request);
    case Command::Copy:
        return m_app.copy_last_result();
    case Command::Tasks:
        return m_app.tasks(request);
    }
    invalid("Invalid command");
}

Json HubRuntime::showCommand(const Json& request)
{
    const QString page = textOf(json::member(request, "page"));
    // Checked here although show() checks too: a refusal inside the queued work could no longer
    // reach the caller.
    if (!is_page(page))
        invalid("Invalid page");
    enqueue("show", [this, page] { show(page); });
    return ok();
}

Json HubRuntime::updateCommand(const Json& request)
{
    bool install = false;
    if (request.contains("install")) {
        const Json& value = request["install"];
        if (!value.is_boolean())
            invalid("Invalid update");
        install = value.get<bool>();
    }
    // The check itself runs on a thread of its own (a download must not hold the worker).
    enqueue("update", [this, install] { m_app.run_update_check(true, install); });
    return ok();
}

// The dose viewer is reached this way only where it is not kept ready
// (macOS); elsewhere the picker returns its key to the tray.
Json HubRuntime::renalViewerCommand(const Json& request)
{
    const Json& operation = json::member(request, "operation");
    if (platform::current().keepsViewerReady() || !operation.is_string() ||
        (operation != "open" && operation != "status"))
        invalid("Invalid renal viewer operation");
    return m_app.renal_viewer(textOf(operation));
}

// Appends work that the worker runs one piece at a time, in order of arrival. At the limit it
// throws instead of waiting, so a long command on the worker does not block the caller.
void HubRuntime::enqueue(const QString& name, std::function<void()> work)
{
    {
        std::lock_guard guard(m_queueLock);
        if (static_cast<int>(m_queue.size()) >= COMMAND_QUEUE_LIMIT)
            throw std::runtime_error("Main window command queue is full");
        m_queue.emplace_back(name, std::move(work));
    }
    m_queueChanged.notify_one();
}

// Refuses bad input on the caller's thread and queues the rest. Only `history` may carry a record;
// without one it stores a null selection, which replaces an earlier one.
Json HubRuntime::runAction(const QString& action, const Json& record)
{
    const std::optional<Action> found = find_action(action);
    if (!found)
        invalid("Invalid action");
    if (!record.is_null() && (action != QLatin1String("history") || !isEntryId(record)))
        invalid("Invalid record");
    enqueue("action", [this, action, record] {
        // Set before the action runs, so whatever it opens can already read the new record.
        if (action == QLatin1String("history"))
            set_selection(record);
        runActionNow(action);
    });
    return ok();
}

// Runs on the worker. Page actions end in show(); for the others the id picks one app call.
void HubRuntime::runActionNow(const QString& id)
{
    const std::optional<Action> action = find_action(id);
    if (!action)
        return;
    if (!isOperation(*action)) {
        show(action->destination);
        return;
    }
    if (id == QLatin1String("capture") || id == QLatin1String("multi") || id == QLatin1String("document")) {
        // A capture started from the main window goes back to the window
        // that was in front before the main window opened.
        const std::optional<platform::WindowSnapshot> before = target();
        // The window may have closed since show() recorded it, so it gets the focus only if it is
        // still the same live one.
        if (before && before->handle != 0 && m_app.is_same_live_window(*before))
            m_app.force_foreground_window(*before);
        std::this_thread::sleep_for(kFocusPause);
    }
    if (id == QLatin1String("capture"))
        m_app.trigger_capture_async();
    else if (id == QLatin1String("multi"))
        m_app.toggle_multi_mode();
    else if (id == QLatin1String("document"))
        m_app.trigger_document_picker_async();
    else if (id == QLatin1String("history"))
        m_app.trigger_history_async();
    else if (id == QLatin1String("speech"))
        m_app.open_speech_dialog();
    else if (id == QLatin1String("review"))
        m_app.open_review_dashboard();
}

// Folds the document flags into one answer: with no capture active, a single item in flight still
// makes document_active true.
Json HubRuntime::cleanupStatus()
{
    bool documentActive = false;
    {
        std::lock_guard guard(m_app.document_capture_lock());
        const DocumentCaptureState d = m_app.document_capture_state_locked();
        documentActive = d.active || d.submitting || d.in_flight > 0 || d.picker_active || d.retry_pending;
    }
    // Read after the document lock is released, which keeps the two capture locks apart as in
    // storage().
    const MultiCaptureState m = m_app.multi_capture_state();
    const bool multiActive = m.active || m.in_flight > 0;
    const bool jobBusy = m_app.work_job_busy();
    return Json{{"ok", true},
                {"jobs", hub_jobs::snapshot()},
                {"multi_active", multiActive},
                {"document_active", documentActive},
                {"document_retry_pending", jobBusy}};
}

Json HubRuntime::storage(const Json& changes)
{
    // Read before the document lock: the two capture locks are never held together.
    const MultiCaptureState multi = m_app.multi_capture_state();
    {
        // Held from the busy check through the save, so the document state it guards cannot change
        // between the two.
        std::lock_guard guard(m_app.document_capture_lock());
        const DocumentCaptureState d = m_app.document_capture_state_locked();
        const bool busy = d.active || multi.active || hub_jobs::total() > 0 || m_app.work_job_retry_locked() ||
                          d.submitting || d.retry_pending || d.picker_active;
        if (busy)
            return Json{{"ok", false}, {"error", STORAGE_BUSY_MESSAGE}};
        try {
            m_app.save_storage(m_app.config_path(), storage_changes_from_json(changes));
        } catch (const InvalidValueError& refused) {
            return Json{{"ok", false}, {"error", refused.what()}};
        } catch (const std::exception& failed) {
            // The file stays as it was; the user sees why in Korean.
            return Json{{"ok", false}, {"error", settings::save_failure_message(failed).toStdString()}};
        }
    }
    // Reached only after a successful save, and with the document lock already released by the end
    // of the block.
    m_app.refresh_tray();
    return ok();
}

// Records the wanted page under m_lock, then wakes the running child or starts one. The page
// travels through snapshot(), and the sequence rises on each call, so asking for the same page
// twice still counts as two requests.
void HubRuntime::show(const QString& page)
{
    if (!is_page(page))
        throw InvalidValueError("Unknown page");
    std::lock_guard guard(m_lock);
    // Reaped first, so that a child that has ended is replaced instead of signalled.
    const bool running = reapChildLocked();
    // If the main window itself is in front, the earlier target stays, so captures still return to
    // the other program.
    const std::optional<platform::WindowSnapshot> front = m_app.remember_foreground_window("main window open");
    if (front && !is_hub_window(*front))
        m_target = front;
    m_page = page;
    ++m_sequence;
    if (running) {
        wakeChildLocked();
        return;
    }
    if (Clock::now() >= nextSpawnAllowedLocked()) {
        spawnChildLocked(false);
        return;
    }
    // The last children ended at once: the start waits for its back-off,
    // and the refresher starts it then.
    if (!m_spawnPending)
        QO_LOG_WARNING(QStringLiteral("Main window start deferred after %1 failed start(s)").arg(m_quickFailures));
    // Stays set until the next start attempt, so more requests during the wait neither log again
    // nor add another start.
    m_spawnPending = true;
}

// show() may wake the child before the new number is in m_state, so the child is woken again once
// it is there.
void HubRuntime::request_storage_setup()
{
    show(QStringLiteral("settings"));
    std::lock_guard guard(m_lock);
    ++m_storageSetupSequence;
    // Written into the current state directly, so the window need not wait for the next refresh to
    // see it.
    m_state["storage_setup_sequence"] = m_storageSetupSequence;
    wakeChildLocked();
}

// m_child is dropped once reapChildLocked has collected it, so the PID signalled here is one this
// class has not yet reaped, even if the child has just ended.
void HubRuntime::wakeChildLocked()
{
    // The window asks for the news at once instead of at its next poll. The
    // child holds the signal blocked until it listens for it (see below).
    if (m_child)
        ::kill(static_cast<pid_t>(m_child->pid), SIGUSR1);
}

// The sequence rises even for an unchanged record, so choosing the same entry twice can be told
// apart.
void HubRuntime::set_selection(const Json& record)
{
    std::lock_guard guard(m_lock);
    m_selection = record;
    ++m_selectionSequence;
}

std::pair<Json, qint64> HubRuntime::selection() const
{
    std::lock_guard guard(m_lock);
    return {m_selection, m_selectionSequence};
}

std::optional<platform::WindowSnapshot> HubRuntime::target() const
{
    std::lock_guard guard(m_lock);
    return m_target;
}

// Takes m_lock itself, and show() calls it with that lock held, so the mutex has to admit the same
// thread again.
bool HubRuntime::is_hub_window(const platform::WindowSnapshot& snapshot) const
{
    std::lock_guard guard(m_lock);
    return m_child && snapshot.pid == m_child->pid;
}

qint64 HubRuntime::child_pid() const
{
    std::lock_guard guard(m_lock);
    return m_child ? m_child->pid : 0;
}

QString HubRuntime::endpoint_path() const { return m_server ? m_server->path() : QString(); }

// Copies the last refreshed state, then sets page, sequence and PIDs from the live fields, which
// may be newer than the rest. ui_pid is null without a child.
Json HubRuntime::snapshot() const
{
    std::lock_guard guard(m_lock);
    Json answer = Json{{"ok", true}};
    for (const auto& [key, value] : m_state.items())
        answer[key] = value;
    answer["page"] = m_page.toStdString();
    answer["sequence"] = m_sequence;
    answer["parent_pid"] = static_cast<qint64>(::getpid());
    answer["ui_pid"] = m_child ? Json(static_cast<qint64>(m_child->pid)) : Json();
    return answer;
}

// Tells whether the child still runs and collects it if it has ended. WNOHANG keeps the check from
// blocking while m_lock is held.
bool HubRuntime::reapChildLocked()
{
    if (!m_child)
        return false;
    int status = 0;
    // 0 means still running; the child's PID and an error both count as ended.
    const pid_t rc = ::waitpid(m_child->pid, &status, WNOHANG);
    if (rc == 0)
        return true;
    const auto lived = Clock::now() - m_child->started;
    QO_LOG_INFO(QStringLiteral("Main window PID=%1 ended").arg(m_child->pid));
    // A life of 4 s adds one quick failure, one of 5 s or more clears the count, so only short
    // lives in a row lengthen the back-off.
    m_quickFailures = lived < kQuickExit ? m_quickFailures + 1 : 0;
    m_child.reset();
    return false;
}

// The wait doubles with each quick failure and runs from the last start: 1 failure gives 1 s, 2
// give 2 s, 4 give 8 s, and 7 reach the limit of 60 s. With none it returns the clock's zero
// point, so a start is allowed at once.
Clock::time_point HubRuntime::nextSpawnAllowedLocked() const
{
    if (m_quickFailures <= 0)
        return Clock::time_point{};
    // Capped at 6, so a long row of failures cannot shift beyond the width of the number.
    const int shift = std::min(m_quickFailures - 1, 6);
    const auto wait = std::min<Clock::duration>(seconds(1LL << shift), kBackoffLimit);
    return m_lastSpawn + wait;
}

// Must be called with no child in m_child: a second start would overwrite the PID, and the first
// child would not be reaped.
void HubRuntime::spawnChildLocked(bool hidden)
{
    const QString program =
        m_options.child_program.isEmpty() ? QCoreApplication::applicationFilePath() : m_options.child_program;
    QStringList arguments = m_options.child_arguments;
    arguments << QStringLiteral("--parent-pid") << QString::number(::getpid());
    // A hidden child acts on page requests made after this one, even those
    // that arrive before its first snapshot.
    if (hidden)
        arguments << QStringLiteral("--hidden") << QStringLiteral("--sequence") << QString::number(m_sequence);
    // argv points into these byte arrays, so the list is complete before the pointers are taken
    // and lives until posix_spawn has returned.
    std::vector<QByteArray> storage;
    storage.push_back(QFile::encodeName(program));
    for (const QString& argument : arguments)
        storage.push_back(argument.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& item : storage)
        argv.push_back(item.data());
    argv.push_back(nullptr);

    // Taken before the attempt, so a start that fails outright also has a time for the back-off to
    // count from.
    m_lastSpawn = Clock::now();
    m_spawnPending = false;
    pid_t pid = 0;
    // The child starts with the wake signal blocked: one sent before it
    // listens waits for it instead of ending it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t mask;
    // Begins with the calling thread's own mask, so signals it already blocks stay blocked in the
    // child too.
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    sigaddset(&mask, SIGUSR1);
    posix_spawnattr_setsigmask(&attributes, &mask);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    // posix_spawn returns the error number instead of setting errno, so the message and the
    // exception are built from rc.
    const int rc = ::posix_spawn(&pid, storage.front().constData(), nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
        // Counted here because no child exists for reapChildLocked to count.
        ++m_quickFailures;
        throw OsError(QStringLiteral("Main window could not start: ") + QString::fromLocal8Bit(std::strerror(rc)), rc);
    }
    m_child = Child{pid, m_lastSpawn};
    QO_LOG_INFO(QStringLiteral("Main window launched PID=%1 page=%2 hidden=%3")
                    .arg(pid)
                    .arg(m_page, hidden ? QStringLiteral("True") : QStringLiteral("False")));
}

// Starts the pipe first, then the threads; a command arriving in between waits in the queue. If
// the server fails to start, m_started is still false. A second call does nothing.
void HubRuntime::start(bool prelaunch)
{
    if (m_started)
        return;
    m_server = std::make_unique<hub_ipc::PipeServer>([this](const Json& request) { return handle(request); },
                                                     m_options.suffix);
    m_server->start();
    m_started = true;
    m_stop = false;
    m_refresher = namedThread(QStringLiteral("QuillorbitHubState"), m_stopLock, m_stopChanged, m_threadsRunning,
                              [this] { refresherLoop(); });
    m_worker = namedThread(QStringLiteral("QuillorbitHubActions"), m_stopLock, m_stopChanged, m_threadsRunning,
                           [this] { workerLoop(); });
    // A failed prelaunch is logged and start() goes on; the next show() tries again, subject to
    // the back-off.
    if (prelaunch) {
        std::lock_guard guard(m_lock);
        try {
            spawnChildLocked(true);
        } catch (const std::exception& error) {
            QO_LOG_WARNING(QStringLiteral("Main window prelaunch failed: ") + log::describe_exception(error));
        }
    }
}

// Raises the stop flag, wakes both threads, stops the server and then waits for the thread count
// to reach 0. Once it has run, another call, such as the destructor's, returns at once. Commands
// still queued are not run.
void HubRuntime::close()
{
    if (!m_started)
        return;
    m_started = false;
    {
        // Set under the lock the refresher tests it with, so the refresher cannot miss the wake-up
        // and sleep out its interval.
        std::lock_guard guard(m_stopLock);
        m_stop = true;
    }
    m_stopChanged.notify_all();
    m_queueChanged.notify_all();
    if (m_server)
        m_server->stop();
    bool ended = false;
    {
        std::unique_lock guard(m_stopLock);
        ended = m_stopChanged.wait_for(guard, milliseconds(kThreadStopMs), [this] { return m_threadsRunning == 0; });
    }
    for (std::thread* thread : {&m_worker, &m_refresher}) {
        if (!thread->joinable())
            continue;
        // Joined only when both bodies have ended, so join() cannot hold up the close.
        if (ended)
            thread->join();
        else
            thread->detach();
    }
    if (!ended)
        QO_LOG_WARNING(QStringLiteral("Hub threads did not end in time"));
}

// Takes the locks in the order m_queueLock, m_stopLock; code that holds m_stopLock must therefore
// not take m_queueLock.
void HubRuntime::workerLoop()
{
    for (;;) {
        std::pair<QString, std::function<void()>> next;
        {
            std::unique_lock guard(m_queueLock);
            m_queueChanged.wait_for(guard, kWorkerSlice, [this] { return !m_queue.empty(); });
            {
                std::lock_guard stop(m_stopLock);
                // Tested before the queue is read, so a stop wins over commands still waiting.
                if (m_stop)
                    return;
            }
            if (m_queue.empty())
                continue;
            // Moved out of the queue first, so the command runs with no queue lock held and may
            // itself enqueue more.
            next = std::move(m_queue.front());
            m_queue.pop_front();
        }
        // A failed command is logged and the loop goes on; if the exception left the loop, later
        // commands would find no worker.
        try {
            next.second();
        } catch (const std::exception& error) {
            QO_LOG_EXCEPTION(QStringLiteral("Main window command failed"), log::describe_exception(error));
        } catch (...) {
            QO_LOG_ERROR(QStringLiteral("Main window command failed"));
        }
    }
}

// Refreshes first and waits afterwards, so the first state comes without an interval's delay. A
// stop cuts the wait short, but a refresh under way is finished first.
void HubRuntime::refresherLoop()
{
    for (;;) {
        try {
            refresh_once();
        } catch (const std::exception& error) {
            QO_LOG_EXCEPTION(QStringLiteral("Main window state refresh failed"), log::describe_exception(error));
        }
        std::unique_lock guard(m_stopLock);
        if (m_stopChanged.wait_for(guard, m_options.refresh_interval, [this] { return m_stop; }))
            return;
    }
}

// Gathers its data without m_lock and swaps the finished state in at the end, so snapshot() reads
// a whole one and does not wait for file access. The history and housekeeping fields have no lock
// of their own, so passes must not overlap.
void HubRuntime::refresh_once()
{
    const MultiCaptureState multi = m_app.multi_capture_state();
    DocumentCaptureState document;
    {
        std::lock_guard guard(m_app.document_capture_lock());
        document = m_app.document_capture_state_locked();
    }
    settings::Settings config;
    // If loading fails, the default-built settings stand in, so the window still gets the capture
    // and job state.
    try {
        config = m_app.load_config();
    } catch (const std::exception&) {
    }

    const auto now = Clock::now();
    const bool firstPass = m_firstPass;
    // The flag and the time are updated before housekeeping runs: if that throws, the next try
    // comes a minute later, not on the next pass.
    m_firstPass = false;
    if (firstPass || now - m_lastHousekeeping >= kHousekeepingEvery) {
        m_lastHousekeeping = now;
        m_app.job_housekeeping(config);
    }
    // Stored content (the history's text) is shown only while it may be read.
    const bool contentReadable = storage::storage_allowed();
    if (!contentReadable) {
        // Dropping the signature and the checked flag makes the first pass after access returns
        // read the file without the 5 s wait.
        m_recent = Json::array();
        m_historySignature.reset();
        m_historyChecked = false;
    } else if (!m_historyChecked || now - m_lastHistoryCheck >= kHistoryEvery) {
        m_lastHistoryCheck = now;
        readHistory(config, contentReadable);
    }

    // The window is shown the values as written.
    const auto optionalSetting = [&](settings::Key key) { return config.as_written(key).value_or(Json()); };
    Json state = Json::object();
    state["version"] = m_app.app_version().toStdString();
    state["storage_setup_required"] = storage::storage_setup_required(config);
    Json storageConfig = Json::object();
    for (const settings::Key key : {settings::Key::SpecimenDir, settings::Key::SaveSpecimen, settings::Key::SaveHistory})
        storageConfig[settings::key_info(key).name] = optionalSetting(key);
    state["storage_config"] = std::move(storageConfig);
    state["content_storage_enabled"] = storage::storage_enabled(config);
    state["storage_available"] = contentReadable;
    state["work_records_available"] = storage::work_records_allowed(config);
    // Why nothing is kept while config.yaml cannot be read (the pages say it instead of asking for a folder).
    const std::optional<settings::ConfigProblem> problem = settings::config_problem();
    state["config_problem"] = problem ? problem->message().toStdString() : std::string();
    state["multi_active"] = multi.active;
    state["multi_count"] = multi.count;
    state["document_active"] = document.active;
    state["document_count"] = document.count;
    state["document_name"] = document.name.toStdString();
    state["document_submitting"] = document.submitting;
    state["jobs"] = hub_jobs::snapshot();
    state["document_picker_active"] = document.picker_active;
    state["document_retry_pending"] = document.retry_pending;
    state["document_save"] = m_app.document_capture_log_enabled(config);
    state["recent"] = m_recent;
    state["update"] = m_app.update_state();
    state["available_version"] = m_app.available_update_version().toStdString();

    {
        std::lock_guard guard(m_lock);
        // Read at the moment of the swap: request_storage_setup may have raised the number while
        // this state was being built, and an older value would hide that request.
        state["storage_setup_sequence"] = m_storageSetupSequence;
        m_state = std::move(state);
        // A main window that waited out its back-off starts now.
        if (!reapChildLocked() && m_spawnPending && Clock::now() >= nextSpawnAllowedLocked())
            spawnChildLocked(false);
    }
    if (!m_firstRunDone)
        firstRunStep();
}

// Rereads the file only when its path, modification time or size has changed, then keeps the three
// newest entries in m_recent.
void HubRuntime::readHistory(const settings::Settings& config, bool contentReadable)
{
    if (!contentReadable)
        return;
    const QString baseDir = m_options.base_dir.isEmpty() ? paths::get_base_dir() : m_options.base_dir;
    const QString path = jobs::resolve_history_read_path(baseDir, config);
    // Stays null if the file cannot be examined. Null is remembered like any other signature, so a
    // file that stays missing is no change on the next check.
    Json signature;
    struct stat info{};
    // Examined before it is read: an entry added in between alters the next signature and is
    // picked up then.
    if (::stat(QFile::encodeName(path).constData(), &info) == 0) {
        // 5 s and 7 ns become 5000000007, so two writes within the same second can still be told
        // apart.
        const qint64 mtimeNs = static_cast<qint64>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
        signature = Json{path.toStdString(), mtimeNs, static_cast<qint64>(info.st_size)};
    }
    if (m_historyChecked && m_historySignature && *m_historySignature == signature)
        return;
    m_historyChecked = true;
    m_historySignature = signature;
    if (signature.is_null()) {
        m_recent = Json::array();
        return;
    }
    std::vector<jobs::HistoryEntry> entries = jobs::read_history_entries(path);
    // Newest first, with the timestamps compared as text; entries with equal ones keep the file's
    // order.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const jobs::HistoryEntry& a, const jobs::HistoryEntry& b) { return a.timestamp > b.timestamp; });
    Json rows = Json::array();
    for (const jobs::HistoryEntry& entry : entries) {
        if (static_cast<int>(rows.size()) >= kRecentRows)
            break;
        rows.push_back(Json{{"id", hub::record_id(entry).toStdString()},
                            {"title", entry.mode_name.toStdString()},
                            {"time", entry.timestamp.toStdString()},
                            {"preview", hub::preview(entry.text).toStdString()}});
    }
    m_recent = std::move(rows);
}

bool first_start_pending(const QString& userDataDir)
{
    const QString folder = userDataDir.isEmpty() ? paths::get_user_data_dir() : userDataDir;
    return !QFileInfo::exists(QDir(folder).filePath(QString::fromLatin1(FIRST_RUN_MARKER)));
}

// Repeated on each pass until it succeeds. If the marker cannot be written, m_firstRunDone stays
// false and the next pass tries again, without opening `home` twice, because show() has raised
// m_sequence by then.
void HubRuntime::firstRunStep()
{
    const QString folder = m_options.user_data_dir.isEmpty() ? paths::get_user_data_dir() : m_options.user_data_dir;
    const QString marker = QDir(folder).filePath(QString::fromLatin1(FIRST_RUN_MARKER));
    if (!first_start_pending(folder)) {
        // Spares later passes the look for the marker on disk.
        m_firstRunDone = true;
        return;
    }
    // The first start after installation opens the main window by itself,
    // unless a page was asked for already (the endpoint answers before this
    // first pass): that request is the one to show.
    bool asked = false;
    {
        std::lock_guard guard(m_lock);
        asked = m_sequence > 0;
    }
    if (!asked)
        show(QStringLiteral("home"));
    QDir().mkpath(folder);
    try {
        durable::write_file(marker, "1");
    } catch (const durable::WriteError& e) {
        throw OsError(QStringLiteral("Could not write the first-run marker: ") + QString::fromUtf8(e.what()), e.errnoValue());
    }
    m_firstRunDone = true;
}

} // namespace qo::hub
