#pragma once
// The command inbox: short-lived processes (the URL handler, the history
// window) drop one JSON file per command, {"action": "<action>"}, into the
// streamdeck_commands folder of the base directory; a watcher thread of the
// tray picks each file up within a tenth of a second and runs the command
// inside the tray, where all state lives.
//
// Files are written atomically (".<token>.tmp", then renamed to
// "<token>.json"); the token starts with the time in nanoseconds, so name
// order is creation order. Each file is read, deleted, then run: a command
// runs at most once, and a bad file is logged and removed without holding up
// the ones behind it.

#include "utils/json.h"

#include <QSet>
#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace qo::inbox {

inline constexpr const char* INBOX_FOLDER = "streamdeck_commands";
inline constexpr const char* WATCHER_THREAD_NAME = "StreamDeckCommandWatcher";
inline constexpr int POLL_INTERVAL_MS = 100;
// A command file is one small object; anything bigger is not one of ours.
inline constexpr qint64 MAX_COMMAND_FILE_BYTES = 65536;

// capture, multi, document, history, history-paste, paste, update.
const QStringList& accepted_actions();

// The action as text, trimmed and lower-cased (empty for null or a non-text value).
QString normalize_action(const Json& action);

// <base directory>/streamdeck_commands.
QString streamdeck_command_dir();

// A command file written this long before the watcher started still counts
// as written after it (file times run on a coarse clock).
inline constexpr int START_SLACK_MS = 1000;

// Writes one command file and returns its path. An action outside the
// accepted set throws InvalidValueError("Unsupported Stream Deck command: <action>");
// a file-system failure throws OsError.
QString queue_streamdeck_command(const QString& action, const QString& folder = {});

// What the commands run in the program that watches the inbox: one method
// per accepted action. Each returns at once; slow work goes to a thread of
// its own. The defaults are what this area can do by itself; an action it
// cannot do throws InvalidValueError("Unsupported Stream Deck command:
// <action>"), as an action outside the set does. The tray implements the
// rest (its own modes); a test overrides what it records.
class CommandHost {
public:
    virtual ~CommandHost() = default;

    // Default: the capture flow (capture::trigger_capture_async).
    virtual void capture();
    // Starts or ends a batch. Default: unsupported (no batch mode without the tray).
    virtual void multi();
    // Opens the document picker. Default: unsupported (no document sessions without the tray).
    virtual void document();
    // Opens the history window. Default: unsupported (no history window without the tray).
    virtual void history();
    // Default: pastes the history window's selection back into the window it
    // remembers (window_memory::paste_history_selection) on the thread
    // "QuillorbitHistoryPaste"; throws OsError when that thread cannot start.
    virtual void history_paste();
    // Default: sends the paste keystroke (window_memory::send_paste_keystroke)
    // on the thread "QuillorbitPaste"; throws OsError when that thread cannot start.
    virtual void paste();
    // Applies a downloaded update. Default: unsupported (no update monitor without the tray).
    virtual void update();
};

class CommandInbox {
public:
    // The host outlives the inbox.
    explicit CommandInbox(CommandHost& host, QString folder = {}, int intervalMs = POLL_INTERVAL_MS);
    ~CommandInbox();
    CommandInbox(const CommandInbox&) = delete;
    CommandInbox& operator=(const CommandInbox&) = delete;

    // Creates the folder (owner-only) and starts the watcher thread (once).
    // From then on a file written before the start is discarded unrun: a
    // stale paste or capture must not fire into whatever window is in front.
    void start();
    // Ends the watcher after its current pass and joins it.
    void stop();

    // One pass over the folder: every *.json file, oldest first. Returns how
    // many commands ran.
    int poll_once();

    // Runs one command through the host. Throws InvalidValueError("Unsupported
    // Stream Deck command: <action>") for an action outside the set, and the
    // host's default does for an action this program cannot run.
    void dispatch_streamdeck_command(const QString& action);

    const QString& folder() const { return m_folder; }

private:
    void run();
    QByteArray readCommandFile(const QString& path) const;
    void removeCommandFile(const QString& name, const QString& path);

    CommandHost& m_host;
    QString m_folder;
    int m_intervalMs;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::thread m_thread;
    QSet<QString> m_undeletable; // refused because they cannot be deleted; reported once
    std::optional<std::chrono::system_clock::time_point> m_notBefore; // set by start()
};

// The tray's watcher: creates the folder and starts watching it, running
// the commands through the given host. Returns the running inbox; stop it
// (or let it go) at shutdown.
std::unique_ptr<CommandInbox> start_streamdeck_command_watcher(CommandHost& host);

} // namespace qo::inbox
