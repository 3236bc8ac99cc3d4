#include "ui/toolkit/scrolling.h"

#include "platform/platform.h"
#include "utils/paths.h"

#include <cmath>

namespace qo::ui {

int wheel_units(int delta)
{
    if (platform::current().wheelDeltaPerStep() == 1)
        return qo::paths::wheel_scroll_steps(delta);
    const double steps = std::floor(delta / 30.0);
    return delta >= 0 ? static_cast<int>(std::floor(-delta / 30.0)) : static_cast<int>(-steps);
}

} // namespace qo::ui
