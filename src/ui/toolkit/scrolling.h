#pragma once
// Mouse-wheel units for the program's own scrolling widgets.

namespace qo::ui {

// Scroll units for one wheel event's delta (negative scrolls towards the
// start). Where the wheel reports 120 per notch: the delta divided by 30,
// rounded away from zero, with the opposite sign (−4 per notch, −1 for 1 to
// 30, −2 for 31). Where it reports small line counts (macOS): the negated count.
int wheel_units(int delta);

} // namespace qo::ui
