// Pictures through the children's framing: every format that reaches the
// writer must come back with exactly the pixels Qt's own PNG writer would
// have kept, read by Qt's reader and by libpng's.

#include "core/child_io/memory_transport.h"
#include "core/child_io/png_encode.h"

#include <QBuffer>
#include <QColorSpace>
#include <QRandomGenerator>
#include <QTest>

#include <png.h>

using namespace qo;

namespace {

// Flat areas, a gradient and noise (with varied alpha), so that every row
// filter and every band meets both runs and literals.
QImage picture(QImage::Format format, int width, int height, quint32 seed = 1)
{
    QImage argb(width, height, QImage::Format_ARGB32);
    QRandomGenerator random(seed);
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(argb.scanLine(y));
        for (int x = 0; x < width; ++x) {
            if (y % 7 < 3)
                line[x] = qRgba(240, 241, 243, 255);
            else if (y % 7 < 5)
                line[x] = qRgba(x % 256, y % 256, (x + y) % 256, 255 - (x % 200));
            else
                line[x] = random.generate();
        }
    }
    if (format == QImage::Format_Mono || format == QImage::Format_Indexed8)
        return argb.convertToFormat(format, Qt::ThresholdDither | Qt::AvoidDither);
    QImage image = argb.convertToFormat(format);
    return image;
}

// What Qt's own writer and reader make of the image.
QImage qtRoundTrip(const QImage& image)
{
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG", 80))
        return {};
    QImage read;
    read.loadFromData(png, "PNG");
    return read;
}

// The PNG read by libpng itself, as 8-bit RGBA rows.
QImage readWithLibpng(const QByteArray& png)
{
    png_image reader{};
    reader.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&reader, png.constData(), size_t(png.size())))
        return {};
    reader.format = PNG_FORMAT_RGBA;
    QImage image(int(reader.width), int(reader.height), QImage::Format_RGBA8888);
    if (!png_image_finish_read(&reader, nullptr, image.bits(), png_int_32(image.bytesPerLine()), nullptr)) {
        png_image_free(&reader);
        return {};
    }
    return image;
}

bool isPng(const QByteArray& bytes)
{
    return bytes.startsWith("\x89PNG\r\n\x1a\n");
}

} // namespace

class TestImageTransport : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void roundTripKeepsThePixels_data()
    {
        QTest::addColumn<QImage::Format>("format");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("ourWriter"); // false: formats left to Qt's writer
        const QList<QSize> sizes{QSize(1, 1), QSize(7, 3), QSize(333, 77)};
        const QList<QPair<const char*, QImage::Format>> ours{
            {"RGB32 (screen grabs)", QImage::Format_RGB32},
            {"ARGB32", QImage::Format_ARGB32},
            {"ARGB32 premultiplied", QImage::Format_ARGB32_Premultiplied},
            {"RGB888", QImage::Format_RGB888},
            {"RGBX8888", QImage::Format_RGBX8888},
            {"RGBA8888", QImage::Format_RGBA8888},
            {"RGBA8888 premultiplied", QImage::Format_RGBA8888_Premultiplied},
            {"Grayscale8", QImage::Format_Grayscale8},
        };
        const QList<QPair<const char*, QImage::Format>> qts{
            {"Indexed8", QImage::Format_Indexed8}, {"Mono", QImage::Format_Mono},
            {"RGB16", QImage::Format_RGB16},       {"RGBA64", QImage::Format_RGBA64},
            {"Grayscale16", QImage::Format_Grayscale16},
        };
        for (const auto& [name, format] : ours)
            for (const QSize& size : sizes)
                QTest::addRow("%s %dx%d", name, size.width(), size.height()) << format << size << true;
        // Large enough to be split into bands, with a height no band count divides.
        for (const auto format : {QImage::Format_RGB32, QImage::Format_ARGB32, QImage::Format_Grayscale8})
            QTest::addRow("large %d 2501x1409", int(format)) << format << QSize(2501, 1409) << true;
        for (const auto& [name, format] : qts)
            QTest::addRow("%s 33x17", name) << format << QSize(33, 17) << false;
    }

    void roundTripKeepsThePixels()
    {
        QFETCH(QImage::Format, format);
        QFETCH(QSize, size);
        QFETCH(bool, ourWriter);
        const QImage image = picture(format, size.width(), size.height());
        QCOMPARE(image.format(), format);
        const QImage expected = qtRoundTrip(image);
        QVERIFY(!expected.isNull());

        const QByteArray text = child_io::encode_image_base64(image);
        const QByteArray png = QByteArray::fromBase64(text);
        QVERIFY(isPng(png));
        if (ourWriter) // ours writes no ancillary chunk Qt would have written but pHYs
            QVERIFY(!png.contains("zTXt") && !png.contains("tEXt") && !png.contains("iCCP"));

        const QImage viaQt = child_io::decode_image(text);
        QCOMPARE(viaQt.format(), expected.format());
        QCOMPARE(viaQt.size(), size);
        QVERIFY(viaQt == expected);
        QCOMPARE(viaQt.dotsPerMeterX(), image.dotsPerMeterX());

        const QImage viaLibpng = readWithLibpng(png);
        QVERIFY(!viaLibpng.isNull());
        // 16-bit samples read by libpng as 8-bit are rounded, not compared.
        if (expected.depth() <= 32 && expected.format() != QImage::Format_Grayscale16)
            QVERIFY(viaLibpng == expected.convertToFormat(QImage::Format_RGBA8888));
    }

    // Every filter with one band and with several gives the same pixels.
    void everyFilterAndBandCountReadsBack()
    {
        for (const auto format : {QImage::Format_Grayscale8, QImage::Format_RGB32, QImage::Format_ARGB32}) {
            const QImage image = picture(format, 1013, 977, 9);
            const QImage expected = qtRoundTrip(image);
            for (int filter = 0; filter <= 4; ++filter) {
                for (const int threads : {1, 3, 8}) {
                    child_io::PngEncodeOptions options;
                    options.filter = child_io::PngRowFilter(filter);
                    options.maxThreads = threads;
                    const QByteArray png = child_io::encode_png(image, options);
                    QImage read;
                    QVERIFY(read.loadFromData(png, "PNG"));
                    QVERIFY2(read == expected, qPrintable(QStringLiteral("format %1 filter %2 threads %3")
                                                              .arg(int(format)).arg(filter).arg(threads)));
                    QVERIFY(readWithLibpng(png) == expected.convertToFormat(QImage::Format_RGBA8888));
                }
            }
        }
    }

    // What Qt's writer would carry beyond the pixels goes through Qt's writer.
    void textAndColourSpaceAreKept()
    {
        QImage image = picture(QImage::Format_RGB32, 40, 30);
        image.setText(QStringLiteral("Description"), QStringLiteral("scan"));
        QImage read = child_io::decode_image(child_io::encode_image_base64(image));
        QCOMPARE(read.text(QStringLiteral("Description")), QStringLiteral("scan"));

        image = picture(QImage::Format_RGB32, 40, 30);
        image.setColorSpace(QColorSpace::DisplayP3);
        read = child_io::decode_image(child_io::encode_image_base64(image));
        QCOMPARE(read.colorSpace(), QColorSpace(QColorSpace::DisplayP3));
        QVERIFY(read.convertToFormat(QImage::Format_RGB32) == image);
    }

    void nullImageIsRefused()
    {
        QVERIFY(child_io::encode_png(QImage()).isEmpty());
        QVERIFY_THROWS_EXCEPTION(std::exception, child_io::encode_image_base64(QImage()));
    }
};

QTEST_GUILESS_MAIN(TestImageTransport)
#include "test_image_transport.moc"
