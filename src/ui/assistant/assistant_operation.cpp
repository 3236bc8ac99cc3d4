/*
 * Runs one assistant job on a worker thread and turns what happens there into messages on the
 * job's queue. start_operation moves the job into the thread; run_operation decodes the attached
 * images and picks a runner by operation name and trial. The runners share one StageState, which
 * they or their host objects update and send as checkpoints, so the exception handlers can tell
 * how far the job got. Cancelling is cooperative: a shared flag is tested between steps and
 * through the callbacks handed to the core. The watcher and host classes turn the core's callbacks
 * into messages.
 */
#include "ui/assistant/assistant_operation.h"

#include "core/assistant/prompt_trace.h"
#include "core/assistant_runner/assistant_runner.h"
#include "core/assistant_runner/module_trials.h"
#include "core/assistant_runner/prompt_sample.h"
#include "core/relay/relay_client.h"
#include "utils/logging.h"

#include <QElapsedTimer>
#include <QImage>
#include <QThread>

namespace qo::ui::assistant {

namespace qa = qo::assistant;

// The worker pushes while the window's thread may be taking, so both sides go through m_lock.
// Messages keep the order in which they were pushed.
void ResultQueue::push(Message message)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_messages.push_back(std::move(message));
}

// Swaps the whole queue out instead of copying it, so the lock is held only briefly and the caller
// handles the messages unlocked. With nothing waiting it returns an empty deque at once.
std::deque<Message> ResultQueue::take_all()
{
    std::lock_guard<std::mutex> lock(m_lock);
    std::deque<Message> out;
    out.swap(m_messages);
    return out;
}

double monotonic_seconds()
{
    // The static is started once, on the first call from any thread, and C++ makes that
    // initialisation thread-safe. Worker and window therefore read the same clock, and their times
    // can be subtracted from each other.
    static QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return double(clock.nsecsElapsed()) / 1e9;
}

