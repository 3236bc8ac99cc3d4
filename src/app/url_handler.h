#pragma once
// The quillorbit:// start: notification buttons, desktop shortcuts and the
// Stream Deck start the executable again with a URL. That short-lived
// process does the URL's one action, or hands it to the running tray, and
// exits; it never starts a tray or takes the single-instance lock.

#include <QString>
#include <QStringList>
#include <optional>

namespace qo::app {

struct ProtocolUrl {
    QString action; // lower-cased: the host, or the path when the host is empty
    QString rest;   // the path behind the host, as written
};

// The URL's parts when `argument` is a URL of our scheme (any letter case).
std::optional<ProtocolUrl> parse_protocol_url(const QString& argument);

// A work-job id as the tray accepts it: exactly 32 lowercase hex digits.
bool is_job_id(const QString& text);

// The exit status of a URL process whose action only the running tray can
// do while no tray runs: the clinician has been told, nothing was queued.
inline constexpr int EXIT_TRAY_NOT_RUNNING = 3;

// Handles the first argument that is a URL of our scheme and returns the
// process's exit status: 0 once its action is done or handed to the tray
// (an unknown action is logged, and also 0), EXIT_TRAY_NOT_RUNNING for an
// action of the command inbox while no tray runs. A `task` URL no tray
// answers, and an inbox command that cannot be written, throw (the process
// then ends with status 1).
int handle_protocol_invocation(const QStringList& arguments);

// What a URL process tells when its action needs the tray and none runs.
inline constexpr const char* TRAY_NOT_RUNNING_TITLE = "Quillorbit이 실행 중이 아닙니다";
// %1: the action's name as the main window shows it.
inline constexpr const char* TRAY_NOT_RUNNING_TEXT =
    "'%1' 요청을 처리하지 못했습니다. 프로그램 목록에서 Quillorbit을 실행한 뒤 다시 눌러 주세요.";

// The text of the confirmation a URL-started paste asks for.
inline constexpr const char* PASTE_CONFIRM_TITLE = "Quillorbit 붙여넣기";
inline constexpr const char* PASTE_CONFIRM_TEXT =
    "다른 프로그램이 붙여넣기를 요청했습니다.\n지금 앞에 있는 창에 클립보드 내용을 붙여넣을까요?";

// Seconds a copy made without a running tray keeps serving the clipboard.
inline constexpr int COPY_SERVE_SECONDS = 30;

} // namespace qo::app
