#pragma once
// The local request/response channel between processes of one user: one
// JSON object goes to a named endpoint, one JSON object comes back, and the
// connection closes. On POSIX systems an endpoint is a Unix stream socket in
// a folder only the current user can enter; the sender half-closes its side
// to mark the end of its message. Both ends check that the peer runs as the
// same user.

#include "base/errors.h"
#include "utils/json.h"

#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace qo::hub_ipc {

// The largest message in either direction, in encoded bytes.
inline constexpr int LIMIT = 65536;
inline constexpr const char* DEFAULT_SUFFIX = "main";
// Seconds a client waits for each connect, send and receive by default.
inline constexpr double DEFAULT_TIMEOUT = 2.0;

// JSON text of the value, UTF-8, non-ASCII kept as itself. Throws
// InvalidValueError for NaN, infinities or more than LIMIT bytes ("IPC message too large").
QByteArray encode(const Json& value);
// The object the bytes hold. Throws InvalidValueError for more than LIMIT
// bytes, text that is not JSON, or JSON that is not an object ("IPC object required").
Json decode(const QByteArray& data);

// The environment variable that hands the tray's endpoint folder to the
// processes it starts.
inline constexpr const char* FOLDER_VARIABLE = "QUILLORBIT_IPC_DIR";

// The folder of this user's endpoints: the one the tray handed down in
// QUILLORBIT_IPC_DIR (unless it is refused as below: the reason logged once),
// else $XDG_RUNTIME_DIR/quillorbit-ipc when that is set,
// else <temp>/quillorbit-ipc-<uid>, and when another account holds that
// name, <user data>/ipc (the reason logged once). Created with mode 0700 and
// set to 0700 again on every call. Throws OsError when the folder is a link,
// not a folder, not owned by this user, or still open to others.
QString socket_folder();
// Chooses the folder once and puts it into this process's environment, so
// that every process started later meets this one there whatever happens to
// the shared temp name meanwhile. The tray calls it at start, before its
// threads; returns the folder.
QString pin_socket_folder();
// The endpoint of a suffix inside socket_folder().
QString socket_path(const QString& suffix = QString::fromLatin1(DEFAULT_SUFFIX));

// Sends one request and returns the answer. An oversized request fails
// before any connection is made. When socket_folder() holds no such
// endpoint or is refused, the other folders a server of this user may have chosen are
// tried (a process the tray did not start cannot know which it took). Connection failures are OsError with the
// system's errno (ENOENT: no endpoint, ECONNREFUSED, ETIMEDOUT, EPIPE…);
// a server running as another user is EPERM.
Json request(const Json& value, const QString& suffix = QString::fromLatin1(DEFAULT_SUFFIX),
             double timeoutSeconds = DEFAULT_TIMEOUT);
// The same, to an endpoint path.
Json request_at(const QString& path, const Json& value, double timeoutSeconds = DEFAULT_TIMEOUT);

// True when a process whose command line holds `flag` as a whole word runs
// (ps -A; any failure to ask counts as running).
bool process_runs(const QString& flag);
// True when a failed request failed because nobody serves the endpoint: no
// socket file, or a refused connection while no process with `flag` runs.
bool server_absent(const std::exception& failure, const QString& flag);

// Asks the tray to bring a page of its main window forward. False on any failure.
bool show_page(const QString& page);

// Why a server could not start; what() is "Main window pipe could not start",
// cause() the underlying failure.
class PipeStartError : public OsError {
public:
    PipeStartError(const QString& cause, int errnoValue = 0);
    const QString& cause() const { return m_cause; }
    const char* typeName() const override { return "PipeStartError"; }

private:
    QString m_cause;
};

// One server of one endpoint. The handler runs on a connection thread,
// several at once; it must be safe to call from several threads. A handler
// failure of type InvalidValueError, MissingKeyError or WrongTypeError is
// answered {"ok": false, "error": "invalid_command"}, any other failure
// {"ok": false, "error": "request_failed"}.
class PipeServer {
public:
    using Handler = std::function<Json(const Json& request)>;

    explicit PipeServer(Handler handler, const QString& suffix = QString::fromLatin1(DEFAULT_SUFFIX));
    // At an explicit path (tests, child windows with their own folder).
    static std::unique_ptr<PipeServer> at_path(Handler handler, const QString& path);
    ~PipeServer();
    PipeServer(const PipeServer&) = delete;
    PipeServer& operator=(const PipeServer&) = delete;

    // Starts the serving thread and waits at most 3 s until it listens.
    // Throws PipeStartError ("Main window socket already served" as the cause
    // when a live server holds the endpoint).
    void start();
    // Ends serving: the endpoint is gone within 0.2 s; connection threads
    // end within their next wait slice. Idempotent.
    void stop();

    QString suffix() const { return m_suffix; }
    QString path() const;
    bool ready() const;
    // The start-up failure, if any.
    std::optional<QString> error() const;
    // Connection threads still running.
    int active_connections() const;

    struct Shared;

private:
    PipeServer(Handler handler, const QString& suffix, const QString& path);
    void serve();

    QString m_suffix;
    std::shared_ptr<Shared> m_shared;
    std::unique_ptr<std::thread> m_thread;
};

} // namespace qo::hub_ipc
