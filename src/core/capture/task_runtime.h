#pragma once
// The work jobs as other windows reach them: the `tasks` command of the hub
// (list, text pages, previews, copy, show, supplement, review, and the
// server check, retry and deletion of a job), the retry itself, and the
// sweep of document retries whose job is gone.
//
// A retry re-enters the capture pipeline for a stored job: a stage that
// already has a good answer is not asked again (task_worker hands the cached
// answer back), and a request whose outcome is in doubt is first checked with
// the relay, so a request that ran is not paid for twice.
//
// Everything here runs in the tray. handle() answers at once on the pipe
// thread; checks and retries run on threads of their own.

#include "core/capture/pipeline_run.h"
#include "utils/json.h"
#include "utils/settings_model.h"

#include <QImage>
#include <QList>
#include <QString>
#include <QStringList>
#include <mutex>

namespace qo::capture {

// Replies that go back to the window unchanged.
inline constexpr const char* TASK_NOT_FOUND = "작업을 찾을 수 없습니다.";
inline constexpr const char* TASK_NO_RESULT = "완료된 결과가 없습니다.";
inline constexpr const char* TASK_NOT_WAITING = "보완 대기 중인 작업이 아닙니다.";
inline constexpr const char* TASK_BUSY = "이미 처리 중인 작업입니다.";
inline constexpr const char* TASK_NOT_RETRYABLE = "원본 보완·보관 상태를 확인하세요.";
inline constexpr const char* TASK_RETRY_LOCKED = "다른 작업을 재시도하거나 확인 중입니다.";
inline constexpr const char* RETRY_DONE_TITLE = "재시도 완료";
inline constexpr const char* RETRY_DONE_TEXT = "결과를 클립보드에 복사했습니다.";

// Limits of the replies, so that each fits one pipe message.
inline constexpr int TEXT_PAGE = 4000;
inline constexpr int LIST_OFFSET_LIMIT = 100000;
inline constexpr int LIST_PAGE_LIMIT = 500;
inline constexpr int PREVIEW_BYTES = 40000;

// What the job runtime reads and calls of the tray. The defaults are the
// program's own services; the tray overrides what only it has (the hub's
// selection, the windows, document sessions), tests override the rest.
class TaskApp {
public:
    virtual ~TaskApp() = default;

    virtual settings::Settings load_config();
    virtual void show_toast(const QString& title, const QString& text, const QString& duration,
                            const QString& task_id);
    // The pipeline a retry re-enters (inside the retry's job context).
    virtual bool process_images_through_ai(const PipelineRun& run);
    virtual void copy_text_to_clipboard(const QString& text);
    // Returns at once; the default only logs that the window is not in this build.
    virtual void open_review_dashboard();
    virtual void trigger_history_async();
    // Sets the history window's selection to the job and raises its sequence.
    virtual void select_job(const QString& id);
    // Whether the history window (where a retry is offered) is part of this build.
    virtual bool history_window_available() { return false; }

    // Document sessions. The lock guards the *_locked members.
    virtual std::mutex& document_capture_lock();
    // The job id (`_task_id`) of the open document collection, or empty.
    virtual QString document_collection_task_id_locked() { return {}; }
    // Page captures of the open collection still running.
    virtual int document_captures_in_flight_locked() { return 0; }
    // The job ids of the queued document retries.
    virtual QStringList document_retry_task_ids_locked() { return {}; }
    // Drops the queued document retries of these jobs (and their images).
    virtual void drop_document_retries_locked(const QStringList& task_ids) { Q_UNUSED(task_ids); }
    // Restores a job's pages as the editable collection, or queues them.
    // The default throws: document sessions are not part of this build.
    virtual void preserve_document_retry(const QList<QImage>& images, const QString& mode_key,
                                         const QString& mode_name, const Json& document_context);
    virtual void cancel_document_capture_session() {}
};

// The relay's word on the job's last request: not_submitted (no request was
// made, or the last one never reached the relay), the relay's `status` (unknown when it has none), not_found, or
// unavailable (any other failure). Stored in the job's server_status.
QString server_check(const QString& id);

// running, ready or confirm.
QString retry_decision(const Json& job, const QString& server_status);

// One retry; the caller holds the store's retry lock, which this releases.
// Never throws: every failure ends in a job state with an error code.
void execute_retry(TaskApp& app, const QString& id, bool confirmed);

// The `tasks` command. Malformed requests throw InvalidValueError
// (answered "invalid_command"); refusals are {"ok": false, "error": <Korean>}.
Json handle(TaskApp& app, const Json& request);

// Drops document retries whose job expired, was deleted or could not be
// cleaned up, and cancels an idle open collection of such a job.
void discard_expired_document_buffers(TaskApp& app);

// A notice about a work job was clicked (quillorbit://task/<id>): the job is
// shown in the history window; while that window is not part of the build,
// a failed or doubtful job is retried from here instead, and a refusal is
// told in a notice. False when the URL is no job URL.
bool open_task_from_notice(TaskApp& app, const QString& url);

} // namespace qo::capture
