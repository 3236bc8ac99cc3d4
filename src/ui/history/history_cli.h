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

#include "core/jobs/history_log.h"
#include "core/residents/history_control.h"

#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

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

// What one read of the history log gives the window.
struct HistoryRead {
    std::vector<jobs::HistoryEntry> entries;
    QString notice; // history_read_notice: what could not be read, named
};

// Reads the log at `path` (jobs::read_history_entries and its notice).
HistoryRead read_history_for_window(const QString& path);

// How the resident run's control loop drives `window`: settings and log of
// `baseDir`, an unreadable config.yaml keeping the last good settings.
// The log is read on a thread of its own, so that a large or slow file (a
// share, a damaged log of gigabytes) never holds the window or its answers
// to the tray: until the first read is back the window says it is loading,
// and a later read's result replaces an earlier one, never the reverse.
class HistoryDialogPort : public residents::HistoryWindowPort {
public:
    using Reader = std::function<HistoryRead(const QString& path)>;

    HistoryDialogPort(HistoryDialog* window, QString baseDir, Reader reader = read_history_for_window);
    ~HistoryDialogPort() override;

    void show() override;
    bool viewable() const override;
    bool withdrawn() const override;
    void shutdown() override;
    void select_record(const QString& id) override;
    std::optional<settings::Settings> load_config() override;
    QString history_path(const settings::Settings& config) const override;
    void apply_config(const settings::Settings& config) override;
    void reload(const settings::Settings& config, const QString& path) override;

    // A read started and not yet back in the window.
    bool reading() const;

private:
    struct Reads;
    static void start_history_read(std::shared_ptr<Reads> reads, Reader reader, QPointer<HistoryDialog> window,
                                   const settings::Settings& config, const QString& path);

    HistoryDialog* m_window;
    QString m_baseDir;
    Reader m_reader;
    std::shared_ptr<Reads> m_reads;
};

// Exit status: 0 after the window closed (one-shot) or was stopped
// (resident); 2 with the usage error on standard error for a bad combination;
// 1 when the resident window's endpoint cannot be served.
int run_history_dialog(const HistoryRunOptions& options, int& argc, char** argv);

} // namespace qo::ui::history
