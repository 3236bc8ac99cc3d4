#include "core/capture/capture_flow.h"

#include "core/capture/ai_pipeline.h"
#include "core/capture/capture_auto.h"
#include "core/capture/capture_host.h"
#include "core/capture/capture_screen_area.h"
#include "core/capture/multi_capture.h"
#include "core/capture/overlay_child.h"
#include "core/prompts/prompt_profiles.h"
#include "core/prompts/store_binding.h"
#include "utils/background_tasks.h"
#include "utils/fatal_log.h"
#include "utils/hotkey_display.h"
#include "utils/logging.h"
#include "utils/notifications.h"
#include "utils/settings.h"
#include "utils/storage_policy.h"
#include "utils/window_memory.h"

#include <atomic>
#include <exception>
#include <future>
#include <system_error>

namespace qo::capture {

namespace {

// One overlay on the screen at a time: a press while one is open (a held
// hotkey, a burst of capture links) adds nothing; the open one takes the
// selection.
std::atomic<bool> g_overlayOpen{false};

class OverlayTurn {
public:
    OverlayTurn() : m_held(!g_overlayOpen.exchange(true)) {}
    ~OverlayTurn() { release(); }
    OverlayTurn(const OverlayTurn&) = delete;
    OverlayTurn& operator=(const OverlayTurn&) = delete;
    bool held() const { return m_held; }
    void release()
    {
        if (m_held)
            g_overlayOpen.store(false);
        m_held = false;
    }

private:
    bool m_held;
};

QString textOf(const Json& object, const char* key)
{
    if (!object.is_object())
        return {};
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? toQ(it->get<std::string>()) : QString();
}

QString pyBool(bool value) { return value ? QStringLiteral("True") : QStringLiteral("False"); }

void logFailureByType(const char* what, const QString& type)
{
    QO_LOG_ERROR(QString::fromLatin1(what) + type);
    QO_LOG_ERROR(QStringLiteral("Exception type: ") + type);
    QO_LOG_ERROR(QStringLiteral("Exception details omitted (capture content may be inside)"));
}

// One press of the capture key, as its stages share it. The host and the
// batch mode are the ones in place when the key was pressed.
struct Press {
    CaptureHost& host;
    MultiCaptureMode* mode = nullptr;
    Json batchAuto{}; // the Auto the batch was started with, or null
    QString modeKey = QString::fromLatin1(DEFAULT_PROMPT_MODE_KEY);
    QString modeName = QString::fromUtf8(DEFAULT_PROMPT_MODE_NAME);
    bool multiActive = false;
    bool endPending = false;
    bool holdsSlot = false;

