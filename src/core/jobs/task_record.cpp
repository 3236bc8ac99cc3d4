/*
 * Keeps a job as one JSON tree and edits it in place, so members this code does not know survive a
 * read and a write. A record starts in create() or parse(); a stage then goes through
 * keep_snapshot(), begin_attempt() and finish_attempt(), which finds the attempt by request id and
 * turns a bad result into the job's status. apply() brings in changes from outside, and the
 * cleanup methods empty the bulky members but leave what parse() checks. public_view() builds a
 * separate, shortened tree. Nothing here locks or saves to disk; that is left to the caller.
 */
#include "core/jobs/task_record.h"

#include "core/jobs/history_metadata.h"
#include "core/jobs/task_store.h"

namespace qo::jobs {

namespace {

// Both the label lookup and the check in parse() read this table, so a record whose status has no
// row here is refused on reading. A new active state must also be added to is_active_status().
const char* const kStates[][2] = {
    {"running", "처리 중"},
    {"retrying", "재시도 중"},
    {"checking", "서버 확인 중"},
    {"failed", "실패"},
    {"unknown", "처리 여부 확인 필요"},
    {"completed", "완료"},
    {"needs_input", "원본 보완 필요"},
    {"expired", "보관 기간 만료"},
    {"cleanup_failed", "원본 삭제 실패"},
    {"deleted", "삭제됨"},
};

QString str(const Json& object, const char* key) { return json::stringValue(object, key); }

bool truthyKey(const Json& object, const char* key)
{
    if (!object.is_object())
        return false;
    const auto it = object.find(key);
    return it != object.end() && json::truthy(*it);
}

// A member that is there and not null.
bool present(const Json& object, const char* key)
{
    const auto it = object.find(key);
    return it != object.end() && !it->is_null();
}

} // namespace

bool is_active_status(const QString& value)
{
    return value == QLatin1String("running") || value == QLatin1String("retrying")
        || value == QLatin1String("checking");
}

bool is_known_status(const QString& value)
{
    for (const auto& state : kStates) {
        if (value == QLatin1String(state[0]))
            return true;
    }
    return false;
}

QString status_label(const QString& value)
{
    for (const auto& state : kStates) {
        if (value == QLatin1String(state[0]))
            return QString::fromUtf8(state[1]);
    }
    return value;
}

TaskRecord TaskRecord::create(const QString& id, double createdAt, const settings::Settings& config,
                              const Json& options, qsizetype imageCount, const QString& model)
{
    TaskRecord record;
    Json& d = record.m_data;
    // The members are assigned in the order they are to have in the file, so moving a line changes
    // the bytes of new records.
    d["schema"] = 1;
    d["id"] = toStd(id);
    d["created_at"] = createdAt;
    d["status"] = "running";
    d["first_failed_at"] = nullptr;
    d["stage"] = "prepare";
    d["attempts"] = Json::array();
    d["snapshots"] = Json::object();
    d["results"] = Json::object();
    d["config"] = config.tree();
    d["options"] = options.is_object() ? options : Json::object();
    d["image_count"] = imageCount;
    d["durable"] = false;
    d["patient_storage_related"] = false;
    d["model"] = toStd(model);
    d["text"] = "";
    d["error_code"] = nullptr;
    return record;
}

std::optional<TaskRecord> TaskRecord::parse(Json tree)
{
    if (!tree.is_object())
        return std::nullopt;
    // The integer test comes before get(), which throws on a value such as a string. A schema
    // written as 1.0 is a float and is refused.
    const Json schema = tree.value("schema", Json());
    if (!schema.is_number_integer() || schema.get<qint64>() != 1)
        return std::nullopt;
    // created_at must be a number here because created_at() reads it with value(), which throws
    // when the stored type cannot be converted.
    if (!is_known_status(str(tree, "status")) || !tree.contains("created_at") || !tree["created_at"].is_number())
        return std::nullopt;
    TaskRecord record;
    // The whole tree is taken over, not just the members checked above.
    record.m_data = std::move(tree);
    return record;
}

QByteArray TaskRecord::serialise() const { return json::dumpsBytes(m_data, json::DumpOptions{false}); }

QString TaskRecord::id() const { return str(m_data, "id"); }

double TaskRecord::created_at() const { return m_data.value("created_at", 0.0); }

QString TaskRecord::status() const { return str(m_data, "status"); }

bool TaskRecord::has_status(std::initializer_list<const char*> states) const
{
    const QString current = status();
    for (const char* s : states) {
        if (current == QLatin1String(s))
            return true;
    }
    return false;
}

void TaskRecord::set_status(const QString& status) { m_data["status"] = toStd(status); }

void TaskRecord::set_error_code(const QString& code) { m_data["error_code"] = toStd(code); }

void TaskRecord::clear_error_code() { m_data["error_code"] = nullptr; }

// A missing member and a null one both count as no failure yet, which matches the null that
// create() writes.
bool TaskRecord::first_failure_noted() const { return present(m_data, "first_failed_at"); }

std::optional<double> TaskRecord::first_failed_at() const
{
    const Json at = m_data.value("first_failed_at", Json());
    return at.is_number() ? std::optional<double>(at.get<double>()) : std::nullopt;
}

void TaskRecord::note_first_failure(double at)
{
    // Later failures leave the time alone: after failures at 1000 and 2000 the record still says
    // 1000, so retrying does not extend the expiry that public_view() computes.
    if (!first_failure_noted())
        m_data["first_failed_at"] = at;
}

QString TaskRecord::check_previous_status() const { return str(m_data, "check_previous_status"); }

void TaskRecord::clear_check_previous_status() { m_data["check_previous_status"] = nullptr; }

void TaskRecord::set_stage(const QString& stage) { m_data["stage"] = toStd(stage); }

qint64 TaskRecord::image_count() const { return json::intValue(m_data, "image_count", 0); }

void TaskRecord::set_image_count(qsizetype count) { m_data["image_count"] = count; }

bool TaskRecord::durable() const { return truthyKey(m_data, "durable"); }

void TaskRecord::set_durable(bool durable) { m_data["durable"] = durable; }

// The settings are parsed anew on each call, so changing the returned object does not change the
// record.
settings::Settings TaskRecord::config() const { return settings::parse(m_data.value("config", Json::object())); }

QString TaskRecord::review_job() const { return str(m_data, "review_job"); }

bool TaskRecord::delete_pending() const { return truthyKey(m_data, "delete_pending"); }

void TaskRecord::set_delete_pending(bool pending) { m_data["delete_pending"] = pending; }

bool TaskRecord::history_written() const
{
    const auto it = m_data.find("history_written");
    // Stricter than truthyKey(): a stored 1 or "true" does not count, only the JSON value true.
    return it != m_data.end() && it->is_boolean() && it->get<bool>();
}

std::optional<Json> TaskRecord::result(const QString& stage) const
{
    // value() returns a temporary, and binding it to a const reference keeps it alive to the end
    // of the method. A missing member reads as an empty object.
    const Json& results = m_data.value("results", Json::object());
    const std::string key = toStd(stage);
    if (!results.is_object() || !results.contains(key))
        return std::nullopt;
    return results[key];
}

std::optional<Json> TaskRecord::snapshot(const QString& stage) const
{
    const Json& snapshots = m_data.value("snapshots", Json::object());
    const std::string key = toStd(stage);
    // A stage entry that is not an object is treated like a missing one, so callers can look up
    // members in what they get.
    if (!snapshots.is_object() || !snapshots.contains(key) || !snapshots[key].is_object())
        return std::nullopt;
    return snapshots[key];
}

bool TaskRecord::has_snapshot(const QString& stage) const
{
    const Json& snapshots = m_data.value("snapshots", Json::object());
    // This tests the key alone, whatever its value, while snapshot() also requires an object.
    return snapshots.is_object() && snapshots.contains(toStd(stage));
}

void TaskRecord::keep_snapshot(const QString& stage, const Json& prompt, const settings::Settings& config,
                               const Json& candidate)
{
    const std::string key = toStd(stage);
    if (!m_data["snapshots"].is_object())
        m_data["snapshots"] = Json::object();
    // A retry of the same stage returns here and its arguments are ignored, so the prompt,
    // settings and candidate of the first attempt stay in force even if the settings have changed
    // since.
    if (m_data["snapshots"].contains(key))
        return;
    Json snapshot = Json::object();
    snapshot["prompt"] = prompt;
    snapshot["config"] = config.tree();
    snapshot["candidate"] = candidate.is_object() ? candidate : Json();
    m_data["snapshots"][key] = snapshot;
}

namespace {

// A request whose end never reached us: it may have been processed.
bool outcomeInDoubt(const QString& code)
{
    return code == QLatin1String("outcome_unknown") || code == QLatin1String("request_in_progress");
}

} // namespace

void TaskRecord::begin_attempt(const QString& requestId, const QString& stage, double at)
{
    if (!m_data["attempts"].is_array())
        m_data["attempts"] = Json::array();
    // The attempt stays "running" and has no error code until finish_attempt() is called with a
    // result carrying the same request id.
    Json attempt = Json::object();
    attempt["request_id"] = toStd(requestId);
    attempt["stage"] = toStd(stage);
    attempt["started_at"] = at;
    attempt["status"] = "running";
    m_data["attempts"].push_back(attempt);
}

void TaskRecord::finish_attempt(const QString& stage, const Json& result, double at)
{
    if (!m_data["results"].is_object())
        m_data["results"] = Json::object();
    // The result is stored whether it succeeded or not, and replaces an earlier one of the same
    // stage.
    m_data["results"][toStd(stage)] = result;
    const QString requestId = str(result, "request_id");
    const QString resultStatus = str(result, "status");
    // Kept as JSON so that a null code is copied to the attempt as null, not as an empty text.
    const Json resultCode = result.is_object() ? result.value("error_code", Json()) : Json();
    Json& attempts = m_data["attempts"];
    // Whether an earlier attempt of this job may have reached the relay (its
    // outcome never became known), unless the relay has since said it failed.
    bool earlierInDoubt = false;
    if (attempts.is_array() && str(m_data, "server_status") != QLatin1String("failed")) {
        // The attempt being finished is left out, since its own code is judged separately below.
        // Example: r1 ended with "outcome_unknown" and r2 now fails with another code; the job
        // becomes "unknown" but carries r2's code. Had server_status been "failed", the job would
        // become "failed".
        for (const Json& attempt : attempts)
            if (str(attempt, "request_id") != requestId && outcomeInDoubt(str(attempt, "error_code")))
                earlierInDoubt = true;
    }
    if (attempts.is_array()) {
        // The search runs from the newest attempt backwards and closes just the first match.
        // Without a match no attempt changes, but the result and the job status are still
        // recorded.
        for (auto it = attempts.rbegin(); it != attempts.rend(); ++it) {
            if (str(*it, "request_id") == requestId) {
                (*it)["status"] = toStd(resultStatus);
                (*it)["error_code"] = resultCode;
                (*it)["finished_at"] = at;
                const Json transport = result.is_object() ? result.value("transport", Json()) : Json();
                (*it)["transport"] = transport.is_object() ? transport : Json::object();
                break;
            }
        }
    }
    // An "ok" result leaves the job's status and error code as they were, because one finished
    // stage does not mean a finished job; the caller moves it on.
    if (resultStatus != QLatin1String("ok")) {
        QString code = resultCode.is_string() ? toQ(resultCode.get<std::string>()) : QString();
        // A failure always gets a code: a missing, non-text or empty one becomes "worker_error".
        if (code.isEmpty())
            code = QStringLiteral("worker_error");
        // A failed retry does not settle an earlier request that may have
        // been processed (and charged): the job stays in doubt.
        set_status(outcomeInDoubt(code) || earlierInDoubt ? QStringLiteral("unknown") : QStringLiteral("failed"));
        set_error_code(code);
        note_first_failure(at);
    }
}

namespace {

Json orNull(const std::optional<QString>& value) { return value ? Json(toStd(*value)) : Json(); }

} // namespace

Json TaskReview::tree() const
{
    Json review = Json::object();
    review["reason_code"] = toStd(reason_code);
    review["detail"] = toStd(detail);
    review["issues"] = json::stringArray(issues);
    review["clipboard_warning"] = clipboard_warning;
    review["saved"] = saved;
    return review;
}

void TaskRecord::apply(const TaskChange& change)
{
    // The steps follow the member order of TaskChange, since a member new to the record is
    // appended when it is assigned.
    if (change.status)
        set_status(*change.status);
    if (change.error_code.set())
        m_data["error_code"] = orNull(change.error_code.value());
    if (change.check_previous_status.set())
        m_data["check_previous_status"] = orNull(change.check_previous_status.value());
    if (change.stage)
        set_stage(*change.stage);
    if (change.text)
        m_data["text"] = toStd(*change.text);
    if (change.response_seconds.set())
        m_data["response_seconds"] = change.response_seconds.value() ? Json(*change.response_seconds.value()) : Json();
    if (change.notice)
        m_data["notice"] = toStd(*change.notice);
    if (change.confirmation_required)
        m_data["confirmation_required"] = *change.confirmation_required;
    // A null review stays in the record as a null member, which public_view() treats as no review;
    // the cleanup methods remove the member altogether.
    if (change.review.set())
        m_data["review"] = change.review.value() ? change.review.value()->tree() : Json();
    if (change.server_status)
        m_data["server_status"] = toStd(*change.server_status);
    if (change.history_written)
        m_data["history_written"] = *change.history_written;
    if (change.record.set())
        m_data["record"] = orNull(change.record.value());
    if (change.review_job)
        m_data["review_job"] = toStd(*change.review_job);
    if (change.setup_snapshot) {
        // Indexing creates the member when it is missing. Unlike keep_snapshot(), this replaces an
        // existing "setup" entry and leaves the other stages' snapshots alone.
        Json& snapshots = m_data["snapshots"];
        if (!snapshots.is_object())
            snapshots = Json::object();
        snapshots["setup"] = {{"config", change.setup_snapshot->config.tree()}, {"prompts", change.setup_snapshot->prompts}};
    }
}

// The stored flag is itself an input, so once true it stays true, even after the snapshots it was
// derived from have been dropped.
void TaskRecord::refresh_patient_storage_related() { m_data["patient_storage_related"] = patient_storage_related(m_data); }

void TaskRecord::drop_completed_work()
{
    m_data["snapshots"] = Json::object();
    m_data["results"] = Json::object();
    m_data["confirmation_required"] = false;
    m_data.erase("review");
    // A durable job keeps its image count; for any other job the count goes to zero.
    if (!durable())
        m_data["image_count"] = 0;
}

void TaskRecord::restart_with_pages(qsizetype count)
{
    // Snapshots, attempts and first_failed_at are not reset: the new pass reuses the settings kept
    // for each stage, and expiry still counts from the first failure.
    m_data["image_count"] = count;
    m_data["results"] = Json::object();
    m_data["history_written"] = false;
    m_data["status"] = "running";
    m_data["error_code"] = nullptr;
    m_data["stage"] = "prepare";
    m_data.erase("review");
}

void TaskRecord::reduce_to_tombstone(bool expired)
{
    const settings::Settings config = this->config();
    // Both states are in the table above, and id, schema and created_at are left in place, so
    // parse() still accepts the reduced record.
    m_data["status"] = expired ? "expired" : "deleted";
    m_data["snapshots"] = Json::object();
    m_data["results"] = Json::object();
    m_data["options"] = Json::object();
    m_data["attempts"] = Json::array();
    m_data["text"] = "";
    m_data["image_count"] = 0;
    m_data.erase("review");
    m_data.erase("delete_pending");
    // The full settings shrink to the storage folder alone, which keeps the job's folder setting
    // readable through config().
    m_data["config"] = config.snapshot({settings::Key::SpecimenDir});
}

void TaskRecord::mark_cleanup_failed(bool expired)
{
    m_data["status"] = "cleanup_failed";
    m_data["error_code"] = "cleanup_failed";
    // The flag tells the two causes apart: true after a requested deletion, false after an expiry.
    // reduce_to_tombstone() erases it once the cleanup is done.
    m_data["delete_pending"] = !expired;
}

Json TaskRecord::public_view(const QString& storageError) const
{
    const Json& d = m_data;
    Json view = Json::object();
    // Members are copied by name, so one added to the record does not appear in the view until it
    // is listed here.
    for (const char* key : {"id", "created_at", "status", "stage", "model", "image_count", "durable", "error_code",
                            "storage_error", "first_failed_at", "server_status", "record",
                            "confirmation_required", "response_seconds", "notice"}) {
        // This value comes from the argument; a member of that name in the record is ignored.
        if (qstrcmp(key, "storage_error") == 0) {
            if (!storageError.isEmpty())
                view["storage_error"] = toStd(storageError);
        } else if (d.contains(key)) {
            view[key] = d[key];
        }
    }
    view["patient_storage_related"] = truthyKey(d, "patient_storage_related");
    const QString text = str(d, "text");
    // The length is that of the full text, though the text itself is cut: 1000 code points give
    // text_length 1000 and a text of 300.
    view["text_length"] = code_point_count(text);
    view["text"] = toStd(left_code_points(text, 300));
    Json options = Json::object();
    const Json source = d.value("options", Json::object());
    if (source.is_object()) {
        for (const char* key : {"prompt_mode_key", "prompt_mode_name", "capture_source", "auto_fallback"}) {
            if (source.contains(key))
                options[key] = source[key];
        }
    }
    view["options"] = options;
    Json attempts = Json::array();
    if (d.contains("attempts") && d["attempts"].is_array()) {
        const Json& all = d["attempts"];
        // The sizes are unsigned, so subtracting without the test would wrap around for short
        // lists. With 25 attempts the copy starts at index 5 and keeps the newest 20; with 20 or
        // fewer it starts at 0.
        const size_t from = all.size() > 20 ? all.size() - 20 : 0;
        for (size_t i = from; i < all.size(); ++i)
            attempts.push_back(all[i]);
    }
    view["attempts"] = attempts;
    const QString state = status();
    const Json firstFailed = d.value("first_failed_at", Json());
    // A completed job shows no expiry even if it failed earlier, and neither does a job that has
    // never failed.
    if (firstFailed.is_number() && state != QLatin1String("completed"))
        view["expires_at"] = firstFailed.get<double>() + RETENTION;
    else
        view["expires_at"] = nullptr;
    view["label"] = toStd(status_label(state));
    const Json review = d.value("review", Json());
    // In these three end states a stored review is not shown, and the plain status label set above
    // stands.
    if (review.is_object() && !has_status({"completed", "expired", "deleted"})) {
        Json shown = Json::object();
        shown["reason_code"] = review.value("reason_code", Json("other"));
        shown["clipboard_warning"] = truthyKey(review, "clipboard_warning");
        shown["saved"] = truthyKey(review, "saved");
        shown["detail"] = toStd(clip_text(str(review, "detail"), 240));
        Json issues = Json::array();
        if (review.contains("issues") && review["issues"].is_array()) {
            int n = 0;
            for (const Json& issue : review["issues"]) {
                // The counter covers entries looked at, and one that is not text still takes a
                // place as an empty line.
                if (n++ >= 3)
                    break;
                issues.push_back(toStd(clip_text(issue.is_string() ? toQ(issue.get<std::string>()) : QString(), 200)));
            }
        }
        shown["issues"] = issues;
        view["review"] = shown;
        // Replaces the plain label. A job in "needs_input" whose review says saved changes from
        // "원본 보완 필요" to "일부 저장 · 검토 필요".
        view["label"] = toStd(review_label(d));
    }
    return view;
}

} // namespace qo::jobs
