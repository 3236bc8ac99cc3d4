#pragma once
// Notifications through the freedesktop notification service
// (org.freedesktop.Notifications) on the session bus, with action buttons,
// thumbnails, sounds and replacement of a request's earlier notice.

#include "platform/notifications.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <mutex>

namespace qo::platform::linux_backend {

// Which URL each shown notification opens, shared with the signal listener.
struct NotificationLinks {
    struct Links {
        QString clickUrl;
        QString actionUrl;
    };
    std::mutex mutex;
    QHash<uint, Links> byId;           // notification id -> its URLs
    QHash<QString, uint> byRequestTag; // request tag -> last notification id
    QList<uint> order;                 // oldest first, to keep the maps small

    void remember(uint id, const QString& tag, Links links);
    QString urlFor(uint id, const QString& actionKey);
    void forget(uint id);
    uint replacedId(const QString& tag);
};

// Lives on the application's thread and forwards the service's signals.
class ActionListener : public QObject {
    Q_OBJECT
public:
    explicit ActionListener(std::shared_ptr<NotificationLinks> links) : m_links(std::move(links)) {}

public Q_SLOTS:
    void onActionInvoked(uint id, const QString& actionKey);
    void onNotificationClosed(uint id, uint reason);

private:
    std::shared_ptr<NotificationLinks> m_links;
};

class DbusNotifications : public NotificationService {
public:
    DbusNotifications();
    ~DbusNotifications() override;

    void show(const NotificationRequest& request) override;
    void showMessageBox(const QString& title, const QString& message) override;
    bool askYesNo(const QString& title, const QString& message) override;

    // How long the service may take to accept one notification.
    static constexpr int kCallTimeoutMs = 10000;
    // Display times of "short" and "long" notices.
    static constexpr int kShortMs = 7000;
    static constexpr int kLongMs = 25000;
    // Longer titles and bodies are sent as a marked excerpt; a message box
    // lays out its whole text at once, so it takes an excerpt too.
    static constexpr int kTitleChars = 200;
    static constexpr int kBodyChars = 1000;
    static constexpr int kBoxChars = 4000;
    // Action keys sent with a notification.
    static constexpr const char* kClickAction = "default";
    static constexpr const char* kButtonAction = "quillorbit-action";

private:
    void ensureListener();

    std::shared_ptr<NotificationLinks> m_links;
    std::mutex m_listenerMutex;
    ActionListener* m_listener = nullptr;
};

// The first 16 hexadecimal digits of the SHA-256 of a request id: the tag
// under which a request's notices replace each other.
QString requestTag(const QString& requestId);

} // namespace qo::platform::linux_backend
