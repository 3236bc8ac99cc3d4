#include "core/account/member_lease.h"

#include "base/errors.h"
#include "utils/paths.h"

#include <QDir>
#include <QLockFile>

#include <chrono>
#include <memory>
#include <mutex>

namespace qo::account {

namespace {
std::recursive_timed_mutex g_processLock;
int g_depth = 0;                    // guarded by g_processLock
std::unique_ptr<QLockFile> g_file;  // held while g_depth > 0

const char* const kBusy = "Member authorization is already being refreshed";
} // namespace

QString LeaseLock::path() { return QDir(paths::get_user_data_dir()).filePath(QStringLiteral("member_lease.lock")); }

LeaseLock::LeaseLock(int timeoutMs)
{
    if (!g_processLock.try_lock_for(std::chrono::milliseconds(timeoutMs)))
        throw TimeoutError(kBusy);
    if (g_depth == 0) {
        QDir().mkpath(paths::get_user_data_dir());
        auto file = std::make_unique<QLockFile>(path());
        // A sign-out may hold the lock across a slow request: only a dead
        // holder makes the file stale, never its age.
        file->setStaleLockTime(0);
        if (!file->tryLock(timeoutMs)) {
            g_processLock.unlock();
            throw TimeoutError(kBusy);
        }
        g_file = std::move(file);
    }
    ++g_depth;
}

LeaseLock::~LeaseLock()
{
    if (--g_depth == 0) {
        g_file->unlock();
        g_file.reset();
    }
    g_processLock.unlock();
}

} // namespace qo::account
