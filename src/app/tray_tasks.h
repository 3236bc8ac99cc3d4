#pragma once
// The job runtime in the tray: the `tasks` command on the hub, the job
// housekeeping's document sweep, and notices about a work job that open it
// when clicked.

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

private:
    hub::HubRuntime& m_hub;
    std::function<void()> m_dashboard;
};

// Registers `tasks` on the hub and follows clicked job notices in this
// process. The hub must outlive the matching uninstall_tasks().
void install_tasks(hub::HubRuntime& hub, std::function<void()> dashboard);
void uninstall_tasks();
// The installed application object, or nullptr.
capture::TaskApp* tray_task_app();

} // namespace qo::app
