#include "core/ai/worker_streams.h"

#include "core/child_io/memory_transport.h"

#include <QBuffer>
#include <QImageWriter>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <unistd.h>

namespace qo::ai {

namespace {

std::once_flag g_streamsOnce;
ProtocolStreams g_streams;

} // namespace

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
    png.m_bytes = bytes;
    png.m_size = image.size();
    return png;
}

PngImage PngImage::fromBase64(const QByteArray& base64Text)
{
    // The shared rules decide what a valid image is; the bytes are kept as sent.
    const QImage image = child_io::decode_image(base64Text);
    PngImage png;
    png.m_bytes = QByteArray::fromBase64(base64Text);
    png.m_size = image.size();
    return png;
}

ProtocolStreams protocol_streams()
{
    std::call_once(g_streamsOnce, [] {
        g_streams.input = 0;
        g_streams.output = ::dup(1);
        // Anything else that writes to descriptor 1 now lands on standard error.
        if (g_streams.output >= 0 && ::dup2(2, 1) < 0) {
            ::close(g_streams.output);
            g_streams.output = -1;
        }
    });
    return g_streams;
}

QByteArray result_line(const Json& result) { return json::dumpsBytes(result) + '\n'; }

void write_result(const Json& result, int fd)
{
    const QByteArray line = result_line(result);
    if (fd < 0)
        throw OsError(QStringLiteral("No standard output for the result"), EBADF);
    qsizetype written = 0;
    while (written < line.size()) {
        const ssize_t n = ::write(fd, line.constData() + written, static_cast<size_t>(line.size() - written));
        if (n > 0) {
            written += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        throw OsError(QStringLiteral("Could not write the result: %1").arg(QString::fromLocal8Bit(std::strerror(errno))),
                      errno);
    }
}

} // namespace qo::ai