    // A single capture pins its Auto once the region is chosen.
    bool resolveLater() const { return !batchAuto.is_object(); }
};

// What the overlay stage hands on: the answer, and the Auto read beside its
// image's decode (when the image came undecoded).
struct Selection {
    CaptureAnswer answer;
    std::optional<Json> autoRead;
    std::exception_ptr autoReadFailure;
};

// Reads the batch state; a batch capture takes a slot, so the batch cannot
// end under it.
void beginPress(Press& press)
{
    CaptureState& state = capture_state();
    // A batch keeps the Auto it was started with.
    {
        std::lock_guard lock(state.buffer_lock);
        if (state.multi_mode_active && state.multi_auto_snapshot.is_object())
            press.batchAuto = state.multi_auto_snapshot; // a deep copy
    }
    if (!press.resolveLater()) {
        press.modeKey = textOf(press.batchAuto, "key");
        press.modeName = textOf(press.batchAuto, "name");
    }
    {
        std::lock_guard lock(state.buffer_lock);
        press.multiActive = state.multi_mode_active;
        press.endPending = state.multi_end_pending;
        if (press.multiActive && !press.endPending) {
            ++state.captures_in_flight;
            press.holdsSlot = true;
        }
    }
}

// The overlay child: the region, a cancel or an error. A single capture
// decodes the image beside reading the Auto to pin. `headStart` is the
// caller's, so that the pipeline on this thread can take the child.
Selection selectRegion(const Press& press, std::optional<ai::WorkerHeadStart>& headStart)
{
    // While the user selects, the first pass's worker child starts, so
    // that its own start is over when the request is ready. A batch
    // sends later, all at once, and starts its own.
    // The member token for the Auto to pin is read then too: the
    // credential store answers slowly, and nobody signs in or out while
    // the overlay covers the screen.
    std::optional<std::optional<QString>> tokenAhead;
    const bool multiActive = press.multiActive;
    const bool resolveLater = press.resolveLater();
    const WhileSelecting whileSelecting([&headStart, &tokenAhead, multiActive, resolveLater] {
        if (multiActive)
            return;
        ai::WorkerCall call;
        call.executable = worker_launch().executable;
        headStart.emplace(ai::SpecimenStage::Prepare, 1, storage::effective_config(settings::load_config()), call);
        if (resolveLater)
            tokenAhead = prompts::account_source().member_token();
    });

    Selection selection;
    CaptureAnswer& answer = selection.answer;
    std::optional<DeferImageDecode> deferDecode;
    if (!multiActive)
        deferDecode.emplace();
    answer = multiActive ? press.host.capture_screen(QString::fromUtf8(MULTI_CAPTURE_NAME),
                                                     QString::fromLatin1(MULTI_CAPTURE_KEY))
                         : press.host.capture_screen(press.modeName, press.modeKey);
    deferDecode.reset();
    if (answer.decodeLater) {
        std::future<void> decoding;
        try {
            decoding = std::async(std::launch::async, [image = answer.image] { image.pixels(); });
        } catch (const std::system_error&) {
            // No thread to spare: decoded below, in turn.
        }
        if (resolveLater && !multiActive) {
            try {
                std::optional<prompts::MemberTokenAhead> ahead;
                if (tokenAhead)
                    ahead.emplace(*tokenAhead);
                selection.autoRead = capture_auto_setup();
            } catch (...) {
                selection.autoReadFailure = std::current_exception();
            }
        }
        if (decoding.valid())
            decoding.get();
        settle_deferred_answer(answer);
    }

    // Remember the region for the next overlay.
    if (answer.rect)
        remember_capture_rect(*answer.rect);
    return selection;
}

// A cancel or an error ends here: no job, no request.
void reportNoImage(const CaptureAnswer& answer)
{
    if (answer.error) {
        QO_LOG_WARNING(QStringLiteral("Capture failed: ") + *answer.error);
        notify_capture_failure(*answer.error);
    } else {
        QO_LOG_INFO(QStringLiteral("Capture cancelled by user"));
    }
}

// The batch's part of one capture (the image joins the buffer).
void bufferBatchImage(const CaptureAnswer& answer, const Press& press)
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
            state.capture_buffer.append(answer.image.pixels());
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
    press.host.refresh_tray();
    if (endPending)
        return; // the batch goes out when the last open overlay gives back its slot
    if (press.mode) {
        press.mode->arm_multi_timeout();
        if (press.mode->show_add_badge(count, answer.rect))
            return;
    }
    QString hotkey = press.host.multi_toggle_hotkey();
    if (hotkey.isEmpty())
        hotkey = settings::key_info(settings::Key::MultiToggle).fallback.toString();
    notifications::show_simple_toast(QString::fromUtf8(MULTI_CAPTURE_NAME),
                                      QStringLiteral("%1장 누적됨 — %2 로 종료/전송")
                                          .arg(count)
                                          .arg(hotkey_display::display_hotkey(hotkey)));
}

// Pins the Auto only now that a region was chosen: the batch's, or the one
// read beside the decode, or one read now. Nothing after telling the user why.
std::optional<Json> pinAuto(Press& press, const Selection& selection)
{
    if (!press.resolveLater())
        return press.batchAuto;
    std::function<Json()> readAlready;
    if (selection.autoRead || selection.autoReadFailure) {
        readAlready = [&selection] {
            if (selection.autoReadFailure)
                std::rethrow_exception(selection.autoReadFailure);
            return *selection.autoRead;
        };
    }
    std::optional<Json> setup = resolve_capture_auto(readAlready);
    if (setup) {
        press.modeKey = textOf(*setup, "key");
        press.modeName = textOf(*setup, "name");
    }
    return setup;
}

// One run of the AI pipeline.
void startPipeline(const Press& press, const CaptureAnswer& answer, const std::optional<Json>& setup,
                   const std::optional<platform::WindowSnapshot>& restore_window)
{
    QO_LOG_INFO(QStringLiteral("Image captured successfully. Starting AI processing..."));
    PipelineRun run;
    // The job keeps the overlay's own PNG, and the request sends it.
    run.images = {answer.image};
    run.thumbnail_image = answer.image.pixels();
    run.title = press.modeName;
    run.restore_window = restore_window;
    run.prompt_mode_key = press.modeKey;
    run.prompt_mode_name = press.modeName;
    run.capture_setup = setup;
    process_images_through_ai(run);
}

// Gives the batch slot back: to the mode, which sends a pending batch after
// the last one, else only the count goes down.
void releaseSlot(const Press& press)
{
    if (press.mode) {
        press.mode->release_capture_slot();
        return;
    }
    CaptureState& state = capture_state();
    std::lock_guard lock(state.buffer_lock);
    if (state.captures_in_flight > 0)
        --state.captures_in_flight;
}

} // namespace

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
    CaptureHost& host = capture_host();
    bool started = false;
    if (documentActive && host.takes_document_pages()) {
        started = host.start_thread(QStringLiteral("QuillorbitDocumentPage"),
                                    [&host, restoreWindow] { host.capture_document_page(restoreWindow); });
    } else {
        started = host.start_thread(QStringLiteral("QuillorbitCapture"),
                                    [restoreWindow] { on_hotkey_triggered(restoreWindow); });
    }
    if (!started) {
        QO_LOG_WARNING(QStringLiteral("Capture thread could not be started"));
        notify_capture_failure(QString());
    }
}

