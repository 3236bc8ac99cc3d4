/*
 * Starts a window program as a child process, waits a short grace time for it to fail, and puts a
 * failure into words for the user. open_window_process throws an early failure as
 * WindowStartError; a later one reaches onEndedWithError from a detached thread that also reaps
 * the child.
 */
#include "utils/window_start.h"

#include "utils/settings.h"

#include <csignal>
#include <memory>
#include <thread>

namespace qo::window_start {

QString failure_message(const QString& window, platform::WindowStart outcome)
{
    switch (outcome) {
    case platform::WindowStart::Running:
        return {};
    case platform::WindowStart::FailedToStart:
        return QString::fromUtf8(NOT_STARTED).arg(window);
    case platform::WindowStart::EndedAtStart:
    case platform::WindowStart::EndedWithError:
        break;
    }
    // Looked up when the failure is told, so the words name the problem in force at that moment.
    const std::optional<settings::ConfigProblem> problem = settings::config_problem();
    const char* opening = outcome == platform::WindowStart::EndedAtStart ? ENDED_AT_START : ENDED_WITH_ERROR;
    return QString::fromUtf8(opening).arg(window) + QLatin1Char(' ')
           + (problem ? problem->message() : QString::fromUtf8(ENDED_AT_START_HINT));
}

bool ended_with_error(int status)
{
    // SIGTERM is 15, so status 143 is a stop from outside; 139, from SIGSEGV (11), is a failure.
    return status != 0 && status != 128 + SIGTERM && status != 128 + SIGKILL && status != 128 + SIGHUP
           && status != 128 + SIGINT;
}

qint64 open_window_process(const QString& window, const QString& program, const QStringList& arguments,
                           const std::function<void(qint64)>& onStarted,
                           const std::function<void(const QString&)>& onEndedWithError,
                           const QString& workingDirectory, int graceMs)
{
    platform::ChildProcess::Options options;
    options.program = program;
    options.arguments = arguments;
    options.workingDirectory = workingDirectory;
    std::shared_ptr<platform::ChildProcess> child;
    try {
        child = std::make_shared<platform::ChildProcess>(options);
    } catch (const OsError&) {
        throw WindowStartError(failure_message(window, platform::WindowStart::FailedToStart));
    }
    const qint64 pid = child->pid();
    // Called before the wait, so the caller also learns the pid of a process that then fails.
    if (onStarted)
        onStarted(pid);
    // Its own child, so that its status tells a window closed at once by
    // the clinician (0) from one that failed before it could show.
    if (child->wait(graceMs)) {
        const int code = child->exit_code().value_or(0);
        if (code == 127) // the program could not be run
            throw WindowStartError(failure_message(window, platform::WindowStart::FailedToStart));
        // Within the grace time a stop by signal counts as a failure too; ended_with_error applies
        // to the later end.
        if (code != 0)
            throw WindowStartError(failure_message(window, platform::WindowStart::EndedAtStart));
        return pid;
    }
    // It runs on past this start; it is reaped when it ends, never stopped from here.
    std::thread([child, window, onEndedWithError] {
        // The captured shared_ptr keeps the child object alive after this function returns; a wait
        // that runs out simply starts again.
        while (!child->wait(60000)) {
        }
        const int code = child->exit_code().value_or(0);
        if (onEndedWithError && ended_with_error(code))
            onEndedWithError(failure_message(window, platform::WindowStart::EndedWithError));
    }).detach();
    return pid;
}

} // namespace qo::window_start
