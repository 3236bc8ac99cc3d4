#pragma once
// The tray's side of updates: the background monitor thread, one check at a
// time (download and verify silently, tell the user once per version), the
// ready release, the state the hub publishes, and applying a ready release
// when the user asks for it. Nothing is ever installed without a user action.

#include "core/updates/update_client.h"
#include "core/updates/update_host.h"

#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace qo::updates {

inline constexpr const char* MONITOR_THREAD_NAME = "QuillorbitUpdateMonitor";
inline constexpr qint64 DOWNLOAD_HEADROOM_BYTES = 209715200; // 200 MiB beside the release
inline constexpr std::chrono::seconds STARTUP_CHECK_DELAY{20};
inline constexpr std::chrono::seconds REGISTRATION_POLL{5};

// The ready notice's text: the version, then the notes on one line, cut to
// 140 characters with "…".
QString ready_notice_text(const QString& version, const QString& notes);
// The plain notice shown where a notice with buttons cannot be.
QString plain_ready_text(const QString& version);

class UpdateMonitor {
public:
    // Null: a host that keeps every default.
    explicit UpdateMonitor(std::unique_ptr<UpdateHost> host = nullptr);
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
    // Waits up to the duration on the stop event; false once the monitor is stopping.
    bool wait_for_stop(std::chrono::milliseconds duration);

    QString ready_update_version() const;
    QString ready_installer_path() const;
    // {busy, message[, checked_at]} for the hub snapshot.
    Json hub_state() const;

private:
    void setHub(const Json& patch, bool replace = false);
    void clearReady();
    bool waitFor(std::chrono::milliseconds duration);

    std::unique_ptr<UpdateHost> m_host;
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
