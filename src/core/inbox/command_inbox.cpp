/*
 * Passes commands between processes as small JSON files in one folder. A sender checks the action
 * name and writes a file; the watcher thread lists the folder at intervals, reads and deletes a
 * file, then calls the matching CommandHost method. A name whose deletion failed is kept in
 * m_undeletable, so later passes do not run it. start() sets the age limit m_notBefore before the
 * thread begins, and older files are discarded. m_mutex guards the stop flag and is released
 * during a pass, so stop() can set it while a command runs.
 */
#include "core/inbox/command_inbox.h"

#include "core/capture/capture_flow.h"
#include "core/hotkeys/action_threads.h"
#include "base/durable_file.h"
#include "base/errors.h"
#include "utils/fatal_log.h"
#include "utils/logging.h"
#include "utils/paths.h"
#include "utils/window_memory.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qo::inbox {

namespace {

QString unsupported(const QString& action) { return QStringLiteral("Unsupported Stream Deck command: ") + action; }

// The time comes first because poll_once() lists by name: commands queued one after another run in
// about that order. The random part separates names made at the same instant and is padded to 8
// hex digits, so 255 becomes `-000000ff`.
QString newToken()
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const qint64 nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    const quint32 random = QRandomGenerator::global()->generate();
    return QString::number(nanos) + QLatin1Char('-') + QStringLiteral("%1").arg(random, 8, 16, QLatin1Char('0'));
}

// Runs a command that may block on a thread of its own, so the watcher
// keeps its pace.
void onOwnThread(const QString& name, std::function<void()> work)
{
    // By now the watcher has deleted the command file, so a thread that fails to start loses the
    // command; the throw gets it logged.
    if (!hotkeys::action_threads().start(name, std::move(work)))
        throw OsError(QStringLiteral("Could not start ") + name);
}

// The folder with its parents, owner-only: commands start pastes and
// captures, so nobody else may drop or read them. A link in its place is refused.
void prepareFolder(const QString& dir)
{
    // Korean: the short-lived URL process shows these to the clinician.
    errno = 0;
    if (!QDir().mkpath(dir)) {
        const int error = errno;
        throw OsError(QStringLiteral("명령 폴더를 만들지 못했습니다 (%1): %2").arg(dir, durable::cause_text(error)), error);
    }
    // mkpath() also succeeds on a link to a directory, so lstat() has to look at the name itself.
    const QByteArray name = QFile::encodeName(dir);
    struct stat st {};
    if (::lstat(name.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw OsError(QStringLiteral("명령 폴더가 폴더가 아닙니다 (%1).").arg(dir));
    // The 07777 mask keeps the setuid, setgid and sticky bits in the comparison: 02700 differs
    // from 0700 and leads to a chmod as well.
    if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0700 && ::chmod(name.constData(), 0700) != 0) {
        const int error = errno;
        throw OsError(QStringLiteral("명령 폴더를 본인 전용으로 바꾸지 못했습니다 (%1): %2").arg(dir, durable::cause_text(error)),
                      error);
    }
}

} // namespace

// Only senders are checked against this list. dispatch_streamdeck_command() has its own chain of
// names, so a new action has to be added in both places.
const QStringList& accepted_actions()
{
    static const QStringList actions = {QStringLiteral("capture"), QStringLiteral("multi"),
                                        QStringLiteral("document"), QStringLiteral("history"),
                                        QStringLiteral("history-paste"), QStringLiteral("paste"),
                                        QStringLiteral("update")};
    return actions;
}

// A missing or non-string action becomes an empty string, which no branch of the dispatcher
// matches, so it ends as unsupported. `" Paste "` becomes `paste`.
QString normalize_action(const Json& action)
{
    if (!action.is_string())
        return {};
    return toQ(action.get<std::string>()).trimmed().toLower();
}

QString streamdeck_command_dir() { return QDir(paths::get_base_dir()).filePath(QString::fromLatin1(INBOX_FOLDER)); }

// Checks the action before touching the disk, so an unknown one throws without creating the
// folder. The returned path says where the command was written, not that it has run.
QString queue_streamdeck_command(const QString& action, const QString& folder)
{
    const QString normalized = action.trimmed().toLower();
    if (!accepted_actions().contains(normalized))
        throw InvalidValueError(unsupported(normalized));
    const QString dir = folder.isEmpty() ? streamdeck_command_dir() : folder;
    prepareFolder(dir);

    const QString token = newToken();
    const QString final = QDir(dir).filePath(token + QStringLiteral(".json"));
    Json command = Json::object();
    command["action"] = toStd(normalized);
    // Through a temporary sibling and one rename: the watcher sees the whole
    // file or none of it (the temporary name does not end in .json).
    durable::write_file(final, json::dumpsBytes(command, json::compact(false)));
    QO_LOG_INFO(QStringLiteral("Queued Stream Deck command: ") + normalized);
    return final;
}

