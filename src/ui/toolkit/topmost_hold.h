#pragma once
// The stays-on-top hint of a top-level window, changed in place, and a
// window brought to the front kept above the others for a moment, so that it
// surfaces over the window that had the focus and then drops back among
// them. On X11 the hint reaches the window manager as _NET_WM_STATE_ABOVE of
// the same native window: changing the widget's own flags instead would
// replace that window (a new X window, mapped again without the focus).

#include <QObject>
#include <QTimer>

class QWidget;

namespace qo::ui {

// Sets or clears the stays-on-top hint of a top-level window without hiding
// it when it is shown. Every window that changes the hint goes through here.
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
