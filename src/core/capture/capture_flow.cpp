#include "core/capture/capture_flow.h"

#include "core/capture/ai_pipeline.h"
#include "core/capture/capture_screen_area.h"
#include "core/hotkeys/action_threads.h"
#include "core/jobs/history_metadata.h"
#include "core/jobs/task_store.h"
#include "core/prompts/auto_composition.h"
#include "core/prompts/prompt_profiles.h"
#include "core/prompts/store_binding.h"
#include "platform/platform.h"
#include "utils/background_tasks.h"
#include "utils/clipboard_text.h"
#include "utils/fatal_log.h"
#include "utils/hotkey_display.h"
#include "utils/logging.h"
#include "utils/notifications.h"
#include "utils/settings.h"
#include "utils/storage_policy.h"
#include "utils/window_memory.h"

#include <exception>
#include <future>
#include <system_error>

namespace qo::capture {

namespace {

std::mutex g_hooksMutex;
CaptureFlowHooks g_hooks;

std::mutex g_rectMutex;
std::optional<CaptureRect> g_lastCaptureRect;

QString textOf(const Json& object, const char* key)
{
    if (!object.is_object())
        return {};
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? toQ(it->get<std::string>()) : QString();
}

QString pyBool(bool value) { return value ? QStringLiteral("True") : QStringLiteral("False"); }

CaptureAnswer defaultCaptureScreen(const QString& name, const QString& key) { return capture_screen_area(name, key); }

bool defaultStartThread(const QString& name, std::function<void()> work)
{
    return hotkeys::action_threads().start(name, std::move(work));
}

void defaultReleaseSlot()
{
    CaptureState& state = capture_state();
    std::lock_guard lock(state.buffer_lock);
    if (state.captures_in_flight > 0)
        --state.captures_in_flight;
}

CaptureFlowHooks withDefaults(CaptureFlowHooks hooks)
{
    if (!hooks.capture_screen)
        hooks.capture_screen = &defaultCaptureScreen;
    if (!hooks.start_thread)
        hooks.start_thread = &defaultStartThread;
    if (!hooks.release_capture_slot)
        hooks.release_capture_slot = &defaultReleaseSlot;
    return hooks;
}

void logFailureByType(const char* what, const QString& type)
{
    QO_LOG_ERROR(QString::fromLatin1(what) + type);
    QO_LOG_ERROR(QStringLiteral("Exception type: ") + type);
    QO_LOG_ERROR(QStringLiteral("Exception details omitted (capture content may be inside)"));
}

// The batch's part of one capture (the image joins the buffer).
void bufferBatchImage(const CaptureAnswer& answer, const CaptureFlowHooks& hooks)
{
    CaptureState& state = capture_state();
    bool dropped = false;
    bool endPending = false;
    int count = 0;
    {
        std::lock_guard lock(state.buffer_lock);
        if (!state.multi_mode_active) {
            dropped = true;
        } else {
            state.capture_buffer.append(answer.image);
            count = static_cast<int>(state.capture_buffer.size());
            endPending = state.multi_end_pending;
        }
    }
    if (dropped) {
        QO_LOG_WARNING(QStringLiteral("Multi-capture already ended; captured image dropped"));
        notifications::show_simple_toast(
            QStringLiteral("캡처 유실"),
            QStringLiteral("다중 캡처가 이미 종료되어 방금 캡처는 버려졌습니다. 다시 캡처하세요."));
        return;
    }
    QO_LOG_INFO(QStringLiteral("Multi-capture: buffered image #%1").arg(count));
    if (hooks.refresh_tray)
        hooks.refresh_tray();
    if (endPending)
        return; // the batch goes out when the last open overlay gives back its slot
    if (hooks.rearm_multi_timer)
        hooks.rearm_multi_timer();
    if (hooks.show_badge && hooks.show_badge(count, answer.rect))
        return;
    QString hotkey = hooks.multi_toggle_hotkey ? hooks.multi_toggle_hotkey() : QString();
    if (hotkey.isEmpty())
        hotkey = QString::fromLatin1(DEFAULT_MULTI_TOGGLE_HOTKEY);
    notifications::show_simple_toast(QString::fromUtf8(MULTI_CAPTURE_NAME),
                                      QStringLiteral("%1장 누적됨 — %2 로 종료/전송")
                                          .arg(count)
                                          .arg(hotkey_display::display_hotkey(hotkey)));
}

} // namespace

CaptureState& capture_state()
{
    static CaptureState state;
    return state;
}

std::optional<CaptureRect> last_capture_rect()
{
    std::lock_guard lock(g_rectMutex);
    return g_lastCaptureRect;
}

void install_capture_flow_hooks(CaptureFlowHooks hooks)
{
    std::lock_guard lock(g_hooksMutex);
    g_hooks = std::move(hooks);
}

CaptureFlowHooks capture_flow_hooks()
{
    std::lock_guard lock(g_hooksMutex);
    return withDefaults(g_hooks);
}

void trigger_capture_async()
{
    const std::optional<platform::WindowSnapshot> restoreWindow =
        window_memory::remember_foreground_window(QStringLiteral("capture hotkey"));
    QO_LOG_INFO(QStringLiteral("Capture hotkey pressed."));

    CaptureState& state = capture_state();
    bool documentActive = false;
    {
        std::lock_guard lock(state.document_capture_lock);
        documentActive = state.document_capture_active;
    }
    const CaptureFlowHooks hooks = capture_flow_hooks();
    bool started = false;
    if (documentActive && hooks.capture_document_page) {
        const auto addPage = hooks.capture_document_page;
        started = hooks.start_thread(QStringLiteral("QuillorbitDocumentPage"),
                                     [addPage, restoreWindow] { addPage(restoreWindow); });
    } else {
        started = hooks.start_thread(QStringLiteral("QuillorbitCapture"),
                                     [restoreWindow] { on_hotkey_triggered(restoreWindow); });
    }
    if (!started)
        QO_LOG_WARNING(QStringLiteral("Capture thread could not be started"));
}

bool on_hotkey_triggered(const std::optional<platform::WindowSnapshot>& restore_window)
{
    const hub_jobs::JobCount running(QString::fromUtf8(CAPTURE_JOB_LABEL));
    CaptureState& state = capture_state();
    const CaptureFlowHooks hooks = capture_flow_hooks();

    // A batch keeps the Auto it was started with.
    Json batchAuto;
    {
        std::lock_guard lock(state.buffer_lock);
        if (state.multi_mode_active && state.multi_auto_snapshot.is_object())
            batchAuto = state.multi_auto_snapshot; // a deep copy
    }
    QString modeKey = QString::fromLatin1(_PROMPT_MODE_KEY);
    QString modeName = QString::fromUtf8(_PROMPT_MODE_NAME);
    const bool resolveLater = !batchAuto.is_object();
    if (!resolveLater) {
        modeKey = textOf(batchAuto, "key");
        modeName = textOf(batchAuto, "name");
    }

    // A batch capture holds a slot, so the batch cannot end under it.
    bool multiActive = false;
    bool endPending = false;
    bool holdsSlot = false;
    {
        std::lock_guard lock(state.buffer_lock);
        multiActive = state.multi_mode_active;
        endPending = state.multi_end_pending;
        if (multiActive && !endPending) {
            ++state.captures_in_flight;
            holdsSlot = true;
        }
    }

    // While a batch is ending, no new capture starts.
    if (multiActive && endPending) {
        QO_LOG_INFO(QStringLiteral("Capture ignored: multi-capture end is pending"));
        notifications::show_simple_toast(QStringLiteral("다중 캡처 종료 중"),
                                          QStringLiteral("종료 처리 중이라 이번 캡처는 시작하지 않았습니다."));
        return true;
    }

    bool result = true;
    try {
        // The press in the log and the crash journal.
        QO_LOG_INFO(QStringLiteral("Hotkey triggered: multi_active=%1 mode=%2").arg(pyBool(multiActive), modeKey));
        fatal::write_fatal_log_marker(QStringLiteral("Hotkey triggered. multi_active=") + pyBool(multiActive));

        // While the user selects, the first pass's worker child starts, so
        // that its own start is over when the request is ready. A batch
        // sends later, all at once, and starts its own.
        // The member token for the Auto to pin is read then too: the
        // credential store answers slowly, and nobody signs in or out while
        // the overlay covers the screen.
        std::optional<ai::WorkerHeadStart> headStart;
        std::optional<std::optional<QString>> tokenAhead;
        const WhileSelecting whileSelecting([&headStart, &tokenAhead, multiActive, resolveLater] {
            if (multiActive)
                return;
            ai::WorkerCall call;
            call.executable = pipeline_services().worker_executable;
            headStart.emplace(ai::SpecimenStage::Prepare, 1, storage::effective_config(settings::load_config_tree()), call);
            if (resolveLater)
                tokenAhead = prompts::account_source().member_token();
        });

        // The overlay child: the region, a cancel or an error. A single
        // capture decodes the image beside reading the Auto to pin.
        std::optional<DeferImageDecode> deferDecode;
        if (!multiActive)
            deferDecode.emplace();
        CaptureAnswer answer =
            multiActive ? hooks.capture_screen(QString::fromUtf8(MULTI_CAPTURE_NAME), QString::fromLatin1(MULTI_CAPTURE_KEY))
                        : hooks.capture_screen(modeName, modeKey);
        deferDecode.reset();
        std::optional<Json> autoRead;
        std::exception_ptr autoReadFailure;
        if (answer.decodeLater) {
            std::future<QImage> decoding;
            try {
                decoding = std::async(std::launch::async, decode_answer_image, answer.imageBase64);
            } catch (const std::system_error&) {
                // No thread to spare: decoded below, in turn.
            }
            if (resolveLater && !multiActive) {
                try {
                    std::optional<prompts::MemberTokenAhead> ahead;
                    if (tokenAhead)
                        ahead.emplace(*tokenAhead);
                    autoRead = capture_auto_setup();
                } catch (...) {
                    autoReadFailure = std::current_exception();
                }
            }
            settle_deferred_answer(answer, decoding.valid() ? decoding.get() : decode_answer_image(answer.imageBase64));
        }

        // Remember the region for the next overlay.
        if (answer.rect) {
            std::lock_guard lock(g_rectMutex);
            g_lastCaptureRect = answer.rect;
        }

        // A cancel or an error ends here: no job, no request.
        if (!answer.hasImage()) {
            if (answer.error) {
                QO_LOG_WARNING(QStringLiteral("Capture failed: ") + *answer.error);
                if (platform::current().screenCaptureNeedsPermission())
                    notifications::show_simple_toast(QStringLiteral("캡처 시작 실패"), *answer.error);
            } else {
                QO_LOG_INFO(QStringLiteral("Capture cancelled by user"));
            }
        } else if (multiActive) {
            // A batch keeps the image for its one request.
            bufferBatchImage(answer, hooks);
        } else {
            // Pin the Auto only now that a region was chosen.
            std::optional<Json> setup;
            if (resolveLater) {
                // Read beside the decode above when the overlay's image came undecoded.
                std::function<Json()> readAlready;
                if (autoRead || autoReadFailure) {
                    readAlready = [&autoRead, &autoReadFailure] {
                        if (autoReadFailure)
                            std::rethrow_exception(autoReadFailure);
                        return *autoRead;
                    };
                }
                setup = resolve_capture_auto(readAlready);
                if (!setup) {
                    result = false;
                } else {
                    modeKey = textOf(*setup, "key");
                    modeName = textOf(*setup, "name");
                }
            } else {
                setup = batchAuto;
            }
            if (result) {
                // One run of the AI pipeline.
                QO_LOG_INFO(QStringLiteral("Image captured successfully. Starting AI processing..."));
                PipelineRun run;
                run.images = {answer.image};
                if (!answer.imageBase64.isEmpty())
                    run.encoded_images = {answer.imageBase64};
                run.thumbnail_image = answer.image;
                run.title = modeName;
                run.restore_window = restore_window;
                run.prompt_mode_key = modeKey;
                run.prompt_mode_name = modeName;
                run.capture_setup = setup;
                process_images_through_ai(run);
            }
        }
    } catch (const std::exception& e) {
        // Only the type: a message may quote captured content.
        logFailureByType("Error during capture/processing; exception=", background::exception_type(e));
    } catch (...) {
        logFailureByType("Error during capture/processing; exception=", QStringLiteral("unknown"));
    }

    // Give the batch slot back.
    if (holdsSlot) {
        try {
            hooks.release_capture_slot();
        } catch (const std::exception& e) {
            QO_LOG_ERROR(QStringLiteral("Could not release the capture slot; exception=") +
                         background::exception_type(e));
        }
    }
    return result;
}

Json capture_auto_setup() { return prompts::capture_auto_setup(); }

std::optional<Json> resolve_capture_auto(const std::function<Json()>& read)
{
    Json snapshot;
    try {
        snapshot = read ? read() : capture_auto_setup();
    } catch (const prompts::PromptStoreError& e) {
        QO_LOG_ERROR(QStringLiteral("Could not read saved prompts for capture; exception=") +
                     background::exception_type(e));
        notifications::show_simple_toast(QStringLiteral("Auto 선택 확인"),
                                          QStringLiteral("저장된 프롬프트를 읽지 못했습니다. 잠시 후 다시 캡처하세요."),
                                          QStringLiteral("long"));
        return std::nullopt;
    } catch (const InvalidValueError& e) {
        notifications::show_simple_toast(QStringLiteral("Auto 선택 확인"), e.message(), QStringLiteral("long"));
        return std::nullopt;
    } catch (const OsError& e) {
        notifications::show_simple_toast(QStringLiteral("Auto 선택 확인"), e.message(), QStringLiteral("long"));
        return std::nullopt;
    }
    if (!snapshot.is_object() || !snapshot.contains("prompts")) {
        notifications::show_simple_toast(QStringLiteral("Auto 선택 확인"),
                                          QStringLiteral("저장된 프롬프트를 읽지 못했습니다. 잠시 후 다시 캡처하세요."),
                                          QStringLiteral("long"));
        return std::nullopt;
    }
    const Json fallback = snapshot.value("fallback", Json());
    if (fallback.is_object())
        notifications::show_simple_toast(QStringLiteral("기본 Auto로 처리"), prompts::fallback_message(fallback),
                                         QStringLiteral("long"));
    return snapshot;
}

void submit_multi_buffer(const QList<QImage>& images, const std::optional<platform::WindowSnapshot>& restore_window,
                          const Json& auto_snapshot)
{
    const CaptureFlowHooks hooks = capture_flow_hooks();
    bool ok = false;
    try {
        PipelineRun run;
        run.images = images;
        run.thumbnail_image = images.isEmpty() ? QImage() : images.constFirst();
        run.title = QStringLiteral("다중 캡처 (%1장)").arg(images.size());
        run.restore_window = restore_window;
        run.capture_source = QStringLiteral("multi");
        if (auto_snapshot.is_object()) {
            run.prompt_mode_key = textOf(auto_snapshot, "key");
            run.prompt_mode_name = textOf(auto_snapshot, "name");
            run.capture_setup = auto_snapshot;
        }
        ok = process_images_through_ai(run);
    } catch (const std::exception& e) {
        QO_LOG_ERROR(QStringLiteral("Error submitting multi-capture buffer; exception=") +
                     background::exception_type(e));
    }
    if (!ok && hooks.refresh_tray)
        hooks.refresh_tray();
}

QString specimen_routing_for(const Json& prompt_config, const Json& prompts)
{
    // A compiled Auto always has the field; an empty one (no routing rule of
    // its modules applied) carries no rules of its own, so the shared rules
    // apply rather than a first pass offered the save tool without them.
    if (prompts::auto_keys(prompt_config).has_value()) {
        const QString own = textOf(prompt_config, "specimen_routing");
        if (!own.trimmed().isEmpty())
            return own;
    }
    const QString top = textOf(prompts, "specimen_routing");
    if (top.isEmpty())
        return {};
    return prompts::only_for(top, std::nullopt);
}

bool deliver_routing_notice(const QString& message, const Json& result, const Json& config,
                             const std::optional<platform::WindowSnapshot>& restore_window,
                             Json* document_retry_state)
{
    const QString notice = prompts::routing_notice_clipboard().value(message, message);
    const QString requestId = textOf(result, "request_id");
    const Json diagnostics = result.is_object() ? result.value("diagnostics", Json()) : Json();
    try {
        const std::optional<double> seconds =
            jobs::response_seconds(diagnostics.is_object() ? diagnostics.value("response_seconds", Json()) : Json());
        Json changes = Json::object();
        changes["text"] = toStd(notice);
        changes["response_seconds"] = seconds ? Json(*seconds) : Json();
        jobs::note(changes);
    } catch (const std::exception& e) {
        QO_LOG_ERROR(QStringLiteral("Routing notice not recorded on the job; exception=") +
                     background::exception_type(e));
    }
    QO_LOG_INFO(QStringLiteral("Routing notice delivered instead of a result: request_id=%1").arg(requestId));
    bool copyFailed = false;
    try {
        clipboard_text::copy_text_to_clipboard(notice);
        const settings::Settings typed = settings::parse(config);
        clipboard_text::save_last_clipboard_text(notice, typed);
        window_memory::schedule_remote_clipboard_sync(typed, restore_window);
    } catch (const std::exception& e) {
        copyFailed = true;
        QO_LOG_ERROR(QStringLiteral("Routing notice copy failed; exception=") + background::exception_type(e));
    }
    if (document_retry_state) {
        if (!document_retry_state->is_object())
            *document_retry_state = Json::object();
        (*document_retry_state)["routing_notice"] = true;
    }
    notifications::show_simple_toast(QStringLiteral("용처 확인"),
                                      message + (copyFailed ? QStringLiteral(" 클립보드 복사에 실패했습니다.")
                                                            : QStringLiteral(" 안내 문구를 클립보드에 복사했습니다.")),
                                      QStringLiteral("long"), requestId);
    return true;
}

} // namespace qo::capture
