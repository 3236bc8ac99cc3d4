/*
 * Converts wheel deltas into scroll units, and keeps comboboxes and spin boxes in scroll areas
 * from reacting to the wheel before they have the focus. The second job belongs to one event
 * filter on the application object. It acts at two moments: when a widget is polished it lowers
 * the focus policy, and when a wheel event arrives it swallows the event if the picker under it is
 * unfocused.
 */
#include "ui/toolkit/scrolling.h"

#include "platform/platform.h"
#include "utils/paths.h"

#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QPointer>

#include <cmath>

namespace qo::ui {

int wheel_units(int delta)
{
    if (platform::current().wheelDeltaPerStep() == 1)
        return qo::paths::wheel_scroll_steps(delta);
    const double steps = std::floor(delta / 30.0);
    // Each branch floors a negative quotient, which rounds away from zero: 31 gives floor(-1.03) =
    // -2, and -31 gives -floor(-1.03) = 2.
    return delta >= 0 ? static_cast<int>(std::floor(-delta / 30.0)) : static_cast<int>(-steps);
}

namespace {

bool takesWheelChoices(const QWidget* w) { return qobject_cast<const QComboBox*>(w) || qobject_cast<const QAbstractSpinBox*>(w); }

// The combobox or spin box a wheel event over `w` would change: `w` itself
// or the one its inner line edit belongs to.
QWidget* choiceWidget(QWidget* w)
{
    if (takesWheelChoices(w))
        return w;
    QWidget* parent = w->parentWidget();
    // The window test leaves out a combobox's popup, which is a child of the box but scrolls its
    // own list.
    return parent && !w->isWindow() && takesWheelChoices(parent) ? parent : nullptr;
}

bool insideScrollArea(const QWidget* w)
{
    for (const QWidget* p = w->parentWidget(); p && !p->isWindow(); p = p->parentWidget())
        if (qobject_cast<const QAbstractScrollArea*>(p))
            return true;
    return false;
}

class WheelGuard : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Polish) {
            // A wheel would otherwise hand such a widget the focus first.
            auto* w = qobject_cast<QWidget*>(watched);
            if (w && takesWheelChoices(w) && w->focusPolicy() == Qt::WheelFocus)
                w->setFocusPolicy(Qt::StrongFocus);
        } else if (event->type() == QEvent::Wheel && watched->isWidgetType()) {
            QWidget* choice = choiceWidget(static_cast<QWidget*>(watched));
            if (choice && !choice->hasFocus() && insideScrollArea(choice)) {
                // Consumed here, so the picker does not see the event.
                event->accept();
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

void guard_wheel_in_scroll_areas()
{
    static QPointer<QObject> installed;
    if (installed || !qApp)
        return;
    // The application owns the filter, and the QPointer empties when that is destroyed, so a later
    // application object can get its own.
    installed = new WheelGuard(qApp);
    qApp->installEventFilter(installed);
}

} // namespace qo::ui
