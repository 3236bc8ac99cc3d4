#include "ui/toolkit/topmost_hold.h"

#include <QWidget>
#include <QWindow>

namespace qo::ui {

void set_stays_on_top(QWidget* window, bool on)
{
    Qt::WindowFlags flags = window->windowFlags();
    if (flags.testFlag(Qt::WindowStaysOnTopHint) == on)
        return;
    flags.setFlag(Qt::WindowStaysOnTopHint, on);
    // Changing the widget's flags would hide a shown window; once the native
    // window exists the hint goes to it directly.
    if (QWindow* handle = window->windowHandle()) {
        window->overrideWindowFlags(flags);
        handle->setFlags(flags);
    } else {
        window->setWindowFlags(flags);
    }
}

TopmostHold::TopmostHold(QWidget* window, int releaseMs) : QObject(window), m_window(window)
{
    m_release.setSingleShot(true);
    m_release.setInterval(releaseMs);
    connect(&m_release, &QTimer::timeout, this, [this] { set_stays_on_top(m_window, false); });
}

void TopmostHold::hold()
{
    set_stays_on_top(m_window, true);
    m_release.start();
}

void TopmostHold::cancel() { m_release.stop(); }

} // namespace qo::ui
