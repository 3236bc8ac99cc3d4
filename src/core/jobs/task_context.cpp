/*
 * Supplies the logic around a job record: the settings it may keep, shortened display text, a save
 * report's review and label, and the job the current thread works for. task_review() condenses a
 * report once, and review_label() later reads the stored form of it. The job context lives in a
 * thread-local slot that JobContextScope fills and restores. note() reads that slot and passes a
 * change on to the store.
 */
#include "core/jobs/task_store.h"

#include "core/jobs/history_metadata.h"
#include "utils/json.h"

#include <QRegularExpression>
#include <QStringList>

namespace qo::jobs {

namespace {

// Each thread has its own slot, so a thread started inside a scope begins without a context and
// needs a scope of its own.
thread_local std::optional<JobContext> t_context;

bool truthyKey(const Json& object, const char* key)
{
    if (!object.is_object())
        return false;
    const auto it = object.find(key);
    return it != object.end() && json::truthy(*it);
}

} // namespace

settings::Settings safe_config(const settings::Settings& config)
{
    // Only these: no credential or other setting goes into a job's record.
    using settings::Key;
    static const std::vector<Key> kept = {
        Key::ContentStorageEnabled, Key::DocumentCollectionSessions, Key::ApiModel, Key::ApiTimeout,
        Key::ApiTimeoutSeconds, Key::ApiThinkingLevel, Key::Gemini37ThinkingLevel, Key::Gemini38ThinkingLevel,
        Key::ApiGenerationConfig, Key::SaveSpecimen, Key::DocumentPatientRecordSave, Key::SpecimenDir,
        Key::ShowNotification, Key::HistoryFile, Key::InputHistoryFile, Key::RemoteClipboardSync,
    };
    // The result is built from the listed keys alone, so a newly added setting stays out of job
    // records until it is listed above.
    return settings::parse(config.snapshot(kept));
}

QString clip_text(const QString& text, int limit)
{
    // The Unicode option lets \s match spaces beyond ASCII too, such as the ideographic space
    // U+3000.
    static const QRegularExpression spaces(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption);
    QString clean = text;
    clean.replace(spaces, QStringLiteral(" "));
    clean = clean.trimmed();
    if (code_point_count(clean) <= limit)
        return clean;
    // One code point is reserved for the ellipsis. With limit 4, "ab cdef" is cut to "ab ", the
    // loop drops the trailing space, and the result is "ab…".
    QString kept = left_code_points(clean, std::max(0, limit - 1));
    while (!kept.isEmpty() && kept.back().isSpace())
        kept.chop(1);
    return kept + QStringLiteral("…");
}

QStringList review_issue_lines(const Json& issues, int width, int limit)
{
    QStringList lines;
    if (!issues.is_array())
        return lines;
    for (const Json& issue : issues) {
        // The limit counts lines produced, so entries skipped for not being objects do not use it
        // up.
        if (static_cast<int>(lines.size()) >= limit)
            break;
        if (!issue.is_object())
            continue;
        const QString field = clip_text(json::stringValue(issue, "field"), 80);
        const QString detail = clip_text(json::stringValue(issue, "detail"), width);
        QString line;
        if (!detail.isEmpty()) {
            // The field name is put in front only when the detail does not already contain it:
            // field "age" with detail "differs" gives "age: differs", while "age differs" stays as
            // it is.
            line = (field.isEmpty() || detail.contains(field)) ? detail : field + QStringLiteral(": ") + detail;
        } else {
            line = (field.isEmpty() ? QStringLiteral("항목") : field) + QStringLiteral(": 결과 '")
                + clip_text(json::stringValue(issue, "candidate_value"), 80) + QStringLiteral("' · 원본 '")
                + clip_text(json::stringValue(issue, "visible_evidence"), 80) + QStringLiteral("'");
        }
        lines << clip_text(line, width);
    }
    return lines;
}

TaskReview task_review(const Json& report)
{
    TaskReview review;
    review.reason_code = json::stringValue(report, "reason_code");
    if (review.reason_code.isEmpty())
        review.reason_code = QStringLiteral("other");
    review.detail = clip_text(json::stringValue(report, "detail"), 1000);
    review.issues = review_issue_lines(report.is_object() && report.contains("issues") ? report["issues"] : Json());
    review.clipboard_warning = truthyKey(report, "clipboard_warning");
    review.saved = truthyKey(report, "saved");
    return review;
}

QString review_label(const Json& job)
{
    const Json review = job.is_object() && job.contains("review") ? job["review"] : Json();
    const QString state = json::stringValue(job, "status");
    if (!review.is_object())
        return status_label(state);
    // The order of these tests decides the label: a clipboard warning wins over a partial save,
    // which wins over a missing registration number, and the job's own status comes last.
    if (truthyKey(review, "clipboard_warning"))
        return QStringLiteral("결과 확인 필요 · 저장 안 됨");
    if (truthyKey(review, "saved"))
        return QStringLiteral("일부 저장 · 검토 필요");
    if (json::stringValue(review, "reason_code") == QLatin1String("registration_missing"))
        return QStringLiteral("등록번호 없음 · 저장 안 됨");
    if (state == QLatin1String("needs_input"))
        return QStringLiteral("저장 확인 필요");
    return status_label(state);
}

bool patient_storage_related(const Json& job)
{
    // The options are consulted only when the record has no stored flag. The tests that follow can
    // turn the answer to true but never back to false.
    bool related = job.contains("patient_storage_related")
        ? json::truthy(job["patient_storage_related"])
        : truthyKey(job.contains("options") ? job["options"] : Json(), "require_storage_candidate");
    if (truthyKey(job, "review_job") || json::stringValue(job, "stage") == QLatin1String("save"))
        related = true;
    if (job.contains("snapshots") && job["snapshots"].is_object() && job["snapshots"].contains("prepare")) {
        const Json& prepare = job["snapshots"]["prepare"];
        if (prepare.is_object() && prepare.contains("config") && truthyKey(prepare["config"], "save_specimen"))
            related = true;
    }
    return related;
}

std::optional<JobContext> current() { return t_context; }

void set_current_background(bool background)
{
    // The change applies to the current slot and is lost when the enclosing scope restores the
    // previous context.
    if (t_context)
        t_context->background = background;
}

JobContextScope::JobContextScope(std::optional<JobContext> context) : m_previous(t_context)
{
    t_context = std::move(context);
}

// Restoring the saved context lets scopes nest. They must end in reverse order on the thread that
// created them, or a stale context would be put back.
JobContextScope::~JobContextScope() { t_context = m_previous; }

void note(const TaskChange& change, TaskStore* store)
{
    const auto context = current();
    if (!context)
        return;
    TaskStore& target = store ? *store : TaskStore::instance();
    // A change for a job that the store does not hold is dropped silently, as is one noted outside
    // a scope.
    if (target.contains(context->id))
        target.update(context->id, change);
}

} // namespace qo::jobs
