#include "ui/capture/capture_overlay.h"

#include "ui/capture/overlay_backdrop.h"
#include "ui/capture/overlay_palette.h"

#include "platform/screen_grab.h"

#include <QAccessible>
#include <QBackingStore>
#include <QCloseEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <cmath>
#include <cstdio>

namespace qo::capture {

namespace {

const QColor DIM_COLOR(DIM_GREY, DIM_GREY, DIM_GREY, DIM_ALPHA);
constexpr int OUTLINE_WIDTH = 4;

constexpr Qt::WindowFlags TOP_MOST_FLAGS = Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                                           // X11: no window manager may move, shrink or decorate it.
                                           Qt::BypassWindowManagerHint;

void reportDetail(const QString& detail)
{
    // Standard output carries only the result line.
    std::fprintf(stderr, "Capture overlay: %s\n", detail.toUtf8().constData());
    std::fflush(stderr);
}

} // namespace

CaptureOverlay::CaptureOverlay(const QString& modeName, const QColor& color, ScreenSource& source,
                               const QRect& desktop)
    : QWidget(nullptr, TOP_MOST_FLAGS), m_name(modeName), m_color(color), m_source(source), m_desktop(desktop)
{
    setWindowTitle(QStringLiteral("Quillorbit 화면 선택"));
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    setCursor(Qt::CrossCursor);
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(false);

    // Cover the device-pixel desktop exactly: the window's logical size is
    // its device size divided by the pixel ratio of the monitor it starts on.
    const QScreen* screen = screen_at_device_point(desktop.topLeft());
    const qreal ratio = screen ? screen->devicePixelRatio() : 1.0;
    const QPointF topLeft = device_to_logical(desktop.topLeft());
    setGeometry(QRect(topLeft.toPoint(), QSize(int(std::ceil(desktop.width() / ratio)),
                                               int(std::ceil(desktop.height() / ratio)))));
}

void CaptureOverlay::setMode(const QString& modeName, const QColor& color)
{
    m_name = modeName;
    m_color = color;
}

void CaptureOverlay::setBackdrop(const QImage& screen, bool dimmed)
{
    m_backdrop = screen;
    m_backdropDimmed = dimmed;
}

void CaptureOverlay::prepareFirstShow()
{
    winId(); // the native window now, not at the request
    ensurePolished();
    // The cursor is loaded from its theme when it is first set on the native
    // window, and the accessibility bridge starts when a first window shows.
    setCursor(Qt::ArrowCursor);
    setCursor(Qt::CrossCursor);
    watchPointer();
    QAccessible::isActive();
    // The window's paint memory is left to the first paint: the display
    // server shows the backdrop from the map on, so that paint is not waited
    // for, and a waiting child keeps no second screenful of memory.
}

CaptureOverlay::~CaptureOverlay()
{
    removeLabel();
}

void CaptureOverlay::start()
{
    // Shown by the display server from the first moment; the window's own
    // paint of the same picture follows.
    m_source.setDimmedBackground(winId(), m_desktop, DIM_COLOR, m_backdropDimmed);
    // Exactly the desktop's device pixels, which no logical size gives at every fractional scale.
    platform::fit_window_to_pixels(winId(), m_desktop);
    watchPointer();
    show();
    raise();
    activateWindow();
    setFocus(Qt::ActiveWindowFocusReason);
    grabKeyboardNow();
}

void CaptureOverlay::grabKeyboardNow()
{
    // Without a window manager nothing else gives this window the keyboard
    // for Escape. X11 refuses the grab until the window is viewable, so it is
    // tried again when the window is first painted.
    if (!m_grabbed && windowHandle())
        m_grabbed = windowHandle()->setKeyboardGrabEnabled(true);
}

void CaptureOverlay::releaseKeyboardGrab()
{
    if (m_grabbed && windowHandle())
        windowHandle()->setKeyboardGrabEnabled(false);
    m_grabbed = false;
}

void CaptureOverlay::watchPointer()
{
    // Once per native window: installing again only moves the filter to the front.
    if (QWindow* window = windowHandle())
        window->installEventFilter(this);
}

bool CaptureOverlay::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == windowHandle()) {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseMove:
        case QEvent::MouseButtonRelease:
            m_pointer = static_cast<QMouseEvent*>(event)->position();
            break;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

QPointF CaptureOverlay::pointerAt(const QMouseEvent* event) const
{
    // At a fractional scale a device pixel lies between two logical ones and
    // the widget's event carries the rounded one: 400 device pixels at 150 %
    // are 266.67 logical, rounded to 267 and back to 401. The window's own
    // event, seen just before, has the exact place; an event that did not come
    // that way (sent to the widget directly) keeps its own.
    if (m_pointer && m_pointer->toPoint() == event->position().toPoint())
        return *m_pointer;
    return event->position();
}

QPoint CaptureOverlay::toDevice(const QPointF& local) const
{
    const qreal ratio = devicePixelRatioF();
    const int x = m_desktop.left() + qRound(local.x() * ratio);
    const int y = m_desktop.top() + qRound(local.y() * ratio);
    // Right and bottom may reach one past the last pixel: they are exclusive.
    return QPoint(qBound(m_desktop.left(), x, m_desktop.left() + m_desktop.width()),
                  qBound(m_desktop.top(), y, m_desktop.top() + m_desktop.height()));
}

QRectF CaptureOverlay::toLocal(const QRect& device) const
{
    const qreal ratio = devicePixelRatioF();
    return QRectF(QPointF(device.topLeft() - m_desktop.topLeft()) / ratio, QSizeF(device.size()) / ratio);
}

QRect CaptureOverlay::selection() const
{
    const int left = std::min(m_start.x(), m_end.x());
    const int top = std::min(m_start.y(), m_end.y());
    const int right = std::max(m_start.x(), m_end.x());
    const int bottom = std::max(m_start.y(), m_end.y());
    return QRect(QPoint(left, top), QSize(right - left, bottom - top));
}

void CaptureOverlay::paintEvent(QPaintEvent* event)
{
    grabKeyboardNow();
    paintBackdrop(event->region());
    if (m_selecting) {
        QPainter painter(this);
        QPen pen(m_color);
        pen.setWidth(OUTLINE_WIDTH);
        pen.setJoinStyle(Qt::MiterJoin);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(toLocal(selection()));
    }
}

bool CaptureOverlay::paintIntoMemory(const QRegion& region)
{
    // The backdrop's pixels go straight into the window's paint memory
    // (dimmed on the way unless they already are) where that memory is a
    // plain image at the window's origin, as on X11.
    QBackingStore* store = backingStore();
    QPaintDevice* device = store ? store->paintDevice() : nullptr;
    auto* target = device && device->devType() == QInternal::Image ? static_cast<QImage*>(device) : nullptr;
    const qreal ratio = devicePixelRatioF();
    if (m_backdrop.isNull() || m_backdrop.depth() != 32 || !target || target->depth() != 32 ||
        !target->isDetached() || !qFuzzyCompare(target->devicePixelRatio(), ratio))
        return false;
    for (const QRect& rect : region) {
        const QRect pixels = QRectF(QPointF(rect.topLeft()) * ratio, QSizeF(rect.size()) * ratio).toAlignedRect();
        if (m_backdropDimmed)
            copy_into(m_backdrop, pixels, *target, pixels.topLeft());
        else
            dim_into(m_backdrop, pixels, *target, pixels.topLeft());
    }
    return true;
}

void CaptureOverlay::paintBackdrop(const QRegion& region)
{
    if (paintIntoMemory(region))
        return;
    QPainter painter(this);
    const qreal ratio = devicePixelRatioF();
    for (const QRect& rect : region) {
        if (!m_backdrop.isNull())
            painter.drawImage(QRectF(rect), m_backdrop,
                              QRectF(QPointF(rect.topLeft()) * ratio, QSizeF(rect.size()) * ratio));
        else
            painter.fillRect(rect, Qt::black);
        if (m_backdrop.isNull() || !m_backdropDimmed)
            painter.fillRect(rect, DIM_COLOR);
    }
}

void CaptureOverlay::updateSelectionArea(const QRect& before)
{
    const int margin = OUTLINE_WIDTH + 2;
    const QRect area = toLocal(before).toAlignedRect().united(toLocal(selection()).toAlignedRect());
    update(area.adjusted(-margin, -margin, margin, margin));
}

void CaptureOverlay::mousePressEvent(QMouseEvent* event)
{
    if (m_released || m_finished)
        return;
    if (event->button() == Qt::RightButton) {
        cancel();
        return;
    }
    if (event->button() != Qt::LeftButton)
        return;
    const QRect before = selection();
    const bool hadSelection = m_selecting;
    m_start = m_end = toDevice(pointerAt(event));
    m_selecting = true;
    if (hadSelection)
        updateSelectionArea(before);
    else
        updateSelectionArea(selection());
}

void CaptureOverlay::mouseMoveEvent(QMouseEvent* event)
{
    if (!m_selecting || m_released || m_finished || !(event->buttons() & Qt::LeftButton))
        return;
    const QRect before = selection();
    m_end = toDevice(pointerAt(event));
    updateSelectionArea(before);
    if (!m_name.isEmpty())
        showLabel();
}

void CaptureOverlay::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || !m_selecting || m_released || m_finished)
        return;
    m_end = toDevice(pointerAt(event));
    m_released = true;
    // Off the screen now; its window is destroyed during the wait below.
    if (m_label) {
        m_label->hide();
        m_label->deleteLater();
    }
    releaseKeyboardGrab();
    hide();
    // Precise: a coarse timer may fire up to 5 % early, and the dimming must
    // be gone from the screen before the grab.
    QTimer::singleShot(CAPTURE_DELAY_MS, Qt::PreciseTimer, this, &CaptureOverlay::capture);
}

