// The capture-overlay child started for real under Xvfb, a known picture
// served as the screen, the pointer and keys driven by xdotool.

#include "core/capture/capture_screen_area.h"
#include "client_geometry.h"
#include "overlay_driver.h"
#include "temp_home.h"
#include "wait_deadline.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QtConcurrent>
#include <QtTest>

using qo::Json;
using namespace qo::test;

namespace {

// The served picture is as large as the X screen, whichever size the session has.
QSize screenSize() { return QGuiApplication::primaryScreen()->size(); }

// Grabs the whole screen anew on each call, so a retrying check sees what is drawn at that moment.
QColor screenPixel(const QPoint& point)
{
    return QGuiApplication::primaryScreen()->grabWindow(0).toImage().pixelColor(point);
}

} // namespace

// Each case starts its own child and talks to it only through options, environment, standard
// streams and the X server. The temporary home and the served picture are made once and shared by
// all cases, so a case that changes the home has to undo it.
class TestCaptureOverlay : public QObject {
    Q_OBJECT

    std::unique_ptr<TempHome> m_home;
    // Kept in memory as the reference for the crops; the child reads the copy saved at
    // m_screenPath.
    QImage m_screen;
    QString m_screenPath;

    QProcessEnvironment overlayEnvironment(const QString& screenPath) const
    {
        // The variable goes into a copy, so this test's own environment stays as it was.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QUILLORBIT_TEST_SCREEN_IMAGE", screenPath);
        return environment;
    }

    // Waits for a window because pointer input sent before the overlay is up would miss it. A
    // missing window only gives a warning here; the child is still returned, and the case's own
    // checks decide.
    std::unique_ptr<QProcess> startShown(const QStringList& options, const QProcessEnvironment& environment)
    {
        auto child = startOverlay(options, environment);
        if (!waitForWindow(child->processId()))
            qWarning("overlay window did not appear");
        return child;
    }

    // The answer of a drag that must succeed: the crop of the served screen.
    void verifyCrop(const Json& line, const QRect& expected)
    {
        // A failed check returns only from this helper, not from the slot that called it, so
        // callers make verifyCrop their last step.
        QCOMPARE(line["status"], Json("ok"));
        QCOMPARE(line["error"], Json(nullptr));
        // The answer holds left, top, right and bottom, the last two exclusive. QRect::right() is
        // left + width - 1, so the sums are written out: a 300×100 crop at (100, 200) gives [100,
        // 200, 400, 300].
        QCOMPARE(line["rect"], Json::array({expected.left(), expected.top(), expected.left() + expected.width(),
                                            expected.top() + expected.height()}));
        const QImage image = pngFromBase64(line["image"]);
        // A missing or undecodable image arrives as a null QImage and already fails here, on its
        // size.
        QCOMPARE(image.size(), expected.size());
        QVERIFY(samePixels(image, m_screen.copy(expected)));
    }

private Q_SLOTS:
    // The home comes first because the picture is saved inside it. PNG is lossless, so the child
    // is served exactly the pixels of m_screen. If the save fails, Qt Test skips the cases.
    void initTestCase()
    {
        m_home = std::make_unique<TempHome>();
        m_screen = patternImage(screenSize());
        m_screenPath = m_home->path("screen.png");
        QVERIFY(m_screen.save(m_screenPath));
    }

    void cleanup()
    {
        // A failed case must not leave the button held for the next one.
        xdotool({"mouseup", "1"});
    }

    void selection_data()
    {
        QTest::addColumn<QPoint>("from");
        QTest::addColumn<QPoint>("to");
        QTest::addColumn<QRect>("expected"); // null: a cancel

        QTest::newRow("down and right") << QPoint(100, 200) << QPoint(400, 300) << QRect(100, 200, 300, 100);
        QTest::newRow("up and left is normalised") << QPoint(700, 600) << QPoint(651, 517) << QRect(651, 517, 49, 83);
        // The smallest drag that is taken: both sides must reach 6 pixels. The rows below with one
        // side of 5 cancel however long the other side is.
        QTest::newRow("6 by 6 is taken") << QPoint(10, 10) << QPoint(16, 16) << QRect(10, 10, 6, 6);
        // QRect::bottomRight() is the last pixel inside, (1919, 1079) on a 1920×1080 screen. The
        // drag then starts at (1800, 1000) and yields 119×79: the release point is exclusive, so
        // the last column and row are not in the crop.
        const QPoint corner = QRect(QPoint(0, 0), screenSize()).bottomRight();
        QTest::newRow("into the far corner") << corner - QPoint(119, 79) << corner
                                             << QRect(corner - QPoint(119, 79), QSize(119, 79));
        QTest::newRow("5 by 200 cancels") << QPoint(300, 100) << QPoint(305, 300) << QRect();
        QTest::newRow("200 by 5 cancels") << QPoint(300, 100) << QPoint(500, 105) << QRect();
        QTest::newRow("click without drag cancels") << QPoint(300, 300) << QPoint(300, 300) << QRect();
    }

