#include "ui/toolkit/window_geometry.h"

#include "platform/window_frames.h"

#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <utility>

namespace qo::ui {

namespace {

QMargins logical(const QMargins& device, qreal ratio)
{
    if (ratio <= 0)
        ratio = 1;
    auto side = [ratio](int pixels) { return int(std::ceil(pixels / ratio)); };
    return QMargins(side(device.left()), side(device.top()), side(device.right()), side(device.bottom()));
}

QSize shrunk(const QSize& size, const QSize& room)
{
    return QSize(std::max(1, std::min(size.width(), room.width())), std::max(1, std::min(size.height(), room.height())));
}

// One axis of usable_area(): `offset` and `length` are a logical edge's
// distance from the screen's origin and the area's length, each rounded by
// Qt from device pixels; the result is the first and one-past-last logical
// coordinate (from the origin) whose every window pixel lies inside.
std::pair<int, int> usableSpan(int offset, int length, qreal ratio)
{
    // The device pixels that Qt's rounding could have made `logical` of.
    auto leastDevice = [ratio](int logical) { return int(std::ceil((logical - 0.5) * ratio - 1e-9)); };
    auto mostDevice = [ratio](int logical) { return int(std::ceil((logical + 0.5) * ratio - 1e-9)) - 1; };
    const int deviceStart = offset == 0 ? 0 : mostDevice(offset);
    const int deviceEnd = (offset == 0 ? 0 : leastDevice(offset)) + leastDevice(length);
    // A window at x is drawn from qRound(x * ratio); its width rounds on its
    // own, so its far edge lies at most one device pixel past (x + w) * ratio.
    int first = offset;
    while (qRound(first * ratio) < deviceStart)
        ++first;
    const int last = int(std::floor((deviceEnd - 1) / ratio + 1e-9));
    return {first, std::max(first + 1, last)};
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

// What a window asked for and where it was put. While it stands where it
// was put, it is placed again from its request whenever the frame may have
// changed (each showing, the manager's statement); once the user moved or
// resized it, it is only kept inside its screen.
class Placement : public QObject {
public:
    explicit Placement(QWidget* window) : QObject(window), m_window(window)
    {
        window->installEventFilter(this);
        connect(&platform::window_frames(), &platform::WindowFrames::extentsChanged, this,
                [this](quint64 id) { extentsChanged(id); });
        // Qt moves the windows of an unplugged screen to another one as they
        // were; put them back inside the screen they land on.
        connect(qGuiApp, &QGuiApplication::screenRemoved, this, [this](QScreen*) { clamp_to_screen(m_window); });
        connect(qGuiApp, &QGuiApplication::primaryScreenChanged, this, [this](QScreen*) { clamp_to_screen(m_window); });
    }

    static Placement* of(const QWidget* window)
    {
        for (QObject* child : window->children()) {
            if (auto* placement = dynamic_cast<Placement*>(child))
                return placement;
        }
        return nullptr;
    }
    static Placement* ensure(QWidget* window)
    {
        Placement* placement = of(window);
        return placement ? placement : new Placement(window);
    }

    QSize preferred;
    QSize minimum;
    std::optional<QRect> remembered;
    QPointer<QScreen> screen;
    // The frame the manager stated for this window last (device pixels): a
    // window shown again is framed as before while the manager frames it anew.
    std::optional<QMargins> stated;

    // Puts the window at `geometry` (its client area) as placed here.
    void apply(const QRect& geometry)
    {
        // Never more than the size it opens at, which already fits the screen.
        m_window->setMinimumSize(shrunk(minimum, geometry.size()));
        m_window->setGeometry(geometry);
        m_placed = geometry;
    }

    // Nobody has moved or resized the window since it was placed here.
    bool untouched() const { return m_placed && m_window->geometry() == *m_placed; }

    QRect request(const QMargins& frame) const
    {
        QScreen* on = screen ? screen.data() : m_window->screen();
        const QRect area = on ? usable_area(on) : QRect(QPoint(0, 0), preferred);
        return placed_geometry(area, preferred, remembered, frame);
    }

    // As the window shows: while it stands where it was put, it is placed
    // again from its request with the frame known now, else kept inside.
    void fit()
    {
        m_frame = frame_margins(m_window);
        if (untouched()) {
            apply(request(m_frame));
            return;
        }
        m_placed.reset();
        clamp_to_screen(m_window);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_window && event->type() == QEvent::Show) {
            // Before the window is mapped: the manager's answer now spares
            // a change of size while it takes the window in.
            const quint64 id = m_window->internalWinId();
            platform::WindowFrames& frames = platform::window_frames();
            if (id && frames.managed()) {
                if (std::optional<QMargins> now = frames.extents(id))
                    stated = now;
                else if (!stated)
                    stated = frames.requestExtents(id, kFrameAnswerMs);
            }
            fit();
        }
        return false;
    }

private:
    static constexpr int kFrameAnswerMs = 300;

    // The manager stated the frame as it took the window in, or changed it.
    // Qt may report the window's position inside the new frame for a
    // moment, so only a frame other than the one counted moves the window:
    // placed again while it keeps the size it was given, else kept inside.
    void extentsChanged(quint64 id)
    {
        if (!id || id != m_window->internalWinId())
            return;
        if (std::optional<QMargins> now = platform::window_frames().extents(id))
            stated = now;
        if (!m_window->isVisible() || frame_margins(m_window) == m_frame)
            return;
        m_frame = frame_margins(m_window);
        if (m_placed && m_window->size() == m_placed->size()) {
            apply(request(m_frame));
            return;
        }
        m_placed.reset();
        clamp_to_screen(m_window);
    }

    QWidget* m_window;
    std::optional<QRect> m_placed;
    // The frame counted when the window was last placed or kept inside.
    QMargins m_frame;
};

class PopupKeeper : public QObject {
public:
    explicit PopupKeeper(QWidget* popup) : QObject(popup), m_popup(popup) { popup->installEventFilter(this); }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_popup && event->type() == QEvent::Show) {
            QScreen* screen = screenHolding(m_popup->geometry());
            if (!screen)
                screen = m_popup->screen();
            const QRect area = usable_area(screen);
            if (area.isValid()) {
                const QRect now = m_popup->geometry();
                QPoint at = now.topLeft();
                at.setX(std::max(area.left(), std::min(at.x(), area.right() + 1 - now.width())));
                at.setY(std::max(area.top(), std::min(at.y(), area.bottom() + 1 - now.height())));
                if (at != now.topLeft())
                    m_popup->move(at);
            }
        }
        return false;
    }

private:
    QWidget* m_popup;
};

} // namespace

