#pragma once
// Runs a block with the platform layer reporting another operating system.

#include "platform/fake/fake_platform.h"
#include "platform/platform.h"

#include <memory>

namespace qo::test {

struct SimulatedSystem {
    std::unique_ptr<platform::Platform> previous;
    explicit SimulatedSystem(platform::System system)
    {
        auto fake = std::make_unique<platform::fake::FakePlatform>();
        fake->systemValue = system;
        previous = platform::install(std::move(fake));
    }
    ~SimulatedSystem() { platform::install(std::move(previous)); }
};

} // namespace qo::test
