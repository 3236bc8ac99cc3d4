#pragma once
// The framing every "--memory" child speaks over its standard streams: one
// JSON document in on standard input, one JSON line out on standard output,
// images as PNG files in standard base64 inside the JSON. The AI worker, the
// capture overlay and the medication dialogs use it, so images never touch
// the disk on their way between processes.

#include "utils/json.h"

#include <QByteArray>
#include <QImage>
#include <QString>

namespace qo::child_io {

// The image as a PNG file in standard base64 (ASCII text). Throws
// InvalidValueError when the image is null or cannot be encoded.
QString encode_image(const QImage& image);
// The same text as ASCII bytes, without a detour through a QString.
QByteArray encode_image_base64(const QImage& image);

// Strict base64 (a character outside the alphabet, bad padding or an empty
// text is an error) of a PNG file, fully loaded. Throws InvalidValueError.
QImage decode_image(const QString& text);
QImage decode_image(const QByteArray& text);

// Writes one JSON line to standard output with every non-ASCII character
// escaped, then flushes. False when the write failed.
bool write_result(const Json& result);

// Writes one line as it is (prewarm events keep non-ASCII text), then flushes.
bool write_line(const QByteArray& line);

} // namespace qo::child_io
