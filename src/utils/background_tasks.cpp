/*
 * Runs tasks on detached threads and tracks them by a count, since there is no handle left to
 * join. g_running and g_stopping, both guarded by g_mutex, carry the coordination, and sleepers
 * and waiters share g_cv to watch them.
 */
#include "utils/background_tasks.h"

#include "base/errors.h"
#include "utils/logging.h"

#include <chrono>
#include <cstdlib>
#include <cxxabi.h>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <typeinfo>

#include <pthread.h>

namespace qo::background {

namespace {

std::mutex g_mutex;
std::condition_variable g_cv;
int g_running = 0;
bool g_stopping = false;

} // namespace

void run(const QString& name, std::function<void()> fn)
{
    {
        std::lock_guard lock(g_mutex);
        // Counted before the thread starts, so a shutdown() right after run() already waits for
        // this task.
        ++g_running;
    }
    // Linux refuses a longer thread name outright instead of shortening it.
    const QByteArray threadName = name.toUtf8().left(15);
    std::thread([threadName, name, fn = std::move(fn)] {
        ::pthread_setname_np(::pthread_self(), threadName.constData());
        try {
            fn();
        } catch (const std::exception& e) {
            QO_LOG_ERROR(QStringLiteral("Unhandled thread exception in ") + name + QStringLiteral(": ")
                         + exception_type(e));
        } catch (...) {
            QO_LOG_ERROR(QStringLiteral("Unhandled thread exception in ") + name);
        }
        std::lock_guard lock(g_mutex);
        --g_running;
        // Sleepers wait on the same variable, so waking a single thread could miss the one waiting
        // for the count.
        g_cv.notify_all();
    }).detach();
}

bool sleep_for(int ms)
{
    std::unique_lock lock(g_mutex);
    if (ms <= 0)
        return !g_stopping;
    // The predicate makes a sleeper ignore the wake-ups of ending tasks. With 5000 ms and a
    // shutdown() after 200, this returns false at about 200.
    return !g_cv.wait_for(lock, std::chrono::milliseconds(ms), [] { return g_stopping; });
}

bool stopping()
{
    std::lock_guard lock(g_mutex);
    return g_stopping;
}

bool shutdown(int timeoutMs)
{
    std::unique_lock lock(g_mutex);
    g_stopping = true;
    g_cv.notify_all();
    return g_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [] { return g_running == 0; });
}

bool wait_idle(int timeoutMs)
{
    std::unique_lock lock(g_mutex);
    return g_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [] { return g_running == 0; });
}

int running()
{
    std::lock_guard lock(g_mutex);
    return g_running;
}

QString exception_type(const std::exception& e)
{
    if (const auto* error = dynamic_cast<const Error*>(&e))
        return QString::fromLatin1(error->typeName());
    int status = 0;
    // The demangled name is allocated with malloc, so it is copied into the QString before being
    // freed.
    char* readable = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    const QString name = QString::fromLatin1(status == 0 && readable ? readable : typeid(e).name());
    std::free(readable);
    return name;
}

void reset_for_tests()
{
    std::lock_guard lock(g_mutex);
    g_stopping = false;
}

} // namespace qo::background
