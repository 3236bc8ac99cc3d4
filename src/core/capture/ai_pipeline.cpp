/*
 * Takes one capture run from its images to a delivered result. It settles the settings and prompt,
 * runs the worker once, sorts the answer, delivers it and then starts the patient-linked save.
 * These steps share one Prepared value, and their order matters because the later ones read the
 * storage decision, prompt entry and grounding sources left there by the earlier ones. A false
 * result covers stopped, failed and rejected runs, and also document runs that still lack the
 * saved candidate they need. Saves, review jobs and the medication lookup go through replaceable
 * services, whose defaults store nothing.
 */
#include "core/capture/ai_pipeline.h"

#include "core/ai/worker_failure_text.h"
#include "core/capture/capture_job.h"
#include "core/capture/document_purposes.h"
#include "core/capture/first_pass_delivery.h"
#include "core/capture/specimen_first_pass.h"
#include "core/jobs/history_metadata.h"
#include "core/jobs/task_store.h"
#include "core/prompts/auto_composition.h"
#include "core/prompts/custom_auto.h"
#include "core/prompts/prompt_profiles.h"
#include "core/prompts/prompt_purposes.h"
#include "core/prompts/store_binding.h"
#include "core/relay/request_outcome.h"
#include "utils/app_identity.h"
#include "utils/background_tasks.h"
#include "utils/clipboard_text.h"
#include "utils/logging.h"
#include "utils/notifications.h"
#include "utils/paths.h"
#include "utils/settings.h"
#include "utils/storage_policy.h"
#include "utils/window_memory.h"
#include "utils/yaml.h"

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <atomic>