void CommandHost::capture() { capture::trigger_capture_async(); }
// Refuses with the same error as an unknown action; poll_once() logs it, and nothing retries the
// command.
void CommandHost::multi() { throw InvalidValueError(unsupported(QStringLiteral("multi"))); }
void CommandHost::document() { throw InvalidValueError(unsupported(QStringLiteral("document"))); }
void CommandHost::history() { throw InvalidValueError(unsupported(QStringLiteral("history"))); }
void CommandHost::history_paste()
{
    onOwnThread(QStringLiteral("QuillorbitHistoryPaste"), [] { window_memory::paste_history_selection(); });
}
void CommandHost::paste()
{
    onOwnThread(QStringLiteral("QuillorbitPaste"), [] { window_memory::send_paste_keystroke(); });
}
void CommandHost::update() { throw InvalidValueError(unsupported(QStringLiteral("update"))); }

CommandInbox::CommandInbox(CommandHost& host, QString folder, int intervalMs)
    : m_host(host),
      m_folder(folder.isEmpty() ? streamdeck_command_dir() : std::move(folder)),
      m_intervalMs(intervalMs)
{
}

// The thread's lambda uses `this`, so it has to be joined before the members go away.
CommandInbox::~CommandInbox() { stop(); }

// A second call while the thread is joinable does nothing; after stop() has joined it, a new start
// sets a fresh age limit. If the folder cannot be prepared, the throw leaves no thread behind.
void CommandInbox::start()
{
    std::lock_guard lock(m_mutex);
    if (m_thread.joinable())
        return;
    prepareFolder(m_folder);
    m_notBefore = std::chrono::system_clock::now() - std::chrono::milliseconds(START_SLACK_MS);
    m_stopping = false;
    m_thread = std::thread(
        [this] { fatal::run_thread_guarded(QString::fromLatin1(WATCHER_THREAD_NAME), [this] { run(); }); });
}

void CommandInbox::stop()
{
    {
        // Setting the flag under the mutex keeps run() from missing the wake-up between testing
        // the flag and going to sleep. The lock is dropped before the join, because run() needs it
        // to leave its wait.
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    // A command that calls stop() on the watcher thread itself must not join its own thread; the
    // loop then ends after the current pass.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

void CommandInbox::run()
{
    fatal::set_current_thread_name(QString::fromLatin1(WATCHER_THREAD_NAME));
    QO_LOG_INFO(QStringLiteral("Stream Deck command watcher started: ") + m_folder);
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        lock.unlock();
        try {
            poll_once();
        } catch (const std::exception& e) {
            QO_LOG_EXCEPTION(QStringLiteral("Stream Deck command watcher iteration failed"), log::describe_exception(e));
        } catch (...) {
            QO_LOG_ERROR(QStringLiteral("Stream Deck command watcher iteration failed"));
        }
        lock.lock();
        // The interval counts from the end of a pass: with 500 ms and a pass of 200 ms, passes
        // start about 700 ms apart. A stop ends the wait early.
        m_wake.wait_for(lock, std::chrono::milliseconds(m_intervalMs), [this] { return m_stopping; });
    }
}

// Returns how many commands were dispatched without an exception: three files with one refused
// give 2. Work handed to its own thread counts once that thread has started.
int CommandInbox::poll_once()
{
    QDir dir(m_folder);
    if (!dir.exists())
        prepareFolder(m_folder);
    // Links, FIFOs and other special files are listed too, so that they are
    // removed; only regular files of ours are ever read.
    const QStringList names =
        dir.entryList({QStringLiteral("*.json")}, QDir::Files | QDir::System | QDir::Hidden, QDir::Name);
    int ran = 0;
    for (const QString& name : names) {
        const QString path = dir.filePath(name);
        struct stat st {};
        if (::lstat(QFile::encodeName(path).constData(), &st) == 0 && !S_ISREG(st.st_mode)) {
            // unlink() does not remove directories, so one named like a command is left alone.
            if (S_ISDIR(st.st_mode))
                continue;
            QO_LOG_WARNING(QStringLiteral("Removed a Stream Deck command that is not a regular file: ") + path);
            try {
                removeCommandFile(name, path);
            } catch (const std::exception&) {
            }
            continue;
        }
        if (m_undeletable.contains(name)) {
            // Already refused and reported; it stays refused while it stays.
            if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink())
                m_undeletable.remove(name);
            continue;
        }
        try {
            const QByteArray bytes = readCommandFile(path);
            const Json command = json::parse(bytes);
            // Deleted before it runs, so a command never runs twice; one that
            // cannot be deleted never runs at all.
            removeCommandFile(name, path);
            if (!command.is_object())
                throw InvalidValueError(QStringLiteral("Command file is not a JSON object"));
            dispatch_streamdeck_command(normalize_action(command.value("action", Json())));
            ++ran;
        } catch (const std::exception& e) {
            // removeCommandFile() has already logged this failure, so neither the log entry nor
            // the deletion is repeated.
            if (m_undeletable.contains(name))
                continue;
            QO_LOG_EXCEPTION(QStringLiteral("Failed Stream Deck command: ") + path, log::describe_exception(e));
            try {
                // A file refused before its deletion, such as one too large or too old, would
                // otherwise fail again in each pass. After a failed dispatch it is already gone,
                // which counts as removed.
                removeCommandFile(name, path);
            } catch (const std::exception&) {
            }
        }
    }
    return ran;
}

