// capture_screen_area's reading of the overlay child, with stand-in children
// (a shell printing a prepared answer) for every way a child can answer.

#include "core/capture/capture_screen_area.h"
#include "temp_home.h"

#include <QBuffer>
#include <QFile>
#include <QtConcurrent>
#include <QtTest>

using qo::capture::CaptureAnswer;
using qo::capture::CaptureRect;
using qo::capture::OverlayCommand;

namespace {

// Gives every pixel its own colour, so a shifted, mirrored or transposed picture cannot compare
// equal to the expected one.
QImage smallImage()
{
    QImage image(3, 2, QImage::Format_RGB32);
    const QRgb colours[] = {qRgb(255, 0, 0), qRgb(0, 255, 0), qRgb(0, 0, 255),
                            qRgb(10, 20, 30), qRgb(40, 50, 60), qRgb(70, 80, 90)};
    // Fills row by row: i = 4 lands at x = 1, y = 1 and receives colours[4], which is (40, 50,
    // 60).
    for (int i = 0; i < 6; ++i)
        image.setPixel(i % 3, i / 3, colours[i]);
    return image;
}

// PNG is lossless, so the picture decoded from this text can be compared pixel by pixel with its
// source. toBase64() inserts no line breaks, which lets the result sit inside a one-line JSON
// string.
QByteArray pngBase64(const QImage& image)
{
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png.toBase64();
}

// A child that prints `output` and records its arguments beside it.
OverlayCommand standIn(const QString& outputFile, const QString& script = {})
{
    // With `sh -c`, the first argument after the script becomes $0 and later ones become $@. So $0
    // is the answer file, and whatever the capture call appends is written one per line to
    // `$0.args` before the answer is printed. A custom script replaces this whole body, the
    // recording included.
    const QString body = script.isEmpty() ? QStringLiteral("printf '%s\\n' \"$@\" > \"$0.args\"; cat \"$0\"") : script;
    return {QStringLiteral("/bin/sh"), {QStringLiteral("-c"), body, outputFile}};
}

} // namespace

// Slots ending in _data supply the rows for the slot of the same name. Each test passes its own
// OverlayCommand to capture_screen_area_cold, so no real overlay is started and the child's
// output, arguments and way of ending are all under the test's control.
class TestCaptureOverlayCaller : public QObject {
    Q_OBJECT

    std::unique_ptr<qo::test::TempHome> m_home;
    // Numbers the answer files for the whole run. Rows share one temp home, so without distinct
    // names a row could overwrite an answer, or read the `.args` file, of another.
    int m_files = 0;

    QString answerFile(const QByteArray& output)
    {
        const QString path = m_home->path(QStringLiteral("answer-%1").arg(++m_files));
        qo::test::writeFile(path, output);
        return path;
    }

private Q_SLOTS:
    void initTestCase() { m_home = std::make_unique<qo::test::TempHome>(); }