namespace {

const QByteArray kPngSignature("\x89PNG\r\n\x1a\n", 8);

// Independent images for the job: a PNG is kept as sent, anything else is
// decoded and encoded as PNG.
QList<ai::PngImage> decode_images(const QList<QByteArray>& contents)
{
    QList<ai::PngImage> images;
    for (const QByteArray& bytes : contents) {
        // The signature shows only that the bytes claim to be a PNG. If fromBase64 rejects them,
        // the exception is swallowed and control falls through to the QImage path below, which
        // gives the bytes a second chance.
        if (bytes.startsWith(kPngSignature)) {
            try {
                images << ai::PngImage::fromBase64(bytes.toBase64());
                continue;
            } catch (const std::exception&) {
            }
        }
        QImage image;
        // One unreadable attachment fails the whole job; the images are not skipped singly, since
        // the model would then answer about a different set than the user attached.
        if (!image.loadFromData(bytes))
            throw qa::PromptAssistantError(QStringLiteral("첨부 이미지를 읽지 못했습니다."));
        images << ai::PngImage::fromImage(image);
    }
    return images;
}

// Copies what is needed out of the exception while it is still alive, because the message is read
// later on another thread. The casts are nested: a plain std::exception gives only the text, an
// assistant error adds its code, and an evaluation error also adds the output that was being
// graded.
FailureInfo failure_of(const std::exception& error)
{
    FailureInfo info;
    info.message = QString::fromUtf8(error.what());
    if (const auto* assistantError = dynamic_cast<const qa::PromptAssistantError*>(&error)) {
        info.assistant_error = true;
        info.error_code = assistantError->error_code();
        if (const auto* evaluationError = dynamic_cast<const qa::PromptEvaluationError*>(&error))
            info.output = evaluationError->actual_output();
    }
    return info;
}

// Stamps each message with the job's generation, so a reader can tell reports of one job from
// those of another. It keeps a reference to the job, which must outlive it; run_operation creates
// it on its own stack for that reason.
class Reporter {
public:
    explicit Reporter(const Job& job) : m_job(job) {}
    void operator()(const QString& kind, std::any value = {}) const
    {
        // std::any remembers the exact type put in, so the reader must cast to that same type.
        // Changing the type passed for a kind means changing the place that reads it.
        m_job.queue->push(Message{m_job.generation, kind, std::move(value)});
    }
    // The state is copied into the message, so later changes by the worker do not reach a
    // checkpoint already sent. The time is taken on the worker when the stage is reported, not
    // when the window reads it.
    void checkpoint(const StageState& state) const { (*this)(QStringLiteral("checkpoint"), CheckpointMessage{state, monotonic_seconds()}); }

private:
    const Job& m_job;
};

// The window's side of a job's AI calls: they stop with the job, and each
// retry and attempt goes to the window as a message.
class OperationWatcher : public qa::AssistantWatcher {
public:
    // Holds references to the cancel test and the reporter, so both must live as long as the
    // watcher.
    OperationWatcher(const qa::CancelTest& cancelled, const Reporter& report) : m_cancelled(cancelled), m_report(report) {}
    bool cancelled() override { return m_cancelled(); }
    void retrying(const QString& text) override { m_report(QStringLiteral("progress"), text); }
    void attempt(const qa::AttemptEvent& event) override { m_report(QStringLiteral("attempt"), event); }

private:
    const qa::CancelTest& m_cancelled;
    const Reporter& m_report;
};

// Blank source text counts as no input, so a source of spaces without images gives false.
bool has_text_input(const Payload& p, const QList<ai::PngImage>& images)
{
    return !images.isEmpty() || !p.source.trimmed().isEmpty();
}

// The job's side of an improvement run: it stops with the job, and each
// progress line, trial and checkpoint goes to the window as a message.
class ImprovementReport : public qa::ImprovementHost {
public:
    ImprovementReport(const qa::CancelTest& cancelled, const Reporter& report, StageState& state)
        : m_cancelled(cancelled), m_report(report), m_state(state)
    {
    }
    bool cancelled() override { return m_cancelled && m_cancelled(); }
    void progress(const QString& line) override { m_report(QStringLiteral("progress"), line); }
    void trial(const qa::PromptTrial& trial) override { m_report(QStringLiteral("trial"), trial); }
    // Replaces the whole state instead of patching it: an improvement run resumes from the core's
    // checkpoint alone and carries no sample output or module report of its own. m_state is
    // run_operation's variable, so a later failure reports the newest checkpoint.
    void checkpoint(const qa::PromptCheckpoint& checkpoint) override
    {
        m_state = StageState{checkpoint.stage, checkpoint, std::nullopt, Json::object()};
        m_report.checkpoint(m_state);
    }

private:
    const qa::CancelTest& m_cancelled;
    const Reporter& m_report;
    StageState& m_state;
};

// The job's side of a module trial: each stage is a checkpoint the window
// can resume from, and progress and outputs go to the window as messages.
class ModuleTrialReport : public qa::modular::TrialHost {
public:
    ModuleTrialReport(const Reporter& report, StageState& state) : m_report(report), m_state(state) {}
    // The stage name is stored and reported before the operation starts. If the operation throws,
    // run_operation still finds the name of the stage that failed in the shared state.
    void stage(const QString& name, const std::function<void()>& operation) override
    {
        m_state.stage = name;
        m_report.checkpoint(m_state);
        relay::OperationScope scope(name);
        operation();
    }
    void progress(const QString& line) override { m_report(QStringLiteral("progress"), line); }
    void output(const QString& phase, const QString& text) override
    {
        m_report(QStringLiteral("module_output"), std::pair<QString, QString>(phase, text));
    }

private:
    const Reporter& m_report;
    StageState& m_state;
};

// Copies the payload into the core's request and lets improve_prompt drive the work through the
// host callbacks. A resumed job without a checkpoint starts from the beginning. Until the first
// checkpoint arrives the shared state stays empty, and a failure before then is reported that way.
void run_improvement(const Job& job, const QList<ai::PngImage>& images, const qa::CancelTest& cancelled,
                     const Reporter& report, StageState& state)
{
    const Payload& p = job.payload;
    qa::ImprovementRequest r;
    r.config = p.config;
    r.mode_id = p.mode_id;
    r.current_system = p.system;
    r.current_user = p.user;
    r.user_request = p.request;
    r.images = images;
    r.expected_output = p.expected;
    r.source_text = p.source;
    r.reference_output = p.reference;
    r.prompt_context = p.context;
    r.prompt_inventory = p.inventory;
    r.starting_trial = p.starting_trial;
    r.user_feedback = p.user_feedback;
    if (job.resume && job.resume->checkpoint)
        r.resume_state = job.resume->checkpoint;
    ImprovementReport host(cancelled, report, state);
    report(QStringLiteral("improvement"), qa::improve_prompt(r, host));
}

// Runs the window's current prompt once and offers the output as a draft of the expected answer.
// It has a single stage, so job.resume is not consulted and a retry runs the sample again.
void run_current(const Job& job, const QList<ai::PngImage>& images, const qa::CancelTest& cancelled,
                 const Reporter& report, StageState& state)
{
    const Payload& p = job.payload;
    state = StageState{QStringLiteral("baseline"), std::nullopt, std::nullopt, Json::object()};
    report.checkpoint(state);
    QString output;
    {
        relay::OperationScope scope(QStringLiteral("baseline"));
        qa::PromptRevision revision;
        revision.mode_id = p.mode_id;
        revision.system = p.system;
        revision.user = p.user;
        output = qa::run_prompt_sample(p.config, revision, images, p.source, p.context, cancelled);
    }
    // A cancel that arrives while the sample is running is caught here at the latest, before a
    // draft is built from its output.
    qa::check_cancelled(cancelled);
    qa::ExpectedOutputDraft draft;
    draft.text = output;
    // A routing problem does not fail the job: the output is still delivered, with the reason
    // attached as a warning.
    const QString routing = qa::routing_block_reason(output, p.context);
    if (!routing.isEmpty())
        draft.warnings << routing;
    report(QStringLiteral("expected_draft"), draft);
}

// Tests or regrades a trial whose revision carries module state. The caller must have checked that
// p.trial is set, as it is dereferenced straight away.
void run_module_evaluation(const Job& job, const QList<ai::PngImage>& images, const qa::CancelTest& cancelled,
                           const Reporter& report, StageState& state)
{
    const Payload& p = job.payload;
    const qa::PromptTrial& trial = *p.trial;
    const bool judge = job.operation == QLatin1String("judge");
    if (job.resume) {
        state = *job.resume;
    } else {
        state = StageState{QStringLiteral("execution"), std::nullopt, std::nullopt, Json::object()};
        // Grade-only work starts from the trial's stored report with just one verdict removed, so
        // the outputs in it stay. A report holding combined_output loses combined_evaluation and
        // is marked "combined"; one without it loses local_evaluation and is marked "local". A
        // trial without a stored report starts from an empty object, like a full re-test.
        if (judge && trial.module_validation && trial.module_validation->is_object()) {
            Json reportJson = *trial.module_validation;
            if (reportJson.contains("combined_output")) {
                reportJson.erase("combined_evaluation");
                reportJson["force_evaluation"] = "combined";
            } else {
                reportJson.erase("local_evaluation");
                reportJson["force_evaluation"] = "local";
            }
            reportJson["complete"] = false;
            state.module_validation = reportJson;
        }
    }
    qa::modular::TrialInput input;
    input.config = p.config;
    // A context without auto_modules gives a null value here, not an exception.
    input.original_state = p.context.value("auto_modules", Json());
    input.revision = trial.revision;
    input.images = images;
    input.source_text = p.source;
    input.user_request = p.request;
    input.expected_output = p.expected;
    input.reference_output = p.reference;
    input.prompt_context = p.context;
    ModuleTrialReport host(report, state);
    // The module report sent below is read from state after this call, and the host shares the
    // same state, so its checkpoints carry that report too.
    auto [output, verdict] = qa::modular::test_candidate(input, state.module_validation, host, cancelled);
    state.actual_output = output;
    report(QStringLiteral("module_evaluation"), std::pair<qa::PromptEvaluation, Json>(verdict, state.module_validation));
}

// Runs the trial's prompt if no output is at hand, then grades the output. Like the module variant
// it needs p.trial to be set.
void run_plain_evaluation(const Job& job, const QList<ai::PngImage>& images, const qa::CancelTest& cancelled,
                          const Reporter& report, StageState& state)
{
    const Payload& p = job.payload;
    const qa::PromptTrial& trial = *p.trial;
    const bool judge = job.operation == QLatin1String("judge");
    if (job.resume) {
        state = *job.resume;
    } else {
        // A "judge" job whose trial has output goes straight to grading. A "judge" job with empty
        // output begins as "evaluation" but is moved to "execution" below, since there is nothing
        // to grade yet.
        state = StageState{judge ? QStringLiteral("evaluation") : QStringLiteral("execution"), std::nullopt,
                           std::nullopt, Json::object()};
        if (judge && !trial.actual_output.isEmpty())
            state.actual_output = trial.actual_output;
    }
    const bool realInput = has_text_input(p, images);
    // Tests whether an output exists, not whether it has text: a resumed state holding an empty
    // string counts as executed and is not run again.
    if (!state.actual_output) {
        state.stage = QStringLiteral("execution");
        report.checkpoint(state);
        if (realInput) {
            relay::OperationScope scope(QStringLiteral("execution"));
            state.actual_output =
                qa::run_prompt_sample(p.config, trial.revision, images, p.source, p.context, cancelled);
        } else {
            json::DumpOptions options;
            options.ensureAscii = false;
            state.actual_output = QString::fromStdString(json::dumps(
                Json{{"system", trial.revision.system.toStdString()}, {"user", trial.revision.user.toStdString()}},
                options));
        }
    }
    // The checkpoint already contains the output, so a timeout during grading can resume here
    // without paying for the sample again.
    state.stage = QStringLiteral("evaluation");
    report.checkpoint(state);
    relay::OperationScope scope(QStringLiteral("evaluation"));
    const qa::PromptEvaluation verdict =
        qa::judge_prompt_sample(p.config, p.mode_id, images, *state.actual_output, p.expected, p.source, p.request,
                                !realInput, p.reference, cancelled);
    report(QStringLiteral("evaluation"), verdict);
}

} // namespace

