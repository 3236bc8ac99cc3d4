#pragma once
// How the system knows the application: the notification identity and the
// URL scheme (a Windows registry key; on Linux a .desktop entry with
// x-scheme-handler/<scheme>), elevation, and the input-monitoring question
// of macOS. Linux: linux/; tests: fake/.

#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

namespace qo::platform {

struct AppRegistration {
    QString appId;        // stable application id ("Quillorbit.ScreenCapture")
    QString displayName;  // shown by the system for our notifications
    QString iconPath;     // empty when there is no icon file
    QString executable;   // started for URLs of the scheme
    QString urlScheme;    // "quillorbit"
};

enum class InputMonitoring { Unavailable, Allowed, Denied };

class DesktopIntegration {
public:
    virtual ~DesktopIntegration() = default;

    // Writes the registration. Throws qo::OsError when a file or key cannot
    // be written, qo::Error for anything else.
    virtual void registerApplication(const AppRegistration& registration) = 0;

    // Whether the user runs with administrator rights; nothing when the
    // system cannot answer.
    virtual std::optional<bool> isUserAdmin() = 0;
    // Starts the executable again with administrator rights (the system asks the user).
    virtual void relaunchElevated(const QString& executable, const QStringList& arguments) = 0;

    // Whether this process may listen to keyboard events (never prompts).
    // Throws when the question itself fails.
    virtual InputMonitoring inputMonitoringPreflight() = 0;
};

DesktopIntegration& desktopIntegration();
std::unique_ptr<DesktopIntegration> installDesktopIntegration(std::unique_ptr<DesktopIntegration> service);

} // namespace qo::platform
