/*
 * Answers JSON requests about stored capture jobs and runs the slow ones in the background.
 * handle() checks the action, sweeps old jobs, answers the reading actions itself and passes
 * retry, check and delete to changeJob(). That function takes the store's single retry lock on the
 * calling thread, and the thread it starts releases the lock when the work ends. Progress and
 * outcome travel through the job record, so steps write their status there and later steps read
 * the job again. Where both locks are needed, the store's lock comes before the document capture
 * lock.
 */
#include "core/capture/task_runtime.h"

#include "core/capture/ai_pipeline.h"
#include "core/capture/capture_state.h"
#include "core/capture/capture_job.h"
#include "core/jobs/history_log.h"
#include "core/jobs/job_errors.h"
#include "core/jobs/task_store.h"
#include "core/jobs/work_records.h"
#include "core/relay/relay_client.h"
#include "base/errors.h"
#include "utils/background_tasks.h"
#include "utils/clipboard_text.h"
#include "utils/logging.h"
#include "utils/model_catalog.h"
#include "utils/notifications.h"
#include "utils/settings.h"
#include "utils/storage_policy.h"

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QUrl>
#include <optional>

namespace qo::capture {

namespace {

[[noreturn]] void invalid(const char* message) { throw InvalidValueError(message); }

// For requests that are well formed but cannot be met: the window gets this as an ordinary reply,
// while invalid() throws and ends the request.
Json refusal(const char* message) { return Json{{"ok", false}, {"error", message}}; }
Json accepted() { return Json{{"ok", true}}; }

QString str(const Json& object, const char* key) { return json::stringValue(object, key); }

bool isOneOf(const QString& value, std::initializer_list<const char*> values)
{
    for (const char* v : values)
        if (value == QLatin1String(v))
            return true;
    return false;
}

// An integer field (never a boolean or a fraction) within [low, high];
// absent gives the fallback when there is one, else the request is invalid.
int integerField(const Json& request, const char* key, qint64 low, qint64 high, std::optional<int> fallback)
{
    // A key that is present with a null value does not get the fallback; it fails the integer test
    // below.
    if (!request.contains(key)) {
        if (fallback)
            return *fallback;
        invalid("Invalid task request");
    }
    const Json& value = request[key];
    if (!value.is_number_integer())
        invalid("Invalid task request");
    // An unsigned value above high is replaced by high + 1 before any signed conversion, since
    // 2^64 - 1 read as qint64 would turn into -1. With high 500, such a value becomes 501 and the
    // range test rejects it.
    const qint64 number = value.is_number_unsigned() && value.get<quint64>() > quint64(high)
                              ? high + 1
                              : value.get<qint64>();
    if (number < low || number > high)
        invalid("Invalid task request");
    return static_cast<int>(number);
}

// Counts in code points, not UTF-16 units, so a page boundary cannot split a surrogate pair. A
// range that starts at or past the end gives an empty string, and one that runs past the end is
// cut short.
QString midCodePoints(const QList<uint>& points, qsizetype from, qsizetype count)
{
    const qsizetype end = std::min(points.size(), from + count);
    if (from >= end)
        return QString();
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData() + from), end - from);
}

// Shrinks to fit the box but does not enlarge: with a 500x230 box, a 2000x460 page becomes 500x115
// and a 300x200 page stays as it is. A failed encoding throws instead of returning empty bytes.
QByteArray jpeg(const QImage& image, QSize box, int quality)
{
    QImage fitted = image;
    if (fitted.width() > box.width() || fitted.height() > box.height())
        fitted = fitted.scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!fitted.save(&buffer, "JPEG", quality))
        throw OsError(QStringLiteral("Preview could not be encoded"));
    return bytes;
}

// The job's source page as a small JPEG that fits one pipe message.
QByteArray previewJpeg(const QImage& source)
{
    const QImage rgb = source.convertToFormat(QImage::Format_RGB888);
    QByteArray bytes = jpeg(rgb, QSize(500, 230), 65);
    // The limit applies to the raw JPEG; base64 in the reply makes it a third longer, so 40000
    // bytes become 53336 characters. The second try starts again from the full image, not from the
    // shrunken one.
    if (bytes.size() > PREVIEW_BYTES)
        bytes = jpeg(rgb, QSize(320, 150), 40);
    return bytes;
}

