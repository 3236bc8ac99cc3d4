/*
 * Serves the review page and its job API over HTTP on the loopback address, from a thread of its
 * own. Opening the dashboard starts the server or reuses the running one, issues a one-time code,
 * writes a forwarding page that carries it and hands that page to the browser; the page trades the
 * code for the session token, which the API requests must then carry. One ServerState, guarded by
 * its lock, describes the running server, and the server's objects are created, used and deleted
 * on its thread. An idle timer there is restarted by accepted requests, and when it fires the main
 * thread is asked to do the stopping.
 */
#include "core/records/review_dashboard.h"
#include "core/records/review_dashboard_gate_p.h"

#include "base/durable_file.h"
#include "base/errors.h"
#include "core/hub/hub_ipc.h"
#include "core/records/review_store.h"
#include "utils/desktop_open.h"
#include "utils/logging.h"
#include "utils/storage_policy.h"

#include <QAbstractHttpServer>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

namespace qo::records::review {

namespace {

// In bytes of the raw request body, checked before it is decoded or parsed.
constexpr qint64 COMMENT_BODY_LIMIT = 16384;
constexpr qint64 IMAGE_LIMIT = 64 * 1024 * 1024;
// The inline allowances are needed for scripts and styles written into the page itself; other
// loads are held to the server's own address, plus data: for images.
constexpr const char* PAGE_POLICY =
    "default-src 'self'; img-src 'self' data:; style-src 'unsafe-inline'; script-src 'unsafe-inline'";

using Status = QHttpServerResponder::StatusCode;

// An open page asks every few seconds; this long without a signed request
// the page is gone and the server stops (opening it starts it again).
std::atomic<int> g_idleStopMs{10 * 60 * 1000};

// The replace handler puts a substitute character where a string holds invalid UTF-8; the default
// handler would throw and one bad job text would fail the whole reply.
QByteArray jsonBytes(const Json& value) { return QByteArray::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::replace)); }

Json errorBody(const QString& text) { return Json{{"error", toStd(text)}}; }

