#include "utils/window_start.h"

#include "utils/settings.h"

namespace qo::window_start {

QString failure_message(const QString& window, platform::WindowStart outcome)
{
    switch (outcome) {
    case platform::WindowStart::Running:
        return {};
    case platform::WindowStart::FailedToStart:
        return QString::fromUtf8(NOT_STARTED).arg(window);
    case platform::WindowStart::EndedAtStart:
        break;
    }
    const std::optional<settings::ConfigProblem> problem = settings::config_problem();
    return QString::fromUtf8(ENDED_AT_START).arg(window) + QLatin1Char(' ')
           + (problem ? problem->message() : QString::fromUtf8(ENDED_AT_START_HINT));
}

qint64 open_window_process(const QString& window, const QString& program, const QStringList& arguments,
                           const std::function<void(qint64)>& onStarted, const QString& workingDirectory,
                           int graceMs)
{
    qint64 pid = 0;
    const platform::WindowStart outcome =
        platform::start_window_process(program, arguments, graceMs, &pid, onStarted, workingDirectory);
    if (outcome != platform::WindowStart::Running)
        throw WindowStartError(failure_message(window, outcome));
    return pid;
}

} // namespace qo::window_start
