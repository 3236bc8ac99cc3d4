/*
 * Verifies a specimen candidate against its images with a second model call and writes the patient
 * record only after an approval. A save first gets a review job, linked to the current work job if
 * there is one; then background_verify_and_save asks the model, judgeAnswer accepts or rejects,
 * and record_review_failure spreads a rejection to both jobs and a notice. The custom Auto route
 * first asks for the registration, then joins the same path. Work moved to a background task must
 * take along the job context and storage pin, both read on the calling thread beforehand.
 */
#include "core/capture/specimen_save.h"

#include "base/durable_file.h"
#include "core/ai/worker_failure_text.h"
#include "core/capture/ai_pipeline.h"
#include "core/capture/capture_job.h"
#include "core/capture/eval_archive.h"
#include "core/capture/specimen_first_pass.h"
#include "core/hub/hub_jobs.h"
#include "core/jobs/storage_folder.h"
#include "core/jobs/task_store.h"
#include "core/prompts/custom_auto.h"
#include "core/records/patient_link.h"
#include "core/records/record_files.h"
#include "core/records/review_store.h"
#include "core/records/specimen_gate.h"
#include "utils/background_tasks.h"
#include "utils/logging.h"
#include "utils/notifications.h"
#include "utils/settings.h"
#include "utils/storage_policy.h"

#include <QDir>
#include <QFileInfo>
#include <QThread>
#include <QRegularExpression>

#include <cerrno>
#include <mutex>

namespace qo::capture {

namespace rv = records::review;

namespace {

// Counted in code points and including the ellipsis: longer evidence is cut to 119 and "…" makes
// it 120.
constexpr int EVIDENCE_LIMIT = 120;

QString exceptionType(const std::exception& e) { return background::exception_type(e); }

// Guards the hook in workJobRetry(), which is set and read through separate functions. Both are
// function-local statics, so they exist from their first use whatever the order of static
// initialisation.
std::mutex& retryHookLock()
{
    static std::mutex lock;
    return lock;
}
// Empty until set_work_job_retry fills it. Hold retryHookLock() while touching the reference;
// callers copy the function out and run the copy after unlocking.
std::function<bool(const QString&)>& workJobRetry()
{
    static std::function<bool(const QString&)> retry;
    return retry;
}

// QImage copies share their pixels, and copy() gives each image a buffer of its own. A background
// task can then keep the pages whatever the caller does with the originals.
QList<QImage> cloneImages(const QList<QImage>& images)
{
    QList<QImage> copies;
    copies.reserve(images.size());
    for (const QImage& image : images)
        copies << image.copy();
    return copies;
}

// Keeps the page order, one PNG per image.
QList<ai::PngImage> encodeImages(const QList<QImage>& images)
{
    QList<ai::PngImage> encoded;
    for (const QImage& image : images)
        encoded << ai::PngImage::fromImage(image);
    return encoded;
}

// The end states that a successful save must not turn into "completed" in settleWorkJob. An empty
// status, from a job that is gone, is not among them.
bool endedUnsettled(const QString& status)
{
    return status == QLatin1String("failed") || status == QLatin1String("unknown")
           || status == QLatin1String("needs_input");
}

QString workJobStatus(const QString& id)
{
    const std::optional<Json> job = jobs::store().get(id);
    return job ? json::stringValue(*job, "status") : QString();
}

// The work job's own end after a background save: saved completes it, any
// other outcome fails it if nothing else settled it meanwhile.
void settleWorkJob(bool saved)
{
    // Reads the thread's current context, so it must run while the job's scope is still open.
    // Without a work job there is nothing to settle.
    const auto context = jobs::current();
    if (!context || !jobs::store().contains(context->id))
        return;
    try {
        const QString status = workJobStatus(context->id);
        if (saved) {
            if (!endedUnsettled(status))
                jobs::store().update(context->id, {.status = "completed", .error_code = nullptr});
        } else if (jobs::is_active_status(status)) {
            // Reached with the job still active when, for instance, the save returned early
            // because storage is not allowed, which reports no reason of its own.
            jobs::store().update(context->id, {.status = "failed", .error_code = "save_incomplete"});
        }
    } catch (const std::exception& e) {
        // A failure here is only logged, because the save is already over and its outcome stands
        // whatever happens to the bookkeeping.
        QO_LOG_ERROR(QStringLiteral("Could not settle the work job after the save; exception=") + exceptionType(e));
    }
}

// The review job already linked to the current work job, when its path
// still has the store's exact shape (a retry reuses it).
QString linkedReviewJob(const settings::Settings& settings)
{
    const auto context = jobs::current();
    if (!context)
        return {};
    const std::optional<Json> task = jobs::store().get(context->id);
    if (!task)
        return {};
    const QString path = json::stringValue(*task, "review_job");
    if (path.isEmpty())
        return {};
    // The path was read back from the work job and will be written to, so it has to pass the
    // store's check first. The empty result makes the caller create a new review job instead.
    if (!rv::is_store_job_file(path, settings)) {
        QO_LOG_WARNING(QStringLiteral("Linked review job path refused; a new review job is created"));
        return {};
    }
    return path;
}

// Line breaks count as whitespace too, so evidence of several lines becomes one line of the
// notice: "a\n\n b " gives "a b".
QString collapseWhitespace(const QString& text)
{
    static const QRegularExpression runs(QStringLiteral("\\s+"));
    return QString(text).replace(runs, QStringLiteral(" ")).trimmed();
}

// Counts code points, so a character stored as two UTF-16 units is never cut in half. A text
// within the limit comes back unchanged.
QString leftCodePoints(const QString& text, qsizetype count)
{
    const QList<uint> points = text.toUcs4();
    if (points.size() <= count)
        return text;
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()), count);
}

