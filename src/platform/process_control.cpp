#include "platform/process_control.h"

#include "platform/linux/linux_process_control.h"

#include <mutex>

namespace qo::platform {

namespace {
std::mutex g_mutex;
std::unique_ptr<ProcessControl> g_control;
} // namespace

ProcessControl& processControl()
{
    std::lock_guard lock(g_mutex);
    if (!g_control)
        g_control = std::make_unique<linux_backend::LinuxProcessControl>();
    return *g_control;
}

std::unique_ptr<ProcessControl> installProcessControl(std::unique_ptr<ProcessControl> control)
{
    std::lock_guard lock(g_mutex);
    std::swap(g_control, control);
    return control;
}

} // namespace qo::platform
