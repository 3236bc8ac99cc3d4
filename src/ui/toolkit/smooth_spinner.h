#pragma once
// The loading ring: a soft full ring with an accent arc of 111.6 degrees and
// round ends that turns clockwise. It has no timer of its own: the owner calls
// set_phase with the seconds since its wait began, from its own timer.

#include <QColor>
#include <QHash>
#include <QImage>
#include <QPointF>
#include <QWidget>
#include <array>
#include <optional>

namespace qo::ui {

inline constexpr double ARC_EXTENT = 111.6;

struct SpinnerOptions {
    QColor background = QColor(QStringLiteral("#ffffff"));
    QColor track = QColor(QStringLiteral("#eee8fa"));
    QColor accent = QColor(QStringLiteral("#7145ce"));
    int size = 24;        // logical diameter
    double period = 1.4;  // seconds per revolution
};

// max(12, round(period × 60)).
int spinner_frames(double period);
// The frame shown `elapsed` seconds into the wait (negative times count back
// from the revolution's end).
int spinner_frame(double elapsed, double period, int frames);
// Where the arc of a frame starts, in degrees clockwise from 3 o'clock.
double spinner_start_angle(int frame, int frames);

// One frame as a size × size RGBA image; frames are shared by every spinner
// of the process (240 at most, least recently used out).
QImage render_ring(int size, int frame, const QColor& track, const QColor& accent, int frames = 60);
int cached_ring_frames();

// The ring drawn as outlines on a whole-point grid (vector drawing).
struct VectorGeometry {
    int box;
    int radius; // of the stroke's centre line
    int stroke;
};
VectorGeometry vector_geometry(int size);
struct VectorFrame {
    double start;  // counter-clockwise, y upward, for the arc item
    double extent; // −111.6
    std::array<QPointF, 2> caps;
};
VectorFrame vector_frame(int size, int frame, int frames);

// The bitmap ring at a pixel scale: its image side and the square it sits in.
struct BitmapGeometry {
    int pixels;
    int box;
};
BitmapGeometry bitmap_geometry(int size, double scale);

class SmoothSpinner : public QWidget {
    Q_OBJECT
public:
    explicit SmoothSpinner(QWidget* parent = nullptr, const SpinnerOptions& options = {});

    void set_phase(double elapsed);

    std::optional<int> frame() const { return m_frame; }
    int frames() const { return m_frames; }
    const SpinnerOptions& options() const { return m_options; }
    // The device pixel side of the shown image (0 before the first frame).
    int pixel_size() const { return m_pixels; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void show_frame(int frame);

    SpinnerOptions m_options;
    int m_frames;
    std::optional<int> m_frame;
    int m_pixels = 0;
    int m_box = 30;
    QHash<int, QImage> m_images; // frame → image at m_pixels
};

} // namespace qo::ui
