#pragma once
// The one first pass every capture road shares (a single capture, a
// multi-capture batch, a document job, the retry of a work job): the images
// and the pinned prompt go in; the run's settings and prompt are fixed in the
// work job, the prompt is shaped for the mode and the storage situation, the
// AI worker runs once (stage prepare), and the answer is sorted into its
// outcome: a purpose-exclusion notice, a failure, a medication rejection, an
// incomplete capture (a warning goes on the clipboard instead of a result),
// an empty answer, or a result that is delivered (clipboard, last result,
// history, work record, notification). The pipeline never writes patient
// records itself.
//
// It runs on the calling thread and blocks for the whole AI call; several
// runs may go on at once, each on its own copies of the settings and prompt.

#include "core/ai/worker_launcher.h"
#include "core/capture/pipeline_run.h"
#include "core/records/specimen_models.h"
#include "platform/focus.h"
#include "utils/json.h"
#include "utils/settings_model.h"

#include <QDate>
#include <QImage>
#include <QList>
#include <QString>
#include <functional>
#include <optional>

namespace qo::capture {

inline constexpr const char* NONCOVERED_REVIEW_MARKER = "[[NONCOVERED_OPINION_NEEDS_REVIEW]]";
inline constexpr const char* AI_EXTRACTION_FAILED = "AI 추출에 실패했습니다.";
inline constexpr const char* LATE_RESULT_PREFIX = "늦게 도착한 결과 · ";

// The pipeline as every caller uses it: the content-storage decision is
// pinned for the whole run, and the run is one work job. Returns whether the
// run succeeded (the job's end state follows from it).
bool process_images_through_ai(const PipelineRun& run);

// The pipeline itself, inside whatever job context the caller set (the
// work-job retry re-enters here).
bool process_images_through_ai_in_job(const PipelineRun& run);

// The effective runtime prompt pack; a failure is logged and gives an empty pack.
Json load_prompts();

// {reviewed_at, formulary} of clinical_rules/antibiotics.yaml in the base
// directory. Throws qo::Error "항생제 기준 파일을 읽지 못했습니다: <path>" or
// "항생제 기준 파일이 비어 있거나 잘못되었습니다: <path>".
Json load_antibiotic_guidance();
// A copy of the entry with the reference-date and formulary block appended
// to its User text and web-search grounding asked for.
Json with_antibiotic_guidance(const Json& prompt_config, const std::optional<Json>& guidance = std::nullopt,
                               std::optional<QDate> today = std::nullopt);

// Services of later stages that the first pass hands work to. Each is empty
// until its stage is part of the program; an empty one is skipped (the
// first pass never depends on it). Process-wide; set once at start-up.
struct PipelineServices {
    // The patient-record save after delivery: a first-pass candidate with
    // its images, the working entry and the processing settings; `wait` asks
    // for the verification's own result (true: saved).
    std::function<std::optional<bool>(const QList<QImage>& images, const Json& entry,
                                      const settings::Settings& settings, const records::SpecimenResult& candidate,
                                      bool wait)>
        start_background_specimen_save;
    // The patient link of a delivered custom-Auto answer.
    std::function<bool(const QList<QImage>& images, const Json& entry, const settings::Settings& settings,
                       const QString& text)>
        start_basic_auto_save;
    // A save-review job for an answer that was not saved
    // ({reason_code, reason, clipboard_text, regnum, test}). Throws on failure.
    std::function<void(const Json& issue, const QList<QImage>& images, const settings::Settings& settings)>
        record_issue_job;
    // The promoted review-feedback rules for the prompt (empty: none).
    std::function<QString(const settings::Settings& settings)> build_feedback_prompt;
    // The evaluation archive of one answer.
    std::function<void(const QList<QImage>& images, const Json& entry, const QString& text, const Json& result)>
        save_debug_artifacts;
    // Non-covered medication opinions: extends the entry with verified
    // medication facts and returns it with `grounding_sources`. Throws
    // InvalidValueError with the message to show.
    std::function<Json(const Json& entry, const Json& document_context, const Json& pack,
                       const settings::Settings& settings)>
        noncovered_medication_context;
    // A document session asks whether the user will add a page with the
    // patient's registration number (true: supplement).
    std::function<bool(const QString& mode_name)> ask_missing_registration_retry;

    // How the AI worker child is run (tests and benchmarks point these at
    // the built program and shorter waits).
    QString worker_executable; // empty: this program
    ai::WorkerTimings worker_timings;
};
PipelineServices& pipeline_services();

} // namespace qo::capture
