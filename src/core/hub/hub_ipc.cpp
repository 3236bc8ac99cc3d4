#include "core/hub/hub_ipc.h"

#include "utils/fatal_log.h"
#include "utils/logging.h"
#include "utils/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace qo::hub_ipc {

namespace {

using Clock = std::chrono::steady_clock;

// How deep a peer's JSON may nest.
constexpr int kMaxDepth = 64;
// The server's accept loop and connection waits wake this often to notice stop.
constexpr int kSliceMs = 200;
constexpr int kServerOpMs = 2000;
constexpr int kProbeMs = 200;
constexpr int kBacklog = 8;
constexpr int kReadyWaitMs = 3000;
// Connections served at once; a further client waits in the backlog until
// one ends, so a crowd of silent or trickling clients holds a bounded number
// of threads and descriptors.
constexpr int kMaxConnections = 16;

QString errnoText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

[[noreturn]] void throwErrno(const QString& what, int error)
{
    throw OsError(QStringLiteral("[Errno %1] %2: %3").arg(error).arg(errnoText(error), what), error);
}

// Closes a descriptor when it goes out of scope.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

bool fillAddress(const QString& path, sockaddr_un& address)
{
    const QByteArray native = QFile::encodeName(path);
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    if (native.size() >= static_cast<int>(sizeof(address.sun_path)))
        return false;
    std::memcpy(address.sun_path, native.constData(), static_cast<std::size_t>(native.size()));
    return true;
}

timeval toTimeval(double seconds)
{
    const auto micros = static_cast<long long>(std::max(0.001, seconds) * 1e6);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(micros / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(micros % 1000000);
    return tv;
}

// The uid of the process at the other end of a connected socket.
std::optional<uid_t> peerUid(int fd)
{
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return std::nullopt;
    return credentials.uid;
}

// A blocking client socket connected to `path`. Each connect, send and
// receive waits at most `timeoutSeconds`; a full backlog is waited out
// within the same limit.
int connectClient(const QString& path, double timeoutSeconds)
{
    sockaddr_un address{};
    if (!fillAddress(path, address))
        throwErrno(path, ENAMETOOLONG);
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
        throwErrno(QStringLiteral("socket"), errno);
    const timeval tv = toTimeval(timeoutSeconds);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    int rc;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int error = errno;
        throwErrno(path, error == EAGAIN ? ETIMEDOUT : error);
    }
    const std::optional<uid_t> uid = peerUid(fd.get());
    if (!uid || *uid != ::geteuid())
        throwErrno(QStringLiteral("the endpoint belongs to another user"), EPERM);
    return fd.release();
}

QByteArray readToEnd(int fd, const std::function<bool()>& waitReadable)
{
    QByteArray data;
    char buffer[LIMIT];
    for (;;) {
        if (waitReadable && !waitReadable())
            throwErrno(QStringLiteral("receive"), ETIMEDOUT);
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int error = errno;
            throwErrno(QStringLiteral("receive"), (error == EAGAIN || error == EWOULDBLOCK) ? ETIMEDOUT : error);
        }
        if (n == 0)
            return data;
        if (data.size() + n > LIMIT)
            throw InvalidValueError("IPC message too large");
        data.append(buffer, static_cast<qsizetype>(n));
    }
}

void sendAll(int fd, const QByteArray& data, const std::function<bool()>& waitWritable)
{
    qsizetype sent = 0;
    while (sent < data.size()) {
        if (waitWritable && !waitWritable())
            throwErrno(QStringLiteral("send"), ETIMEDOUT);
        const ssize_t n = ::send(fd, data.constData() + sent, static_cast<std::size_t>(data.size() - sent),
                                 MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int error = errno;
            throwErrno(QStringLiteral("send"), (error == EAGAIN || error == EWOULDBLOCK) ? ETIMEDOUT : error);
        }
        sent += n;
    }
}

} // namespace

QByteArray encode(const Json& value)
{
    json::DumpOptions options;
    options.ensureAscii = false;
    const QByteArray data = json::dumpsBytes(value, options);
    if (data.size() > LIMIT)
        throw InvalidValueError("IPC message too large");
    return data;
}