// A failure of the verification, with the pieces the report needs.
struct Failure {
    // Picks the headline in clipboard_warning_notice and decides between "failed" and
    // "needs_input" in record_review_failure, where it is also the work job's error code.
    QString code;
    QString detail;
    QString title = QStringLiteral("검체 저장 검토 필요");
    Json issues = Json::array();
    // True when the text already copied may be wrong. The notice then uses the wording of
    // clipboard_warning_notice in place of title and detail.
    bool clipboardWarning = false;
};

// Without the last two arguments the failure carries no clipboard warning and an empty issue
// array.
Failure failure(const QString& code, const QString& detail, const QString& title, bool warning = false,
                const Json& issues = Json::array())
{
    Failure f;
    f.code = code;
    f.detail = detail;
    f.title = title;
    f.clipboardWarning = warning;
    f.issues = issues;
    return f;
}

} // namespace

// Returns title and body. The body has the headline for the reason, one line of evidence if there
// is any, and the advice to check what was already pasted. Evidence is the first issue with a
// detail that is not blank, else the general detail.
std::pair<QString, QString> clipboard_warning_notice(const QString& reasonCode, const QString& detail, const Json& issues)
{
    static const QHash<QString, QString> headlines = {
        {QStringLiteral("value_mismatch"), QStringLiteral("원본과 다른 값이 확인되어")},
        {QStringLiteral("negation_mismatch"), QStringLiteral("양성·음성 판정이 원본과 달라")},
        {QStringLiteral("omitted_result"), QStringLiteral("원본의 결과 일부가 빠져")},
        {QStringLiteral("unsupported_claim"), QStringLiteral("원본에 없는 내용이 포함되어")},
        {QStringLiteral("date_mismatch"), QStringLiteral("날짜가 원본과 달라")},
        {QStringLiteral("registration_mismatch"), QStringLiteral("등록번호가 원본과 달라")},
        {QStringLiteral("incomplete_capture"), QStringLiteral("캡처가 잘려 결과가 빠졌을 수 있어")},
        {QStringLiteral("panel_incomplete"), QStringLiteral("PCR 패널 일부를 확인하지 못해")},
        {QStringLiteral("patient_info_only"), QStringLiteral("원본에서 결과를 확인하지 못해")},
        {QStringLiteral("no_result_table"), QStringLiteral("원본에서 결과를 확인하지 못해")},
        {QStringLiteral("insufficient_evidence"), QStringLiteral("원본에서 결과를 확인하지 못해")},
        {QStringLiteral("unreadable"), QStringLiteral("원본에서 결과를 확인하지 못해")},
    };
    // A reason without a headline of its own gets the general one, so a new code still gives a
    // complete notice.
    const QString headline = headlines.value(reasonCode, QStringLiteral("2차 검증에서 원본과 맞지 않는 부분이 있어"));
    QString evidence;
    if (issues.is_array())
        for (const Json& issue : issues) {
            const QString text = json::stringValue(issue, "detail");
            if (!text.trimmed().isEmpty()) {
                evidence = text;
                break;
            }
        }
    if (evidence.trimmed().isEmpty())
        evidence = detail;
    evidence = collapseWhitespace(evidence);
    // With 130 code points, the first 119 are kept, trimmed and closed with the ellipsis; exactly
    // 120 pass uncut. Whitespace is collapsed before this, so it does not use up the limit.
    if (evidence.toUcs4().size() > EVIDENCE_LIMIT)
        evidence = leftCodePoints(evidence, EVIDENCE_LIMIT - 1).trimmed() + QStringLiteral("…");
    // The headlines are clauses that end in a connective, and the words added here complete the
    // sentence. A new headline must end the same way.
    QStringList lines = {headline + QStringLiteral(" 저장하지 않았습니다.")};
    if (!evidence.isEmpty())
        lines << evidence;
    lines << QStringLiteral("이미 붙여넣었다면 확인·수정하세요.");
    return {QStringLiteral("⚠️ 복사된 결과 확인 필요"), lines.join(u'\n')};
}

