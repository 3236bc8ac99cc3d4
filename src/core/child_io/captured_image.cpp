/*
 * Keeps a page's PNG text and pixels in one block that copies of a CapturedImage share, and
 * decodes the text at most once per block.
 */
#include "core/child_io/captured_image.h"

#include "core/child_io/memory_transport.h"

#include <mutex>

namespace qo::capture {

struct CapturedImage::Data {
    QByteArray base64;
    std::once_flag decoded;
    QImage pixels;
};

CapturedImage::CapturedImage(const QImage& pixels) : m_data(std::make_shared<Data>())
{
    m_data->pixels = pixels;
    // Uses up the flag, so that pixels() does not decode the empty base64 and replace the given
    // image with a null one.
    std::call_once(m_data->decoded, [] {});
}

CapturedImage CapturedImage::from_png_base64(const QByteArray& base64)
{
    CapturedImage image;
    image.m_data = std::make_shared<Data>();
    image.m_data->base64 = base64;
    return image;
}

// For a PNG page the base64 test settles the answer without touching the pixels, which another
// thread may be decoding.
bool CapturedImage::isNull() const { return !m_data || (m_data->base64.isEmpty() && m_data->pixels.isNull()); }

QImage CapturedImage::pixels() const
{
    if (!m_data)
        return QImage();
    std::call_once(m_data->decoded, [data = m_data.get()] {
        // An exception leaving call_once would keep the flag unset, and later readers would repeat
        // the failing decode.
        try {
            data->pixels = child_io::decode_image(data->base64);
        } catch (const std::exception&) {
            data->pixels = QImage();
        }
    });
    return m_data->pixels;
}

QByteArray CapturedImage::png_base64() const { return m_data ? m_data->base64 : QByteArray(); }

QByteArray CapturedImage::png_file() const { return m_data ? QByteArray::fromBase64(m_data->base64) : QByteArray(); }

QList<CapturedImage> captured_images(const QList<QImage>& pixels)
{
    QList<CapturedImage> images;
    images.reserve(pixels.size());
    for (const QImage& image : pixels)
        images << CapturedImage(image);
    return images;
}

QList<QImage> pixels_of(const QList<CapturedImage>& images)
{
    QList<QImage> pixels;
    pixels.reserve(images.size());
    for (const CapturedImage& image : images)
        pixels << image.pixels();
    return pixels;
}

} // namespace qo::capture
