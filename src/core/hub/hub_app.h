#pragma once
// What the hub runtime reads and calls of the tray: its state, its locks and
// its operations. The tray implements it; tests implement a fake. Every
// member may be called from the hub's threads (pipe, command worker,
// refresher), so implementations take their own locks and post to the main
// thread where a window is involved.

#include "core/hub/hub_preferences.h"
#include "platform/focus.h"
#include "utils/json.h"
#include "utils/settings_model.h"

#include <QString>
#include <mutex>
#include <optional>

namespace qo::hub {

struct MultiCaptureState {
    bool active = false; // multi-capture mode is on
    int count = 0;       // images in its buffer
    int in_flight = 0;   // captures of the batch still open
};

struct DocumentCaptureState {
    bool active = false;       // a document collection is open
    int count = 0;             // pages collected
    QString name;              // the purpose's display name
    bool submitting = false;   // the collection is being sent
    int in_flight = 0;         // page captures still open
    bool picker_active = false;
    bool retry_pending = false; // a document retry waits in the retry queue
};

class HubApp {
public:
    virtual ~HubApp() = default;

    virtual QString app_version() const = 0;
    // The settings; an unreadable file reads as empty.
    virtual settings::Settings load_config() = 0;

    // Read under the multi-capture lock (taken and released inside).
    virtual MultiCaptureState multi_capture_state() = 0;
    // The document capture lock; never held together with the multi-capture lock.
    virtual std::mutex& document_capture_lock() = 0;
    // The caller holds document_capture_lock().
    virtual DocumentCaptureState document_capture_state_locked() = 0;
    // The patient-linked document saving preference.
    virtual bool document_capture_log_enabled(const settings::Settings& config) = 0;

    // {busy, message, checked_at} of the update monitor.
    virtual Json update_state() = 0;
    // The version of an update that is downloaded and ready, or empty.
    virtual QString available_update_version() = 0;
    // Starts a manual update check on a thread of its own; returns at once.
    virtual void run_update_check(bool manual, bool install) = 0;

    // The tray's quit action; returns at once.
    virtual void quit() = 0;
    virtual bool refresh_tray() = 0;
    // Re-reads the hotkeys from the settings and applies changes live.
    virtual void apply_config_hotkey_changes() = 0;

    virtual std::optional<platform::WindowSnapshot> remember_foreground_window(const QString& reason) = 0;
    virtual bool is_same_live_window(const platform::WindowSnapshot& snapshot) = 0;
    virtual bool force_foreground_window(const platform::WindowSnapshot& snapshot) = 0;

    // The tray's actions; each returns at once.
    virtual void trigger_capture_async() = 0;
    virtual void toggle_multi_mode() = 0;
    virtual void trigger_document_picker_async() = 0;
    virtual void trigger_history_async() = 0;
    virtual void open_speech_dialog() = 0;
    virtual void open_review_dashboard() = 0;

    // Commits storage settings to the settings file; throws with a Korean
    // message the user sees when the writer refuses (the file then unchanged).
    virtual void save_storage(const QString& config_path, const StorageChanges& changes) = 0;
    virtual QString config_path() = 0;

    // True when a work-job retry holds the job store's retry lock, or any
    // work job is running, checking or retrying.
    virtual bool work_job_busy() = 0;
    virtual bool work_job_retry_locked() = 0;

    // Loads the job store for the settings' storage folder and runs its
    // housekeeping (expired jobs, expired document buffers).
    virtual void job_housekeeping(const settings::Settings& config) = 0;

    // The dose viewer's launch state, where the document picker opens the
    // viewer through the hub: "open" starts a launch, "status" reports it.
    // By default nothing serves it (InvalidValueError).
    virtual Json renal_viewer(const QString& operation);

    // `copy`: puts the last result on the clipboard again, for a short-lived
    // process that cannot keep it there; answers {ok, copied}. By default
    // nothing serves it (InvalidValueError, answered like an unknown command).
    virtual Json copy_last_result();
    // `tasks`: the work jobs' command (capture::handle), called with the
    // request whose fields the runtime has checked. By default nothing serves
    // it (InvalidValueError, answered like an unknown command).
    virtual Json tasks(const Json& request);
};

} // namespace qo::hub
