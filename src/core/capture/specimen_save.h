#pragma once
// The patient-record save after a capture was delivered. The clipboard has
// the first pass's answer already; a record is written into the storage
// folder only after a second, independent AI pass approves the first pass's
// exact candidate against the captured images, and the code's own gates
// (the registration number, the PCR table's first and last rows) agree.
// Every save that does not complete leaves a save-review job with a reason
// code, a note on the work job and a notice; nothing here ever takes the
// clipboard result back.
//
// A verification runs on its own thread with its own image copies, so one
// capture's verification never holds up the next capture.

#include "core/capture/ai_pipeline.h"
#include "core/records/specimen_models.h"
#include "utils/json.h"
#include "utils/settings_model.h"

#include <QImage>
#include <QList>
#include <QString>
#include <functional>
#include <optional>

namespace qo::capture {

// What the custom-Auto patient link adds to a verification.
struct CustomAutoSave {
    Json source;       // {key, name}
    Json storagePrompt; // the custom Auto's prompt settings, kept for re-verification
};

// Persists the review job and starts the verification. Without `wait` the
// review job's path once the verification thread runs (nothing when storage
// is not allowed or the job could not be created); with `wait` the
// verification runs here and the result is "saved" ("1") or nothing.
std::optional<QString> start_background_specimen_save(const QList<QImage>& images, const Json& entry,
                                                      const settings::Settings& settings,
                                                      const records::SpecimenResult& candidate, bool wait,
                                                      bool inBackground = false,
                                                      const std::optional<CustomAutoSave>& customAuto = std::nullopt);

// The verification itself: true exactly when the record was written and the
// review job marked saved.
bool background_verify_and_save(const QList<QImage>& images, const Json& entry, const settings::Settings& settings,
                                const records::SpecimenResult& candidate, const QString& jobPath,
                                bool customAuto = false);

// The patient link of a delivered custom-Auto answer.
bool start_basic_auto_save(const QList<QImage>& images, const Json& entry, const settings::Settings& settings,
                           const QString& text);

// Re-verification of a stored review job (the dashboard's retry). True when it started.
bool retry_review_job(const Json& job);

// Records one save that did not complete: the work job's review and status,
// the review job, a log line and (show_notification) the notice; an empty
// title means no notice unless the clipboard warning is asked for.
void record_review_failure(const QString& jobPath, const settings::Settings& settings, const QString& reasonCode,
                           const QString& detail, const QString& title = QStringLiteral("검체 저장 검토 필요"),
                           const Json& issues = Json::array(), const std::optional<QString>& savedPath = std::nullopt,
                           bool clipboardWarning = false);
// The clipboard-warning notice's title and body.
std::pair<QString, QString> clipboard_warning_notice(const QString& reasonCode, const QString& detail, const Json& issues);

// A work job's retry of its review job belongs to the work-job runtime;
// until it is installed such a re-verification is refused.
void set_work_job_retry(std::function<bool(const QString& taskId)> retry);

// The tray's start-up housekeeping of review jobs: interrupted verifications
// become review jobs (with a notice), old finished ones go to the trash.
// Never throws; a failure is logged.
void startup_review_housekeeping(const settings::Settings& settings);

// The pipeline's services this library provides: the save, the issue jobs,
// the feedback rules and the evaluation archive. The tray's services derive
// from it and add the rest.
class SpecimenSaveServices : public PipelineServices {
public:
    std::optional<bool> start_background_specimen_save(const QList<QImage>& images, const Json& entry,
                                                       const settings::Settings& settings,
                                                       const records::SpecimenResult& candidate, bool wait) override;
    bool start_basic_auto_save(const QList<QImage>& images, const Json& entry, const settings::Settings& settings,
                               const QString& text) override;
    void record_issue_job(const ReviewIssue& issue, const QList<QImage>& images,
                          const settings::Settings& settings) override;
    QString build_feedback_prompt(const settings::Settings& settings) override;
    void save_debug_artifacts(const QList<QImage>& images, const Json& entry, const QString& text,
                              const Json& result) override;
};

} // namespace qo::capture