// Releases the retry lock when the work it guards ends on this thread.
struct RetryLockRelease {
    // The lock was taken by changeJob() on another thread, so this must be created only where that
    // lock is already held and handed over.
    ~RetryLockRelease() { jobs::store().retry_lock().unlock(); }
};

void runHousekeeping()
{
    // A failed sweep is only logged, because callers run it before answering a request or after a
    // finished retry, and neither should fail over it.
    try {
        jobs::store().cleanup();
    } catch (const std::exception& e) {
        QO_LOG_WARNING(QStringLiteral("Job housekeeping failed; exception=") + background::exception_type(e));
    }
}

bool modelAvailable(const QString& model)
{
    // A model missing from the catalog counts the same as one that is switched off.
    const models::UserModel* found = models::find_user_model(model);
    return found && found->enabled;
}

PipelineRun retryRun(const Json& job, const QList<QImage>& images)
{
    // Rebuilds the run from what the job stored at capture time, so a retry keeps the original
    // prompt mode, document context and capture source instead of the current selections.
    const Json options = json::member(job, "options");
    PipelineRun run;
    run.images = captured_images(images);
    run.prompt_mode_key = str(options, "prompt_mode_key");
    run.prompt_mode_name = str(options, "prompt_mode_name");
    run.require_storage_candidate = json::truthy(json::member(options, "require_storage_candidate"));
    run.document_context = json::member(options, "document_context");
    run.capture_source = str(options, "capture_source");
    const Json& prepare = json::member(json::member(job, "snapshots"), "prepare");
    // Without a stored prepare snapshot, task_snapshot keeps its default value.
    if (prepare.is_object())
        run.task_snapshot = prepare;
    return run;
}

void startCheck(const QString& id, const QString& previous)
{
    background::run(QStringLiteral("QuillorbitTaskCheck"), [id, previous] {
        // Declared first so that it is destroyed last: the retry lock stays held until the earlier
        // status is written back, and no other retry or check can begin in between.
        RetryLockRelease release;
        try {
            server_check(id);
        } catch (const std::exception& e) {
            QO_LOG_WARNING(QStringLiteral("Server check stopped: %1 %2").arg(id, background::exception_type(e)));
        }
        // A separate try block, so the earlier status is restored even when the check threw. The
        // check's own finding is kept in server_status, not in status.
        try {
            jobs::store().update(id, {.status = previous, .check_previous_status = nullptr});
        } catch (const std::exception& e) {
            QO_LOG_ERROR(QStringLiteral("Job state not restored after the server check: %1 %2")
                             .arg(id, background::exception_type(e)));
        }
    });
}

// A retry that stopped is marked failed; when even that write fails the job
// would show "retrying" for good, so the clinician hears it.
void markRetryBlocked(TaskApp& app, jobs::TaskStore& store, const QString& id)
{
    QString cause;
    try {
        store.update(id, {.status = "failed", .error_code = "retry_blocked"});
        // Leaves without a toast: the message below is only for the case where the record could
        // not be written.
        return;
    } catch (const std::exception& e) {
        cause = QString::fromUtf8(e.what());
        QO_LOG_ERROR(QStringLiteral("Stopped retry not marked failed: %1 %2").arg(id, background::exception_type(e)));
    } catch (...) {
        QO_LOG_ERROR(QStringLiteral("Stopped retry not marked failed: %1").arg(id));
    }
    QString text = QStringLiteral("재시도가 중단되었지만 작업 기록에 실패로 남기지 못했습니다.");
    if (!cause.isEmpty())
        text += QLatin1Char(' ') + cause;
    app.show_toast(QStringLiteral("작업 기록 저장 실패"), text, QStringLiteral("short"), id);
}

