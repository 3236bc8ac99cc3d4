/*
 * Turns a badge request into a child process of the tray. A request from any thread is queued to
 * the launcher's own thread, where launch ends the previous child, writes a line to the badge log
 * and starts the next one with its output going to the same log. The child handle and the shutdown
 * flag are used without a lock and belong to that thread; only the last process id is shared,
 * under a mutex.
 */
#include "core/capture/multi_badge.h"

#include "base/durable_file.h"
#include "platform/process_control.h"
#include "utils/background_tasks.h"
#include "utils/logging.h"
#include "utils/settings.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QProcess>

#include <unistd.h>

namespace qo::capture {

QString multi_badge_backend()
{
    try {
        return settings::load_config().multi_badge_backend();
    } catch (const std::exception&) {
        return QString::fromLatin1(BADGE_BACKEND_TOAST);
    }
}

QStringList badge_arguments(const BadgeRequest& request)
{
    QStringList arguments{QStringLiteral("--internal-multi-badge"), QStringLiteral("--state"), request.state,
                          QStringLiteral("--count"), QString::number(request.count)};
    if (request.rect) {
        const CaptureRect& r = *request.rect;
        // Value and flag form one argument, so a region that starts with a minus, such as
        // -1920,0,400,300, cannot be read as another option.
        arguments << QStringLiteral("--anchor=%1,%2,%3,%4").arg(r[0]).arg(r[1]).arg(r[2]).arg(r[3]);
    }
    if (!request.document_name.isEmpty())
        arguments << QStringLiteral("--document-name") << request.document_name;
    return arguments;
}

// An empty program means this executable, whose path is asked from QCoreApplication, so the
// application object must exist first.
BadgeLauncher::BadgeLauncher(QString logsDir, QString program, QStringList leading)
    : m_logsDir(std::move(logsDir))
    , m_program(program.isEmpty() ? QCoreApplication::applicationFilePath() : std::move(program))
    , m_leading(std::move(leading))
{
}

BadgeLauncher::~BadgeLauncher() { shutdown(); }

// The request is copied into a queued call, so the launch waits for the event loop of the
// launcher's thread. With the launcher as context, Qt drops a call still queued when it is
// destroyed.
void BadgeLauncher::show_async(const BadgeRequest& request)
{
    QMetaObject::invokeMethod(this, [this, request] { launch(request); }, Qt::QueuedConnection);
}

qint64 BadgeLauncher::last_pid() const
{
    std::lock_guard lock(m_pidMutex);
    return m_lastPid;
}

// The flag is not reset: a launch still in the queue finds it set and returns, so no badge appears
// after the last one was ended.
void BadgeLauncher::shutdown()
{
    m_shutdown = true;
    endLast();
}

// Asks the child to end, then kills it after one second. This blocks the calling thread for up to
// about two seconds if the child does not react.
void BadgeLauncher::endLast()
{
    if (!m_last)
        return;
    if (m_last->state() != QProcess::NotRunning) {
        m_last->terminate();
        if (!m_last->waitForFinished(1000)) {
            m_last->kill();
            m_last->waitForFinished(1000);
        }
    }
    m_last.reset();
}

void BadgeLauncher::launch(const BadgeRequest& request)
{
    if (m_shutdown)
        return;
    try {
        // One badge at a time.
        endLast();

        const QString logPath = QDir(m_logsDir).filePath(QStringLiteral("badge.log"));
        durable::make_folder(m_logsDir);
        const int fd = durable::open_for_append(logPath, durable::Place{{}, true});
        const QByteArray line = QStringLiteral("[%1] launch state=%2 count=%3 document=%4\n")
                                    .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
                                         request.state, QString::number(request.count), request.document_name)
                                    .toUtf8();
        try {
            durable::append_all(fd, line, logPath);
        } catch (...) {
            ::close(fd);
            // The descriptor is a plain int with no owner, so it is closed by hand on this path as
            // well as the normal one.
            throw;
        }
        ::close(fd);

        auto child = std::make_unique<QProcess>();
        child->setProgram(m_program);
        child->setArguments(m_leading + badge_arguments(request));
        child->setStandardInputFile(QProcess::nullDevice());
        child->setStandardOutputFile(logPath, QIODevice::Append);
        child->setStandardErrorFile(logPath, QIODevice::Append);
        platform::endWithParent(*child);
        child->start();
        // On this return the child is destroyed with its unique_ptr, and m_last stays empty, as
        // endLast left it.
        if (!child->waitForStarted(5000)) {
            QO_LOG_WARNING(QStringLiteral("Failed to launch multi-badge subprocess"));
            return;
        }
        {
            std::lock_guard lock(m_pidMutex);
            m_lastPid = child->processId();
        }
        QO_LOG_INFO(QStringLiteral("Multi-badge subprocess started (pid=%1)").arg(child->processId()));
        m_last = std::move(child);
    } catch (const std::exception& e) {
        QO_LOG_WARNING(QStringLiteral("Failed to launch multi-badge subprocess; exception=") +
                       background::exception_type(e));
    }
}

} // namespace qo::capture
