#pragma once
// One captured page as one value: the PNG it came as (the overlay's own file,
// kept as the base64 text the child sent) and its pixels, decoded from that
// PNG the first time anyone asks and kept from then on. A page known only as
// pixels (a stored page, a batch page) has no PNG; whoever needs one encodes
// it. Copies share the PNG and the decode, so a decode started beside other
// work serves every later reader.

#include <QByteArray>
#include <QImage>
#include <QList>
#include <memory>

namespace qo::capture {

class CapturedImage {
public:
    CapturedImage() = default;
    // A page known only as pixels.
    CapturedImage(const QImage& pixels); // NOLINT(google-explicit-constructor): a picture is a page
    // A page as the PNG came, not decoded yet.
    static CapturedImage from_png_base64(const QByteArray& base64);

    // Neither a PNG nor pixels.
    bool isNull() const;
    // The pixels, decoded once from the PNG (from any thread); a null image
    // when the PNG does not decode.
    QImage pixels() const;
    // The PNG as base64 text, exactly as it came; empty for a page known only as pixels.
    QByteArray png_base64() const;
    // The PNG file's bytes; empty for a page known only as pixels.
    QByteArray png_file() const;

private:
    struct Data;
    std::shared_ptr<Data> m_data;
};

QList<CapturedImage> captured_images(const QList<QImage>& pixels);
QList<QImage> pixels_of(const QList<CapturedImage>& images);

} // namespace qo::capture
