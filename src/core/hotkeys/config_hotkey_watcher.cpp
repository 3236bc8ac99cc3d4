/*
 * Turns change signals of the config file into hotkey reloads on a dedicated thread. The signal
 * handler only raises m_pending and wakes run(), which lowers the flag, applies the changes and
 * then calls the callback. m_mutex guards both flags and the thread pointer, and is not held
 * during the reload, so a signal never waits for one.
 */
#include "core/hotkeys/config_hotkey_watcher.h"

#include "core/hotkeys/action_threads.h"
#include "core/hotkeys/global_hotkeys.h"
#include "utils/config_watch.h"
#include "utils/logging.h"

#include <QDeadlineTimer>
#include <QThread>

namespace qo::hotkeys {

ConfigHotkeyWatcher::ConfigHotkeyWatcher(GlobalHotkeys& hotkeys, settings::ConfigWatch& watch,
                                         std::function<void(bool)> onReloaded)
    : m_hotkeys(hotkeys), m_watch(watch), m_onReloaded(std::move(onReloaded))
{
}

ConfigHotkeyWatcher::~ConfigHotkeyWatcher()
{
    stop();
}

void ConfigHotkeyWatcher::start()
{
    std::lock_guard lock(m_mutex);
    if (m_thread)
        return;
    m_stop = false;
    m_pending = false;
    // The reload reads files and registers with the system: it runs on the
    // watcher's own thread, not on the thread the watch signals on.
    m_connection = QObject::connect(&m_watch, &settings::ConfigWatch::changed, [this] {
        std::lock_guard guard(m_mutex);
        m_pending = true;
        m_wake.notify_all();
    });
    m_thread = QThread::create([this] { run(); });
    m_thread->setObjectName(QStringLiteral("QuillorbitConfigWatch"));
    m_thread->start();
}

void ConfigHotkeyWatcher::stop()
{
    QThread* thread = nullptr;
    {
        std::lock_guard lock(m_mutex);
        QObject::disconnect(m_connection);
        m_stop = true;
        thread = m_thread;
        // Taken out under the lock, so a second stop(), such as the destructor's after an explicit
        // one, finds null and returns. The wait below happens without the lock, because run()
        // needs it to see m_stop.
        m_thread = nullptr;
        m_wake.notify_all();
    }
    if (!thread)
        return;
    // Deleted only once it has ended, since destroying a running QThread ends the process.
    if (thread->wait(QDeadlineTimer(10000)))
        delete thread;
    else
        QO_LOG_ERROR(QStringLiteral("Config watcher did not stop in time"));
}

void ConfigHotkeyWatcher::run()
{
    for (;;) {
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stop || m_pending; });
            if (m_stop)
                return;
            // Lowered before the reload starts: a change arriving meanwhile raises it again and
            // gets its own pass. Three signals during one reload lead to one more reload.
            m_pending = false;
        }
        bool changed = false;
        try {
            changed = m_hotkeys.apply_config_hotkey_changes();
            if (changed)
                QO_LOG_INFO(QStringLiteral("Hotkeys reloaded from config.yaml"));
        } catch (const std::exception& error) {
            QO_LOG_WARNING(QStringLiteral("Hotkey reload from config.yaml failed: ") + describe_exception(error));
            // A failed reload skips the callback but keeps the thread alive for the next change.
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
