#pragma once
// A window brought to the front is kept above the others for a moment, so
// that it surfaces over the window that had the focus, and then drops back
// among them. Nothing of this on X11: any change of the stays-on-top hint
// there makes the toolkit replace the native window (a new X window, mapped
// again without the keyboard focus); raise() and activateWindow() bring the
// window to the front there.

#include <QObject>
#include <QTimer>

class QWidget;

namespace qo::ui {

// Sets or clears the stays-on-top hint of a top-level window without hiding
// it when it is shown (nothing on X11, above).
void set_stays_on_top(QWidget* window, bool on);

class TopmostHold : public QObject {
public:
    // Owned by `window`; the hint is cleared `releaseMs` after each hold().
    TopmostHold(QWidget* window, int releaseMs);

    // On top now, cleared releaseMs from now (a hold still running starts again).
    void hold();
    // The pending clear is not made: the window is about to be shown again or goes away.
    void cancel();

private:
    QWidget* m_window;
    QTimer m_release;
};

} // namespace qo::ui
