/*
 * Keeps at most one dictation child and talks to it over two pipes: command lines go to its
 * standard input, and a detached watcher thread reads its standard output for reload markers.
 * Opening writes to the known child or spawns one if there is none. The watcher reaps the child
 * and then clears its process id, which is what lets the next open spawn again. Launcher and
 * watcher share one State through a shared_ptr, so the watcher can outlive the launcher; the
 * state's mutex is released before a callback runs.
 */
#include "core/dictation/speech_launcher.h"

#include "core/child_io/pipe_lines.h"
#include "utils/logging.h"
#include "utils/paths.h"
#include "utils/window_start.h"

#include <QCoreApplication>
#include <QFile>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace qo::dictation {

struct SpeechLauncher::State {
    std::mutex mutex; // the child and every write to its input
    std::function<void()> onReload;
    std::function<void(const QString&)> onEndedAtStart;
    QString program;
    // 0 when no child is known. It stays set from the spawn until the watcher has reaped the
    // child, even after close().
    pid_t pid = 0;
    // -1 while pid is still set means close() has ended the input; open() then fails instead of
    // starting a second child.
    int input = -1;      // the child's standard input (our write end)
    // Counts launches. Process ids can be reused, so the watcher compares both before it clears
    // the state.
    long long generation = 0;
};

namespace {

// A pipe may take only part of the data, so the loop goes on from what was written. False can
// therefore mean that part of a line went out. With SIGPIPE ignored, a reader that is gone shows
// up here as a failed write.
bool writeAll(int fd, const QByteArray& data)
{
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// Reads the child's output for markers, waits for it, then forgets it.
void watch(std::shared_ptr<SpeechLauncher::State> state, pid_t pid, int output, long long generation,
           std::chrono::steady_clock::time_point started)
{
    try {
        // Nothing but the marker is expected: an endless line is not kept.
        child_io::read_pipe_lines(output, [&state](const QByteArray& line) {
            if (line.trimmed() != RELOAD_MARKER)
                return;
            // The callback is copied under the lock and run without it: the mutex is not
            // recursive, so a callback that calls the launcher would otherwise deadlock.
            std::function<void()> reload;
            {
                std::lock_guard lock(state->mutex);
                reload = state->onReload;
            }
            if (reload)
                reload();
        }, {.maxPending = 4096});
    } catch (const std::exception& error) {
        QO_LOG_WARNING(QStringLiteral("Speech window watcher failed: ") + log::describe_exception(error));
    }
    // If waitpid fails for a reason other than an interruption, status stays 0 and the end counts
    // as normal.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    {
        // The descriptor is closed under the lock that writers hold, so none of them can write to
        // a number the system has since given to another file.
        std::lock_guard lock(state->mutex);
        if (state->generation == generation && state->pid == pid) {
            state->pid = 0;
            if (state->input >= 0)
                ::close(state->input);
            state->input = -1;
        }
    }
    ::close(output);
    // A child that failed before its window could show is told (once it is
    // forgotten, so that the next open starts a new one); a window closed
    // normally (status 0) is not.
    // Later, a failure (not a stop from outside) is told too: on a loaded
    // machine a start that fails can take longer than the grace time.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 0;
    const bool atStart = std::chrono::steady_clock::now() - started < std::chrono::milliseconds(window_start::GRACE_MS);
    // An exit status is used as it is, and a signal becomes 128 plus its number: signal 15 gives
    // 143. Within the grace time a nonzero code is enough; after it, ended_with_error() decides.
    if (code != 0 && (atStart || window_start::ended_with_error(code))) {
        QO_LOG_WARNING(QStringLiteral("Speech window ended %1 PID=%2 status=%3")
                           .arg(atStart ? QStringLiteral("at its start") : QStringLiteral("with an error"))
                           .arg(pid)
                           .arg(code));
        std::function<void(const QString&)> tell;
        {
            std::lock_guard lock(state->mutex);
            tell = state->onEndedAtStart;
        }
        if (tell)
            tell(window_start::failure_message(QStringLiteral("음성 받아쓰기"),
                                               atStart ? platform::WindowStart::EndedAtStart
                                                       : platform::WindowStart::EndedWithError));
    }
}

} // namespace

