#include "core/records/review_dashboard.h"

#include "base/durable_file.h"
#include "base/errors.h"
#include "core/records/review_store.h"
#include "utils/logging.h"
#include "utils/storage_policy.h"

#include <QAbstractHttpServer>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QThread>
#include <QUrl>
#include <QUrlQuery>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>

namespace qo::records::review {

namespace {

constexpr qint64 COMMENT_BODY_LIMIT = 16384;
constexpr qint64 IMAGE_LIMIT = 64 * 1024 * 1024;
constexpr const char* SERVER_NAME = "QuillorbitReview/1";
constexpr const char* PAGE_POLICY =
    "default-src 'self'; img-src 'self' data:; style-src 'unsafe-inline'; script-src 'unsafe-inline'";

using Status = QHttpServerResponder::StatusCode;

QByteArray jsonBytes(const Json& value) { return QByteArray::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::replace)); }

Json errorBody(const QString& text) { return Json{{"error", toStd(text)}}; }

// Same length and every byte compared, so the time taken tells nothing.
bool sameSecret(const QByteArray& given, const QByteArray& expected)
{
    if (given.size() != expected.size())
        return false;
    unsigned char difference = 0;
    for (qsizetype i = 0; i < given.size(); ++i)
        difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
    return difference == 0;
}

QByteArray headerValue(const QHttpServerRequest& request, const QByteArray& name)
{
    for (const auto& [key, value] : request.headers())
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

QByteArray newToken()
{
    QByteArray bytes(24, Qt::Uninitialized);
    QRandomGenerator::system()->generate(bytes.begin(), bytes.end());
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QString contentTypeFor(const QString& path)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == QLatin1String("jpg") || suffix == QLatin1String("jpeg"))
        return QStringLiteral("image/jpeg");
    if (suffix == QLatin1String("gif"))
        return QStringLiteral("image/gif");
    if (suffix == QLatin1String("webp"))
        return QStringLiteral("image/webp");
    if (suffix == QLatin1String("bmp"))
        return QStringLiteral("image/bmp");
    return QStringLiteral("image/png");
}

// The job's image at that position, only when it lies in the job's own
// review folder or directly in its work job's record folder.
std::optional<QString> jobImage(const Json& job, const Json& settings, qint64 index)
{
    const Json& paths = json::member(job, "image_paths");
    if (!paths.is_array() || paths.empty())
        return std::nullopt;
    const qint64 count = static_cast<qint64>(paths.size());
    if (index < 0)
        index += count;
    if (index < 0 || index >= count || !paths[static_cast<size_t>(index)].is_string())
        return std::nullopt;
    const QString path = toQ(paths[static_cast<size_t>(index)].get<std::string>());
    if (!QDir::isAbsolutePath(path))
        return std::nullopt;
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    if (canonical.isEmpty() || !QFileInfo(canonical).isFile())
        return std::nullopt;
    const QString jobId = json::stringValue(job, "job_id");
    const QString review = QFileInfo(review_image_dir(settings, jobId)).canonicalFilePath();
    if (!review.isEmpty() && is_review_image_path(job, path, settings) && canonical.startsWith(review + u'/'))
        return canonical;
    static const QRegularExpression taskIdPattern(QStringLiteral("^[0-9a-f]{32}$"));
    const QString taskId = json::stringValue(job, "task_id");
    if (taskIdPattern.match(taskId).hasMatch()) {
        const QString records = QFileInfo(QDir(storage_root(settings)).filePath(QStringLiteral("_history/work_records/") + taskId))
                                    .canonicalFilePath();
        if (!records.isEmpty() && QFileInfo(canonical).absolutePath() == records)
            return canonical;
    }
    return std::nullopt;
}

Json publicJob(const Json& job)
{
    Json out = Json::object();
    for (const char* key : {"job_id", "created_at", "updated_at"})
        out[key] = json::member(job, key);
    out["status"] = toStd(effective_status(job));
    for (const char* key : {"reason_code", "reason", "regnum", "test", "kind", "clipboard_text", "saved_path",
                            "source_stem", "attempt_count", "issues", "review_comments", "source_auto"})
        out[key] = json::member(job, key);
    const Json& images = json::member(job, "image_paths");
    const qint64 imageCount = images.is_array() ? static_cast<qint64>(images.size()) : 0;
    out["image_count"] = imageCount;
    out["retryable"] = json::member(job, "candidate").is_object() && imageCount > 0;
    return out;
}

