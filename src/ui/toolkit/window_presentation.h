#pragma once
// Bringing a window of a child process to the user. Every window of the
// program runs in a process of its own; on macOS such a process is not
// activated by the system, opens behind the front application on another
// Space and adds its own Dock icon. These helpers take care of that there;
// where the macOS services are missing (every other system) the macOS steps
// are skipped without failing, so callers never branch on the system.

#include <QList>
#include <QString>
#include <functional>
#include <optional>

class QWidget;
class QWindow;

namespace qo::ui {

// Shows the window on the Space the user is looking at, brings it to the
// front, activates the process and puts the keyboard focus into it.
// `floating` keeps it above other applications' windows on macOS (reference
// windows). Never fails.
void present_tk_window(QWidget* root, bool floating = false);

// The first native window of this process whose title equals the window's
// title, or null (also for a window not shown yet).
QWindow* ns_window_for(QWidget* root);

// Turns automatic window tabbing off for the process (macOS; nothing
// elsewhere). Call before the first window is shown; idempotent.
void disable_window_tabbing();

// True when the process now runs without a Dock icon (macOS accessory
// application); false elsewhere.
bool hide_from_dock();

struct DockMenuEntry {
    QString title;
    std::function<void()> callback;
};

// The Dock icon's menu of the main window process; a null row is a
// separator. Calling again replaces the rows. False where there is no Dock.
bool install_dock_menu(QWidget* root, const QList<std::optional<DockMenuEntry>>& entries);

// Clicking the Dock icon while the program runs calls `callback`. False where there is no Dock.
bool install_reopen_handler(QWidget* root, std::function<void()> callback);

} // namespace qo::ui
