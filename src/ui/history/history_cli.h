#pragma once
// The history window process (--internal-history-dialog):
//   --title TEXT        window title (the product title for "작업 기록" by default)
//   --resident          kept hidden by the tray between shows; needs --parent-pid and --ipc-token
//   --parent-pid PID    the tray's process id
//   --ipc-token TOKEN   the control channel's token
// The one-shot run reads the settings and the history log, shows the window
// and returns when it is closed.

#include <QString>

namespace qo::ui::history {

inline constexpr char HISTORY_USAGE_ERROR[] = "--resident requires --parent-pid and --ipc-token";

struct HistoryRunOptions {
    QString title;
    bool resident = false;
    long long parentPid = 0;
    QString ipcToken;
};

// Exit status: 0 after the window closed; 2 with the usage error on standard
// error for a bad combination; 1 when the resident run is asked for (not in
// this build).
int run_history_dialog(const HistoryRunOptions& options, int& argc, char** argv);

} // namespace qo::ui::history