QByteArray pageBytes()
{
    QFile page(QStringLiteral(":/qo/review/review_dashboard.html"));
    if (!page.open(QIODevice::ReadOnly))
        return QByteArray("<!doctype html><meta charset=\"utf-8\"><title>Quillorbit</title>");
    return page.readAll();
}

class DashboardServer final : public QAbstractHttpServer {
public:
    DashboardServer(DashboardHooks hooks, QByteArray token) : m_hooks(std::move(hooks)), m_token(std::move(token)) {}

    quint16 port = 0;

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override
    {
        QHttpServerResponder responder = makeResponder(request, socket);
        try {
            serve(request, responder);
        } catch (const std::exception& e) {
            QO_LOG_ERROR(QStringLiteral("Review dashboard request failed: ") + QString::fromLatin1(typeName(e)));
            sendJson(responder, errorBody(QString::fromUtf8(e.what())), Status::InternalServerError);
        }
        return true;
    }

    void missingHandler(const QHttpServerRequest&, QTcpSocket* socket) override
    {
        Q_UNUSED(socket);
    }

private:
    static const char* typeName(const std::exception& e)
    {
        if (const auto* error = dynamic_cast<const Error*>(&e))
            return error->typeName();
        return "exception";
    }

    void sendJson(QHttpServerResponder& responder, const Json& body, Status status)
    {
        responder.write(jsonBytes(body),
                        {{"Content-Type", "application/json; charset=utf-8"},
                         {"Cache-Control", "no-store"},
                         {"Server", SERVER_NAME}},
                        status);
    }
    void sendError(QHttpServerResponder& responder, const QString& text, Status status)
    {
        sendJson(responder, errorBody(text), status);
    }

    settings::Settings settings() const
    {
        return m_hooks.load_settings ? m_hooks.load_settings() : settings::Settings();
    }

    bool hostAccepted(const QHttpServerRequest& request) const
    {
        const QByteArray host = headerValue(request, "host").trimmed().toLower();
        const QByteArray suffix = ':' + QByteArray::number(port);
        return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
    }