// Spreads one outcome to three places: the current work job, the review job and the notice. The
// two job updates have handlers of their own, so an exception in one does not keep the others from
// being told. An empty jobPath skips the review job.
void record_review_failure(const QString& jobPath, const settings::Settings& settings, const QString& reasonCode,
                           const QString& detail, const QString& title, const Json& issues,
                           const std::optional<QString>& savedPath, bool clipboardWarning)
{
    const auto context = jobs::current();
    if (context && jobs::store().contains(context->id)) {
        try {
            // These codes mean the check or the write itself broke down, and the work job becomes
            // "failed". Other codes leave a decision to a person and give "needs_input": io_error
            // is of the first kind, value_mismatch of the second.
            static const QStringList failing = {"io_error", "internal_error", "verification_error",
                                                "missing_verdict", "invalid_approval", "unknown_verdict"};
            jobs::TaskChange change{.review = jobs::task_review({{"reason_code", toStd(reasonCode)},
                                                                 {"detail", toStd(detail)},
                                                                 {"issues", issues},
                                                                 {"clipboard_warning", clipboardWarning},
                                                                 {"saved", savedPath.has_value()}})};
            // A job already "failed" or "unknown" keeps its status and error code; only the review
            // details are added to it.
            const QString status = workJobStatus(context->id);
            if (status != QLatin1String("failed") && status != QLatin1String("unknown")) {
                change.status = failing.contains(reasonCode) ? QStringLiteral("failed") : QStringLiteral("needs_input");
                change.error_code = reasonCode;
            }
            jobs::store().update(context->id, change);
        } catch (const std::exception& e) {
            QO_LOG_ERROR(QStringLiteral("Could not note the save outcome on the work job; exception=") + exceptionType(e));
        }
    }
    if (!jobPath.isEmpty()) {
        try {
            rv::mark_review_required(jobPath, reasonCode, detail, issues, savedPath);
        } catch (const std::exception& e) {
            QO_LOG_ERROR(QStringLiteral("Could not mark the review job; exception=") + exceptionType(e));
        }
    }
    QO_LOG_WARNING(QStringLiteral("Specimen save did not complete: reason_code=") + reasonCode);
    // Codes without a title of their own (a re-verification that did not start) are not announced.
    if (!settings.show_notification() || (title.isEmpty() && !clipboardWarning))
        return;
    QString shownTitle = title;
    QString body = detail;
    // The warning replaces both title and detail, so a failure with clipboardWarning set is
    // announced even if its title is empty.
    if (clipboardWarning)
        std::tie(shownTitle, body) = clipboard_warning_notice(reasonCode, detail, issues);
    notifications::show_simple_toast(shownTitle, body, QStringLiteral("long"), QString(), std::nullopt,
                                      context ? context->id : QString());
}

