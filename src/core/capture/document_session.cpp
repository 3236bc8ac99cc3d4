/*
 * Runs the document key from purpose choice to submitted job. A key press opens the picker on its
 * own thread; the choice then starts either a one-shot job or, when document saving is active, a
 * collection that gathers pages until the key is pressed again. Finishing closes the collection
 * and submits its pages on another thread, and a job that still needs pages comes back through the
 * retry queue. Collection state is guarded by document_capture_lock, the picker's turn by
 * m_pickerLock and screen interaction by m_uiLock. Paths that leave the session idle call
 * activate_next_document_retry_if_idle(), which reopens the oldest waiting item.
 */
#include "core/capture/document_session.h"

#include "core/capture/capture_host.h"
#include "core/capture/document_purposes.h"
#include "core/capture/multi_capture.h"
#include "core/capture/overlay_child.h"
#include "core/prompts/prompt_pack.h"
#include "utils/background_tasks.h"
#include "utils/logging.h"
#include "utils/notifications.h"
#include "utils/window_start.h"

#include <QThread>

namespace qo::capture {

namespace {

// Holds a plain pointer and does not own the session. It is null until install_document_session()
// is called, so callers of document_session() have to allow for null.
std::atomic<DocumentSession*> g_session{nullptr};

const QString kShort = QStringLiteral("short");
const QString kLong = QStringLiteral("long");

void toast(const QString& title, const QString& message, const QString& duration)
{
    notifications::show_simple_toast(title, message, duration);
}

// A document collection and a multi-capture batch never run together.
bool multiActive(CaptureState& state)
{
    // The lock is released before the function returns, and callers ask before taking
    // document_capture_lock, so the two locks are not nested.
    std::lock_guard lock(state.buffer_lock);
    return state.multi_mode_active;
}

void pickerFailedNotice()
{
    toast(QStringLiteral("문서 선택창 오류"), QStringLiteral("문서 선택창을 열지 못했습니다."), kShort);
}

// Only the test ignores surrounding blanks; a name that has other characters is returned exactly
// as given.
QString orDefault(const QString& name, const char* fallback)
{
    return name.trimmed().isEmpty() ? QString::fromUtf8(fallback) : name;
}

void readyNotice(const QString& name)
{
    toast(orDefault(name, "문서 작성") + QStringLiteral(" 저장 보완 필요"),
          QStringLiteral("이전 캡처를 보존했습니다. 등록번호가 보이는 화면을 C로 추가한 뒤 D로 다시 제출하세요."), kLong);
}

// Looks at active purposes only, so the retired purpose cannot start a new document. The optional
// keeps an unknown key apart from a purpose whose name is empty.
std::optional<QString> activeModeName(const QString& key)
{
    for (const DocumentMode& mode : document_modes()) {
        if (mode.key == key)
            return mode.name;
    }
    return std::nullopt;
}

void logByType(const QString& what, const std::exception& e)
{
    // Only the type: a message may quote captured content.
    QO_LOG_ERROR(what + background::exception_type(e));
}

} // namespace

DocumentSession* document_session() { return g_session.load(); }
void install_document_session(DocumentSession* session) { g_session.store(session); }

// Keeps references to all three arguments, so they must outlive the session. The session in turn
// must outlive its threads, whose functions capture this.
DocumentSession::DocumentSession(CaptureState& state, DocumentPickerService& picker,
                                 DocumentMedicationService& medication)
    : m_state(state), m_picker(picker), m_medication(medication)
{
}

// ---- state ------------------------------------------------------------------------

void DocumentSession::openLocked(Open open)
{
    // The caller must hold document_capture_lock and must have checked that no collection is open,
    // since the fields are overwritten without a look at their old content. New collections and
    // restored retries both come through here.
    m_state.document_capture_active = true;
    m_buffer = std::move(open.images);
    m_restoreWindow = std::move(open.window);
    m_endPending = false;
    m_modeKey = std::move(open.key);
    m_modeName = std::move(open.name);
    // Anything but an object becomes an empty one, so later lookups such as "_task_id" can rely on
    // an object.
    m_context = open.context.is_object() ? std::move(open.context) : Json::object();
    // Raised on opening and on closing. A page capture compares the number it started with to the
    // current one, which tells it whether its own collection is still open.
    ++m_generation;
}

// The running page capture (m_inFlight) is not the collection's: it still
// holds its overlay and clears its own mark when the overlay returns.
void DocumentSession::resetLocked()
{
    // The caller must hold document_capture_lock and must copy out whatever it still needs first,
    // because the pages and the context are gone afterwards. The retry queue is left alone.
    m_state.document_capture_active = false;
    m_buffer.clear();
    m_restoreWindow.reset();
    m_endPending = false;
    m_modeKey.clear();
    m_modeName.clear();
    m_context = Json::object();
    ++m_generation;
}

// For callers that already hold document_capture_lock; state() takes the lock itself. The task id
// is filled in only while a collection is open, and names the stored job that a restored retry
// belongs to.
DocumentSessionState DocumentSession::state_locked() const
{
    DocumentSessionState s;
    s.active = m_state.document_capture_active;
    s.count = static_cast<int>(m_buffer.size());
    s.name = m_modeName;
    s.in_flight = m_inFlight;
    s.picker_active = m_pickerActive.load();
    s.retry_pending = !m_queue.isEmpty();
    if (s.active)
        s.task_id = json::stringValue(m_context, "_task_id");
    return s;
}

DocumentSessionState DocumentSession::state() const
{
    std::lock_guard lock(m_state.document_capture_lock);
    return state_locked();
}

// Covers the waiting items only, not the open collection. Items without a stored job have no id
// and are left out.
QStringList DocumentSession::retry_task_ids_locked() const
{
    QStringList ids;
    for (const DocumentRetryItem& item : m_queue) {
        const QString id = json::stringValue(item.document_context, "_task_id");
        if (!id.isEmpty())
            ids << id;
    }
    return ids;
}

// Removes the matching items together with their pages. Items without a task id are kept whatever
// the list contains. The caller must hold document_capture_lock.
void DocumentSession::drop_retries_locked(const QStringList& task_ids)
{
    m_queue.removeIf([&](const DocumentRetryItem& item) {
        const QString id = json::stringValue(item.document_context, "_task_id");
        return !id.isEmpty() && task_ids.contains(id);
    });
}

void DocumentSession::badge(const QString& state, int count, const std::optional<CaptureRect>& rect,
                            const QString& name) const
{
    // A badge is only feedback, so its failure is logged and the capture or submission that asked
    // for it goes on.
    try {
        show_multi_badge_async(state, count, rect, name);
    } catch (const std::exception& e) {
        logByType(QStringLiteral("Document badge failed; exception="), e);
    }
}

void DocumentSession::refresh() const
{
    try {
        capture_host().refresh_tray();
    } catch (const std::exception& e) {
        logByType(QStringLiteral("Tray refresh failed; exception="), e);
    }
}

bool DocumentSession::uiBusy()
{
    // Only probes the lock and lets go of it at once. The answer may be out of date when it
    // arrives, so code that opens an overlay or input window still takes m_uiLock itself.
    if (!m_uiLock.try_lock())
        return true;
    m_uiLock.unlock();
    return false;
}

// ---- the document key ----------------------------------------------------------------

bool DocumentSession::trigger_document_picker_async()
{
    // The time and the foreground window are taken before anything else happens: the picker is
    // handed the moment of the key press, and the window is remembered before the picker can cover
    // it.
    const double started = capture_host().monotonic_seconds();
    const std::optional<platform::WindowSnapshot> window = capture_host().remember_window(QStringLiteral("document hotkey"));

    bool open = false;
    {
        // The flag is copied out and the lock released because finish_document_capture_session()
        // takes the same lock.
        std::lock_guard lock(m_state.document_capture_lock);
        open = m_state.document_capture_active;
    }
    // With a collection open, the key means submit. This comes before the busy test, so a press
    // during a page overlay still counts: finishing is then noted and carried out when the overlay
    // returns.
    if (open) {
        finish_document_capture_session(window);
        return true;
    }

    if (uiBusy()) {
        toast(QStringLiteral("문서 캡처 진행 중"), QStringLiteral("현재 화면 선택이나 입력을 마친 뒤 D를 다시 눌러주세요."),
              kShort);
        return false;
    }

    {
        // The test and the setting of the flag share one lock, so two quick presses cannot both
        // start a picker. The second finds the flag set and only asks for the existing picker to
        // come forward, on a separate thread so that the key handler does not wait for it.
        std::lock_guard lock(m_pickerLock);
        if (m_pickerActive.load()) {
            const bool asked = capture_host().start_thread(QStringLiteral("QuillorbitPickerFocus"), [this] {
                if (m_picker.focus())
                    QO_LOG_INFO(QStringLiteral("Document picker brought to the front"));
                else
                    QO_LOG_INFO(QStringLiteral("Document picker could not be brought to the front"));
            });
            if (!asked)
                QO_LOG_WARNING(QStringLiteral("Document picker focus thread could not be started"));
            return true;
        }
        m_pickerActive.store(true);
    }

    const bool startedThread = capture_host().start_thread(QStringLiteral("QuillorbitDocumentPicker"), [this, window, started] {
        run_document_picker_guarded(window, started);
    });
    try {
        QO_RUNTIME_EVENT((Json{{"event", "picker_hotkey"}}));
    } catch (const std::exception&) {
    }
    // No thread will end this turn, so the flag is cleared here. Left set, it would make later
    // presses try to focus a picker that does not exist, and would keep waiting retries in the
    // queue.
    if (!startedThread) {
        {
            std::lock_guard lock(m_pickerLock);
            m_pickerActive.store(false);
        }
        QO_LOG_ERROR(QStringLiteral("Document picker thread could not be started"));
        pickerFailedNotice();
        return false;
    }
    return true;
}

void DocumentSession::run_document_picker_guarded(const std::optional<platform::WindowSnapshot>& restore_window,
                                                  double started)
{
    // The turn ends once, here or earlier from within the choice.
    bool released = false;
    // Works once per picker turn. After an early release a new key press may already have set the
    // flag for the next picker, and a second clearing would end that one's turn.
    const auto release = [this, &released] {
        if (released)
            return;
        released = true;
        std::lock_guard lock(m_pickerLock);
        m_pickerActive.store(false);
    };
    try {
        // Runs the whole choice and, for a collection, its first page too, so the picker's turn
        // usually lasts until that first overlay has closed.
        runPicker(restore_window, started, release);
    } catch (const prompts::PromptIdentityUnavailable& e) {
        QO_LOG_WARNING(QStringLiteral("Document picker: prompt account not confirmed"));
        toast(QStringLiteral("프롬프트 계정 확인"), e.message(), kShort);
    } catch (const DocumentPickerTimeout&) {
        QO_LOG_INFO(QStringLiteral("Document picker timed out"));
    } catch (const std::exception& e) {
        logByType(QStringLiteral("Document picker failed; exception="), e);
        pickerFailedNotice();
    } catch (...) {
        // Catches what is not a std::exception, so that nothing leaves the thread function and the
        // release below is still reached.
        QO_LOG_ERROR(QStringLiteral("Document picker failed; exception=unknown"));
        pickerFailedNotice();
    }
    // The order matters: a retry is not restored while the picker flag is set. Retries that
    // arrived or were refused during this turn get their chance in the call that follows.
    release();
    activate_next_document_retry_if_idle();
}

void DocumentSession::runPicker(const std::optional<platform::WindowSnapshot>& restore_window, double started,
                                const std::function<void()>& release)
{
    // Waits for the user's choice. An empty key, or one made of blanks, means that the picker was
    // closed.
    const QString key = m_picker.choose(started).trimmed();
    if (key.isEmpty()) {
        QO_LOG_INFO(QStringLiteral("Document picker closed without a selection"));
        return;
    }
    // The two action keys are handled before the purpose lookup, so they lead to their action even
    // if a purpose were to carry the same key.
    if (key == QLatin1String(BRONCHOSCOPY_TEMPLATE_ACTION)) {
        capture_host().copy_bronchoscopy_form(restore_window);
        return;
    }
    if (key == QLatin1String(RENAL_DOSE_VIEWER_ACTION)) {
        QO_LOG_INFO(QStringLiteral("Document picker: renal dose reference requested"));
        // The picker is closed: the document key opens it again at once,
        // while the viewer is still starting (which can take seconds).
        release();
        m_medication.launch_renal_dose_viewer();
        return;
    }
    // The key is checked against the purposes as they are now, since the user's list is read again
    // on each call. A key that is no longer found ends the turn like a closed picker.
    const std::optional<QString> name = activeModeName(key);
    if (!name) {
        QO_LOG_INFO(QStringLiteral("Document picker closed without a selection"));
        return;
    }
    QO_LOG_INFO(QStringLiteral("Document picker selected: ") + key);
    if (const int pause = capture_host().choice_pause_ms(); pause > 0)
        QThread::msleep(static_cast<unsigned long>(pause));

    // Saving needs a registration number, which may take several screens, so pages are collected.
    // Without saving, one screen is enough and the job starts at once.
    if (capture_host().document_saving_active()) {
        if (multiActive(m_state)) {
            QO_LOG_INFO(QStringLiteral("Document capture refused: multi-capture is on"));
            toast(QStringLiteral("문서 캡처 시작 불가"),
                  QStringLiteral("다중 캡처와 캡처 단축키(C)가 겹칩니다. X로 다중 캡처를 종료한 뒤 다시 선택하세요."), kLong);
            return;
        }
        start_document_capture_session(key, restore_window);
        return;
    }
    start_one_shot_document_job(key, *name, restore_window);
}

// ---- the collection -------------------------------------------------------------------

bool DocumentSession::start_document_capture_session(const QString& mode_key,
                                                     const std::optional<platform::WindowSnapshot>& restore_window)
{
    // Returns true once the collection has been opened, even if its first page is then cancelled
    // and the collection closes again. The call does not return before the first overlay is done.
    const std::optional<QString> name = activeModeName(mode_key);
    if (!name) {
        QO_LOG_WARNING(QStringLiteral("Unknown document capture mode: ") + mode_key);
        return false;
    }
    if (multiActive(m_state)) {
        toast(QStringLiteral("문서 캡처 시작 불가"), QStringLiteral("X 다중 캡처를 먼저 종료한 뒤 다시 시도하세요."), kShort);
        return false;
    }
    {
        // The test and the opening share one lock, so of two simultaneous callers only one opens a
        // collection and the other gets false.
        std::lock_guard lock(m_state.document_capture_lock);
        if (m_state.document_capture_active)
            return false;
        openLocked({{}, mode_key, *name, restore_window, Json::object()});
    }
    QO_LOG_INFO(QStringLiteral("Document capture session started: ") + mode_key);
    refresh();
    // Called after the lock is released, because the page capture takes document_capture_lock
    // itself.
    capture_document_page(restore_window);
    return true;
}

void DocumentSession::capture_document_page(const std::optional<platform::WindowSnapshot>& restore_window)
{
    bool firstPage = false;
    quint64 generation = 0;
    QString name;
    QString key;
    {
        std::unique_lock lock(m_state.document_capture_lock);
        if (!m_state.document_capture_active)
            return;
        // One overlay at a time. A further request only shows the current page count, and the lock
        // is dropped first so that no badge is drawn while it is held.
        if (m_inFlight > 0) {
            const int count = static_cast<int>(m_buffer.size());
            const QString current = m_modeName;
            lock.unlock();
            badge(QStringLiteral("document_add"), count, std::nullopt, current);
            return;
        }
        m_inFlight = 1;
        // True only for a collection that has no pages yet. A restored retry already has some, so
        // cancelling an added page does not close it.
        firstPage = m_buffer.isEmpty();
        // The first known window is kept for the whole collection; windows passed with later pages
        // do not replace it.
        if (!m_restoreWindow)
            m_restoreWindow = restore_window;
        generation = m_generation;
        name = m_modeName;
        key = m_modeKey;
    }

    CaptureAnswer answer;
    {
        // Held for as long as the overlay is open, which is what uiBusy() detects.
        // document_capture_lock is not held meanwhile, so the collection can be cancelled or asked
        // to finish.
        std::lock_guard ui(m_uiLock);
        try {
            answer = capture_host().capture_screen(name, key);
        } catch (const std::exception& e) {
            logByType(QStringLiteral("Document page capture failed; exception="), e);
            // An empty error text marks a failure whose type has already been logged. The user is
            // still notified below, but the detailed warning is skipped. An answer with neither
            // error nor image means the user cancelled.
            answer.error = QString();
        }
    }
    if (answer.error) {
        if (!answer.error->isEmpty())
            QO_LOG_WARNING(QStringLiteral("Document page capture failed: ") + *answer.error);
        notify_capture_failure(*answer.error);
    }
    const std::optional<CaptureRect> rect = answer.rect;

    bool stale = false;
    bool closed = false;
    bool finishNow = false;
    int count = 0;
    {
        std::lock_guard lock(m_state.document_capture_lock);
        // Cleared before the staleness test, so that a dropped page also frees the way for the
        // next capture.
        m_inFlight = 0;
        // Example: a page starts at generation 4, a cancel raises it to 5 and a new collection to
        // 6. The page returns with 4 and is dropped, although a collection is active again.
        stale = !m_state.document_capture_active || generation != m_generation;
        if (!stale) {
            if (answer.hasImage())
                m_buffer.append(answer.image.pixels());
            finishNow = m_endPending;
            // An empty collection closes when its first page brings no image. If the document key
            // was pressed meanwhile, it stays open here and the finish call below handles the
            // empty buffer.
            if (!answer.hasImage() && firstPage && m_buffer.isEmpty() && !m_endPending) {
                resetLocked();
                closed = true;
            }
            count = static_cast<int>(m_buffer.size());
        }
    }

    if (stale) {
        // The collection was cancelled while its overlay was open.
        QO_LOG_INFO(QStringLiteral("Document page dropped: its collection was closed"));
        // The cancel could not restore a waiting retry while this overlay was open, so it is tried
        // again now.
        activate_next_document_retry_if_idle();
        return;
    }
    if (closed) {
        QO_LOG_INFO(QStringLiteral("Document capture session closed: the first page was not captured"));
        refresh();
        badge(QStringLiteral("document_cancel"), 0, rect, name);
        activate_next_document_retry_if_idle();
        return;
    }
    // The key was pressed during the overlay. m_inFlight is 0 by now, so this call submits,
    // including the page just added.
    if (finishNow) {
        finish_document_capture_session(restore_window);
        return;
    }
    refresh();
    if (count > 0) {
        QO_LOG_INFO(QStringLiteral("Document capture: %1 page(s) collected").arg(count));
        badge(QStringLiteral("document_add"), count, rect, name);
    }
}

// Returns false only when no collection is open. True may also mean that the finish was postponed,
// that there were no pages, or that the pages went back to waiting.
bool DocumentSession::finish_document_capture_session(const std::optional<platform::WindowSnapshot>& restore_window)
{
    QList<QImage> images;
    std::optional<platform::WindowSnapshot> window;
    Json context;
    QString key;
    QString name;
    {
        std::lock_guard lock(m_state.document_capture_lock);
        if (!m_state.document_capture_active)
            return false;
        // The open overlay may still bring a page, so the wish is only recorded here.
        // capture_document_page() reads it when the overlay returns and calls this method again.
        if (m_inFlight > 0) {
            m_endPending = true;
            return true;
        }
        // Everything is copied out before resetLocked() clears it. The collection closes before
        // submission starts, so another document can be begun while this one is processed.
        images = m_buffer;
        window = m_restoreWindow ? m_restoreWindow : restore_window;
        context = m_context; // a deep copy
        key = m_modeKey;
        name = m_modeName;
        resetLocked();
    }
    refresh();

    if (images.isEmpty()) {
        QO_LOG_INFO(QStringLiteral("Document capture session ended without pages"));
        badge(QStringLiteral("document_cancel"), 0, std::nullopt, name);
        activate_next_document_retry_if_idle();
        return true;
    }

    const int count = static_cast<int>(images.size());
    QO_LOG_INFO(QStringLiteral("Document capture session finished: %1 page(s), mode=%2").arg(count).arg(key));
    badge(QStringLiteral("document_send"), count, std::nullopt, name);

    // The lambda holds its own copies, because this method returns before the thread is done. The
    // medication purpose first asks for its input; the others are submitted directly.
    const bool started = capture_host().start_thread(QStringLiteral("QuillorbitDocumentSubmit"),
                                              [this, images, key, name, window, context] {
                                                  if (key == QLatin1String(NONCOVERED_MEDICATION_MODE_KEY))
                                                      collect_noncovered_medications_and_submit(images, key, name,
                                                                                                window, context);
                                                  else
                                                      submit_document_buffer(images, key, name, window, context);
                                              });
    if (!started) {
        // The pages are kept for the next try instead of being dropped.
        QO_LOG_ERROR(QStringLiteral("Document submission thread could not be started"));
        preserve_document_retry(images, key, name, window, context, true);
        return true;
    }
    // The next waiting item may open while the submission is still running. If that submission
    // then needs more pages, it finds the session occupied and joins the queue.
    activate_next_document_retry_if_idle();
    return true;
}

bool DocumentSession::submit_document_buffer(const QList<QImage>& images, const QString& mode_key,
                                             const QString& mode_name,
                                             const std::optional<platform::WindowSnapshot>& restore_window,
                                             const Json& document_context)
{
    // process() fills this through the pointer set below. It is declared outside the try block so
    // that a task id recorded before an exception can still be used.
    DocumentRetryState retryState;
    bool ok = false;
    try {
        PipelineRun run;
        run.images = captured_images(images);
        run.thumbnail_image = images.isEmpty() ? QImage() : images.constFirst();
        run.title = mode_name;
        run.restore_window = restore_window;
        run.prompt_mode_key = mode_key;
        run.prompt_mode_name = mode_name;
        // Set for collections only; the one-shot job passes false.
        run.require_storage_candidate = true;
        run.document_context = document_context.is_object() ? document_context : Json::object();
        run.document_retry_state = &retryState;
        run.capture_source = QStringLiteral("document");
        ok = capture_host().process(run);
    } catch (const std::exception& e) {
        logByType(QStringLiteral("Document job failed; exception="), e);
        ok = false;
    } catch (...) {
        QO_LOG_ERROR(QStringLiteral("Document job failed; exception=unknown"));
        // An exception counts as a plain failure, so the decision below on keeping the pages
        // applies to it as well.
        ok = false;
    }

    const bool prompted = retryState.prompted;
    const int count = static_cast<int>(images.size());
    if (ok) {
        activate_next_document_retry_if_idle();
        const bool notice = retryState.routing_notice;
        badge(prompted || notice ? QStringLiteral("document_cancel") : QStringLiteral("document_done"), count,
              std::nullopt, mode_name);
        return true;
    }

    const QString& taskId = retryState.task_id;
    if (!taskId.isEmpty()) {
        QString status;
        try {
            status = capture_host().job_status(taskId);
        } catch (const std::exception& e) {
            logByType(QStringLiteral("Document job status unreadable; exception="), e);
        }
        // These two states end the document here and its pages are not queued. Any other state,
        // including the empty text left by a failed status read, goes on to keep the pages.
        if (status == QLatin1String("failed") || status == QLatin1String("unknown")) {
            // Retried from the work history, not by adding pages.
            QO_LOG_INFO(QStringLiteral("Document job %1 ended %2; retry from the work history").arg(taskId, status));
            activate_next_document_retry_if_idle();
            return false;
        }
    }

    Json context = document_context.is_object() ? document_context : Json::object();
    // Ties the kept pages to their stored job. retry_task_ids_locked() and drop_retries_locked()
    // find the item by this entry, and the next submission passes it on.
    if (!taskId.isEmpty())
        context["_task_id"] = toStd(taskId);
    QO_LOG_INFO(QStringLiteral("Document job waits for more pages; keeping %1 page(s)").arg(count));
    // The ready notice is left out when the run reports prompted. If the item has to be queued,
    // its waiting notice appears regardless.
    preserve_document_retry(images, mode_key, mode_name, restore_window, context, !prompted);
    return false;
}

bool DocumentSession::collect_noncovered_medications_and_submit(
    const QList<QImage>& images, const QString& mode_key, const QString& mode_name,
    const std::optional<platform::WindowSnapshot>& restore_window, const Json& initial_context)
{
    std::optional<Json> given;
    {
        // Covers only the input window and is released before the submission, so a long job does
        // not make the document key report a busy screen.
        std::lock_guard ui(m_uiLock);
        try {
            given = m_medication.collect_medications(initial_context);
        } catch (const window_start::WindowStartError& e) {
            // The pages wait as below; the clinician learns why no input window came.
            toast(QStringLiteral("약제 입력 창 오류"), e.message(), kLong);
            given.reset();
        } catch (const std::exception& e) {
            logByType(QStringLiteral("Medication input failed; exception="), e);
            given.reset();
        }
    }
    // A cancelled input, a failed one and an answer that is not an object are treated alike: the
    // pages wait with the context they came with.
    if (!given || !given->is_object()) {
        QO_LOG_INFO(QStringLiteral("Medication input gave nothing; the pages wait as a document retry"));
        preserve_document_retry(images, mode_key, mode_name, restore_window, initial_context, true);
        return false;
    }
    // The stored job a restored collection supplements stays named.
    Json context = initial_context.is_object() ? json::overlaid(initial_context, *given) : *given;
    return submit_document_buffer(images, mode_key, mode_name, restore_window, context);
}

bool DocumentSession::cancel_document_capture_session()
{
    int count = 0;
    QString name;
    {
        // Discards the open collection only; waiting retries stay. An overlay still on screen is
        // not closed, but its page no longer matches the generation and is dropped on return.
        std::lock_guard lock(m_state.document_capture_lock);
        if (!m_state.document_capture_active)
            return false;
        count = static_cast<int>(m_buffer.size());
        name = m_modeName;
        resetLocked();
    }
    QO_LOG_INFO(QStringLiteral("Document capture session cancelled: %1 page(s) discarded").arg(count));
    refresh();
    badge(QStringLiteral("document_cancel"), count, std::nullopt, name);
    toast(orDefault(name, "문서 작성") + QStringLiteral(" 작업 취소"),
          QStringLiteral("저장되지 않은 캡처 %1장을 삭제했습니다.").arg(count), kShort);
    activate_next_document_retry_if_idle();
    return true;
}

// ---- the retry queue --------------------------------------------------------------------

bool DocumentSession::preserve_document_retry(const QList<QImage>& images, const QString& mode_key,
                                              const QString& mode_name,
                                              const std::optional<platform::WindowSnapshot>& restore_window,
                                              const Json& document_context, bool show_ready_toast)
{
    DocumentRetryItem item{images, mode_key, mode_name, restore_window,
                           document_context.is_object() ? document_context : Json::object()};
    bool restored = false;
    int queued = 0;
    {
        // Takes m_pickerLock before document_capture_lock, as
        // activate_next_document_retry_if_idle() does. Code that needs both must keep this order,
        // or two threads can block each other.
        std::lock_guard picker(m_pickerLock);
        std::lock_guard lock(m_state.document_capture_lock);
        // The pages become the collection only when the picker is closed, no collection is open
        // and no overlay is up. In any other case they would get in the way of what the user is
        // doing, so they go to the end of the queue.
        if (!m_pickerActive.load() && !m_state.document_capture_active && m_inFlight == 0) {
            openLocked({item.images, item.mode_key, item.mode_name, item.restore_window, item.document_context});
            restored = true;
        } else {
            m_queue.append(std::move(item));
            queued = static_cast<int>(m_queue.size());
        }
    }
    const int count = static_cast<int>(images.size());
    if (restored) {
        QO_LOG_INFO(QStringLiteral("Document retry restored as the collection: %1 page(s)").arg(count));
        refresh();
        badge(QStringLiteral("document_retry"), count, std::nullopt, mode_name);
        if (show_ready_toast)
            readyNotice(mode_name);
        // True means restored and false means queued; the pages are kept in both cases.
        return true;
    }
    QO_LOG_INFO(QStringLiteral("Document retry queued: %1 waiting").arg(queued));
    toast(orDefault(mode_name, "문서 작성") + QStringLiteral(" 저장 보완 대기"),
          QStringLiteral("현재 문서 수집을 보호하기 위해 이전 캡처를 대기열에 보존했습니다. (대기 %1건)").arg(queued), kLong);
    return false;
}

bool DocumentSession::activate_next_document_retry_if_idle()
{
    QString name;
    int count = 0;
    int remaining = 0;
    {
        std::lock_guard picker(m_pickerLock);
        // With a picker open the user is about to choose a document, so nothing is restored.
        // run_document_picker_guarded() calls again once the turn has ended.
        if (m_pickerActive.load())
            return false;
        std::lock_guard lock(m_state.document_capture_lock);
        if (m_state.document_capture_active || m_inFlight > 0 || m_queue.isEmpty())
            return false;
        // The oldest item comes first, and one call restores one item, since the session is active
        // afterwards. With three waiting, one opens and two remain queued.
        DocumentRetryItem item = m_queue.takeFirst();
        // The name and the page count are read before the images are moved out of the item; the
        // count would be lost after that.
        name = item.mode_name;
        count = static_cast<int>(item.images.size());
        remaining = static_cast<int>(m_queue.size());
        openLocked({std::move(item.images), item.mode_key, item.mode_name, std::move(item.restore_window),
                    std::move(item.document_context)});
    }
    QO_LOG_INFO(QStringLiteral("Queued document retry restored: %1 page(s), %2 still queued").arg(count).arg(remaining));
    // Notices are shown after both locks are released.
    refresh();
    badge(QStringLiteral("document_retry"), count, std::nullopt, name);
    readyNotice(name);
    return true;
}

// ---- the one-shot job ---------------------------------------------------------------------

bool DocumentSession::start_one_shot_document_job(const QString& mode_key, const QString& mode_name,
                                                  const std::optional<platform::WindowSnapshot>& restore_window)
{
    // A true result says only that the thread was started; the capture and the job report their
    // own outcome.
    const bool started = capture_host().start_thread(QStringLiteral("QuillorbitDocument-") + mode_key,
                                              [this, mode_key, mode_name, restore_window] {
                                                  runOneShot(mode_key, mode_name, restore_window);
                                              });
    if (!started) {
        QO_LOG_ERROR(QStringLiteral("One-shot document job could not be started: ") + mode_key);
        toast(QStringLiteral("문서 작업 시작 오류"), mode_name + QStringLiteral(" 작업을 시작하지 못했습니다."), kShort);
        return false;
    }
    return true;
}

void DocumentSession::runOneShot(const QString& mode_key, const QString& mode_name,
                                 const std::optional<platform::WindowSnapshot>& restore_window)
{
    // Works without the collection buffer and the retry queue, so it leaves the collection state
    // untouched and a cancelled or failed run keeps no pages.
    try {
        CaptureAnswer answer;
        {
            // The lock is taken separately for the overlay and for the medication input, and is
            // not held while the job is processed.
            std::lock_guard ui(m_uiLock);
            try {
                answer = capture_host().capture_screen(mode_name, mode_key);
            } catch (const std::exception& e) {
                logByType(QStringLiteral("Document capture failed; exception="), e);
                answer.error = QString();
            }
        }
        if (!answer.hasImage()) {
            // Only an answer with an error notifies the user. A cancel is the user's own act and
            // is just logged.
            if (answer.error) {
                if (!answer.error->isEmpty())
                    QO_LOG_WARNING(QStringLiteral("Document capture failed: ") + *answer.error);
                notify_capture_failure(*answer.error);
            } else
                QO_LOG_INFO(QStringLiteral("Document capture cancelled by user"));
            return;
        }
        Json context = Json::object();
        if (mode_key == QLatin1String(NONCOVERED_MEDICATION_MODE_KEY)) {
            std::optional<Json> given;
            {
                std::lock_guard ui(m_uiLock);
                try {
                    given = m_medication.collect_medications(context);
                } catch (const window_start::WindowStartError& e) {
                    toast(QStringLiteral("비급여 약제 문서 취소"), e.message(), kLong);
                    // Returns at once because this failure has shown its own message. Other
                    // exceptions leave the input empty and end in the general cancel message
                    // below.
                    return;
                } catch (const std::exception& e) {
                    logByType(QStringLiteral("Medication input failed; exception="), e);
                }
            }
            if (!given || !given->is_object()) {
                toast(QStringLiteral("비급여 약제 문서 취소"),
                      QStringLiteral("약제 입력을 완료하지 않아 문서를 작성하지 않았습니다."), kShort);
                return;
            }
            context = *given;
        }
        PipelineRun run;
        // The page goes as pixels, encoded for the request as every document page is.
        run.images = {answer.image.pixels()};
        run.thumbnail_image = answer.image.pixels();
        run.title = mode_name;
        run.restore_window = restore_window;
        run.prompt_mode_key = mode_key;
        run.prompt_mode_name = mode_name;
        run.require_storage_candidate = false;
        run.document_context = context;
        run.capture_source = QStringLiteral("document");
        // Runs to its end on this thread, and the handlers below keep an exception from leaving
        // the thread function.
        capture_host().process(run);
    } catch (const std::exception& e) {
        logByType(QStringLiteral("One-shot document job failed; exception="), e);
    } catch (...) {
        QO_LOG_ERROR(QStringLiteral("One-shot document job failed; exception=unknown"));
    }
}

// ---- the registration question ----------------------------------------------------------

bool DocumentSession::ask_missing_registration_retry(const QString& document_name)
{
    // A blank document name falls back to a general word, so the question still has a readable
    // title.
    const QString title = orDefault(document_name, "문서") + QStringLiteral(" 저장");
    const QString message = QStringLiteral("등록번호가 없어 저장하지 못했습니다.\n\n등록번호 화면을 추가해 다시 시도할까요?");
    try {
        return notifications::ask_yes_no(title, message);
    } catch (const std::exception& e) {
        // Unanswerable counts as yes: the pages wait rather than being lost.
        logByType(QStringLiteral("Missing-registration question could not be shown; exception="), e);
        return true;
    }
}

} // namespace qo::capture