// retry, check and delete: decided under the store's lock.
Json changeJob(TaskApp& app, const QString& action, const QString& id, const Json& request)
{
    jobs::TaskStore& store = jobs::store();
    // Held from reading the status to writing the new one, so two requests cannot both find the
    // same job idle and both start work on it.
    jobs::HistoryLocker locker(store.lock());
    const std::optional<Json> job = store.get(id);
    if (!job)
        return refusal(TASK_NOT_FOUND);
    const QString status = str(*job, "status");
    // Applies to delete as well: a job that is being worked on cannot be removed under the running
    // thread.
    if (jobs::is_active_status(status))
        return refusal(TASK_BUSY);

    if (action == QLatin1String("delete")) {
        Json reply = store.delete_job(id);
        // Runs after the deletion because the sweep recognises a job by its stored status. It
        // takes the document capture lock while the store's lock is held, which is the permitted
        // order.
        if (json::truthy(json::member(reply, "ok")))
            discard_expired_document_buffers(app);
        return reply;
    }

    // A deleted job is a tombstone: nothing of it is left to retry or check.
    if (status == QLatin1String("deleted")
        || (action == QLatin1String("retry")
            && isOneOf(status, {"expired", "cleanup_failed", "needs_input", "completed"})))
        return refusal(TASK_NOT_RETRYABLE);

    // Validated before the retry lock is taken, so the exception for a non-boolean value cannot
    // leave that lock held. Only a retry uses the flag.
    bool confirmed = false;
    if (request.contains("confirmed")) {
        if (!request["confirmed"].is_boolean())
            invalid("Invalid task request");
        confirmed = request["confirmed"].get<bool>();
    }

    // One lock serves the whole store, so a retry of one job also holds off a check of another.
    // The request is refused at once instead of waiting.
    if (!store.retry_lock().try_lock())
        return refusal(TASK_RETRY_LOCKED);
    try {
        if (action == QLatin1String("check")) {
            // The former status is kept in the record and also handed to the thread, which uses
            // its own copy to put it back.
            store.update(id, {.status = "checking", .check_previous_status = status});
            startCheck(id, status);
        } else {
            // The old error_code is deliberately left in place here: retry_decision() still needs
            // it, and execute_retry() clears it only once the retry goes ahead.
            store.update(id, {.status = "retrying", .confirmation_required = false, .review = nullptr});
            // The thread keeps a plain pointer, so the application object must outlive any retry
            // that is running.
            TaskApp* target = &app;
            background::run(QStringLiteral("QuillorbitTaskRetry"),
                            [target, id, confirmed] { execute_retry(*target, id, confirmed); });
        }
    } catch (...) {
        // No thread took the work over: the job goes back as it was.
        store.retry_lock().unlock();
        store.update(id, {.status = status, .check_previous_status = nullptr});
        throw;
    }
    // Means only that the work was started; its outcome shows up later in the job's status.
    return accepted();
}

} // namespace

// ---- the application object's defaults ------------------------------------

settings::Settings TaskApp::load_config() { return settings::load_config(); }

void TaskApp::show_toast(const QString& title, const QString& text, const QString& duration, const QString& task_id)
{
    notifications::show_simple_toast(title, text, duration, QString(), std::nullopt, task_id);
}

// The namespace qualifier is required: without it the name would resolve to this member function
// and call itself.
bool TaskApp::process_images_through_ai(const PipelineRun& run) { return capture::process_images_through_ai(run); }

void TaskApp::copy_text_to_clipboard(const QString& text) { clipboard_text::copy_text_to_clipboard(text); }

void TaskApp::open_review_dashboard() { QO_LOG_INFO(QStringLiteral("The review dashboard is not available in this build")); }

void TaskApp::trigger_history_async()
{
    QO_LOG_INFO(QStringLiteral("The extraction history window is not available in this build"));
}

void TaskApp::select_job(const QString& id) { Q_UNUSED(id); }

// The same mutex the capture state uses, so an override that returns another one must guard its
// document data with that one too.
std::mutex& TaskApp::document_capture_lock() { return capture_state().document_capture_lock; }

// In the default application object, a supplement request that reaches this call ends in an
// exception, not in a refusal reply.
void TaskApp::preserve_document_retry(const QList<QImage>&, const QString&, const QString&, const Json&)
{
    throw Error(QStringLiteral("Document capture is not available in this build"));
}

// ---- server check and retry -----------------------------------------------

