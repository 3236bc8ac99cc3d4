#pragma once
// The operating-system layer. Logic asks this interface and never tests the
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

    // Process-creation flags for console tools started without a window (0 off Windows).
    virtual int noWindowFlags() const { return 0; }
};

// The platform of this process: the real backend unless a test installed another.
Platform& current();
// Installs a backend (tests install fake::FakePlatform). Returns the old one.
std::unique_ptr<Platform> install(std::unique_ptr<Platform> platform);

} // namespace qo::platform
