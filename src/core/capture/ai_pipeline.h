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

// The storage routing text of one run: the compiled Auto's own routing, else
// the pack's top-level specimen_routing with every owned block kept, else "".
QString specimen_routing_for(const Json& prompt_config, const Json& prompts);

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

// Why an answer was not saved, for its save-review job.
struct ReviewIssue {
    QString reason_code;
    QString reason;
    QString clipboard_text;
    std::optional<QString> regnum; // as the answer gave them, when it did
    std::optional<QString> test;
};

// What the first pass hands to later stages: the patient-record save, the
// review jobs, the evaluation archive, the medication research and the
// document session's question. The tray implements it and installs it once
// at start; each default is what the first pass does while that stage is not
// part of the program (the first pass never depends on one).
class PipelineServices {
public:
    virtual ~PipelineServices() = default;

    // The patient-record save after delivery: a first-pass candidate with
    // its images, the working entry and the processing settings; `wait` asks
    // for the verification's own result (true: saved). Default: no save starts.
    virtual std::optional<bool> start_background_specimen_save(const QList<QImage>& images, const Json& entry,
                                                               const settings::Settings& settings,
                                                               const records::SpecimenResult& candidate, bool wait);
    // The patient link of a delivered custom-Auto answer. Default: none.
    virtual bool start_basic_auto_save(const QList<QImage>& images, const Json& entry,
                                       const settings::Settings& settings, const QString& text);
    // A save-review job for an answer that was not saved. Throws on
    // failure; default: PermissionDeniedError, there are no review jobs.
    virtual void record_issue_job(const ReviewIssue& issue, const QList<QImage>& images,
                                  const settings::Settings& settings);
    // The promoted review-feedback rules for the prompt. Default: none.
    virtual QString build_feedback_prompt(const settings::Settings& settings);
    // The evaluation archive of one answer. Default: nothing is kept.
    virtual void save_debug_artifacts(const QList<QImage>& images, const Json& entry, const QString& text,
                                      const Json& result);
    // Non-covered medication opinions: extends the entry with verified
    // medication facts and returns it with `grounding_sources`. Throws
    // InvalidValueError with the message to show (default: the research is
    // not available).
    virtual Json noncovered_medication_context(const Json& entry, const Json& document_context, const Json& pack,
                                               const settings::Settings& settings);
    // A document session asks whether the user will add a page with the
    // patient's registration number (true: supplement). Default: no.
    virtual bool ask_missing_registration_retry(const QString& mode_name);
};

// Installs the services (null: the defaults). They outlive their install.
void install_pipeline_services(PipelineServices* services);
// The installed services, else the defaults.
PipelineServices& pipeline_services();

// How the AI worker child is run (tests and benchmarks point these at the
// built program and shorter waits). Process-wide; set once at start-up.
struct WorkerLaunch {
    QString executable; // empty: this program
    ai::WorkerTimings timings;
    // A worker call run this way.
    ai::WorkerCall call() const
    {
        ai::WorkerCall call;
        call.executable = executable;
        call.timings = timings;
        return call;
    }
};
WorkerLaunch& worker_launch();

} // namespace qo::capture