SpeechLauncher::SpeechLauncher(std::function<void()> onReload, QString program,
                               std::function<void(const QString&)> onEndedAtStart)
    : m_state(std::make_shared<State>())
{
    m_state->onReload = std::move(onReload);
    m_state->onEndedAtStart = std::move(onEndedAtStart);
    m_state->program = program.isEmpty() ? QCoreApplication::applicationFilePath() : program;
    // A child that is gone must not end the tray with SIGPIPE on a write.
    ::signal(SIGPIPE, SIG_IGN);
}

SpeechLauncher::~SpeechLauncher()
{
    // The watcher looks the callbacks up afresh for each event, so lookups after this find none.
    // The child is not stopped, and its watcher still reaps it.
    std::lock_guard lock(m_state->mutex);
    m_state->onReload = nullptr;
    m_state->onEndedAtStart = nullptr;
}

qint64 SpeechLauncher::open(const QString& command)
{
    if (command != u"SHOW" && command != u"TOGGLE" && command != u"SETTINGS")
        throw InvalidValueError("Unknown speech command");
    State& s = *m_state;
    // Held from the check to the end of the spawn, so two threads opening at once cannot both
    // start a child.
    std::lock_guard lock(s.mutex);
    if (s.pid > 0) {
        if (s.input < 0 || !writeAll(s.input, command.toLatin1() + '\n'))
            throw OsError(QString::fromUtf8(SPEECH_LINK_FAILED_TEXT));
        return s.pid;
    }

    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    // Close-on-exec keeps the pipe ends out of spawned programs. Were the child to inherit the
    // write end of its own input, it would see no end of input when close() shuts ours.
    if (::pipe2(in, O_CLOEXEC) != 0)
        throw OsError(QString::fromUtf8(SPEECH_OPEN_FAILED_TEXT), errno);
    if (::pipe2(out, O_CLOEXEC) != 0) {
        // Saved first, because the closes below may change errno.
        const int error = errno;
        ::close(in[0]);
        ::close(in[1]);
        throw OsError(QString::fromUtf8(SPEECH_OPEN_FAILED_TEXT), error);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 do not carry close-on-exec, so 0 and 1 stay open in the child.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const QByteArray baseDir = QFile::encodeName(paths::get_base_dir());
    posix_spawn_file_actions_addchdir_np(&actions, baseDir.constData());

    // Owns the bytes that argv points into, so it must stay unchanged until the spawn returns.
    std::vector<QByteArray> storage = {QFile::encodeName(s.program), QByteArray(SPEECH_ROLE), "--managed", "--command",
                                       command.toLatin1()};
    std::vector<char*> argv;
    for (QByteArray& item : storage)
        argv.push_back(item.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const auto started = std::chrono::steady_clock::now();
    // posix_spawn returns the error number itself, hence rc rather than errno below.
    const int rc = ::posix_spawn(&pid, storage.front().constData(), &actions, nullptr, argv.data(), environ);
    // Our copies of the child's ends go next; while we held the write end of its output, the
    // watcher would get no end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        throw OsError(QString::fromUtf8(SPEECH_OPEN_FAILED_TEXT), rc);
    }
    s.pid = pid;
    s.input = in[1];
    const long long generation = ++s.generation;
    QO_LOG_INFO(QStringLiteral("Speech window launched PID=%1 command=%2").arg(pid).arg(command));
    // The watcher holds the state; it ends with the child's output.
    std::thread(watch, m_state, pid, out[0], generation, started).detach();
    return pid;
}

void SpeechLauncher::refresh_hotkey()
{
    State& s = *m_state;
    std::lock_guard lock(s.mutex);
    if (s.pid > 0 && s.input >= 0)
        writeAll(s.input, "HOTKEYS\n");
}

void SpeechLauncher::close()
{
    State& s = *m_state;
    std::lock_guard lock(s.mutex);
    if (s.pid <= 0 || s.input < 0)
        return;
    // The result does not matter, since closing the pipe also tells the child that its input has
    // ended. The process id is left for the watcher to clear.
    writeAll(s.input, "CLOSE\n");
    ::close(s.input);
    s.input = -1;
}

qint64 SpeechLauncher::child_pid() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->pid;
}

} // namespace qo::dictation
