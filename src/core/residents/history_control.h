#pragma once
// The resident history window's control loop, one tick every 40 ms on the
// window's thread: the tray's loss ends the window, a queued show sequence
// displays it (and is confirmed once the window is viewable), and the tray's
// selection is fetched after each show; these come from other threads (the
// owner pipe's watcher, the endpoint's server, the selection request), so
// the tick takes them. While the window is shown it follows config.yaml and
// the history log; the window is reached only through HistoryWindowPort, so
// the loop knows nothing of its widgets.
//
// config.yaml: the process's ConfigWatch tells a change; it is applied at the
// next tick while the window is shown, else at the next show. While the watch
// cannot hold (the base folder is not there) the file is read at every check.
//
// The history log is polled instead: its stamp is compared at most once a
// second while the window is shown, and at each show. Which file the window
// reads is chosen by which exists (resolve_history_read_path: the storage
// folder's log, else an old specimen folder's, else the base folder's), and
// the storage folder's _history folder is only made at the first capture, so
// a watch would have to wait for files and folders that are not there yet by
// polling all the same. The check is one or two stats on a tick that runs
// anyway, only while shown; and a storage folder on a network share may be
// written from another computer, which a file-system watch does not hear of.

#include "core/residents/resident_hosts.h"
#include "utils/settings_model.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace qo::settings {
class ConfigWatch;
}

namespace qo::residents {

// What a log check compares: the log's path, and (mtime ns, size) of the log
// (nothing when the file cannot be examined).
struct HistoryStamp {
    QString historyPath;
    std::optional<std::pair<qint64, qint64>> log;
    bool operator==(const HistoryStamp&) const = default;
};

std::optional<std::pair<qint64, qint64>> file_stamp(const QString& path);

// What the control loop needs of the history window. The window's process
// implements it over its dialog (ui/history); everything runs on the
// window's thread.
class HistoryWindowPort {
public:
    virtual ~HistoryWindowPort() = default;
    // Present and activate.
    virtual void show() = 0;
    // Mapped on screen now.
    virtual bool viewable() const = 0;
    // Hidden (closing the resident window hides it).
    virtual bool withdrawn() const = 0;
    // Destroy the window; the loop ends.
    virtual void shutdown() = 0;
    // A record or job id the tray was asked to show.
    virtual void select_record(const QString& id) = 0;
    // Settings: nothing when config.yaml exists but cannot be read or parsed.
    virtual std::optional<settings::Settings> load_config() = 0;
    virtual QString history_path(const settings::Settings& config) const = 0;
    // Only config.yaml changed: re-apply it to the entries already held.
    virtual void apply_config(const settings::Settings& config) = 0;
    // The log changed (or its path): read it again.
    virtual void reload(const settings::Settings& config, const QString& path) = 0;
};

class HistoryControlLoop : public QObject {
    Q_OBJECT
public:
    // `port` and `configWatch` (config.yaml's, made before `initialConfig`
    // was read) outlive the loop. `selection` asks the tray's `main` endpoint
    // {"command": "selection"} (run on a short-lived thread; failures are dropped).
    HistoryControlLoop(HistoryHost& host, HistoryWindowPort& port, settings::ConfigWatch& configWatch,
                       settings::Settings initialConfig, std::function<Json()> selection = {});
    ~HistoryControlLoop() override;

    // The stamp taken before the first read of the log.
    void set_initial_stamp(const HistoryStamp& stamp) { m_stamp = stamp; }
    HistoryStamp take_stamp() const;

    void start();
    void tick();
    bool stopped() const { return m_stopped; }
    const settings::Settings& config() const { return m_config; }

private:
    void refresh();

    HistoryHost& m_host;
    HistoryWindowPort& m_port;
    settings::ConfigWatch& m_configWatch;
    bool m_configChanged = false;
    settings::Settings m_config;
    std::function<Json()> m_selection;
    HistoryStamp m_stamp;
    double m_nextRefresh = 0;
    long long m_lastSequence = -1;
    bool m_stopped = false;
    QTimer m_timer;
    std::shared_ptr<std::mutex> m_answersLock;
    std::shared_ptr<std::deque<Json>> m_answers;
};

} // namespace qo::residents
