/*
 * Holds the process's one window-frame service in a slot that makes the X11 backend on first use
 * unless another was installed before.
 */
#include "platform/window_frames.h"

#include "platform/linux/x11_window_frames.h"
#include "platform/service_slot.h"

namespace qo::platform {

namespace {

ServiceSlot<WindowFrames, linux_backend::X11WindowFrames> g_frames;

} // namespace

WindowFrames& window_frames() { return g_frames.get(); }

std::unique_ptr<WindowFrames> installWindowFrames(std::unique_ptr<WindowFrames> service)
{
    return g_frames.install(std::move(service));
}

} // namespace qo::platform