QScreen* active_screen()
{
    if (QScreen* screen = QGuiApplication::screenAt(QCursor::pos()))
        return screen;
    return QGuiApplication::primaryScreen();
}

QRect usable_area(const QScreen* screen)
{
    if (!screen)
        return {};
    const QRect area = screen->availableGeometry();
    const qreal ratio = screen->devicePixelRatio();
    if (ratio <= 0 || qFuzzyCompare(ratio, std::round(ratio)))
        return area;
    // Qt keeps a screen's top-left in device pixels and scales from there.
    const QPoint origin = screen->geometry().topLeft();
    const auto [left, right] = usableSpan(area.x() - origin.x(), area.width(), ratio);
    const auto [top, bottom] = usableSpan(area.y() - origin.y(), area.height(), ratio);
    return QRect(origin.x() + left, origin.y() + top, right - left, bottom - top);
}

QMargins frame_allowance() { return QMargins(8, 40, 8, 8); }

QMargins frame_margins(const QWidget* window)
{
    if (!window)
        return {};
    // A manager that has gone draws nothing, whatever it left on the window.
    platform::WindowFrames& frames = platform::window_frames();
    if (!frames.managed())
        return {};
    const qreal ratio = window->devicePixelRatioF();
    if (const quint64 id = window->internalWinId()) {
        if (std::optional<QMargins> stated = frames.extents(id))
            return logical(*stated, ratio);
    }
    if (const Placement* placement = Placement::of(window); placement && placement->stated)
        return logical(*placement->stated, ratio);
    return frame_allowance();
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
    topLeft.setX(std::clamp(topLeft.x(), room.left(), std::max(room.left(), room.right() + 1 - size.width())));
    topLeft.setY(std::clamp(topLeft.y(), room.top(), std::max(room.top(), room.bottom() + 1 - size.height())));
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
    QScreen* screen = nullptr;
    if (place) {
        screen = screenHolding(*place);
    } else if (QWidget* parent = window->parentWidget(); parent && parent->window()->isVisible()) {
        // A window of another window opens on that one's screen.
        screen = screenHolding(parent->window()->frameGeometry());
    }
    if (!screen)
        screen = active_screen();
    Placement* placement = Placement::ensure(window);
    placement->preferred = preferred;
    placement->minimum = minimum;
    placement->remembered = place;
    placement->screen = screen;
    if (!screen) {
        window->setMinimumSize(minimum);
        window->resize(preferred);
        return;
    }
    if (window->windowHandle())
        window->windowHandle()->setScreen(screen);
    placement->apply(placement->request(frame_margins(window)));
}

void clamp_to_screen(QWidget* window)
{
    if (!window)
        return;
    // A window still where it was put takes what it asked for again, as
    // far as the screen and the frame counted now allow.
    if (Placement* placement = Placement::of(window); placement && placement->untouched()) {
        placement->apply(placement->request(frame_margins(window)));
        return;
    }
    const QMargins frame = frame_margins(window);
    QScreen* screen = screenHolding(window->geometry().marginsAdded(frame));
    if (!screen)
        screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = usable_area(screen);
    const QSize room = area.marginsRemoved(frame).size();
    window->setMinimumSize(shrunk(window->minimumSize(), room));
    const QRect geometry = placed_geometry(area, window->size(), window->geometry(), frame);
    if (geometry != window->geometry())
        window->setGeometry(geometry);
}

void keep_popup_on_screen(QWidget* popup)
{
    if (!popup)
        return;
    for (QObject* child : popup->children())
        if (dynamic_cast<PopupKeeper*>(child))
            return;
    new PopupKeeper(popup);
}

void place_for_showing(QWidget* window)
{
    if (!window)
        return;
    QScreen* target = active_screen();
    if (!window->isVisible() && target && screenHolding(window->geometry().marginsAdded(frame_margins(window))) != target) {
        Placement* placement = Placement::ensure(window);
        if (placement->preferred.isEmpty() || !placement->untouched())
            placement->preferred = window->size();
        if (placement->minimum.isEmpty())
            placement->minimum = window->minimumSize();
        placement->remembered.reset();
        placement->screen = target;
        placement->apply(placement->request(frame_margins(window)));
        return;
    }
    clamp_to_screen(window);
}

} // namespace qo::ui
