#pragma once
// Region capture from the tray's side: the user selects one screen region in
// the capture-overlay child (the same executable with
// --internal-capture-overlay) and the child answers with the image and the
// rectangle in one JSON line. The tray never runs the overlay window itself,
// so its own event loop is never blocked by a second window loop.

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

// Lets the user select a region and returns it. Blocks the calling thread
// until the user has finished (no time limit). Never throws: a cancel comes
// back without image and error, a failure as the answer's error. Safe to call
// from several threads at once; each call runs its own child.
// An empty name or key is not passed to the child.
CaptureAnswer capture_screen_area(const QString& promptModeName, const QString& promptModeKey);

// The capture with a freshly started child.
CaptureAnswer capture_screen_area_cold(const QString& promptModeName, const QString& promptModeKey,
                                       const OverlayCommand& command = overlay_command());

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

} // namespace qo::capture
