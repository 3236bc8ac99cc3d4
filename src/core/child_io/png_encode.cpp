/*
 * Writes a PNG by cutting the image into bands of rows, filtering and deflating them in parallel,
 * and joining the pieces into one zlib stream. encode_png chooses the pixel layout and the split,
 * encodeBand turns one band into finished IDAT chunks, and the calling thread then combines the
 * checksums and appends the chunks in row order. The threads share the image, layout and options
 * for reading only; each writes to its own Band, which is read after the joins. Images without a
 * layout here go to Qt's writer.
 */
#include "core/child_io/png_encode.h"

#include <QBuffer>
#include <QColorSpace>

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

namespace qo::child_io {

namespace {

// Below this many raw bytes a band costs more to start than it saves.
constexpr qsizetype MIN_BAND_BYTES = 192 * 1024;
// Some readers keep a whole chunk in memory: keep them modest.
constexpr qsizetype MAX_CHUNK_BYTES = 1 << 20;

// The values go into the IHDR colour type byte unchanged, so they have to stay PNG's own numbers.
enum ColorType : uchar { GRAY = 0, RGB = 2, RGBA = 6 };

struct Layout {
    ColorType colorType;
    int channels;
};

// A format accepted here needs a matching case in convertRow, whose default branch copies one byte
// per pixel.
bool layoutOf(QImage::Format format, Layout& layout)
{
    switch (format) {
    case QImage::Format_RGB32:
    case QImage::Format_RGB888:
    case QImage::Format_RGBX8888:
        layout = {RGB, 3};
        return true;
    case QImage::Format_ARGB32:
    case QImage::Format_RGBA8888:
        layout = {RGBA, 4};
        return true;
    case QImage::Format_Grayscale8:
        layout = {GRAY, 1};
        return true;
    default:
        return false;
    }
}

// One row of the image as the PNG's bytes (R, G, B[, A] or grey).
void convertRow(const QImage& image, int y, uchar* out)
{
    const int width = image.width();
    const uchar* in = image.constScanLine(y);
    switch (image.format()) {
    case QImage::Format_RGB32: {
        // QRgb packs the channels into one integer, so they are taken out by value and the result
        // does not depend on the machine's byte order.
        const auto* pixels = reinterpret_cast<const QRgb*>(in);
        for (int x = 0; x < width; ++x, out += 3) {
            const QRgb p = pixels[x];
            out[0] = uchar(qRed(p));
            out[1] = uchar(qGreen(p));
            out[2] = uchar(qBlue(p));
        }
        return;
    }
    case QImage::Format_ARGB32: {
        const auto* pixels = reinterpret_cast<const QRgb*>(in);
        for (int x = 0; x < width; ++x, out += 4) {
            const QRgb p = pixels[x];
            out[0] = uchar(qRed(p));
            out[1] = uchar(qGreen(p));
            out[2] = uchar(qBlue(p));
            out[3] = uchar(qAlpha(p));
        }
        return;
    }
    case QImage::Format_RGBX8888:
        for (int x = 0; x < width; ++x, out += 3, in += 4)
            std::memcpy(out, in, 3);
        return;
    case QImage::Format_RGB888:
        std::memcpy(out, in, size_t(width) * 3);
        return;
    case QImage::Format_RGBA8888:
        std::memcpy(out, in, size_t(width) * 4);
        return;
    default: // Grayscale8
        std::memcpy(out, in, size_t(width));
        return;
    }
}

// Predicts a byte from its left (a), upper (b) and upper-left (c) neighbours by taking the one
// nearest to a + b - c. For a=10, b=20, c=12 the estimate is 18, the distances are 8, 2 and 6, and
// b is chosen. Ties go to a, then b; a PNG reader repeats this choice, so the order must not
// change.
uchar paeth(int a, int b, int c)
{
    const int p = a + b - c;
    const int pa = std::abs(p - a);
    const int pb = std::abs(p - b);
    const int pc = std::abs(p - c);
    if (pa <= pb && pa <= pc)
        return uchar(a);
    return uchar(pb <= pc ? b : c);
}

// `out` gets the filter byte and the filtered row; `prev` is the row above
// (zeros for the first one).
void filterRow(PngRowFilter filter, const uchar* cur, const uchar* prev, qsizetype size, int bpp, uchar* out)
{
    *out++ = uchar(filter);
    // Differences wrap modulo 256 and the reader's additions wrap back: 3 - 5 is stored as 254.
    // bpp is the distance to the same channel of the pixel on the left; the first pixel has none,
    // so its left neighbours count as zero.
    switch (filter) {
    case PngRowFilter::None:
        std::memcpy(out, cur, size_t(size));
        return;
    case PngRowFilter::Sub:
        for (qsizetype i = 0; i < bpp; ++i)
            out[i] = cur[i];
        for (qsizetype i = bpp; i < size; ++i)
            out[i] = uchar(cur[i] - cur[i - bpp]);
        return;
    case PngRowFilter::Up:
        for (qsizetype i = 0; i < size; ++i)
            out[i] = uchar(cur[i] - prev[i]);
        return;
    case PngRowFilter::Average:
        for (qsizetype i = 0; i < bpp; ++i)
            out[i] = uchar(cur[i] - (prev[i] >> 1));
        // The sum is formed as an int, so 200 + 100 halves to 150 instead of losing its top bit
        // first.
        for (qsizetype i = bpp; i < size; ++i)
            out[i] = uchar(cur[i] - ((cur[i - bpp] + prev[i]) >> 1));
        return;
    case PngRowFilter::Paeth:
        // With the left neighbours zero, paeth comes out as the byte above, so the call can be
        // skipped.
        for (qsizetype i = 0; i < bpp; ++i)
            out[i] = uchar(cur[i] - prev[i]);
        for (qsizetype i = bpp; i < size; ++i)
            out[i] = uchar(cur[i] - paeth(cur[i - bpp], prev[i], prev[i - bpp]));
        return;
    }
}

void appendBigEndian(QByteArray& out, quint32 value)
{
    const char bytes[4] = {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
    out.append(bytes, 4);
}

// Writes length, type, data and CRC. The CRC covers type and data but not the length.
void appendChunk(QByteArray& out, const char* type, const uchar* data, qsizetype size)
{
    appendBigEndian(out, quint32(size));
    out.append(type, 4);
    if (size > 0)
        out.append(reinterpret_cast<const char*>(data), size);
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(type), 4);
    // zlib's crc32 returns its start value for a null buffer, which would throw away the CRC of
    // the type for an empty chunk such as IEND.
    if (size > 0)
        crc = crc32(crc, data, uInt(size));
    appendBigEndian(out, quint32(crc));
}

// Readers join the IDAT contents before inflating, so the cut may fall anywhere: 2.5 MiB become
// chunks of 1, 1 and 0.5 MiB.
void appendIdat(QByteArray& out, const uchar* data, qsizetype size)
{
    for (qsizetype done = 0; done < size; done += MAX_CHUNK_BYTES)
        appendChunk(out, "IDAT", data + done, std::min(MAX_CHUNK_BYTES, size - done));
}

// One band of rows as raw deflate data that ends on a byte boundary
// (sync flush) or, for the last band, as the stream's final block; its
// IDAT chunks, and the Adler-32 of the filtered rows.
struct Band {
    int firstRow = 0;
    int rows = 0;
    bool last = false;
    QByteArray chunks;
    // 1 is the Adler-32 of no data.
    uLong adler = 1;
    // Length of the filtered rows, filter bytes included; adler32_combine needs it to append this
    // band's checksum.
    qsizetype filteredBytes = 0;
    // Stays false on an early return from encodeBand, which makes encode_png give up with an empty
    // result.
    bool ok = false;
};

// Only the first band gets a header; the others pass null and start directly with deflate data.
void encodeBand(const QImage& image, const Layout& layout, const PngEncodeOptions& options, const uchar* header,
                Band& band)
{
    const qsizetype rowBytes = qsizetype(image.width()) * layout.channels;
    std::vector<uchar> previous(size_t(rowBytes), 0);
    std::vector<uchar> current(static_cast<size_t>(rowBytes));
    std::vector<uchar> filtered(size_t(rowBytes) + 1);
    // Filters may refer to the row above even across a band's edge, so that row is converted again
    // here instead of waiting for the other band. The first band keeps the zeros.
    if (band.firstRow > 0)
        convertRow(image, band.firstRow - 1, previous.data());

    z_stream z{};
    // Raw deflate: the bands' pieces are joined into one zlib stream whose
    // header and checksum are written around them.
    if (deflateInit2(&z, options.level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return;
    band.filteredBytes = (rowBytes + 1) * band.rows;
    // Room for all of it at once (plus the sync flush's empty block): no
    // second pass over the output.
    std::vector<uchar> output(deflateBound(&z, uLong(band.filteredBytes)) + 16 + (header ? 2 : 0));
    qsizetype offset = 0;
    if (header) {
        output[0] = header[0];
        output[1] = header[1];
        offset = 2;
    }
    z.next_out = output.data() + offset;
    z.avail_out = uInt(output.size() - size_t(offset));
    uLong adler = adler32(0L, nullptr, 0);
    bool ok = true;
    for (int r = 0; r < band.rows && ok; ++r) {
        convertRow(image, band.firstRow + r, current.data());
        filterRow(options.filter, current.data(), previous.data(), rowBytes, layout.channels, filtered.data());
        adler = adler32(adler, filtered.data(), uInt(filtered.size()));
        z.next_in = filtered.data();
        z.avail_in = uInt(filtered.size());
        const bool lastRow = r == band.rows - 1;
        // The sync flush ends a band on a whole byte without closing the stream, so the next
        // band's data can follow directly. Z_FINISH marks the final block and belongs to the last
        // band alone; anywhere else a reader would stop early.
        const int flush = !lastRow ? Z_NO_FLUSH : band.last ? Z_FINISH : Z_SYNC_FLUSH;
        const int status = deflate(&z, flush);
        // Input left over means the output space ran out, which counts as a failure just like a
        // wrong status.
        ok = (flush == Z_FINISH ? status == Z_STREAM_END : status == Z_OK) && z.avail_in == 0;
        // The row just written becomes the row above without a copy; the old buffer is overwritten
        // in the next round.
        current.swap(previous);
    }
    const qsizetype produced = qsizetype(output.size()) - qsizetype(z.avail_out);
    deflateEnd(&z);
    if (!ok)
        return;
    // Each chunk adds 12 bytes around its data: length, type and CRC of 4 bytes each.
    band.chunks.reserve(produced + (produced / MAX_CHUNK_BYTES + 1) * 12);
    appendIdat(band.chunks, output.data(), produced);
    band.adler = adler;
    band.ok = true;
}

// Takes the smallest of thread limit, worthwhile bands and rows, so no band is left without rows.
// A 1920 by 1080 RGB image has 6221880 raw bytes, worth 31 bands, and the cap of 8 decides on a
// large machine; 400 by 300 gives 360300 bytes and a single band. hardware_concurrency may report
// 0, which the clamp lifts to 1.
int bandCount(const PngEncodeOptions& options, qsizetype rawBytes, int rows)
{
    int threads = options.maxThreads > 0 ? options.maxThreads : int(std::thread::hardware_concurrency());
    threads = std::clamp(threads, 1, 8);
    const qsizetype byBytes = std::max<qsizetype>(1, rawBytes / MIN_BAND_BYTES);
    return int(std::min<qsizetype>({threads, byBytes, rows}));
}

QByteArray encodeWithQt(const QImage& image, int level)
{
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    // Qt's quality q is zlib level (100 - q) * 9 / 91.
    const int quality = 100 - (level * 91 + 8) / 9;
    if (!image.save(&buffer, "PNG", quality))
        return {};
    return png;
}

} // namespace

QByteArray encode_png(const QImage& source, const PngEncodeOptions& options)
{
    if (source.isNull())
        return {};
    const int level = std::clamp(options.level, 0, 9);
    // Premultiplied pixels are written unpremultiplied, as Qt writes them.
    const QImage image = source.format() == QImage::Format_ARGB32_Premultiplied
                             ? source.convertToFormat(QImage::Format_ARGB32)
                         : source.format() == QImage::Format_RGBA8888_Premultiplied
                             ? source.convertToFormat(QImage::Format_RGBA8888)
                             : source;
    Layout layout{};
    if (!layoutOf(image.format(), layout) || !image.textKeys().isEmpty() || image.colorSpace().isValid())
        return encodeWithQt(source, level);

    const int width = image.width();
    const int height = image.height();
    const qsizetype rawBytes = (qsizetype(width) * layout.channels + 1) * height;
    PngEncodeOptions bandOptions = options;
    bandOptions.level = level;

    // zlib's header for this level (as deflate would write it).
    const int levelFlags = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
    // The two header bytes, read as one number, must be divisible by 31. Level 1 starts from
    // 0x7800, which leaves 30, so 1 is added and the bytes are 78 01; level 6 gives 78 9C.
    int header = ((Z_DEFLATED + ((MAX_WBITS - 8) << 4)) << 8) | (levelFlags << 6);
    header += 31 - header % 31;
    const uchar zlibHeader[2] = {uchar(header >> 8), uchar(header)};

    const int count = bandCount(options, rawBytes, height);
    std::vector<Band> bands(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        // Each band ends where the next one starts: 10 rows in 3 bands start at 0, 3 and 6 and
        // hold 3, 3 and 4 rows. The product is 64 bits wide so that a tall image cannot overflow
        // it.
        bands[size_t(i)].firstRow = int(qint64(height) * i / count);
        bands[size_t(i)].rows = int(qint64(height) * (i + 1) / count) - bands[size_t(i)].firstRow;
        bands[size_t(i)].last = i == count - 1;
    }
    {
        std::vector<std::thread> helpers;
        // One helper fewer than bands, since this thread encodes band 0 itself; a single band
        // starts no thread.
        helpers.reserve(size_t(count - 1));
        for (int i = 1; i < count; ++i) {
            try {
                // std::thread copies its arguments unless they are wrapped, and the result has to
                // land in this vector's Band. The vector keeps its size while helpers run, so the
                // references hold.
                helpers.emplace_back(encodeBand, std::cref(image), std::cref(layout), std::cref(bandOptions), nullptr,
                                     std::ref(bands[size_t(i)]));
            } catch (const std::system_error&) { // no thread to be had: this one does the band
                encodeBand(image, layout, bandOptions, nullptr, bands[size_t(i)]);
            }
        }
        encodeBand(image, layout, bandOptions, zlibHeader, bands[0]);
        for (std::thread& helper : helpers)
            helper.join();
    }
    uLong adler = bands[0].adler;
    // Space for the fixed parts, among them the signature (8), IHDR (13 + 12), pHYs (9 + 12), the
    // checksum chunk (4 + 12) and IEND (12). It only sizes the reserve below.
    qsizetype total = 8 + 25 + 21 + 12 + 16 + 12;
    for (const Band& band : bands) {
        if (!band.ok)
            return {};
        total += band.chunks.size();
    }
    // Has to go in row order: the result is then the Adler-32 of all filtered rows as if computed
    // in one run.
    for (size_t i = 1; i < bands.size(); ++i)
        adler = adler32_combine(adler, bands[i].adler, z_off_t(bands[i].filteredBytes));

    QByteArray png;
    png.reserve(total);
    png.append("\x89PNG\r\n\x1a\n", 8);
    uchar ihdr[13];
    const auto put32 = [](uchar* at, quint32 value) {
        at[0] = uchar(value >> 24);
        at[1] = uchar(value >> 16);
        at[2] = uchar(value >> 8);
        at[3] = uchar(value);
    };
    put32(ihdr, quint32(width));
    put32(ihdr + 4, quint32(height));
    ihdr[8] = 8;                 // bits per sample
    ihdr[9] = layout.colorType;  // grey, RGB or RGBA
    ihdr[10] = 0;                // deflate
    ihdr[11] = 0;                // the five adaptive filters
    ihdr[12] = 0;                // not interlaced
    appendChunk(png, "IHDR", ihdr, sizeof ihdr);
    // The resolution, as Qt's writer keeps it.
    if (image.dotsPerMeterX() > 0 || image.dotsPerMeterY() > 0) {
        uchar phys[9];
        put32(phys, quint32(std::max(0, image.dotsPerMeterX())));
        put32(phys + 4, quint32(std::max(0, image.dotsPerMeterY())));
        phys[8] = 1; // per metre
        appendChunk(png, "pHYs", phys, sizeof phys);
    }
    for (const Band& band : bands)
        png.append(band.chunks);
    // The checksum that closes the zlib stream gets its own IDAT chunk, because the last band's
    // chunks are already sealed with their CRCs.
    uchar trailer[4];
    put32(trailer, quint32(adler));
    appendChunk(png, "IDAT", trailer, sizeof trailer);
    appendChunk(png, "IEND", nullptr, 0);
    return png;
}

} // namespace qo::child_io
