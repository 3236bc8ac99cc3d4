#pragma once
// In-memory platform for unit tests: any system can be simulated and every
// request is recorded.

#include "platform/platform.h"

#include <QStringList>

namespace qo::platform::fake {

class FakePlatform : public Platform {
public:
    System systemValue = System::Linux;
    bool packaged = false;
    QString packagedBase;
    QString bundleDir;
    QString home;
    QStringList processTitles;

    System system() const override { return systemValue; }
    bool isPackaged() const override { return packaged; }
    QString packagedBaseDir() const override { return packagedBase; }
    QString bundleResourceDir() const override { return bundleDir; }
    QString homeDir() const override { return home; }
    void setProcessTitle(const QString& title) override { processTitles << title; }
};

} // namespace qo::platform::fake