Json decode(const QByteArray& data)
{
    if (data.size() > LIMIT)
        throw InvalidValueError("IPC message too large");
    Json value;
    try {
        value = Json::parse(data.constData(), data.constData() + data.size(),
                            [](int depth, Json::parse_event_t, Json&) {
                                if (depth > kMaxDepth)
                                    throw InvalidValueError("IPC message nested too deeply");
                                return true;
                            });
    } catch (const Json::exception& e) {
        throw InvalidValueError(std::string("IPC message is not JSON: ") + e.what());
    }
    if (!value.is_object())
        throw InvalidValueError("IPC object required");
    return value;
}

namespace {

// The folder made (when missing) and checked: a folder of this user, open to
// no one else, not a link.
QString ownedFolder(const QString& folder)
{
    const uid_t uid = ::geteuid();
    const QByteArray native = QFile::encodeName(folder);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
        // The parents may be missing (a fresh temp folder).
        QDir().mkpath(QFileInfo(folder).absolutePath());
        if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
            throwErrno(folder, errno);
    }
    struct stat info{};
    if (::lstat(native.constData(), &info) != 0)
        throwErrno(folder, errno);
    if (S_ISLNK(info.st_mode))
        throw OsError(QStringLiteral("IPC folder is a symbolic link: ") + folder, ELOOP);
    if (!S_ISDIR(info.st_mode))
        throw OsError(QStringLiteral("IPC folder is not a folder: ") + folder, ENOTDIR);
    if (info.st_uid != uid)
        throw OsError(QStringLiteral("IPC folder belongs to another user: ") + folder, EPERM);
    ::chmod(native.constData(), 0700);
    if (::lstat(native.constData(), &info) != 0)
        throwErrno(folder, errno);
    if ((info.st_mode & 077) != 0)
        throw OsError(QStringLiteral("IPC folder is open to other users: ") + folder, EPERM);
    return folder;
}

// A folder already there that ownedFolder would accept, looked at without
// creating or changing anything.
bool usableFolder(const QString& folder)
{
    struct stat info{};
    return ::lstat(QFile::encodeName(folder).constData(), &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

QString runtimeFolder(const QByteArray& runtime)
{
    return QDir(QFile::decodeName(runtime)).filePath(QStringLiteral("quillorbit-ipc"));
}
QString sharedTempFolder()
{
    return QDir(QDir::tempPath()).filePath(QStringLiteral("quillorbit-ipc-%1").arg(::geteuid()));
}
QString privateFolder() { return QDir(paths::get_user_data_dir()).filePath(QStringLiteral("ipc")); }
QString endpointName(const QString& suffix) { return QStringLiteral("hub-%1.sock").arg(suffix); }

} // namespace

QString socket_folder()
{
    // The tray's own choice, handed to every process it starts. A process
    // that outlives the tray can meet that folder taken over (a shared temp
    // name cleaned and taken by another account): then the usual choice.
    const QByteArray pinned = qgetenv(FOLDER_VARIABLE);
    if (!pinned.isEmpty()) {
        try {
            return ownedFolder(QFile::decodeName(pinned));
        } catch (const OsError& refused) {
            static std::atomic<bool> told{false};
            if (!told.exchange(true))
                QO_LOG_WARNING(QStringLiteral("%1; the handed-down local channel folder is not used").arg(refused.message()));
        }
    }
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty())
        return ownedFolder(runtimeFolder(runtime));
    const QString shared = sharedTempFolder();
    try {
        return ownedFolder(shared);
    } catch (const OsError& refused) {
        // Any account may take that name in the shared temp folder first;
        // every process of this user then meets in a folder of the user's
        // own, so that the tray still starts.
        const QString own = privateFolder();
        static std::atomic<bool> told{false};
        if (!told.exchange(true))
            QO_LOG_WARNING(QStringLiteral("%1; the local channel uses %2 instead").arg(refused.message(), own));
        return ownedFolder(own);
    }
}

QString socket_path(const QString& suffix)
{
    return QDir(socket_folder()).filePath(endpointName(suffix));
}

Json request_at(const QString& path, const Json& value, double timeoutSeconds)
{
    const QByteArray data = encode(value);
    Fd fd(connectClient(path, timeoutSeconds));
    sendAll(fd.get(), data, {});
    ::shutdown(fd.get(), SHUT_WR);
    return decode(readToEnd(fd.get(), {}));
}

