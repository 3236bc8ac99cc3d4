#pragma once
// The history window process (--internal-history-dialog):
//   --title TEXT        window title (the product title for "작업 기록" by default)
//   --resident          kept hidden by the tray between shows; needs --parent-pid and --ipc-token
//   --parent-pid PID    the tray's process id
//   --ipc-token TOKEN   the suffix of the window's control endpoint
//   --owner-fd N        resident run: the read end of the tray's owner pipe
// The one-shot run reads the settings and the history log, shows the window
// and returns when it is closed. The resident run builds the window hidden,
// answers the tray on its endpoint and is shown, hidden and refreshed by a
// 40 ms control loop until the tray stops it or goes away.

#include "core/residents/history_control.h"

#include <QString>

namespace qo::ui::history {

inline constexpr char HISTORY_USAGE_ERROR[] = "--resident requires --parent-pid and --ipc-token";
inline constexpr char HISTORY_OWNER_USAGE_ERROR[] = "Mac resident history requires --owner-fd";

struct HistoryRunOptions {
    QString title;
    bool resident = false;
    long long parentPid = 0;
    QString ipcToken;
    int ownerFd = -1; // checked live by the dispatcher when given
};

class HistoryDialog;

// How the resident run's control loop drives `window`: settings and log of
// `baseDir`, an unreadable config.yaml keeping the last good settings.
class HistoryDialogPort : public residents::HistoryWindowPort {
public:
    HistoryDialogPort(HistoryDialog* window, QString baseDir);

    void show() override;
    bool viewable() const override;
    bool withdrawn() const override;
    void shutdown() override;
    void select_record(const QString& id) override;
    std::optional<settings::Settings> load_config() override;
    QString history_path(const settings::Settings& config) const override;
    void apply_config(const settings::Settings& config) override;
    void reload(const settings::Settings& config, const QString& path) override;

private:
    HistoryDialog* m_window;
    QString m_baseDir;
};

// Exit status: 0 after the window closed (one-shot) or was stopped
// (resident); 2 with the usage error on standard error for a bad combination;
// 1 when the resident window's endpoint cannot be served.
int run_history_dialog(const HistoryRunOptions& options, int& argc, char** argv);

} // namespace qo::ui::history