// No exception leaves this function while the job runs: cancellation ends silently, a timeout
// sends a resumable state, and other failures send an error with the last state.
void run_operation(const Job& job)
{
    const Reporter report(job);
    const auto cancel = job.cancel;
    const qa::CancelTest cancelled = [cancel] { return cancel->load(); };
    const Payload& p = job.payload;
    // Declared outside the try block so that the handlers below can still read the progress made
    // before the exception.
    StageState state;
    try {
        // Records sizes and settings for the trace, not the texts. toUcs4 counts code points, so
        // an emoji stored as two UTF-16 units counts as one character.
        const Json fields{{"mode_id", p.mode_id.toStdString()},
                          {"images", p.image_contents.size()},
                          {"source_chars", p.source.toUcs4().size()},
                          {"model", p.config.current_model().toStdString()},
                          {"retry", job.retry},
                          {"resumed", job.resume.has_value()}};
        qa::trace::trace_run(
            job.operation,
            [&](qa::trace::PromptTrace& trace) {
                // The watcher is declared before the scope that refers to it, so the scope is
                // destroyed first.
                OperationWatcher watcher(cancelled, report);
                qa::AssistantScope scope(watcher);
                report(QStringLiteral("trace"), trace.directory());
                const QList<ai::PngImage> images = decode_images(p.image_contents);
                qa::check_cancelled(cancelled);
                if (job.operation == QLatin1String("improvement"))
                    run_improvement(job, images, cancelled, report, state);
                else if (job.operation == QLatin1String("current"))
                    run_current(job, images, cancelled, report, state);
                else if (p.trial && p.trial->revision.module_state)
                    run_module_evaluation(job, images, cancelled, report, state);
                else if (p.trial)
                    run_plain_evaluation(job, images, cancelled, report, state);
            },
            fields, Json::object(), true);
    } catch (const qa::PromptAssistantCancelled&) {
        // The window has already discarded this job.
    } catch (const std::exception& error) {
        const bool evaluation =
            job.operation == QLatin1String("evaluation") || job.operation == QLatin1String("judge");
        // Timeouts are sorted out first because they can be resumed. The worker's own state is the
        // default; a PromptStageTimeout brings a checkpoint of its own, which then replaces both
        // the stage and the checkpoint.
        if (qa::is_timeout_error(error)) {
            StageState resume = state;
            if (const auto* timeout = dynamic_cast<const qa::PromptStageTimeout*>(&error)) {
                resume.checkpoint = timeout->checkpoint();
                resume.stage = timeout->checkpoint().stage;
            }
            report(QStringLiteral("timeout"), resume);
        } else {
            FailureInfo info = failure_of(error);
            // If grading failed after the sample had run, its output is attached so it is not
            // lost. An output carried by the exception itself takes precedence.
            if (evaluation && !info.output && state.actual_output)
                info.output = state.actual_output;
            report(evaluation ? QStringLiteral("reevaluation_error") : QStringLiteral("error"),
                   std::pair<FailureInfo, StageState>(info, state));
        }
    } catch (...) {
        // An exception escaping a thread function would end the whole program, so even unknown
        // types are turned into a message.
        QO_LOG_ERROR(QStringLiteral("Unhandled thread exception in PromptAssistantOperation"));
        report(QStringLiteral("error"), std::pair<FailureInfo, StageState>(
                                            FailureInfo{QStringLiteral("알 수 없는 오류가 발생했습니다."), {}, false, {}}, state));
    }
}

void start_operation(Job job)
{
    // The lambda owns the job, so the reference given to run_operation stays valid until the
    // thread's work is done.
    QThread* thread = QThread::create([job = std::move(job)] { run_operation(job); });
    thread->setObjectName(QStringLiteral("PromptAssistantOperation"));
    // The thread has no parent, so closing the window does not destroy it while it runs; it
    // deletes itself after finishing.
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
}

} // namespace qo::ui::assistant
