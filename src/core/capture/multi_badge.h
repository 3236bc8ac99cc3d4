#pragma once
// The capture badge from the tray's side: which feedback the user chose
// (notifications only, or the floating badge), and the launcher of the badge
// child (--internal-multi-badge). The badge is never drawn by the tray: each
// one is a short-lived child that shows it on its own main thread, so a
// window never has to live on one of the tray's background threads.

#include "core/child_io/capture_answer.h"
#include "utils/json.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>
#include <optional>

class QProcess;

namespace qo::capture {

inline constexpr const char* BADGE_BACKEND_TOAST = "toast";
inline constexpr const char* BADGE_BACKEND_SUBPROCESS = "subprocess";

// `multi_badge_backend` of config.yaml as it is now; a read failure counts as "toast".
QString multi_badge_backend();

struct BadgeRequest {
    QString state;                    // add, send, end, cancel, document_add, …
    int count = 0;
    std::optional<CaptureRect> rect;  // the captured region; none: placed by the window in front
    QString document_name;            // document states only
};

// The badge child's arguments after the program (the role flag first).
QStringList badge_arguments(const BadgeRequest& request);

// Starts badge children, one at a time, with their output appended to
// logs/badge.log. Create and destroy it on the main thread; show_async may be
// called from any thread and returns at once.
class BadgeLauncher : public QObject {
    Q_OBJECT
public:
    // `program` and `leading` default to this executable.
    explicit BadgeLauncher(QString logsDir, QString program = {}, QStringList leading = {});
    ~BadgeLauncher() override;

    void show_async(const BadgeRequest& request);
    // Ends a badge still on screen (the tray's quit and exit clean-up).
    void shutdown();
    // The process id of the badge last started, 0 before any.
    qint64 last_pid() const;

private:
    void launch(const BadgeRequest& request);
    void endLast();

    QString m_logsDir;
    QString m_program;
    QStringList m_leading;
    std::unique_ptr<QProcess> m_last;
    mutable std::mutex m_pidMutex;
    qint64 m_lastPid = 0;
    bool m_shutdown = false;
};

} // namespace qo::capture
