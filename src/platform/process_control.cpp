#include "platform/process_control.h"

#include "platform/linux/linux_process_control.h"
#include "platform/service_slot.h"

namespace qo::platform {

namespace {
ServiceSlot<ProcessControl, linux_backend::LinuxProcessControl> g_control;
} // namespace

ProcessControl& processControl() { return g_control.get(); }

std::unique_ptr<ProcessControl> installProcessControl(std::unique_ptr<ProcessControl> control)
{
    return g_control.install(std::move(control));
}

} // namespace qo::platform
