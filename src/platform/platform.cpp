/*
 * Keeps the process's one platform object, reached through current() and exchanged through
 * install(), and implements the Platform answers that follow from the system it reports. They
 * branch on system() at run time, not at compile time, so the object asked decides the answer. The
 * directory functions also draw on homeDir() and environment variables.
 */
#include "platform/platform.h"

#include "platform/linux/linux_platform.h"
#include "platform/linux/xdg_base_dir.h"
#include "platform/service_slot.h"

#include <QDir>
#include <QFileInfo>

namespace qo::platform {

namespace {
ServiceSlot<Platform, linux_backend::LinuxPlatform> g_platform;
} // namespace

Platform& current() { return g_platform.get(); }

std::unique_ptr<Platform> install(std::unique_ptr<Platform> platform) { return g_platform.install(std::move(platform)); }

QString Platform::installedDataDir() const
{
    // There is no default label, so a compiler that checks enum switches can point here when a
    // system is added. Linux leaves the switch for the return below.
    switch (system()) {
    case System::Windows: return QFileInfo(bundleResourceDir()).absoluteFilePath();
    case System::MacOS: return QDir(homeDir()).filePath(QStringLiteral("Library/Application Support/Quillorbit"));
    case System::Linux: break;
    }
    return packagedBaseDir();
}

bool Platform::installsDataBesideExecutable() const { return system() == System::Windows; }
QString Platform::lineEnding() const
{
    return system() == System::Windows ? QStringLiteral("\r\n") : QStringLiteral("\n");
}
bool Platform::passesDescriptorNumbers() const { return system() != System::Windows; }
bool Platform::commandKeyShortcuts() const { return system() == System::MacOS; }
// macOS reports the wheel in points, the others in 120ths of a notch.
int Platform::wheelDeltaPerStep() const { return system() == System::MacOS ? 1 : 120; }
bool Platform::focusByApplication() const { return system() == System::MacOS; }
bool Platform::screenCaptureNeedsPermission() const { return system() == System::MacOS; }
bool Platform::notificationActions() const { return system() != System::MacOS; }
bool Platform::registersForNotifications() const { return system() != System::MacOS; }
bool Platform::hasElevation() const { return system() == System::Windows; }
bool Platform::hotkeysNeedInputMonitoring() const { return system() == System::MacOS; }
bool Platform::aquaWindowing() const { return system() == System::MacOS; }
// Linux input methods (IBus, fcitx) hand the composition to Qt, which draws it
// inline in the field's own font.
bool Platform::keepsViewerReady() const { return system() != System::MacOS; }
QString Platform::folderOpener() const
{
    switch (system()) {
    case System::MacOS: return QStringLiteral("open");
    case System::Windows: return QStringLiteral("explorer");
    case System::Linux: break;
    }
    return QStringLiteral("xdg-open");
}
bool Platform::imeCompositionWindow() const { return system() == System::Windows; }
QString Platform::releasePlatform() const
{
    switch (system()) {
    case System::MacOS: return QStringLiteral("mac");
    case System::Linux: return QStringLiteral("linux");
    case System::Windows: break;
    }
    // Windows yields a null string, so callers must allow for an empty name.
    return {};
}
QString Platform::roamingAppDataDir() const { return qEnvironmentVariable("APPDATA"); }
// Null when the variable is unset; updateDownloadDir relies on that to choose its fallback.
QString Platform::localAppDataDir() const { return qEnvironmentVariable("LOCALAPPDATA"); }
QString Platform::updateDownloadDir() const
{
    QString root;
    if (system() == System::Linux) {
        // With home /home/u and no XDG_CACHE_HOME the result is /home/u/.cache/Quillorbit-Updates.
        root = linux_backend::xdg_base_dir("XDG_CACHE_HOME", ".cache", homeDir());
    } else {
        root = localAppDataDir();
        // An empty root would make QDir mean the working directory, and the path would then depend
        // on where the process was started.
        if (root.isEmpty())
            root = QDir(homeDir()).filePath(QStringLiteral("AppData/Local"));
    }
    // Only the path is put together; the directory is not created here.
    return QDir(root).filePath(QStringLiteral("Quillorbit-Updates"));
}

} // namespace qo::platform
