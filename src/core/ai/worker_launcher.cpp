/*
 * Runs one AI request in a separate worker process and turns whatever happens to it into a
 * WorkerAnswer. run_ai_worker works out the time limits, builds the request document, has runChild
 * feed it to a child and wait, then reads the output and completes the answer with request id,
 * delay flag and transport record. A WorkerHeadStart may have started that child earlier; the two
 * meet through a thread-local pointer, so both must run on the same thread. The waiting child is
 * taken only if its program and arguments equal those of the request, which is why both sides
 * build them with the same helpers.
 */
#include "core/ai/worker_launcher.h"

#include "core/hub/hub_jobs.h"
#include "core/relay/relay_client.h"
#include "core/relay/response_wait.h"
#include "core/relay/transport_diagnostics.h"
#include "platform/process_control.h"
#include "utils/logging.h"
#include "utils/notifications.h"
#include "utils/paths.h"
#include "utils/storage_policy.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QUuid>

#include <algorithm>
#include <cmath>

namespace qo::ai {

namespace {

// How much of a child's standard error reaches the log.
constexpr qsizetype STDERR_LOG_LIMIT = 8192;

// The head start and the request both resolve the program here, so their paths compare equal when
// neither call overrides it.
QString workerExecutable(const WorkerCall& call)
{
    if (!call.executable.isEmpty())
        return call.executable;
    return QCoreApplication::applicationFilePath();
}

// What one child run gave back.
struct ChildRun {
    // Stays false only when the child could not be started; startError then holds the reason and
    // the other fields keep their defaults.
    bool started = false;
    bool timedOut = false;
    QString startError;
    QByteArray out;
    QByteArray err;
    // Empty when the child did not start or was killed at the deadline.
    std::optional<int> exitCode;
};

// takeHeadStart compares this list string by string. A different stage, time limit or request id
// therefore means the waiting child is not used.
QStringList workerArguments(const QString& stage, int providerTimeout, const QString& requestId)
{
    return {QStringLiteral("--internal-worker"),
            QStringLiteral("--memory"),
            QStringLiteral("--specimen-stage"),
            stage,
            QStringLiteral("--request-timeout"),
            QString::number(providerTimeout),
            QStringLiteral("--request-id"),
            requestId};
}

// Returns without waiting for the start to succeed; runChild does that with waitForStarted.
std::unique_ptr<QProcess> startWorkerChild(const QString& program, const QStringList& arguments)
{
    auto child = std::make_unique<QProcess>();
    child->setProgram(program);
    child->setArguments(arguments);
    child->setWorkingDirectory(paths::get_base_dir());
    // Standard output has to hold nothing but the result, since it is parsed whole as JSON.
    // Warnings merged into it would make a good answer unreadable.
    child->setProcessChannelMode(QProcess::SeparateChannels);
    // It stays in its starter's process group and ends with it, so stopping
    // a medication verifier or dialog also stops the relay calls it made.
    platform::endWithParent(*child);
    child->start(QIODevice::ReadWrite);
    return child;
}

// A child that never got its request: nothing reached the relay, so it can
// simply go.
void endUnused(QProcess& child)
{
    if (child.state() != QProcess::NotRunning) {
        child.kill();
        child.waitForFinished(5000);
    }
}

// ChildRun runChild: below. First this thread's head-start child, if any.
struct HeadStartChild {
    SpecimenStage stage = SpecimenStage::Save;
    QString program;
    QStringList arguments;
    QString requestId;
    std::unique_ptr<QProcess> child;
};

// Does not own the record: it points into the WorkerHeadStart of this thread, whose destructor
// clears it.
thread_local HeadStartChild* t_headStart = nullptr;

// The waiting child when it was started with exactly this command line.
std::unique_ptr<QProcess> takeHeadStart(const QString& program, const QStringList& arguments)
{
    // Taking the child moves it out but leaves the record in place with a null child, so a second
    // request on this thread finds nothing to take. On a mismatch the child stays parked until its
    // WorkerHeadStart goes.
    HeadStartChild* waiting = t_headStart;
    if (!waiting || !waiting->child || waiting->program != program || waiting->arguments != arguments)
        return nullptr;
    return std::move(waiting->child);
}

// One clock covers starting, writing and waiting, so a slow start leaves less time for the answer.
// A child passed in `ready` goes through the same steps as a fresh one.
ChildRun runChild(const QString& program, const QStringList& arguments, const QByteArray& input, qint64 deadlineMs,
                  const std::function<void(qint64)>& onStarted, std::unique_ptr<QProcess> ready)
{
    ChildRun run;
    QElapsedTimer clock;
    clock.start();
    const auto remaining = [&]() -> int {
        // Clamped at 0 because QProcess takes -1 as "wait forever". With a deadline of 150000 ms
        // and 150200 ms elapsed, the difference of -200 becomes 0.
        return static_cast<int>(std::clamp<qint64>(deadlineMs - clock.elapsed(), 0, std::numeric_limits<int>::max()));
    };

    // A head-start child that has died meanwhile is replaced by a fresh one.
    std::unique_ptr<QProcess> child = std::move(ready);
    // waitForFinished(0) lets QProcess notice an exit that has already happened. It also returns
    // false for a process that was over before the call, hence the extra look at the state.
    if (child && (!child->waitForStarted(std::max(remaining(), 1)) || child->waitForFinished(0)
                  || child->state() != QProcess::Running)) {
        endUnused(*child);
        child.reset();
    }
    if (!child) {
        child = startWorkerChild(program, arguments);
        // At least 1 ms, so that a nearly spent budget still gives the start one short chance.
        if (!child->waitForStarted(std::max(remaining(), 1))) {
            run.startError = child->errorString();
            endUnused(*child);
            return run;
        }
    }
    run.started = true;
    if (onStarted)
        onStarted(child->processId());

    // The request may be tens of megabytes: QProcess writes it while it
    // keeps reading both output channels, so neither side can stall on a
    // full pipe.
    child->write(input);
    // Waits in slices of at most a second and checks the state between them, so a child that exits
    // without reading everything does not hold the loop until the deadline.
    while (child->bytesToWrite() > 0 && child->state() == QProcess::Running && remaining() > 0)
        child->waitForBytesWritten(std::min(remaining(), 1000));
    // Closing the channel gives the child its end of input. QProcess still delivers bytes already
    // buffered before it closes.
    if (child->state() == QProcess::Running)
        child->closeWriteChannel();
    while (child->state() != QProcess::NotRunning && remaining() > 0)
        child->waitForFinished(std::min(remaining(), 1000));

    // Still running here means the deadline has passed. What the child wrote so far is collected
    // after the kill, so its warnings can still be logged.
    if (child->state() != QProcess::NotRunning) {
        run.timedOut = true;
        child->kill();
        child->waitForFinished(5000);
        run.out = child->readAllStandardOutput();
        run.err = child->readAllStandardError();
        return run;
    }
    run.out = child->readAllStandardOutput();
    run.err = child->readAllStandardError();
    // A child ended by a signal reports minus the signal's number.
    run.exitCode = child->exitStatus() == QProcess::CrashExit ? -child->exitCode() : child->exitCode();
    return run;
}

void logChildStderr(const QByteArray& err)
{
    const QByteArray trimmed = err.trimmed();
    if (trimmed.isEmpty())
        return;
    // Keeps the end of the text: of 10000 bytes the first 1808 are dropped. A multi-byte character
    // split by the cut shows as a replacement character.
    const QByteArray tail = trimmed.size() > STDERR_LOG_LIMIT ? trimmed.right(STDERR_LOG_LIMIT) : trimmed;
    QO_LOG_WARNING(QStringLiteral("AI worker stderr: ") + QString::fromUtf8(tail));
}

} // namespace

// The header can only declare this nested type. Deriving from HeadStartChild lets the file-local
// helpers reach the record without naming a private member of the class.
struct WorkerHeadStart::Parked : HeadStartChild {};

WorkerHeadStart::WorkerHeadStart(SpecimenStage stage, int imageCount, const settings::Settings& config,
                                 const WorkerCall& call)
{
    if (t_headStart)
        return; // one per thread: the first keeps its place
    try {
        // Must come out the same as in run_ai_worker, so the image count, settings and fallback
        // limit given here should be those of the coming request.
        const int providerTimeout = relay::provider_timeout(config, imageCount, call.timeoutSeconds);
        auto parked = std::make_unique<Parked>();
        parked->stage = stage;
        parked->program = workerExecutable(call);
        // Fixed now because it is part of the command line. The later request learns it through
        // head_start_request_id.
        parked->requestId =
            call.requestId.isEmpty() ? QUuid::createUuid().toString(QUuid::WithoutBraces) : call.requestId;
        parked->arguments = workerArguments(stage_name(stage), providerTimeout, parked->requestId);
        parked->child = startWorkerChild(parked->program, parked->arguments);
        // A start that failed at once leaves nothing parked. One that fails later is noticed by
        // runChild, which then starts a fresh child.
        if (parked->child->state() == QProcess::NotRunning)
            return;
        // Published last, so an exception or a failed start above cannot leave the thread pointer
        // on a record that is gone.
        m_parked = std::move(parked);
        t_headStart = m_parked.get();
    } catch (const std::exception&) {
        // Only a lost head start (an invalid time-limit setting, say): the
        // request starts its own child and reports what is wrong.
    }
}

WorkerHeadStart::~WorkerHeadStart()
{
    if (!m_parked)
        return;
    // Cleared before the record is freed, as later requests on this thread read the pointer. An
    // object that lost its place to an earlier one has no record and returned above.
    if (t_headStart == m_parked.get())
        t_headStart = nullptr;
    // Null once a request has taken the child, which then belongs to that run and is not killed
    // here.
    if (m_parked->child)
        endUnused(*m_parked->child);
}

// Stays true after the child has been taken, while pid() drops to 0.
bool WorkerHeadStart::started() const { return m_parked != nullptr; }

qint64 WorkerHeadStart::pid() const { return m_parked && m_parked->child ? m_parked->child->processId() : 0; }

// Compares the stage only. If the program or time limit turns out to differ, takeHeadStart still
// refuses the child and a fresh one runs under this id.
QString head_start_request_id(SpecimenStage stage)
{
    const HeadStartChild* waiting = t_headStart;
    if (!waiting || !waiting->child || waiting->stage != stage)
        return {};
    return waiting->requestId;
}

QByteArray worker_request_document(const QList<PngImage>& images, const Json& promptConfig,
                                   const settings::Settings& config, const std::optional<Json>& candidate)
{
    // The images follow the document instead of sitting in it: the child
    // then copies them as they come instead of parsing megabytes of base64.
    Json request = Json::object();
    Json& lengths = request["image_lengths"] = Json::array();
    qsizetype imageBytes = 0;
    for (const PngImage& image : images) {
        // Counts base64 bytes, not PNG bytes. The texts follow each other without a separator, so
        // these numbers are their only boundaries: [4000, 8000] means the first image ends after
        // 4000 bytes and the second fills the next 8000.
        lengths.push_back(image.toBase64().size());
        imageBytes += image.toBase64().size();
    }
    request["prompt"] = promptConfig.is_null() ? Json::object() : promptConfig;
    request["config"] = config.tree();
    request["candidate"] = candidate ? *candidate : Json();
    // Derived from the list, so null images and an empty list give the same document.
    request["text_only"] = images.isEmpty();
    QByteArray document = json::dumpsBytes(request);
    // Makes room once for the line feed and all images: 2000 bytes of JSON and 12000 of images
    // reserve 14001.
    document.reserve(document.size() + 1 + imageBytes);
    document += '\n';
    for (const PngImage& image : images)
        document += image.toBase64();
    return document;
}

WorkerAnswer run_ai_worker(const std::optional<QList<PngImage>>& images, const Json& promptConfig,
                           const settings::Settings& config, SpecimenStage stage, const WorkerCall& call)
{
    const hub_jobs::JobCount running(QString::fromUtf8(hub_jobs::AI_REQUEST));
    QElapsedTimer clock;
    clock.start();
    // The caller's id wins, then that of the waiting child, then a new one. Skipping the middle
    // step would change the command line and waste the head start.
    QString requestId = call.requestId.isEmpty() ? head_start_request_id(stage) : call.requestId;
    if (requestId.isEmpty())
        requestId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString stageText = stage_name(stage);
    const QList<PngImage> pictures = images.value_or(QList<PngImage>());
    // A JSON null counts as no candidate, so it does not trigger the storage check below.
    std::optional<Json> candidate = call.verificationCandidate;
    if (candidate && candidate->is_null())
        candidate.reset();

    // Declared outside the try block so that the notice is still finished after an exception.
    std::unique_ptr<relay::DelayNotice> notice;
    WorkerAnswer result;
    try {
        const int providerTimeout =
            relay::provider_timeout(config, static_cast<int>(pictures.size()), call.timeoutSeconds);
        // The child gets longer than the provider: a limit of 120 s plus the usual grace of 30 s
        // gives a deadline of 150 s.
        const int deadlineSeconds = providerTimeout + call.timings.graceSeconds;

        // Depends on the candidate, not on the stage, and comes before the document is built.
        if (candidate && !storage::storage_allowed()) {
            result = WorkerAnswer::failure(QStringLiteral("Content storage is not authorized"), "storage_not_allowed");
            result.set_exit_code(std::nullopt);
        } else {
            // Only this filtered copy goes into the document. The time limit and the notification
            // switch are read from the settings as passed in.
            const settings::Settings safeConfig = storage::effective_config(config);
            const QByteArray document = worker_request_document(pictures, promptConfig, safeConfig, candidate);
            // The log tells whether the child reads record saving as on.
            const bool saveSpecimen = safeConfig.save_specimen();
            QO_LOG_INFO(QStringLiteral("Invoking AI worker with %1 image(s): stage=%2 deadline=%3s "
                                       "provider_timeout=%4s request_id=%5 save_specimen=%6")
                            .arg(pictures.size())
                            .arg(stageText)
                            .arg(deadlineSeconds)
                            .arg(providerTimeout)
                            .arg(requestId)
                            .arg(saveSpecimen ? QStringLiteral("True") : QStringLiteral("False")));

            // Other passes have no notice, so their answers report response_delayed as false.
            if (stage == SpecimenStage::Prepare) {
                DelayNotifier notifier = call.notifier;
                if (!notifier)
                    notifier = [](const QString& title, const QString& message, const QString& id) {
                        notifications::show_simple_toast(title, message, QStringLiteral("long"), id);
                    };
                const bool show = config.show_notification();
                notice = std::make_unique<relay::DelayNotice>(
                    [requestId, notifier, show] {
                        QO_LOG_INFO(
                            QStringLiteral("AI response delayed beyond 30s; waiting in background: request_id=%1")
                                .arg(requestId));
                        // With notifications off the delay is still logged and counted. The
                        // message shows the first eight characters of the id, while the notifier
                        // receives the full one.
                        if (show && notifier)
                            notifier(QStringLiteral("Quillorbit 응답 지연 · 30초 초과"),
                                     QStringLiteral("응답이 늦어지고 있습니다. 백그라운드에서 계속 확인합니다. 결과가 "
                                                    "도착하면 클립보드에 복사하고 다시 알려드립니다. (요청 ")
                                         + requestId.left(8) + u')',
                                     requestId);
                    },
                    call.timings.noticeSeconds);
                // Runs before the child is started or taken, so the delay includes its start-up
                // time.
                notice->start();
            }

            const QString program = workerExecutable(call);
            const QStringList arguments = workerArguments(stageText, providerTimeout, requestId);
            // Widened before the multiplication, since an int would overflow from 2147484 seconds
            // on.
            const ChildRun run = runChild(program, arguments, document, static_cast<qint64>(deadlineSeconds) * 1000,
                                          call.onStarted, takeHeadStart(program, arguments));
            // Logged before the outcome is sorted out, so the warnings of a timed-out child are
            // kept too.
            logChildStderr(run.err);
            if (!run.started) {
                result = WorkerAnswer::failure(QStringLiteral("AI worker failed: ") + run.startError, "worker_error");
                result.set_exit_code(std::nullopt);
            } else if (run.timedOut) {
                result = WorkerAnswer::failure(QStringLiteral("AI worker timed out after %1s").arg(deadlineSeconds),
                                               "outcome_unknown");
                result.set_exit_code(std::nullopt);
            } else {
                // The child's line is read here, once.
                std::optional<Json> parsed = json::tryParse(run.out);
                // Valid JSON is not enough: an array or a bare string is refused as well.
                if (!parsed || !parsed->is_object())
                    result = WorkerAnswer::failure(QStringLiteral("AI worker did not produce a valid response"),
                                                   "worker_error");
                else
                    result = WorkerAnswer::from_json(std::move(*parsed));
                // Recorded, not judged: a child that exits with a non-zero code after writing a
                // proper object still has that object used as the answer.
                result.set_exit_code(run.exitCode);
            }
        }
    } catch (const std::exception& e) {
        // Also catches what the onStarted callback throws, as it runs inside this block.
        result = WorkerAnswer::failure(QStringLiteral("AI worker failed: ") + QString::fromUtf8(e.what()), "worker_error");
        result.set_exit_code(std::nullopt);
    }

    // Every outcome ends the same way.
    if (!result.has_request_id())
        result.set_request_id(requestId);
    const bool delayed = notice ? notice->finish() : false;
    result.set_response_delayed(delayed);
    const QString& errorCode = result.error_code();
    QO_LOG_INFO(QStringLiteral("AI worker terminal: request_id=%1 stage=%2 status=%3 delayed=%4 error_code=%5")
                    .arg(result.request_id().isEmpty() ? requestId : result.request_id(), stageText,
                         result.status().isEmpty() ? QStringLiteral("None") : result.status(),
                         delayed ? QStringLiteral("True") : QStringLiteral("False"),
                         errorCode.isEmpty() ? QStringLiteral("None") : errorCode));
    // A record brought back by the child is kept; this one fills in when there is none, as after a
    // timeout or a refused candidate.
    if (!result.transport().is_object() || result.transport().empty()) {
        Json transport = Json::object();
        transport["request_id"] = result.to_json().value("request_id", Json());
        transport["stage"] = relay::current_stage().toStdString();
        // Rounded to whole milliseconds: 1234567890 ns becomes 1235.
        transport["elapsed_ms"] = static_cast<qint64>(std::llround(static_cast<double>(clock.nsecsElapsed()) / 1e6));
        transport["error_code"] = errorCode.isEmpty() ? Json() : Json(errorCode.toStdString());
        transport["worker_exit_code"] = result.exit_code() ? Json(*result.exit_code()) : Json();
        result.set_transport(std::move(transport));
    }
    relay::log_diagnostic(result.transport());
    return result;
}

} // namespace qo::ai