namespace {

// savedPath is given when a record was written in spite of the failure, as with a partial
// exclusion.
void report(const Failure& f, const QString& jobPath, const settings::Settings& settings,
            const std::optional<QString>& savedPath = std::nullopt)
{
    record_review_failure(jobPath, settings, f.code, f.detail, f.title, f.issues, savedPath, f.clipboardWarning);
}

// Reads the verification answer; nothing when it approves the candidate.
std::optional<Failure> judgeAnswer(const ai::WorkerAnswer& answer, const records::SpecimenResult& candidate,
                                   bool customAuto, int imageCount)
{
    const QString& text = answer.text();
    const Json& call = answer.function_call();
    const QString title = QStringLiteral("검체 저장 검토 필요");

    // Checked before anything else, so a cut-off marker in the text outweighs even an approval in
    // the same answer.
    const Json incomplete = detect_incomplete_capture(text, call);
    if (!incomplete.is_null())
        return failure(QStringLiteral("incomplete_capture"), json::stringValue(incomplete, "detail"),
                       QStringLiteral("저장 안 함 - 캡처 불완전"), true);

    // A failed call says nothing about the copied values, so this failure carries no clipboard
    // warning and tells the user that the copy stands.
    if (!answer.ok()) {
        const QString error = ai::user_failure_text(answer, QStringLiteral("저장 검증 API 오류"));
        return failure(QStringLiteral("verification_error"), QStringLiteral("복사 결과는 유지됩니다. 저장 검증 실패: ") + error,
                       QStringLiteral("검체 저장 확인 실패"));
    }
    // An answer in prose, however positive, is no verdict: without a named function call nothing
    // is saved.
    if (!call.is_object() || json::stringValue(call, "name").isEmpty())
        return failure(QStringLiteral("missing_verdict"),
                       QStringLiteral("2차 검증이 승인 또는 거절 판정을 반환하지 않았습니다."), title);

    const QString name = json::stringValue(call, "name");
    const Json& args = json::member(call, "args");
    if (name == QLatin1String("review_specimen_candidate")) {
        const auto [verdict, normalised] = records::review_verdict_from_args(args);
        if (normalised)
            QO_LOG_WARNING(QStringLiteral("Review verdict was normalised from a drifted shape"));
        const QString code = records::enumName(verdict.reason_code);
        Json issues = Json::array();
        for (const records::VerificationIssue& issue : verdict.issues)
            issues.push_back(issue.toJson());
        // A rejection casts doubt on the copied text, so it comes with the clipboard warning. A
        // missing registration number is the exception, as it prevents the saving but does not
        // dispute the results.
        return failure(code, verdict.detail, title, code != QLatin1String("registration_missing"), issues);
    }
    if (name == QLatin1String("report_missing_registration"))
        return failure(QStringLiteral("registration_missing"), QStringLiteral("원본 이미지에서 등록번호를 확인할 수 없습니다."),
                       QStringLiteral("등록번호 없어 저장 안 됨"));
    // From here on the call is an approval by its exact name; a name not handled above ends as
    // unknown_verdict and saves nothing.
    if (name != QLatin1String("approve_specimen_candidate"))
        return failure(QStringLiteral("unknown_verdict"), QStringLiteral("알 수 없는 2차 검증 결과입니다: ") + name, title);

    QString verified;
    try {
        if (customAuto) {
            const records::PatientApproval approval = records::PatientApproval::validate(args);
            static const QRegularExpression digits(QStringLiteral("^[0-9]{5,8}$"));
            if (!digits.match(approval.verified_regnum).hasMatch())
                throw InvalidValueError(QStringLiteral("환자번호 형식이 올바르지 않습니다."));
            // Several calls in one answer could contradict each other, so here an approval counts
            // only as the single call. The exception lands in the handler below and becomes
            // invalid_approval.
            const Json& calls = answer.function_calls();
            if (!calls.is_array() || calls.size() != 1)
                throw InvalidValueError(QStringLiteral("저장 확인 도구 응답이 여러 개입니다."));
            verified = approval.verified_regnum;
        }
        verified = records::ApproveSpecimenCandidate::validate(args).verified_regnum;
    } catch (const std::exception& e) {
        return failure(QStringLiteral("invalid_approval"),
                       QStringLiteral("2차 승인 근거가 불완전합니다: ") + QString::fromUtf8(e.what()), title);
    }

    // Normalised before the comparison, so a mere difference in notation is no mismatch. A number
    // that cannot be normalised is compared as it came.
    const QString normalised = records::normalize_regnum(verified).value_or(verified);
    if (normalised != candidate.regnum()) {
        // clipboard_warning_notice prefers an issue's detail, so the notice shows the sentence
        // given here. The text with both numbers goes to the jobs as the failure's detail.
        const Json issue = {{"field", "regnum"},
                            {"issue_type", "registration_mismatch"},
                            {"candidate_value", toStd(candidate.regnum())},
                            {"visible_evidence", toStd(normalised)},
                            {"detail", "1차 후보와 이미지에서 재확인한 등록번호가 다릅니다."}};
        return failure(QStringLiteral("registration_mismatch"),
                       QStringLiteral("등록번호 불일치로 저장하지 않았습니다. 1차 %1 / 2차 확인 %2")
                           .arg(candidate.regnum(), normalised),
                       QStringLiteral("등록번호 불일치 - 저장 중단"), true, Json::array({issue}));
    }
    // The coverage check weighs the candidate against the number of pages even after an approval,
    // and a null result means it passed. Custom Auto results skip it.
    if (!customAuto) {
        const Json gate = records::panel_coverage_failure(candidate, imageCount);
        if (!gate.is_null()) {
            QString detail = json::stringValue(gate, "detail");
            if (detail.isEmpty())
                detail = QStringLiteral("PCR 패널 완결성 검증 실패");
            return failure(QStringLiteral("panel_incomplete"), detail, QStringLiteral("저장 안 함 - PCR 패널 불완전"), true);
        }
    }
    return std::nullopt;
}

// Runs a save with the work-job context it was given and settles that job.
bool runAsBackgroundJob(const std::optional<jobs::JobContext>& context, const std::function<bool()>& save)
{
    // The scope stays open through settleWorkJob below, which finds its job through the current
    // context. An exception from the save leaves `saved` false, so it settles the job like any
    // other unsuccessful save.
    jobs::JobContextScope scope(context);
    bool saved = false;
    try {
        saved = save();
    } catch (const std::exception& e) {
        QO_LOG_ERROR(QStringLiteral("Background save failed; exception=") + exceptionType(e));
    }
    settleWorkJob(saved);
    return saved;
}

} // namespace

// Returns true only if the record was written with nothing excluded. A false can therefore also
// mean that a partial record exists. Standard exceptions raised in the verification or the save
// end here as a reported failure.
bool background_verify_and_save(const QList<QImage>& images, const Json& entry, const settings::Settings& settings,
                                const records::SpecimenResult& candidate, const QString& jobPath, bool customAuto)
{
    hub_jobs::JobCount live(QStringLiteral("저장 검증"));
    // Checked before the model is called, so nothing is sent or written. No failure is reported
    // here; settleWorkJob ends the work job when there is one.
    if (!storage::storage_allowed())
        return false;
    try {
        // The candidate travels in the worker call beside the images, and the Save stage marks
        // this as the second pass.
        ai::WorkerCall call = worker_launch().call();
        call.verificationCandidate = candidate.toJson();
        const ai::WorkerAnswer answer = task_worker(encodeImages(images), entry, settings, ai::SpecimenStage::Save, call);
        // Runs before the answer is judged, so it covers rejected answers too.
        save_debug_artifacts(images, entry, answer.text(), answer.to_json(), settings);

        if (const std::optional<Failure> rejected = judgeAnswer(answer, candidate, customAuto, int(images.size()))) {
            report(*rejected, jobPath, settings);
            return false;
        }

        // The record exists once this returns. The review job's id goes in with it, also when
        // jobPath is empty.
        const QString saved =
            records::save_specimen_capture(candidate, images, settings, rv::job_id_of(jobPath), customAuto);
        // The record is kept but lacks some items, so the save counts as unfinished: the review
        // job gets the saved path and keeps its images, and the work job becomes "needs_input"
        // unless it had already failed.
        if (!candidate.excluded_no_accession().isEmpty()) {
            report(failure(QStringLiteral("partial_exclusion"),
                           QStringLiteral("일부 항목은 접수일·검사일·보고일을 모두 확인할 수 없어 제외되었습니다: ")
                               + candidate.excluded_no_accession().join(QStringLiteral(", ")),
                           QStringLiteral("일부 항목 저장 제외 - 검토 필요")),
                   jobPath, settings, saved);
            return false;
        }
        // The images go only after the job is marked as saved, so a mark that throws leaves them
        // in place for the review.
        if (!jobPath.isEmpty()) {
            rv::mark_saved(jobPath, saved);
            rv::discard_review_images(jobPath, settings);
        }
        QO_LOG_INFO(QStringLiteral("Specimen record saved after verification"));
        return true;
    } catch (const durable::WriteError& e) {
        // The three storage exceptions share the code io_error. Their handlers must stay above the
        // one for std::exception, because the first match is taken and that one reports
        // internal_error.
        report(failure(QStringLiteral("io_error"), QStringLiteral("파일 저장 오류: ") + e.message(),
                       QStringLiteral("검체 저장 실패")),
               jobPath, settings);
    } catch (const OsError& e) {
        report(failure(QStringLiteral("io_error"), QStringLiteral("파일 저장 오류: ") + e.message(),
                       QStringLiteral("검체 저장 실패")),
               jobPath, settings);
    } catch (const PermissionDeniedError& e) {
        report(failure(QStringLiteral("io_error"), QStringLiteral("파일 저장 오류: ") + e.message(),
                       QStringLiteral("검체 저장 실패")),
               jobPath, settings);
    } catch (const std::exception& e) {
        QO_LOG_ERROR(QStringLiteral("Verification failed; exception=") + exceptionType(e));
        report(failure(QStringLiteral("internal_error"), QStringLiteral("저장 검증 처리 오류: ") + QString::fromUtf8(e.what()),
                       QStringLiteral("검체 저장 확인 실패")),
               jobPath, settings);
    }
    return false;
}

