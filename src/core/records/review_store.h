#pragma once
// Save-review jobs: one small `.qojob` file (JSON) per patient save that was
// started, and per capture that could not even produce a candidate. It keeps
// the candidate, the images, the outcome and, when nothing was saved, why.
//
// Everything lives in the reserved folder
//   <storage root>/_history/quillorbit_dashboard/
//     jobs/<YYYY-MM-DD>/<job id>.qojob
//     review/<job id>/capture_p<N>.png   (private image copies)
//     trash/<job id>/
//     review_feedback.qofeedback         (promoted review rules)
// because an outside finaliser treats every JSON file below the storage
// root as a patient record.
//
// One lock serialises every read-change-write within the process; files
// are replaced in one rename, so a reader never sees half a file. Writing
// needs storage to be allowed; reading does not.

#include "core/records/specimen_models.h"
#include "utils/json.h"
#include "utils/settings_model.h"

#include <QDateTime>
#include <QImage>
#include <QList>
#include <QString>
#include <optional>

namespace qo::records::review {

inline constexpr const char* JOB_SUFFIX = ".qojob";
inline constexpr const char* FEEDBACK_FILE = "review_feedback.qofeedback";
inline constexpr int MAX_RULES_IN_PROMPT = 30;
inline constexpr int MAX_COMMENT_CHARS = 2000;
inline constexpr int LIST_LIMIT = 500;
// Shown where a custom Auto's comment would become a rule.
inline constexpr const char* CUSTOM_AUTO_FEEDBACK_PENDING =
    "새 Auto 결과의 오류 검토·개선 반영 기능은 추후 제공될 예정입니다. 코멘트는 작업 기록에 보존됩니다.";

// The store's storage root: `specimen_dir` trimmed, else "specimens", a
// relative path taken under the base directory, resolved.
QString storage_root(const settings::Settings& settings);
// <storage root>/_history/quillorbit_dashboard
QString dashboard_dir(const settings::Settings& settings);

// registration_missing → not_saved; every other code → review_required.
QString status_for_reason(const QString& reasonCode);
// The status, with an old review_required/registration_missing job counted as not_saved.
QString effective_status(const Json& job);

// A verifying job for a first-pass candidate; returns the job file's path.
// Inside a work job the job takes its id as task_id and the work job
// records the path as its review_job. Any failure removes the job's image
// copies again and propagates.
QString create_job(const SpecimenResult& candidate, const QList<QImage>& images, const settings::Settings& settings);
// A job for a failure found before any candidate existed.
QString create_issue_job(const QList<QImage>& images, const settings::Settings& settings, const QString& reasonCode,
                         const QString& reason, const QString& clipboardText, const std::optional<QString>& regnum,
                         const std::optional<QString>& test);

// The job with `_job_path`, or nothing when unreadable, not JSON or not an object.
std::optional<Json> read_job(const QString& path);
// Applies the changes, sets updated_at and writes; nothing when the job cannot be read.
std::optional<Json> update_job(const QString& path, const Json& changes);
std::optional<Json> mark_review_required(const QString& path, const QString& reasonCode, const QString& reason,
                                         const Json& issues = Json::array(), const std::optional<QString>& savedPath = {});
std::optional<Json> mark_saved(const QString& path, const QString& savedPath);
std::optional<Json> mark_retrying(const QString& path);
// Deletes the job's review image folder and empties image_paths.
void discard_review_images(const QString& path, const settings::Settings& settings);

// The job id of a job file (its stem).
QString job_id_of(const QString& path);
// A path is a job file of this store: <root>/_history/quillorbit_dashboard/
// jobs/<YYYY-MM-DD>/<id>.qojob, an existing regular file, no link on the way.
bool is_store_job_file(const QString& path, const settings::Settings& settings);
// The first readable job of that id; ids other than [0-9a-f_] are refused.
std::optional<Json> find_job(const settings::Settings& settings, const QString& jobId);
// The job's private image folder review/<job id>.
QString review_image_dir(const settings::Settings& settings, const QString& jobId);

// Feedback rules in creation order; a missing or malformed file gives none.
Json list_feedback_rules(const settings::Settings& settings);
// The prompt block of the active rules (of one scope when given); empty without rules.
QString build_feedback_prompt(const settings::Settings& settings, const std::optional<QString>& scope = std::nullopt);
// pft, feno, mast, bronchial_provocation, the test, or general.
QString feedback_scope_for_candidate(const Json& candidate);
QString feedback_scope_for_job(const Json& job);

// The jobs, newest first: of the `*/*.qojob` files sorted by path, the last
// `limit` are read (unreadable ones skipped), then ordered by created_at.
// Listing form: every text over 4000 characters is its marked excerpt, and
// LISTED_CLIPBOARD_CUT says whether clipboard_text was cut (read_job and
// find_job give the whole). A file is read again only once it changed.
inline constexpr const char* LISTED_CLIPBOARD_CUT = "_clipboard_text_cut";
QList<Json> list_jobs(const settings::Settings& settings, int limit = LIST_LIMIT);
// review_required, not_saved, verifying (by effective status) and
// saved_today (saved jobs whose updated_at lies on today's local date).
Json summary(const QList<Json>& jobs, const QDateTime& now = QDateTime::currentDateTime());

// Closes the job: status resolved, resolved_at, its review images to the trash.
std::optional<Json> mark_resolved(const QString& path, const settings::Settings& settings);
// Appends a review comment, promoted to a feedback rule when asked. A
// refused comment throws InvalidValueError with the Korean reason; nothing
// when the job cannot be read.
std::optional<Json> add_review_comment(const QString& path, const settings::Settings& settings, const QString& comment,
                                       bool promote);

// The path is the job's review image folder or lies below it.
bool is_review_image_path(const Json& job, const QString& path, const settings::Settings& settings);
// The saved record (file or folder), also after the outside finaliser moved
// it; only paths inside the storage root are returned.
std::optional<QString> resolve_saved_record(const Json& job, const settings::Settings& settings);

struct HousekeepingCounts {
    int interrupted = 0;
    int expired = 0;
    int trash_purged = 0;
};
// Marks verifications that stopped updating as interrupted; their number.
// A stale-limit setting that is no whole number throws InvalidValueError.
int reconcile_jobs(const settings::Settings& settings, const QDateTime& now = QDateTime::currentDateTime());
// Interrupted verifications, expiry of finished jobs into the trash and the
// trash purge; all zero while storage is not allowed.
HousekeepingCounts maintain_jobs(const settings::Settings& settings, const QDateTime& now = QDateTime::currentDateTime());

} // namespace qo::records::review
