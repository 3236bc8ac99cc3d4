#pragma once
// Applies hotkey changes in config.yaml while the tray runs, whoever wrote the
// file (the settings page, a hand edit): a thread "QuillorbitConfigWatch"
// checks the file's size and modification time and runs the live reload when
// they change.

#include <QString>
#include <condition_variable>
#include <functional>
#include <mutex>

class QThread;

namespace qo::hotkeys {

class GlobalHotkeys;

class ConfigHotkeyWatcher {
public:
    // `onReloaded(changed)` runs on the watcher's thread after each reload
    // (the tray refreshes its menu there); it must not touch widgets.
    ConfigHotkeyWatcher(GlobalHotkeys& hotkeys, QString configPath, int intervalMs = 1000,
                        std::function<void(bool changed)> onReloaded = {});
    ~ConfigHotkeyWatcher();
    ConfigHotkeyWatcher(const ConfigHotkeyWatcher&) = delete;
    ConfigHotkeyWatcher& operator=(const ConfigHotkeyWatcher&) = delete;

    void start();
    void stop();

private:
    struct Signature {
        bool exists = false;
        qint64 size = 0;
        qint64 modifiedNs = 0;
        bool operator==(const Signature&) const = default;
    };
    Signature read() const;
    void run(Signature last);

    GlobalHotkeys& m_hotkeys;
    QString m_path;
    int m_intervalMs;
    std::function<void(bool)> m_onReloaded;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    QThread* m_thread = nullptr;
};

} // namespace qo::hotkeys
