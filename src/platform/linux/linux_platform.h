#pragma once

#include "platform/platform.h"

namespace qo::platform::linux_backend {

class LinuxPlatform : public Platform {
public:
    System system() const override { return System::Linux; }
    bool isPackaged() const override;
    // $XDG_DATA_HOME/Quillorbit, by default ~/.local/share/Quillorbit.
    QString packagedBaseDir() const override;
    // <prefix>/share/quillorbit beside the installed executable.
    QString bundleResourceDir() const override;
    QString homeDir() const override;
    void setProcessTitle(const QString& title) override;
};

} // namespace qo::platform::linux_backend
