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

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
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

// What each action runs in the tray. A handler must return at once; slow
// work goes to a thread of its own.
using CommandHandlers = QHash<QString, std::function<void()>>;

// The handlers this area can wire itself: capture (the capture flow),
// history-paste and paste (focus memory and the paste keystroke, each on its
// own thread). The tray adds the actions of its other modes.
CommandHandlers default_command_handlers();

class CommandInbox {
public:
    explicit CommandInbox(CommandHandlers handlers, QString folder = {}, int intervalMs = POLL_INTERVAL_MS);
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

    // Runs one command. Throws InvalidValueError("Unsupported Stream Deck
    // command: <action>") for an action outside the set, and when this tray
    // has no handler for it.
    void dispatch_streamdeck_command(const QString& action);

    const QString& folder() const { return m_folder; }

private:
    void run();
    QByteArray readCommandFile(const QString& path) const;
    void removeCommandFile(const QString& name, const QString& path);

    CommandHandlers m_handlers;
    QString m_folder;
    int m_intervalMs;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::thread m_thread;
    QSet<QString> m_undeletable; // refused because they cannot be deleted; reported once
    std::optional<std::chrono::system_clock::time_point> m_notBefore; // set by start()
};

// The tray's watcher: creates the folder and starts watching it with the
// given handlers (default_command_handlers() plus the tray's own). Returns
// the running inbox; stop it (or let it go) at shutdown.
std::unique_ptr<CommandInbox> start_streamdeck_command_watcher(CommandHandlers handlers);

} // namespace qo::inbox