    void selection()
    {
        QFETCH(QPoint, from);
        QFETCH(QPoint, to);
        QFETCH(QRect, expected);

        auto child = startShown({"--memory", "--name", "Auto (자동 감지)", "--key", "default"},
                                overlayEnvironment(m_screenPath));
        QVERIFY(drag(from, to));
        QString problem;
        int exitCode = -1;
        const Json line = finishOverlay(*child, &problem, &exitCode);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        // A cancel exits with 0 as well; only the status field tells it from a taken selection.
        QCOMPARE(exitCode, 0);
        if (expected.isNull()) {
            // Comparing the whole object also proves that a cancel carries no image, no rectangle
            // and no further key.
            QCOMPARE(line, Json::parse(R"({"status": "cancel", "image": null, "error": null, "rect": null})"));
        } else {
            verifyCrop(line, expected);
        }
    }

    void modeColourAndLabel_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QColor>("colour");
        QTest::newRow("document opinion") << "document_opinion" << QColor("#805F35");
        QTest::newRow("multi") << "multi" << QColor("#C2415A");
        QTest::newRow("custom Auto takes the default") << "custom_auto_3f2a" << QColor("#6C4A63");
    }

    // While dragging: the outline and the name label in the mode colour, the
    // label 35 pixels above the rectangle; Escape then cancels.
    void modeColourAndLabel()
    {
        QFETCH(QString, key);
        QFETCH(QColor, colour);

        auto child = startShown({"--memory", "--name", "소견서", "--key", key}, overlayEnvironment(m_screenPath));
        // The button stays down, so the outline and the label are still on screen while they are
        // measured below.
        QVERIFY(pressAndMove(QPoint(300, 400), QPoint(600, 520)));

        // Two windows are expected, the overlay and its label. They are shown, placed and painted
        // by another process in its own time, so this and the checks of place and colour retry
        // instead of looking once.
        QTRY_COMPARE_WITH_TIMEOUT(visibleWindows(child->processId()).size(), 2, qo::test::kWaitDeadlineMs);
        QString label;
        for (const QString& window : visibleWindows(child->processId())) {
            // The overlay covers the whole screen, so the window of any other size is the label.
            if (clientGeometry(window).size() != screenSize())
                label = window;
        }
        QVERIFY(!label.isEmpty());
        // The selection's top left is (300, 400), which puts the label at y = 400 - 35 = 365.
        QTRY_COMPARE_WITH_TIMEOUT(clientGeometry(label).topLeft(), QPoint(300, 365), qo::test::kWaitDeadlineMs);
        // No compositor under Xvfb: opacity is ignored and colours are exact.
        QTRY_COMPARE_WITH_TIMEOUT(screenPixel(QPoint(302, 367)), colour, qo::test::kWaitDeadlineMs);
        // Row 460 lies halfway between 400 and 520, away from the corners. The left outline is on
        // column 300, the right one on 599, because the right edge 600 is exclusive.
        QTRY_COMPARE_WITH_TIMEOUT(screenPixel(QPoint(300, 460)), colour, qo::test::kWaitDeadlineMs);
        QTRY_COMPARE_WITH_TIMEOUT(screenPixel(QPoint(599, 460)), colour, qo::test::kWaitDeadlineMs);

        // Escape must work in the middle of a drag. The button is still held at this point, and
        // cleanup() releases it.
        QVERIFY(xdotool({"key", "Escape"}));
        QString problem;
        int exitCode = -1;
        const Json line = finishOverlay(*child, &problem, &exitCode);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        QCOMPARE(exitCode, 0);
        QCOMPARE(line["status"], Json("cancel"));
        QCOMPARE(line["error"], Json(nullptr));
    }

    void cancels_data()
    {
        QTest::addColumn<QStringList>("action");
        QTest::newRow("Escape") << QStringList{"key", "Escape"};
        // xdotool runs chained commands in order, so the pointer is over the overlay at (500, 500)
        // before button 3 is clicked.
        QTest::newRow("right button") << QStringList{"mousemove", "500", "500", "click", "3"};
    }

    void cancels()
    {
        QFETCH(QStringList, action);
        auto child = startShown({"--memory"}, overlayEnvironment(m_screenPath));
        QVERIFY(xdotool(action));
        QString problem;
        int exitCode = -1;
        const Json line = finishOverlay(*child, &problem, &exitCode);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        QCOMPARE(exitCode, 0);
        QCOMPARE(line, Json::parse(R"({"status": "cancel", "image": null, "error": null, "rect": null})"));
    }

    // Under a scale factor the rectangle and the image stay in device
    // pixels. At fractional factors a pointer on a whole device pixel lies
    // between two logical ones; it must not be rounded to one of them.
    void scaledDesktop_data()
    {
        QTest::addColumn<QString>("factor");
        QTest::addColumn<QPoint>("from");
        QTest::addColumn<QPoint>("to");
        QTest::newRow("200 %") << QStringLiteral("2") << QPoint(200, 300) << QPoint(602, 452);
        QTest::newRow("150 %") << QStringLiteral("1.5") << QPoint(300, 200) << QPoint(600, 400);
        // 301 / 1.5 is 200.67 and 707 / 1.5 is 471.33. Rounded to 201 and 471, they would come
        // back as 301.5 and 706.5, so a rounded pointer shows up in the rectangle.
        QTest::newRow("150 %, odd pixels") << QStringLiteral("1.5") << QPoint(301, 203) << QPoint(707, 511);
        QTest::newRow("125 %") << QStringLiteral("1.25") << QPoint(302, 203) << QPoint(611, 419);
        // Needs a screen of at least 1920×1080. The end point lies at 1535.2 by 863.2 in logical
        // pixels.
        QTest::newRow("125 %, to the screen's last pixel") << QStringLiteral("1.25") << QPoint(1000, 700)
                                                           << QPoint(1919, 1079);
    }

    void scaledDesktop()
    {
        QFETCH(QString, factor);
        QFETCH(QPoint, from);
        QFETCH(QPoint, to);
        // Stops the case on a screen too small for the row, where the pointer could not reach the
        // end point.
        QVERIFY(QRect(QPoint(0, 0), screenSize()).contains(to));
        QProcessEnvironment environment = overlayEnvironment(m_screenPath);
        // Set for the child only. This process keeps its own scale, so from, to and the expected
        // crop stay in device pixels.
        environment.insert("QT_SCALE_FACTOR", factor);
        auto child = startShown({"--memory", "--key", "multi"}, environment);
        QVERIFY(drag(from, to));
        QString problem;
        int exitCode = -1;
        const Json line = finishOverlay(*child, &problem, &exitCode);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        QCOMPARE(exitCode, 0);
        // The size is the plain difference because the end point is exclusive: (200, 300) to (602,
        // 452) gives 402×152. Building a QRect from the two points would include the end and be
        // one pixel larger each way.
        verifyCrop(line, QRect(from, QSize(to.x() - from.x(), to.y() - from.y())));
    }

    void unreadableScreenIsAFailure()
    {
        // No window is expected, so this uses startOverlay; startShown would first wait out its
        // time limit.
        auto child = startOverlay({"--memory"}, overlayEnvironment(m_home->path("missing.png")));
        QString problem;
        int exitCode = -1;
        const Json line = finishOverlay(*child, &problem, &exitCode);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        // A failure exits with 1 but still prints its one JSON line, so the caller can read the
        // reason from stdout.
        QCOMPARE(exitCode, 1);
        QCOMPARE(line, Json::parse(R"({"status": "error", "image": null, "error": "Capture failed", "rect": null})"));
    }

    void fileModeNeedsStorage()
    {
        const QString output = m_home->path("out/capture.png");
        const QString status = m_home->path("out/status.json");
        // No storage folder has been configured at this point, and the child has to end by itself:
        // no pointer input is sent. In file mode stdout stays empty and the message goes to
        // stderr.
        auto child = startOverlay({"--output", output, "--status", status}, overlayEnvironment(m_screenPath));
        QVERIFY(child->waitForFinished(60000));
        QCOMPARE(child->exitCode(), 1);
        QVERIFY(child->readAllStandardOutput().isEmpty());
        QVERIFY(QString::fromUtf8(child->readAllStandardError())
                    .contains("내용 저장 권한과 저장 폴더를 설정 → 단축키·저장에서 확인하세요."));
        // The refusal leaves nothing behind, not even a status file with the error in it.
        QVERIFY(!QFile::exists(output));
        QVERIFY(!QFile::exists(status));
    }

    void fileModeWritesImageAndStatus()
    {
        const QString storage = m_home->path("storage");
        QVERIFY(QDir().mkpath(storage));
        const QString config = QDir(m_home->baseDir()).filePath("config.yaml");
        // The setting that the refused case above lacks. It has to be on disk before the child
        // starts.
        writeFile(config, "specimen_dir: \"" + storage.toUtf8() + "\"\n");
        const QString output = m_home->path("out-ok/capture.png");
        const QString status = m_home->path("out-ok/status.json");
        QVERIFY(QDir().mkpath(m_home->path("out-ok")));

        auto child = startShown({"--output", output, "--status", status}, overlayEnvironment(m_screenPath));
        QVERIFY(drag(QPoint(40, 50), QPoint(240, 90)));
        QVERIFY(child->waitForFinished(120000));
        // Removed before the results are compared, because a failing check returns at once and
        // would leave the setting in the shared home for later cases.
        QFile::remove(config);
        QCOMPARE(child->exitCode(), 0);
        QVERIFY(child->readAllStandardOutput().isEmpty());
        QVERIFY(samePixels(QImage(output), m_screen.copy(QRect(40, 50, 200, 40))));
        // The image is in its own file, so the status has no image key. The rectangle has
        // exclusive ends: 40 + 200 = 240 and 50 + 40 = 90.
        QCOMPARE(Json::parse(readFile(status)), Json::parse(R"({"status": "ok", "error": null, "rect": [40, 50, 240, 90]})"));
    }

    void prewarmRefusals_data()
    {
        QTest::addColumn<QByteArray>("request"); // empty: standard input closed at once
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("reply");   // the line after "ready"
        // Input that closes without a request is a normal end with exit code 0 and no reply. The
        // refused requests in the other rows exit with 2 and give their reason in an error event.
        QTest::newRow("closed input shows nothing") << QByteArray() << 0 << QByteArray();
        QTest::newRow("protocol 2") << QByteArray(R"({"protocol": 2, "action": "show", "memory": true})") << 2
                                    << QByteArray(R"({"protocol": 1, "event": "error", "detail": "Unsupported protocol version"})");
        QTest::newRow("unknown action") << QByteArray(R"({"protocol": 1, "action": "hide", "memory": true})") << 2
                                        << QByteArray(R"({"protocol": 1, "event": "error", "detail": "Unsupported action"})");
        // With memory false the request names files, and both output and status are needed; this
        // one gives only the output.
        QTest::newRow("file request without status")
            << QByteArray(R"({"protocol": 1, "action": "show", "memory": false, "output": "x.png"})") << 2
            << QByteArray(R"({"protocol": 1, "event": "error", "detail": "Missing status"})");
        QTest::newRow("not an object") << QByteArray("[1]") << 2
                                       << QByteArray(R"({"protocol": 1, "event": "error", "detail": "Request must be a JSON object"})");
    }

    void prewarmRefusals()
    {
        QFETCH(QByteArray, request);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, reply);

        auto child = startOverlay({"--prewarm"}, overlayEnvironment(m_screenPath));
        // canReadLine() is asked first because the line may already be buffered, and
        // waitForReadyRead() waits only for new data. Its short 100 ms slices let the macro look
        // again until the limit.
        QTRY_VERIFY_WITH_TIMEOUT(child->canReadLine() || child->waitForReadyRead(100), 60000);
        // readLine() takes just the ready event; a reply that follows stays in the buffer for the
        // later read.
        QCOMPARE(Json::parse(child->readLine()), Json::parse(R"({"protocol": 1, "event": "ready"})"));
        // Ready means loaded, not shown.
        QVERIFY(visibleWindows(child->processId()).isEmpty());
        // The newline ends the request. Without a request, closing the channel below is what the
        // child sees.
        if (!request.isEmpty())
            child->write(request + "\n");
        child->closeWriteChannel();
        QVERIFY(child->waitForFinished(60000));
        QCOMPARE(child->exitCode(), exitCode);
        // The ready line is already consumed, so exactly one reply may be left; Json::parse
        // rejects a second JSON value after the first.
        const QByteArray rest = child->readAllStandardOutput();
        if (reply.isEmpty())
            QVERIFY(rest.isEmpty());
        else
            QCOMPARE(Json::parse(rest), Json::parse(reply));
    }

    void prewarmedShow()
    {
        // The order on stdout is ready, accepted, result. Each of the first two is read before the
        // next step, and the pointer moves only once a window is visible, since accepted alone
        // does not say that one is up.
        auto child = startOverlay({"--prewarm"}, overlayEnvironment(m_screenPath));
        QTRY_VERIFY_WITH_TIMEOUT(child->canReadLine() || child->waitForReadyRead(100), 60000);
        QCOMPARE(Json::parse(child->readLine()), Json::parse(R"({"protocol": 1, "event": "ready"})"));
        child->write(R"({"protocol": 1, "action": "show", "memory": true, "name": "다중 캡처", "key": "multi"})"
                     "\n");
        QTRY_VERIFY_WITH_TIMEOUT(child->canReadLine() || child->waitForReadyRead(100), 60000);
        QCOMPARE(Json::parse(child->readLine()), Json::parse(R"({"protocol": 1, "event": "accepted"})"));
        QVERIFY(waitForWindow(child->processId()));
        QVERIFY(drag(QPoint(500, 500), QPoint(530, 560)));
        // Standard input is still open here, so the child has to end by itself once the result is
        // delivered.
        QVERIFY(child->waitForFinished(120000));
        QCOMPARE(child->exitCode(), 0);
        const Json result = Json::parse(child->readAllStandardOutput());
        QCOMPARE(result["protocol"], Json(1));
        QCOMPARE(result["event"], Json("result"));
        // Without the two protocol keys the result has the same fields as the answer of a child
        // started directly.
        Json answer = result;
        answer.erase("protocol");
        answer.erase("event");
        verifyCrop(answer, QRect(500, 500, 30, 60));
    }

    // The tray's side against the real child: the answer as the capture flow sees it.
    void captureScreenAreaRunsTheChild()
    {
        // The capture call takes a command but no environment, so the picture's path goes into
        // this process's environment for the child to inherit. It is set before the call starts
        // and removed only after the call has ended.
        qputenv("QUILLORBIT_TEST_SCREEN_IMAGE", QFile::encodeName(m_screenPath));
        const qo::capture::OverlayCommand command{quillorbitExe(), {"--internal-capture-overlay"}};
        // The call runs on a pool thread because it finishes only after the drag, which this
        // thread has to perform meanwhile. The command is captured by value, so the task has its
        // own copy.
        QFuture<qo::capture::CaptureAnswer> answer = QtConcurrent::run(
            [command] { return qo::capture::capture_screen_area_cold("Auto", "default", command); });

        QByteArray found;
        // The child's process id is not known here, so its window is searched by name. xdotool
        // fails while nothing matches, which makes the macro try again.
        QTRY_VERIFY_WITH_TIMEOUT(runTool("xdotool", {"search", "--onlyvisible", "--name", "Quillorbit"}, &found), 60000);
        QVERIFY(drag(QPoint(1000, 100), QPoint(1100, 180)));
        answer.waitForFinished();
        qunsetenv("QUILLORBIT_TEST_SCREEN_IMAGE");

        const qo::capture::CaptureAnswer result = answer.result();
        QVERIFY(!result.error);
        QVERIFY(result.rect.has_value());
        // The outer parentheses keep the commas inside the braces from splitting the macro's
        // arguments.
        QCOMPARE(*result.rect, (qo::capture::CaptureRect{1000, 100, 1100, 180}));
        QVERIFY(samePixels(result.image.pixels(), m_screen.copy(QRect(1000, 100, 100, 80))));
    }
};

// The application object made here is what screenSize() and screenPixel() rely on for the primary
// screen.
QTEST_MAIN(TestCaptureOverlay)
#include "test_capture_overlay.moc"
