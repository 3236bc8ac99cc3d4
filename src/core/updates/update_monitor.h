#pragma once
// The tray's side of updates: the background monitor thread, one check at a
// time (download and verify silently, tell the user once per version), the
// ready release, the state the hub publishes, and applying a ready release
// when the user asks for it. Nothing is ever installed without a user action.

#include "core/updates/update_client.h"
#include "utils/settings_model.h"

#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace qo::updates {

inline constexpr const char* MONITOR_THREAD_NAME = "QuillorbitUpdateMonitor";
inline constexpr qint64 DOWNLOAD_HEADROOM_BYTES = 209715200; // 200 MiB beside the release
inline constexpr std::chrono::seconds STARTUP_CHECK_DELAY{20};
inline constexpr std::chrono::seconds REGISTRATION_POLL{5};

// What the monitor needs of the tray. Every unset member has the default
// its comment names.
struct UpdateMonitorHooks {
    std::function<settings::Settings()> load_config;     // settings::load_config
    std::function<std::optional<QString>()> read_token;  // account::read_update_token
    std::function<bool()> delete_token;                  // account::delete_update_token
    std::function<QString()> device_id;                  // account::get_update_device_id
    // A notification (title, message, "short"/"long").
    std::function<void(const QString&, const QString&, const QString&)> notify; // notifications::show_simple_toast
    // The "ready" notice with its apply button.                                  unset: show_ready_notice
    std::function<void(const UpdateRelease&)> ready_notice;
    std::function<void()> refresh_tray;                    // nothing
    std::function<void()> open_account_page;               // nothing
    std::function<void(const QString& page)> show_main_page; // nothing
    // Installs the verified file (throws to leave the old version running). unset: applying fails
    std::function<void(const UpdateRelease&, const QString& file)> install;
    // Ends the process for the new release (does not return in the tray). nothing
    std::function<void()> shutdown_for_update;
    std::function<qint64(const QString& dir)> free_bytes;  // QStorageInfo
    std::function<QString()> download_dir;                 // update_download_dir()
    // Waits up to the duration; false once the monitor is stopping.  waits on the stop event
    std::function<bool(std::chrono::milliseconds)> wait;
    QString current_version;                               // identity::appVersion()
};

// The ready notice's text: the version, then the notes on one line, cut to
// 140 characters with "…".
QString ready_notice_text(const QString& version, const QString& notes);
// The plain notice shown where a notice with buttons cannot be.
QString plain_ready_text(const QString& version);

class UpdateMonitor {
public:
    explicit UpdateMonitor(UpdateMonitorHooks hooks = {});
    ~UpdateMonitor();
    UpdateMonitor(const UpdateMonitor&) = delete;
    UpdateMonitor& operator=(const UpdateMonitor&) = delete;

    // Starts the monitor thread; it ends by itself when updates are off.
    void start();
    // Sets the stop and registration events and joins the thread within the
    // limit; false when it was still running.
    bool stop(int timeoutMs = 5000);
    bool stopping() const;

    // One check; manual makes every outcome a notification, install applies
    // the release as soon as it is ready.
    void run_update_check(bool manual = false, bool install = false);
    // Applies the ready release (a user action only).
    void apply_ready_update();
    // The thread body.
    void monitor_loop();
    // True once an update token is stored, false when stopping.
    bool wait_for_update_registration();

    QString ready_update_version() const;
    QString ready_installer_path() const;
    // {busy, message[, checked_at]} for the hub snapshot.
    Json hub_state() const;

private:
    void setHub(const Json& patch, bool replace = false);
    void clearReady();
    void notify(const QString& title, const QString& message, const QString& duration) const;
    bool waitFor(std::chrono::milliseconds duration);

    UpdateMonitorHooks m_hooks;
    mutable std::mutex m_readyLock;
    std::optional<UpdateRelease> m_ready;
    QString m_readyPath;
    mutable std::mutex m_hubLock;
    Json m_hub;
    std::mutex m_checkLock;
    mutable std::mutex m_eventLock;
    std::condition_variable m_stopEvent;
    std::condition_variable m_registrationEvent;
    bool m_stop = false;
    bool m_registration = false;
    std::thread m_thread;
    std::mutex m_threadLock;
    std::atomic<bool> m_applying{false};
};

} // namespace qo::updates
