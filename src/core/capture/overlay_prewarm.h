#pragma once
// The prewarmed capture overlay: the tray keeps one overlay child started
// with --prewarm, fully loaded and waiting on its standard input, so the
// overlay shows the instant the capture hotkey is pressed. A capture checks
// that child out, asks it to show, reads its result, and a new child is
// prewarmed at once for the next capture. Without a ready child, or when the
// child does not accept within the limit, the capture starts a cold child:
// the pool only ever speeds things up. A child slow to come up is still
// waited for, and a failed one is replaced a few times after growing pauses.

#include "core/capture/overlay_child.h"
#include "utils/json.h"

#include <QString>
#include <QStringList>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include <sys/types.h>

namespace qo::capture {

// The protocol version of the lines exchanged with a prewarmed overlay child.
inline constexpr int OVERLAY_PROTOCOL_VERSION = 1;

// A thread that lives as long as its owner and starts child processes for
// it. Linux ends a child marked "die with the parent" when the *thread* that
// started it ends, so children that outlive the thread asking for them are
// started from here.
class ForkThread {
public:
    ForkThread();
    ~ForkThread();
    ForkThread(const ForkThread&) = delete;
    ForkThread& operator=(const ForkThread&) = delete;
    // Runs `job` on the thread and waits for it.
    void run(const std::function<void()>& job);

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    const std::function<void()>* m_job = nullptr;
    bool m_done = false;
    bool m_stop = false;
    std::thread m_thread;
};

struct PrewarmTimings {
    double ready_seconds = 5.0;   // a new child announces "ready"; later is logged as slow
    double accept_seconds = 1.5;  // a ready child answers a request with "accepted"
    double event_seconds = 5.0;   // each event after the child exited
    // A slow child (a busy machine) is still waited for, up to this in all.
    double ready_limit_seconds = 60.0;
    // A failed build is tried again after this pause, doubled on each
    // further failure, at most `retries` times; then the next capture asks.
    double retry_seconds = 2.0;
    int retries = 3;
};

// One prewarmed child with its pipes. Its output is read by two threads
// for its whole life; every method is safe from any thread.
class WarmOverlayWorker {
public:
    // Starts the child (command + "--prewarm") from `forker`, else from the
    // calling thread (the child then dies when that thread ends); throws
    // OsError when it cannot.
    static std::unique_ptr<WarmOverlayWorker> start(const OverlayCommand& command, ForkThread* forker = nullptr);
    ~WarmOverlayWorker();
    WarmOverlayWorker(const WarmOverlayWorker&) = delete;
    WarmOverlayWorker& operator=(const WarmOverlayWorker&) = delete;

    using Outcome = std::pair<bool, QString>; // (true, "") or (false, reason)

    // Waits for `expected`; an error or protocol_error event, the child's end
    // or the time limit come back as the reason.
    Outcome wait_for_event(const QString& expected, double timeoutSeconds);
    // Writes the request as one line and waits for "accepted".
    Outcome request_overlay(const Json& payload, double timeoutSeconds);
    // The next event, waiting as long as the child runs; nothing once its
    // output closed, or `afterExitSeconds` after the child ended.
    std::optional<Json> next_event_or_end(double afterExitSeconds);
    // Waits up to the limit for the child's end; its exit code (-1 after a
    // signal, or while it still runs).
    int wait(double timeoutSeconds);
    // The last 40 lines of the child's standard error.
    QString stderr_text() const;
    // Closes its input, then SIGTERM, then SIGKILL, each given a second.
    void terminate();
    bool is_alive();
    pid_t pid() const { return m_pid; }

private:
    WarmOverlayWorker() = default;
    void readStdout();
    void readStderr();
    bool reap(bool block);
    void closeInput();

    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    int m_stderr = -1;
    int m_wake = -1; // ends both readers
    std::thread m_outReader;
    std::thread m_errReader;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Json> m_events;
    QStringList m_stderrTail;
    bool m_outClosed = false;
    bool m_reaped = false;
    int m_exitCode = -1;
};

class OverlayPrewarmPool {
public:
    explicit OverlayPrewarmPool(OverlayCommand command = overlay_command(), PrewarmTimings timings = {});
    ~OverlayPrewarmPool();
    OverlayPrewarmPool(const OverlayPrewarmPool&) = delete;
    OverlayPrewarmPool& operator=(const OverlayPrewarmPool&) = delete;

    // Clears the shutdown mark and prewarms one child.
    void start_capture_overlay_prewarm();
    // Ends every child (ready, building, checked out); a second call does nothing more.
    void shutdown_capture_overlay_prewarm();

    using ColdCapture = std::function<CaptureAnswer(const QString& name, const QString& key)>;
    // The capture through a prewarmed child, else `cold_capture`.
    CaptureAnswer capture_screen_area_with_prewarm(const QString& name, const QString& key,
                                                   const ColdCapture& cold_capture);

    // For tests and the benchmark: a ready child is waiting / children checked out.
    bool has_ready_worker();
    int active_count();
    // Waits until a child is ready (or the limit passes).
    bool wait_until_ready(int timeoutMs);

private:
    void schedule_prewarm();
    void build_and_publish_worker();
    // False when the child failed (it is ended); true when published or shut down.
    bool build_one_worker();
    std::shared_ptr<WarmOverlayWorker> checkout_worker();

    OverlayCommand m_command;
    PrewarmTimings m_timings;
    ForkThread m_forker;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::shared_ptr<WarmOverlayWorker> m_ready;
    std::shared_ptr<WarmOverlayWorker> m_building;
    std::set<std::shared_ptr<WarmOverlayWorker>> m_active;
    bool m_starting = false;
    bool m_again = false; // a child was taken during a build: build one more
    bool m_shutdown = false;
    std::thread m_builder;
};

// The pool the region capture uses, when the tray started one.
void install_overlay_prewarm_pool(OverlayPrewarmPool* pool);
OverlayPrewarmPool* overlay_prewarm_pool();

} // namespace qo::capture
