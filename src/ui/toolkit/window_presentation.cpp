#include "ui/toolkit/window_presentation.h"

#include <QGuiApplication>
#include <QLayout>
#include <QWidget>
#include <QWindow>

namespace qo::ui {

// The AppKit calls (collection behaviour, window level, activation ignoring
// other applications, accessory policy, the Dock menu and reopen hook) exist
// only in a macOS build. This build has no macOS services, so on every system
// those steps are skipped and the Dock operations report false, as the
// callers expect where the services are missing.

void present_tk_window(QWidget* root, bool floating)
{
    Q_UNUSED(floating); // only the macOS window level uses it
    if (!root)
        return;
    try {
        if (root->isMinimized())
            root->showNormal();
        else
            root->show();
        root->ensurePolished();
        if (root->layout())
            root->layout()->activate();
        // The always-on-top flag is never toggled here: on macOS that cancels
        // the activation and drops the window behind the front application.
        root->raise();
        root->activateWindow();
        QWidget* focus = root->focusWidget() ? root->focusWidget() : root;
        focus->setFocus(Qt::ActiveWindowFocusReason);
    } catch (...) {
        // Presentation is best effort; a window that stays behind is still open.
    }
}

QWindow* ns_window_for(QWidget* root)
{
    if (!root)
        return nullptr;
    const QString title = root->window()->windowTitle();
    const QWindowList windows = QGuiApplication::topLevelWindows();
    for (QWindow* window : windows) {
        if (window->title() == title)
            return window;
    }
    return nullptr;
}

void disable_window_tabbing()
{
    // Only macOS groups windows into tabs by itself.
}

bool hide_from_dock()
{
    return false;
}

bool install_dock_menu(QWidget* root, const QList<std::optional<DockMenuEntry>>& entries)
{
    Q_UNUSED(root);
    Q_UNUSED(entries);
    return false;
}

bool install_reopen_handler(QWidget* root, std::function<void()> callback)
{
    Q_UNUSED(root);
    Q_UNUSED(callback);
    return false;
}

} // namespace qo::ui
