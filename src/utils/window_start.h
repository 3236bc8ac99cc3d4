#pragma once
// A window the tray starts as a process of its own (a one-shot child that
// ends when closed): when it cannot be run, or ends before its window shows
// (a config.yaml it refuses, no display, a missing library), the clinician is
// told in words that the window did not open and what to do.

#include "base/errors.h"
#include "platform/resident_child.h"

#include <QString>
#include <QStringList>

#include <functional>

namespace qo::window_start {

// How long a started window must keep running to count as opened.
inline constexpr int GRACE_MS = 3000;

inline constexpr const char* NOT_STARTED = "%1 창을 열지 못했습니다. 다시 시도해 주세요.";
inline constexpr const char* ENDED_AT_START = "%1 창이 열리자마자 닫혔습니다.";
inline constexpr const char* ENDED_WITH_ERROR = "%1 창이 오류로 닫혔습니다.";
inline constexpr const char* ENDED_AT_START_HINT =
    "설정 파일(config.yaml)과 로그(logs/quillorbit.log)를 확인한 뒤 다시 시도해 주세요.";

// A window that did not open; what() is the words above.
QO_DECLARE_ERROR(WindowStartError, Error);

// The words for `window` (its name as the clinician knows it, "작업 기록")
// after `outcome`; empty for Running. A window that ended at its start names
// the likeliest cause: the config.yaml problem in force, else where to look.
QString failure_message(const QString& window, platform::WindowStart outcome);

// Whether a window process's status (128 + the signal for one ended by a
// signal) is a failure to tell: not 0, and not a stop from outside (the
// session ending, the process killed), which is no fault of the window.
bool ended_with_error(int status);

// Starts `program` as a child of this process and watches it for
// GRACE_MS. Returns the process id of a window that keeps running or was
// closed normally (status 0) within that time; throws WindowStartError with
// the words when it cannot be run or ends with a failure status. A window
// still running is reaped when it ends and outlives this process; when it
// then ends with a failure (ended_with_error), `onEndedWithError` gets the
// words on the reaping thread: on a loaded machine a start that fails can
// take longer than the grace time, and it is still told. `onStarted` gets the
// id as soon as the process runs; an empty `workingDirectory` keeps this
// process's. Blocks up to the grace time: never on a window's thread.
qint64 open_window_process(const QString& window, const QString& program, const QStringList& arguments,
                           const std::function<void(qint64)>& onStarted = {},
                           const std::function<void(const QString&)>& onEndedWithError = {},
                           const QString& workingDirectory = {}, int graceMs = GRACE_MS);

} // namespace qo::window_start
