/*
 * Sends a page request to the shower installed in this process, or through the hub's IPC when none
 * is, turning a shower's exception into false.
 */
#include "app/main_page.h"

#include "core/hub/hub_ipc.h"

#include <atomic>

namespace qo::app {

namespace {
std::atomic<MainPageShower> g_shower{nullptr};
}

void set_main_page_shower(MainPageShower shower) { g_shower.store(shower); }

bool show_main_page(const QString& page)
{
    const MainPageShower shower = g_shower.load();
    if (!shower)
        return hub_ipc::show_page(page);
    try {
        return shower(page);
    } catch (...) {
        return false;
    }
}

} // namespace qo::app
