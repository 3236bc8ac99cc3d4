/*
 * Appends timestamped markers to one log file and hands the file's descriptor to the platform's
 * crash handler, so both write to the same place. enable_fault_handler has to come first: it sets
 * the shared path and file, and without a path markers are dropped. Once close_fatal_log has run,
 * each marker reopens the path for itself. Escaped exceptions reach the log on two ways: the
 * terminate hook writes a marker and aborts, while run_thread_guarded writes one and lets the
 * thread go on.
 */
#include "utils/fatal_log.h"

#include "platform/process_control.h"
#include "base/durable_file.h"
#include "base/errors.h"
#include "utils/logging.h"
#include "utils/paths.h"
#include "utils/storage_policy.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

namespace qo::fatal {

namespace {

// Keeps the parts of one marker together. The crash handler writes without it:
// it runs when the process is dying.
std::mutex g_lock;
QString g_path;
// Null before the set-up and after closing. The crash handler holds this file's raw descriptor, so
// it has to be removed before the file is closed or replaced.
std::unique_ptr<QFile> g_file;

// Each thread has its own copy, so no lock is needed. Empty until set_current_thread_name runs on
// that thread.
thread_local QString t_threadName;

bool openForAppend(QFile& file)
{
    // The stacks may name content: owner-only whatever the umask.
    try {
        durable::make_own_file(file.fileName());
    } catch (const std::exception&) {
    }
    // Unbuffered: marker text and the stacks written straight to the
    // descriptor stay in order.
    return file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered);
}

void writeTimestampedLine(QFile& out, QString line)
{
    // Drops one trailing carriage return. An empty message still gives a line, holding the
    // timestamp alone.
    if (line.endsWith(QLatin1Char('\r')))
        line.chop(1);
    QString text = QLatin1Char('[') + QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) +
                   QLatin1Char(']');
    if (!line.isEmpty())
        text += QLatin1Char(' ') + line;
    text += QLatin1Char('\n');
    out.write(text.toUtf8());
    out.flush();
}

// Runs while an exception may still be active and must not return. Whatever fails while recording
// is swallowed, so that the abort at the end is still reached.
[[noreturn]] void onTerminate()
{
    // The first thread to arrive does the recording. A second one, or a terminate raised while
    // recording, aborts at once instead of recursing.
    static std::atomic<bool> entered{false};
    if (entered.exchange(true))
        std::abort();
    try {
        const QString type = log::current_exception_type_name();
        const QString traceback = log::describe_current_exception();
        const bool mainThread = platform::processControl().isMainThread();
        const QString marker = mainThread ? QStringLiteral("Unhandled exception: ") +
                                                (type.isEmpty() ? QStringLiteral("std::terminate") : type)
                                          : QStringLiteral("Unhandled thread exception in ") + current_thread_name();
        write_fatal_log_marker(marker, traceback.isEmpty() ? std::nullopt : std::optional<QString>(traceback));
        QO_LOG_EXCEPTION(mainThread ? QStringLiteral("Unhandled exception") : marker, traceback);
    } catch (...) {
    }
    // The crash handler records every thread's stack on the way out.
    std::abort();
}

} // namespace

QString enable_fault_handler(const QString& path)
{
    const QString target =
        path.isEmpty() ? QDir(QDir(paths::get_base_dir()).filePath(QStringLiteral("logs")))
                             .filePath(QString::fromLatin1(FATAL_LOG_FILENAME))
                       : path;
    if (!QDir().mkpath(QFileInfo(target).absolutePath()))
        throw OsError(QStringLiteral("로그 폴더를 만들 수 없습니다: %1").arg(QFileInfo(target).absolutePath()));
    // Opened into a local before the globals are touched, so a failure here leaves an earlier log
    // and its handler working.
    auto file = std::make_unique<QFile>(target);
    if (!openForAppend(*file))
        throw OsError(QStringLiteral("충돌 기록 파일을 열 수 없습니다: %1 (%2)").arg(target, file->errorString()));
    {
        std::lock_guard lock(g_lock);
        // The old handler goes first: assigning g_file closes the previous file, and the handler
        // would be left with a dead descriptor.
        if (g_file)
            platform::processControl().removeCrashHandler();
        g_file = std::move(file);
        g_path = target;
        if (!platform::processControl().installCrashHandler(g_file->handle()))
            throw OsError(QStringLiteral("충돌 처리기를 설치할 수 없습니다."));
    }
    QO_LOG_INFO(QStringLiteral("Fault handler enabled. Crash log: ") + target);
    // Outside the locked block above, because this call takes g_lock itself and the mutex is not
    // recursive.
    write_fatal_log_marker(QStringLiteral("Fault handler enabled"));
    return target;
}

void write_fatal_log_marker(const QString& message, const std::optional<QString>& traceback, bool dumpThreads)
{
    try {
        QString text = message;
        std::optional<QString> trace = traceback;
        // Checked for each marker rather than once at set-up, so a change of the policy applies
        // from the next marker on.
        if (!storage::storage_allowed()) {
            text = QString::fromLatin1(CONTENT_OMITTED_MARKER);
            trace.reset();
        }
        std::lock_guard lock(g_lock);
        QFile* out = g_file.get();
        std::unique_ptr<QFile> ownFile;
        if (!out) {
            if (g_path.isEmpty())
                return;
            // The log was closed but its path is known. This file closes itself at the end of the
            // call and g_file stays null.
            ownFile = std::make_unique<QFile>(g_path);
            if (!openForAppend(*ownFile))
                return;
            out = ownFile.get();
        }
        writeTimestampedLine(*out, text);
        if (trace && !trace->isEmpty()) {
            QString block = *trace;
            // Ends the traceback with a line break, so that the stacks or the next marker start on
            // a line of their own.
            if (!block.endsWith(QLatin1Char('\n')))
                block += QLatin1Char('\n');
            out->write(block.toUtf8());
        }
        if (dumpThreads) {
            try {
                platform::processControl().dumpAllThreads(out->handle());
            } catch (...) {
            }
        }
        out->flush();
    } catch (...) {
        // A marker never fails its caller.
    }
}

void close_fatal_log()
{
    std::lock_guard lock(g_lock);
    if (!g_file)
        return;
    // Removed before the close, while the descriptor it writes to is still valid.
    platform::processControl().removeCrashHandler();
    g_file->close();
    g_file.reset();
}

QString fatal_log_path()
{
    std::lock_guard lock(g_lock);
    return g_path;
}

void install_exception_hooks() { std::set_terminate(onTerminate); }

void set_current_thread_name(const QString& name)
{
    t_threadName = name;
    platform::processControl().setCurrentThreadName(name);
}

QString current_thread_name()
{
    if (!t_threadName.isEmpty())
        return t_threadName;
    // Second choice: the object name of the Qt thread. The platform's name is asked for last.
    if (QThread* thread = QThread::currentThread(); thread && !thread->objectName().isEmpty())
        return thread->objectName();
    return platform::processControl().currentThreadName();
}

void run_thread_guarded(const QString& name, const std::function<void()>& body)
{
    set_current_thread_name(name);
    try {
        body();
    } catch (...) {
        const QString marker = QStringLiteral("Unhandled thread exception in ") + name;
        // Has to be read inside the catch block, as the exception is current only there.
        const QString traceback = log::describe_current_exception();
        write_fatal_log_marker(marker, traceback, true);
        QO_LOG_EXCEPTION(marker, traceback);
    }
}

} // namespace qo::fatal
