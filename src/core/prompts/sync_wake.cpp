#include "core/prompts/sync_wake.h"

#include "core/prompts/store_binding.h"
#include "platform/platform.h"
#include "utils/logging.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <condition_variable>
#include <mutex>
#include <sys/stat.h>

namespace qo::prompts {

namespace {

std::mutex g_mutex;
std::condition_variable g_cv;
bool g_requested = false;

void touchWakeFile()
{
    QFile file(wake_file_path());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append) ||
        !file.setFileTime(QDateTime::currentDateTimeUtc(), QFileDevice::FileModificationTime))
        QO_LOG_WARNING(QStringLiteral("Prompt sync wake file could not be touched"));
}

} // namespace

void wake_sync()
{
    {
        std::lock_guard lock(g_mutex);
        g_requested = true;
    }
    g_cv.notify_all();
    // Only where the monitor runs is there anything to wake in other processes.
    if (!sync_runs_here())
        return;
    try {
        touchWakeFile();
    } catch (const std::exception&) {
        QO_LOG_WARNING(QStringLiteral("Prompt sync wake file could not be touched"));
    }
}

bool sync_runs_here()
{
    if (platform::current().isPackaged())
        return true;
    return qEnvironmentVariable("QUILLORBIT_DEV_PROMPT_SYNC") == QLatin1String("1");
}

bool wake_requested()
{
    std::lock_guard lock(g_mutex);
    return g_requested;
}

void clear_wake_request()
{
    std::lock_guard lock(g_mutex);
    g_requested = false;
}

bool wait_for_wake(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(g_mutex);
    return g_cv.wait_for(lock, timeout, [] { return g_requested; });
}

QString wake_file_path() { return QDir(identity_root()).filePath(QStringLiteral("wake")); }

qint64 wake_file_time_ns()
{
    struct stat st {};
    if (::stat(QFile::encodeName(wake_file_path()).constData(), &st) != 0)
        return 0;
    return qint64(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

} // namespace qo::prompts
