/*
 * Records X errors per connection while a trap for it exists, instead of letting them reach the
 * previous handler. The first trap installs one handler for the whole process, which stays; traps
 * then only add, count and remove records under g_mutex. Errors arrive later than the requests
 * that caused them, so take() and failed() sync with the server before reading.
 */
#include "platform/linux/x11_error_trap.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include <X11/Xlib.h>

namespace qo::platform::linux_backend {

namespace {

struct Trapped {
    Display* display;
    int traps = 0;       // nested traps on the same connection share one record
    int firstError = 0;  // since the last take()
    bool anyError = false;
};

std::mutex g_mutex;
std::vector<Trapped> g_trapped;
XErrorHandler g_previousHandler = nullptr;
std::once_flag g_handlerOnce;

// Call with g_mutex held, and use the pointer only that long: adding or erasing records can move
// them.
Trapped* find(Display* display)
{
    const auto it = std::find_if(g_trapped.begin(), g_trapped.end(),
                                 [display](const Trapped& t) { return t.display == display; });
    return it == g_trapped.end() ? nullptr : &*it;
}

int handleError(Display* display, XErrorEvent* event)
{
    {
        std::lock_guard lock(g_mutex);
        if (Trapped* trapped = find(display)) {
            // The first code stays until take() clears it, while anyError lasts as long as the
            // record.
            if (!trapped->firstError)
                trapped->firstError = event->error_code;
            trapped->anyError = true;
            return 0;
        }
    }
    // Runs after the lock is released, so the earlier handler may itself use traps.
    return g_previousHandler ? g_previousHandler(display, event) : 0;
}

} // namespace

X11ErrorTrap::X11ErrorTrap(Display* display) : m_display(display)
{
    // A second installation would store handleError as its own predecessor, and an untrapped error
    // would then recurse without end.
    std::call_once(g_handlerOnce, [] { g_previousHandler = XSetErrorHandler(handleError); });
    if (!display)
        return;
    std::lock_guard lock(g_mutex);
    if (Trapped* trapped = find(display))
        ++trapped->traps;
    else
        g_trapped.push_back({display, 1});
}

X11ErrorTrap::~X11ErrorTrap()
{
    if (!m_display)
        return;
    std::lock_guard lock(g_mutex);
    const auto it = std::find_if(g_trapped.begin(), g_trapped.end(),
                                 [this](const Trapped& t) { return t.display == m_display; });
    // The destructor does not sync: call take() or failed() first to catch errors still on their
    // way.
    if (it != g_trapped.end() && --it->traps == 0)
        g_trapped.erase(it);
}

int X11ErrorTrap::take()
{
    // Must come before the lock, because handleError() can run inside XSync() on this thread and
    // takes the same mutex.
    XSync(m_display, False);
    std::lock_guard lock(g_mutex);
    Trapped* trapped = find(m_display);
    if (!trapped)
        return 0;
    const int error = trapped->firstError;
    trapped->firstError = 0;
    return error;
}

bool X11ErrorTrap::failed()
{
    XSync(m_display, False);
    std::lock_guard lock(g_mutex);
    const Trapped* trapped = find(m_display);
    return trapped && trapped->anyError;
}

} // namespace qo::platform::linux_backend
