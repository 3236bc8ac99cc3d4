#pragma once
// The dose viewer child's side of its control endpoint. The endpoint's
// threads only validate a request, read the state under a lock and queue a
// command (at most 32, "busy" beyond); the window's own 50 ms poll performs
// the commands and watches the owner pipe, so only the window's thread ever
// touches the window.

#include "core/hub/hub_ipc.h"
#include "core/hub/owner_watch.h"
#include "utils/json.h"

#include <QObject>
#include <QTimer>

#include <deque>
#include <memory>
#include <mutex>

namespace qo::residents {

inline constexpr size_t RENAL_COMMAND_LIMIT = 32;

// What the host needs of the viewer window.
class RenalViewerSurface {
public:
    virtual ~RenalViewerSurface() = default;
    // The window's show action, with pending layout flushed.
    virtual void show_viewer() = 0;
    // Mapped on screen now.
    virtual bool viewable() const = 0;
    // Ends the window; the viewer's event loop ends with it.
    virtual void destroy_viewer() = 0;
};

class RenalViewerHost : public QObject {
    Q_OBJECT
public:
    // Builds the endpoint without serving it.
    RenalViewerHost(QString suffix, std::shared_ptr<hub_ipc::OwnerWatch> owner, long long pid, int pollMs = 50);
    ~RenalViewerHost() override;

    // Endpoint threads. Throws InvalidValueError for a refused request (the
    // transport answers "invalid_command").
    Json handle(const Json& request);
    // Serves the endpoint (throws PipeStartError when it cannot), reports
    // ready and runs the poll at once and then every pollMs on this thread.
    void attach(RenalViewerSurface& window);
    // Stops serving (the socket file goes) and tells the owner watch that
    // the child finished on its own.
    void close();

    void poll();
    Json status() const;
    bool polling() const { return m_timer.isActive(); }

private:
    QString m_suffix;
    std::shared_ptr<hub_ipc::OwnerWatch> m_owner;
    mutable std::mutex m_lock;
    Json m_state;
    std::deque<Json> m_commands;
    std::unique_ptr<hub_ipc::PipeServer> m_server;
    RenalViewerSurface* m_window = nullptr;
    QTimer m_timer;
};

} // namespace qo::residents
