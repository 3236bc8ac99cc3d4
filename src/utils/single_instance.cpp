/*
 * Keeps one tray running per base directory and records the running process in a PID file.
 * ensure_single_instance() takes the platform lock and parks it in a process-wide pointer, so the
 * lock lasts until release_single_instance_lock() or process exit. The PID file plays no part in
 * the locking: create_pid_file() remembers its path only after a successful write, and
 * cleanup_pid_file() acts on that remembered path. One mutex guards both pieces of state.
 */
#include "utils/single_instance.h"

#include "base/durable_file.h"

#include "platform/platform.h"
#include "platform/process_control.h"
#include "utils/app_identity.h"
#include "utils/logging.h"
#include "utils/paths.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>

#include <memory>
#include <mutex>

#include <unistd.h>

namespace qo::instance {

namespace {
std::mutex g_mutex;
std::unique_ptr<platform::InstanceLock> g_lock;
QString g_pidFile;
} // namespace

QString already_running_title() { return QStringLiteral("Quillorbit - 이미 실행 중"); }

QString already_running_text()
{
    return QStringLiteral("Quillorbit가 이미 실행 중입니다.\n\n시스템 트레이(메뉴 막대) 아이콘을 확인하세요.");
}

bool acquire_single_instance_lock(const QString& baseDir)
{
    // Taken before the mutex, so an exception from opening the lock file leaves g_lock as it was.
    // A null result means the lock was refused.
    std::unique_ptr<platform::InstanceLock> lock = platform::processControl().tryLockInstance(baseDir);
    if (!lock)
        return false;
    std::lock_guard guard(g_mutex);
    g_lock = std::move(lock);
    return true;
}

bool single_instance_lock_held(const QString& baseDir)
{
    try {
        return platform::processControl().instanceLockHeld(baseDir);
    } catch (...) {
        // A failed probe reads as "not held", so false does not prove that no other process has
        // the lock.
        return false;
    }
}

void release_single_instance_lock()
{
    std::unique_ptr<platform::InstanceLock> lock;
    {
        std::lock_guard guard(g_mutex);
        // Swapping empties g_lock under the mutex, while the lock object itself is destroyed after
        // the mutex is free. single_instance_lock_owned() therefore turns false slightly before
        // the lock is really given up.
        lock.swap(g_lock);
    }
    try {
        lock.reset();
    } catch (...) {
    }
}

bool single_instance_lock_owned()
{
    std::lock_guard guard(g_mutex);
    return g_lock != nullptr;
}

bool ensure_single_instance(const MessageBox& showMessageBox)
{
    if (!acquire_single_instance_lock(paths::get_base_dir())) {
        QO_LOG_WARNING(QString::fromLatin1(ALREADY_RUNNING_LOG));
        if (showMessageBox)
            showMessageBox(already_running_title(), already_running_text());
        return false;
    }
    QO_LOG_INFO(QStringLiteral("Single instance lock acquired successfully"));
    return true;
}

bool create_pid_file()
{
    try {
        const QString path = QDir(paths::get_base_dir()).filePath(QString::fromLatin1(identity::PID_FILENAME));
        const QString newline = platform::current().lineEnding();
        // Falls back to getpid() when no QCoreApplication exists yet, so the file can be written
        // early in startup.
        const qint64 pid = QCoreApplication::instance() ? QCoreApplication::applicationPid() : ::getpid();
        const QString text = QStringLiteral("PID: ") + QString::number(pid) + newline + QStringLiteral("Started: ") +
                             QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + newline +
                             QStringLiteral("Version: ") + identity::appVersion() + newline;
        try {
            durable::write_file(path, text.toUtf8(), durable::Place{{}, true});
        } catch (const std::exception& e) {
            QO_LOG_ERROR(QStringLiteral("Failed to create PID file: ") + QString::fromUtf8(e.what()));
            return false;
        }
        {
            std::lock_guard guard(g_mutex);
            // Set only once the file is on disk: after a failed first write the path stays empty
            // and cleanup_pid_file() has nothing to remove.
            g_pidFile = path;
        }
        QO_LOG_INFO(QStringLiteral("PID file created: ") + path + QStringLiteral(" (PID: ") + QString::number(pid) +
                    QStringLiteral(")"));
        return true;
    } catch (const std::exception& e) {
        QO_LOG_ERROR(QStringLiteral("Failed to create PID file: ") + QString::fromUtf8(e.what()));
        return false;
    }
}

void cleanup_pid_file()
{
    QString path;
    {
        std::lock_guard guard(g_mutex);
        // Copied so that the file work and logging below run without the mutex. g_pidFile is not
        // cleared, so a second call normally ends at the exists() check.
        path = g_pidFile;
    }
    if (path.isEmpty() || !QFile::exists(path))
        return;
    QFile file(path);
    if (file.remove())
        QO_LOG_INFO(QStringLiteral("PID file removed: ") + path);
    else
        QO_LOG_ERROR(QStringLiteral("Failed to remove PID file: ") + file.errorString());
}

QString pid_file_path()
{
    std::lock_guard guard(g_mutex);
    return g_pidFile;
}

} // namespace qo::instance