namespace qo::capture {

// The entry's own rules win over the shared ones in the pack, but they are read only when the
// entry has auto keys. A value of blanks counts as empty: a compiled Auto holding "  " gets the
// shared rules. With no shared rules either, the result is an empty string.
QString specimen_routing_for(const Json& prompt_config, const Json& prompts)
{
    // A compiled Auto always has the field; an empty one (no routing rule of
    // its modules applied) carries no rules of its own, so the shared rules
    // apply rather than a first pass offered the save tool without them.
    if (prompts::auto_keys(prompt_config).has_value()) {
        const QString own = json::stringValue(prompt_config, "specimen_routing");
        if (!own.trimmed().isEmpty())
            return own;
    }
    const QString top = json::stringValue(prompts, "specimen_routing");
    if (top.isEmpty())
        return {};
    return prompts::only_for(top, std::nullopt);
}

namespace {

QString exceptionType(const std::exception& e) { return background::exception_type(e); }

void toast(const QString& title, const QString& text, const char* duration, const QString& requestId = {})
{
    notifications::show_simple_toast(title, text, QString::fromLatin1(duration), requestId);
}

// Joins the names of the calls for the log and leaves their arguments out. Anything but an array
// gives an empty string.
QString jsonNames(const Json& calls)
{
    QStringList names;
    if (calls.is_array())
        for (const Json& call : calls)
            names << json::stringValue(call, "name");
    return names.join(QLatin1Char(','));
}

// What one run works with, after the first-run or retry preparation.
struct Prepared {
    settings::Settings settings;    // run settings (content-storage filtered)
    settings::Settings processing;  // the copy whose save_specimen is decided for this run
    Json pack;          // the run's prompt pack (first run only)
    // Changed in place while the run is shaped, then sent to the worker and handed on with the
    // answer to the archive, the delivery and the save.
    Json entry;         // the working prompt entry
    // Filled by the medication lookup, by a retry's stored prompt or, when both gave nothing, by
    // the worker's answer. It starts as an empty array so that empty() means "no source yet".
    Json grounding = Json::array();
    bool extractionPurpose = false;
    bool documentStorage = false;
    // Set when the run asks for a candidate and storage is allowed. It affects the run's result
    // only together with documentStorage.
    bool requireCandidate = false;
    QList<QImage> pages; // the run's images as pixels, for the later stages
};

void archive(const QList<QImage>& images, const Json& entry, const QString& text, const ai::WorkerAnswer& answer)
{
    // A failed archive is logged and swallowed, so it cannot change how the run ends. The log gets
    // the exception's type, not its message.
    try {
        pipeline_services().save_debug_artifacts(images, entry, text, answer.to_json());
    } catch (const std::exception& e) {
        QO_LOG_WARNING(QStringLiteral("Could not archive the answer; exception=") + exceptionType(e));
    }
}

void recordIssue(const ReviewIssue& issue, const QList<QImage>& images, const settings::Settings& settings,
                 const char* failureLog)
{
    // The default service throws here, so without an installed one the issue ends as a log line
    // and the run goes on to its own notice.
    try {
        pipeline_services().record_issue_job(issue, images, settings);
    } catch (const std::exception& e) {
        QO_LOG_WARNING(QString::fromLatin1(failureLog) + exceptionType(e));
    }
}

// Delivers a purpose-exclusion notice in place of a result (clipboard,
// last-result file, remote pulse, notice); writes no history. Returns true.
bool deliver_routing_notice(const QString& message, const ai::WorkerAnswer& answer, const settings::Settings& config,
                             const std::optional<platform::WindowSnapshot>& restore_window,
                             DocumentRetryState* document_retry_state)
{
    // A message that has no entry in the map is used as its own clipboard text.
    const QString notice = prompts::routing_notice_clipboard().value(message, message);
    const QString& requestId = answer.request_id();
    const Json& diagnostics = answer.diagnostics();
    // Has its own try block, so that a failure to record the notice on the job does not keep it
    // from the clipboard.
    try {
        const std::optional<double> seconds =
            jobs::response_seconds(diagnostics.is_object() ? diagnostics.value("response_seconds", Json()) : Json());
        jobs::note({.text = notice, .response_seconds = jobs::or_null(seconds)});
    } catch (const std::exception& e) {
        QO_LOG_ERROR(QStringLiteral("Routing notice not recorded on the job; exception=") +
                     background::exception_type(e));
    }
    QO_LOG_INFO(QStringLiteral("Routing notice delivered instead of a result: request_id=%1").arg(requestId));
    bool copyFailed = false;
    try {
        // The copy comes first: if it throws, the last-result file is not written and no remote
        // sync is scheduled. The flag then changes the wording of the notice below.
        clipboard_text::copy_text_to_clipboard(notice);
        clipboard_text::save_last_clipboard_text(notice, config);
        window_memory::schedule_remote_clipboard_sync(config, restore_window);
    } catch (const std::exception& e) {
        copyFailed = true;
        QO_LOG_ERROR(QStringLiteral("Routing notice copy failed; exception=") + background::exception_type(e));
    }
    if (document_retry_state)
        document_retry_state->routing_notice = true;
    notifications::show_simple_toast(QStringLiteral("용처 확인"),
                                      message + (copyFailed ? QStringLiteral(" 클립보드 복사에 실패했습니다.")
                                                            : QStringLiteral(" 안내 문구를 클립보드에 복사했습니다.")),
                                      QStringLiteral("long"), requestId);
    // sortOutcome passes this on as the run's end, so a routing notice counts as success and skips
    // the archive, the normal delivery and the save.
    return true;
}

// The custom-purpose and extraction-purpose tests and the document-storage decision.
void decideStorage(Prepared& p, const QString& key, const Json& entry)
{
    // The kind alone is not enough: an entry that is not recognised as a custom purpose does not
    // count as an extraction purpose, even when its kind says "extraction".
    const bool customPurpose = prompts::purpose_name(key, entry).has_value();
    p.extractionPurpose = customPurpose && json::stringValue(json::member(entry, "purpose"), "kind") == QLatin1String("extraction");
    // Storage needs both an eligible mode and an active document log. When both hold,
    // save_specimen is turned on in the processing copy even if the user's settings have it off;
    // p.settings stays as it was.
    const bool target = builtin_storage_target(key).has_value() || customPurpose;
    p.documentStorage = target && document_capture_log_active(p.settings);
    if (p.documentStorage)
        p.processing = p.processing.with_save_specimen(true);
}

// Mode shaping and routing of a first run. False: the run ended (the user was told).
bool shapeFirstRun(Prepared& p, const QString& key, const QString& name, const Json& documentContext)
{
    if (key == QLatin1String(NONCOVERED_MEDICATION_MODE_KEY)) {
        // The registry lookup can take long: the job's setup goes to disk first.
        if (const auto context = jobs::current())
            jobs::store().write_held(context->id);
        // Only an InvalidValueError ends the run with this notice. Any other exception leaves the
        // function and is for the caller to handle.
        try {
            p.entry = pipeline_services().noncovered_medication_context(p.entry, documentContext, p.pack, p.settings);
            const Json& sources = json::member(p.entry, "grounding_sources");
            p.grounding = sources.is_array() ? sources : Json::array();
        } catch (const InvalidValueError& e) {
            QO_LOG_WARNING(QStringLiteral("Non-covered medication research/context failed; exception=") +
                           exceptionType(e));
            toast(QStringLiteral("비급여 약제 확인 실패"), e.message(), "long");
            return false;
        }
    }
    if (key == QLatin1String(ANTIBIOTIC_MODE_KEY))
        p.entry = with_antibiotic_guidance(p.entry);
    // These additions do not exclude one another: a mode found in several of the sets gets each of
    // them in turn, on top of what the earlier ones added.
    if (document_date_context_modes().contains(key))
        p.entry = with_document_date_context(p.entry);
    if (document_draft_modes().contains(key))
        p.entry = with_document_format_context(p.entry);

    // Reads the entry as it stands in the pack, not the shaped copy. It has to run before the
    // branches below, which test extractionPurpose and documentStorage.
    decideStorage(p, key, json::member(p.pack, toStd(key).c_str()));

    // A custom Auto gets no routing or feedback fields here and keeps the save_specimen of its
    // settings. One that is not a valid basic Auto is refused before any request is sent.
    if (key.startsWith(QLatin1String(prompts::CUSTOM_AUTO_PREFIX))) {
        if (!prompts::is_basic_auto(p.entry))
            throw Error(QStringLiteral("이 Auto를 실행할 수 없습니다. 프롬프트 화면에서 이름과 본문을 확인하세요."));
    } else if (key == QLatin1String(DEFAULT_PROMPT_MODE_KEY) || (p.extractionPurpose && p.documentStorage)) {
        // The feedback text is built from the processing copy, so it sees save_specimen as
        // decideStorage left it.
        p.entry["specimen_routing"] = toStd(specimen_routing_for(p.entry, p.pack));
        p.entry["review_feedback"] = toStd(pipeline_services().build_feedback_prompt(p.processing));
    } else if (p.documentStorage) {
        // This flag travels in the prompt. settleRetry looks for it to keep storage on when the
        // same prompt is sent again.
        p.entry["document_storage_mode"] = true;
        p.entry["specimen_routing"] = toStd(document_specimen_routing(key, name));
    } else {
        // For the remaining modes nothing patient-linked is to be saved, whatever the user's
        // settings say.
        p.processing = p.processing.with_save_specimen(false);
    }
    return true;
}

// Stores the run's settings and prompts in the job once, so that a retry
// made before any AI request still runs with them. Nothing needs them on disk
// before the request's attempt is written, or the run's end when it stops
// sooner (a retry waits for that end): they go with that write.
void storeSetupSnapshot(const Prepared& p, const QString& key)
{
    const auto context = jobs::current();
    if (!context)
        return;
    // Read and rewritten under one hold of the lock.
    jobs::HistoryLocker locker(jobs::store().lock());
    const std::optional<jobs::TaskRecord> job = jobs::store().record(context->id);
    // A setup that is already stored is kept, so a later attempt goes on with the settings and
    // prompts that were fixed first.
    if (!job || job->has_snapshot(QStringLiteral("setup")))
        return;
    Json prompts = Json::object();
    // settleFirstRun may later use this as the whole pack, so an entry that shaping reads from the
    // pack has to be named here. Names the pack lacks are left out.
    for (const std::string& name : {toStd(key), std::string("specimen_routing"),
                                    std::string("noncovered_medication_research")}) {
        if (p.pack.is_object() && p.pack.contains(name))
            prompts[name] = p.pack[name];
    }
    jobs::store().update(context->id, {.setup_snapshot = jobs::SetupSnapshot{jobs::safe_config(p.settings), prompts}},
                         jobs::Write::WithNext);
}

void putWarningOnClipboard(const QString& text, const settings::Settings& settings,
                           const std::optional<platform::WindowSnapshot>& restoreWindow)
{
    // A failure is only logged, so the caller's own notice still appears. As with the routing
    // notice, a failed copy leaves the last-result file and the remote sync untouched.
    try {
        clipboard_text::copy_text_to_clipboard(text);
        clipboard_text::save_last_clipboard_text(text, settings);
        window_memory::schedule_remote_clipboard_sync(settings, restoreWindow);
    } catch (const std::exception& e) {
        QO_LOG_ERROR(QStringLiteral("Could not put the warning on the clipboard; exception=") + exceptionType(e));
    }
}

// The request's PNG files: the ones the images came as when there are, else
// encoded now.
QList<ai::PngImage> encodeImages(const QList<CapturedImage>& images)
{
    QList<ai::PngImage> encoded;
    encoded.reserve(images.size());
    for (const CapturedImage& image : images) {
        // An empty result means there are no ready PNG bytes for this image. The output keeps the
        // order of the input, so pages reach the model in capture order.
        const QByteArray png = image.png_base64();
        if (!png.isEmpty())
            encoded << ai::PngImage::fromCheckedBase64(png, image.pixels().size());
        else
            encoded << ai::PngImage::fromImage(image.pixels());
    }
    return encoded;
}

} // namespace

std::optional<bool> PipelineServices::start_background_specimen_save(const QList<QImage>&, const Json&,
                                                                     const settings::Settings&,
                                                                     const records::SpecimenResult&, bool)
{
    // No value means no save was confirmed. A document run that waits for the save reads it as not
    // saved.
    return std::nullopt;
}

bool PipelineServices::start_basic_auto_save(const QList<QImage>&, const Json&, const settings::Settings&,
                                             const QString&)
{
    return false;
}

void PipelineServices::record_issue_job(const ReviewIssue&, const QList<QImage>&, const settings::Settings&)
{
    // recordIssue catches this and logs it.
    throw PermissionDeniedError(QStringLiteral("review jobs are not available"));
}

QString PipelineServices::build_feedback_prompt(const settings::Settings&) { return {}; }

void PipelineServices::save_debug_artifacts(const QList<QImage>&, const Json&, const QString&, const Json&) {}

Json PipelineServices::noncovered_medication_context(const Json&, const Json&, const Json&, const settings::Settings&)
{
    // shapeFirstRun turns this type into a notice and ends the run, so without an installed
    // service the medication mode stops before any request.
    throw InvalidValueError(QStringLiteral("약제 근거 확인을 사용할 수 없습니다."));
}

// False means no retry is wanted, which lets deliverOrReport end a document run without a
// registration number as a success.
bool PipelineServices::ask_missing_registration_retry(const QString&) { return false; }

namespace {
std::atomic<PipelineServices*> g_services{nullptr};
} // namespace

// Keeps the bare pointer without owning it: the object must outlive every use made of it.
// Installing null brings the defaults back.
void install_pipeline_services(PipelineServices* services) { g_services.store(services); }

PipelineServices& pipeline_services()
{
    static PipelineServices defaults;
    // Loaded once into a local, so that the null test and the dereference see the same pointer
    // even if another thread installs one in between.
    PipelineServices* installed = g_services.load();
    return installed ? *installed : defaults;
}

WorkerLaunch& worker_launch()
{
    // Created on the first call and shared by the whole process, so a change made through the
    // returned reference holds for later runs too.
    static WorkerLaunch launch;
    return launch;
}

Json load_prompts()
{
    try {
        return prompts::runtime_prompts();
    } catch (const std::exception& e) {
        QO_LOG_ERROR(QStringLiteral("Error loading prompt profiles: ") + QString::fromUtf8(e.what()));
        // An empty pack is not an error here. settleFirstRun then does not find the mode's key,
        // and the user is asked to choose the purpose again.
        return Json::object();
    }
}

Json load_antibiotic_guidance()
{
    const QString path = QDir(paths::get_base_dir()).filePath(QStringLiteral("clinical_rules/antibiotics.yaml"));
    Json data;
    // The YAML handler has to stand before the general one, which would otherwise take its errors
    // and lose the line hint. Both give an Error with the path in it.
    try {
        data = yaml::load(yaml::read_file(path));
    } catch (const yaml::YamlError& error) {
        // Which line is broken, and whom to ask.
        throw Error(QStringLiteral("항생제 기준 파일을 읽지 못했습니다: ") + path + QLatin1Char('\n')
                    + yaml::unreadable_file_message(QFileInfo(path).fileName(), error,
                                                    QStringLiteral("배포 담당자에게 알려 그 줄을 고쳐 달라고 하세요.")));
    } catch (const std::exception&) {
        throw Error(QStringLiteral("항생제 기준 파일을 읽지 못했습니다: ") + path);
    }
    if (!data.is_object() || data.empty())
        throw Error(QStringLiteral("항생제 기준 파일이 비어 있거나 잘못되었습니다: ") + path);
    // Only these two keys go into the prompt; others in the file are dropped. Without a review
    // date the value is null, without a formulary it is an empty object.
    Json kept = Json::object();
    kept["reviewed_at"] = data.contains("reviewed_at") ? data["reviewed_at"] : Json();
    kept["formulary"] = data.contains("formulary") ? data["formulary"] : Json::object();
    return kept;
}

Json with_antibiotic_guidance(const Json& prompt_config, const std::optional<Json>& guidance, std::optional<QDate> today)
{
    // Guidance handed in by the caller replaces the file, which is then not read at all, so its
    // errors cannot occur.
    const Json kept = guidance ? *guidance : load_antibiotic_guidance();
    const QDate date = today.value_or(QDate::currentDate());
    // Works on a copy, so the caller's prompt stays unchanged. Anything but an object starts as an
    // empty entry, whose user text then consists of the blocks added below.
    Json entry = prompt_config.is_object() ? prompt_config : Json::object();
    QString user = json::stringValue(entry, "user");
    user += QStringLiteral("\n\n[판단 기준일]\n") + date.toString(QStringLiteral("yyyy-MM-dd")) +
            QStringLiteral(" (Asia/Seoul 오늘 날짜)\n") +
            QStringLiteral("\n[원내 가용성 참고 — 임상적 적절성 근거가 아니라 보유 여부 확인용]\n") +
            QString::fromUtf8(yaml::dump(kept));
    entry["user"] = toStd(user);
    // Turned on whatever the entry said before.
    entry["google_search"] = true;
    return entry;
}

bool process_images_through_ai(const PipelineRun& run)
{
    // Lives until this function returns, so it spans the whole job.
    storage::ContentScope scope;
    return capture_job(run, [&run](const std::optional<Json>& taskSnapshot) {
        // The run is used as it is when the job offers no snapshot or the run brings its own,
        // which wins. Otherwise a copy carries the job's snapshot, and its presence makes the run
        // a retry.
        if (!taskSnapshot || run.task_snapshot)
            return process_images_through_ai_in_job(run);
        PipelineRun resumed = run;
        resumed.task_snapshot = taskSnapshot;
        return process_images_through_ai_in_job(resumed);
    });
}

namespace {

// The mode, the notice title and the thumbnail of one run.
struct RunMode {
    QString key;
    QString name;
    QString title;
    QImage thumbnail;
};

RunMode runMode(const PipelineRun& run)
{
    // Each name falls back separately. With an empty title the title becomes the mode's name, and
    // with that empty too, the default name.
    RunMode mode;
    mode.key = run.prompt_mode_key.isEmpty() ? QString::fromLatin1(DEFAULT_PROMPT_MODE_KEY) : run.prompt_mode_key;
    mode.name = run.prompt_mode_name.isEmpty() ? QString::fromUtf8(DEFAULT_PROMPT_MODE_NAME) : run.prompt_mode_name;
    mode.title = run.title.isEmpty() ? mode.name : run.title;
    // Taking the first image needs a non-empty list, which the caller checks before it calls this.
    mode.thumbnail = run.thumbnail_image.isNull() ? run.images.constFirst().pixels() : run.thumbnail_image;
    return mode;
}

// First run: the settings (with what the job fixed), the account check and
// the prompt pack, fixed in the job. False: the purpose is gone (the user was told).
bool settleFirstRun(const PipelineRun& run, const RunMode& mode, Prepared& p)
{
    // Without a job, or without a stored setup in it, this stays null, and the settings and
    // prompts come from the sources below.
    const auto context = jobs::current();
    Json setup;
    if (context) {
        if (const std::optional<Json> job = jobs::store().get(context->id))
            setup = json::member(json::member(*job, "snapshots"), "setup");
    }
    p.settings = storage::effective_config(settings::load_config().with_fixed(json::member(setup, "config")));
    p.requireCandidate = run.require_storage_candidate && storage::storage_allowed();

    // The two sides of the choice differ in kind, so this is a copy whose life the reference
    // extends to the end of the function.
    const Json& setupInfo = run.capture_setup ? *run.capture_setup : Json();
    const Json& identity = json::member(setupInfo, "identity");
    // A setup without an identity is not checked. When there is one, any failure of the check
    // gives the same message, and it comes before a prompt is chosen.
    if (!identity.is_null()) {
        try {
            prompts::assert_identity(identity);
        } catch (const std::exception&) {
            throw Error(QStringLiteral("로그인 계정이 변경되었습니다. 창을 다시 열어 주세요."));
        }
    }

    // The setup stored in the job comes first, then the prompts the capture was opened with, then
    // a fresh load. A prompt edited in the meantime therefore does not change a run that has
    // already fixed its own.
    if (json::member(setup, "prompts").is_object())
        p.pack = json::member(setup, "prompts");
    else if (json::member(setupInfo, "prompts").is_object())
        p.pack = json::member(setupInfo, "prompts");
    else
        p.pack = load_prompts();

    // Stored before shaping, so the job holds the plain entries. A later attempt shapes them once;
    // entries stored after shaping would get the added texts twice.
    storeSetupSnapshot(p, mode.key);

    if (!p.pack.is_object() || !p.pack.contains(toStd(mode.key))) {
        toast(QStringLiteral("프롬프트 확인 필요"),
              QStringLiteral("선택한 용처가 삭제되거나 변경되었습니다. 문서 작성 목록에서 다시 선택하세요."), "long");
        return false;
    }
    // The entry is copied below, so shaping leaves the pack unchanged, and decideStorage can still
    // read the plain entry from it.
    const Json& stored = p.pack[toStd(mode.key)];
    p.entry = stored.is_object() ? stored : Json::object();
    p.processing = p.settings;
    return true;
}

// Retry: the settings and the prompt exactly as sent before, no new shaping.
void settleRetry(const PipelineRun& run, const RunMode& mode, Prepared& p)
{
    // Needs a snapshot to be present; the caller comes here only when there is one.
    const Json& snapshot = *run.task_snapshot;
    p.settings = storage::effective_config(settings::load_config().with_fixed(json::member(snapshot, "config")));
    p.processing = p.settings;
    p.requireCandidate = run.require_storage_candidate && storage::storage_allowed();
    p.entry = json::member(snapshot, "prompt").is_object() ? json::member(snapshot, "prompt") : Json::object();
    const Json& sources = json::member(p.entry, "grounding_sources");
    if (sources.is_array())
        p.grounding = sources;
    // A retry has no pack, so the purpose is read from the prompt that was sent.
    decideStorage(p, mode.key, p.entry);
    // The flag in the sent prompt outweighs today's decision. If the document log was on at the
    // first run and is off now, decideStorage says no, but the prompt still asks for storage, so
    // it is turned on again.
    if (json::truthy(json::member(p.entry, "document_storage_mode")) && !p.documentStorage) {
        p.documentStorage = true;
        p.processing = p.processing.with_save_specimen(true);
    }
}

// Runs the worker child once (stage prepare) with the settled prompt.
ai::WorkerAnswer runWorker(const PipelineRun& run, const RunMode& mode, Prepared& p)
{
    // The grounding sources travel with the prompt.
    if (!p.grounding.empty())
        p.entry["grounding_sources"] = p.grounding;

    QO_LOG_INFO(QStringLiteral("Using prompt mode: %1 (%2 image(s))").arg(mode.key).arg(run.images.size()));
    QO_LOG_INFO(QStringLiteral("Calling first-pass clipboard worker with %1 image(s)...").arg(run.images.size()));
    // Gets the processing copy, not p.settings, because the save_specimen decision made for this
    // run is in that copy alone.
    return task_worker(encodeImages(run.images), p.entry, p.processing, ai::SpecimenStage::Prepare,
                       worker_launch().call());
}

// An answer worth delivering, as read from the model's function call.
struct Deliverable {
    // When true, the function call is not read, so event and candidate stay empty and the save
    // works from the text.
    bool basicAuto = false;
    QString text;
    Json event;
    // Set when the first pass yields something that can be saved. Without it, the event's type
    // tells recordCandidateIssue and deliverOrReport why.
    std::optional<records::SpecimenResult> candidate;
};

// Sorts the answer. Returns the run's end when it is settled here (a routing
// notice delivered, a failure, a rejected opinion, a cut-off capture);
// otherwise fills `out` with what to deliver.
std::optional<bool> sortOutcome(const PipelineRun& run, const RunMode& mode, Prepared& p, const ai::WorkerAnswer& answer,
                                Deliverable& out)
{
    const QString& text = answer.text();

    // A purpose that does not fit the input answers with a fixed sentence.
    if (p.extractionPurpose) {
        const QMap<QString, QString>& notices = prompts::routing_notice_clipboard();
        // The whole trimmed answer has to equal a known sentence. One that only contains it goes
        // on as a normal answer.
        const QString trimmed = text.trimmed();
        if (notices.contains(trimmed))
            return deliver_routing_notice(trimmed, answer, p.settings, run.restore_window, run.document_retry_state);
    }

    // Log the outcome's shape (never its text).
    QO_LOG_INFO(QStringLiteral("First-pass worker result: status=%1 text_length=%2 function_call=%3 "
                               "function_calls=%4 diagnostics=%5")
                    .arg(answer.status())
                    .arg(jobs::code_point_count(text))
                    .arg(json::stringValue(answer.function_call(), "name"), jsonNames(answer.function_calls()),
                         QString::fromStdString(json::dumps(answer.diagnostics()))));
    const QString errorCode = answer.error_code().isEmpty() ? QStringLiteral("None") : answer.error_code();
    if (!answer.error().isEmpty())
        QO_LOG_WARNING(QStringLiteral("AI worker failed: request_id=%1 error_code=%2").arg(answer.request_id(), errorCode));
    // A missing exit code counts as 0 here, so the optional is dereferenced only when it holds a
    // value.
    if (answer.exit_code().value_or(0) != 0)
        QO_LOG_WARNING(QStringLiteral("AI worker exit code: %1").arg(*answer.exit_code()));

    // A failed run shows its notice and delivers nothing.
    if (!answer.ok()) {
        QO_LOG_WARNING(QStringLiteral("Extraction failed; result not delivered: request_id=%1 error_code=%2 delayed=%3")
                           .arg(answer.request_id(), errorCode,
                                answer.response_delayed() ? QStringLiteral("True") : QStringLiteral("False")));
        // The setting silences only the notice; the archive below is written either way.
        if (p.settings.show_notification()) {
            QString failure = ai::user_failure_text(answer.error());
            // A retry that never left, after a request of this job that may
            // have been processed: never say that nothing was processed.
            if (const auto context = jobs::current()) {
                const std::optional<Json> job = jobs::store().get(context->id);
                if (job && json::stringValue(*job, "status") == QLatin1String("unknown")) {
                    if (const std::optional<QString> words = relay::not_sent_words(answer.error_code(), true))
                        failure = *words;
                }
            }
            // The first non-empty text wins: the failure's own words, then the answer's text, then
            // a fixed sentence.
            QString message = !failure.isEmpty() ? failure
                              : !text.isEmpty()  ? text
                                                 : QString::fromUtf8(AI_EXTRACTION_FAILED);
            // The request id is added only when the message does not already contain it: "X" with
            // id r1 becomes "X (요청 r1)", while "X r1" stays as it is.
            if (!answer.request_id().isEmpty() && !message.contains(answer.request_id()))
                message += QStringLiteral(" (요청 ") + answer.request_id() + QLatin1Char(')');
            toast(answer.response_delayed() ? QStringLiteral("지연 요청 최종 실패") : QStringLiteral("AI 추출 실패"), message,
                  "long", answer.request_id());
        }
        archive(p.pages, p.entry, text, answer);
        return false;
    }

    // A medication opinion is only delivered with verified, grounded facts.
    if (mode.key == QLatin1String(NONCOVERED_MEDICATION_MODE_KEY)) {
        // The marker is looked for anywhere in the text and is tested before the sources, so an
        // opinion that carries it is rejected even when sources exist.
        if (text.contains(QLatin1String(NONCOVERED_REVIEW_MARKER))) {
            QO_LOG_WARNING(QStringLiteral("Non-covered medication opinion rejected: product or ingredient needs review"));
            toast(QStringLiteral("제품명·성분 확인 필요"),
                  QStringLiteral("정확한 제품 또는 공식 성분을 확인하지 못해 소견서를 복사·저장하지 않았습니다. D를 눌러 "
                                 "제품명을 수정해 주세요."),
                  "long");
            archive(p.pages, p.entry, text, answer);
            return false;
        }
        // Sources from the lookup or the stored prompt take precedence. The worker's are taken
        // only when there were none, and if neither gave one, the opinion is rejected below.
        const Json& workerSources = answer.grounding_sources();
        if (workerSources.is_array() && !workerSources.empty() && p.grounding.empty())
            p.grounding = workerSources;
        if (p.grounding.empty()) {
            QO_LOG_WARNING(QStringLiteral("Non-covered medication opinion rejected: no grounded web source returned"));
            toast(QStringLiteral("공식 성분 근거 확인 실패"),
                  QStringLiteral("검색 근거가 확인되지 않아 소견서를 복사·저장하지 않았습니다. D를 눌러 다시 시도하세요."),
                  "long");
            archive(p.pages, p.entry, text, answer);
            return false;
        }
        // Written back because runWorker sets this field only for sources known before the call;
        // those the worker returned would not reach the history and the save otherwise.
        p.entry["grounding_sources"] = p.grounding;
    }

    // Read the model's function call: a cut-off capture, the specimen candidate and its event.
    out.basicAuto = prompts::is_basic_auto(p.entry);
    out.text = text;
    // A basic Auto skips both the cut-off test and the specimen call.
    if (!out.basicAuto) {
        // Null means no sign of a cut-off capture was found. This runs before the candidate is
        // prepared, so an incomplete capture never gets as far as a save.
        const Json incomplete = detect_incomplete_capture(text, answer.function_call());
        if (!incomplete.is_null()) {
            QO_LOG_WARNING(QStringLiteral("Incomplete capture: signals=%1 missing_sections=%2 last_visible_row=%3")
                               .arg(QString::fromStdString(json::dumps(incomplete["signals"])),
                                    QString::fromStdString(json::dumps(incomplete["missing_sections"])),
                                    QString::fromStdString(json::dumps(incomplete["last_visible_row"]))));
            const QString warning = QString::fromUtf8(records::INCOMPLETE_CAPTURE_TEXT);
            ReviewIssue issue{QStringLiteral("incomplete_capture"), json::stringValue(incomplete, "detail"), warning,
                              std::nullopt, std::nullopt};
            // Registration number and test are copied only when they are strings. A number, or no
            // value, leaves the field unset in the review job.
            const Json& args = json::member(answer.function_call(), "args");
            if (json::member(args, "regnum").is_string())
                issue.regnum = json::stringValue(args, "regnum");
            if (json::member(args, "test").is_string())
                issue.test = json::stringValue(args, "test");
            recordIssue(issue, p.pages, p.processing, "Could not persist incomplete-capture review job; exception=");
            // The warning takes the place of the answer on the clipboard, so the partial text is
            // not pasted by mistake.
            putWarningOnClipboard(warning, p.settings, run.restore_window);
            toast(answer.response_delayed() ? QStringLiteral("늦게 도착한 결과 · 캡처 불완전")
                                 : QStringLiteral("⚠️ 캡처 불완전 - 재캡처 필요"),
                  toQ(incomplete["detail"].get<std::string>()), "long", answer.request_id());
            archive(p.pages, p.entry, text, answer);
            return false;
        }
        // May replace the text as well, so what is delivered can differ from the model's own
        // answer. That one stays available through answer.text().
        SpecimenFirstPass first = prepare_specimen_function_call(text, answer.function_call(), p.processing);
        out.text = first.text;
        out.event = first.event;
        out.candidate = std::move(first.candidate);
    }

    // A document draft is laid out for pasting.
    if (document_draft_modes().contains(mode.key))
        out.text = format_document_draft(out.text);
    // No value means the run is not settled: the caller goes on to deliverOrReport, and only at
    // this point is `out` completely filled.
    return std::nullopt;
}

// Why a candidate could not be saved: a review job for the answer.
void recordCandidateIssue(const Prepared& p, const Deliverable& d)
{
    const QString eventType = json::stringValue(d.event, "type");
    static const QMap<QString, QPair<QString, QString>> issueReasons = {
        {QStringLiteral("missing_registration"),
         {QStringLiteral("registration_missing"), QStringLiteral("등록번호를 확인할 수 없어 저장하지 않았습니다.")}},
        {QStringLiteral("registration_conflict"),
         {QStringLiteral("registration_mismatch"),
          QStringLiteral("서로 다른 환자 등록번호가 확인되어 저장하지 않았습니다.")}},
        {QStringLiteral("validation_error"),
         {QStringLiteral("candidate_invalid"), QStringLiteral("1차 저장 후보의 구조화 검증에 실패했습니다.")}},
        {QStringLiteral("save_error"), {QStringLiteral("candidate_error"), QString()}},
    };
    // Event types outside the table leave no review job. That includes the empty event of a basic
    // Auto.
    if (!issueReasons.contains(eventType))
        return;
    const auto& [code, fixedReason] = issueReasons.value(eventType);
    QString reason = fixedReason;
    // This is the one type without a fixed reason. The event's error text is used, and a general
    // sentence stands in when it is empty.
    if (eventType == QLatin1String("save_error")) {
        reason = json::stringValue(d.event, "error");
        if (reason.isEmpty())
            reason = QStringLiteral("저장 후보 처리 오류");
    }
    ReviewIssue issue{code, reason, d.text, std::nullopt, std::nullopt};
    if (json::member(d.event, "test").is_string())
        issue.test = json::stringValue(d.event, "test");
    recordIssue(issue, p.pages, p.processing, "Could not persist first-pass review job; exception=");
}

// Starts the patient-linked save after delivery. A value: whether a document
// run's candidate was saved (only asked when the run needs one).
std::optional<bool> startPatientSave(const Prepared& p, const Deliverable& d)
{
    // Stays empty unless the run waits for the save, so "not asked" can be told from "asked and
    // not saved".
    std::optional<bool> documentSaved;
    if (!storage::storage_allowed())
        return documentSaved;
    try {
        PipelineServices& services = pipeline_services();
        // A basic Auto never has a candidate, so with save_specimen off it falls through both
        // branches and nothing is started.
        if (d.basicAuto && p.processing.save_specimen()) {
            services.start_basic_auto_save(p.pages, p.entry, p.processing, d.text);
        } else if (d.candidate) {
            // Waiting is limited to document runs that need a stored candidate; for the others the
            // save's result is not used.
            const bool wait = p.requireCandidate && p.documentStorage;
            const std::optional<bool> saved =
                services.start_background_specimen_save(p.pages, p.entry, p.processing, *d.candidate, wait);
            if (wait)
                documentSaved = saved.value_or(false);
        }
    } catch (const std::exception& e) {
        // The answer has already been delivered, so the failure is reported and not thrown.
        // documentSaved stays empty, which deliverOrReport counts as not saved for a run that
        // needed it.
        QO_LOG_ERROR(QStringLiteral("Could not start background specimen save; exception=") + exceptionType(e));
        if (p.settings.show_notification())
            toast(QStringLiteral("검체 저장 확인 시작 실패"),
                  QStringLiteral("복사 결과는 유지됩니다. 저장만 시작하지 못했습니다."), "long");
    }
    return documentSaved;
}

// Delivers the sorted answer (or reports an empty one), starts the
// patient-linked save and decides a document run's result.
bool deliverOrReport(const PipelineRun& run, const RunMode& mode, const Prepared& p, const ai::WorkerAnswer& answer,
                     const Deliverable& d)
{
    // The notification title (late results say so), then the evaluation archive.
    QString resultTitle = notification_title_for_result(mode.title, d.event);
    if (answer.response_delayed())
        resultTitle = QString::fromUtf8(LATE_RESULT_PREFIX) + resultTitle;
    // Archives the model's own text, not the laid-out one in d.text. It stands before the empty
    // check, so an empty answer is archived too.
    archive(p.pages, p.entry, answer.text(), answer);

    // Also ahead of the empty check: a refused candidate gets its review job even when there is no
    // text to deliver.
    recordCandidateIssue(p, d);

    // An empty answer is a failure, not a delivery.
    if (d.text.trimmed().isEmpty()) {
        QO_LOG_WARNING(QStringLiteral("No text extracted from image(s)"));
        toast(QString::fromLatin1(identity::PRODUCT_NAME), QStringLiteral("AI 추출 결과가 비어 있습니다."), "short");
        return false;
    }

    // Deliver: clipboard, last result, records, history and the result notice.
    FirstPassDelivery delivery;
    // The delivery gets the text and title prepared for the user, together with the raw worker
    // answer and the sources, so what is shown and what the model returned stay apart.
    delivery.images = p.pages;
    delivery.text = d.text;
    delivery.title = resultTitle;
    delivery.entry = p.entry;
    delivery.modeKey = mode.key;
    delivery.modeName = mode.name;
    delivery.captureSource = run.capture_source;
    delivery.workerResult = answer;
    delivery.groundingSources = p.grounding;
    delivery.specimenEvent = d.event;
    delivery.requireStorageCandidate = p.requireCandidate;
    delivery.restoreWindow = run.restore_window;
    delivery.thumbnail = mode.thumbnail;
    delivery.settings = p.settings;
    deliver_first_pass(delivery);

    // The patient-linked save starts only after the answer was delivered.
    const std::optional<bool> documentSaved = startPatientSave(p, d);

    // A document run that needed a candidate succeeds only with one.
    if (!(p.requireCandidate && p.documentStorage))
        return true;
    // Having a candidate is not enough: the run succeeds only if the save reported true. No answer
    // from the service counts as false.
    if (d.candidate)
        return documentSaved.value_or(false);
    if (json::stringValue(d.event, "type") == QLatin1String("missing_registration")) {
        // The question comes after delivery, so the text is already with the user. Asking for a
        // retry gives false, declining gives true and accepts the document without a stored
        // candidate.
        const bool retryRequested = pipeline_services().ask_missing_registration_retry(mode.name);
        // Set whichever way the user answered, so the caller can tell that the question was put.
        if (run.document_retry_state)
            run.document_retry_state->prompted = true;
        QO_LOG_INFO(QStringLiteral("Missing-registration retry decision: retry_requested=%1 mode=%2")
                        .arg(retryRequested ? QStringLiteral("True") : QStringLiteral("False"), mode.key));
        return !retryRequested;
    }
    QO_LOG_INFO(QStringLiteral("Patient-linked document candidate missing; keeping capture session for supplementation"));
    return false;
}

} // namespace

bool process_images_through_ai_in_job(const PipelineRun& run)
{
    // Nothing to read: no job work, no request.
    if (run.images.isEmpty()) {
        // This test has to come before runMode, which takes the first image for the thumbnail
        // without checking.
        QO_LOG_WARNING(QStringLiteral("process_images_through_ai_in_job called with no images"));
        return false;
    }
    const RunMode mode = runMode(run);

    // Settle storage and the prompt: a first run shapes it for the mode, a
    // retry sends it exactly as before.
    Prepared p;
    p.pages = pixels_of(run.images);
    // Shaping starts only when settling succeeded, since it needs the entry and settings filled
    // there. Whichever of the two returns false has already shown its notice.
    if (!run.task_snapshot) {
        if (!settleFirstRun(run, mode, p) || !shapeFirstRun(p, mode.key, mode.name, run.document_context))
            return false;
    } else {
        settleRetry(run, mode, p);
    }

    const ai::WorkerAnswer answer = runWorker(run, mode, p);

    Deliverable deliverable;
    // A value means the answer was settled during sorting, whether as success or failure. Going on
    // would deliver a rejected answer or deliver a notice twice.
    if (const std::optional<bool> ended = sortOutcome(run, mode, p, answer, deliverable))
        return *ended;
    return deliverOrReport(run, mode, p, answer, deliverable);
}

} // namespace qo::capture
