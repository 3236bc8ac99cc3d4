#pragma once
// Mouse-wheel units for the program's own scrolling widgets, and the rule
// that keeps a pass of the wheel over a scrolling page from changing the
// choices on it.

namespace qo::ui {

// Scroll units for one wheel event's delta (negative scrolls towards the
// start). Where the wheel reports 120 per notch: the delta divided by 30,
// rounded away from zero, with the opposite sign (−4 per notch, −1 for 1 to
// 30, −2 for 31). Where it reports small line counts (macOS): the negated count.
int wheel_units(int delta);

// Comboboxes and spin boxes inside a scroll area take the wheel only once
// they have the keyboard focus (a click or Tab gives it; the wheel does
// not); until then the wheel over them changes nothing, so scrolling a page
// past a picker never switches what it holds. Installed once for the whole
// application; calling it again does nothing.
void guard_wheel_in_scroll_areas();

} // namespace qo::ui
