#include "ui/toolkit/window_geometry.h"

#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QMargins>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace qo::ui {

namespace {

constexpr const char* kPlacedProperty = "qoPlacedWindow";

QMargins frameOf(const QWidget* window)
{
    if (!window->isVisible())
        return {};
    const QRect frame = window->frameGeometry();
    const QRect client = window->geometry();
    return QMargins(client.left() - frame.left(), client.top() - frame.top(), frame.right() - client.right(),
                    frame.bottom() - client.bottom());
}

QSize shrunk(const QSize& size, const QSize& room)
{
    return QSize(std::max(1, std::min(size.width(), room.width())), std::max(1, std::min(size.height(), room.height())));
}

// The screen whose free area holds most of `rect`, or null when none holds any of it.
QScreen* screenHolding(const QRect& rect)
{
    QScreen* best = nullptr;
    qint64 bestArea = 0;
    for (QScreen* screen : QGuiApplication::screens()) {
        const QRect common = screen->availableGeometry().intersected(rect);
        const qint64 area = qint64(common.width()) * common.height();
        if (area > bestArea) {
            bestArea = area;
            best = screen;
        }
    }
    return best;
}

// Once a window is shown its frame is known (title bar, borders): a window
// as tall as the free area is shrunk by it so the frame stays on the screen
// too. The window manager may frame it only after the first event round, so
// the first move or resize that shows a frame fits it once more.
class FrameFit : public QObject {
public:
    explicit FrameFit(QWidget* window) : QObject(window) { window->installEventFilter(this); }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto* window = static_cast<QWidget*>(watched);
        if (event->type() == QEvent::Show) {
            m_framed = false;
            fitSoon(window);
        } else if ((event->type() == QEvent::Move || event->type() == QEvent::Resize) && !m_framed
                   && window->isVisible() && window->frameGeometry() != window->geometry()) {
            m_framed = true;
            fitSoon(window);
        }
        return false;
    }

private:
    void fitSoon(QWidget* target)
    {
        QPointer<QWidget> window(target);
        QTimer::singleShot(0, this, [window] {
            if (window)
                clamp_to_screen(window);
        });
    }

    bool m_framed = false;
};

void watchScreens(QWidget* window)
{
    if (window->property(kPlacedProperty).toBool())
        return;
    window->setProperty(kPlacedProperty, true);
    new FrameFit(window);
    QPointer<QWidget> guard(window);
    // Qt moves the windows of an unplugged screen to another one as they
    // were; put them back inside the screen they land on.
    QObject::connect(qGuiApp, &QGuiApplication::screenRemoved, window, [guard](QScreen*) {
        if (guard)
            clamp_to_screen(guard);
    });
    QObject::connect(qGuiApp, &QGuiApplication::primaryScreenChanged, window, [guard](QScreen*) {
        if (guard)
            clamp_to_screen(guard);
    });
}

} // namespace

QScreen* active_screen()
{
    if (QScreen* screen = QGuiApplication::screenAt(QCursor::pos()))
        return screen;
    return QGuiApplication::primaryScreen();
}

QRect placed_geometry(const QRect& area, const QSize& preferred, const std::optional<QRect>& remembered,
                      const QMargins& frame)
{
    const QRect room = area.marginsRemoved(frame);
    const QSize size = shrunk(remembered ? remembered->size() : preferred, room.size());
    QPoint topLeft;
    if (remembered && room.intersects(*remembered)) {
        topLeft = remembered->topLeft();
    } else {
        topLeft = QPoint(room.x() + (room.width() - size.width()) / 2, room.y() + (room.height() - size.height()) / 3);
    }
    topLeft.setX(std::clamp(topLeft.x(), room.left(), room.right() + 1 - size.width()));
    topLeft.setY(std::clamp(topLeft.y(), room.top(), room.bottom() + 1 - size.height()));
    return QRect(topLeft, size);
}

void place_window(QWidget* window, const QSize& preferred, const QSize& minimum, const std::optional<QRect>& remembered)
{
    if (!window)
        return;
    std::optional<QRect> place = remembered;
    // Negative or huge numbers, or a screen that is gone: start afresh.
    if (place && (!place->isValid() || place->width() > 100000 || place->height() > 100000 || !screenHolding(*place)))
        place.reset();
    if (place)
        place->setSize(place->size().expandedTo(minimum));
    QScreen* screen = place ? screenHolding(*place) : active_screen();
    watchScreens(window);
    if (!screen) {
        window->setMinimumSize(minimum);
        window->resize(preferred);
        return;
    }
    if (window->windowHandle())
        window->windowHandle()->setScreen(screen);
    const QMargins frame = frameOf(window);
    const QRect geometry = placed_geometry(screen->availableGeometry(), preferred, place, frame);
    // Never more than the size it opens at, which already fits the screen.
    window->setMinimumSize(shrunk(minimum, geometry.size()));
    window->resize(geometry.size());
    window->move(geometry.topLeft() - QPoint(frame.left(), frame.top()));
}

void clamp_to_screen(QWidget* window)
{
    if (!window)
        return;
    QScreen* screen = screenHolding(window->frameGeometry());
    if (!screen)
        screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QMargins frame = frameOf(window);
    const QRect area = screen->availableGeometry();
    const QSize room = area.marginsRemoved(frame).size();
    window->setMinimumSize(shrunk(window->minimumSize(), room));
    const QRect geometry = placed_geometry(area, window->size(), window->geometry(), frame);
    if (geometry != window->geometry()) {
        window->resize(geometry.size());
        window->move(geometry.topLeft() - QPoint(frame.left(), frame.top()));
    }
}

void place_for_showing(QWidget* window)
{
    if (!window)
        return;
    QScreen* target = active_screen();
    if (!window->isVisible() && target && screenHolding(window->frameGeometry()) != target) {
        const QRect geometry = placed_geometry(target->availableGeometry(), window->size());
        window->setMinimumSize(shrunk(window->minimumSize(), target->availableGeometry().size()));
        window->resize(geometry.size());
        window->move(geometry.topLeft());
        return;
    }
    clamp_to_screen(window);
}

} // namespace qo::ui
