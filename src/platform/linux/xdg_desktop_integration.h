#pragma once
// The Linux registration: a desktop entry (quillorbit.desktop) under
// $XDG_DATA_HOME/applications naming the application and its icon and
// handling x-scheme-handler/<scheme>, made the scheme's default in
// $XDG_CONFIG_HOME/mimeapps.list.

#include "platform/desktop_integration.h"

namespace qo::platform::linux_backend {

class XdgDesktopIntegration : public DesktopIntegration {
public:
    static constexpr const char* kDesktopFileName = "quillorbit.desktop";

    void registerApplication(const AppRegistration& registration) override;
    std::optional<bool> isUserAdmin() override;
    // Elevation prompts are Windows'; nothing is started here.
    void relaunchElevated(const QString&, const QStringList&) override {}
    InputMonitoring inputMonitoringPreflight() override { return InputMonitoring::Unavailable; }
};

// The desktop entry's text.
QString desktopEntryText(const AppRegistration& registration);
// One Exec argument, quoted and escaped as desktop entries require.
QString quoteExecArgument(const QString& argument);
// mimeapps.list with `mimeType=desktopFile` in [Default Applications], every other line kept.
QString withDefaultHandler(const QString& mimeapps, const QString& mimeType, const QString& desktopFile);

} // namespace qo::platform::linux_backend
