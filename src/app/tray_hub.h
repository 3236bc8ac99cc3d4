#pragma once
// The tray as the hub sees it: its state, locks and actions behind the hub's
// application interface, and the hub as the tray menu's switches use it.

#include "core/hub/hub_app.h"
#include "core/hub/hub_runtime.h"
#include "core/tray/tray_menu_handlers.h"


namespace qo::app {

class TrayApp;

class TrayHubApp : public hub::HubApp {
public:
    // The tray quits, opens the review dashboard and reloads its hotkeys for the hub.
    explicit TrayHubApp(TrayApp& tray) : m_tray(tray) {}

    QString app_version() const override;
    settings::Settings load_config() override;
    hub::MultiCaptureState multi_capture_state() override;
    std::mutex& document_capture_lock() override;
    hub::DocumentCaptureState document_capture_state_locked() override;
    bool document_capture_log_enabled(const settings::Settings& config) override;
    Json update_state() override;
    QString available_update_version() override;
    void run_update_check(bool manual, bool install) override;
    void quit() override;
    bool refresh_tray() override;
    void apply_config_hotkey_changes() override;
    std::optional<platform::WindowSnapshot> remember_foreground_window(const QString& reason) override;
    bool is_same_live_window(const platform::WindowSnapshot& snapshot) override;
    bool force_foreground_window(const platform::WindowSnapshot& snapshot) override;
    void trigger_capture_async() override;
    void toggle_multi_mode() override;
    void trigger_document_picker_async() override;
    void trigger_history_async() override;
    void open_speech_dialog() override;
    void open_review_dashboard() override;
    void save_storage(const QString& config_path, const hub::StorageChanges& changes) override;
    Json renal_viewer(const QString& operation) override;
    Json copy_last_result() override;
    // The job runtime install_tasks() set up (tray_tasks.h).
    Json tasks(const Json& request) override;
    QString config_path() override;
    bool work_job_busy() override;
    bool work_job_retry_locked() override;
    void job_housekeeping(const settings::Settings& config) override;

private:
    TrayApp& m_tray;
};

// The menu's storage switches and set-up through the hub.
class TrayHubAdapter : public tray::TrayHub {
public:
    explicit TrayHubAdapter(hub::HubRuntime& hub) : m_hub(hub) {}
    void change_storage(const QString& change, bool value) override;
    void open_storage_setup() override;

private:
    hub::HubRuntime& m_hub;
};

} // namespace qo::app
