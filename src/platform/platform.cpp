#include "platform/platform.h"

#include "platform/linux/linux_platform.h"

#include <mutex>

namespace qo::platform {

namespace {
std::mutex g_mutex;
std::unique_ptr<Platform> g_platform;
} // namespace

Platform& current()
{
    std::lock_guard lock(g_mutex);
    if (!g_platform)
        g_platform = std::make_unique<linux_backend::LinuxPlatform>();
    return *g_platform;
}

std::unique_ptr<Platform> install(std::unique_ptr<Platform> platform)
{
    std::lock_guard lock(g_mutex);
    std::swap(g_platform, platform);
    return platform;
}

} // namespace qo::platform
