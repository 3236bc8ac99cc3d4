#include "platform/platform.h"

#include "platform/linux/linux_platform.h"
#include "platform/service_slot.h"

namespace qo::platform {

namespace {
ServiceSlot<Platform, linux_backend::LinuxPlatform> g_platform;
} // namespace

Platform& current() { return g_platform.get(); }

std::unique_ptr<Platform> install(std::unique_ptr<Platform> platform) { return g_platform.install(std::move(platform)); }

} // namespace qo::platform
