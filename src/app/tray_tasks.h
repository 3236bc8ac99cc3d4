#pragma once
// The job runtime in the tray: the `tasks` command on the hub (reached
// through TrayHubApp::tasks), the job housekeeping's document sweep, and
// notices about a work job that open it when clicked.

#include "core/capture/task_runtime.h"
#include "core/hub/hub_runtime.h"

#include <functional>

namespace qo::app {

class TrayTaskApp : public capture::TaskApp {
public:
    TrayTaskApp(hub::HubRuntime& hub, std::function<void()> dashboard) : m_hub(hub), m_dashboard(std::move(dashboard)) {}

    void open_review_dashboard() override;
    void trigger_history_async() override;
    void select_job(const QString& id) override;
    bool history_window_available() override;

    // The tray's document sessions (the caller holds the document capture lock for *_locked).
    QString document_collection_task_id_locked() override;
    int document_captures_in_flight_locked() override;
    QStringList document_retry_task_ids_locked() override;
    void drop_document_retries_locked(const QStringList& task_ids) override;
    void preserve_document_retry(const QList<QImage>& images, const QString& mode_key, const QString& mode_name,
                                 const Json& document_context) override;
    void cancel_document_capture_session() override;

private:
    hub::HubRuntime& m_hub;
    std::function<void()> m_dashboard;
};

// Serves `tasks` for the hub and follows clicked job notices in this
// process. The hub must outlive the matching uninstall_tasks().
void install_tasks(hub::HubRuntime& hub, std::function<void()> dashboard);
void uninstall_tasks();
// The installed application object, or nullptr.
capture::TaskApp* tray_task_app();
// The hub's `tasks` command (capture::handle) on the installed object, which
// stays served after uninstall_tasks(); before install_tasks() it is refused
// as an unknown command (InvalidValueError).
Json tasks_command(const Json& request);

} // namespace qo::app
