#pragma once
// The tray-side half of the main window: serves the local endpoint `main`,
// keeps the state snapshot the main window polls (rebuilt once a second off
// the pipe thread), queues the commands other processes send for its own
// worker thread, and starts the main-window child on demand.
//
// The commands are the runtime's own: each accepts a fixed set of fields
// (any other is refused) and is answered on the pipe thread; what belongs to
// the tray (`copy`, `tasks` and the actions) goes through HubApp.

#include "core/hub/hub_app.h"
#include "core/hub/hub_ipc.h"
#include "utils/json.h"
#include "utils/paths.h"

#include <QString>
#include <QStringList>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace qo::jobs {
struct HistoryEntry;
}

namespace qo::hub {

// The queue's depth: one more waiting command is refused.
inline constexpr int COMMAND_QUEUE_LIMIT = 32;
inline constexpr const char* FIRST_RUN_MARKER = paths::FIRST_RUN_MARKER;
inline constexpr const char* STORAGE_BUSY_MESSAGE = "진행 중인 캡처·문서·저장 작업을 마친 뒤 변경하세요.";

// Whether this is the first start after installation: the main window has
// not been opened by a start yet (no FIRST_RUN_MARKER in the user data
// folder, the default one when none is given).
bool first_start_pending(const QString& userDataDir = {});

// A history entry's id (24 hex digits) and its preview (the first 140 characters).
QString record_id(const jobs::HistoryEntry& entry);
QString preview(const QString& text);

struct HubOptions {
    // The endpoint suffix.
    QString suffix = QStringLiteral("main");
    // The main-window child: program and the arguments before
    // `--parent-pid <pid>` (default: this executable with --internal-main-window).
    QString child_program;
    QStringList child_arguments = {QStringLiteral("--internal-main-window")};
    // The user data folder holding the first-run marker (default: the user data directory).
    QString user_data_dir;
    // The base directory the history path is resolved against (default: the base directory).
    QString base_dir;
    // Pass length of the refresher.
    std::chrono::milliseconds refresh_interval{1000};
};

class HubRuntime {
public:
    explicit HubRuntime(HubApp& app, HubOptions options = {});
    ~HubRuntime();
    HubRuntime(const HubRuntime&) = delete;
    HubRuntime& operator=(const HubRuntime&) = delete;

    // Starts the pipe server (throws hub_ipc::PipeStartError), then the
    // refresher "QuillorbitHubState" and the command worker "QuillorbitHubActions".
    void start(bool prelaunch = false);
    // Ends serving, the worker and the refresher. The main-window child is
    // left to notice that the tray is gone.
    void close();

    // The handler of the endpoint, also called directly inside the tray.
    // Protocol errors throw InvalidValueError (answered "invalid_command").
    Json handle(const Json& request);

    // Queues work for the command worker; throws when COMMAND_QUEUE_LIMIT
    // commands already wait (answered "request_failed").
    void enqueue(const QString& name, std::function<void()> work);

    // Shows a page of the main window, starting the child when none runs.
    // Throws InvalidValueError("Unknown page") for a page outside PAGES.
    void show(const QString& page = QStringLiteral("home"));
    // Shows the settings page and asks the main window to open its storage set-up.
    void request_storage_setup();

    // The history window's selection (a 24-hex entry id, a 32-hex job id or null).
    void set_selection(const Json& record);
    std::pair<Json, qint64> selection() const;

    // The window in front when the main window was last asked to show.
    std::optional<platform::WindowSnapshot> target() const;
    // The snapshot belongs to the running main-window child.
    bool is_hub_window(const platform::WindowSnapshot& snapshot) const;

    // The `snapshot` answer, as a client sees it.
    Json snapshot() const;
    // Runs one refresher pass now (tests and the first pass).
    void refresh_once();
    // The process id of the running main-window child, or 0.
    qint64 child_pid() const;
    QString endpoint_path() const;

private:
    struct Child {
        pid_t pid = 0;
        std::chrono::steady_clock::time_point started;
    };

    Json showCommand(const Json& request);
    Json updateCommand(const Json& request);
    Json renalViewerCommand(const Json& request);
    Json runAction(const QString& action, const Json& record);
    void runActionNow(const QString& action);
    Json cleanupStatus();
    Json storage(const Json& changes);
    void workerLoop();
    void refresherLoop();
    bool reapChildLocked();
    void wakeChildLocked();
    void spawnChildLocked(bool hidden);
    std::chrono::steady_clock::time_point nextSpawnAllowedLocked() const;
    void readHistory(const settings::Settings& config, bool contentReadable);
    void firstRunStep();

    HubApp& m_app;
    HubOptions m_options;

    mutable std::recursive_mutex m_lock;
    std::optional<Child> m_child;
    QString m_page = QStringLiteral("home");
    qint64 m_sequence = 0;
    std::optional<platform::WindowSnapshot> m_target;
    Json m_state;
    Json m_selection;
    qint64 m_selectionSequence = 0;
    qint64 m_storageSetupSequence = 0;
    // Spawn back-off after children that could not start or ended at once.
    int m_quickFailures = 0;
    std::chrono::steady_clock::time_point m_lastSpawn{};
    bool m_spawnPending = false;

    std::mutex m_queueLock;
    std::condition_variable m_queueChanged;
    std::deque<std::pair<QString, std::function<void()>>> m_queue;

    std::mutex m_stopLock;
    std::condition_variable m_stopChanged;
    bool m_stop = false;
    int m_threadsRunning = 0;

    // Refresher-only state.
    bool m_firstPass = true;
    bool m_firstRunDone = false;
    std::chrono::steady_clock::time_point m_lastHousekeeping{};
    std::chrono::steady_clock::time_point m_lastHistoryCheck{};
    bool m_historyChecked = false;
    std::optional<Json> m_historySignature;
    Json m_recent = Json::array();

    std::unique_ptr<hub_ipc::PipeServer> m_server;
    std::thread m_worker;
    std::thread m_refresher;
    bool m_started = false;
};

} // namespace qo::hub