    bool authorised(const QHttpServerRequest& request) const
    {
        QByteArray given = headerValue(request, "x-quillorbit-token");
        if (given.isEmpty())
            given = request.query().queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded).toUtf8();
        return sameSecret(given, m_token);
    }

    void serve(const QHttpServerRequest& request, QHttpServerResponder& responder)
    {
        const QString path = request.url().path();
        // A page loaded under another name (DNS rebinding) never reaches the jobs.
        if (!hostAccepted(request))
            return sendError(responder, QStringLiteral("forbidden"), Status::Forbidden);
        const auto method = request.method();
        if (method == QHttpServerRequest::Method::Get && path == QLatin1String("/")) {
            responder.write(pageBytes(),
                            {{"Content-Type", "text/html; charset=utf-8"},
                             {"Cache-Control", "no-store"},
                             {"Content-Security-Policy", PAGE_POLICY},
                             {"Server", SERVER_NAME}},
                            Status::Ok);
            return;
        }
        // Before anything else, so a caller without the token learns nothing.
        if (!authorised(request))
            return sendError(responder, QStringLiteral("forbidden"), Status::Forbidden);
        if (method == QHttpServerRequest::Method::Get) {
            if (path == QLatin1String("/api/jobs"))
                return listJobs(responder);
            if (path == QLatin1String("/api/image"))
                return sendImage(request, responder);
            return sendError(responder, QStringLiteral("not found"), Status::NotFound);
        }
        if (method != QHttpServerRequest::Method::Post)
            return sendError(responder, QStringLiteral("not found"), Status::NotFound);
        const settings::Settings config = settings();
        if (!storage::valid_storage_root(config))
            return sendError(responder, QStringLiteral("자동저장을 시작한 뒤 변경하세요."), Status::Forbidden);
        const QStringList parts = path.split(u'/', Qt::SkipEmptyParts);
        if (parts.size() != 4 || parts[0] != QLatin1String("api") || parts[1] != QLatin1String("jobs"))
            return sendError(responder, QStringLiteral("not found"), Status::NotFound);
        const std::optional<Json> job = find_job(config.tree(), parts[2]);
        if (!job)
            return sendError(responder, QStringLiteral("job not found"), Status::NotFound);
        const QString action = parts[3];
        const QString jobPath = json::stringValue(*job, "_job_path");
        if (action == QLatin1String("retry")) {
            const bool started = json::stringValue(*job, "status") == QLatin1String("review_required") && m_hooks.retry
                                 && m_hooks.retry(*job);
            if (!started)
                return sendError(responder, QStringLiteral("재검증을 시작할 수 없습니다."), Status::Conflict);
            return sendJson(responder, Json{{"ok", true}}, Status::Accepted);
        }
        if (action == QLatin1String("comment"))
            return comment(request, responder, config, jobPath);
        if (action == QLatin1String("resolve")) {
            if (!mark_resolved(jobPath, config.tree()))
                return sendError(responder, QStringLiteral("job not found"), Status::NotFound);
            return sendJson(responder, Json{{"ok", true}}, Status::Ok);
        }
        if (action == QLatin1String("open"))
            return openFolder(responder, config, *job);
        return sendError(responder, QStringLiteral("not found"), Status::NotFound);
    }

    void listJobs(QHttpServerResponder& responder)
    {
        const Json config = settings().tree();
        QList<Json> jobs;
        try {
            maintain_jobs(config);
            jobs = list_jobs(config, LIST_LIMIT);
        } catch (const std::exception& e) {
            QO_LOG_ERROR(QStringLiteral("Review dashboard listing failed: ") + QString::fromLatin1(typeName(e)));
            return sendError(responder, QString::fromUtf8(e.what()), Status::InternalServerError);
        }
        Json list = Json::array();
        for (const Json& job : jobs)
            list.push_back(publicJob(job));
        sendJson(responder, Json{{"summary", summary(jobs)}, {"jobs", list}}, Status::Ok);
    }

    void sendImage(const QHttpServerRequest& request, QHttpServerResponder& responder)
    {
        const QUrlQuery query = request.query();
        const Json config = settings().tree();
        const std::optional<Json> job = find_job(config, query.queryItemValue(QStringLiteral("job"), QUrl::FullyDecoded));
        qint64 index = -1;
        bool ok = true;
        if (query.hasQueryItem(QStringLiteral("index")))
            index = query.queryItemValue(QStringLiteral("index"), QUrl::FullyDecoded).trimmed().toLongLong(&ok);
        const std::optional<QString> path = job && ok ? jobImage(*job, config, index) : std::nullopt;
        QByteArray bytes;
        if (path) {
            try {
                bytes = durable::read_regular_file(*path, IMAGE_LIMIT);
            } catch (const std::exception&) {
                bytes.clear();
            }
        }
        if (!path || bytes.isEmpty())
            return sendError(responder, QStringLiteral("image not found"), Status::NotFound);
        const QByteArray type = contentTypeFor(*path).toLatin1();
        responder.write(bytes, {{"Content-Type", type}, {"Cache-Control", "no-store"}, {"Server", SERVER_NAME}},
                        Status::Ok);
    }

    void comment(const QHttpServerRequest& request, QHttpServerResponder& responder,
                 const settings::Settings& config, const QString& jobPath)
    {
        const QByteArray body = request.body();
        if (body.size() < 1 || body.size() > COMMENT_BODY_LIMIT)
            return sendError(responder, QStringLiteral("잘못된 코멘트 요청입니다."), Status::BadRequest);
        QStringDecoder decoder(QStringDecoder::Utf8);
        const QString text = decoder.decode(body);
        const std::optional<Json> parsed = decoder.hasError() ? std::nullopt : json::tryParse(text.toUtf8());
        if (!parsed)
            return sendError(responder, QStringLiteral("잘못된 코멘트 요청입니다."), Status::BadRequest);
        QString comment;
        bool promote = false;
        if (parsed->is_object()) {
            const Json& given = json::member(*parsed, "comment");
            if (given.is_string())
                comment = toQ(given.get<std::string>());
            promote = json::member(*parsed, "promote").is_boolean() && json::member(*parsed, "promote").get<bool>();
        }
        try {
            if (!add_review_comment(jobPath, config.tree(), comment, promote))
                return sendError(responder, QStringLiteral("job not found"), Status::NotFound);
        } catch (const InvalidValueError& e) {
            return sendError(responder, QString::fromUtf8(e.what()), Status::BadRequest);
        }
        sendJson(responder, Json{{"ok", true}}, Status::Ok);
    }

    void openFolder(QHttpServerResponder& responder, const settings::Settings& config, const Json& job)
    {
        QString target;
        if (const auto record = resolve_saved_record(job, config.tree()))
            target = *record;
        else if (const auto image = jobImage(job, config.tree(), 0))
            target = *image;
        const QFileInfo info(target);
        const QString folder = target.isEmpty() ? QString() : info.isDir() ? info.canonicalFilePath()
                                                                            : info.canonicalPath();
        if (folder.isEmpty() || !QFileInfo(folder).isDir())
            return sendError(responder, QStringLiteral("저장 위치를 찾을 수 없습니다."), Status::NotFound);
        if (m_hooks.open_folder)
            m_hooks.open_folder(folder);
        sendJson(responder, Json{{"ok", true}}, Status::Ok);
    }

    DashboardHooks m_hooks;
    QByteArray m_token;
};