QString pin_socket_folder()
{
    const QString folder = socket_folder();
    qputenv(FOLDER_VARIABLE, QFile::encodeName(folder));
    return folder;
}

Json request(const Json& value, const QString& suffix, double timeoutSeconds)
{
    // Encoding first: an oversized request fails before anything is created or connected.
    encode(value);
    QString path;
    try {
        path = socket_path(suffix);
        return request_at(path, value, timeoutSeconds);
    } catch (const OsError& missing) {
        // A folder of this process's choice that is refused, or no endpoint
        // in it, is no answer yet; any other failure of the endpoint is.
        if (!path.isEmpty() && missing.errnoValue() != ENOENT)
            throw;
        // The server chose its folder when it started, perhaps while the
        // shared temp name was taken by another account (or without the
        // runtime folder this process knows): it is in one of the others.
        QStringList others;
        const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
        if (!runtime.isEmpty())
            others << runtimeFolder(runtime);
        others << sharedTempFolder() << privateFolder();
        const QString name = endpointName(suffix);
        for (const QString& folder : others) {
            const QString candidate = QDir(folder).filePath(name);
            struct stat info{};
            if (candidate == path || !usableFolder(folder) ||
                ::lstat(QFile::encodeName(candidate).constData(), &info) != 0 || !S_ISSOCK(info.st_mode))
                continue;
            return request_at(candidate, value, timeoutSeconds);
        }
        throw;
    }
}

bool process_runs(const QString& flag)
{
    QProcess ps;
    ps.start(QStringLiteral("ps"), {QStringLiteral("-A"), QStringLiteral("-o"), QStringLiteral("command=")});
    if (!ps.waitForStarted(5000))
        return true;
    if (!ps.waitForFinished(5000)) {
        ps.kill();
        ps.waitForFinished(1000);
        return true;
    }
    if (ps.exitStatus() != QProcess::NormalExit || ps.exitCode() != 0)
        return true;
    static const QRegularExpression space(QStringLiteral("\\s+"));
    const QStringList lines = QString::fromLocal8Bit(ps.readAllStandardOutput()).split(QLatin1Char('\n'));
    for (const QString& line : lines)
        if (line.split(space, Qt::SkipEmptyParts).contains(flag))
            return true;
    return false;
}

bool server_absent(const std::exception& failure, const QString& flag)
{
    const auto* os = dynamic_cast<const OsError*>(&failure);
    if (!os)
        return false;
    if (os->errnoValue() == ENOENT)
        return true;
    if (os->errnoValue() == ECONNREFUSED)
        return !process_runs(flag);
    return false;
}

bool show_page(const QString& page)
{
    try {
        const Json answer = request(Json{{"command", "show"}, {"page", page.toStdString()}});
        const Json& ok = json::member(answer, "ok");
        return ok.is_boolean() && ok.get<bool>();
    } catch (...) {
        return false;
    }
}

PipeStartError::PipeStartError(const QString& cause, int errnoValue)
    : OsError(QStringLiteral("Main window pipe could not start"), errnoValue), m_cause(cause)
{
}

// What the serving thread and the connection threads share; a connection
// thread holds it after the server object is gone.
struct PipeServer::Shared {
    Handler handler;
    QString path;
    std::atomic<bool> stop{false};

    mutable std::mutex lock;
    std::condition_variable changed;
    bool ready = false;
    std::optional<QString> error;
    int errorErrno = 0;
    int connections = 0;
    dev_t device = 0;
    ino_t inode = 0;
};

namespace {

// Waits until fd is ready for `events`, at most until `deadline`, in slices so a stop is noticed.
bool waitFor(int fd, short events, const std::atomic<bool>& stop, Clock::time_point deadline)
{
    for (;;) {
        if (stop.load())
            return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{fd, events, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, kSliceMs)));
        if (rc > 0)
            return true; // readable, writable, or an error/hang-up the next call reports
        if (rc < 0 && errno != EINTR)
            return false;
    }
}

Json errorAnswer(const char* code) { return Json{{"ok", false}, {"error", code}}; }