// Sets up the tracking, then verifies and saves, here when `wait` is set and otherwise in a
// background task. With `wait` the path comes back only after a complete save; without it the path
// means that the verification was started. Nothing comes back when storage is not allowed or the
// tracking could not be set up.
std::optional<QString> start_background_specimen_save(const QList<QImage>& images, const Json& entry,
                                                      const settings::Settings& settings,
                                                      const records::SpecimenResult& candidate, bool wait, bool inBackground,
                                                      const std::optional<CustomAutoSave>& customAuto)
{
    if (!storage::storage_allowed())
        return std::nullopt;
    const auto context = jobs::current();
    // A retry always runs to its end on this thread, so whoever started it gets the real outcome
    // instead of a mere start.
    if (context && context->retry)
        wait = true;

    QList<QImage> clones = cloneImages(images);
    QString jobPath;
    try {
        // The tracking has to stand before the verification begins, or a rejection would have no
        // review job to go to. A retry finds the job linked earlier and does not create a second
        // one.
        jobPath = linkedReviewJob(settings);
        if (jobPath.isEmpty())
            jobPath = rv::create_job(candidate, clones, settings);
        Json changes = Json::object();
        if (customAuto) {
            // retry_review_job reads this key twice: as the prompt to verify with and, by its
            // presence, as the sign of a custom Auto result.
            changes["auto_storage_prompt"] = customAuto->storagePrompt;
            changes["source_auto"] = customAuto->source;
        }
        if (context) {
            // The link goes both ways: the work job learns the review job's path, and the review
            // job gets the task id that later sends its retry through the work job.
            jobs::store().update(context->id, {.review_job = jobPath});
            changes["task_id"] = toStd(context->id);
            // A reused review job may still hold the candidate of an earlier run, so candidate,
            // number and text are written again.
            changes["candidate"] = candidate.toJson();
            changes["regnum"] = toStd(candidate.regnum());
            changes["clipboard_text"] = toStd(candidate.formatted_text());
        }
        // With neither a work job nor a custom Auto there is nothing to add and the update is
        // skipped. An update that returns false is treated like an exception: the save does not
        // start.
        if (!changes.empty() && !rv::update_job(jobPath, changes))
            throw OsError(QStringLiteral("검토 작업을 읽지 못했습니다."));
    } catch (const std::exception& e) {
        QO_LOG_ERROR(QStringLiteral("Could not start save tracking; exception=") + exceptionType(e));
        if (context) {
            try {
                // Has a handler of its own because the job store may be what failed; the notice
                // below should still appear.
                jobs::store().update(context->id, {.status = "failed", .error_code = "save_tracking_failed"});
            } catch (const std::exception&) {
            }
        }
        // A record refused as too large says so: the clinician can do nothing
        // about it but should know the answer itself is the cause.
        const auto* writeError = dynamic_cast<const durable::WriteError*>(&e);
        const QString why = writeError && writeError->errnoValue() == EFBIG ? QLatin1Char(' ') + writeError->message() : QString();
        if (settings.show_notification())
            notifications::show_simple_toast(QStringLiteral("저장 추적 시작 실패"),
                                              QStringLiteral("저장 검증 기록을 만들지 못했습니다.") + why
                                                  + QStringLiteral(" 이번 결과는 자동 저장하지 않습니다."),
                                              QStringLiteral("long"));
        return std::nullopt;
    }

    // A copy, so the feedback rules go to the verification without changing the caller's entry.
    Json verification = entry;
    try {
        verification["review_feedback"] =
            toStd(rv::build_feedback_prompt(settings, rv::feedback_scope_for_candidate(candidate.toJson())));
    } catch (const std::exception& e) {
        QO_LOG_WARNING(QStringLiteral("Review rules not read; exception=") + exceptionType(e));
        // The rules only add to the prompt. If they cannot be read, the verification goes on with
        // an empty text.
        verification["review_feedback"] = "";
    }

    std::optional<jobs::JobContext> carried = context;
    if (context) {
        try {
            jobs::store().update(context->id, {.stage = "save"});
        } catch (const std::exception& e) {
            QO_LOG_WARNING(QStringLiteral("Could not mark the save stage; exception=") + exceptionType(e));
        }
        // Only a run that waits in the foreground keeps the job unmarked. `carried` was copied
        // earlier and does not follow the current context, so the flag has to be set on both.
        if (!wait || inBackground) {
            jobs::set_current_background(true);
            carried->background = true;
        }
    }

    const bool custom = customAuto.has_value();
    const settings::Settings settingsCopy = settings;
    if (wait) {
        // Capturing by reference works here because the save finishes before this function
        // returns.
        const bool saved = runAsBackgroundJob(carried, [&] {
            return background_verify_and_save(clones, verification, settingsCopy, candidate, jobPath, custom);
        });
        return saved ? std::optional<QString>(jobPath) : std::nullopt;
    }
    // Read on the calling thread and put back in force inside the task, so the save follows the
    // storage choice made for this capture.
    const std::optional<bool> pin = storage::current_pin();
    // The outer capture is by value, so the task owns its images, settings and candidate. The
    // inner one may refer to those copies, since runAsBackgroundJob calls it at once.
    background::run(QStringLiteral("QuillorbitSpecimenSave"), [=] {
        storage::ContentScope scope(pin);
        runAsBackgroundJob(carried, [&] {
            return background_verify_and_save(clones, verification, settingsCopy, candidate, jobPath, custom);
        });
    });
    return jobPath;
}

