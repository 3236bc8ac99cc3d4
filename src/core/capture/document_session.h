#pragma once
// Document sessions: the document key opens the picker; the chosen purpose
// either opens a collection (patient-linked document saving on: page 1 at
// once, every capture key press one more page, the document key again sends
// all pages as one detached document job) or runs a one-shot job (one page,
// clipboard only). A detached job that waits for a registration-number page
// comes back as the collection, or waits in the retry queue behind the open
// one; its pages are never dropped while the job waits for them.
//
// The collection state is guarded by CaptureState::document_capture_lock and
// is only read or changed briefly under it: captures, the pipeline, notices,
// badges and the tray redraw run outside it. The picker flag has a lock of
// its own, always taken before (never inside) the document capture lock.
// A UI lock keeps one document overlay or medication dialog at a time; the
// document key refuses instead of waiting while it is held.

#include "core/capture/capture_state.h"
#include "core/capture/pipeline_run.h"
#include "base/errors.h"
#include "platform/focus.h"
#include "utils/json.h"

#include <QImage>
#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>

namespace qo::capture {

// The picker could not finish its selection within its time limit: the run
// ends quietly.
QO_DECLARE_ERROR(DocumentPickerTimeout, Error);

// The document picker as a session uses it; the tray hands in its resident
// picker (residents::DocumentPickerProcess).
class DocumentPickerService {
public:
    virtual ~DocumentPickerService() = default;
    // Shows the picker and blocks until the user chose (the action key) or
    // closed it (empty). `started` is the monotonic time of the key press in
    // seconds. Throws DocumentPickerTimeout at the selection limit and any
    // other exception when the picker could not be shown or ended abnormally.
    virtual QString choose(double started) = 0;
    // Brings the open picker to the front; false on any failure.
    virtual bool focus() = 0;
};

// The medication input dialog and the renal-dose viewer, which documents
// start but do not own.
class DocumentMedicationService {
public:
    virtual ~DocumentMedicationService() = default;
    // The medication input for a non-covered medication opinion: the given
    // context extended with `medications`, `selection_source` and
    // `medication_research`, or nothing when the user gave none (or the
    // dialog failed). Throws window_start::WindowStartError when its window
    // did not open, with the words the clinician is shown.
    virtual std::optional<Json> collect_medications(const Json& initial_context) = 0;
    // Shows the renal-dose reference viewer; failures are the service's own
    // to report.
    virtual void launch_renal_dose_viewer() = 0;
};

// What the hub and the job runtime read of the sessions.
struct DocumentSessionState {
    bool active = false;
    int count = 0;
    QString name;
    bool submitting = false; // a finished collection is detached at once
    int in_flight = 0;
    bool picker_active = false;
    bool retry_pending = false;
    QString task_id; // the stored job a restored collection supplements
};

// A failed document job waiting to become the collection.
struct DocumentRetryItem {
    QList<QImage> images;
    QString mode_key;
    QString mode_name;
    std::optional<platform::WindowSnapshot> restore_window;
    Json document_context;
};

class DocumentSession {
public:
    DocumentSession(CaptureState& state, DocumentPickerService& picker, DocumentMedicationService& medication);
    DocumentSession(const DocumentSession&) = delete;
    DocumentSession& operator=(const DocumentSession&) = delete;

    // The document key (hotkey, tray menu, hub, command inbox).
    bool trigger_document_picker_async();
    // Runs the picker and dispatches its choice; always frees the picker flag.
    void run_document_picker_guarded(const std::optional<platform::WindowSnapshot>& restore_window, double started);
    bool start_document_capture_session(const QString& mode_key,
                                        const std::optional<platform::WindowSnapshot>& restore_window);
    // One more page (the capture key inside a collection).
    void capture_document_page(const std::optional<platform::WindowSnapshot>& restore_window);
    bool finish_document_capture_session(const std::optional<platform::WindowSnapshot>& restore_window);
    // One detached document job on the calling thread.
    bool submit_document_buffer(const QList<QImage>& images, const QString& mode_key, const QString& mode_name,
                                const std::optional<platform::WindowSnapshot>& restore_window,
                                const Json& document_context);
    // The medication input, then the submission; the pages become a retry
    // when the user gives no medications.
    bool collect_noncovered_medications_and_submit(const QList<QImage>& images, const QString& mode_key,
                                                   const QString& mode_name,
                                                   const std::optional<platform::WindowSnapshot>& restore_window,
                                                   const Json& initial_context);
    bool cancel_document_capture_session();
    // True when the item became the collection, false when it was queued.
    bool preserve_document_retry(const QList<QImage>& images, const QString& mode_key, const QString& mode_name,
                                 const std::optional<platform::WindowSnapshot>& restore_window,
                                 const Json& document_context, bool show_ready_toast);
    bool activate_next_document_retry_if_idle();
    bool start_one_shot_document_job(const QString& mode_key, const QString& mode_name,
                                     const std::optional<platform::WindowSnapshot>& restore_window);
    // Asked by the pipeline when a patient-linked document found no
    // registration number; true: wait for a registration page.
    bool ask_missing_registration_retry(const QString& document_name);

    // Reads for the hub and the job runtime; the caller holds document_capture_lock.
    std::mutex& document_capture_lock() { return m_state.document_capture_lock; }
    DocumentSessionState state_locked() const;
    QStringList retry_task_ids_locked() const;
    void drop_retries_locked(const QStringList& task_ids);
    // Takes the lock itself.
    DocumentSessionState state() const;
    bool picker_active() const { return m_pickerActive.load(); }

private:
    struct Open {
        QList<QImage> images;
        QString key;
        QString name;
        std::optional<platform::WindowSnapshot> window;
        Json context;
    };
    void openLocked(Open open);
    void resetLocked();
    // `release` ends the picker's turn early, for a choice whose work
    // outlasts the picker (the dose viewer's start).
    void runPicker(const std::optional<platform::WindowSnapshot>& restore_window, double started,
                   const std::function<void()>& release);
    void runOneShot(const QString& mode_key, const QString& mode_name,
                    const std::optional<platform::WindowSnapshot>& restore_window);
    void badge(const QString& state, int count, const std::optional<CaptureRect>& rect, const QString& name) const;
    void refresh() const;
    bool uiBusy();

    CaptureState& m_state;
    DocumentPickerService& m_picker;
    DocumentMedicationService& m_medication;

    std::mutex m_pickerLock;
    std::atomic<bool> m_pickerActive{false};
    std::mutex m_uiLock;

    // Guarded by m_state.document_capture_lock (the active flag is
    // m_state.document_capture_active, which the capture key reads).
    QList<QImage> m_buffer;
    int m_inFlight = 0;
    bool m_endPending = false;
    QString m_modeKey;
    QString m_modeName;
    std::optional<platform::WindowSnapshot> m_restoreWindow;
    Json m_context = Json::object();
    QList<DocumentRetryItem> m_queue;
    // Changes with every opening, so a page from an overlay that outlived
    // its collection never joins the next one.
    quint64 m_generation = 0;
};

// The tray's sessions, once its start-up made them (null before and after).
DocumentSession* document_session();
void install_document_session(DocumentSession* session);

} // namespace qo::capture
