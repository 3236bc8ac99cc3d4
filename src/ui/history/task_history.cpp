/*
 * Fetches task rows through a request function, merges them with the logged history and puts them
 * into words. fetch_task_pass asks for page after page through task_answer, which lets
 * fetch_task_page complete the texts and turns failures into an answer with ok false. The caller's
 * sink receives each page, and merge_tasks combines rows held in a TaskRows with the logged
 * entries. The remaining functions mostly read one row or status and choose labels, error words,
 * detail text and buttons. A row's id ties the parts together, as it is matched against the record
 * of a logged entry.
 */
#include "ui/history/task_history.h"

#include "core/hub/hub_ipc.h"
#include "core/jobs/history_metadata.h"
#include "core/relay/relay_client.h"
#include "core/relay/request_outcome.h"
#include "core/relay/transport_diagnostics.h"

#include <QDateTime>
#include <QHash>
#include <QRegularExpression>
#include <algorithm>
#include <cmath>

namespace qo::ui::history {

namespace {

QString str(const Json& object, const char* key) { return json::stringValue(object, key); }

// A review that is missing, null or of another type counts as none.
bool hasReview(const Json& row) { return json::member(row, "review").is_object(); }

QString localTime(double epoch, const QString& format)
{
    // The epoch is in seconds, so 1.5 becomes 1500 milliseconds. The result is in local time, like
    // the current time that friendly_time compares with.
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::llround(epoch * 1000.0))).toString(format);
}

} // namespace

TaskRequest hub_task_request()
{
    return [](const Json& request, double timeoutSeconds) {
        return hub_ipc::request(request, QStringLiteral("main"), timeoutSeconds);
    };
}

// Gets one page of rows and replaces shortened previews by whole texts where the result will be
// read. An answer without ok is returned as it is, so that its error is kept, while a malformed
// one throws TaskFetchError, which task_answer catches.
Json fetch_task_page(const TaskRequest& request, const Json& data, const Json& cached, const LoggedJobs& logged)
{
    Json list = {{"command", "tasks"}, {"action", "list"}};
    // Only these keys are sent on. The pass and phase that fetch_task_pass also puts into data
    // stay on this side.
    for (const char* key : {"offset", "limit", "since", "store", "attention"}) {
        if (data.is_object() && data.contains(key))
            list[key] = data[key];
    }
    Json answer = request(list, TASK_TIMEOUT);
    if (!json::truthy(json::member(answer, "ok")))
        return answer;
    // Indexing adds a null when the key is missing, and the array check then rejects it.
    Json& jobsList = answer["jobs"];
    if (!jobsList.is_array())
        throw TaskFetchError("Invalid task list");
    for (Json& row : jobsList) {
        if (!row.is_object())
            throw TaskFetchError("Invalid task row");
        const QString status = str(row, "status");
        // Other rows are shown by their label in merge_tasks, so their text need not be completed.
        if (status != QLatin1String("completed") && !hasReview(row))
            continue;
        const QString id = str(row, "id");
        // For a logged task merge_tasks takes the text from the log entry.
        if (logged.count(toStd(id)))
            continue;
        const QString preview = str(row, "text");
        const qint64 previewLength = jobs::code_point_count(preview);
        const Json& lengthValue = json::member(row, "text_length");
        // Without an integer in text_length the preview counts as the whole text, and no chunk is
        // fetched.
        const qint64 length = lengthValue.is_number_integer() ? lengthValue.get<qint64>() : previewLength;
        // One branch makes a temporary, so this is a copy, which the reference keeps alive until
        // the end of the loop pass.
        const Json& previous = cached.is_object() && cached.contains(toStd(id)) ? cached[toStd(id)] : Json();
        if (previous.is_object() && str(previous, "status") == status) {
            const QString previousText = str(previous, "text");
            // The cached text is reused when status, length and opening characters all agree,
            // which saves fetching the chunks again. A cached row that holds only the preview of a
            // longer text fails the length test.
            if (jobs::code_point_count(previousText) == length
                && jobs::left_code_points(previousText, TASK_PREVIEW_CHARS) == preview) {
                row["text"] = toStd(previousText);
                continue;
            }
        }
        if (length == previewLength)
            continue;
        QString whole;
        qint64 offset = 0;
        // Offsets count code points. A text of 2500 that comes in chunks of 1000 is asked for at
        // 0, 1000 and 2000; the last chunk brings 500, and its next_offset must be null.
        while (offset < length) {
            const Json chunk =
                request(Json{{"command", "tasks"}, {"action", "text"}, {"id", toStd(id)}, {"offset", offset}}, TASK_TIMEOUT);
            // A failed chunk becomes the answer for the whole page, so a page with some texts
            // still shortened is not reported as ok.
            if (!json::truthy(json::member(chunk, "ok")))
                return chunk;
            const Json& text = json::member(chunk, "text");
            if (!text.is_string())
                throw TaskFetchError("Invalid task text chunk");
            const QString part = toQ(text.get<std::string>());
            const qint64 size = jobs::code_point_count(part);
            // An empty chunk would repeat the same request for ever, and one that runs past length
            // contradicts the listed row.
            if (size == 0 || offset + size > length)
                throw TaskFetchError("Invalid task text chunk");
            whole += part;
            offset += size;
            const Json& next = json::member(chunk, "next_offset");
            const bool good = offset < length ? (next.is_number_integer() && next.get<qint64>() == offset) : next.is_null();
            if (!good)
                throw TaskFetchError("Invalid next text offset");
        }
        row["text"] = toStd(whole);
    }
    return answer;
}