namespace {

// Notes which Auto gave the result. The name found through the key wins over the entry's own,
// which remains as the fallback.
Json customAutoSource(const Json& entry)
{
    const QString key = json::stringValue(json::member(entry, "_prompt_identity"), "mode");
    QString name = json::stringValue(entry, "name");
    if (const auto found = prompts::auto_name(key, entry))
        name = *found;
    return {{"key", toStd(key)}, {"name", toStd(name)}};
}

// Works in two model calls: the first reads the registration and yields a candidate, the second
// verifies that candidate on the usual save path. `detached` tells whether this already runs in a
// background task.
bool saveBasicAutoResult(const QList<QImage>& images, const Json& entry, const settings::Settings& settings,
                         const QString& text,
                         bool detached)
{
    try {
        // The flag goes on a copy. The plain entry is what the save stage uses and what the review
        // job stores for a later retry.
        Json registration = entry;
        registration["_auto_registration"] = true;
        const ai::WorkerAnswer answer = task_worker(encodeImages(images), registration, settings,
                                                    ai::SpecimenStage::Registration, worker_launch().call());
        save_debug_artifacts(images, registration, answer.text(), answer.to_json(), settings);
        const records::RegistrationOutcome outcome = records::candidate_from_registration(answer.to_json(), text);
        const CustomAutoSave custom{customAutoSource(entry), entry};
        // No candidate is a regular outcome, not an error: the images, the reason and the answer
        // text go into an issue job for review and the function returns true. If that job cannot
        // be written, this is only logged.
        if (!outcome.candidate) {
            try {
                const QString path =
                    rv::create_issue_job(images, settings, outcome.reasonCode, outcome.message, text, {}, {});
                rv::update_job(path, {{"source_auto", custom.source}});
            } catch (const std::exception& e) {
                QO_LOG_WARNING(QStringLiteral("Could not persist the patient-link review job; exception=")
                               + exceptionType(e));
            }
            return true;
        }
        // Waits, because this is either a background task already or a retry that needs the
        // outcome. `detached` is passed on so that the work job is still marked as running in the
        // background.
        return start_background_specimen_save(images, entry, settings, *outcome.candidate, true, detached, custom)
            .has_value();
    } catch (const std::exception& e) {
        QO_LOG_WARNING(QStringLiteral("Patient link failed; exception=") + exceptionType(e));
        if (settings.show_notification()) {
            const auto context = jobs::current();
            notifications::show_simple_toast(QStringLiteral("환자 저장 확인 실패"),
                                              QStringLiteral("답변은 유지됩니다. 환자 저장 확인 실패: ")
                                                  + QString::fromUtf8(e.what()),
                                              QStringLiteral("long"), QString(), std::nullopt,
                                              context ? context->id : QString());
        }
        return false;
    }
}

} // namespace

