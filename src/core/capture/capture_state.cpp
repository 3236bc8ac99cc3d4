/*
 * Holds the one CaptureState all callers share, built on first use, and the last selected
 * rectangle, which has its own mutex apart from the state's two locks.
 */
#include "core/capture/capture_state.h"

namespace qo::capture {

namespace {

std::mutex g_rectMutex;
std::optional<CaptureRect> g_lastCaptureRect;

} // namespace

CaptureState& capture_state()
{
    static CaptureState state;
    return state;
}

std::optional<CaptureRect> last_capture_rect()
{
    std::lock_guard lock(g_rectMutex);
    return g_lastCaptureRect;
}

void remember_capture_rect(const CaptureRect& rect)
{
    std::lock_guard lock(g_rectMutex);
    g_lastCaptureRect = rect;
}

} // namespace qo::capture
