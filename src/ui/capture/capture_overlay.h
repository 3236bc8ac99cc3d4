#pragma once
// The region-selection window of the capture-overlay child: one frameless,
// top-most window over every monitor, the screen dimmed under it, a cross
// cursor. The user drags a rectangle (outlined in the mode colour, the mode
// name floating above it); on release the window disappears and, once the
// dimming is gone from the screen, that area is read from the screen.
// Escape, the right button or a selection of 5 pixels or less cancels.

#include "core/child_io/capture_answer.h"
#include "ui/capture/screen_source.h"

#include <QColor>
#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>
#include <memory>
#include <optional>

class QLabel;

namespace qo::capture {

// What one selection gave: an image with its rectangle, a cancel, or an error
// (the detail stays in the child; the caller reports "Capture failed").
struct OverlayOutcome {
    QImage image;
    std::optional<QString> error;
    bool cancelled = false;
    std::optional<CaptureRect> rect;
};

// Time between hiding the window and reading the screen, so that the dimming
// is no longer on it.
inline constexpr int CAPTURE_DELAY_MS = 100;
// A selection must be wider and higher than this to count.
inline constexpr int MIN_SELECTION_PIXELS = 5;
// The name label floats this far above the rectangle.
inline constexpr int LABEL_OFFSET = 35;

class CaptureOverlay : public QWidget {
    Q_OBJECT
public:
    // Its background is the desktop as it was when the overlay opened, drawn
    // dimmed under the selection (X11 windows are only see-through with a
    // compositor): set with setBackdrop() or setDimmedBackdrop() before start().
    CaptureOverlay(const QString& modeName, const QColor& color, ScreenSource& source, const QRect& desktop);
    ~CaptureOverlay() override;

    void start();
    // A window built before the request (a prewarmed child) is given its
    // mode and its picture of the screen when it is shown.
    void setMode(const QString& modeName, const QColor& color);
    // The desktop's pixels, shown dimmed (`dimmed`: they already are); they
    // are not copied and must stay as they are until the window is hidden.
    void setBackdrop(const QImage& screen, bool dimmed);
    // Does now what the first show would otherwise do (the native window,
    // the cursor, the accessibility bridge), so that the show costs only the
    // read and the map.
    void prepareFirstShow();
    QRect desktop() const { return m_desktop; }
    const OverlayOutcome& outcome() const { return m_outcome; }
    bool isFinished() const { return m_finished; }

Q_SIGNALS:
    void finished();

protected:
    void paintEvent(QPaintEvent* event) override;
    void paintBackdrop(const QRegion& region);
    bool paintIntoMemory(const QRegion& region);
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void watchPointer();
    // The pointer where the window system put it, before the widget layer
    // rounded it to whole logical pixels.
    QPointF pointerAt(const QMouseEvent* event) const;
    QPoint toDevice(const QPointF& local) const;
    QRectF toLocal(const QRect& device) const;
    QRect selection() const;
    void updateSelectionArea(const QRect& before);
    void grabKeyboardNow();
    void releaseKeyboardGrab();
    void showLabel();
    void removeLabel();
    void cancel();
    void capture();
    void finish();

    QString m_name;
    QColor m_color;
    ScreenSource& m_source;
    QRect m_desktop;
    QImage m_backdrop;
    bool m_backdropDimmed = false;
    QPointer<QLabel> m_label;
    bool m_selecting = false;
    bool m_released = false;
    bool m_finished = false;
    bool m_grabbed = false;
    QPoint m_start;
    QPoint m_end;
    std::optional<QPointF> m_pointer;
    OverlayOutcome m_outcome;
};

// Shows the overlay and waits until the user has finished; needs a
// QApplication. Never throws: every failure becomes the outcome's error.
// `screen`: the desktop already read and dimmed (its top-left at the virtual
// desktop's origin, valid until the overlay is hidden), used when it covers
// the desktop.
OverlayOutcome show_overlay_ui(const QString& modeName, const QString& modeKey, ScreenSource& source,
                               const QImage& screen = QImage());

// The overlay window built ahead of its first show, native window included,
// so that a prewarmed child's show costs only the screen grab and the paint.
// Null when the desktop cannot be read yet.
std::unique_ptr<CaptureOverlay> prepare_overlay(ScreenSource& source);

// As above, showing `prepared` when it still covers the desktop.
OverlayOutcome show_overlay_ui(const QString& modeName, const QString& modeKey, ScreenSource& source,
                               std::unique_ptr<CaptureOverlay> prepared);

} // namespace qo::capture
