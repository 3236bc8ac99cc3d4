/*
 * Finds the processes that run an install prefix's executable, closes them, and starts the data
 * review as a process of its own. A process belongs to a prefix when its image path equals the
 * canonical path of the prefix's main executable; the listing, the waiting and the closing all
 * rest on that one comparison. Closing goes in steps: ask the hub for its state, refuse if work or
 * a dictation window is open, send quit, then request an exit from whatever is left. Starting the
 * review first derives the prefix from the running executable and validates it. Nothing is
 * remembered between calls.
 */
#include "core/cleanup/app_cleanup.h"

#include "core/hub/hub_ipc.h"
#include "platform/process_query.h"
#include "platform/resident_child.h"
#include "utils/settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <sys/stat.h>

namespace qo::cleanup {

namespace {

QString msg(const char* text) { return QString::fromUtf8(text); }

// A replaced executable still answers with its old path marked as deleted.
QString imagePath(QString executable)
{
    static const QLatin1String deleted(" (deleted)");
    // The kernel's suffix has to go before the comparison in appProcesses, or a tray still running
    // from a replaced file would not be found and stop_app would take the prefix as idle.
    if (executable.endsWith(deleted))
        executable.chop(deleted.size());
    return executable;
}

QString canonicalExecutable(const QString& app)
{
    return QFileInfo(main_executable(app)).canonicalFilePath();
}

QList<platform::UserProcess> appProcesses(const QString& app)
{
    const QString exe = canonicalExecutable(app);
    QList<platform::UserProcess> out;
    // An empty path means the executable does not exist. It must not reach the comparison, where
    // it would match a listed process whose own path is empty.
    if (exe.isEmpty())
        return out;
    const qint64 self = QCoreApplication::applicationPid();
    for (const platform::UserProcess& p : platform::list_user_processes())
        if (p.pid != self && imagePath(p.executable) == exe)
            out.append(p);
    return out;
}

// Checks first and sleeps after, so a limit of 0 still gets one check. With 250 the checks fall at
// 0, 100, 200 and 300; only the sleeps are counted, not the time spent listing processes.
bool waitUntilGone(const QString& app, int limitMs)
{
    for (int waited = 0;; waited += 100) {
        if (processes(app).isEmpty())
            return true;
        if (waited >= limitMs)
            return false;
        QThread::msleep(100);
    }
}

bool isTrue(const Json& answer, const char* key)
{
    return answer.contains(key) && answer[key].is_boolean() && answer[key].get<bool>();
}

} // namespace

QString main_executable(const QString& app)
{
    return QDir::cleanPath(app + QStringLiteral("/bin/quillorbit"));
}

QString validate_app(const QString& app)
{
    if (app.trimmed().isEmpty())
        throw CleanupError(msg(MSG_APP_PATH));
    const QString absolute = QDir::cleanPath(QDir(app).absolutePath());
    struct stat st {};
    // lstat looks at the last path component itself, so a link to a valid prefix is refused here.
    if (lstat(QFile::encodeName(absolute).constData(), &st) != 0 || S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode))
        throw CleanupError(msg(MSG_APP_PATH));
    const QFileInfo exe(main_executable(absolute));
    if (!exe.exists() || !exe.isFile())
        throw CleanupError(msg(MSG_APP_PATH));
    const QString own = QFileInfo(platform::current_executable_path()).canonicalFilePath();
    if (exe.canonicalFilePath() != own)
        throw CleanupError(msg(MSG_NOT_OURS));
    return absolute;
}

QString installed_prefix()
{
    const QFileInfo exe(platform::current_executable_path());
    const QDir bin = exe.absoluteDir();
    if (bin.dirName() != QLatin1String("bin") || exe.fileName() != QLatin1String("quillorbit"))
        return {};
    return QDir::cleanPath(bin.absoluteFilePath(QStringLiteral("..")));
}

QList<qint64> processes(const QString& app)
{
    QList<qint64> ids;
    for (const platform::UserProcess& p : appProcesses(app))
        ids.append(p.pid);
    return ids;
}

void stop_app(const QString& app, const StopTimings& timings)
{
    std::optional<Json> state;
    try {
        // A failed request is not a refusal yet: with no process running there is nothing to
        // close, and the missing state does not matter.
        state = hub_ipc::request(Json{{"command", "cleanup_status"}});
    } catch (const std::exception&) {
        state.reset();
    }
    if (state && state->is_object()) {
        const bool jobs = state->contains("jobs") && (*state)["jobs"].is_object() && !(*state)["jobs"].empty();
        if (jobs || isTrue(*state, "multi_active") || isTrue(*state, "document_active")
            || isTrue(*state, "document_retry_pending"))
            throw CleanupError(msg(MSG_WORK_RUNNING));
    }
    const QList<platform::UserProcess> running = appProcesses(app);
    if (running.isEmpty())
        return;
    // Processes are running, so the hub's answer now has to be complete.
    if (!state || !state->is_object() || !isTrue(*state, "ok") || !state->contains("jobs"))
        throw CleanupError(msg(MSG_STATE_UNKNOWN));
    for (const platform::UserProcess& p : running)
        if (p.arguments.contains(QStringLiteral("--internal-speech-dialog")))
            throw CleanupError(msg(MSG_SPEECH_OPEN));
    try {
        hub_ipc::request(Json{{"command", "quit"}});
    } catch (const std::exception&) {
    }
    if (waitUntilGone(app, timings.afterQuitMs))
        return;
    // The list is read again, so only processes that outlived quit are asked.
    for (const qint64 pid : processes(app))
        platform::request_process_exit(pid); // one already gone is simply not reached
    if (!waitUntilGone(app, timings.afterTermMs))
        throw CleanupError(msg(MSG_STILL_RUNNING));
}

void launch()
{
    const QString prefix = installed_prefix();
    if (prefix.isEmpty())
        throw CleanupError(msg(MSG_NOT_INSTALLED));
    const QString app = validate_app(prefix);
    const platform::WindowStart start = platform::start_window_process(
        main_executable(app), {QStringLiteral("--internal-data-cleanup"), QStringLiteral("--source-app"), app});
    if (start == platform::WindowStart::FailedToStart)
        throw CleanupError(msg(MSG_LAUNCH_FAILED));
    if (start == platform::WindowStart::EndedAtStart) {
        // The window never showed: say so, and the likeliest cause the clinician can mend.
        const std::optional<settings::ConfigProblem> problem = settings::config_problem();
        throw CleanupError(msg(MSG_ENDED_AT_START) + QLatin1Char(' ')
                           + (problem ? problem->message() : msg(MSG_ENDED_AT_START_HINT)));
    }
}

} // namespace qo::cleanup