QString server_check(const QString& id)
{
    const std::optional<Json> job = jobs::store().get(id);
    if (!job)
        throw jobs::JobError(QString::fromUtf8(TASK_NOT_FOUND));
    const Json& attempts = json::member(*job, "attempts");
    // The relay is asked about the last request that may have reached it: a
    // request that stopped before it did leaves nothing there to ask about,
    // but an earlier one may still have been processed (and charged).
    const Json* reached = nullptr;
    // Walks from the newest attempt to the oldest and stops at the first that may have arrived.
    // With two attempts where the second never left, the relay is asked about the first.
    if (attempts.is_array())
        for (auto it = attempts.rbegin(); it != attempts.rend() && !reached; ++it)
            if (!relay::request_never_sent(str(*it, "error_code")))
                reached = &*it;
    QString status;
    if (!reached) {
        // Covers a job without attempts as well as one whose attempts all stopped before the
        // relay; no connection is made for either.
        status = QStringLiteral("not_submitted");
    } else {
        const QString requestId = str(*reached, "request_id");
        // The outer block also covers creating and closing the client, so a failure there gives
        // unavailable too, even if close() fails after a status was read.
        try {
            relay::RelayClient client;
            try {
                const Json reply = client.status(requestId);
                const Json& value = json::member(reply, "status");
                status = value.is_string() && !value.get<std::string>().empty() ? toQ(value.get<std::string>())
                                                                                 : QStringLiteral("unknown");
            } catch (const relay::RelayError& e) {
                // not_found is kept apart from other failures because retry_decision() can allow a
                // retry on it, whereas unavailable leads to a confirmation.
                status = e.code() == QLatin1String("not_found") ? QStringLiteral("not_found")
                                                               : QStringLiteral("unavailable");
            } catch (const std::exception&) {
                status = QStringLiteral("unavailable");
            }
            client.close();
        } catch (const std::exception&) {
            status = QStringLiteral("unavailable");
        }
    }
    // Outside the try blocks: a failed write reaches the caller, where startCheck() logs it and
    // execute_retry() marks the retry as blocked.
    jobs::store().update(id, {.server_status = status});
    return status;
}

QString retry_decision(const Json& job, const QString& server_status)
{
    if (server_status == QLatin1String("running"))
        return QStringLiteral("running");
    if (server_status == QLatin1String("failed") || server_status == QLatin1String("not_submitted"))
        return QStringLiteral("ready");
    // An unknown request is not proof by itself that nothing ran. Only together with one of these
    // stored error codes is the retry free to go; not_found with an empty error_code falls through
    // to confirm.
    if (server_status == QLatin1String("not_found")
        && isOneOf(str(job, "error_code"),
                   {"registration_required", "sign_in_refused", "too_many_requests", "request_too_large",
                    "model_not_allowed"}))
        return QStringLiteral("ready");
    // Takes in every other status, such as unknown and unavailable, so a status added later asks
    // the user first instead of risking a second charge.
    return QStringLiteral("confirm");
}

void execute_retry(TaskApp& app, const QString& id, bool confirmed)
{
    jobs::TaskStore& store = jobs::store();
    {
        // Declared before the job context and the images, so it is destroyed after them, and the
        // closing brace of this block frees the lock before housekeeping starts.
        RetryLockRelease release;
        jobs::JobContextScope scope(jobs::JobContext{id, true, false});
        QList<QImage> images;
        try {
            std::optional<Json> job = store.get(id);
            if (!job)
                throw jobs::JobError(QString::fromUtf8(TASK_NOT_FOUND));
            // The lambda gives the early returns a place to land: each one ends the attempt but
            // still passes through the cleanup below and the housekeeping after the block.
            [&] {
                if (!modelAvailable(str(*job, "model"))) {
                    store.update(id, {.status = "failed", .error_code = "model_unavailable"});
                    return;
                }
                const std::string stage = toStd(str(*job, "stage"));
                const Json& result = json::member(json::member(*job, "results"), stage.c_str());
                // When the current stage already has a good answer, its request is not in doubt,
                // so the relay is not asked and no confirmation is needed.
                if (str(result, "status") != QLatin1String("ok")) {
                    const QString status = server_check(id);
                    // server_check() has just written to the record, so the copy read earlier is
                    // out of date. A job that has vanished meanwhile is judged as an empty object.
                    job = store.get(id);
                    const QString decision = retry_decision(job.value_or(Json::object()), status);
                    // A confirmation does not override this case: while the relay still works on
                    // the request, a retry would send it a second time.
                    if (decision == QLatin1String("running")) {
                        store.update(id, {.status = "unknown", .error_code = "request_in_progress"});
                        return;
                    }
                    // The first retry of a doubtful job stops here and sets the flag; a later
                    // request with confirmed set to true gets past it.
                    if (decision == QLatin1String("confirm") && !confirmed) {
                        store.update(id, {.status = "unknown", .confirmation_required = true});
                        return;
                    }
                }
                try {
                    // Loaded before the old error is cleared, so a job whose pages cannot be read
                    // ends with original_unavailable and does not enter the pipeline.
                    images = store.images(id);
                } catch (const std::exception&) {
                    store.update(id, {.status = "failed", .error_code = "original_unavailable"});
                    return;
                }
                store.update(id, {.status = "retrying",
                                  .error_code = nullptr,
                                  .confirmation_required = false,
                                  .review = nullptr});
                // Read again so that the run is built from the record as it stands after the
                // update above.
                job = store.get(id);
                const bool ok = app.process_images_through_ai(retryRun(job.value_or(Json::object()), images));
                finish_capture(ok);
                // The stored status decides about the toast, not the pipeline's return value.
                const std::optional<Json> after = store.get(id);
                if (after && str(*after, "status") == QLatin1String("completed"))
                    app.show_toast(QString::fromUtf8(RETRY_DONE_TITLE), QString::fromUtf8(RETRY_DONE_TEXT),
                                   QStringLiteral("short"), id);
            }();
        } catch (const std::exception& e) {
            QO_LOG_WARNING(QStringLiteral("Retry stopped: %1 %2").arg(id, background::exception_type(e)));
            markRetryBlocked(app, store, id);
        } catch (...) {
            QO_LOG_WARNING(QStringLiteral("Retry stopped: %1").arg(id));
            markRetryBlocked(app, store, id);
        }
        images.clear();
    }
    // Runs after the early stops as well, once the retry lock is free.
    runHousekeeping();
}

