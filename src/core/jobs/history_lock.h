#pragma once
// history_lock(): the one lock behind every write of the extraction history and
// the job store. Re-entrant within a process; the outermost holder also holds
// a lock file in the user data directory, so that two processes never write
// the logs at the same time (and a process killed while holding it releases
// it: the next locker sees the dead owner and takes over).

#include <QString>
#include <memory>
#include <mutex>

class QLockFile;

namespace qo::jobs {

class HistoryLock {
public:
    static HistoryLock& instance();

    void lock();
    void unlock();
    bool try_lock();

    // The cross-process lock file.
    static QString lock_file_path();

    HistoryLock(const HistoryLock&) = delete;
    HistoryLock& operator=(const HistoryLock&) = delete;

private:
    HistoryLock();
    ~HistoryLock();
    void acquireFile();
    void releaseFile();

    std::recursive_mutex m_mutex;
    int m_depth = 0;
    // How long the outermost lock waits for another process before it goes
    // on without the file lock (logged).
    static constexpr int kFileWaitMs = 30000;
    std::unique_ptr<QLockFile> m_file;
};

using HistoryLocker = std::unique_lock<HistoryLock>;

inline HistoryLock& history_lock() { return HistoryLock::instance(); }

} // namespace qo::jobs
