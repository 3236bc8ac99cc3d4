// The built executable's document-picker role on a real X server: usage
// errors, and a real pointer click on a row returning the row's key.

#include "temp_home.h"
#include "wait_deadline.h"

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QTest>

using namespace qo;

namespace {

// The first screen pixel (top to bottom) of the referral badge's fill: the
// first row of the default order.
std::optional<QPoint> findFirstBadge()
{
    // Window 0 stands for the whole screen, since the picker belongs to another process and cannot
    // be asked for its widgets.
    const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    const QRgb wanted = QColor(QStringLiteral("#F1E7ED")).rgb() & 0xffffff;
    // Looks at every second pixel in both directions, a quarter of the screen, which is enough for
    // a filled area and keeps each poll short.
    for (int y = 0; y < screen.height(); y += 2) {
        for (int x = 0; x < screen.width(); x += 2) {
            // The match is exact. The returned point lies 6 px right and 4 px down from the hit,
            // so the click falls inside the badge and not on its edge.
            if ((screen.pixel(x, y) & 0xffffff) == wanted)
                return QPoint(x + 6, y + 4);
        }
    }
    // Expected while the picker has not been painted yet; the caller polls again.
    return std::nullopt;
}

} // namespace

class TestDocumentPickerCli : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Each row breaks one part of the rule: no parent process, a result file beside a parent, and
    // a parent process id of 0.
    void usageErrors_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("resident without parent") << QStringList{"--resident"};
        QTest::newRow("resident with result") << QStringList{"--resident", "--parent-pid", "12", "--result", "r.txt"};
        QTest::newRow("resident with zero parent") << QStringList{"--resident", "--parent-pid", "0"};
    }

    void usageErrors()
    {
        QFETCH(QStringList, arguments);
        test::TempHome home;
        QProcess child;
        child.start(test::quillorbitExe(), QStringList{"--internal-document-picker"} + arguments);
        QVERIFY(child.waitForFinished(20000));
        // Exit code 2 marks a usage error, as against 0 after a choice.
        QCOMPARE(child.exitCode(), 2);
        QVERIFY2(child.readAllStandardError().contains("--resident requires --parent-pid and cannot use --result"),
                 "usage text");
    }

    void clickReturnsTheKey_data()
    {
        QTest::addColumn<bool>("toFile");
        QTest::newRow("result file") << true;
        QTest::newRow("standard output") << false;
    }

    void clickReturnsTheKey()
    {
        QFETCH(bool, toFile);
        test::TempHome home;
        const QString result = home.path(QStringLiteral("result.txt"));
        // The order file is named but does not exist, so the default order applies and the
        // referral row comes first.
        QStringList arguments{"--internal-document-picker", "--order-file", home.path("document_order.json")};
        if (toFile)
            arguments << "--result" << result;
        QProcess child;
        child.start(test::quillorbitExe(), arguments);
        QVERIFY(child.waitForStarted());
        // Found at the same place twice in a row: the window has stopped moving.
        std::optional<QPoint> badge;
        std::optional<QPoint> before;
        // exchange stores the new position and hands the old one to before. The first sighting
        // compares a point with nothing and fails; a second sighting at the same point passes.
        QTRY_VERIFY_WITH_TIMEOUT((before = std::exchange(badge, findFirstBadge()), badge && badge == before), qo::test::kWaitDeadlineMs);
        QProcess click;
        click.start(QStringLiteral("xdotool"), {"mousemove", QString::number(badge->x()), QString::number(badge->y()),
                                                "click", "1"});
        QVERIFY(click.waitForFinished(10000));
        // The child ends by itself after the choice, so its output is complete when it is read
        // below.
        QVERIFY(child.waitForFinished(20000));
        QCOMPARE(child.exitCode(), 0);
        if (toFile)
            QCOMPARE(test::readFile(result), QByteArray("document_referral_upper\n"));
        else
            QCOMPARE(child.readAllStandardOutput(), QByteArray("document_referral_upper\n"));
    }
};

QTEST_MAIN(TestDocumentPickerCli)
#include "test_document_picker_cli.moc"