namespace {

// The tray's channel answers some failures with a bare code; the window
// shows words instead.
Json withWordsForCode(Json answer)
{
    // Matches a whole string such as "request_failed". A sentence with spaces or Korean letters
    // does not match and is passed on unchanged.
    static const QRegularExpression code(QStringLiteral("\\A[a-z][a-z0-9_]*\\z"));
    const Json& error = json::member(answer, "error");
    if (!error.is_string() || !code.match(toQ(error.get<std::string>())).hasMatch())
        return answer;
    const std::string text = error.get<std::string>();
    if (text == "invalid_command")
        answer["error"] = "작업 요청을 처리할 수 없습니다. 앱을 다시 실행한 뒤 다시 시도하세요.";
    else if (text == "request_failed")
        answer["error"] = "작업 요청을 처리하지 못했습니다. 잠시 후 다시 시도하세요.";
    else
        answer["error"] = TASK_REQUEST_FAILED;
    return answer;
}

} // namespace

Json task_answer(const TaskRequest& request, const QString& action, const Json& data, const Json& cached,
                 const LoggedJobs& logged)
{
    const Json failure = {{"ok", false}, {"error", TASK_CONNECTION_ERROR}};
    try {
        Json answer;
        if (action == QLatin1String("list")) {
            answer = fetch_task_page(request, data, cached, logged);
        } else {
            Json message = data.is_object() ? data : Json::object();
            // Set after the caller's data is copied, so these two win over keys of the same name
            // in it.
            message["command"] = "tasks";
            message["action"] = toStd(action);
            answer = request(message, TASK_TIMEOUT);
        }
        return answer.is_object() ? withWordsForCode(std::move(answer)) : failure;
    } catch (...) {
        // Reached by the TaskFetchError of a malformed page and by anything request throws, so
        // callers only have to look at ok.
        return failure;
    }
}

