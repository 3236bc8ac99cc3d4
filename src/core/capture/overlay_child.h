#pragma once
// What the region capture and the prewarmed overlay pool share about the
// overlay child: how it is started, how its "ok" answer reads, and the
// capturing thread's scopes (work while the user selects, a deferred decode).

#include "core/child_io/capture_answer.h"
#include "utils/json.h"

#include <QString>
#include <QStringList>
#include <functional>

namespace qo::capture {

// How to start the overlay child: the program and the arguments that come
// before the overlay's own options.
struct OverlayCommand {
    QString program;
    QStringList arguments;
};

// This executable with --internal-capture-overlay.
OverlayCommand overlay_command();

// Work that can run while the user selects: set for one capture on the
// capturing thread, run once by the capture as soon as its overlay is up
// (never before, so the overlay is not delayed) and dropped when the scope
// ends. A capture that never shows an overlay never runs it.
class WhileSelecting {
public:
    explicit WhileSelecting(std::function<void()> work);
    ~WhileSelecting();
    WhileSelecting(const WhileSelecting&) = delete;
    WhileSelecting& operator=(const WhileSelecting&) = delete;

private:
    std::function<void()>* m_previous;
    std::function<void()> m_work;
};

// Runs (and clears) this thread's pending while-selecting work, if any.
void run_while_selecting();

// Within this scope, on this thread, an overlay's "ok" answer comes back
// with its PNG not yet decoded (`decodeLater`), so that the caller can decode
// it beside other work (the image's pixels() on another thread);
// settle_deferred_answer then completes the answer exactly as an immediate
// decode would have.
class DeferImageDecode {
public:
    DeferImageDecode();
    ~DeferImageDecode();
    DeferImageDecode(const DeferImageDecode&) = delete;
    DeferImageDecode& operator=(const DeferImageDecode&) = delete;

private:
    bool m_previous;
};

// Decodes a deferred answer's image (at once, unless a decode already ran);
// one that does not decode turns the answer into the failure an immediate
// decode reports ("Capture process failed").
void settle_deferred_answer(CaptureAnswer& answer);

// The answer an overlay line with status "ok" carries: its image and its
// rectangle, or `failed(reason)` when either is missing or malformed.
CaptureAnswer answer_from_ok_line(const Json& line, const std::function<CaptureAnswer(const char*)>& failed);

// The answer of a failed overlay child, with the kind of failure logged
// after `what` (the prewarmed pool names its own children).
CaptureAnswer overlay_process_failed(const char* reason, const char* what = "Capture overlay process failed");

// The notice "캡처 시작 실패" for a capture that ended without an image
// through a failure (never a cancel), in Korean words for the error the
// overlay caller gave (any other text, e.g. none: the capture could not
// start at all); a press must never seem to do nothing.
void notify_capture_failure(const QString& error);

} // namespace qo::capture
