#include "core/hotkeys/config_hotkey_watcher.h"

#include "core/hotkeys/action_threads.h"
#include "core/hotkeys/global_hotkeys.h"
#include "utils/logging.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#include <chrono>
#include <sys/stat.h>

namespace qo::hotkeys {

ConfigHotkeyWatcher::ConfigHotkeyWatcher(GlobalHotkeys& hotkeys, QString configPath, int intervalMs,
                                         std::function<void(bool)> onReloaded)
    : m_hotkeys(hotkeys), m_path(std::move(configPath)), m_intervalMs(intervalMs), m_onReloaded(std::move(onReloaded))
{
}

ConfigHotkeyWatcher::~ConfigHotkeyWatcher()
{
    stop();
}

ConfigHotkeyWatcher::Signature ConfigHotkeyWatcher::read() const
{
    // stat() gives nanoseconds; writers replace the file whole, so two saves
    // within one clock tick of equal size are the only change missed.
    struct stat info {};
    Signature signature;
    if (::stat(QFile::encodeName(m_path).constData(), &info) != 0)
        return signature;
    signature.exists = true;
    signature.size = info.st_size;
    signature.modifiedNs = qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    return signature;
}

void ConfigHotkeyWatcher::start()
{
    std::lock_guard lock(m_mutex);
    if (m_thread)
        return;
    m_stop = false;
    // The starting state is taken here, so a change made right after start() is seen.
    const Signature initial = read();
    m_thread = QThread::create([this, initial] { run(initial); });
    m_thread->setObjectName(QStringLiteral("QuillorbitConfigWatch"));
    m_thread->start();
}

void ConfigHotkeyWatcher::stop()
{
    QThread* thread = nullptr;
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
        thread = m_thread;
        m_thread = nullptr;
        m_wake.notify_all();
    }
    if (!thread)
        return;
    if (thread->wait(QDeadlineTimer(10000)))
        delete thread;
    else
        QO_LOG_ERROR(QStringLiteral("Config watcher did not stop in time"));
}

void ConfigHotkeyWatcher::run(Signature last)
{
    for (;;) {
        {
            std::unique_lock lock(m_mutex);
            if (m_wake.wait_for(lock, std::chrono::milliseconds(m_intervalMs), [this] { return m_stop; }))
                return;
        }
        const Signature now = read();
        if (now == last)
            continue;
        last = now;
        bool changed = false;
        try {
            changed = m_hotkeys.apply_config_hotkey_changes();
            if (changed)
                QO_LOG_INFO(QStringLiteral("Hotkeys reloaded from config.yaml"));
        } catch (const std::exception& error) {
            QO_LOG_WARNING(QStringLiteral("Hotkey reload from config.yaml failed: ") + describe_exception(error));
            continue;
        }
        if (m_onReloaded) {
            try {
                m_onReloaded(changed);
            } catch (const std::exception& error) {
                QO_LOG_WARNING(QStringLiteral("After-reload step failed: ") + describe_exception(error));
            }
        }
    }
}

} // namespace qo::hotkeys
