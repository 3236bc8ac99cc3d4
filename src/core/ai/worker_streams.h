#pragma once
// The AI worker's side of the memory framing (core/child_io/memory_transport.h
// holds the shared base64 PNG and JSON rules): images kept as the PNG files
// they arrived as, and the protocol descriptors of a child whose standard
// output must carry nothing but its one result line.

#include "base/errors.h"
#include "utils/json.h"

#include <QByteArray>
#include <QImage>
#include <QSize>

namespace qo::ai {

// A PNG file held in memory. The bytes are what is sent on, so an image that
// came in as PNG is never decoded and encoded again on its way to the relay.
class PngImage {
public:
    PngImage() = default;
    // Encodes the image as PNG. Throws InvalidValueError for a null image or
    // when encoding fails.
    static PngImage fromImage(const QImage& image);
    // Checks one base64 PNG of a request (strict base64, a PNG that decodes
    // completely) and keeps its bytes. Throws InvalidValueError.
    static PngImage fromBase64(const QByteArray& base64Text);

    const QByteArray& bytes() const { return m_bytes; }
    QSize size() const { return m_size; }
    bool isNull() const { return m_bytes.isEmpty(); }
    // The PNG in standard base64.
    QByteArray toBase64() const { return m_bytes.toBase64(); }

private:
    QByteArray m_bytes;
    QSize m_size;
};

// The descriptors of the protocol. `output` is a private duplicate of
// standard output: protocol_streams() points descriptor 1 at standard error,
// so that nothing a library prints can ever get between the result line
// and its reader. -1 when the process has no usable standard output.
struct ProtocolStreams {
    int input = 0;
    int output = -1;
};

// Sets the process's protocol streams up once and returns them (later calls
// return the same descriptors).
ProtocolStreams protocol_streams();

// The result line: the JSON text with every non-ASCII character escaped,
// ", " and ": " separators, and one line feed.
QByteArray result_line(const Json& result);

// Writes the result line in full. Throws OsError when it cannot be written
// (the reader went away, no descriptor).
void write_result(const Json& result, int fd);

} // namespace qo::ai