// A retry runs here and returns its outcome. Otherwise true means only that the task was handed
// over, and later failures reach the user through jobs and notices.
bool start_basic_auto_save(const QList<QImage>& images, const Json& entry, const settings::Settings& settings,
                           const QString& text)
{
    const auto context = jobs::current();
    if (context && context->retry)
        return saveBasicAutoResult(images, entry, settings, text, false);
    std::optional<jobs::JobContext> carried = context;
    if (context) {
        // As in start_background_specimen_save, the current context and the copy for the task are
        // flagged separately.
        jobs::set_current_background(true);
        carried->background = true;
    }
    const QList<QImage> clones = cloneImages(images);
    const std::optional<bool> pin = storage::current_pin();
    background::run(QStringLiteral("QuillorbitAutoLink"), [=] {
        // Both scopes must be open before the save begins, as the code below it looks up the
        // storage policy and the current job from the thread.
        storage::ContentScope scope(pin);
        jobs::JobContextScope jobScope(carried);
        saveBasicAutoResult(clones, entry, settings, text, true);
    });
    return true;
}

namespace {

// The job's images, only from its own review folder or its work record,
// as capture_p<N>.png files that are no links.
QList<QImage> openJobImages(const Json& job, const settings::Settings& settings)
{
    // Page numbers start at 1 and have no leading zero: "capture_p1.png" and "capture_p12.png"
    // match, "capture_p0.png" and "capture_p01.png" do not.
    static const QRegularExpression pageName(QStringLiteral("^capture_p[1-9][0-9]*\\.png$"));
    // The id becomes part of a folder path below. Allowing only 32 lower-case hex digits leaves no
    // room for separators or "..".
    static const QRegularExpression taskIdPattern(QStringLiteral("^[0-9a-f]{32}$"));
    const QString jobPath = json::stringValue(job, "_job_path");
    QStringList allowed = {QDir::cleanPath(rv::review_image_dir(settings, rv::job_id_of(jobPath)))};
    const QString taskId = json::stringValue(job, "task_id");
    if (taskIdPattern.match(taskId).hasMatch()) {
        if (const auto archive = jobs::history_archive_dir(settings))
            allowed << QDir::cleanPath(QDir(*archive).filePath(QStringLiteral("work_records/") + taskId));
    }
    QList<QImage> images;
    const Json& paths = json::member(job, "image_paths");
    if (!paths.is_array())
        return images;
    // A refused or unreadable item is skipped and the remaining pages still load. The result can
    // be shorter than the stored list, or empty.
    for (const Json& item : paths) {
        if (!item.is_string())
            continue;
        const QString path = toQ(item.get<std::string>());
        const QFileInfo info(path);
        // The folder is compared in canonical form, with links resolved, so a linked folder that
        // leads elsewhere does not match. It must equal an allowed folder; one nested below it is
        // refused.
        if (!QDir::isAbsolutePath(path) || !allowed.contains(QFileInfo(info.absolutePath()).canonicalFilePath())
            || !pageName.match(info.fileName()).hasMatch() || info.isSymLink() || !info.isFile()) {
            QO_LOG_WARNING(QStringLiteral("Review job image path refused"));
            continue;
        }
        try {
            durable::refuse_links(path, rv::storage_root(settings));
        } catch (const std::exception&) {
            QO_LOG_WARNING(QStringLiteral("Review job image path refused"));
            continue;
        }
        QImage image;
        // The format is fixed, so a file of another type under a .png name is not loaded.
        if (image.load(path, "PNG"))
            images << image;
    }
    return images;
}

// A custom Auto job is verified with the prompt stored in it. Other jobs take the current default
// entry, with its specimen routing worked out anew from the loaded prompts.
Json retryPrompt(const Json& job)
{
    const Json& stored = json::member(job, "auto_storage_prompt");
    if (stored.is_object())
        return stored;
    const Json pack = load_prompts();
    Json entry = json::member(pack, "default");
    if (!entry.is_object())
        entry = Json::object();
    entry["specimen_routing"] = toStd(specimen_routing_for(entry, pack));
    return entry;
}

} // namespace

