#pragma once
// In-memory desktop services for unit tests: every notification, clipboard
// text, focus change and key press is recorded, and each service can be told
// to fail. Safe to call from the background threads the code under test starts.

#include "platform/clipboard.h"
#include "platform/desktop_integration.h"
#include "platform/focus.h"
#include "platform/keystrokes.h"
#include "platform/notifications.h"

#include <QHash>
#include <QList>
#include <QStringList>

#include <condition_variable>
#include <functional>
#include <mutex>

namespace qo::platform::fake {

class FakeNotifications : public NotificationService {
public:
    struct Box {
        QString title;
        QString message;
    };

    void show(const NotificationRequest& request) override;
    void showMessageBox(const QString& title, const QString& message) override;
    bool askYesNo(const QString& title, const QString& message) override;

    // Failures: every show() throws while failShows > 0 (counting down), or
    // always with failAlways; showFailure decides per request when set.
    int failShows = 0;
    bool failAlways = false;
    std::function<bool(const NotificationRequest&)> showFailure;
    bool yesAnswer = true;
    bool askThrows = false;

    QList<NotificationRequest> shown() const;
    QList<Box> messageBoxes() const;
    QList<Box> questions() const;
    int attempts() const; // show() calls, failed ones included
    // Waits until at least `count` notifications were shown (or attempted).
    bool waitForShown(int count, int timeoutMs = 10000) const;
    bool waitForAttempts(int count, int timeoutMs = 10000) const;
    bool waitForMessageBoxes(int count, int timeoutMs = 10000) const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    QList<NotificationRequest> m_shown;
    QList<Box> m_boxes;
    QList<Box> m_questions;
    int m_attempts = 0;
};

class FakeClipboard : public ClipboardService {
public:
    struct Copy {
        QString text;
        bool excludedFromHistory = false;
    };

    bool historyExclusion = true;
    bool fail = false;

    bool supportsHistoryExclusion() const override { return historyExclusion; }
    void setText(const QString& text, bool excludeFromHistory) override;
    QString text() override;

    QList<Copy> copies() const;

private:
    mutable std::mutex m_mutex;
    QList<Copy> m_copies;
};

class FakeFocus : public FocusService {
public:
    // Windows the fake system knows, and which is in front.
    void addWindow(quint64 handle, const WindowState& state);
    void removeWindow(quint64 handle);
    void setWindow(quint64 handle, const WindowState& state) { addWindow(handle, state); }
    void setForeground(quint64 handle);
    WindowState window(quint64 handle) const;

    bool refuseForeground = false;   // forceForeground fails even for a good window
    bool failPulseWindow = false;    // createPulseWindow throws
    quint64 pulseHandle = 0xF00D;

    // macOS application memory
    std::optional<WindowSnapshot> frontmostApp;
    qint64 ownPid = 4242;
    QList<qint64> runningPids;       // activateApplication succeeds for these
    bool activateSelfResult = true;
    bool trusted = true;

    quint64 foregroundWindow() override;
    std::optional<WindowState> windowState(quint64 handle) override;
    bool forceForeground(quint64 handle, bool restoreMinimized) override;
    quint64 createPulseWindow() override;
    void destroyPulseWindow(quint64 handle) override;
    std::optional<WindowSnapshot> frontmostApplication() override;
    bool isOwnProcess(const WindowSnapshot& app) override;
    bool activateApplication(const WindowSnapshot& app) override;
    bool activateSelf() override;
    bool accessibilityTrusted(bool prompt) override;

    // "foreground:<h>:restore=<0|1>", "pulse:create", "pulse:destroy",
    // "activate:<pid>", "activate:self", "trust:prompt=<0|1>" in call order.
    QStringList events() const;
    bool waitForEvent(const QString& event, int timeoutMs = 10000) const;
    // Milliseconds between two recorded events (first occurrence of each).
    qint64 msBetween(const QString& first, const QString& second) const;

private:
    void record(const QString& event);
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    QHash<quint64, WindowState> m_windows;
    quint64 m_foreground = 0;
    QStringList m_events;
    QList<qint64> m_eventTimes;
};

class FakeKeystrokes : public KeystrokeService {
public:
    std::optional<Key> failOnPress; // pressing this key throws

    void press(Key key) override;
    void release(Key key) override;

    // "down:ctrl", "down:v", "up:v", "up:ctrl" ...
    QStringList events() const;
    bool waitForEvents(int count, int timeoutMs = 10000) const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    QStringList m_events;
};

class FakeDesktopIntegration : public DesktopIntegration {
public:
    enum class Failure { None, Write, Other };
    Failure failure = Failure::None;
    std::optional<bool> admin = true;
    InputMonitoring monitoring = InputMonitoring::Allowed;
    bool monitoringThrows = false;

    QList<AppRegistration> registrations;
    QList<QPair<QString, QStringList>> relaunches;

    void registerApplication(const AppRegistration& registration) override;
    std::optional<bool> isUserAdmin() override { return admin; }
    void relaunchElevated(const QString& executable, const QStringList& arguments) override
    {
        relaunches.append({executable, arguments});
    }
    InputMonitoring inputMonitoringPreflight() override;
};

// Installs fresh fakes for every desktop service and restores the previous
// services when it goes out of scope.
class FakeDesktop {
public:
    FakeDesktop();
    ~FakeDesktop();
    FakeDesktop(const FakeDesktop&) = delete;
    FakeDesktop& operator=(const FakeDesktop&) = delete;

    FakeNotifications* notifications;
    FakeClipboard* clipboard;
    FakeFocus* focus;
    FakeKeystrokes* keys;
    FakeDesktopIntegration* integration;

private:
    std::unique_ptr<NotificationService> m_oldNotifications;
    std::unique_ptr<ClipboardService> m_oldClipboard;
    std::unique_ptr<FocusService> m_oldFocus;
    std::unique_ptr<KeystrokeService> m_oldKeys;
    std::unique_ptr<DesktopIntegration> m_oldIntegration;
};

} // namespace qo::platform::fake