void CaptureOverlay::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        cancel();
        return;
    }
    QWidget::keyPressEvent(event);
}

void CaptureOverlay::closeEvent(QCloseEvent* event)
{
    // Closed from outside (a window manager, a session ending): a cancel.
    if (!m_finished && !m_released) {
        m_outcome.cancelled = true;
        finish();
    }
    event->accept();
}

void CaptureOverlay::showLabel()
{
    const QRect area = selection();
    const QPointF corner = device_to_logical(area.topLeft());
    if (!m_label) {
        m_label = new QLabel(m_name, nullptr, TOP_MOST_FLAGS | Qt::WindowDoesNotAcceptFocus);
        m_label->setAttribute(Qt::WA_ShowWithoutActivating);
        m_label->setAttribute(Qt::WA_TransparentForMouseEvents);
        QFont font(QStringLiteral("맑은 고딕"));
        font.setPointSize(14);
        font.setBold(true);
        m_label->setFont(font);
        m_label->setContentsMargins(8, 4, 8, 4);
        m_label->setAutoFillBackground(true);
        QPalette palette = m_label->palette();
        palette.setColor(QPalette::Window, m_color);
        palette.setColor(QPalette::WindowText, Qt::white);
        m_label->setPalette(palette);
        m_label->setWindowOpacity(0.9);
        m_label->adjustSize();
        m_label->move(QPoint(qRound(corner.x()), qRound(corner.y()) - LABEL_OFFSET));
        m_label->show();
    } else {
        m_label->move(QPoint(qRound(corner.x()), qRound(corner.y()) - LABEL_OFFSET));
    }
    m_label->raise();
}

