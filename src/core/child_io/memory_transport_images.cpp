// The image half of the framing, apart so that a child that never decodes
// or encodes a picture (the AI worker) does not load the image libraries.

#include "core/child_io/memory_transport.h"

#include "base/errors.h"
#include "core/child_io/png_encode.h"

#include <QBuffer>
#include <QImageReader>

namespace qo::child_io {

namespace {

bool isBase64Char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Standard base64 with nothing else in it: no white space, no URL alphabet,
// padding only at the end and only as much as the length needs.
bool strictBase64(const QByteArray& text)
{
    if (text.isEmpty() || text.size() % 4 != 0)
        return false;
    qsizetype padding = 0;
    while (padding < 2 && text.at(text.size() - 1 - padding) == '=')
        ++padding;
    for (qsizetype i = 0; i < text.size() - padding; ++i) {
        if (!isBase64Char(text.at(i)))
            return false;
    }
    return true;
}

} // namespace

QString encode_image(const QImage& image) { return QString::fromLatin1(encode_image_base64(image)); }

QByteArray encode_image_base64(const QImage& image)
{
    if (image.isNull())
        throw InvalidValueError("No image to encode");
    // zlib level 1 with one cheap row filter, in bands side by side: several
    // times faster than the default on busy screens for a few percent more
    // bytes, and the user is waiting for this image.
    const QByteArray png = encode_png(image);
    if (png.isEmpty())
        throw InvalidValueError("Image could not be encoded as PNG");
    return png.toBase64();
}

QImage decode_image(const QByteArray& text)
{
    if (!strictBase64(text))
        throw InvalidValueError("Invalid base64 image data");
    const QByteArray png = QByteArray::fromBase64(text);
    QBuffer buffer;
    buffer.setData(png);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "PNG");
    reader.setDecideFormatFromContent(false);
    QImage image = reader.read();
    if (image.isNull())
        throw InvalidValueError("Image data is not a readable PNG: " + reader.errorString().toStdString());
    // A full copy that owns its pixels, independent of the buffer.
    image.detach();
    return image;
}

QImage decode_image(const QString& text)
{
    // Anything outside ASCII cannot be base64; toLatin1 would hide it.
    for (const QChar c : text) {
        if (c.unicode() > 0x7f)
            throw InvalidValueError("Invalid base64 image data");
    }
    return decode_image(text.toLatin1());
}

} // namespace qo::child_io
