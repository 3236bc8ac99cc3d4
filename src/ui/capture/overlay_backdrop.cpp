/*
 * Darkens or copies rectangles of 32-bit pixels between images, and can read and darken the whole
 * desktop on a second thread. Dimming and plain copying share one clipping routine and differ only
 * in the row function handed to it. The early reader needs its calls in order: start(), then
 * takeGrabber(), which joins the thread, and only then screen(), because no lock guards the
 * members the thread fills.
 */
#include "ui/capture/overlay_backdrop.h"

#include "platform/screen_grab.h"

#include <QColor>

#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace qo::capture {

namespace {

constexpr quint32 KEEP = 255 - DIM_ALPHA;

// The dim colour as Qt blends it (premultiplied), made opaque.
quint32 dimColour()
{
    return qPremultiply(qRgba(DIM_GREY, DIM_GREY, DIM_GREY, DIM_ALPHA)) | 0xff000000u;
}

// c * KEEP / 255 as (c * 257 * KEEP) >> 16: at most 1 off, and it keeps the
// loop as fast as a plain copy.
inline quint32 keepChannel(quint32 c)
{
    // White gives 255 * 257 * 178 >> 16 = 177; the dim colour adds 8, making 185, so the sum never
    // carries into the next channel.
    return (c * 257 * KEEP) >> 16;
}

void dimLine(const quint32* in, quint32* out, int count)
{
    const quint32 colour = dimColour();
    int i = 0;
#ifdef __SSE2__
    const __m128i keep = _mm_set1_epi16(KEEP);
    const __m128i add = _mm_set1_epi32(int(colour & 0x00ffffffu));
    const __m128i opaque = _mm_set1_epi32(int(0xff000000u));
    // Four pixels are loaded before the same four are stored, so `in` and `out` may be the same
    // row.
    for (; i + 4 <= count; i += 4) {
        const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        // Each byte widened to c * 257 by pairing it with itself.
        const __m128i low = _mm_mulhi_epu16(_mm_unpacklo_epi8(pixels, pixels), keep);
        const __m128i high = _mm_mulhi_epu16(_mm_unpackhi_epi8(pixels, pixels), keep);
        const __m128i dimmed = _mm_add_epi8(_mm_packus_epi16(low, high), add);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_or_si128(dimmed, opaque));
    }
#endif
    // Takes the last one to three pixels, or the whole row without SSE2, with the same rounding as
    // the vector loop.
    for (; i < count; ++i) {
        const quint32 p = in[i];
        out[i] = qRgb(int(keepChannel(quint32(qRed(p)))), int(keepChannel(quint32(qGreen(p)))),
                      int(keepChannel(quint32(qBlue(p))))) +
                 (colour & 0x00ffffffu);
    }
}

} // namespace

namespace {

void copyLine(const quint32* in, quint32* out, int count)
{
    std::memcpy(out, in, size_t(count) * sizeof(quint32));
}

template <typename LineOp>
void transfer(const QImage& screen, const QRect& area, QImage& target, const QPoint& to, LineOp line)
{
    if (screen.depth() != 32 || target.depth() != 32)
        return;
    // Clipped to both images; `shift` takes screen pixels to target pixels.
    const QPoint shift = to - area.topLeft();
    // With an area starting at x = -10 and `to` at 0, the shift is 10: reading starts at screen
    // column 0 and writing at target column 10.
    const QRect from = area.intersected(screen.rect()).intersected(target.rect().translated(-shift));
    if (from.isEmpty())
        return;
    const QPoint at = from.topLeft() + shift;
    for (int y = 0; y < from.height(); ++y) {
        const auto* in = reinterpret_cast<const quint32*>(screen.constScanLine(from.top() + y)) + from.left();
        auto* out = reinterpret_cast<quint32*>(target.scanLine(at.y() + y)) + at.x();
        line(in, out, from.width());
    }
}

} // namespace

void dim_into(const QImage& screen, const QRect& area, QImage& target, const QPoint& to)
{
    transfer(screen, area, target, to, dimLine);
}

void copy_into(const QImage& screen, const QRect& area, QImage& target, const QPoint& to)
{
    transfer(screen, area, target, to, copyLine);
}

QImage image_part(const QImage& image, const QRect& area)
{
    if (image.isNull() || !image.rect().contains(area))
        return {};
    if (area == image.rect())
        return image;
    // Four bytes per pixel are assumed, and the result borrows the pixels, so their buffer must
    // outlive it.
    const uchar* first = image.constBits() + area.top() * image.bytesPerLine() + area.left() * 4;
    return QImage(first, area.width(), area.height(), image.bytesPerLine(), image.format());
}

EarlyBackdrop::~EarlyBackdrop()
{
    // Destroying a joinable std::thread ends the process, and the thread still writes to this
    // object.
    if (m_thread.joinable())
        m_thread.join();
}

void EarlyBackdrop::start()
{
    if (m_thread.joinable())
        return;
    m_thread = std::thread([this] {
        m_grabber = platform::createScreenGrabber();
        QImage root = m_grabber ? m_grabber->grabDesktop() : QImage();
        if (root.isNull())
            return;
        dim_into(root, root.rect(), root, QPoint()); // in the reader's own memory
        m_screen = root;
    });
}

std::unique_ptr<platform::ScreenGrabber> EarlyBackdrop::takeGrabber()
{
    if (m_thread.joinable())
        m_thread.join();
    return std::move(m_grabber);
}

} // namespace qo::capture
