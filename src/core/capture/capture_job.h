#pragma once
// One work job per capture run. capture_job opens the job (or resumes a
// document job that waits for more pages), makes it the current job of the
// calling thread, runs the pipeline and settles the job from its result; a
// job that ends failed, in doubt or waiting for input is offered for retry
// in a notice. task_worker records every AI request of a job as an attempt
// with its stage snapshot, and on a retry hands back a stage's successful
// result instead of asking again.

#include "core/ai/worker_launcher.h"
#include "core/capture/pipeline_run.h"
#include "utils/json.h"

#include <QImage>
#include <QList>
#include <QString>
#include <functional>
#include <optional>

namespace qo::capture {

// The retry offer shown when a run ends failed, unknown or needing input.
inline constexpr const char* RETRY_NOTICE_TITLE = "작업 기록에서 다시 시도할 수 있습니다.";
inline constexpr const char* RETRY_NOTICE_DURABLE = "실패 작업과 원본을 보관했습니다.";
inline constexpr const char* RETRY_NOTICE_MEMORY = "이번 실행 중에만 재시도할 수 있습니다. 앱 종료 시 원본이 사라집니다.";

// The pipeline as capture_job runs it; `taskSnapshot` is the job's stored
// first-pass snapshot when this run supplements a document job.
using PipelineBody = std::function<bool(const std::optional<Json>& taskSnapshot)>;

// Runs the pipeline inside the run's work job and returns the pipeline's
// result. The job keeps the run's images, mode, storage need, document
// context (`_task_id` names a job to supplement) and capture source;
// `document_retry_state` learns the job's id.
// Inside an existing job context (a retry) or without images the pipeline
// runs unchanged. An exception marks the job failed (local_processing_error)
// and propagates.
bool capture_job(const PipelineRun& run, const PipelineBody& pipeline);

// Settles the current job after a pipeline run: true completes it, false
// leaves it needing input (input_review_required), unless it already failed,
// is in doubt, needs input, or a background save owns its completion.
// Either way the job's file then holds every change of the run.
void finish_capture(bool ok);

// The capture source for the history header when the caller names none.
QString infer_capture_source(const QString& modeKey);

// One AI request inside the current job (outside a job: run_ai_worker
// unchanged). The stage's key is its name, or for a text-only request
// "research" (web search asked) or "normalize".
ai::WorkerAnswer task_worker(const std::optional<QList<ai::PngImage>>& images, const Json& promptConfig,
                             const settings::Settings& config, ai::SpecimenStage stage, ai::WorkerCall call = {});

} // namespace qo::capture
