#pragma once
// Applies hotkey changes in config.yaml while the tray runs, whoever wrote the
// file (the settings page, a hand edit): when the process's watch of the file
// says it changed, a thread "QuillorbitConfigWatch" runs the live reload.

#include <QMetaObject>
#include <condition_variable>
#include <functional>
#include <mutex>

class QThread;

namespace qo::settings {
class ConfigWatch;
}

namespace qo::hotkeys {

class GlobalHotkeys;

class ConfigHotkeyWatcher {
public:
    // `onReloaded(changed)` runs on the watcher's thread after each reload
    // (the tray refreshes its menu there); it must not touch widgets. The
    // watch must outlive this object and live on a thread with an event loop.
    ConfigHotkeyWatcher(GlobalHotkeys& hotkeys, settings::ConfigWatch& watch,
                        std::function<void(bool changed)> onReloaded = {});
    ~ConfigHotkeyWatcher();
    ConfigHotkeyWatcher(const ConfigHotkeyWatcher&) = delete;
    ConfigHotkeyWatcher& operator=(const ConfigHotkeyWatcher&) = delete;

    void start();
    void stop();

private:
    void run();

    GlobalHotkeys& m_hotkeys;
    settings::ConfigWatch& m_watch;
    std::function<void(bool)> m_onReloaded;
    QMetaObject::Connection m_connection;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_pending = false; // a change not reloaded yet (several come as one reload)
    bool m_stop = false;
    QThread* m_thread = nullptr;
};

} // namespace qo::hotkeys