QByteArray headerValue(const QHttpServerRequest& request, const QByteArray& name)
{
    // Header names are case-insensitive in HTTP. The first match wins, and an absent header looks
    // the same as an empty one.
    for (const auto& [key, value] : request.headers())
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

QByteArray newToken()
{
    // 24 random bytes make exactly 32 Base64 characters, and the URL-safe alphabet lets the result
    // stand in an address or a file name.
    QByteArray bytes(24, Qt::Uninitialized);
    QRandomGenerator::system()->generate(bytes.begin(), bytes.end());
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// Goes by the suffix alone, without looking at the content; an unknown or absent suffix is served
// as PNG.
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
std::optional<QString> jobImage(const Json& job, const settings::Settings& settings, qint64 index)
{
    const Json& paths = json::member(job, "image_paths");
    if (!paths.is_array() || paths.empty())
        return std::nullopt;
    const qint64 count = static_cast<qint64>(paths.size());
    // A negative index counts from the end: with 3 images, -1 becomes 2, the last one, while -4
    // becomes -1 and is refused below.
    if (index < 0)
        index += count;
    if (index < 0 || index >= count || !paths[static_cast<size_t>(index)].is_string())
        return std::nullopt;
    const QString path = toQ(paths[static_cast<size_t>(index)].get<std::string>());
    if (!QDir::isAbsolutePath(path))
        return std::nullopt;
    const QFileInfo info(path);
    // Links are resolved before the folder checks, so what counts is where the file really lies.
    // The result is empty when the file does not exist.
    const QString canonical = info.canonicalFilePath();
    if (canonical.isEmpty() || !QFileInfo(canonical).isFile())
        return std::nullopt;
    const QString jobId = json::stringValue(job, "job_id");
    const QString review = QFileInfo(review_image_dir(settings, jobId)).canonicalFilePath();
    // The empty test matters: without it a missing review folder would leave "/" as the prefix,
    // which fits any absolute path. The added slash keeps a folder "ab" from matching a sibling
    // "abc".
    if (!review.isEmpty() && is_review_image_path(job, path, settings) && canonical.startsWith(review + u'/'))
        return canonical;
    // The id becomes part of a path below, so it must match this pattern, which leaves no room for
    // slashes or "..".
    static const QRegularExpression taskIdPattern(QStringLiteral("^[0-9a-f]{32}$"));
    const QString taskId = json::stringValue(job, "task_id");
    if (taskIdPattern.match(taskId).hasMatch()) {
        const QString records = QFileInfo(QDir(storage_root(settings)).filePath(QStringLiteral("_history/work_records/") + taskId))
                                    .canonicalFilePath();
        // Compares the parent folder for equality, so a file in a subfolder of the record folder
        // does not count.
        if (!records.isEmpty() && QFileInfo(canonical).absolutePath() == records)
            return canonical;
    }
    return std::nullopt;
}

// A browser lays out a paragraph of millions of characters for seconds, and
// the page asks for the list every few seconds: the list gives every text of
// a job as a marked excerpt (list_jobs cuts them). The clipboard result's
// whole comes from /api/text when the page copies it.
Json publicJob(const Json& job)
{
    // Built up from named keys instead of copied and trimmed, so internal ones such as _job_path
    // stay on this side. A new job field reaches the page only when it is added here.
    Json out = Json::object();
    for (const char* key : {"job_id", "created_at", "updated_at"})
        out[key] = json::member(job, key);
    // The computed status, not the stored one; the retry action in serve tests the stored field
    // instead.
    out["status"] = toStd(effective_status(job));
    for (const char* key : {"reason_code", "reason", "regnum", "test", "kind", "clipboard_text", "saved_path",
                            "source_stem", "attempt_count", "issues", "review_comments", "source_auto"})
        out[key] = json::member(job, key);
    const Json& images = json::member(job, "image_paths");
    const qint64 imageCount = images.is_array() ? static_cast<qint64>(images.size()) : 0;
    out["image_count"] = imageCount;
    // Tells the page whether a retry makes sense: there must be both a candidate object and at
    // least one image.
    out["retryable"] = json::member(job, "candidate").is_object() && imageCount > 0;
    out["clipboard_text_cut"] = json::member(job, LISTED_CLIPBOARD_CUT) == Json(true);
    return out;
}

QByteArray pageBytes()
{
    QFile page(QStringLiteral(":/qo/review/review_dashboard.html"));
    // Without the embedded resource the reply is still a valid, though empty, HTML page.
    if (!page.open(QIODevice::ReadOnly))
        return QByteArray("<!doctype html><meta charset=\"utf-8\"><title>Quillorbit</title>");
    return page.readAll();
}


// The one-time codes the dashboard's address carries instead of the session
// token. The page trades a code, once and soon, for the token. The browser
// is never given that address itself (a command line is readable by every
// local account) but a page file only this user can read, which forwards to
// it; each opening has its own code and its own page file, so a second
// opening soon after the first leaves both tabs working. A page file goes
// once its code is traded or has expired.
constexpr qint64 CODE_LIFETIME_MS = 60000;
constexpr int OPEN_CODES = 8; // the oldest code and page file go beyond this
// open_dashboard builds file names from this prefix and suffix and removeStalePages searches by
// them, so both uses must keep to the same pair.
constexpr const char* OPENING_PAGE_PREFIX = "review-dashboard-";
constexpr const char* OPENING_PAGE_SUFFIX = ".html";
// How long the opener may take to say that no browser could be started (it
// fails within a fraction of that); meanwhile a further opening is not taken.
constexpr int OPENER_WAIT_MS = 3000;

// Holds the codes not yet traded, each with the page file that carries it, so that the two go
// together. It has its own lock because codes are issued by callers' threads and redeemed on the
// server's thread.
class OneTimeCodes {
public:
    QByteArray issue()
    {
        std::lock_guard guard(m_lock);
        dropExpired();
        // Makes room before adding: with 8 codes held the oldest goes, and the new one brings the
        // count back to 8.
        while (m_codes.size() >= size_t(OPEN_CODES))
            drop(m_codes.begin());
        Code code;
        code.value = newToken();
        code.issued.start();
        m_codes.push_back(code);
        return code.value;
    }
    bool redeem(const QByteArray& given)
    {
        std::lock_guard guard(m_lock);
        // Expired codes go first, so a code that comes too late finds no match even if nothing
        // else has cleared it away.
        dropExpired();
        for (auto it = m_codes.begin(); it != m_codes.end(); ++it)
            if (!given.isEmpty() && same_secret(given, it->value)) {
                // Dropping the code is what makes it single-use. It also invalidates the iterator,
                // so the loop must end here.
                drop(it);
                return true;
            }
        return false;
    }
    // The page file that carries `code`; false when the code is gone already.
    bool setPage(const QByteArray& code, const QString& path)
    {
        // The code may have gone since issue(), traded or pushed out by newer ones; on false the
        // caller still owns the file and has to delete it.
        std::lock_guard guard(m_lock);
        for (Code& c : m_codes)
            if (c.value == code) {
                c.page = path;
                return true;
            }
        return false;
    }
    void removePages()
    {
        // Going through drop() deletes the files as well; clearing the vector alone would leave
        // them on disk.
        std::lock_guard guard(m_lock);
        while (!m_codes.empty())
            drop(m_codes.begin());
    }

private:
    struct Code {
        QByteArray value;
        QElapsedTimer issued;
        // Empty until setPage is called, and it stays empty for a code issued through
        // start_dashboard_server, which writes no file.
        QString page;
    };
    // The caller must hold m_lock. Removes the page file, if there is one, along with its code.
    void drop(std::vector<Code>::iterator it)
    {
        if (!it->page.isEmpty())
            QFile::remove(it->page);
        m_codes.erase(it);
    }
    // The caller must hold m_lock. erase() returns the next element, so the iterator is advanced
    // only past codes that are kept.
    void dropExpired()
    {
        for (auto it = m_codes.begin(); it != m_codes.end();)
            if (it->issued.elapsed() > CODE_LIFETIME_MS) {
                if (!it->page.isEmpty())
                    QFile::remove(it->page);
                it = m_codes.erase(it);
            } else {
                ++it;
            }
    }

    std::mutex m_lock;
    std::vector<Code> m_codes; // oldest first
};

// Page files an earlier run left behind (it ended before their codes were
// traded): their codes died with it.
void removeStalePages(const QString& folder)
{
    // The System filter also lists entries that are not regular files, such as dangling links, so
    // those are cleared too.
    const QStringList names = QDir(folder).entryList(
        {QString::fromLatin1(OPENING_PAGE_PREFIX) + u'*' + QString::fromLatin1(OPENING_PAGE_SUFFIX)}, QDir::Files | QDir::System);
    for (const QString& name : names)
        QFile::remove(QDir(folder).filePath(name));
}

// The file the browser is opened with: it forwards at once to the
// dashboard's address (with its code), replacing itself in the tab's history.
QByteArray openingPage(const QString& url)
{
    // The same text goes into the refresh tag, the script and the link, so any one of them leads
    // on. A script does not decode HTML entities, so the address must hold nothing that escaping
    // would change; a base address plus a percent-encoded URL-safe code fulfils that.
    const QByteArray quoted = url.toHtmlEscaped().toUtf8();
    return "<!doctype html>\n<html lang=\"ko\"><head><meta charset=\"utf-8\">\n"
           "<meta http-equiv=\"refresh\" content=\"0;url=" + quoted + "\">\n"
           "<title>Quillorbit 저장 검토</title>\n"
           "<script>location.replace(\"" + quoted + "\");</script>\n"
           "</head><body><p><a href=\"" + quoted + "\">Quillorbit 저장 검토 열기</a></p></body></html>\n";
}


// Answers the requests of one server run. It is created, called and deleted on the server's
// thread, so its own members need no lock; the codes it shares with other threads have theirs.
class DashboardServer final : public QAbstractHttpServer {
public:
    DashboardServer(std::shared_ptr<DashboardHost> host, QByteArray token, std::shared_ptr<OneTimeCodes> codes)
        : m_host(std::move(host)), m_token(std::move(token)), m_codes(std::move(codes))
    {
    }

    // Set once the listener has its port and before bind(), because hostAccepted compares each
    // request with it.
    quint16 port = 0;
    // Called on the server's thread for every signed request.
    std::function<void()> onUse;

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override
    {
        // Made outside the try block so that the catch can still answer with it.
        QHttpServerResponder responder = makeResponder(request, socket);
        try {
            serve(request, responder);
        } catch (const std::exception& e) {
            QO_LOG_ERROR(QStringLiteral("Review dashboard request failed: ") + QString::fromLatin1(typeName(e)));
            sendJson(responder, errorBody(QString::fromUtf8(e.what())), Status::InternalServerError);
        }
        // True tells the base class that the request has been taken care of; failures were
        // answered above with a 500.
        return true;
    }

    // The base class requires this handler for requests that handleRequest declines, which it does
    // not do here.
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
        // no-store keeps job data, and the session token sent by the trade, out of the browser's
        // cache.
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
        // Asks the host on each call instead of keeping a copy. Handlers that need the settings in
        // several steps load them once and pass them on, so that one request works from one set.
        return m_host->load_settings();
    }

    bool hostAccepted(const QHttpServerRequest& request) const
    {
        const QByteArray host = headerValue(request, "host").trimmed().toLower();
        // The port is part of the comparison: on port 5000 "localhost:5000" passes, while
        // "localhost" alone, another port or an absent header is refused.
        const QByteArray suffix = ':' + QByteArray::number(port);
        return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
    }

    bool authorised(const QHttpServerRequest& request) const
    {
        QByteArray given = headerValue(request, "x-quillorbit-token");
        // The query form serves requests that cannot set a header, such as an image element's; the
        // header wins when both are given.
        if (given.isEmpty())
            given = request.query().queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded).toUtf8();
        return same_secret(given, m_token);
    }

    // The order of the checks is the access rule: host name first, then the two routes open
    // without a token (the page and the code trade), then the token, then the rest. A new route
    // belongs below the token check unless it must work before the trade.
    void serve(const QHttpServerRequest& request, QHttpServerResponder& responder)
    {
        const QString path = request.url().path();
        // A page loaded under another name (DNS rebinding) never reaches the jobs.
        if (!hostAccepted(request))
            return sendError(responder, QStringLiteral("forbidden"), Status::Forbidden);
        const auto method = request.method();
        // The bare page is the same for everyone and holds no job data, so it needs no token;
        // loading it does not restart the idle timer.
        if (method == QHttpServerRequest::Method::Get && path == QLatin1String("/")) {
            responder.write(pageBytes(),
                            {{"Content-Type", "text/html; charset=utf-8"},
                             {"Cache-Control", "no-store"},
                             {"Content-Security-Policy", PAGE_POLICY},
                             {"Server", SERVER_NAME}},
                            Status::Ok);
            return;
        }
        if (method == QHttpServerRequest::Method::Post && path == QLatin1String(SESSION_PATH)) {
            // The code is used up by this call, so sending the same one again gets the forbidden
            // answer.
            if (!m_codes->redeem(headerValue(request, "x-quillorbit-code")))
                return sendError(responder, QStringLiteral("forbidden"), Status::Forbidden);
            if (onUse)
                onUse();
            return sendJson(responder, Json{{"token", m_token.toStdString()}}, Status::Ok);
        }
        // Before anything else, so a caller without the token learns nothing.
        if (!authorised(request))
            return sendError(responder, QStringLiteral("forbidden"), Status::Forbidden);
        // Comes after the token check so that refused requests do not keep an unused server alive.
        if (onUse)
            onUse();
        if (method == QHttpServerRequest::Method::Get) {
            if (path == QLatin1String("/api/jobs"))
                return listJobs(responder);
            if (path == QLatin1String("/api/image"))
                return sendImage(request, responder);
            if (path == QLatin1String("/api/text"))
                return sendClipboardText(request, responder);
            return sendError(responder, QStringLiteral("not found"), Status::NotFound);
        }
        if (method != QHttpServerRequest::Method::Post)
            return sendError(responder, QStringLiteral("not found"), Status::NotFound);
        const settings::Settings config = settings();
        // Reading works without a valid storage root; the changing actions below stop here.
        if (!storage::valid_storage_root(config))
            return sendError(responder, QStringLiteral("자동저장을 시작한 뒤 변경하세요."), Status::Forbidden);
        // "/api/jobs/abc/retry" gives the four parts api, jobs, abc and retry; any other count is
        // not an action.
        const QStringList parts = path.split(u'/', Qt::SkipEmptyParts);
        if (parts.size() != 4 || parts[0] != QLatin1String("api") || parts[1] != QLatin1String("jobs"))
            return sendError(responder, QStringLiteral("not found"), Status::NotFound);
        const std::optional<Json> job = find_job(config, parts[2]);
        if (!job)
            return sendError(responder, QStringLiteral("job not found"), Status::NotFound);
        const QString action = parts[3];
        const QString jobPath = json::stringValue(*job, "_job_path");
        if (action == QLatin1String("retry")) {
            // The host is asked only when the stored status is review_required. A wrong status and
            // a refusal by the host get the same 409.
            const bool started = json::stringValue(*job, "status") == QLatin1String("review_required") && m_host->retry(*job);
            if (!started)
                return sendError(responder, QStringLiteral("재검증을 시작할 수 없습니다."), Status::Conflict);
            // 202 instead of 200: the reply says that the retry was taken on, not how it ended.
            return sendJson(responder, Json{{"ok", true}}, Status::Accepted);
        }
        if (action == QLatin1String("comment"))
            return comment(request, responder, config, jobPath);
        if (action == QLatin1String("resolve")) {
            if (!mark_resolved(jobPath, config))
                return sendError(responder, QStringLiteral("job not found"), Status::NotFound);
            return sendJson(responder, Json{{"ok", true}}, Status::Ok);
        }
        if (action == QLatin1String("open"))
            return openFolder(responder, config, *job);
        return sendError(responder, QStringLiteral("not found"), Status::NotFound);
    }

    void listJobs(QHttpServerResponder& responder)
    {
        const settings::Settings config = settings();
        QList<Json> jobs;
        try {
            // Maintenance runs before the listing, so the reply already shows what it changed.
            maintain_jobs(config);
            jobs = list_jobs(config, LIST_LIMIT);
        } catch (const std::exception& e) {
            QO_LOG_ERROR(QStringLiteral("Review dashboard listing failed: ") + QString::fromLatin1(typeName(e)));
            return sendError(responder, QString::fromUtf8(e.what()), Status::InternalServerError);
        }
        Json list = Json::array();
        for (const Json& job : jobs)
            list.push_back(publicJob(job));
        // The summary is worked out from the same limited list, so it covers at most LIST_LIMIT
        // jobs.
        sendJson(responder, Json{{"summary", summary(jobs)}, {"jobs", list}}, Status::Ok);
    }

    // The whole clipboard result of one job, which the list gives as an excerpt.
    void sendClipboardText(const QHttpServerRequest& request, QHttpServerResponder& responder)
    {
        // find_job is used instead of the listing because list_jobs cuts the texts.
        const std::optional<Json> job =
            find_job(settings(), request.query().queryItemValue(QStringLiteral("job"), QUrl::FullyDecoded));
        if (!job)
            return sendError(responder, QStringLiteral("job not found"), Status::NotFound);
        sendJson(responder, Json{{"text", json::member(*job, "clipboard_text")}}, Status::Ok);
    }

    void sendImage(const QHttpServerRequest& request, QHttpServerResponder& responder)
    {
        const QUrlQuery query = request.query();
        const settings::Settings config = settings();
        const std::optional<Json> job = find_job(config, query.queryItemValue(QStringLiteral("job"), QUrl::FullyDecoded));
        // Without an index the last image is sent, since jobImage reads -1 from the end.
        qint64 index = -1;
        bool ok = true;
        if (query.hasQueryItem(QStringLiteral("index")))
            index = query.queryItemValue(QStringLiteral("index"), QUrl::FullyDecoded).trimmed().toLongLong(&ok);
        // An index that is no number, such as "abc", clears ok and ends in the same 404 as an
        // unknown job or a refused path.
        const std::optional<QString> path = job && ok ? jobImage(*job, config, index) : std::nullopt;
        QByteArray bytes;
        if (path) {
            try {
                bytes = durable::read_regular_file(*path, IMAGE_LIMIT);
            } catch (const std::exception&) {
                // A failed read is treated like an empty file, so the page gets "image not found"
                // without the reason.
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
        // hasError() tells something only after decode() has run, so the order of these lines
        // matters; a body with broken UTF-8 is turned away before parsing.
        const std::optional<Json> parsed = decoder.hasError() ? std::nullopt : json::tryParse(text.toUtf8());
        if (!parsed)
            return sendError(responder, QStringLiteral("잘못된 코멘트 요청입니다."), Status::BadRequest);
        QString comment;
        bool promote = false;
        // Valid JSON of another shape is not refused here: the comment stays empty, promote stays
        // false, and add_review_comment decides.
        if (parsed->is_object()) {
            const Json& given = json::member(*parsed, "comment");
            if (given.is_string())
                comment = toQ(given.get<std::string>());
            // Only a JSON true promotes; "true" or 1 counts as false.
            promote = json::member(*parsed, "promote").is_boolean() && json::member(*parsed, "promote").get<bool>();
        }
        // False means the job is gone (404) and InvalidValueError a comment that was not accepted
        // (400); other exceptions go up to handleRequest and become a 500.
        try {
            if (!add_review_comment(jobPath, config, comment, promote))
                return sendError(responder, QStringLiteral("job not found"), Status::NotFound);
        } catch (const InvalidValueError& e) {
            return sendError(responder, QString::fromUtf8(e.what()), Status::BadRequest);
        }
        sendJson(responder, Json{{"ok", true}}, Status::Ok);
    }

    void openFolder(QHttpServerResponder& responder, const settings::Settings& config, const Json& job)
    {
        QString target;
        // The saved record comes first, and the job's first image stands in when there is none.
        // The folder is derived from the job, not taken from the request.
        if (const auto record = resolve_saved_record(job, config))
            target = *record;
        else if (const auto image = jobImage(job, config, 0))
            target = *image;
        const QFileInfo info(target);
        // A folder is opened itself, a file through the folder it lies in. A target that no longer
        // exists gives an empty path and the 404 below.
        const QString folder = target.isEmpty() ? QString() : info.isDir() ? info.canonicalFilePath()
                                                                            : info.canonicalPath();
        if (folder.isEmpty() || !QFileInfo(folder).isDir())
            return sendError(responder, QStringLiteral("저장 위치를 찾을 수 없습니다."), Status::NotFound);
        m_host->open_folder(folder);
        sendJson(responder, Json{{"ok", true}}, Status::Ok);
    }

    std::shared_ptr<DashboardHost> m_host;
    QByteArray m_token;
    std::shared_ptr<OneTimeCodes> m_codes;
};

// The single running server, or none. The fields below lock are read and written with it held;
// thread, anchor, server, idle and codes are set together after a successful start and cleared
// together by stopLocked.
struct ServerState {
    std::mutex lock;
    std::unique_ptr<QThread> thread;
    // Lives on the server's thread, so that calls posted to it run there; it is also the idle
    // timer's parent.
    QObject* anchor = nullptr;
    // Not a smart pointer because it has to be deleted on its own thread, which stopLocked sees
    // to.
    DashboardServer* server = nullptr;
    std::shared_ptr<OneTimeCodes> codes;
    // Ends in "/#", ready for the code to be appended.
    QString base;
    quint64 generation = 0; // which server an idle stop was meant for
    QTimer* idle = nullptr;  // lives on the server's thread
};

ServerState& state()
{
    // One instance for the process, created at the first call.
    static ServerState s;
    return s;
}

// Declared ahead because the timer set up in startAndIssue calls it, while the definition needs
// stopLocked.
void stopIdle(quint64 generation);

} // namespace

namespace {

// Starts the server when needed and issues a fresh code; `code` gets it.
QString startAndIssue(std::shared_ptr<DashboardHost> host, QByteArray* code)
{
    ServerState& s = state();
    std::lock_guard guard(s.lock);
    // Needs s.lock held and s.codes set, as both callers below ensure. The code goes behind the
    // "#", a part of the address that browsers do not send to the server.
    const auto addressWithCode = [&s, code]() -> QString {
        const QByteArray issued = s.codes->issue();
        if (code)
            *code = issued;
        return s.base + QString::fromLatin1(QUrl::toPercentEncoding(QString::fromLatin1(issued)));
    };
    if (s.server) {
        // Opening it again is use: the page is about to ask.
        QTimer* idle = s.idle;
        // A timer may only be started from its own thread, so the restart is posted there. The
        // host passed in this time is not used; the running server keeps its first one.
        QMetaObject::invokeMethod(s.anchor, [idle] { idle->start(); }, Qt::QueuedConnection);
        return addressWithCode();
    }
    auto thread = std::make_unique<QThread>();
    thread->setObjectName(QStringLiteral("QuillorbitReviewDashboard"));
    thread->start();
    // Created without a parent, because moveToThread does not move an object that has one.
    auto* anchor = new QObject;
    anchor->moveToThread(thread.get());
    const QByteArray token = newToken();
    auto codes = std::make_shared<OneTimeCodes>();
    try {
        // Safe only at this point: the lock is held and the new server has issued no code yet, so
        // no page of its own can be hit.
        removeStalePages(hub_ipc::socket_folder());
    } catch (const std::exception&) {
        // No folder yet: nothing was left in it.
    }
    // Raised before the timer is set up, which captures the value; a later server gets a higher
    // one.
    const quint64 generation = ++s.generation;
    DashboardServer* server = nullptr;
    QTimer* idleTimer = nullptr;
    // Blocks until the lambda has run on the new thread, which is why it may capture locals by
    // reference and set server and idleTimer.
    QMetaObject::invokeMethod(
        anchor,
        [&] {
            auto* made = new DashboardServer(host, token, codes);
            auto* listener = new GatedListener(token);
            // Port 0 lets the system pick a free port, which is read back on the next line.
            if (listener->listen(QHostAddress(QHostAddress::LocalHost), 0)) {
                made->port = listener->serverPort();
                made->bind(listener);
                auto* idle = new QTimer(anchor);
                idle->setSingleShot(true);
                // Read once per start, so a later set_dashboard_idle_stop_ms does not change a
                // running server.
                idle->setInterval(g_idleStopMs.load());
                QObject::connect(idle, &QTimer::timeout, anchor, [generation] {
                    // Stopped from the main thread: this thread is the one that ends.
                    if (QCoreApplication* app = QCoreApplication::instance())
                        QMetaObject::invokeMethod(app, [generation] { stopIdle(generation); }, Qt::QueuedConnection);
                });
                // start() on a running timer begins the interval anew, so it fires only after a
                // full interval without use.
                made->onUse = [idle] { idle->start(); };
                idle->start();
                idleTimer = idle;
                server = made;
            } else {
                // Nothing has taken these two over yet, so they are deleted here, and server stays
                // null to report the failure.
                delete listener;
                delete made;
            }
        },
        Qt::BlockingQueuedConnection);
    if (!server) {
        // The anchor belongs to the new thread and is deleted there, while its event loop still
        // runs; the thread is ended only after that.
        QMetaObject::invokeMethod(anchor, [anchor] { delete anchor; }, Qt::BlockingQueuedConnection);
        thread->quit();
        thread->wait(5000);
        throw OsError(QStringLiteral("저장 검토 대시보드를 시작하지 못했습니다."));
    }
    // The state is filled only after a successful start, so a failed one leaves no half-set server
    // and the next call tries again.
    s.thread = std::move(thread);
    s.anchor = anchor;
    s.server = server;
    s.idle = idleTimer;
    s.codes = codes;
    s.base = QStringLiteral("http://127.0.0.1:%1/#").arg(server->port);
    QO_LOG_INFO(QStringLiteral("Review dashboard listening on 127.0.0.1:%1").arg(server->port));
    return addressWithCode();
}

} // namespace

// For callers that need only the address. It carries a fresh one-time code, so it serves for one
// trade within the code's lifetime.
QString start_dashboard_server(std::shared_ptr<DashboardHost> host) { return startAndIssue(std::move(host), nullptr); }

namespace {

// Drops an opening's code (and its page file) that no tab will trade.
void dropCode(const QByteArray& code)
{
    ServerState& s = state();
    std::lock_guard guard(s.lock);
    // Redeeming is used as the way to remove: it deletes the code and its page file, and does
    // nothing when the code has already been traded or has expired.
    if (s.codes)
        s.codes->redeem(code);
}

QString browserFailure()
{
    return QStringLiteral("대시보드를 열 수 없습니다. ") + QString::fromUtf8(desktop_open::BROWSER_FAILED);
}

} // namespace

DashboardOpening open_dashboard(std::shared_ptr<DashboardHost> host, const LateOpening& late)
{
    QByteArray code;
    const QString url = startAndIssue(std::move(host), &code);
    // The code goes into a file of this user's own runtime folder, one file
    // per opening; the browser's command line names only that file.
    QString page;
    try {
        const QString folder = hub_ipc::socket_folder();
        // The name comes from a random value of its own, not from the code, so the command line
        // that shows the name gives nothing of the code away.
        page = QDir(folder).filePath(QString::fromLatin1(OPENING_PAGE_PREFIX) + QString::fromLatin1(newToken().left(16))
                                     + QString::fromLatin1(OPENING_PAGE_SUFFIX));
        durable::write_file(page, openingPage(url), durable::patient(folder));
    } catch (const std::exception& e) {
        QO_LOG_ERROR(QStringLiteral("Review dashboard page file could not be written: ") + log::describe_exception(e));
        throw OsError(QStringLiteral("대시보드를 열 수 없습니다."));
    }
    bool kept = false;
    {
        ServerState& s = state();
        std::lock_guard guard(s.lock);
        // The file was written without the lock, so the server may have stopped or been replaced
        // since. A new server does not know this code, and setPage then returns false as well.
        kept = s.codes && s.codes->setPage(code, page);
    }
    if (!kept) {
        // The server stopped meanwhile: its code is dead.
        QFile::remove(page);
        throw OsError(QStringLiteral("대시보드를 열 수 없습니다."));
    }
    // The opener's exit status says whether a browser took the page; one that
    // cannot be started fails at once, but a browser may take longer to give
    // up than the wait: its answer is told whenever it comes.
    const auto lateAnswer = [code, late](bool opened) {
        // The callback holds copies of code and late because it may run after open_dashboard has
        // returned.
        if (!opened)
            dropCode(code); // no tab will trade it
        if (late)
            late(opened ? QString() : browserFailure());
    };
    const desktop_open::Opening opening =
        desktop_open::open_and_wait(page, QStringLiteral("review dashboard"), OPENER_WAIT_MS, lateAnswer);
    // A failure within the wait becomes an exception; the code and the page file are removed
    // first, as nothing will use them.
    if (opening == desktop_open::Opening::Failed) {
        dropCode(code);
        throw OsError(browserFailure());
    }
    // The second value is true while the opener has not answered yet; late is then told the
    // outcome, with an empty text for success.
    return DashboardOpening{url, opening == desktop_open::Opening::Pending};
}

namespace {

// The caller must hold s.lock. Returns true when nothing runs, and false when the thread did not
// end within the timeout; the state is cleared either way.
bool stopLocked(ServerState& s, int timeoutMs)
{
    if (!s.thread)
        return true;
    DashboardServer* server = s.server;
    QObject* anchor = s.anchor;
    // Waits for the server's thread, so it must not be called from there. It cannot lock up on
    // s.lock, because that thread does not take it: the idle timer posts to the main thread
    // instead.
    QMetaObject::invokeMethod(
        anchor,
        [server, anchor] {
            // The server goes before the anchor, whose deletion takes the idle timer with it;
            // onUse would otherwise point at a deleted timer.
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
    s.idle = nullptr;
    s.anchor = nullptr;
    // After the server is gone no code can be traded, so the remaining page files are of no more
    // use.
    if (s.codes)
        s.codes->removePages();
    s.codes.reset();
    s.base.clear();
    return ended;
}

void stopIdle(quint64 generation)
{
    ServerState& s = state();
    std::lock_guard guard(s.lock);
    // The call was queued and may arrive late: if server 1 was stopped and server 2 started
    // meanwhile, a stop meant for 1 must leave 2 running.
    if (!s.thread || s.generation != generation)
        return;
    QO_LOG_INFO(QStringLiteral("Review dashboard stopped after a time without use"));
    stopLocked(s, 5000);
}

} // namespace

bool stop_dashboard_server(int timeoutMs)
{
    ServerState& s = state();
    std::lock_guard guard(s.lock);
    // Returns at once with true when no server runs, so repeated calls do no harm.
    return stopLocked(s, timeoutMs);
}

// Takes effect at the next start of the server.
void set_dashboard_idle_stop_ms(int ms) { g_idleStopMs = ms; }

} // namespace qo::records::review