// The listing saw a regular file, but the name may since lead to a FIFO or a
// link: the open neither follows a link nor waits for a writer, and the open
// descriptor itself must be a regular file of ours.
QByteArray CommandInbox::readCommandFile(const QString& path) const
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw OsError(QStringLiteral("Cannot read the command file: ") + QString::fromLocal8Bit(std::strerror(errno)),
                      errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        throw InvalidValueError(QStringLiteral("Command file is not a regular file"));
    if (st.st_uid != ::geteuid())
        throw InvalidValueError(QStringLiteral("Command file belongs to another user"));
    if (st.st_size > MAX_COMMAND_FILE_BYTES)
        throw InvalidValueError(QStringLiteral("Command file too large"));
    // Without a limit, as when poll_once() is called before any start(), files of any age are
    // accepted.
    if (m_notBefore) {
        const auto written = std::chrono::system_clock::time_point(std::chrono::duration_cast<
                                                                   std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        if (written < *m_notBefore)
            throw InvalidValueError(QStringLiteral("Command file written before this tray started; discarded"));
    }
    // The one extra byte exposes a file that grew after fstat(): a file of exactly the limit
    // passes, while one byte more fills the buffer and is refused below.
    QByteArray bytes(static_cast<qsizetype>(MAX_COMMAND_FILE_BYTES) + 1, Qt::Uninitialized);
    qsizetype filled = 0;
    while (filled < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + filled, static_cast<size_t>(bytes.size() - filled));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw OsError(QStringLiteral("Cannot read the command file: ") + QString::fromLocal8Bit(std::strerror(errno)),
                          errno);
        if (n == 0)
            break;
        filled += n;
    }
    if (filled > MAX_COMMAND_FILE_BYTES)
        throw InvalidValueError(QStringLiteral("Command file too large"));
    bytes.truncate(filled);
    return bytes;
}

void CommandInbox::removeCommandFile(const QString& name, const QString& path)
{
    if (::unlink(QFile::encodeName(path).constData()) == 0 || errno == ENOENT)
        return;
    // Saved first, since the insert and the logging may change errno.
    const int err = errno;
    m_undeletable.insert(name);
    QO_LOG_ERROR(QStringLiteral("Stream Deck command file cannot be deleted and is never run: ") + path
                 + QStringLiteral(" (") + QString::fromLocal8Bit(std::strerror(err)) + QStringLiteral(")"));
    throw OsError(QStringLiteral("Command file cannot be deleted"), err);
}

// Normalizes again because it can be called directly. The host's method runs on the calling
// thread, so a slow one holds up the files behind it.
void CommandInbox::dispatch_streamdeck_command(const QString& action)
{
    const QString normalized = action.trimmed().toLower();
    QO_LOG_INFO(QStringLiteral("Stream Deck command received: ") + normalized);
    if (normalized == QLatin1String("capture"))
        m_host.capture();
    else if (normalized == QLatin1String("multi"))
        m_host.multi();
    else if (normalized == QLatin1String("document"))
        m_host.document();
    else if (normalized == QLatin1String("history"))
        m_host.history();
    else if (normalized == QLatin1String("history-paste"))
        m_host.history_paste();
    else if (normalized == QLatin1String("paste"))
        m_host.paste();
    else if (normalized == QLatin1String("update"))
        m_host.update();
    else
        throw InvalidValueError(unsupported(normalized));
}

// The caller has to keep the returned pointer, as destroying it stops the watcher. If start()
// throws, the inbox is freed and the exception passes on.
std::unique_ptr<CommandInbox> start_streamdeck_command_watcher(CommandHost& host)
{
    auto inbox = std::make_unique<CommandInbox>(host);
    inbox->start();
    return inbox;
}

} // namespace qo::inbox
