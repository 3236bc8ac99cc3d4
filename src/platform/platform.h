#pragma once
// The operating-system layer. Logic asks this interface what the system can
// do (the capabilities below) and never which system it is, nor tests the
// build platform itself. Each service (notifications, clipboard, hotkeys,
// credentials, ...) lives in its own header beside this one, with a linux/
// backend, a fake/ backend for tests, and stand-ins for what only Windows or
// macOS have.

#include <QString>
#include <memory>

namespace qo::platform {

enum class System { Windows, MacOS, Linux };

class Platform {
public:
    virtual ~Platform() = default;

    // Which system the capabilities below describe; only this layer (and the
    // fakes that simulate a system) reads it. The theme's font choice still
    // asks isMacOS()/isWindows() until it gets a capability of its own.
    virtual System system() const = 0;
    bool isWindows() const { return system() == System::Windows; }
    bool isMacOS() const { return system() == System::MacOS; }

    // An installed build (as opposed to a development run from the source tree).
    virtual bool isPackaged() const = 0;
    // The writable base folder of an installed build.
    virtual QString packagedBaseDir() const = 0;
    // The read-only folder an installed build ships its data in.
    virtual QString bundleResourceDir() const = 0;
    virtual QString homeDir() const = 0;

    // The name the process shows in process lists.
    virtual void setProcessTitle(const QString& title) = 0;

    // Capabilities. Each default follows system(), so a fake that simulates a
    // system answers them as that system would; a backend may override.

    // Where an installed build keeps its writable data: the XDG data folder,
    // the user's Application Support folder, or beside the executable.
    virtual QString installedDataDir() const;
    // An installed build's data sits beside the executable (nothing is seeded into a user folder).
    virtual bool installsDataBesideExecutable() const;
    // The line ending of text files and clipboard text written for this system.
    virtual QString lineEnding() const;
    // A child process is handed an open descriptor by its number.
    virtual bool passesDescriptorNumbers() const;
    // Shortcuts are pressed and shown with the Command key rather than Ctrl.
    virtual bool commandKeyShortcuts() const;
    // The mouse wheel reports this many delta units per step.
    virtual int wheelDeltaPerStep() const;
    // Focus is remembered and given back per application, not per window
    // (so there is no window state to check and no window pulse).
    virtual bool focusByApplication() const;
    // A failed screen capture is mostly a missing screen-recording permission,
    // which only the user can grant: worth a notice, not just a log line.
    virtual bool screenCaptureNeedsPermission() const;
    // Notifications can carry a click target and a button (the work-job link).
    virtual bool notificationActions() const;
    // The application registers itself (entry, icon, URL scheme) before it can notify.
    virtual bool registersForNotifications() const;
    // A user may run the program elevated, and global hotkeys need it.
    virtual bool hasElevation() const;
    // Global hotkeys need the input-monitoring permission.
    virtual bool hotkeysNeedInputMonitoring() const;
    // Windows are the macOS windowing system's own: system controls and vector
    // outlines can be laid over them, Command is the paste key (and arrives
    // without its letter under a non-Latin input source), mouse events reach
    // only the window holding the grab, and a page can be committed in one flush.
    virtual bool aquaWindowing() const;
    // The input method draws text being composed in a window and font of its
    // own, which the program has to match to the field typed into.
    virtual bool imeCompositionWindow() const;
    // The dose viewer waits built and hidden from the tray's start, closing
    // it hides it, and a launch that cannot show it opens a one-shot viewer
    // (Windows, Linux). On macOS it is started on the first open, closing
    // ends it, and the document picker opens it through the tray's hub.
    virtual bool keepsViewerReady() const;
    // The name the update server knows this system's releases by: "" (the
    // default release, Windows), "mac" or "linux".
    virtual QString releasePlatform() const;
    // The user's application-data folders as the environment names them:
    // roaming (%APPDATA%) and local (%LOCALAPPDATA%); empty when unset. The
    // user data folder and the evaluation archive follow them on every system
    // where they are set (a test's temporary home sets both); Linux itself
    // sets neither. Only this layer reads the two variables.
    virtual QString roamingAppDataDir() const;
    virtual QString localAppDataDir() const;
    // The folder downloaded releases wait in: Quillorbit-Updates in the
    // user's cache folder ($XDG_CACHE_HOME, else %LOCALAPPDATA% or
    // ~/AppData/Local). Not created here.
    virtual QString updateDownloadDir() const;
    // The tool that shows a folder (its one argument) in the file manager:
    // xdg-open or open, which say by their exit status whether they could;
    // explorer.
    virtual QString folderOpener() const;
};

// The platform of this process: the real backend unless a test installed another.
Platform& current();
// Installs a backend (tests install fake::FakePlatform). Returns the old one.
std::unique_ptr<Platform> install(std::unique_ptr<Platform> platform);

} // namespace qo::platform
