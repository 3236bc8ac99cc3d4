/*
 * Checks control requests for the picker and history windows, keeps the state they report and
 * passes accepted commands on to the window's thread. Requests come in through handle(), which
 * demands an exact set of keys, and commands leave in arrival order through take(). In each class
 * one mutex guards both the state and the queue. A picker session runs from an accepted open to
 * complete(), and a second open is refused as busy until then. The history host also owns its pipe
 * server, which start() creates and close() or the destructor stops.
 */
#include "core/residents/resident_hosts.h"

#include "base/errors.h"
#include "utils/logging.h"

#include <cmath>
#include <ctime>

namespace qo::residents {

namespace {

// From 2^53 on, a double can no longer tell neighbouring integers apart, so sequences must stay
// below it.
constexpr double kSequenceLimit = 9007199254740992.0; // 2^53

// Equal size plus the presence of each key rules out extra keys, provided the names in `keys` are
// distinct.
bool hasExactKeys(const Json& request, std::initializer_list<const char*> keys)
{
    if (!request.is_object() || request.size() != keys.size())
        return false;
    for (const char* key : keys) {
        if (!request.contains(key))
            return false;
    }
    return true;
}

// Accepts exactly 32 lowercase hex digits. Uppercase is refused, so equal ids are also equal as
// text when cancel compares them.
bool validSession(const Json& value)
{
    if (!value.is_string())
        return false;
    const std::string& text = value.get_ref<const std::string&>();
    if (text.size() != 32)
        return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// Integers pass as well as fractions. The value's range is not checked here; shown() clamps a
// start that lies in the future.
bool validStarted(const Json& value)
{
    if (value.is_boolean() || !value.is_number())
        return false;
    return std::isfinite(value.get<double>());
}

Json busy() { return Json{{"ok", false}, {"error", "busy"}}; }

} // namespace

double monotonic_seconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Joins both parts into fractional seconds: 12 s and 500000000 ns give 12.5.
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

QString picker_suffix(long long parentPid)
{
    return QStringLiteral("document-picker-") + QString::number(parentPid);
}

// ---- picker ------------------------------------------------------------------

PickerSession::PickerSession(long long pid)
    : m_state(Json{{"ok", true},
                   {"ready", true},
                   {"session", nullptr},
                   {"done", true},
                   {"mode", ""},
                   {"visible", false},
                   {"shown_seconds", nullptr},
                   {"pid", pid}})
{
}

Json PickerSession::handle(const Json& request)
{
    if (!request.is_object() || !request.contains("command") || !request["command"].is_string())
        throw InvalidValueError("Invalid picker command");
    const std::string command = request["command"].get<std::string>();
    // Held until the reply is built, so the idle check, the room check and the change of state in
    // "open" form one step across pipe threads.
    std::lock_guard guard(m_lock);
    if (command == "status") {
        if (!hasExactKeys(request, {"command"}))
            throw InvalidValueError("Invalid picker command");
        return m_state;
    }
    if (command == "open") {
        if (!hasExactKeys(request, {"command", "session", "started"}))
            throw InvalidValueError("Invalid picker command");
        if (!validSession(request["session"]))
            throw InvalidValueError("Invalid session");
        if (!validStarted(request["started"]))
            throw InvalidValueError("Invalid start time");
        // Room and an idle session are checked before anything changes.
        if (!m_state["done"].get<bool>() || m_commands.size() >= COMMAND_QUEUE_LIMIT)
            return busy();
        // The state changes as soon as the open is accepted, before the window thread has taken
        // the command. A status request right after it already reports the new session with done
        // false.
        m_state["session"] = request["session"];
        m_state["done"] = false;
        m_state["mode"] = "";
        m_state["visible"] = false;
        m_state["shown_seconds"] = nullptr;
        // The whole request is queued, so the window thread gets the session and start time along
        // with the command.
        m_commands.push_back(request);
        return Json{{"ok", true}};
    }
    // These two carry no session and are queued even when no session is open.
    if (command == "focus" || command == "stop") {
        if (!hasExactKeys(request, {"command"}))
            throw InvalidValueError("Invalid picker command");
        if (m_commands.size() >= COMMAND_QUEUE_LIMIT)
            return busy();
        m_commands.push_back(request);
        return Json{{"ok", true}};
    }
    if (command == "cancel") {
        if (!hasExactKeys(request, {"command", "session"}))
            throw InvalidValueError("Invalid picker command");
        if (!validSession(request["session"]))
            throw InvalidValueError("Invalid session");
        // Before the first open the stored session is null, which equals no valid id, so the
        // cancel is stale. complete() leaves the id in place, so a cancel for the session just
        // ended is still queued.
        if (request["session"] != m_state["session"])
            return Json{{"ok", false}, {"error", "stale_session"}};
        if (m_commands.size() >= COMMAND_QUEUE_LIMIT)
            return busy();
        // Cancel only queues the command; `done` stays false until the window thread calls
        // complete().
        m_commands.push_back(request);
        return Json{{"ok", true}};
    }
    throw InvalidValueError("Invalid picker command");
}

std::optional<PickerSession::Taken> PickerSession::take()
{
    std::lock_guard guard(m_lock);
    if (m_commands.empty())
        return std::nullopt;
    // Copied under the same lock as the pop. The snapshot reflects requests accepted up to now,
    // including ones still queued behind this command: with focus in front and an open behind it,
    // it already names the new session.
    Taken taken{m_commands.front(), m_state};
    m_commands.pop_front();
    return taken;
}

void PickerSession::complete(const QString& mode)
{
    std::lock_guard guard(m_lock);
    // A repeated call changes nothing, so the first mode stays until the next open clears it.
    if (m_state["done"].get<bool>())
        return;
    m_state["done"] = true;
    m_state["mode"] = mode.toStdString();
    m_state["visible"] = false;
}

void PickerSession::shown(double started)
{
    double seconds = 0;
    long long pid = 0;
    {
        std::lock_guard guard(m_lock);
        // A start later than the current clock reading gives 0 rather than a negative duration.
        seconds = std::max(0.0, monotonic_seconds() - started);
        m_state["visible"] = true;
        m_state["shown_seconds"] = seconds;
        pid = m_state["pid"].get<long long>();
    }
    // The event is reported after the lock is released, so pipe threads need not wait for it. The
    // state is already updated, so an exception here loses only the event.
    try {
        QO_RUNTIME_EVENT((Json{{"event", "picker_displayed"}, {"pid", pid}, {"elapsed_ms", seconds * 1000.0}}));
    } catch (const std::exception&) {
        // A start time far in the past cannot be reported; the display still counts.
    }
}

Json PickerSession::status() const
{
    std::lock_guard guard(m_lock);
    return m_state;
}

// ---- history -----------------------------------------------------------------

HistoryHost::HistoryHost(const QString& suffix, std::shared_ptr<hub_ipc::OwnerWatch> owner, long long pid)
    : m_suffix(suffix)
    , m_owner(std::move(owner))
    , m_state(Json{{"ok", true}, {"ready", false}, {"shown", 0}, {"pid", pid}})
{
}

// The server's handler captures `this`, so the server is stopped before the members it uses are
// destroyed. After close() this calls stop() a second time, because m_server is kept.
HistoryHost::~HistoryHost()
{
    if (m_server)
        m_server->stop();
}

Json HistoryHost::handle(const Json& request)
{
    if (!request.is_object() || !request.contains("command") || !request["command"].is_string())
        throw InvalidValueError("Invalid history command");
    const std::string command = request["command"].get<std::string>();
    // A known command with wrong keys falls through to the final throw.
    if (command == "status" && hasExactKeys(request, {"command"})) {
        std::lock_guard guard(m_lock);
        return m_state;
    }
    if (command == "show" && hasExactKeys(request, {"command", "sequence"})) {
        const Json& sequence = request["sequence"];
        if (!sequence.is_number_integer())
            throw InvalidValueError("Invalid history sequence");
        // The range is tested in the number's own signedness before it is converted to long long;
        // a huge unsigned value would otherwise not fit. 9007199254740991 passes, while 0,
        // negatives and 9007199254740992 are refused.
        const bool inRange = sequence.is_number_unsigned()
                                 ? sequence.get<unsigned long long>() > 0 &&
                                       double(sequence.get<unsigned long long>()) < kSequenceLimit
                                 : sequence.get<long long>() > 0 && double(sequence.get<long long>()) < kSequenceLimit;
        if (!inRange)
            throw InvalidValueError("Invalid history sequence");
        std::lock_guard guard(m_lock);
        if (m_commands.size() >= COMMAND_QUEUE_LIMIT)
            return busy();
        m_commands.push_back(sequence.get<long long>());
        return Json{{"ok", true}};
    }
    throw InvalidValueError("Invalid history command");
}

void HistoryHost::start()
{
    // The lock is not held while the server starts, since handle() takes it. If start() throws,
    // `ready` stays false.
    m_server = std::make_unique<hub_ipc::PipeServer>([this](const Json& request) { return handle(request); },
                                                     m_suffix);
    m_server->start();
    std::lock_guard guard(m_lock);
    m_state["ready"] = true;
}

std::optional<long long> HistoryHost::take()
{
    std::lock_guard guard(m_lock);
    if (m_commands.empty())
        return std::nullopt;
    const long long sequence = m_commands.front();
    m_commands.pop_front();
    return sequence;
}

void HistoryHost::shown(long long sequence)
{
    std::lock_guard guard(m_lock);
    // The initial 0 means nothing has been shown yet, as handle() refuses 0 as a sequence.
    m_state["shown"] = sequence;
}

void HistoryHost::close()
{
    if (m_server)
        m_server->stop();
    if (m_owner)
        m_owner->set_finished();
}

// Without an owner watch the owner is never reported lost.
bool HistoryHost::owner_lost() const { return m_owner && m_owner->lost(); }

Json HistoryHost::status() const
{
    std::lock_guard guard(m_lock);
    return m_state;
}

} // namespace qo::residents
