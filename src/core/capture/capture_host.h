#pragma once
// What the capture area asks of the program around it: the overlay, the
// threads, the window in front, the tray's feedback, the document session
// the tray runs, and the stages a test stands in for (the Auto, the
// pipeline, the job store). The tray implements it and installs it once at
// start; every method has a default that works without a tray, so a host
// overrides only what it supplies. What the capture area does for itself
// (the batch's send and badge, the first capture of a batch, the sessions'
// own state) stays in its own files as plain functions, and no default here
// calls back into the files that ask the host. The single capture, the
// multi-capture batch and the document sessions all ask the one installed host.

#include "core/capture/multi_badge.h"
#include "core/capture/pipeline_run.h"
#include "core/child_io/capture_answer.h"
#include "platform/focus.h"
#include "utils/json.h"

#include <QString>

#include <functional>
#include <optional>

namespace qo::capture {

// An open document collection, as the multi-capture toggle sees it.
struct DocumentCollection {
    int count = 0;
    QString name;
};

class CaptureHost {
public:
    virtual ~CaptureHost() = default;

    // Opens the region overlay. Default: capture_screen_area (the prewarmed
    // overlay, else a fresh child).
    virtual CaptureAnswer capture_screen(const QString& name, const QString& key);
    // Starts a named thread for one piece of capture work; false when it
    // could not start. Default: the tray's action threads.
    virtual bool start_thread(const QString& name, std::function<void()> work);
    // Remembers the window in front (`reason` goes to the log). Default: window memory.
    virtual std::optional<platform::WindowSnapshot> remember_window(const QString& reason);
    // The window remembered last. Default: window memory.
    virtual std::optional<platform::WindowSnapshot> last_window();
    // Seconds on the monotonic clock. Default: the steady clock.
    virtual double monotonic_seconds();

    // Redraws the tray icon and menu. Default: nothing.
    virtual void refresh_tray();
    // The registered multi-capture toggle hotkey, empty when none. Default: empty.
    virtual QString multi_toggle_hotkey();
    // "toast" or "subprocess". Default: multi_badge_backend() of config.yaml.
    virtual QString badge_backend();
    // Starts one badge child. Default: nothing is shown.
    virtual void show_badge(const BadgeRequest& request);

    // Pins the Auto of a batch. Default: resolve_capture_auto, which tells
    // the user why none could be pinned.
    virtual std::optional<Json> resolve_auto();
    // One run of the AI pipeline (a document job, a finished batch).
    // Default: process_images_through_ai.
    virtual bool process(const PipelineRun& run);
    // The bronchoscopy form. Default: copy_bronchoscopy_report_template.
    virtual void copy_bronchoscopy_form(const std::optional<platform::WindowSnapshot>& restore_window);
    // A work job's status, empty when there is no such job. Default: the job store.
    virtual QString job_status(const QString& id);

    // The open document collection, if any. Default: the document flag of
    // CaptureState, with no pages and no name; the tray answers from its
    // document session.
    virtual std::optional<DocumentCollection> document_collection();
    // Whether a capture press inside an open collection adds a page to it
    // (capture_document_page) instead of becoming a single capture. Default:
    // no; the tray's document session takes them.
    virtual bool takes_document_pages();
    // Adds a source page to the open collection. Default: nothing; the
    // tray's document session adds it.
    virtual void capture_document_page(const std::optional<platform::WindowSnapshot>& restore_window);
    // Whether patient-linked document saving is active. Default: the
    // document preference and the storage policy of the current settings.
    virtual bool document_saving_active();
    // Pause between the picker's choice and the overlay. Default: 100 ms.
    virtual int choice_pause_ms();
};

// Installs the host (null: the defaults). The host outlives its install.
void install_capture_host(CaptureHost* host);
// The installed host, else one that keeps every default.
CaptureHost& capture_host();

} // namespace qo::capture
