#pragma once
// The product icon on the program's windows.

class QWidget;

namespace qo::ui {

// Puts the product icon on the window's top level and makes it the default
// for later windows. Logs and returns false when the icon cannot be loaded.
bool apply_window_icon(QWidget* window);

} // namespace qo::ui
