#pragma once
// Showing the main window's account page from any process. No credential or
// session value crosses the process boundary: the running application owns
// the sign-in.

namespace qo::app {

inline constexpr char MEMBER_WINDOW_FAILED[] = "Quillorbit 메인 화면을 열지 못했습니다. 앱을 다시 실행해 주세요.";

// Asks the running application for the account page; otherwise starts the
// application and asks again every 0.1 s until it answers yes (true) or
// `timeoutSeconds` passed (false).
bool open_account_window(double timeoutSeconds = 12);

// The tray's way: asks for the page, else starts one --internal-member-dialog
// process (never a second one while the first is still waiting).
void launch_member_dialog();

} // namespace qo::app
