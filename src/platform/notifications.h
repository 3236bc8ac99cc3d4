#pragma once
// Native notifications and the blocking alerts of start-up problems.
// Linux: org.freedesktop.Notifications over D-Bus; tests: fake/.

#include <QImage>
#include <QString>
#include <functional>
#include <memory>

namespace qo::platform {

struct NotificationRequest {
    QString title;
    QString message;
    QString duration = QStringLiteral("short"); // "short" or "long"
    QString thumbnailPath;                      // shown as the notification's image when the file exists
    QString iconPath;                           // the application icon, shown when the file exists
    QImage thumbnail;                           // an image sent inline (wins over the path); no file is written
    QString actionLabel;                        // one button, shown when label and URL are both given
    QString actionUrl;
    QString clickUrl;                           // opened when the notification itself is clicked
    bool playSound = false;
    QString requestId;                          // a later notice of the same request replaces this one
};

// Opens a URL that a clicked notification or button carries (quillorbit://...).
using NotificationUrlHandler = std::function<void(const QString& url)>;

class NotificationService {
public:
    virtual ~NotificationService() = default;

    // Shows one notification and returns once the system accepted it.
    // Throws qo::OsError when no notification service answered.
    virtual void show(const NotificationRequest& request) = 0;

    // A blocking alert (start-up and fatal problems).
    virtual void showMessageBox(const QString& title, const QString& message) = 0;

    // A blocking yes/no question; true means yes. Throws when no question can be asked.
    virtual bool askYesNo(const QString& title, const QString& message) = 0;

    // Where URLs of clicked notifications and buttons go. Without a handler
    // the URL is handed to this executable as its argument, as the desktop
    // would do through the registered URL scheme.
    void setUrlHandler(NotificationUrlHandler handler);
    void openUrl(const QString& url);

private:
    NotificationUrlHandler m_urlHandler;
};

NotificationService& notifications();
// Installs a backend (tests install fake::FakeNotifications). Returns the old one.
std::unique_ptr<NotificationService> installNotifications(std::unique_ptr<NotificationService> service);

} // namespace qo::platform