struct ServerState {
    std::mutex lock;
    std::unique_ptr<QThread> thread;
    QObject* anchor = nullptr;
    DashboardServer* server = nullptr;
    QString url;
};

ServerState& state()
{
    static ServerState s;
    return s;
}

} // namespace

QString start_dashboard_server(const DashboardHooks& hooks)
{
    ServerState& s = state();
    std::lock_guard guard(s.lock);
    if (s.server)
        return s.url;
    auto thread = std::make_unique<QThread>();
    thread->setObjectName(QStringLiteral("QuillorbitReviewDashboard"));
    thread->start();
    auto* anchor = new QObject;
    anchor->moveToThread(thread.get());
    const QByteArray token = newToken();
    DashboardServer* server = nullptr;
    QMetaObject::invokeMethod(
        anchor,
        [&] {
            auto* made = new DashboardServer(hooks, token);
            made->port = made->listen(QHostAddress(QHostAddress::LocalHost), 0);
            if (made->port == 0)
                delete made;
            else
                server = made;
        },
        Qt::BlockingQueuedConnection);
    if (!server) {
        QMetaObject::invokeMethod(anchor, [anchor] { delete anchor; }, Qt::BlockingQueuedConnection);
        thread->quit();
        thread->wait(5000);
        throw OsError(QStringLiteral("저장 검토 대시보드를 시작하지 못했습니다."));
    }
    s.thread = std::move(thread);
    s.anchor = anchor;
    s.server = server;
    s.url = QStringLiteral("http://127.0.0.1:%1/#").arg(server->port)
            + QString::fromLatin1(QUrl::toPercentEncoding(QString::fromLatin1(token)));
    QO_LOG_INFO(QStringLiteral("Review dashboard listening on 127.0.0.1:%1").arg(server->port));
    return s.url;
}

QString open_dashboard(const DashboardHooks& hooks)
{
    const QString url = start_dashboard_server(hooks);
    bool opened = false;
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread()) {
        opened = QDesktopServices::openUrl(QUrl(url));
    } else {
        // The browser is started from the main thread; a main thread that
        // is shutting down must not hold this thread forever.
        auto result = std::make_shared<std::promise<bool>>();
        std::future<bool> answer = result->get_future();
        QMetaObject::invokeMethod(
            app, [url, result] { result->set_value(QDesktopServices::openUrl(QUrl(url))); }, Qt::QueuedConnection);
        opened = answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready && answer.get();
    }
    if (!opened)
        throw OsError(QStringLiteral("대시보드를 열 수 없습니다."));
    return url;
}

bool stop_dashboard_server(int timeoutMs)
{
    ServerState& s = state();
    std::lock_guard guard(s.lock);
    if (!s.thread)
        return true;
    DashboardServer* server = s.server;
    QObject* anchor = s.anchor;
    QMetaObject::invokeMethod(
        anchor,
        [server, anchor] {
            delete server;
            delete anchor;
        },
        Qt::BlockingQueuedConnection);
    s.thread->quit();
    const bool ended = s.thread->wait(QDeadlineTimer(timeoutMs));
    if (ended)
        s.thread.reset();
    else
        (void)s.thread.release(); // a thread still running must not be destroyed
    s.server = nullptr;
    s.anchor = nullptr;
    s.url.clear();
    return ended;
}

} // namespace qo::records::review