// Runs one pass over the task list and hands each page to sink, together with the data that asked
// for it. The pass ends after its last phase, at the first failed answer or as soon as sink
// returns false.
void fetch_task_pass(const TaskRequest& request, const TaskPass& pass, const Json& cached,
                     const std::function<bool(const Json& data, const Json& answer)>& sink)
{
    std::vector<const char*> phases;
    if (pass.since)
        phases = {"since"};
    else
        phases = {"attention", "all"};
    // A working copy that grows during the pass. A long text fetched in the attention phase is
    // found here when its row comes again in the all phase.
    Json known = cached.is_object() ? cached : Json::object();
    for (size_t p = 0; p < phases.size(); ++p) {
        const bool lastPhase = p + 1 == phases.size();
        qint64 offset = 0;
        for (;;) {
            Json data = {{"pass", pass.id}, {"phase", phases[p]}, {"limit", TASK_PAGE_LIMIT}};
            if (offset > 0)
                data["offset"] = offset;
            if (pass.since) {
                data["since"] = *pass.since;
                data["store"] = toStd(pass.store);
            }
            if (std::string_view(phases[p]) == "attention")
                data["attention"] = true;
            Json answer = task_answer(request, QStringLiteral("list"), data, known, pass.logged);
            const bool ok = json::truthy(json::member(answer, "ok"));
            const Json& rows = json::member(answer, "jobs");
            const qint64 count = rows.is_array() ? qint64(rows.size()) : 0;
            // An empty page ends the phase even when the answer says there is more, because offset
            // would not advance and the same page would be asked for again.
            const bool more = ok && count > 0 && json::truthy(json::member(answer, "more"));
            // Marks the final page of the final phase, or the failed page that ends the pass
            // early. phase_done is true on a failure as well, since more requires ok.
            data["last"] = !ok || (!more && lastPhase);
            data["phase_done"] = !more;
            if (ok && rows.is_array()) {
                for (const Json& row : rows) {
                    const std::string id = toStd(json::stringValue(row, "id"));
                    const Json& length = json::member(row, "text_length");
                    // Texts up to the preview length are not kept, as the list itself already
                    // brings them whole.
                    if (!id.empty() && length.is_number_integer() && length.get<qint64>() > TASK_PREVIEW_CHARS)
                        known[id] = row;
                }
            }
            // The sink is called first, so it also sees the failed answer that stops the pass.
            if (!sink(data, answer) || !ok)
                return;
            if (!more)
                break;
            // Advances by the rows received, not by the limit: after pages of 50 and 50 rows the
            // third is asked for at 100.
            offset += count;
        }
    }
}

// The counterpart of task_answer for other messages: the message goes out unchanged, with its own
// timeout and connection error, and exceptions become an answer with ok false in the same way.
Json main_answer(const TaskRequest& request, const Json& message)
{
    const Json failure = {{"ok", false}, {"error", MAIN_CONNECTION_ERROR}};
    try {
        const Json answer = request(message, MAIN_TIMEOUT);
        return answer.is_object() ? withWordsForCode(std::move(answer)) : failure;
    } catch (...) {
        return failure;
    }
}

// The pointer leads into m_rows, so it must not be kept across a set or keep_only, which can move
// or remove rows.
const Json* TaskRows::find(const std::string& id) const
{
    const auto found = m_index.find(id);
    return found == m_index.end() ? nullptr : &m_rows[found->second].second;
}

const Json& TaskRows::at(const std::string& id) const
{
    // One shared null value serves every missing id, so the returned reference is valid in either
    // case.
    static const Json none;
    const Json* row = find(id);
    return row ? *row : none;
}

bool TaskRows::set(const std::string& id, const Json& row)
{
    const auto found = m_index.find(id);
    if (found == m_index.end()) {
        // The index stores the place that the new row is about to take, so the size must be read
        // before m_rows grows.
        m_index.emplace(id, m_rows.size());
        m_rows.emplace_back(id, row);
        return true;
    }
    Json& held = m_rows[found->second].second;
    // An equal row is not a change, and the result tells the caller so. An existing row that
    // differs is replaced in its place, so the order stays that of first arrival.
    if (held == row)
        return false;
    held = row;
    return true;
}

bool TaskRows::keep_only(const std::function<bool(const std::string& id)>& keep)
{
    const size_t before = m_rows.size();
    std::erase_if(m_rows, [&keep](const Row& row) { return !keep(row.first); });
    if (m_rows.size() == before)
        return false;
    // Erasing moves later rows forward, which makes the stored places wrong. When a is removed
    // from a, b, c, the places of b and c become 0 and 1.
    m_index.clear();
    for (size_t i = 0; i < m_rows.size(); ++i)
        m_index.emplace(m_rows[i].first, i);
    return true;
}

