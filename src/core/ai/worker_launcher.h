#pragma once
// The tray's side of the AI worker: run_ai_worker starts one worker child
// per request, hands it the request document and waits for its one result
// line, never longer than the provider time limit plus the worker grace.
//
// It blocks the calling thread (any thread; several calls may run at once,
// each with its own child). Every outcome is an answer, never an
// exception:
//   - the child's result line, plus `exit_code`;
//   - `worker_error` when the child cannot be started, when its output is
//     not one JSON object ("AI worker did not produce a valid response"),
//     or on any other failure ("AI worker failed: <message>", an invalid
//     timeout setting included);
//   - `outcome_unknown` when the deadline passed and the child was killed
//     (the relay may still have done the work);
//   - `storage_not_allowed` for a verification candidate while content
//     storage is not allowed; no child is started then.
// Every result also carries `response_delayed` and a `transport` record.
//
// The child writes no log file; its warnings and errors arrive on its
// standard error and are logged here ("AI worker stderr: ..."), on the
// calling thread, so the content-storage decision pinned for the capture
// applies to them as to every other line of that capture.

#include "core/ai/specimen_stage.h"
#include "core/child_io/worker_answer.h"
#include "core/ai/worker_streams.h"
#include "core/relay/response_wait.h"
#include "utils/json.h"
#include "utils/settings_model.h"

#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace qo::ai {

// The two 30-second constants of a worker run, replaceable in tests.
struct WorkerTimings {
    int graceSeconds = relay::WORKER_GRACE_SECONDS; // added to the provider time limit: the child's deadline
    double noticeSeconds = relay::NOTICE_SECONDS;   // the first pass is "delayed" after this long
};

// Shows the delay notice: title, message, request id (for replacing it later).
using DelayNotifier = std::function<void(const QString& title, const QString& message, const QString& requestId)>;

struct WorkerCall {
    // The provider time limit used when the settings have no api.timeout_seconds.
    int timeoutSeconds = 120;
    // The first-pass candidate (its JSON form) for the save pass.
    std::optional<Json> verificationCandidate;
    // The job wrapper's fresh id for this attempt; empty: a new random UUID.
    QString requestId;

    // --- replaceable parts (tests, benchmarks) ---
    QString executable; // empty: this program
    WorkerTimings timings;
    DelayNotifier notifier; // empty: the desktop notification (long, replaced by the final one)
    std::function<void(qint64 pid)> onStarted; // called once the child runs
};

// Runs one AI request in a worker child. `images` is null only for an entry
// marked text_only; `config` is the processing settings (filtered again for
// content storage before they leave this process). The stage has no default.
WorkerAnswer run_ai_worker(const std::optional<QList<PngImage>>& images, const Json& promptConfig,
                           const settings::Settings& config, SpecimenStage stage, const WorkerCall& call = {});

// A worker child started before its request is ready: while the user is
// still selecting a region, the child's own start (process, libraries) is
// paid off the road. It lives on the thread that made it; run_ai_worker on
// that thread takes it when it would start exactly this command line
// (program and every argument, the request id included) and otherwise ends
// it and starts a fresh one. The child has read nothing when it is taken, so
// it still serves exactly one request; one nobody took is killed (it never
// had a request, so nothing reached the relay) when this object goes.
class WorkerHeadStart {
public:
    // `config`: the processing settings the request will use (for the
    // provider time limit on the command line). Starting may fail quietly:
    // the request then starts its own child as usual.
    WorkerHeadStart(SpecimenStage stage, int imageCount, const settings::Settings& config, const WorkerCall& call);
    ~WorkerHeadStart();
    WorkerHeadStart(const WorkerHeadStart&) = delete;
    WorkerHeadStart& operator=(const WorkerHeadStart&) = delete;

    bool started() const;
    qint64 pid() const; // the waiting child's process id; 0 once taken or when none started

private:
    struct Parked;
    std::unique_ptr<Parked> m_parked;
};

// The request id of this thread's waiting head-start child for `stage`, or
// empty: the job wrapper opens its attempt under it so that the command
// line matches.
QString head_start_request_id(SpecimenStage stage);

// The request as the child reads it (read_worker_request): one JSON
// document, every non-ASCII character escaped, naming each image's byte
// count in "image_lengths", then a line feed and the images' base64 texts.
QByteArray worker_request_document(const QList<PngImage>& images, const Json& promptConfig,
                                   const settings::Settings& config, const std::optional<Json>& candidate);

} // namespace qo::ai