// A review job with a task id is handed to the work job's retry; one without is verified again
// here in a background task. In the second case true means started, and the outcome shows up in
// the review job.
bool retry_review_job(const Json& job)
{
    if (!storage::storage_allowed())
        return false;
    const QString jobPath = json::stringValue(job, "_job_path");
    const QString taskId = json::stringValue(job, "task_id");
    if (!taskId.isEmpty()) {
        // Copied under the lock and called after it is released, so a slow retry blocks nobody and
        // may itself set the hook.
        std::function<bool(const QString&)> retry;
        {
            std::lock_guard lock(retryHookLock());
            retry = workJobRetry();
        }
        static const QRegularExpression taskIdPattern(QStringLiteral("^[0-9a-f]{32}$"));
        // There is no falling back to the direct route: a job with a task id but no hook, or with
        // a malformed id, is refused.
        if (!retry || !taskIdPattern.match(taskId).hasMatch()) {
            QO_LOG_WARNING(QStringLiteral("Re-verification of a work job's review job refused"));
            return false;
        }
        return retry(taskId);
    }

    // Declared outside the try because the handler needs it too, where it may still hold the
    // defaults if loading failed.
    settings::Settings settings;
    try {
        settings = storage::effective_config(settings::load_config());
        const QString model = json::stringValue(job, "model");
        // The model noted in the job takes precedence over the one set now.
        if (!model.isEmpty())
            settings = settings.with_model(model);
        // Checked before the job is used any further. The handler repeats the check, so a path
        // refused here is not written to there either.
        if (!rv::is_store_job_file(jobPath, settings))
            throw InvalidValueError(QStringLiteral("검토 작업 경로가 올바르지 않습니다."));
        // The stored candidate gets the same validation and normalisation as in the first pass,
        // since it comes from a file.
        const records::SpecimenResult candidate =
            records::normalize_separate_virus_pcr_candidate(records::SpecimenResult::validate(json::member(job, "candidate")));
        const QList<QImage> images = openJobImages(job, settings);
        if (images.isEmpty())
            return false;
        const bool custom = json::member(job, "auto_storage_prompt").is_object();
        Json entry = retryPrompt(job);
        entry["review_feedback"] =
            toStd(rv::build_feedback_prompt(settings, rv::feedback_scope_for_candidate(candidate.toJson())));
        // Placed after the checks, so a job without usable images is not left marked as retrying.
        if (!rv::mark_retrying(jobPath))
            return false;
        const std::optional<bool> pin = storage::current_pin();
        background::run(QStringLiteral("QuillorbitReviewRetry"), [=] {
            storage::ContentScope scope(pin);
            // Clears the job context: this run belongs to no work job, and record_review_failure
            // then updates the review job alone.
            jobs::JobContextScope noJob(std::nullopt);
            background_verify_and_save(images, entry, settings, candidate, jobPath, custom);
        });
        return true;
    } catch (const std::exception& e) {
        QO_LOG_WARNING(QStringLiteral("Re-verification did not start; exception=") + exceptionType(e));
        // The empty title and the missing clipboard warning keep this failure out of the notices;
        // it is noted in the review job.
        if (!jobPath.isEmpty() && rv::is_store_job_file(jobPath, settings))
            record_review_failure(jobPath, settings, QStringLiteral("retry_start_failed"),
                                  QStringLiteral("재검증을 시작하지 못했습니다: ") + QString::fromUtf8(e.what()),
                                  QString(), Json::array(), std::nullopt, false);
        return false;
    }
}

// Passing an empty function switches the hook off, and review jobs with a task id are then
// refused.
void set_work_job_retry(std::function<bool(const QString& taskId)> retry)
{
    std::lock_guard lock(retryHookLock());
    workJobRetry() = std::move(retry);
}

// Counts what the store's maintenance found: expired and purged jobs go to the log, interrupted
// ones to the user. An exception is logged and does not reach the caller.
void startup_review_housekeeping(const settings::Settings& settings)
{
    try {
        const rv::HousekeepingCounts counts = rv::maintain_jobs(settings);
        if (counts.expired || counts.trash_purged)
            QO_LOG_INFO(QStringLiteral("Save-review housekeeping: interrupted=%1, expired=%2, trash_purged=%3")
                            .arg(counts.interrupted)
                            .arg(counts.expired)
                            .arg(counts.trash_purged));
        if (counts.interrupted > 0 && settings.show_notification())
            notifications::show_simple_toast(QStringLiteral("중단된 저장 검토 필요"),
                                              QStringLiteral("완료되지 않은 저장 검증 ")
                                                  + QString::number(counts.interrupted)
                                                  + QStringLiteral("건을 대시보드에 등록했습니다."),
                                              QStringLiteral("long"));
    } catch (const std::exception& e) {
        QO_LOG_ERROR(QStringLiteral("Save-review startup reconciliation failed: ") + log::describe_exception(e));
    }
}

// With `wait` the answer is true or false for the save. Without it true means under way and
// nothing means no save was started, but in a retry, which always waits, nothing also covers a
// save that failed.
std::optional<bool> SpecimenSaveServices::start_background_specimen_save(const QList<QImage>& images,
                                                                         const Json& entry,
                                                                         const settings::Settings& settings,
                                                                         const records::SpecimenResult& candidate,
                                                                         bool wait)
{
    // The capture:: prefix is needed: inside the class the bare name would find this method
    // instead of the free function.
    const std::optional<QString> outcome = capture::start_background_specimen_save(images, entry, settings, candidate, wait);
    if (wait)
        return outcome.has_value();
    return outcome ? std::optional<bool>(true) : std::nullopt;
}

bool SpecimenSaveServices::start_basic_auto_save(const QList<QImage>& images, const Json& entry,
                                                 const settings::Settings& settings, const QString& text)
{
    return capture::start_basic_auto_save(images, entry, settings, text);
}

void SpecimenSaveServices::record_issue_job(const ReviewIssue& issue, const QList<QImage>& images,
                                            const settings::Settings& settings)
{
    // An empty value counts as none given.
    const auto given = [](const std::optional<QString>& value) {
        return value && !value->isEmpty() ? value : std::nullopt;
    };
    rv::create_issue_job(images, settings, issue.reason_code, issue.reason, issue.clipboard_text, given(issue.regnum),
                         given(issue.test));
}

QString SpecimenSaveServices::build_feedback_prompt(const settings::Settings& settings)
{
    return rv::build_feedback_prompt(settings);
}

void SpecimenSaveServices::save_debug_artifacts(const QList<QImage>& images, const Json& entry, const QString& text,
                                                const Json& result)
{
    // The interface passes no settings, so the configuration is loaded afresh for each call, with
    // the storage policy applied.
    capture::save_debug_artifacts(images, entry, text, result, storage::effective_config(settings::load_config()));
}

} // namespace qo::capture
