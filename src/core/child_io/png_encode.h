#pragma once
// A PNG writer for the pictures the children hand over (screen captures
// above all): zlib's fastest level, one fixed row filter instead of trying
// every filter on every row, and row bands deflated side by side into one
// zlib stream. Readers see an ordinary PNG.

#include <QByteArray>
#include <QImage>

namespace qo::child_io {

enum class PngRowFilter { None = 0, Sub = 1, Up = 2, Average = 3, Paeth = 4 };

struct PngEncodeOptions {
    PngRowFilter filter = PngRowFilter::Sub;
    int level = 1;       // zlib level
    int maxThreads = 0;  // row bands deflated at once; 0: as many as pay off on this machine
};

// The image as a PNG file. RGB32, RGB888, RGBX8888 and Grayscale8 are
// written without alpha, ARGB32 (premultiplied or not) and RGBA8888 with it,
// the premultiplied ones unpremultiplied, as Qt's own writer does. Any other
// format, and an image carrying text or a colour space, goes through Qt's
// writer at the same zlib level, so that nothing of it is lost. Empty when
// the image is null or cannot be written.
QByteArray encode_png(const QImage& image, const PngEncodeOptions& options = {});

} // namespace qo::child_io