void serveConnection(const std::shared_ptr<PipeServer::Shared>& shared, int rawFd)
{
    Fd fd(rawFd);
    // Only this user's processes are served; anyone else gets nothing.
    const std::optional<uid_t> uid = peerUid(fd.get());
    if (!uid || *uid != ::geteuid())
        return;
    // A client that stops reading cannot hold a send longer than one operation's limit.
    const timeval tv = toTimeval(kServerOpMs / 1000.0);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    try {
        // One limit for the whole request, not per byte: a client that sends
        // a byte now and then must not keep its thread.
        const auto readDeadline = Clock::now() + std::chrono::milliseconds(kServerOpMs);
        const QByteArray data =
            readToEnd(fd.get(), [&] { return waitFor(fd.get(), POLLIN, shared->stop, readDeadline); });
        const Json request = decode(data);
        Json answer;
        try {
            answer = shared->handler(request);
        } catch (const InvalidValueError&) {
            answer = errorAnswer("invalid_command");
        } catch (const MissingKeyError&) {
            answer = errorAnswer("invalid_command");
        } catch (const WrongTypeError&) {
            answer = errorAnswer("invalid_command");
        } catch (const Json::type_error&) {
            answer = errorAnswer("invalid_command");
        } catch (const Json::out_of_range&) {
            answer = errorAnswer("invalid_command");
        } catch (const std::exception& e) {
            QO_LOG_WARNING(QStringLiteral("IPC handler failed: ") + log::describe_exception(e));
            answer = errorAnswer("request_failed");
        } catch (...) {
            answer = errorAnswer("request_failed");
        }
        // An answer given goes out even while the server stops (a "quit" is
        // answered just as the tray shuts down); the send is still time-limited.
        static const std::atomic<bool> answering{false};
        const auto sendDeadline = Clock::now() + std::chrono::milliseconds(kServerOpMs);
        sendAll(fd.get(), encode(answer), [&] { return waitFor(fd.get(), POLLOUT, answering, sendDeadline); });
    } catch (const std::exception&) {
        // Bad request, oversized answer, time-out or a peer that went away:
        // the connection closes without an answer.
    }
}

} // namespace

PipeServer::PipeServer(Handler handler, const QString& suffix) : PipeServer(std::move(handler), suffix, QString()) {}

PipeServer::PipeServer(Handler handler, const QString& suffix, const QString& path)
    : m_suffix(suffix), m_shared(std::make_shared<Shared>())
{
    m_shared->handler = std::move(handler);
    m_shared->path = path;
}

std::unique_ptr<PipeServer> PipeServer::at_path(Handler handler, const QString& path)
{
    return std::unique_ptr<PipeServer>(new PipeServer(std::move(handler), QString(), path));
}

PipeServer::~PipeServer() { stop(); }

QString PipeServer::path() const
{
    std::lock_guard guard(m_shared->lock);
    return m_shared->path;
}

bool PipeServer::ready() const
{
    std::lock_guard guard(m_shared->lock);
    return m_shared->ready && !m_shared->error;
}

std::optional<QString> PipeServer::error() const
{
    std::lock_guard guard(m_shared->lock);
    return m_shared->error;
}

int PipeServer::active_connections() const
{
    std::lock_guard guard(m_shared->lock);
    return m_shared->connections;
}

void PipeServer::start()
{
    if (m_thread)
        throw PipeStartError(QStringLiteral("The server was already started"));
    m_thread = std::make_unique<std::thread>([this] {
        fatal::run_thread_guarded(QStringLiteral("QuillorbitHubPipe"), [this] { serve(); });
        // A failure that escaped serve() still releases start().
        std::lock_guard guard(m_shared->lock);
        if (!m_shared->ready) {
            m_shared->ready = true;
            m_shared->error = QStringLiteral("The serving thread ended");
            m_shared->changed.notify_all();
        }
    });
    std::unique_lock guard(m_shared->lock);
    const bool came = m_shared->changed.wait_for(guard, std::chrono::milliseconds(kReadyWaitMs),
                                                 [this] { return m_shared->ready; });
    if (!came)
        throw PipeStartError(QStringLiteral("The endpoint did not become ready in time"), ETIMEDOUT);
    if (m_shared->error)
        throw PipeStartError(*m_shared->error, m_shared->errorErrno);
}