std::vector<HistoryEntry> merge_tasks(const std::vector<HistoryEntry>& base, const TaskRows& rows, std::optional<int> limit)
{
    // The pointers lead into base, which must stay unchanged during the merge. If two entries
    // share a record, the later one in base replaces the earlier.
    QHash<QString, const HistoryEntry*> byRecord;
    for (const HistoryEntry& entry : base) {
        if (!entry.record.isEmpty())
            byRecord.insert(entry.record, &entry);
    }
    std::vector<HistoryEntry> merged;
    merged.reserve(base.size() + rows.size());
    // Entries that have a task row are held back here and added by the loop over rows. That loop
    // skips a row with status deleted, so its logged entry leaves the list as well.
    for (const HistoryEntry& entry : base) {
        if (entry.record.isEmpty() || !rows.contains(toStd(entry.record)))
            merged.push_back(entry);
    }
    for (const auto& [key, row] : rows) {
        const QString id = toQ(key);
        const QString status = str(row, "status");
        if (status == QLatin1String("deleted"))
            continue;
        const bool review = hasReview(row);
        const QString notice = review ? str(row, "label") : QString();
        const HistoryEntry* logged = byRecord.value(id, nullptr);
        // The logged entry keeps its own text, time and model and only gains the task fields. A
        // logged task in another state, such as running again, is built from its row below.
        if (logged && (status == QLatin1String("completed") || review)) {
            HistoryEntry entry = *logged;
            entry.task_id = id;
            entry.task_status = status;
            entry.notice = notice;
            merged.push_back(std::move(entry));
            continue;
        }
        HistoryEntry entry;
        const Json& created = json::member(row, "created_at");
        entry.timestamp = created.is_number() ? localTime(created.get<double>(), QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                                              : QString();
        const QString text = str(row, "text");
        // A completed task shows its text even when that is empty, and one under review shows it
        // only when there is some. All others show their label.
        entry.text = status == QLatin1String("completed") || (review && !text.isEmpty()) ? text : str(row, "label");
        const Json& options = json::member(row, "options");
        const auto option = [&options](const char* key, const char* fallback) {
            const QString value = str(options, key);
            return value.isEmpty() ? QString::fromUtf8(fallback) : value;
        };
        entry.source = option("capture_source", "auto");
        entry.mode_key = option("prompt_mode_key", "default");
        entry.mode_name = option("prompt_mode_name", "작업");
        entry.image_count = static_cast<int>(json::intValue(row, "image_count", 0));
        entry.model = str(row, "model");
        entry.response_seconds = jobs::response_seconds(json::member(row, "response_seconds"));
        entry.record = id;
        entry.task_id = id;
        entry.task_status = status;
        entry.notice = notice;
        merged.push_back(std::move(entry));
    }
    // The timestamp runs from year to second in fixed widths, so comparing strings compares times.
    // Entries without a timestamp go last, and those of the same second keep the order in which
    // they were merged.
    std::stable_sort(merged.begin(), merged.end(),
                     [](const HistoryEntry& a, const HistoryEntry& b) { return a.timestamp > b.timestamp; });
    // Cut only after sorting, so the newest entries remain whether they came from the log or from
    // a task.
    if (limit && merged.size() > static_cast<size_t>(*limit))
        merged.resize(static_cast<size_t>(*limit));
    return merged;
}

bool is_active_task(const QString& status)
{
    return status == QLatin1String("running") || status == QLatin1String("retrying") || status == QLatin1String("checking");
}

QString status_group(const QString& taskStatus)
{
    if (taskStatus == QLatin1String("completed"))
        return QStringLiteral("completed");
    if (is_active_task(taskStatus))
        return QStringLiteral("active");
    // Takes every other status, such as needs_input or expired, and an empty one too.
    return QStringLiteral("failed");
}

QStringList task_review_lines(const Json& review)
{
    QStringList lines;
    // Tested before saved, so the warning about the copied result wins when both are set.
    if (json::truthy(json::member(review, "clipboard_warning"))) {
        lines << QStringLiteral("⚠️ 2차 검증에서 복사된 결과의 문제가 확인되어 저장하지 않았습니다.")
              << QStringLiteral("이미 붙여넣었다면 아래 사유를 원본과 대조해 수정하세요.");
    } else if (json::truthy(json::member(review, "saved"))) {
        lines << QStringLiteral("일부 항목만 저장했습니다. 제외된 항목을 확인하세요.");
    } else {
        lines << QStringLiteral("환자별 저장이 완료되지 않았습니다. 복사된 결과는 그대로 유지됩니다.");
    }
    const QString detail = str(review, "detail");
    if (!detail.isEmpty())
        lines << QStringLiteral("사유: ") + detail;
    const Json& issues = json::member(review, "issues");
    if (issues.is_array()) {
        for (const Json& issue : issues) {
            // Issues that are not strings are passed over without a line.
            if (issue.is_string())
                lines << QStringLiteral("· ") + toQ(issue.get<std::string>());
        }
    }
    return lines;
}

QString task_delete_message(const Json& job)
{
    // The originals are mentioned only when the task has images. The two additions below are
    // independent, so the message has one to three lines.
    QString message = json::intValue(job, "image_count", 0) > 0 ? QStringLiteral("이 작업의 결과·원본·시도 내역을 삭제할까요?")
                                                                : QStringLiteral("이 작업의 결과와 시도 내역을 삭제할까요?");
    if (json::truthy(json::member(job, "durable")))
        message += QStringLiteral("\n이 PC의 보관 기록도 삭제됩니다.");
    if (json::truthy(json::member(job, "patient_storage_related")))
        message += QStringLiteral("\n별도 환자별 저장 파일은 삭제하지 않습니다.");
    return message;
}

QString server_label(const QString& s)
{
    static const QHash<QString, QString> labels = {
        {QStringLiteral("running"), QStringLiteral("서버 처리 중 · 다시 전송하지 않음")},
        {QStringLiteral("completed"), QStringLiteral("서버 완료 · 결과 본문은 서버에 보관하지 않음")},
        {QStringLiteral("failed"), QStringLiteral("서버 실패 확인")},
        {QStringLiteral("unknown"), QStringLiteral("서버 처리 여부 불명확")},
        {QStringLiteral("not_found"), QStringLiteral("서버 기록 없음 · 미처리로 단정할 수 없음")},
        {QStringLiteral("unavailable"), QStringLiteral("서버 조회 실패")},
        {QStringLiteral("not_submitted"), QStringLiteral("전송 전 중단")},
    };
    // Also the answer for an empty status or one that the table does not list.
    return labels.value(s, QStringLiteral("서버 상태 미확인"));
}

QString error_line(const QString& code, bool earlierMayHaveArrived)
{
    // A retry that never left, after a request that may have been processed:
    // the job's words speak of that request too.
    if (earlierMayHaveArrived) {
        // A code without such words gives no value here and falls through to the tables below.
        if (const std::optional<QString> words = relay::not_sent_words(code, true))
            return *words + QStringLiteral(" (") + code + QLatin1Char(')');
    }
    static const QHash<QString, QString> lines = {
        {QStringLiteral("outcome_unknown"), relay::may_have_arrived_words(relay::Work::Job)},
        {QStringLiteral("delivery_failed"), QStringLiteral("AI 결과는 보관했습니다. 복사·로컬 기록만 다시 처리합니다.")},
        {QStringLiteral("original_unavailable"), QStringLiteral("원본이 없거나 손상되었습니다. 보관 폴더를 확인하세요.")},
        {QStringLiteral("model_unavailable"), QStringLiteral("당시 모델을 사용할 수 없습니다. 임의로 변경하지 않았습니다.")},
        {QStringLiteral("save_tracking_failed"), QStringLiteral("저장 검토 기록을 만들지 못했습니다. 폴더 접근 권한을 확인하세요.")},
        {QStringLiteral("interrupted"), QStringLiteral("앱 종료로 중단되었습니다. 서버 확인 후 수동으로 재시도하세요.")},
        {QStringLiteral("retry_blocked"), QStringLiteral("재시도를 완료하지 못했습니다. 원본·권한·서버 상태를 확인하세요.")},
    };
    // Codes this program gives a job itself, beside those of the relay.
    static const QHash<QString, QString> own = {
        {QStringLiteral("worker_error"), QStringLiteral("AI 처리 프로세스가 실패했습니다. 다시 시도하세요.")},
        {QStringLiteral("storage_not_allowed"), QStringLiteral("환자 내용 저장이 허용되지 않아 저장 검증을 보내지 않았습니다.")},
        {QStringLiteral("local_processing_error"), QStringLiteral("이 PC에서 결과를 처리하지 못했습니다. 다시 시도하세요.")},
        {QStringLiteral("save_incomplete"), QStringLiteral("환자별 저장을 마치지 못했습니다. 복사된 결과는 그대로 유지됩니다.")},
        {QStringLiteral("input_review_required"), QStringLiteral("원본을 확인한 뒤 다시 처리해야 합니다.")},
        {QStringLiteral("cleanup_failed"), QStringLiteral("원본을 삭제하지 못했습니다. 보관 폴더의 권한을 확인하세요.")},
    };
    // Words from this table stand alone. Those chosen below are followed by their code, so
    // worker_error ends in " (worker_error)".
    if (const auto it = lines.constFind(code); it != lines.constEnd())
        return *it;
    // Any other code is the relay's: its own Korean message, the code kept
    // after it for whoever looks into the case.
    const QString line = own.value(code, relay::message_for_code(code));
    return line + QStringLiteral(" (") + code + QLatin1Char(')');
}

namespace {

// The job's error line: for a request that may have arrived, with the cause
// the attempt that failed so recorded (a time-out, a cut connection, a page
// that was not the relay's answer).
QString job_error_line(const Json& row, const QString& code)
{
    // For other codes a row status of "unknown" is what tells error_line that an earlier request
    // may have been processed.
    if (code != u"outcome_unknown")
        return error_line(code, str(row, "status") == QLatin1String("unknown"));
    const Json& attempts = json::member(row, "attempts");
    const Json* failed = nullptr;
    if (attempts.is_array() && !attempts.empty()) {
        // Searches from the newest attempt back. If the codes are outcome_unknown and then
        // retry_blocked, the first attempt supplies the cause. If none has the code the last
        // attempt is used, and without attempts the cause stays empty.
        for (auto it = attempts.rbegin(); it != attempts.rend() && !failed; ++it)
            if (str(*it, "error_code") == code)
                failed = &*it;
        if (!failed)
            failed = &attempts.back();
    }
    return relay::may_have_arrived_words(relay::Work::Job,
                                         failed ? relay::no_answer_cause(json::member(*failed, "transport")) : QString());
}

} // namespace

QStringList task_lines(const Json& row)
{
    QStringList lines;
    const QString status = str(row, "status");
    const bool review = hasReview(row);
    lines << str(row, "label");
    lines << QStringLiteral("단계: ")
                 + (str(row, "stage") == QLatin1String("save") ? QStringLiteral("저장 검증·파일 저장")
                                                                : QStringLiteral("결과 생성·복사"));
    lines << QStringLiteral("보관: ")
                 + (json::truthy(json::member(row, "durable")) ? QStringLiteral("이 PC에 보관") : QStringLiteral("현재 실행만"));
    const qint64 images = json::intValue(row, "image_count", 0);
    lines << QStringLiteral("원본: ") + (images > 0 ? QString::number(images) + QStringLiteral("장") : QStringLiteral("없음"));
    const QString errorCode = str(row, "error_code");
    // With a review this line is left out; for a task that is not completed, task_detail_text puts
    // the review's own lines in front instead.
    if (!errorCode.isEmpty() && !review)
        lines << job_error_line(row, errorCode);
    if (!str(row, "storage_error").isEmpty())
        lines << QStringLiteral("보관 폴더·저장 권한 확인 필요 · 마지막 변경을 디스크에 보관하지 못했습니다.");
    const Json& expires = json::member(row, "expires_at");
    if (expires.is_number())
        lines << QStringLiteral("보관 만료: ") + localTime(expires.get<double>(), QStringLiteral("yyyy-MM-dd HH:mm"));
    // contains has to come first, because a const Json must not be indexed with a key it does not
    // have.
    if (row.is_object() && row.contains("server_status") && !row["server_status"].is_null())
        lines << server_label(str(row, "server_status"));
    if (status == QLatin1String("needs_input")) {
        lines << (review ? QStringLiteral("환자별 저장 검토에서 원본과 대조한 뒤 다시 검증하거나 정리하세요.")
                         : QStringLiteral("기존 문서 보완 또는 환자별 저장 검토에서 원본을 확인하세요."));
    }
    const Json& attempts = json::member(row, "attempts");
    if (attempts.is_array()) {
        for (const Json& attempt : attempts) {
            const Json& started = json::member(attempt, "started_at");
            const QString when = started.is_number() ? localTime(started.get<double>(), QStringLiteral("MM-dd HH:mm:ss")) : QString();
            // Each attempt is one list item of two text lines, with the request id on the second.
            // Without a numeric started_at the time is left empty.
            lines << when + QStringLiteral(" · ") + str(attempt, "stage") + QStringLiteral(" · ") + str(attempt, "status")
                         + QStringLiteral(" · ") + str(attempt, "error_code") + QStringLiteral("\n요청 ")
                         + str(attempt, "request_id");
            const Json& transport = json::member(attempt, "transport");
            if (transport.is_object() && !transport.empty())
                lines << relay::diagnostic_lines(transport);
        }
    }
    return lines;
}

QString task_detail_text(const HistoryEntry& entry, const Json& row)
{
    const QString lines = task_lines(row).join(QLatin1Char('\n'));
    // completed is tested before the review, so a completed task opens with its result even if it
    // has a review. In the end the attempt lines follow in each case.
    if (str(row, "status") == QLatin1String("completed"))
        return entry.text + QStringLiteral("\n\n시도 내역\n") + lines;
    if (hasReview(row)) {
        QString text = task_review_lines(json::member(row, "review")).join(QLatin1Char('\n'));
        // merge_tasks puts the label into the entry's text when there is no result, so a text
        // equal to the label is not presented as a copied result.
        if (!entry.text.isEmpty() && entry.text != str(row, "label"))
            text += QStringLiteral("\n\n복사된 결과\n") + entry.text;
        return text + QStringLiteral("\n\n시도 내역\n") + lines;
    }
    return lines;
}

TaskButtons task_buttons(const Json& row)
{
    const QString status = str(row, "status");
    TaskButtons buttons;
    const bool active = is_active_task(status);
    buttons.check = !active;
    buttons.remove = !active;
    // An active task offers none of the three actions. One that is completed, expired or
    // cleanup_failed can still be checked and removed but not retried.
    buttons.retry = !active && status != QLatin1String("completed") && status != QLatin1String("expired")
                    && status != QLatin1String("cleanup_failed");
    buttons.retryText = QStringLiteral("다시 시도");
    if (status == QLatin1String("needs_input")) {
        // For needs_input the button opens a flow instead: a task with a review opens the save
        // review, unless its source is "document", which goes to the same flow as a task without a
        // review.
        const bool document = str(json::member(row, "options"), "capture_source") == QLatin1String("document");
        buttons.retryText = hasReview(row) && !document ? QStringLiteral("저장 검토 열기") : QStringLiteral("보완 흐름 열기");
    }
    return buttons;
}

bool task_has_original(const Json& row)
{
    const QString status = str(row, "status");
    // Images alone are not enough: the two statuses excluded here are also among those for which
    // task_buttons offers no retry.
    return json::intValue(row, "image_count", 0) > 0 && status != QLatin1String("expired")
           && status != QLatin1String("cleanup_failed");
}

} // namespace qo::ui::history
