#pragma once
// The child side of the resident windows' control channels. The pipe
// server's threads only validate a request, update the state under a lock and
// queue a command (at most 16, "busy" beyond); the window's own timer takes
// the commands and performs them. Only keys, session ids, numbers and flags
// cross these channels.

#include "core/hub/hub_ipc.h"
#include "core/hub/owner_watch.h"
#include "utils/json.h"

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace qo::residents {

inline constexpr size_t COMMAND_QUEUE_LIMIT = 16;

// "document-picker-" + the tray's process id.
QString picker_suffix(long long parentPid);

// The picker's session state and command queue.
class PickerSession {
public:
    explicit PickerSession(long long pid);

    // Pipe threads. Throws InvalidValueError for a refused request (the
    // transport answers "invalid_command").
    Json handle(const Json& request);

    // Window thread: the next queued command, if any, with a state snapshot
    // taken just before.
    struct Taken {
        Json command;
        Json snapshot;
    };
    std::optional<Taken> take();
    // Window thread: ends the open session with `mode` ("" for no choice).
    void complete(const QString& mode = {});
    // Window thread: the open session is on screen; `started` is the
    // monotonic time (seconds) the user asked for it.
    void shown(double started);

    Json status() const;

private:
    mutable std::mutex m_lock;
    Json m_state;
    std::deque<Json> m_commands;
};

// The history window's host: status and a queue of show sequences.
class HistoryHost {
public:
    HistoryHost(const QString& suffix, std::shared_ptr<hub_ipc::OwnerWatch> owner, long long pid);
    ~HistoryHost();

    Json handle(const Json& request);
    // Starts the pipe server (throws when it cannot), then reports ready.
    void start();
    // Window thread: the next sequence to show, if any.
    std::optional<long long> take();
    void shown(long long sequence);
    // When the window's loop has ended: the server stops, the owner watch
    // learns that the child finished on its own.
    void close();

    bool owner_lost() const;
    Json status() const;

private:
    QString m_suffix;
    std::shared_ptr<hub_ipc::OwnerWatch> m_owner;
    mutable std::mutex m_lock;
    Json m_state;
    std::deque<long long> m_commands;
    std::unique_ptr<hub_ipc::PipeServer> m_server;
};

// Monotonic seconds on the clock both processes share (CLOCK_MONOTONIC).
double monotonic_seconds();

} // namespace qo::residents
