/*
 * Passes requests from the endpoint's threads to the window's thread through a bounded queue and
 * reports back through a small state record. handle() checks and queues, poll() performs, and
 * status() returns a copy of the state; m_lock guards both the queue and the state. A client
 * learns that its show worked when the state's `shown` equals the sequence it sent.
 */
#include "core/residents/renal_viewer_host.h"

#include "base/errors.h"

namespace qo::residents {

namespace {

// Below this limit a double holds every integer exactly. 2^53 - 1 passes; 2^53 is refused, and so
// is 2^53 + 1, which rounds to it.
constexpr double kSequenceLimit = 9007199254740992.0; // 2^53

// Equal size plus every key present means no extra key, provided `keys` has no duplicates: a
// "stop" that also carries a sequence has two keys against one and is refused.
bool exactKeys(const Json& request, std::initializer_list<const char*> keys)
{
    if (request.size() != keys.size())
        return false;
    for (const char* key : keys) {
        if (!request.contains(key))
            return false;
    }
    return true;
}

bool validSequence(const Json& value)
{
    // nlohmann keeps booleans apart from integers; a real number is refused too.
    if (!value.is_number_integer())
        return false;
    // Unsigned values are read as unsigned, because a huge one read as long long could turn
    // negative.
    if (value.is_number_unsigned())
        return value.get<unsigned long long>() > 0 && double(value.get<unsigned long long>()) < kSequenceLimit;
    return value.get<long long>() > 0 && double(value.get<long long>()) < kSequenceLimit;
}

} // namespace

RenalViewerHost::RenalViewerHost(QString suffix, std::shared_ptr<hub_ipc::OwnerWatch> owner, long long pid,
                                 int pollMs)
    : m_suffix(std::move(suffix))
    , m_owner(std::move(owner))
    , m_state(Json{{"ok", true}, {"ready", false}, {"shown", 0}, {"pid", pid}})
{
    m_timer.setInterval(pollMs);
    connect(&m_timer, &QTimer::timeout, this, &RenalViewerHost::poll);
}

RenalViewerHost::~RenalViewerHost()
{
    // The server's handler uses `this`, so it is stopped while the queue, the lock and the state
    // still exist.
    if (m_server)
        m_server->stop();
}

Json RenalViewerHost::handle(const Json& request)
{
    if (!request.is_object() || !request.contains("command") || !request["command"].is_string())
        throw InvalidValueError("Invalid renal viewer command");
    const std::string command = request["command"].get<std::string>();
    // Answered without queueing, so it works while the queue is full. It must come before the lock
    // below, as status() takes the same non-recursive mutex.
    if (command == "status" && exactKeys(request, {"command"}))
        return status();
    const bool show = command == "show" && exactKeys(request, {"command", "sequence"});
    const bool stop = command == "stop" && exactKeys(request, {"command"});
    if (!show && !stop)
        throw InvalidValueError("Invalid renal viewer command");
    if (show && !validSequence(request["sequence"]))
        throw InvalidValueError("Invalid renal viewer sequence");
    std::lock_guard guard(m_lock);
    if (m_commands.size() >= RENAL_COMMAND_LIMIT)
        return Json{{"ok", false}, {"error", "busy"}};
    m_commands.push_back(request);
    return Json{{"ok", true}};
}

void RenalViewerHost::attach(RenalViewerSurface& window)
{
    m_window = &window;
    m_server = std::make_unique<hub_ipc::PipeServer>([this](const Json& request) { return handle(request); },
                                                     m_suffix);
    // If this throws, `ready` stays false and the timer is not started. Requests may arrive from
    // here on; the poll() at the end picks up those already queued.
    m_server->start();
    {
        std::lock_guard guard(m_lock);
        m_state["ready"] = true;
    }
    m_timer.start();
    poll();
}

void RenalViewerHost::poll()
{
    if (!m_window)
        return;
    if (m_owner && m_owner->lost()) {
        // The tray is gone.
        m_timer.stop();
        m_window->destroy_viewer();
        return;
    }
    for (;;) {
        Json command;
        {
            // Held only to take one command, so the endpoint can answer while the window is being
            // shown.
            std::lock_guard guard(m_lock);
            if (m_commands.empty())
                return;
            command = std::move(m_commands.front());
            m_commands.pop_front();
        }
        if (command["command"] == "stop") {
            // Commands queued behind a stop are dropped, because the window no longer exists for
            // them.
            m_timer.stop();
            m_window->destroy_viewer();
            return;
        }
        m_window->show_viewer();
        // A window that is not viewable leaves the old `shown` value, so the client does not take
        // the show as done.
        if (m_window->viewable()) {
            std::lock_guard guard(m_lock);
            m_state["shown"] = command["sequence"];
        }
    }
}

void RenalViewerHost::close()
{
    m_timer.stop();
    if (m_server)
        m_server->stop();
    if (m_owner)
        m_owner->set_finished();
}

Json RenalViewerHost::status() const
{
    std::lock_guard guard(m_lock);
    return m_state;
}

} // namespace qo::residents
