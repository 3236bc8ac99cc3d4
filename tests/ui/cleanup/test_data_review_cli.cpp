// The built executable's cleanup process on a real X server: usage and
// validation exits, and the window of a valid install prefix, found on the
// screen, pixel-checked, and closed with a real click on "닫기".

#include "client_geometry.h"
#include "settled_frame.h"
#include "temp_home.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QTest>

using namespace qo;

namespace {

// Returns the trimmed standard output and ignores the exit code. A program that fails to start
// gives an empty string, the same as a search without a hit, so callers that poll simply try
// again.
QString run(const QString& program, const QStringList& args)
{
    QProcess p;
    p.start(program, args);
    p.waitForFinished(10000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// Drops the alpha byte to match the masked screen pixels it is compared with.
QRgb rgb(const char* hex) { return QColor(QString::fromLatin1(hex)).rgb() & 0xffffff; }

} // namespace

// Both tests start the executable as a separate process and judge it from outside, by exit code,
// standard error, screen pixels and files. The first covers starts that end without a window, the
// second a complete run from opening to closing.
class TestDataReviewCli : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void exits_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        // An empty message means that the text on standard error is not checked. Exit code 2
        // stands for the missing argument, 1 for a prefix that is refused.
        QTest::newRow("missing --source-app") << QStringList{} << 2 << "";
        QTest::newRow("missing prefix") << QStringList{"--source-app", "<root>/nothing"} << 1
                                        << QString::fromUtf8("Quillorbit 앱 경로를 확인할 수 없습니다.");
        QTest::newRow("another program") << QStringList{"--source-app", "<root>/other"} << 1
                                         << QString::fromUtf8("Quillorbit 앱만 제거할 수 있습니다.");
    }

    void exits()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, status);
        QFETCH(QString, message);
        test::TempHome home;
        QDir().mkpath(home.path("other/bin"));
        // The file has the expected name and place but is another program, so this prefix must get
        // a different message from one that does not exist.
        QFile::copy("/bin/true", home.path("other/bin/quillorbit"));
        // The rows are built before the temporary home exists, so its path is filled in here.
        for (QString& a : arguments)
            a.replace("<root>", home.root());
        QProcess child;
        child.start(test::quillorbitExe(), QStringList{"--internal-data-cleanup"} + arguments);
        QVERIFY(child.waitForFinished(20000));
        QCOMPARE(child.exitCode(), status);
        if (!message.isEmpty())
            QVERIFY2(QString::fromUtf8(child.readAllStandardError()).contains(message), "message on stderr");
    }

    void windowOpensAndCloses()
    {
        test::TempHome home;
        const QString prefix = home.path("prefix");
        QDir().mkpath(prefix + "/bin");
        // A link to the built executable makes the prefix pass the check that refused the copied
        // /bin/true.
        QVERIFY(QFile::link(test::quillorbitExe(), prefix + "/bin/quillorbit"));
        test::writeFile(home.path("store/specimens/1/a.txt"), "a");
        test::writeFile(home.baseDir() + "/config.yaml",
                        "specimen_dir: \"" + home.path("store/specimens").toUtf8() + "\"\n");
        QProcess child;
        child.start(prefix + "/bin/quillorbit", {"--internal-data-cleanup", "--source-app", prefix});
        QVERIFY(child.waitForStarted());
        QString id;
        // The assignment inside the condition repeats the search on each try and keeps the id of
        // the successful one.
        QTRY_VERIFY_WITH_TIMEOUT(!(id = run("xdotool", {"search", "--name", QString::fromUtf8("데이터 검토")})).isEmpty(),
                                 20000);
        // xdotool prints one id per line; the first match is used.
        id = id.section('\n', 0, 0);
        // Geometry of the window on the screen.
        const QRect client = test::clientGeometry(id);
        const int x = client.x(), y = client.y(), w = client.width(), h = client.height();
        QCOMPARE(QSize(w, h), QSize(920, 780));
        // The first inventory and its paint (slow on a busy machine).
        QImage screen;
        // The comma expression takes a fresh grab on each try, then tests two points: the ground
        // at (3, 3) and the button's face at (890, 750) in the 920 x 780 window.
        QTRY_VERIFY_WITH_TIMEOUT(
            (screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage().copy(x, y, w, h),
             (screen.pixel(3, 3) & 0xffffff) == rgb("#f6f4f8") && (screen.pixel(w - 30, h - 30) & 0xffffff) == rgb("#69419a")),
            20000);
        screen = test::settledPicture([&] { return QGuiApplication::primaryScreen()->grabWindow(0).toImage().copy(x, y, w, h); });
        QDir().mkpath(QStringLiteral(QO_REVIEW_SHOTS_DIR));
        screen.save(QStringLiteral(QO_REVIEW_SHOTS_DIR "/data_review_process.png"));
        // The window ground and the primary button's face, bottom right.
        QCOMPARE(screen.pixel(3, 3) & 0xffffff, rgb("#f6f4f8"));
        int purple = 0;
        for (int yy = h - 70; yy < h; ++yy)
            for (int xx = w - 260; xx < w; ++xx)
                purple += (screen.pixel(xx, yy) & 0xffffff) == rgb("#69419a");
        // The searched corner has 260 * 70 = 18200 pixels, so the bound asks for about 8 % of it.
        QVERIFY2(purple > 1500, qPrintable(QString::number(purple)));
        // "닫기" sits first in the bottom bar, 22 px from the left edge.
        int bx = -1, by = -1;
        // Searches upwards from the bottom for the first white pixel, which lies on the button's
        // lower edge. The point is then moved 8 px right and 8 px up into the button: a hit at
        // (24, 755) gives (32, 747). The break leaves just the inner loop; bx no longer being
        // negative ends the outer one.
        for (int yy = h - 19; yy > h - 80 && bx < 0; --yy)
            for (int xx = 22; xx < 120; ++xx)
                if ((screen.pixel(xx, yy) & 0xffffff) == rgb("#ffffff")) {
                    bx = xx + 8;
                    by = yy - 8;
                    break;
                }
        QVERIFY2(bx > 0, "the close button");
        // The point found is relative to the window, so the window's origin is added to get screen
        // coordinates.
        run("xdotool", {"mousemove", QString::number(x + bx), QString::number(y + by), "click", "1"});
        QVERIFY(child.waitForFinished(10000));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        // Nothing was ticked or confirmed, so closing must leave the stored file in place.
        QVERIFY(QFile::exists(home.path("store/specimens/1/a.txt")));
    }
};

QTEST_MAIN(TestDataReviewCli)
#include "test_data_review_cli.moc"
