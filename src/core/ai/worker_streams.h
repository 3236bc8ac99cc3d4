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
#include <memory>
#include <string>
#include <vector>

namespace qo::ai {

// A PNG file held in memory as its standard base64 text: that text is what
// the request carries, so an image that came in as base64 PNG is never
// decoded, encoded or even copied again on its way to the relay.
class PngImage {
public:
    PngImage() = default;
    // Encodes the image as PNG. Throws InvalidValueError for a null image or
    // when encoding fails.
    static PngImage fromImage(const QImage& image);
    // Checks one base64 PNG of a request (strict base64, a PNG that decodes
    // completely) and keeps the text as given. Throws InvalidValueError.
    static PngImage fromBase64(const QByteArray& base64Text);
    // The same check of a text the image then shares instead of copying.
    static PngImage fromBase64Shared(const std::shared_ptr<const std::string>& text);
    // A base64 PNG that was already decoded here (the overlay's capture),
    // kept as it is.
    static PngImage fromCheckedBase64(const QByteArray& base64Text, QSize size);

    // The PNG file's bytes (decoded from the text on each call).
    QByteArray bytes() const { return QByteArray::fromBase64(m_base64); }
    QSize size() const { return m_size; }
    bool isNull() const { return m_base64.isEmpty(); }
    // The PNG in standard base64; valid as long as this image (or a copy) lives.
    const QByteArray& toBase64() const { return m_base64; }

private:
    QByteArray m_base64;
    QSize m_size;
    std::shared_ptr<const std::string> m_owner; // the text m_base64 points into
};

// Strict base64 of a PNG that decodes completely, checked without building
// the picture (a full-HD screen would take 8 MB): returns its size. Throws
// InvalidValueError with the same texts as child_io::decode_image.
QSize check_base64_png(const char* text, qsizetype length);

// A request as the worker read it: the document without its images, and
// each image's base64 text beside it. A request of ten screens is
// megabytes of base64: each text is kept once, never copied into the tree
// or again afterwards.
struct WorkerRequest {
    Json document = Json::object();
    std::vector<std::shared_ptr<const std::string>> images;
};

// Reads a request from the descriptor to its end, as it arrives: one JSON
// document, parsed by the JSON library (with the nesting limit of
// json::parse), then, when the document names "image_lengths" (the byte
// count of each), a line feed and the images' base64 texts back to back.
// Those never pass through the parser: megabytes of base64 are copied as
// they come. Texts in the document's top-level "images" list are taken out
// of the parser the same way and come first; anything else there stays in
// the document for the request's own checks. Throws InvalidValueError on
// text that is not such a request, OsError when the descriptor cannot be
// read.
WorkerRequest read_worker_request(int fd);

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