// ---- the endpoint -----------------------------------------------------------

Json handle(TaskApp& app, const Json& request)
{
    if (!request.is_object())
        invalid("Invalid task request");
    const Json& actionValue = json::member(request, "action");
    if (!actionValue.is_string())
        invalid("Invalid task request");
    const QString action = toQ(actionValue.get<std::string>());
    // Checked before the store is touched, so an unknown action causes no sweep.
    if (!isOneOf(action, {"list", "text", "supplement", "copy", "review", "show", "preview", "retry", "check", "delete"}))
        invalid("Invalid task request");

    // A list's later pages belong to the pass its first page began: the
    // sweep ran then.
    const bool list = action == QLatin1String("list");
    // An offset of 5 marks a later page; 0, a missing offset or one of the wrong type counts as a
    // first page here, and a wrong type is rejected further down.
    const bool laterPage = list && json::member(request, "offset").is_number_integer()
                           && json::member(request, "offset").get<qint64>() > 0;
    jobs::TaskStore& store = jobs::store();
    // The store's first read of the folder runs without the lock: a list
    // waits for it before it takes the lock, so captures go on meanwhile.
    std::optional<settings::Settings> config;
    // Only a list fills config, so the code that dereferences it must stay inside the list branch.
    if (list) {
        config = app.load_config();
        store.load(*config);
    }
    // A list takes the lock (and its lock file) once for the sweep and the page.
    std::optional<jobs::HistoryLocker> held;
    if (list)
        held.emplace(jobs::history_lock());
    // Comes before the job lookup for the other actions too, so the status they test already
    // reflects this sweep.
    if (!laterPage)
        runHousekeeping();

    if (action == QLatin1String("list")) {
        jobs::TaskStore::ListQuery query;
        query.offset = integerField(request, "offset", 0, LIST_OFFSET_LIMIT, 0);
        query.limit = integerField(request, "limit", 1, LIST_PAGE_LIMIT, 5);
        query.attention = json::truthy(json::member(request, "attention"));
        // Changes since a revision are only meaningful for the store that
        // counted it; for another one (a restarted tray) every job is listed.
        const Json& since = json::member(request, "since");
        // A since value of another type, or a negative one, is ignored instead of rejected, and
        // the reply is then the ordinary list.
        if (since.is_number_unsigned() && json::stringValue(request, "store") == store.token())
            query.since = since.get<quint64>();
        Json reply = store.list(query);
        // A usable storage folder keeps records only where their own folder can
        // be one: a file standing at `_history` (or below) keeps nothing.
        bool available = storage::work_records_allowed(*config);
        QString inTheWay;
        if (available) {
            try {
                const QString folder = QDir::cleanPath(config->storage_folder());
                // Climbs from the records folder towards the storage folder, which is itself not
                // tested. With D:/data as storage and records in D:/data/a/b, it looks at
                // D:/data/a/b and then D:/data/a, and stops at D:/data because that is no longer
                // than the storage path.
                for (QString path = QDir::cleanPath(jobs::records_root(*config));
                     path.size() > folder.size() && path.startsWith(folder); path = QFileInfo(path).path()) {
                    const QFileInfo info(path);
                    // isSymLink() catches a dangling link, for which exists() is false. A later
                    // hit overwrites an earlier one, so the obstacle nearest the storage folder is
                    // the one reported.
                    if ((info.exists() || info.isSymLink()) && !info.isDir())
                        inTheWay = path;
                }
            } catch (const std::exception&) {
                // Records are then reported as unavailable, but without a records_problem text.
                available = false;
            }
        }
        if (!inTheWay.isEmpty()) {
            available = false;
            reply["records_problem"] = QStringLiteral("%1이(가) 폴더가 아니라 파일이어서 작업 기록을 남기지 않습니다. 그 "
                                                      "파일을 옮기거나 이름을 바꾸세요.")
                                           .arg(QDir::toNativeSeparators(inTheWay))
                                           .toStdString();
        }
        reply["work_records_available"] = available;
        const std::optional<settings::ConfigProblem> problem = settings::config_problem();
        reply["config_problem"] = problem ? problem->short_message().toStdString() : std::string();
        return reply;
    }

    const Json& idValue = json::member(request, "id");
    // An id that is not a string becomes empty and goes through the same test as a malformed one,
    // so it does not raise the invalid request exception.
    const QString id = idValue.is_string() ? toQ(idValue.get<std::string>()) : QString();
    if (!jobs::is_job_id(id))
        return refusal(TASK_NOT_FOUND);
    const std::optional<Json> job = store.get(id);
    if (!job)
        return refusal(TASK_NOT_FOUND);
    const QString status = str(*job, "status");

    if (action == QLatin1String("text")) {
        // A job with a review object may be read before it is completed, whereas copy below
        // insists on completion.
        if (status != QLatin1String("completed") && !json::member(*job, "review").is_object())
            return refusal(TASK_NO_RESULT);
        const QList<uint> points = str(*job, "text").toUcs4();
        // An offset equal to the length is allowed and gives empty text. For 9000 code points, the
        // pages at 0 and 4000 answer with next_offset 4000 and 8000, and the page at 8000 returns
        // the last 1000 with null.
        const int offset = integerField(request, "offset", 0, points.size(), 0);
        const qsizetype end = std::min<qsizetype>(points.size(), qsizetype(offset) + TEXT_PAGE);
        Json reply = accepted();
        reply["text"] = toStd(midCodePoints(points, offset, TEXT_PAGE));
        reply["next_offset"] = end < points.size() ? Json(qint64(end)) : Json();
        return reply;
    }

    if (action == QLatin1String("supplement")) {
        if (status != QLatin1String("needs_input"))
            return refusal(TASK_NOT_WAITING);
        const Json& options = json::member(*job, "options");
        // Only document jobs have pages to restore into a collection; other jobs are sent to the
        // review window.
        if (str(options, "capture_source") != QLatin1String("document")) {
            app.open_review_dashboard();
            return accepted();
        }
        {
            std::lock_guard guard(app.document_capture_lock());
            // Pages that are already open or queued are not restored twice; repeating the request
            // is harmless and reports success.
            if (app.document_collection_task_id_locked() == id || app.document_retry_task_ids_locked().contains(id))
                return accepted();
        }
        const QList<QImage> images = store.images(id);
        Json context = json::member(options, "document_context");
        if (!context.is_object())
            context = Json::object();
        // Ties the restored pages to their job. The duplicate test above and the sweep of expired
        // buffers both find a collection or queued retry by its job id.
        context["_task_id"] = toStd(id);
        app.preserve_document_retry(images, str(options, "prompt_mode_key"), str(options, "prompt_mode_name"), context);
        return accepted();
    }

    if (action == QLatin1String("copy")) {
        if (status != QLatin1String("completed"))
            return refusal(TASK_NO_RESULT);
        app.copy_text_to_clipboard(str(*job, "text"));
        return accepted();
    }

    if (action == QLatin1String("review")) {
        app.open_review_dashboard();
        return accepted();
    }

    if (action == QLatin1String("show")) {
        // Selected before the window is asked for, so the job is already set when the window
        // opens.
        app.select_job(id);
        app.trigger_history_async();
        return accepted();
    }

    if (action == QLatin1String("preview")) {
        const int count = static_cast<int>(json::intValue(*job, "image_count", 0));
        // There is no fallback, so a missing index is invalid. A job with an image_count of 0
        // gives the range 0 to -1, which rejects every index.
        const int index = integerField(request, "index", 0, qint64(count) - 1, std::nullopt);
        const QList<QImage> images = store.images(id);
        // The recorded count and the pages actually loaded can differ, so the index is tested
        // against the list before it is used.
        if (index >= images.size())
            invalid("Invalid task request");
        Json reply = accepted();
        reply["image"] = previewJpeg(images.at(index)).toBase64().toStdString();
        return reply;
    }

    // Only retry, check and delete get this far. An action added to the accepted names without its
    // own branch above would also land here and be run as a retry.
    return changeJob(app, action, id, request);
}

