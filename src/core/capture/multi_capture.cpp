/*
 * Keeps the multi-capture batch: a toggle opens it, captures fill a shared buffer, and a second
 * toggle sends the images as one run or waits for captures still open. Buffer, flags and
 * open-capture count live in CaptureState under buffer_lock; the two timers have their own mutex.
 * Methods decide under the lock and act after releasing it, so notices, tray and host calls run
 * without it. Whoever clears multi_mode_active first ends the batch, which lets the toggle, the
 * last returning capture and both timers compete without sending it twice.
 */
#include "core/capture/multi_capture.h"

#include "utils/background_tasks.h"
#include "utils/logging.h"
#include "utils/notifications.h"

#include <atomic>

namespace qo::capture {

namespace {

// A plain pointer without ownership: the mode installed here must take itself out before it is
// gone, which its destructor does.
std::atomic<MultiCaptureMode*> g_mode{nullptr};

const QString kTitle = QString::fromUtf8(MULTI_CAPTURE_NAME);

// The inactivity period as said: "5분간", "1분 30초간", "45초간".
QString periodWords(int seconds)
{
    const int minutes = seconds / 60;
    const int rest = seconds % 60;
    if (minutes > 0 && rest > 0)
        return QStringLiteral("%1분 %2초간").arg(minutes).arg(rest);
    if (minutes > 0)
        return QStringLiteral("%1분간").arg(minutes);
    return QStringLiteral("%1초간").arg(rest);
}

} // namespace

MultiCaptureMode* multi_capture_mode() { return g_mode.load(); }
void install_multi_capture_mode(MultiCaptureMode* mode) { g_mode.store(mode); }

// State and timers are kept as references, so both must outlive this object; the destructor still
// cancels through the timers.
MultiCaptureMode::MultiCaptureMode(CaptureState& state, OneShotTimers& timers, int timeoutSeconds)
    : m_state(state)
    , m_timers(timers)
    , m_timeoutSeconds(timeoutSeconds)
{
}

MultiCaptureMode::~MultiCaptureMode()
{
    shutdown();
    MultiCaptureMode* self = this;
    // Clears the global pointer only if it still points to this object, so a mode installed later
    // stays. The exchange writes to its first argument on a mismatch, hence the local copy.
    g_mode.compare_exchange_strong(self, nullptr);
}

void MultiCaptureMode::notify(const QString& title, const QString& message)
{
    notifications::show_simple_toast(title, message, QStringLiteral("short"));
}

void MultiCaptureMode::refreshTray() { capture_host().refresh_tray(); }

// Returns a value only when this call opened a batch; a refusal, a postponed end and a completed
// end all give nullopt.
std::optional<BatchStart> MultiCaptureMode::toggle_multi_mode()
{
    // A document collection and a batch never run together.
    if (const std::optional<DocumentCollection> document = capture_host().document_collection()) {
        const QString name = document->name.trimmed().isEmpty() ? QStringLiteral("문서 작성") : document->name;
        QO_LOG_INFO(QStringLiteral("Multi-capture toggle ignored: a document collection is open"));
        show_multi_badge_async(QStringLiteral("document_add"), document->count, std::nullopt, name);
        notify(name + QStringLiteral(" 자료 수집 중"),
               QStringLiteral("C로 자료를 추가하거나 D로 작성·저장을 완료한 뒤 다중 캡처를 시작하세요."));
        return std::nullopt;
    }

    bool active = false;
    bool endPending = false;
    int inFlight = 0;
    {
        // The three values are read together and the lock is released before any notice or host
        // call. They are a snapshot: captures can close while the code below runs.
        std::lock_guard lock(m_state.buffer_lock);
        active = m_state.multi_mode_active;
        endPending = m_state.multi_end_pending;
        inFlight = m_state.captures_in_flight;
    }

    if (!active) {
        CaptureHost& host = capture_host();
        // Resolved before any field changes, so a refusal leaves the state as it was. The snapshot
        // is stored for the whole batch and travels with the images when they are sent.
        const std::optional<Json> snapshot = host.resolve_auto();
        if (!snapshot)
            return std::nullopt; // the resolver told the user why
        const std::optional<platform::WindowSnapshot> window = host.remember_window(QStringLiteral("multi-capture"));
        {
            // All batch fields are set in one locked step, so no other holder of the lock sees an
            // active mode with images or counts left from an earlier batch.
            std::lock_guard lock(m_state.buffer_lock);
            m_state.multi_auto_snapshot = *snapshot;
            m_state.multi_mode_active = true;
            m_state.capture_buffer.clear();
            m_state.captures_in_flight = 0;
            m_state.multi_end_pending = false;
        }
        // A watchdog left from an earlier batch would otherwise be able to fire into this one.
        cancel_multi_end_watchdog();
        arm_multi_timeout();
        QO_LOG_INFO(QStringLiteral("Multi-capture mode: STARTED"));
        refreshTray();
        return BatchStart{window};
    }

    if (inFlight > 0) {
        {
            std::lock_guard lock(m_state.buffer_lock);
            m_state.multi_end_pending = true;
        }
        // The inactivity timer would throw the buffered images away; once the end is requested
        // they are waiting to be sent, so it must stop.
        cancel_multi_timeout();
        // Asking again restarts the wait. The watchdog also covers a last capture that closed
        // after the count was read but before the pending flag was set: it then finds zero open
        // captures and still ends the batch.
        arm_multi_end_watchdog();
        QO_LOG_INFO(QStringLiteral("Multi-capture end %1: waiting for %2 open capture(s)")
                        .arg(endPending ? QStringLiteral("requested again") : QStringLiteral("requested"))
                        .arg(inFlight));
        notify(QStringLiteral("다중 캡처 종료 대기"), QStringLiteral("진행 중인 캡처가 끝나면 전송합니다."));
        return std::nullopt;
    }

    end_multi_mode_and_submit();
    return std::nullopt;
}

// Gives back the slot of one capture. With two open and an end pending, the first return leaves
// one and does nothing more; the second reaches zero and sends the batch.
void MultiCaptureMode::release_capture_slot()
{
    bool runEnd = false;
    {
        std::lock_guard lock(m_state.buffer_lock);
        // The count can already be zero, because the watchdog resets it while a capture is still
        // out; a late return must not take it below zero.
        if (m_state.captures_in_flight > 0)
            --m_state.captures_in_flight;
        runEnd = m_state.multi_end_pending && m_state.captures_in_flight == 0;
    }
    // Called only after the lock is released, since the end takes the same lock itself.
    if (runEnd) {
        QO_LOG_INFO(QStringLiteral("Last in-flight capture closed; running deferred multi-capture end"));
        end_multi_mode_and_submit();
    }
}

// Safe to reach from several paths: the active flag is tested and cleared under one lock, so a
// second caller returns without touching the images.
void MultiCaptureMode::end_multi_mode_and_submit()
{
    cancel_multi_timeout();
    cancel_multi_end_watchdog();

    QList<QImage> images;
    Json snapshot;
    {
        std::lock_guard lock(m_state.buffer_lock);
        m_state.multi_end_pending = false;
        if (!m_state.multi_mode_active)
            return;
        snapshot = m_state.multi_auto_snapshot; // a deep copy
        images = std::move(m_state.capture_buffer);
        // A moved-from list is valid but its content is not specified, so it is emptied explicitly
        // for the next batch.
        m_state.capture_buffer.clear();
        m_state.multi_mode_active = false;
    }

    if (images.isEmpty()) {
        QO_LOG_INFO(QStringLiteral("Multi-capture mode: ENDED with empty buffer"));
        refreshTray();
        show_multi_badge_async(QStringLiteral("end"), 0);
        notify(QStringLiteral("다중 캡처 종료"), QStringLiteral("캡처된 이미지가 없어 그대로 종료했습니다."));
        return;
    }

    QO_LOG_INFO(QStringLiteral("Multi-capture mode: ENDED, sending %1 image(s)").arg(images.size()));
    refreshTray();
    show_multi_badge_async(QStringLiteral("send"), static_cast<int>(images.size()));
    CaptureHost& host = capture_host();
    const std::optional<platform::WindowSnapshot> window = host.last_window();
    // The task gets copies of images, window and snapshot and does not use this object, so it may
    // run on after a new batch has begun or the mode is gone. If no thread starts, the send runs
    // on the calling thread and holds it until done.
    if (!host.start_thread(QStringLiteral("QuillorbitMultiSubmit"),
                           [images, window, snapshot] { submit_multi_buffer(images, window, snapshot); })) {
        // Nothing may vanish silently: without a thread the batch goes out here.
        QO_LOG_WARNING(QStringLiteral("Multi-capture send thread could not be started; sending inline"));
        submit_multi_buffer(images, window, snapshot);
    }
}

// Cancelling the old timer first means every call restarts the full period. A period of zero or
// less leaves no timer, and the batch then stays open until it is ended by hand.
void MultiCaptureMode::arm_multi_timeout()
{
    std::lock_guard lock(m_timerMutex);
    if (m_timeoutTimer)
        m_timers.cancel(m_timeoutTimer);
    m_timeoutTimer = 0;
    if (m_timeoutSeconds > 0)
        m_timeoutTimer = m_timers.start(m_timeoutSeconds, [this] { on_multi_timeout(); });
}

void MultiCaptureMode::cancel_multi_timeout()
{
    std::lock_guard lock(m_timerMutex);
    if (m_timeoutTimer)
        m_timers.cancel(m_timeoutTimer);
    m_timeoutTimer = 0;
}

// Unlike a normal end this drops the images. The active test is needed because the callback may
// already be on its way when the batch ends and the timer is cancelled.
void MultiCaptureMode::on_multi_timeout()
{
    int discarded = 0;
    {
        std::lock_guard lock(m_state.buffer_lock);
        if (!m_state.multi_mode_active)
            return;
        discarded = static_cast<int>(m_state.capture_buffer.size());
        m_state.capture_buffer.clear();
        m_state.multi_mode_active = false;
    }
    QO_LOG_WARNING(QStringLiteral("Multi-capture timed out after %1s; %2 image(s) discarded")
                       .arg(m_timeoutSeconds)
                       .arg(discarded));
    notify(QStringLiteral("다중 캡처 만료"), QStringLiteral("%1 입력이 없어 다중 캡처 모드를 종료했습니다. (%2장 폐기)")
                                               .arg(periodWords(m_timeoutSeconds))
                                               .arg(discarded));
    show_multi_badge_async(QStringLiteral("cancel"), discarded);
    refreshTray();
}

void MultiCaptureMode::arm_multi_end_watchdog()
{
    std::lock_guard lock(m_timerMutex);
    if (m_watchdog)
        m_timers.cancel(m_watchdog);
    m_watchdog = m_timers.start(MULTI_END_WATCHDOG_SECONDS, [this] { on_multi_end_watchdog(); });
}

void MultiCaptureMode::cancel_multi_end_watchdog()
{
    std::lock_guard lock(m_timerMutex);
    if (m_watchdog)
        m_timers.cancel(m_watchdog);
    m_watchdog = 0;
}

// Stops waiting for captures that did not return and sends what the buffer holds. If the end has
// run meanwhile, the pending flag is false and nothing happens.
void MultiCaptureMode::on_multi_end_watchdog()
{
    int stuck = 0;
    {
        std::lock_guard lock(m_state.buffer_lock);
        if (!m_state.multi_end_pending)
            return;
        stuck = m_state.captures_in_flight;
        m_state.captures_in_flight = 0;
    }
    QO_LOG_WARNING(
        QStringLiteral("Multi-capture end watchdog fired; %1 capture(s) never returned, sending what is buffered")
            .arg(stuck));
    end_multi_mode_and_submit();
}

// The mode stays on even when the last image goes. From three images the badge says "add" with 2;
// from one it says "cancel" with 0.
void MultiCaptureMode::remove_last_capture()
{
    int left = 0;
    {
        std::lock_guard lock(m_state.buffer_lock);
        if (!m_state.multi_mode_active || m_state.capture_buffer.isEmpty())
            return;
        m_state.capture_buffer.removeLast();
        left = static_cast<int>(m_state.capture_buffer.size());
    }
    QO_LOG_INFO(QStringLiteral("Multi-capture: last capture removed (%1 left)").arg(left));
    refreshTray();
    if (capture_host().badge_backend() == QLatin1String(BADGE_BACKEND_SUBPROCESS))
        show_multi_badge_async(left > 0 ? QStringLiteral("add") : QStringLiteral("cancel"), left);
    else
        notify(kTitle, QStringLiteral("마지막 캡처 제거됨 (현재 %1장)").arg(left));
}

// Drops the images but leaves the open-capture count alone, so captures still under way keep their
// slots. The number shown is that of the dropped images, not of those left.
void MultiCaptureMode::clear_capture_buffer()
{
    int dropped = 0;
    {
        std::lock_guard lock(m_state.buffer_lock);
        if (!m_state.multi_mode_active)
            return;
        dropped = static_cast<int>(m_state.capture_buffer.size());
        m_state.capture_buffer.clear();
    }
    QO_LOG_INFO(QStringLiteral("Multi-capture: buffer cleared (%1 dropped), mode stays on").arg(dropped));
    refreshTray();
    if (capture_host().badge_backend() == QLatin1String(BADGE_BACKEND_SUBPROCESS))
        show_multi_badge_async(QStringLiteral("cancel"), dropped);
    else
        notify(kTitle, QStringLiteral("버퍼 비움 (%1장 폐기) — 모드는 유지").arg(dropped));
}

// False means no badge was asked for, so the caller has to give its own feedback for the added
// capture.
bool MultiCaptureMode::show_add_badge(int count, const std::optional<CaptureRect>& rect)
{
    if (capture_host().badge_backend() != QLatin1String(BADGE_BACKEND_SUBPROCESS))
        return false;
    show_multi_badge_async(QStringLiteral("add"), count, rect);
    return true;
}

// Stops only the timers, whose callbacks hold a pointer to this object; buffer and flags stay as
// they are, and images not yet sent are not submitted.
void MultiCaptureMode::shutdown()
{
    cancel_multi_timeout();
    cancel_multi_end_watchdog();
}

// Does nothing unless the badge backend is chosen, so callers need not test it. An exception ends
// in the log, because a missing badge must not break the batch step that asked for it.
void show_multi_badge_async(const QString& state, int count, const std::optional<CaptureRect>& rect,
                            const QString& document_name)
{
    try {
        CaptureHost& host = capture_host();
        if (host.badge_backend() != QLatin1String(BADGE_BACKEND_SUBPROCESS))
            return;
        BadgeRequest request;
        request.state = state;
        request.count = count;
        // Without a region from the caller the badge goes to the last captured one; that may be
        // absent too, and the request then carries none.
        request.rect = rect ? rect : last_capture_rect();
        request.document_name = document_name;
        host.show_badge(request);
    } catch (const std::exception& e) {
        QO_LOG_WARNING(QStringLiteral("Failed to launch multi-badge subprocess; exception=") +
                       background::exception_type(e));
    }
}

// A free function that gets the batch through its arguments and reads no CaptureState, so it works
// the same on its own thread and inline.
void submit_multi_buffer(const QList<QImage>& images, const std::optional<platform::WindowSnapshot>& restore_window,
                         const Json& auto_snapshot)
{
    bool ok = false;
    try {
        PipelineRun run;
        run.images = captured_images(images);
        run.thumbnail_image = images.isEmpty() ? QImage() : images.constFirst();
        run.title = QStringLiteral("다중 캡처 (%1장)").arg(images.size());
        run.restore_window = restore_window;
        run.capture_source = QStringLiteral("multi");
        // With no snapshot object the run keeps its default mode key, name and setup.
        if (auto_snapshot.is_object()) {
            run.prompt_mode_key = json::stringValue(auto_snapshot, "key");
            run.prompt_mode_name = json::stringValue(auto_snapshot, "name");
            run.capture_setup = auto_snapshot;
        }
        ok = capture_host().process(run);
    } catch (const std::exception& e) {
        QO_LOG_ERROR(QStringLiteral("Error submitting multi-capture buffer; exception=") +
                     background::exception_type(e));
    }
    // Reached after a refused run and after an exception alike, since ok starts false and only
    // process sets it.
    if (!ok)
        capture_host().refresh_tray();
}

} // namespace qo::capture
