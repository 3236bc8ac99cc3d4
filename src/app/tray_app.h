#pragma once
// The tray process's resident services, brought up after the working
// directory is set and taken down before the exit clean-up: the global
// hotkeys with their ordered worker and config watcher, the tray icon with
// its menu, and the start-up notification. One per process.

#include "core/tray/tray_menu_handlers.h"
#include "utils/json.h"
#include "utils/settings_writer.h"

#include <QString>
#include <memory>
#include <optional>

namespace qo::platform {
class HotkeyBackend;
}
namespace qo::hotkeys {
class GlobalHotkeys;
class ConfigHotkeyWatcher;
} // namespace qo::hotkeys
namespace qo::settings {
class ConfigWatch;
}
namespace qo::ui::tray {
class TrayIcon;
}
namespace qo::inbox {
class CommandInbox;
}
namespace qo::hub {
class HubRuntime;
}
namespace qo::prompts {
class PromptSyncMonitor;
}
namespace qo::capture {
class ThreadTimers;
class MultiCaptureMode;
class BadgeLauncher;
class OverlayPrewarmPool;
} // namespace qo::capture
namespace qo::updates {
class UpdateMonitor;
}

namespace qo::app {

class TrayHubApp;
class TrayHubAdapter;

// The multi-capture inactivity limit before the settings are read.
inline constexpr int DEFAULT_MULTI_TIMEOUT_SECONDS = 300;

class TrayApp {
public:
    TrayApp();
    ~TrayApp();
    TrayApp(const TrayApp&) = delete;
    TrayApp& operator=(const TrayApp&) = delete;

    // The running tray's services, else null.
    static TrayApp* instance();

    // The start-up after the working directory, in order. A failing feature
    // is logged and left out; the start goes on.
    void start();

    // The quit action (the menu's "종료", the hub's quit command): stops the
    // hotkeys and ends the tray loop; the exit clean-up follows in main.
    void on_quit();
    // The quit action from any thread: on_quit runs on the main thread.
    void request_quit();
    // "환자별 저장 검토" from any thread: the menu's opening runs on the main thread.
    void open_review_dashboard();
    // Applies hotkeys edited in config.yaml (nothing without hotkeys).
    void apply_config_hotkey_changes();
    // True once on_quit ran (its banner is then already logged).
    bool quit_requested() const { return m_quitRequested; }

    // Redraws the tray from any thread (refresh_tray). False before the
    // icon exists or when the redraw failed.
    bool refresh_tray();

    // Stops the config watcher, the hotkeys, the hotkey worker, the action
    // threads and the background notices, each within a time limit, then
    // removes the icon. False when some thread was still running.
    bool stop_services();

    const hotkeys::GlobalHotkeys* hotkeys() const { return m_hotkeys.get(); }
    // The dictation window saved its preferences: register its hotkey again.
    void reload_speech_hotkey();
    ui::tray::TrayIcon* tray_icon() const { return m_icon.get(); }
    int multi_timeout_seconds() const { return m_multiTimeoutSeconds; }
    // The hub runtime once it runs, else null.
    hub::HubRuntime* hub() const { return m_hub.get(); }
    // The update monitor once it runs, else null.
    updates::UpdateMonitor* updates() const { return m_updates.get(); }

    // Ends the tray at once for the new release (main thread): the hub,
    // the monitor, the hotkeys, the PID file and the icon go, then the
    // process ends with status 0 without the normal exit handlers.
    [[noreturn]] void shutdown_for_update();

private:
    class HandlerHost;
    class Menu;
    void setupHotkeys(const settings::Settings& config);
    void setupTrayIcon();
    void showStartupNotification();
    void tellConfigProblem();
    void startCommandInbox();
    void startHub();
    void closeHub();
    void startPromptSync();
    void startOverlayPool();
    void startMultiCapture();
    void stopCaptureChildren();
    void startUpdateMonitor();

    // What the capture road asks of this tray.
    class TrayCaptureHost;

    // The process's one watch of config.yaml (made on the main thread at start).
    std::unique_ptr<settings::ConfigWatch> m_configWatch;
    // The unreadable config.yaml last told to the clinician (none: it reads).
    std::optional<settings::ConfigProblem> m_toldConfigProblem;
    std::unique_ptr<platform::HotkeyBackend> m_backend;
    std::unique_ptr<hotkeys::GlobalHotkeys> m_hotkeys;
    std::unique_ptr<hotkeys::ConfigHotkeyWatcher> m_watcher;
    std::unique_ptr<tray::TrayMenuHandlers> m_handlers;
    std::unique_ptr<ui::tray::TrayIcon> m_icon;
    std::unique_ptr<inbox::CommandInbox> m_inbox;
    std::unique_ptr<TrayHubApp> m_hubApp;
    std::unique_ptr<hub::HubRuntime> m_hub;
    std::unique_ptr<TrayHubAdapter> m_hubAdapter;
    std::unique_ptr<prompts::PromptSyncMonitor> m_promptSync;
    std::unique_ptr<capture::OverlayPrewarmPool> m_overlayPool;
    std::unique_ptr<capture::BadgeLauncher> m_badges;
    std::unique_ptr<capture::ThreadTimers> m_multiTimers;
    std::unique_ptr<capture::MultiCaptureMode> m_multi;
    std::unique_ptr<TrayCaptureHost> m_captureHost;
    std::unique_ptr<updates::UpdateMonitor> m_updates;
    int m_multiTimeoutSeconds = DEFAULT_MULTI_TIMEOUT_SECONDS;
    bool m_quitRequested = false;
    bool m_stopped = false;
};

// Redraws the tray's icon and menu from any thread; false without a tray.
bool refresh_tray();

// The start-up notification's text: the hotkeys the listener really holds,
// each unreadable chord that was left out, and the menu hint when a tray
// host shows the icon.
QString startup_notification_text(const hotkeys::GlobalHotkeys* registry, bool trayHostPresent);

// The short notification the tray shows for its own events.
void notify_short(const QString& title, const QString& message);

} // namespace qo::app
