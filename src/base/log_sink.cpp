/*
 * Routes a record to the installed sink or, with none, to standard error, where records below
 * Warning are dropped. The sink pointer is atomic, and stream writers share one mutex.
 */
#include "base/log_sink.h"

#include <QByteArray>

#include <atomic>
#include <mutex>

namespace qo::log {

namespace {
std::atomic<Sink> g_sink{nullptr};
std::mutex g_streamMutex;
} // namespace

void set_sink(Sink sink) { g_sink.store(sink); }

void write_to_sink(Level level, const char* file, int line, const QString& message, const QString& traceback)
{
    // Loaded once into a local, so that a sink cleared by another thread between the test and the
    // call cannot lead to a null call.
    if (const Sink sink = g_sink.load()) {
        sink(level, file, line, message, traceback);
        return;
    }
    if (level >= Level::Warning)
        write_stream(stderr, traceback.isEmpty() ? message : message + '\n' + traceback);
}

void write_stream(FILE* stream, const QString& text)
{
    const QByteArray bytes = text.toUtf8() + '\n';
    std::lock_guard lock(g_streamMutex);
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stream);
    std::fflush(stream);
}

} // namespace qo::log