void CaptureOverlay::removeLabel()
{
    if (m_label) {
        m_label->hide();
        delete m_label;
    }
}

void CaptureOverlay::cancel()
{
    if (m_finished)
        return;
    removeLabel();
    m_outcome.cancelled = true;
    finish();
}

void CaptureOverlay::capture()
{
    if (m_finished)
        return;
    const QRect area = selection();
    if (area.width() > MIN_SELECTION_PIXELS && area.height() > MIN_SELECTION_PIXELS) {
        try {
            m_outcome.image = m_source.grab(area);
            m_outcome.rect = CaptureRect{area.left(), area.top(), area.left() + area.width(),
                                         area.top() + area.height()};
        } catch (const std::exception& e) {
            reportDetail(QStringLiteral("grab failed: %1").arg(QString::fromUtf8(e.what())));
            m_outcome.error = QStringLiteral("grab failed");
        }
    } else {
        m_outcome.cancelled = true;
    }
    finish();
}

void CaptureOverlay::finish()
{
    if (m_finished)
        return;
    m_finished = true;
    releaseKeyboardGrab();
    hide();
    Q_EMIT finished();
}

namespace {

// `early`: the desktop read and dimmed already, or null.
bool setBackdropOf(CaptureOverlay& overlay, ScreenSource& source, const QRect& desktop, const QImage& early)
{
    if (!early.isNull()) {
        overlay.setBackdrop(early, true);
        return true;
    }
    const QImage dimmed = source.grabDimmedBackdrop(desktop);
    if (!dimmed.isNull()) {
        overlay.setBackdrop(dimmed, true);
        return true;
    }
    overlay.setBackdrop(source.grabBackdrop(desktop), false);
    return false;
}

OverlayOutcome showOverlay(const QString& modeName, const QString& modeKey, ScreenSource& source,
                           std::unique_ptr<CaptureOverlay> prepared, const QImage& screen)
{
    OverlayOutcome failed;
    try {
        const QRect desktop = source.desktopRect();
        if (desktop.isEmpty())
            throw std::runtime_error("no monitor");
        std::unique_ptr<CaptureOverlay> overlay;
        if (prepared && prepared->desktop() == desktop) {
            overlay = std::move(prepared);
            overlay->setMode(modeName, selection_color(modeKey));
        } else {
            // No window built yet, or the monitors changed since it was.
            prepared.reset();
            overlay = std::make_unique<CaptureOverlay>(modeName, selection_color(modeKey), source, desktop);
        }
        setBackdropOf(*overlay, source, desktop, image_part(screen, desktop));
        QEventLoop loop;
        QObject::connect(overlay.get(), &CaptureOverlay::finished, &loop, &QEventLoop::quit);
        overlay->start();
        if (!overlay->isFinished())
            loop.exec();
        OverlayOutcome outcome = overlay->outcome();
        // Hidden already: its native window and paint memory go once the
        // answer is out (or with the process), not while the user waits.
        overlay.release()->deleteLater();
        return outcome;
    } catch (const std::exception& e) {
        reportDetail(QString::fromUtf8(e.what()));
        failed.error = QString::fromUtf8(e.what());
    } catch (...) {
        reportDetail(QStringLiteral("unknown failure"));
        failed.error = QStringLiteral("unknown failure");
    }
    return failed;
}

} // namespace

OverlayOutcome show_overlay_ui(const QString& modeName, const QString& modeKey, ScreenSource& source,
                               const QImage& screen)
{
    return showOverlay(modeName, modeKey, source, nullptr, screen);
}

std::unique_ptr<CaptureOverlay> prepare_overlay(ScreenSource& source)
{
    try {
        const QRect desktop = source.desktopRect();
        if (desktop.isEmpty())
            return nullptr;
        auto overlay = std::make_unique<CaptureOverlay>(QString(), QColor(), source, desktop);
        // One read now: the reader's memory is then in place when the
        // request comes.
        const bool dimmed = setBackdropOf(*overlay, source, desktop, QImage());
        source.setDimmedBackground(0, desktop, DIM_COLOR, dimmed);
        overlay->prepareFirstShow();
        return overlay;
    } catch (...) {
        return nullptr;
    }
}

OverlayOutcome show_overlay_ui(const QString& modeName, const QString& modeKey, ScreenSource& source,
                               std::unique_ptr<CaptureOverlay> prepared)
{
    return showOverlay(modeName, modeKey, source, std::move(prepared), QImage());
}

} // namespace qo::capture