bool on_hotkey_triggered(const std::optional<platform::WindowSnapshot>& restore_window)
{
    const hub_jobs::JobCount running(QString::fromUtf8(CAPTURE_JOB_LABEL));
    Press press{capture_host(), multi_capture_mode()};
    beginPress(press);

    // While a batch is ending, no new capture starts.
    if (press.multiActive && press.endPending) {
        QO_LOG_INFO(QStringLiteral("Capture ignored: multi-capture end is pending"));
        notifications::show_simple_toast(QStringLiteral("다중 캡처 종료 중"),
                                          QStringLiteral("종료 처리 중이라 이번 캡처는 시작하지 않았습니다."));
        return true;
    }

    OverlayTurn overlay;
    if (!overlay.held()) {
        QO_LOG_INFO(QStringLiteral("Capture ignored: the capture overlay is already open"));
        try {
            if (press.holdsSlot)
                releaseSlot(press);
        } catch (const std::exception& e) {
            QO_LOG_ERROR(QStringLiteral("Could not release the capture slot; exception=") +
                         background::exception_type(e));
        }
        return true;
    }

    bool result = true;
    bool selected = false;
    try {
        // The press in the log and the crash journal.
        QO_LOG_INFO(
            QStringLiteral("Hotkey triggered: multi_active=%1 mode=%2").arg(pyBool(press.multiActive), press.modeKey));
        fatal::write_fatal_log_marker(QStringLiteral("Hotkey triggered. multi_active=") + pyBool(press.multiActive));

        // The head-started worker child lives until the pipeline took it.
        std::optional<ai::WorkerHeadStart> headStart;
        const Selection selection = selectRegion(press, headStart);
        selected = true;
        overlay.release();
        if (!selection.answer.hasImage()) {
            reportNoImage(selection.answer);
        } else if (press.multiActive) {
            // A batch keeps the image for its one request.
            bufferBatchImage(selection.answer, press);
        } else if (const std::optional<Json> setup = pinAuto(press, selection)) {
            startPipeline(press, selection.answer, setup, restore_window);
        } else {
            result = false;
        }
    } catch (const std::exception& e) {
        // Only the type: a message may quote captured content.
        logFailureByType("Error during capture/processing; exception=", background::exception_type(e));
        if (!selected)
            notify_capture_failure(QString());
    } catch (...) {
        logFailureByType("Error during capture/processing; exception=", QStringLiteral("unknown"));
        if (!selected)
            notify_capture_failure(QString());
    }

    if (press.holdsSlot) {
        try {
            releaseSlot(press);
        } catch (const std::exception& e) {
            QO_LOG_ERROR(QStringLiteral("Could not release the capture slot; exception=") +
                         background::exception_type(e));
        }
    }
    return result;
}

void toggle_multi_mode()
{
    MultiCaptureMode* mode = multi_capture_mode();
    if (!mode)
        return;
    const std::optional<BatchStart> started = mode->toggle_multi_mode();
    if (!started)
        return;
    if (!capture_host().start_thread(QStringLiteral("QuillorbitMultiCapture"),
                                     [window = started->restore_window] { on_hotkey_triggered(window); })) {
        QO_LOG_WARNING(QStringLiteral("First multi-capture could not be started"));
        notify_capture_failure(QString());
    }
}

} // namespace qo::capture
