#pragma once
// The installed program around a data review: which install prefix is ours,
// which of this user's processes run its executable, closing them before the
// stored data is moved, and starting the review process. The package manager
// owns the program files, so the program itself is never removed here.
//
// Refusals are CleanupError (data_cleanup.h) with the Korean text shown.

#include "core/cleanup/data_cleanup.h"

#include <QList>
#include <QString>

namespace qo::cleanup {

// <prefix>/bin/quillorbit: the executable an install prefix holds.
QString main_executable(const QString& app);

// The absolute path of an install prefix that holds this very program
// (its bin/quillorbit is the running executable). Throws CleanupError
// "Quillorbit 앱 경로를 확인할 수 없습니다." for a link, a missing folder or
// a prefix without the executable, and "Quillorbit 앱만 제거할 수 있습니다."
// for another program's prefix.
QString validate_app(const QString& app);

// The prefix the running executable was installed into (the folder above its
// bin folder), or empty when it does not run from such a layout.
QString installed_prefix();

// This user's processes running the prefix's executable, this process excluded.
QList<qint64> processes(const QString& app);

// How long stop_app waits after `quit` and after SIGTERM.
struct StopTimings {
    int afterQuitMs = 5000;
    int afterTermMs = 3000;
};

// Closes the tray and every other process of the prefix, or throws
// CleanupError saying why it will not: work still running in the tray, no
// usable answer from a running tray, an open dictation window, or processes
// that outlive `quit` and SIGTERM.
void stop_app(const QString& app, const StopTimings& timings = {});

// Starts the data review as its own process of the installed executable.
// Throws CleanupError outside an installed program, when it cannot start, or
// when it ends before its window shows (MSG_ENDED_AT_START and why).
void launch();

inline constexpr const char* MSG_APP_PATH = "Quillorbit 앱 경로를 확인할 수 없습니다.";
inline constexpr const char* MSG_NOT_OURS = "Quillorbit 앱만 제거할 수 있습니다.";
inline constexpr const char* MSG_WORK_RUNNING = "진행 중인 캡처·문서 작업을 마친 뒤 다시 시도하세요.";
inline constexpr const char* MSG_STATE_UNKNOWN =
    "실행 중인 작업 상태를 확인하지 못했습니다. 앱에서 작업을 마치고 정상 종료한 뒤 다시 시도하세요.";
inline constexpr const char* MSG_SPEECH_OPEN = "음성 창을 닫고 다시 시도하세요. 녹음 결과를 먼저 보관하세요.";
inline constexpr const char* MSG_STILL_RUNNING = "앱이 아직 실행 중입니다. 종료 후 다시 시도하세요.";
inline constexpr const char* MSG_NOT_INSTALLED = "설치한 Quillorbit에서 사용할 수 있습니다.";
inline constexpr const char* MSG_LAUNCH_FAILED = "데이터 검토 창을 열지 못했습니다. 다시 시도해 주세요.";
// The data review started but ended before its window showed.
inline constexpr const char* MSG_ENDED_AT_START = "데이터 검토 창이 열리자마자 닫혔습니다.";
inline constexpr const char* MSG_ENDED_AT_START_HINT =
    "설정 파일(config.yaml)과 로그(logs/quillorbit.log)를 확인한 뒤 다시 시도해 주세요.";

} // namespace qo::cleanup