// Works in three steps: copy the ids under the document lock, look up the jobs without it, then
// take it again to drop what is gone. Anything may change in between, so the collection is
// compared once more before it is cancelled.
void discard_expired_document_buffers(TaskApp& app)
{
    QString collection;
    QStringList queued;
    {
        std::lock_guard guard(app.document_capture_lock());
        collection = app.document_collection_task_id_locked();
        queued = app.document_retry_task_ids_locked();
    }
    if (collection.isEmpty() && queued.isEmpty())
        return;
    // The job states are read before the document lock is taken again: the
    // store's lock is never taken inside the document capture lock.
    const auto gone = [](const QString& id) {
        const std::optional<Json> job = jobs::store().get(id);
        // A job the store does not know is not counted as gone, so its pages are kept.
        return job && isOneOf(str(*job, "status"), {"expired", "deleted", "cleanup_failed"});
    };
    QStringList drop;
    for (const QString& id : queued)
        if (gone(id))
            drop << id;
    const bool collectionGone = !collection.isEmpty() && gone(collection);
    bool cancel = false;
    {
        std::lock_guard guard(app.document_capture_lock());
        if (!drop.isEmpty())
            app.drop_document_retries_locked(drop);
        // Cancels only if the same collection is still open and no page capture is running;
        // otherwise the session is left alone.
        cancel = collectionGone && app.document_collection_task_id_locked() == collection
                 && app.document_captures_in_flight_locked() == 0;
    }
    // Called after the lock is released, since this member is not one of those that expect the
    // caller to hold it.
    if (cancel)
        app.cancel_document_capture_session();
}

