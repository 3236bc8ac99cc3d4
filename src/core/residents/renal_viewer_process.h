#pragma once
// The tray's owner of the dose viewer child. The child is started with the
// read end of an owner pipe (its end of file tells the child the tray is
// gone) and a control endpoint of its own ("renal-<tray pid>-<12 hex>", new
// for every child), through which it is asked for its status, shown and
// stopped. A launch runs on its own thread ("RenalViewerLaunch"); callers
// follow it through the launch state:
//   {"ok": true, "job": n, "done": bool, "error": null | "open_failed"}.

#include "core/residents/resident_controllers.h"
#include "platform/resident_child.h"
#include "utils/json.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qo::residents {

struct RenalViewerTimings {
    double launchSeconds = 7.5;   // ready and shown, or the launch fails
    double requestSeconds = 0.25; // each control request
    double pollSeconds = 0.05;    // between the launch's passes
    double readySeconds = 30.0;   // a prewarm's wait for ready (a cold start beside other starting programs)
    int reapWaitMs = 1500;        // ending a child: its own end, then SIGTERM, then SIGKILL
    int terminateWaitMs = 1000;
    int killWaitMs = 1000;
};

class RenalViewerProcess {
public:
    explicit RenalViewerProcess(ChildCommand command, RenalViewerTimings timings = {});
    // Stops.
    ~RenalViewerProcess();
    RenalViewerProcess(const RenalViewerProcess&) = delete;
    RenalViewerProcess& operator=(const RenalViewerProcess&) = delete;

    // Starts a launch unless one runs; a copy of the launch state, or
    // {"ok": false, "error": "shutting_down"} after stop(). Never throws.
    Json open();
    Json status();
    // Waits until launch `job` is done (or a later one started, or stop());
    // the state then. Never throws.
    Json wait_done(long long job, double timeoutSeconds);

    // Starts a hidden child when none lives and waits for it to report
    // ready. Never throws.
    bool prewarm();
    // Ends the child (stop command, then its own end, SIGTERM, SIGKILL) and
    // refuses later opens. Joins the launch and reaper threads.
    void stop();

    bool alive();
    long long pid();
    QString suffix();

private:
    struct Reaper {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    std::shared_ptr<platform::ChildProcess> spawnLocked();
    void launch(long long job);
    Json request(const QString& suffix, const Json& fields) const;
    void reap(const std::shared_ptr<platform::ChildProcess>& child);
    void removeSocketLocked();
    bool waitClosed(double seconds);
    void setDone(const Json& error);

    ChildCommand m_command;
    RenalViewerTimings m_timings;
    std::recursive_mutex m_lock;
    std::mutex m_reapLock;
    std::atomic<bool> m_closed{false};
    std::mutex m_closedLock;
    std::condition_variable m_closedChanged;
    std::condition_variable_any m_stateChanged;
    std::shared_ptr<platform::ChildProcess> m_process;
    QString m_suffix;
    Json m_state;
    std::thread m_launch;
    std::vector<Reaper> m_reapers;
};

// "renal-" + the tray's process id + "-" + 12 lowercase hex digits from 6 random bytes.
QString renal_viewer_suffix(long long trayPid);

} // namespace qo::residents