    void answers_data()
    {
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<QString>("error");   // "-": none
        QTest::addColumn<bool>("withImage");

        const QByteArray png = pngBase64(smallImage());
        const QString failed = "Capture process failed";
        // Cancelling is neither an error nor a picture: the expected "-" means the error stays
        // unset.
        QTest::newRow("cancel") << QByteArray(R"({"status": "cancel", "image": null, "error": null, "rect": null})")
                                << "-" << false;
        QTest::newRow("child failure")
            << QByteArray(R"({"status": "error", "image": null, "error": "Capture failed", "rect": null})")
            << "Capture failed" << false;
        // An error status with a null text must still give a message, and it is "Capture failed",
        // not the "Capture process failed" used for unusable answers.
        QTest::newRow("failure without text is still a failure")
            << QByteArray(R"({"status": "error", "image": null, "error": null, "rect": null})") << "Capture failed"
            << false;
        QTest::newRow("garbage") << QByteArray("Segmentation fault\n") << failed << false;
        QTest::newRow("nothing") << QByteArray() << failed << false;
        // Either line alone would be a well-formed cancel; the pair must be refused instead of the
        // first or last line being picked.
        QTest::newRow("two lines")
            << QByteArray(R"({"status": "cancel"})" "\n" R"({"status": "cancel"})" "\n") << failed << false;
        QTest::newRow("not an object") << QByteArray("[\"ok\"]\n") << failed << false;
        QTest::newRow("no status") << QByteArray("{}\n") << failed << false;
        QTest::newRow("unknown status") << QByteArray(R"({"status": "done"})") << failed << false;
        // The byte 0xff never occurs in valid UTF-8. The expected text is the process failure, so
        // the child's damaged message must not be passed on.
        QTest::newRow("undecodable bytes") << QByteArray("{\"status\": \"error\", \"error\": \"\xff\"}") << failed
                                           << false;
        QTest::newRow("image not base64")
            << QByteArray(R"({"status": "ok", "image": "iVBOR*w0K", "error": null, "rect": [0, 0, 3, 2]})") << failed
            << false;
        // The `\\n` reaches the child's output as a JSON escape and becomes a real line feed after
        // eight base64 characters. A lenient decoder, such as Qt's default, skips it and recovers
        // the intact PNG, so this row fails only if decoding is strict.
        QTest::newRow("base64 broken by a line feed")
            << QByteArray(R"({"status": "ok", "image": ")" + png.left(8) + "\\n" + png.mid(8) +
                          R"(", "error": null, "rect": [0, 0, 3, 2]})")
            << failed << false;
        QTest::newRow("base64 of no PNG")
            << QByteArray(R"({"status": "ok", "image": "aGVsbG8gd29ybGQ=", "error": null, "rect": [0, 0, 3, 2]})")
            << failed << false;
        QTest::newRow("ok without image") << QByteArray(R"({"status": "ok", "image": null, "rect": [0, 0, 3, 2]})")
                                          << failed << false;
        // The picture is valid here and in the next row, which leaves the rectangle as the only
        // ground for refusal: first its length, then a fraction among its numbers.
        QTest::newRow("rectangle of three")
            << QByteArray(R"({"status": "ok", "image": ")" + png + R"(", "error": null, "rect": [0, 0, 3]})") << failed
            << false;
        QTest::newRow("rectangle of fractions")
            << QByteArray(R"({"status": "ok", "image": ")" + png + R"(", "error": null, "rect": [0.5, 0, 3, 2]})")
            << failed << false;
        // Negative coordinates are legal. The numbers are two corners, not a position and a size:
        // -1597 - -1600 = 3 wide and 12 - 10 = 2 high, matching the 3 x 2 picture.
        QTest::newRow("image left of the primary monitor")
            << QByteArray(R"({"status": "ok", "image": ")" + png + R"(", "error": null, "rect": [-1600, 10, -1597, 12]})")
            << "-" << true;
    }

    void answers()
    {
        QFETCH(QByteArray, output);
        QFETCH(QString, error);
        QFETCH(bool, withImage);

        const CaptureAnswer answer = qo::capture::capture_screen_area_cold("Auto", "default", standIn(answerFile(output)));
        QCOMPARE(answer.error.value_or("-"), error);
        QCOMPARE(answer.hasImage(), withImage);
        if (withImage) {
            // QImage's == also compares the pixel format, and a decoded PNG need not come back as
            // RGB32, hence the conversion.
            QCOMPARE(answer.image.pixels().convertToFormat(QImage::Format_RGB32), smallImage());
            QCOMPARE(*answer.rect, (CaptureRect{-1600, 10, -1597, 12}));
        } else {
            // An answer without a picture must not carry a rectangle either, even where the child
            // sent a valid one, as in "ok without image".
            QVERIFY(!answer.rect);
        }
    }

    void childArguments_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QByteArray>("arguments");
        // One recorded line is one argument, so the name with its blank and parentheses must
        // arrive unsplit. The order is fixed as well: --memory, then name, then key.
        QTest::newRow("name and key") << "소견서 (자동)" << "document_opinion"
                                      << QByteArray("--memory\n--name\n소견서 (자동)\n--key\ndocument_opinion\n");
        // An empty value drops its flag too, instead of passing an empty argument after it.
        QTest::newRow("neither") << "" << "" << QByteArray("--memory\n");
        QTest::newRow("key only") << "" << "multi" << QByteArray("--memory\n--key\nmulti\n");
    }

    void childArguments()
    {
        QFETCH(QString, name);
        QFETCH(QString, key);
        QFETCH(QByteArray, arguments);
        const QString file = answerFile(R"({"status": "cancel", "image": null, "error": null, "rect": null})");
        const CaptureAnswer answer = qo::capture::capture_screen_area_cold(name, key, standIn(file));
        QVERIFY(answer.cancelled());
        QCOMPARE(qo::test::readFile(file + ".args"), arguments);
    }

    void childThatCannotRunOrCrashes_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("script");
        QTest::newRow("no such program") << m_home->path("missing/quillorbit") << "";
        // `$$` is the shell's own process id, so the child kills itself. The "ok" already printed
        // must not count, because the object was never finished.
        QTest::newRow("crash after half a line")
            << "/bin/sh" << "printf '{\"status\": \"ok\", \"ima'; kill -SEGV $$";
        QTest::newRow("killed") << "/bin/sh" << "kill -KILL $$";
    }

    void childThatCannotRunOrCrashes()
    {
        QFETCH(QString, program);
        QFETCH(QString, script);
        OverlayCommand command{program, {}};
        // An empty script marks the row whose program does not exist; that command keeps an empty
        // argument list.
        if (!script.isEmpty())
            command.arguments = {"-c", script};
        const CaptureAnswer answer = qo::capture::capture_screen_area_cold("Auto", "default", command);
        QCOMPARE(answer.error.value_or("-"), QString("Capture process failed"));
        QVERIFY(!answer.hasImage());
        QVERIFY(!answer.rect);
    }

    // Captures on several threads at once each get their own child's answer.
    void parallelCaptures()
    {
        const QByteArray png = pngBase64(smallImage());
        QList<QFuture<CaptureAnswer>> runs;
        for (int i = 0; i < 4; ++i) {
            const QByteArray output = "{\"status\": \"ok\", \"image\": \"" + png +
                                      "\", \"error\": null, \"rect\": [" + QByteArray::number(i) + ", 0, 3, 2]}";
            // The pause keeps the children alive together, so that runs can overlap as far as the
            // thread pool allows. The lambda copies the command because this local is gone before
            // a queued run may start.
            const OverlayCommand command = standIn(answerFile(output), "sleep 0.3; cat \"$0\"");
            runs << QtConcurrent::run([command] { return qo::capture::capture_screen_area_cold("", "", command); });
        }
        for (int i = 0; i < runs.size(); ++i) {
            const CaptureAnswer answer = runs[i].result();
            QVERIFY(answer.hasImage());
            // All runs send the same picture; only the first rectangle number differs, so run 2
            // must report 2. result() blocks until its run has ended, which makes the order of
            // finishing irrelevant.
            QCOMPARE((*answer.rect)[0], i);
        }
    }
};

QTEST_GUILESS_MAIN(TestCaptureOverlayCaller)
#include "test_capture_overlay_caller.moc"
