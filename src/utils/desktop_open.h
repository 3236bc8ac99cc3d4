#pragma once
// Opening an address, a file or a folder with the desktop's opener
// (xdg-open, open, explorer), which says by its exit status whether a
// program took it. Every caller tells the clinician when nothing opened:
// a browser or file manager that cannot be started must not pass silently.

#include <QString>
#include <functional>

namespace qo::desktop_open {

// Hands `target` (an http(s) address or a local path) to the opener and, on
// the calling thread's event loop, tells `finished` whether it was opened:
// false when the opener could not start or ended with a failure status. The
// opener may run as long as what it started (a browser it waits for), so
// `finished` may come late or, for a window that stays open, never matter.
// The outcome is logged under `what` (never the target: a path or an
// address may name a patient or carry a code).
void open(const QString& target, const QString& what, std::function<void(bool opened)> finished);

// Where an opening stood when open_and_wait returned.
enum class Opening {
    Opened,  // the opener ended well
    Failed,  // it could not start or ended with a failure status
    Pending, // it still runs: its answer goes to `late` whenever it comes
};

// The same from a thread other than the main thread: the opener is started
// from the main thread, and its answer awaited at most `waitMs`. A browser
// may take longer than that to fail, so the answer of an opener still
// running then goes to `late` (on the main thread, once it ends). From the
// main thread itself nothing is awaited (a window's thread never waits and
// no event loop is spun for it): the opening is Pending at once, unless the
// opener could not even start.
Opening open_and_wait(const QString& target, const QString& what, int waitMs,
                      std::function<void(bool opened)> late = {});

// What the clinician reads when a browser did not open, and what to do.
inline constexpr const char* BROWSER_FAILED = "브라우저를 시작하지 못했습니다. 기본 브라우저 설정을 확인해 주세요.";
// The same for a folder; the caller names the folder so it can be found by hand.
inline constexpr const char* FOLDER_FAILED = "파일 관리자를 열 수 없습니다.";

} // namespace qo::desktop_open
