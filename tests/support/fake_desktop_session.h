#pragma once
// A temporary home with the recording desktop fakes and a fake platform
// installed for the lifetime of the object; the real platform comes back
// afterwards. Tests that use it link qo_platform_desktop.

#include "platform/fake/fake_desktop.h"
#include "platform/fake/fake_platform.h"
#include "temp_home.h"

#include <memory>

namespace qo::test {

class FakeDesktopSession {
public:
    FakeDesktopSession()
    {
        auto fake = std::make_unique<platform::fake::FakePlatform>();
        platformFake = fake.get();
        m_oldPlatform = platform::install(std::move(fake));
    }
    ~FakeDesktopSession() { platform::install(std::move(m_oldPlatform)); }
    FakeDesktopSession(const FakeDesktopSession&) = delete;
    FakeDesktopSession& operator=(const FakeDesktopSession&) = delete;

    TempHome home;
    platform::fake::FakeDesktop desktop;
    platform::fake::FakePlatform* platformFake = nullptr;

private:
    std::unique_ptr<platform::Platform> m_oldPlatform;
};

} // namespace qo::test
