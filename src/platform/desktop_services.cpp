// One instance of each desktop service per process: the Linux backend unless
// a test installed another.
#include "platform/clipboard.h"
#include "platform/desktop_integration.h"
#include "platform/focus.h"
#include "platform/keystrokes.h"
#include "platform/notifications.h"
#include "platform/service_slot.h"

#include "platform/linux/dbus_notifications.h"
#include "platform/linux/qt_clipboard.h"
#include "platform/linux/x11_focus.h"
#include "platform/linux/xdg_desktop_integration.h"

#include <QCoreApplication>
#include <QProcess>

#include <mutex>

namespace qo::platform {

namespace {

ServiceSlot<NotificationService, linux_backend::DbusNotifications> g_notifications;
ServiceSlot<ClipboardService, linux_backend::QtClipboard> g_clipboard;
ServiceSlot<FocusService, linux_backend::X11Focus> g_focus;
ServiceSlot<KeystrokeService, linux_backend::XTestKeystrokes> g_keystrokes;
ServiceSlot<DesktopIntegration, linux_backend::XdgDesktopIntegration> g_integration;

// Guards m_urlHandler in both setUrlHandler and openUrl. It is file-wide, so all
// NotificationService objects share the one lock.
std::mutex g_urlMutex;

} // namespace

void NotificationService::setUrlHandler(NotificationUrlHandler handler)
{
    std::lock_guard lock(g_urlMutex);
    m_urlHandler = std::move(handler);
}

// Prefers the registered handler; with none set, the URL goes to a new detached copy of this
// executable. With no handler and no QCoreApplication the URL is dropped silently, since the
// application object supplies the path.
void NotificationService::openUrl(const QString& url)
{
    // The handler is copied under the lock and called after it is released. Called under the lock,
    // a handler that itself calls setUrlHandler would deadlock, because std::mutex is not
    // recursive. The copy also means a handler replaced at that moment can still run once more, so
    // whatever it captures must outlive that call.
    NotificationUrlHandler handler;
    {
        std::lock_guard lock(g_urlMutex);
        handler = m_urlHandler;
    }
    if (handler) {
        handler(url);
        return;
    }
    // The registered scheme handler is this executable with the URL as its argument.
    if (QCoreApplication::instance())
        QProcess::startDetached(QCoreApplication::applicationFilePath(), {url});
}

// FakeKeystrokes builds its event strings from these names, such as "down:ctrl", so changing one
// changes what tests compare against.
QString keyName(Key key)
{
    switch (key) {
    case Key::Control: return QStringLiteral("ctrl");
    case Key::Command: return QStringLiteral("cmd");
    case Key::V: return QStringLiteral("v");
    }
    // Reached only for a value outside the enumerators above; the result is then a null string.
    return {};
}

NotificationService& notifications() { return g_notifications.get(); }
// Takes ownership of the new service and hands back the one it displaced, so a caller can
// reinstall that later, as FakeDesktop does. The other install functions follow the same pattern.
std::unique_ptr<NotificationService> installNotifications(std::unique_ptr<NotificationService> s)
{
    return g_notifications.install(std::move(s));
}

ClipboardService& clipboard() { return g_clipboard.get(); }
std::unique_ptr<ClipboardService> installClipboard(std::unique_ptr<ClipboardService> s)
{
    return g_clipboard.install(std::move(s));
}

FocusService& focus() { return g_focus.get(); }
std::unique_ptr<FocusService> installFocus(std::unique_ptr<FocusService> s) { return g_focus.install(std::move(s)); }

KeystrokeService& keystrokes() { return g_keystrokes.get(); }
std::unique_ptr<KeystrokeService> installKeystrokes(std::unique_ptr<KeystrokeService> s)
{
    return g_keystrokes.install(std::move(s));
}

DesktopIntegration& desktopIntegration() { return g_integration.get(); }
std::unique_ptr<DesktopIntegration> installDesktopIntegration(std::unique_ptr<DesktopIntegration> s)
{
    return g_integration.install(std::move(s));
}

} // namespace qo::platform