void PipeServer::stop()
{
    m_shared->stop.store(true);
    if (m_thread) {
        if (m_thread->joinable())
            m_thread->join();
        m_thread.reset();
    }
    // Connection threads notice the stop within one wait slice.
    std::unique_lock guard(m_shared->lock);
    m_shared->changed.wait_for(guard, std::chrono::milliseconds(kServerOpMs + kSliceMs),
                               [this] { return m_shared->connections == 0; });
}

void PipeServer::serve()
{
    const std::shared_ptr<Shared> shared = m_shared;
    const auto fail = [&](const QString& cause, int error) {
        std::lock_guard guard(shared->lock);
        shared->error = cause;
        shared->errorErrno = error;
        shared->ready = true;
        shared->changed.notify_all();
    };

    QString path;
    try {
        path = shared->path.isEmpty() ? socket_path(m_suffix) : shared->path;
    } catch (const OsError& e) {
        fail(e.message(), e.errnoValue());
        return;
    }
    {
        std::lock_guard guard(shared->lock);
        shared->path = path;
    }

    // A live server answers the probe; a dead one's socket file refuses.
    try {
        Fd probe(connectClient(path, kProbeMs / 1000.0));
        fail(QStringLiteral("Main window socket already served"), EADDRINUSE);
        return;
    } catch (const std::exception&) {
    }

    sockaddr_un address{};
    if (!fillAddress(path, address)) {
        fail(QStringLiteral("Socket path too long: ") + path, ENAMETOOLONG);
        return;
    }
    const QByteArray native = QFile::encodeName(path);
    struct stat old{};
    if (::lstat(native.constData(), &old) == 0 && !S_ISDIR(old.st_mode))
        ::unlink(native.constData());
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() < 0) {
        fail(QStringLiteral("socket: ") + errnoText(errno), errno);
        return;
    }
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        const int error = errno;
        fail(QStringLiteral("bind %1: %2").arg(path, errnoText(error)), error);
        return;
    }
    ::chmod(native.constData(), 0600);
    if (::listen(listener.get(), kBacklog) != 0) {
        const int error = errno;
        ::unlink(native.constData());
        fail(QStringLiteral("listen: ") + errnoText(error), error);
        return;
    }
    struct stat mine{};
    ::lstat(native.constData(), &mine);
    {
        std::lock_guard guard(shared->lock);
        shared->device = mine.st_dev;
        shared->inode = mine.st_ino;
        shared->ready = true;
        shared->changed.notify_all();
    }

    while (!shared->stop.load()) {
        {
            std::unique_lock guard(shared->lock);
            if (!shared->changed.wait_for(guard, std::chrono::milliseconds(kSliceMs),
                                          [&] { return shared->connections < kMaxConnections; }))
                continue;
        }
        pollfd p{listener.get(), POLLIN, 0};
        const int rc = ::poll(&p, 1, kSliceMs);
        if (rc == 0 || (rc < 0 && errno == EINTR))
            continue;
        if (rc < 0)
            break;
        const int client = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE) {
                // Out of descriptors for now: let connections end, then go on.
                std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
                continue;
            }
            QO_LOG_WARNING(QStringLiteral("IPC accept failed: ") + errnoText(errno));
            break;
        }
        {
            std::lock_guard guard(shared->lock);
            ++shared->connections;
        }
        try {
            std::thread([shared, client] {
                fatal::set_current_thread_name(QStringLiteral("QuillorbitHubPipe"));
                serveConnection(shared, client);
                std::lock_guard guard(shared->lock);
                --shared->connections;
                shared->changed.notify_all();
            }).detach();
        } catch (const std::exception&) {
            ::close(client);
            std::lock_guard guard(shared->lock);
            --shared->connections;
            shared->changed.notify_all();
        }
    }

    listener.reset();
    // Only our own socket file goes: a newer server may already own the name.
    struct stat now{};
    if (::lstat(native.constData(), &now) == 0 && now.st_dev == mine.st_dev && now.st_ino == mine.st_ino)
        ::unlink(native.constData());
}

} // namespace qo::hub_ipc
