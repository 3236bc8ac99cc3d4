#pragma once
// The tray's side of the resident windows: the document picker and the
// history window each wait built and hidden in a child process, so that a
// key press shows them at once. A keeper restarts a child that is missing
// (at most one attempt at a time, 30 s apart after a failure, none after
// several failures in a row); the controllers start, show, poll and stop
// the children.

#include "core/capture/document_session.h"
#include "platform/resident_child.h"
#include "utils/json.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace qo::residents {

// Where a child program comes from: this executable and its role flag by
// default; tests give another program.
struct ChildCommand {
    QString program;          // empty: this executable
    QStringList leading;      // arguments before the controller's own
    QString baseDir;          // working directory; logs/ receives start-up errors
};

// What a keeper keeps alive; both are called on the keeper's threads.
class KeptChild {
public:
    virtual ~KeptChild() = default;
    // The child runs, or nothing is to be started now.
    virtual bool alive() = 0;
    // Starts the child and waits until it is ready; false or a throw is a
    // failure, retried after the keeper's back-off.
    virtual bool prewarm() = 0;
};

// Keeps one child alive: maintain() starts at most one background attempt.
// A child that fails to start GIVE_UP_AFTER times in a row is not started
// again in the background: each attempt costs a process that works until it
// is killed. It counts again once a child runs (one an open request started).
class ResidentPrewarm {
public:
    using Clock = std::function<double()>;
    static constexpr int GIVE_UP_AFTER = 3;

    // `child` outlives the keeper.
    explicit ResidentPrewarm(KeptChild& child, Clock clock = {}, double retryAfter = 30.0,
                             int giveUpAfter = GIVE_UP_AFTER);
    // Waits for a running attempt.
    ~ResidentPrewarm();
    ResidentPrewarm(const ResidentPrewarm&) = delete;
    ResidentPrewarm& operator=(const ResidentPrewarm&) = delete;

    // Returns at once: nothing while an attempt runs, after giving up, before
    // the retry time or while the child is alive; else starts
    // "QuillorbitResidentPrewarm".
    void maintain();
    bool attempting() const;
    double retry_at() const;
    // Failed attempts in a row.
    int failures() const;
    // The background attempts have stopped after failures() in a row.
    bool given_up() const;
    // Tests: waits until no attempt runs.
    bool wait_idle(int timeoutMs) const;

private:
    KeptChild& m_child;
    Clock m_clock;
    double m_retryAfter;
    int m_giveUpAfter;
    mutable std::mutex m_lock;
    mutable std::condition_variable m_idle;
    bool m_running = false;
    double m_retryAt = 0;
    int m_failures = 0;
    std::thread m_worker;
};

// The resident document picker ("document-picker-<tray pid>").
class DocumentPickerProcess : public capture::DocumentPickerService {
public:
    // answerSeconds: how long an open session's child may leave the tray's
    // requests unanswered (a loaded machine) before the session fails; the
    // same time a child has to answer at its start.
    DocumentPickerProcess(ChildCommand command, QString orderFile, double startupSeconds = 20.0,
                          double selectionSeconds = 300.0, double answerSeconds = 20.0);
    ~DocumentPickerProcess() override;

    // The live, ready child's process id; spawns one when missing. Throws
    // Error "Document picker is shutting down", "Document picker exited
    // during startup (<code>)", TimeoutError "Document picker startup timed out".
    long long ensure_ready();
    bool prewarm();
    // The chosen key, "" for none. Throws Error "Document picker is busy",
    // "Document picker closed unexpectedly", "Document picker session
    // changed", "Document picker stopped answering" (or the open's own
    // failure when the child never took it), DocumentPickerTimeout
    // "Document picker selection timed out".
    QString choose(double started) override;
    bool focus() override;
    void stop();

    bool alive();
    long long pid();
    QString suffix() const { return m_suffix; }

private:
    Json request(Json fields, double timeoutSeconds = 0.3) const;
    bool waitClosed(int ms);
    std::shared_ptr<platform::ChildProcess> child();

    ChildCommand m_command;
    QString m_orderFile;
    QString m_suffix;
    double m_startupSeconds;
    double m_selectionSeconds;
    double m_answerSeconds;
    std::mutex m_lock;        // ensure_ready and stop
    std::mutex m_childLock;   // the pointer only
    std::shared_ptr<platform::ChildProcess> m_child;
    std::atomic<bool> m_closed{false};
    std::mutex m_closedLock;
    std::condition_variable m_closedChanged;
};

// The resident history window: a fresh endpoint suffix per child, an owner
// pipe whose end of file stops it, `shown` confirmation of every show.
class HistoryProcess {
public:
    explicit HistoryProcess(ChildCommand command, double startupSeconds = 8.0, double showSeconds = 3.0);
    ~HistoryProcess();

    // Never throws.
    bool prewarm();
    // True once the child confirmed the show; throws otherwise (the child is
    // cleaned up).
    bool show();
    void stop();

    bool alive();
    long long pid();
    long long sequence() const { return m_sequence.load(); }
    QString suffix();
    // What went wrong in the last failed start or show, as the clinician is
    // told it (the log keeps the error itself); kept while a later attempt
    // runs, empty once one succeeds.
    QString failure_reason() const;

private:
    void ensureReadyLocked();
    void cleanupLocked();
    Json request(const QString& suffix, Json fields) const;
    bool waitClosed(int ms);
    void setFailure(const QString& reason);
    void clearFailure();
    quint64 failuresSet() const;

    ChildCommand m_command;
    double m_startupSeconds;
    double m_showSeconds;
    mutable std::mutex m_failureLock;
    QString m_failure;
    quint64 m_failuresSet = 0; // reasons given so far: tells a show whether its failure has one
    std::recursive_mutex m_lock;
    std::mutex m_childLock;
    std::shared_ptr<platform::ChildProcess> m_child;
    QString m_suffix;
    std::atomic<long long> m_sequence{0};
    std::atomic<bool> m_closed{false};
    std::mutex m_closedLock;
    std::condition_variable m_closedChanged;
};

} // namespace qo::residents
