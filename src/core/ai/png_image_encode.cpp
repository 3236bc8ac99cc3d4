// Encoding a picture for a request, apart from the rest of the worker's
// streams so that the worker itself, which only passes PNG text on, does not
// load the image libraries.

#include "core/ai/worker_streams.h"

#include "base/errors.h"

#include <QBuffer>
#include <QImageWriter>

namespace qo::ai {

PngImage PngImage::fromImage(const QImage& image)
{
    if (image.isNull())
        throw InvalidValueError(QStringLiteral("No image to encode"));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    if (!writer.write(image))
        throw InvalidValueError(QStringLiteral("Image could not be encoded as PNG: %1").arg(writer.errorString()));
    PngImage png;
    png.m_base64 = bytes.toBase64();
    png.m_size = image.size();
    return png;
}

} // namespace qo::ai
