#include "core/jobs/history_lock.h"

#include "utils/logging.h"
#include "utils/paths.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QLockFile>
#include <QThread>
#include <atomic>

namespace qo::jobs {

HistoryLock::HistoryLock() = default;
HistoryLock::~HistoryLock() = default;

HistoryLock& HistoryLock::instance()
{
    // Never destroyed: threads may still take it while statics are torn down.
    static HistoryLock* lock = new HistoryLock();
    return *lock;
}

QString HistoryLock::lock_file_path()
{
    return QDir(paths::get_user_data_dir()).filePath(QStringLiteral("history.lock"));
}

void HistoryLock::lock()
{
    m_mutex.lock();
    if (m_depth++ == 0)
        acquireFile();
}

bool HistoryLock::try_lock()
{
    if (!m_mutex.try_lock())
        return false;
    if (m_depth++ == 0)
        acquireFile();
    return true;
}

void HistoryLock::unlock()
{
    if (--m_depth == 0)
        releaseFile();
    m_mutex.unlock();
}

void HistoryLock::acquireFile()
{
    QString path;
    try {
        path = lock_file_path();
    } catch (const std::exception&) {
        return;
    }
    QDir().mkpath(QFileInfo(path).path());
    auto file = std::make_unique<QLockFile>(path);
    // A dead owner makes the file stale at once. A file left empty (its owner
    // died between creating and filling it) names no owner and goes stale by
    // age; a live owner keeps its native lock on the file, so a long rewrite
    // of a big log is never taken over however old the file is.
    file->setStaleLockTime(5000);
    // Short polls instead of QLockFile's growing back-off, so a waiting
    // process is not starved by a busy one.
    QDeadlineTimer deadline(kFileWaitMs);
    int pause = 1;
    while (!file->tryLock(0)) {
        if (file->error() != QLockFile::LockFailedError || deadline.hasExpired()) {
            // Said once: an unwritable user data folder would otherwise repeat it for every job change.
            static std::atomic_bool warned{false};
            if (!warned.exchange(true))
                QO_LOG_WARNING(QStringLiteral("History lock file unavailable; continuing with the in-process lock only: %1")
                                   .arg(path));
            return;
        }
        QThread::msleep(pause);
        pause = std::min(pause * 2, 20);
    }
    m_file = std::move(file);
}

void HistoryLock::releaseFile()
{
    if (m_file) {
        m_file->unlock();
        m_file.reset();
    }
}

} // namespace qo::jobs
