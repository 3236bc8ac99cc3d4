/*
 * Wraps a pipeline run in a stored job and each AI request inside it in a recorded attempt.
 * capture_job creates or resumes the job and opens a JobContextScope around the pipeline;
 * task_worker and finish_capture then find the job through jobs::current() instead of a parameter.
 * The job store is the shared state: attempts and the final status are written there, and
 * showRetryNotice reads the status back after the scope has closed.
 */
#include "core/capture/capture_job.h"

#include "core/jobs/task_store.h"
#include "core/prompts/prompt_profiles.h"
#include "utils/background_tasks.h"
#include "utils/logging.h"
#include "utils/notifications.h"
#include "utils/settings.h"
#include "utils/storage_policy.h"

#include <QUuid>

#include <mutex>

namespace qo::capture {

namespace {

// The statuses of a run that ended without success. finish_capture must not overwrite them, and
// showRetryNotice offers a retry for exactly these.
bool endedUnsettled(const QString& status)
{
    return status == QLatin1String("failed") || status == QLatin1String("unknown")
           || status == QLatin1String("needs_input");
}

// Empty when the store has no record of the id, which finish_capture treats as nothing left to
// settle.
QString jobStatus(const QString& id)
{
    const std::optional<jobs::TaskRecord> job = jobs::store().record(id);
    return job ? job->status() : QString();
}

void showRetryNotice(const QString& id, const settings::Settings& settings)
{
    if (!settings.show_notification())
        return;
    // Read afresh, because the pipeline, finish_capture or the exception path may have changed the
    // status since the job was opened.
    const std::optional<jobs::TaskRecord> job = jobs::store().record(id);
    if (!job || !endedUnsettled(job->status()))
        return;
    const bool durable = job->durable();
    notifications::show_simple_toast(QString::fromUtf8(RETRY_NOTICE_TITLE),
                                      QString::fromUtf8(durable ? RETRY_NOTICE_DURABLE : RETRY_NOTICE_MEMORY),
                                      QStringLiteral("long"), QString(), std::nullopt, id);
}

} // namespace

QString infer_capture_source(const QString& modeKey)
{
    if (modeKey.isEmpty() || modeKey == QLatin1String("default") || modeKey.startsWith(QLatin1String("auto_custom_")))
        return QStringLiteral("auto");
    return QStringLiteral("document");
}

void finish_capture(bool ok)
{
    const auto context = jobs::current();
    if (!context)
        return;
    // A background job is given an empty status on purpose: it then takes the same exit as a
    // missing or unsettled one, where held changes are written but the status stays as it is.
    const QString status = context->background ? QString() : jobStatus(context->id);
    if (status.isEmpty() || endedUnsettled(status)) {
        jobs::store().write_held(context->id);
        return;
    }
    // A false result with no failure recorded becomes needs_input, which endedUnsettled
    // recognises, so the retry notice follows.
    if (ok)
        jobs::store().update(context->id, {.status = "completed", .error_code = nullptr});
    else
        jobs::store().update(context->id, {.status = "needs_input", .error_code = "input_review_required"});
}

bool capture_job(const PipelineRun& run, const PipelineBody& pipeline)
{
    // A retry already runs under its own job, and a second one would split its attempts over two
    // records. Without images there is no source to keep for a retry.
    if (jobs::current() || run.images.isEmpty())
        return pipeline(std::nullopt);

    const settings::Settings settings = settings::load_config();
    const QString key = run.prompt_mode_key.isEmpty() ? QStringLiteral("default") : run.prompt_mode_key;
    const QString name = run.prompt_mode_name.isEmpty() ? QStringLiteral("Auto (자동 감지)") : run.prompt_mode_name;
    Json options = Json::object();
    options["prompt_mode_key"] = toStd(key);
    options["prompt_mode_name"] = toStd(name);
    options["require_storage_candidate"] = run.require_storage_candidate && storage::storage_allowed();
    options["document_context"] = run.document_context;
    options["capture_source"] = toStd(run.capture_source.isEmpty() ? infer_capture_source(key) : run.capture_source);
    // The job says which Auto ran in place of the chosen one, and why.
    const Json fallback = run.capture_setup && run.capture_setup->is_object()
                              ? run.capture_setup->value("fallback", Json())
                              : Json();
    if (fallback.is_object()) {
        Json record = fallback;
        record["message"] = toStd(prompts::fallback_message(fallback));
        options["auto_fallback"] = std::move(record);
    }

    jobs::TaskStore& store = jobs::store();
    // Deferred because only a supplement takes this lock; a new job never does. Declared at
    // function level so that, once taken, it is held through the pipeline and the notice until
    // return.
    std::unique_lock<jobs::RetryLock> retryLock(store.retry_lock(), std::defer_lock);
    std::optional<Json> taskSnapshot;
    QString id;

    const QString supplementId = json::stringValue(run.document_context, "_task_id");
    const std::optional<jobs::TaskRecord> supplementJob =
        supplementId.isEmpty() ? std::nullopt : store.record(supplementId);
    // Only a job still waiting for input is continued. An unknown id or a job in another status
    // leads to a new job.
    if (supplementJob && supplementJob->status() == QLatin1String("needs_input")) {
        // Tried, not waited for, since the holder may be busy with a whole AI run. On refusal
        // nothing has been added to the job yet, so the user can submit the same pages later.
        if (!retryLock.try_lock()) {
            notifications::show_simple_toast(QStringLiteral("재시도 진행 중"),
                                              QStringLiteral("현재 작업을 마친 뒤 문서 보완을 제출하세요."));
            return false;
        }
        store.supplement(supplementId, pixels_of(run.images));
        id = supplementId;
        taskSnapshot = supplementJob->snapshot(QStringLiteral("prepare"));
    } else {
        // The overlay's PNG already holds these pixels: stored as it came, not encoded again.
        id = store.create(run.images, settings, options);
    }

    // Set before the pipeline starts, so the caller knows the id even when the pipeline throws.
    if (run.document_retry_state)
        run.document_retry_state->task_id = id;

    bool ok = false;
    {
        // The inner block ends this scope before the notice is shown. The second value is true
        // only for a supplement, the one case that holds the retry lock.
        jobs::JobContextScope scope(jobs::JobContext{id, retryLock.owns_lock(), false});
        try {
            ok = pipeline(taskSnapshot);
            finish_capture(ok);
        } catch (...) {
            // A try of its own, so that an exception from the store is logged and the pipeline's
            // original one still reaches the caller.
            try {
                store.update(id, {.status = "failed", .error_code = "local_processing_error"});
            } catch (const std::exception& e) {
                QO_LOG_ERROR(QStringLiteral("Could not mark the job failed; exception=") +
                             background::exception_type(e));
            }
            showRetryNotice(id, settings);
            throw;
        }
    }
    showRetryNotice(id, settings);
    return ok;
}

ai::WorkerAnswer task_worker(const std::optional<QList<ai::PngImage>>& images, const Json& promptConfig,
                             const settings::Settings& config, ai::SpecimenStage stage, ai::WorkerCall call)
{
    // Without a current job, or with one the store does not hold, the request goes out unrecorded.
    // Otherwise begin() precedes the request and finish() follows it, so the store knows of an
    // attempt before its answer exists.
    const auto context = jobs::current();
    if (!context || !jobs::store().contains(context->id))
        return ai::run_ai_worker(images, promptConfig, config, stage, call);

    QString stageKey = ai::stage_name(stage);
    // The stage name applies only to requests with images. For text, google_search must be the
    // boolean true to give "research"; a missing key or the string "true" gives "normalize".
    if (!images) {
        const bool search = promptConfig.is_object() && promptConfig.value("google_search", Json(false)) == Json(true);
        stageKey = search ? QStringLiteral("research") : QStringLiteral("normalize");
    }

    Json prompt = promptConfig;
    settings::Settings settings = config;
    // On a retry a stored answer is reused only if it was ok(); a failed one falls through to a
    // new request. That request takes its prompt and fixed settings from the stage's snapshot, so
    // it repeats the recorded conditions even if the current settings differ.
    if (context->retry) {
        const std::optional<jobs::TaskRecord> job = jobs::store().record(context->id);
        if (job) {
            if (const std::optional<Json> stored = job->result(stageKey)) {
                ai::WorkerAnswer answer = ai::WorkerAnswer::from_json(*stored);
                if (answer.ok())
                    return answer;
            }
            if (const std::optional<Json> snapshot = job->snapshot(stageKey)) {
                if (snapshot->contains("prompt") && (*snapshot)["prompt"].is_object())
                    prompt = (*snapshot)["prompt"];
                settings = config.with_fixed(snapshot->value("config", Json::object()));
            }
        }
    }

    // A worker child already waiting for this stage was started under the
    // attempt's id-to-be.
    QString requestId = ai::head_start_request_id(stage);
    if (requestId.isEmpty())
        requestId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const Json candidate = call.verificationCandidate ? *call.verificationCandidate : Json();
    jobs::store().begin(context->id, stageKey, requestId, prompt, settings, candidate);
    call.requestId = requestId;
    ai::WorkerAnswer answer = ai::run_ai_worker(images, prompt, settings, stage, call);
    // The attempt is closed under the id it was opened with.
    ai::WorkerAnswer recorded = answer;
    // Only the copy gets the new id; the caller receives the answer as the worker gave it.
    recorded.set_request_id(requestId);
    jobs::store().finish(context->id, stageKey, recorded.to_json());
    return answer;
}

} // namespace qo::capture