// The result says whether the URL belonged here, not whether anything was done: a task URL with a
// malformed id, or one whose job is missing, still returns true.
bool open_task_from_notice(TaskApp& app, const QString& url)
{
    const QUrl parsed(url);
    if (parsed.scheme().toLower() != QLatin1String("quillorbit") || parsed.host().toLower() != QLatin1String("task"))
        return false;
    // Escaped characters do not make an id.
    QString id = parsed.path(QUrl::FullyEncoded);
    while (id.startsWith(QLatin1Char('/')))
        id.remove(0, 1);
    while (id.endsWith(QLatin1Char('/')))
        id.chop(1);
    if (!jobs::is_job_id(id))
        return true;
    handle(app, Json{{"action", "show"}, {"id", toStd(id)}});
    if (app.history_window_available())
        return true;
    // The history window is where a retry is offered; without it the
    // notice's button is the only way back to the job.
    const std::optional<Json> job = jobs::store().get(id);
    if (!job || !isOneOf(str(*job, "status"), {"failed", "unknown"}))
        return true;
    // Sent without confirmed, so a click on the notice cannot approve a possible second charge: a
    // job still in doubt stops with confirmation_required set.
    const Json reply = handle(app, Json{{"action", "retry"}, {"id", toStd(id)}});
    if (!json::truthy(json::member(reply, "ok")))
        app.show_toast(QStringLiteral("재시도할 수 없습니다"), str(reply, "error"), QStringLiteral("short"), QString());
    return true;
}

} // namespace qo::capture
