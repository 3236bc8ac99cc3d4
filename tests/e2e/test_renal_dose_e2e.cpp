// The dose reference from the running tray on a real X server: the document
// hotkey opens the picker, a click on "항생제 용량표" opens the viewer on the
// first drug of the deployer's files (the test-only fixture); without the
// files the viewer says "용량표 로드 오류".
#include "capture_flow_testing.h"
#include "desktop_harness.h"
#include "overlay_driver.h"
#include "temp_home.h"
#include "test_server_process.h"
#include "tray_e2e_harness.h"

#include <QDir>
#include <QProcess>
#include <QtTest>

using namespace qo;
using namespace qo::test::e2e;

namespace {

constexpr const char* kPickerTitle = "Quillorbit - 문서 작성";
constexpr const char* kViewerTitle = "신기능별 항균제 용량";
const QString kFixture = QStringLiteral(QO_RENAL_FIXTURE);

QStringList visibleWindows(const char* title)
{
    QByteArray output;
    test::runTool(QStringLiteral("xdotool"), {"search", "--onlyvisible", "--name", QString::fromUtf8(title)}, &output,
                  10000);
    return QString::fromLatin1(output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QRect windowRect(const QString& window)
{
    QByteArray output;
    if (!test::runTool(QStringLiteral("xdotool"), {"getwindowgeometry", "--shell", window}, &output, 10000))
        return {};
    int x = -1, y = -1, w = 0, h = 0;
    for (const QByteArray& line : output.split('\n')) {
        if (line.startsWith("X="))
            x = line.mid(2).toInt();
        else if (line.startsWith("Y="))
            y = line.mid(2).toInt();
        else if (line.startsWith("WIDTH="))
            w = line.mid(6).toInt();
        else if (line.startsWith("HEIGHT="))
            h = line.mid(7).toInt();
    }
    return x < 0 || y < 0 ? QRect() : QRect(x, y, w, h);
}

} // namespace

class TestRenalDoseE2e : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;
    std::unique_ptr<test::TestServerProcess> m_server;
    std::unique_ptr<test::NotificationDaemon> m_notifications;
    QProcess m_tray;

    QString trayLog() { return test::e2e::trayLog(m_home->baseDir()); }

    // The document key, then one click on the picker's first row (the dose reference, by the saved order).
    void chooseDoseReference(int times)
    {
        QVERIFY(test::xdotool({"key", "ctrl+alt+shift+d"}));
        QVERIFY2(test::spinUntil([] { return !visibleWindows(kPickerTitle).isEmpty(); }, kWait), qPrintable(trayLog()));
        const QRect picker = windowRect(visibleWindows(kPickerTitle).first());
        QVERIFY(picker.isValid());
        QTest::qWait(300); // the picker settles before the pointer moves onto it
        QVERIFY(test::xdotool({"mousemove", QString::number(picker.x() + 300), QString::number(picker.y() + 192)}));
        QVERIFY(test::xdotool({"click", "1"}));
        QVERIFY2(test::spinUntil(
                     [&] {
                         return trayLog().count(QStringLiteral("Document picker: renal dose reference requested")) == times;
                     },
                     kWait),
                 qPrintable(trayLog()));
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_home = std::make_unique<test::TempHome>();
        m_server = std::make_unique<test::TestServerProcess>();
        m_notifications = std::make_unique<test::NotificationDaemon>();
        QVERIFY(m_notifications->waitReady());
        QVERIFY(test::installPromptPack(m_home->baseDir()));
        QVERIFY(test::writeCaptureSettings(m_home->baseDir(), m_home->path(QStringLiteral("records"))));
        QVERIFY(test::writeBytes(QDir(m_home->userDataDir()).filePath(QStringLiteral("document_order.json")),
                                 "{\"version\": 2, \"order\": [\"renal_dose_reference\"]}\n"));
        for (const char* name : {"renal_dosing.yaml", "antibiotic_mixing.yaml"}) {
            test::writeFile(QDir(m_home->baseDir()).filePath(QStringLiteral("clinical_rules/") + QLatin1String(name)),
                            test::readFile(QDir(kFixture).filePath(QStringLiteral("clinical_rules/") + QLatin1String(name))));
        }
        const QString screenPath = m_home->path(QStringLiteral("screen.png"));
        QVERIFY(test::patternImage(QSize(1920, 1080)).save(screenPath, "PNG"));
        m_tray.setProcessEnvironment(test::e2e::trayEnvironment(screenPath, m_server->baseUrl()));
        m_tray.start(test::quillorbitExe(), QStringList());
        QVERIFY(m_tray.waitForStarted(30000));
        QVERIFY2(test::spinUntil(
                     [&] { return trayLog().contains(QStringLiteral("<ctrl>+<alt>+<shift>+d → document")); }, kWait),
                 qPrintable(trayLog()));
    }

    void cleanupTestCase()
    {
        test::e2e::stopTray(m_tray);
        m_notifications.reset();
        m_server.reset();
        m_home.reset();
    }

    void pickerRowOpensTheViewer()
    {
        chooseDoseReference(1);
        if (QTest::currentTestFailed())
            return;
        QString viewer;
        QVERIFY2(test::spinUntil([&] { return !(viewer = visibleWindows(kViewerTitle).value(0)).isEmpty(); }, kWait),
                 qPrintable(trayLog()));
        QVERIFY(trayLog().contains(QStringLiteral("Renal dose viewer started PID=")));
        QRect frame;
        QVERIFY(test::spinUntil([&] { return (frame = windowRect(viewer)).isValid(); }, kWait));
        QTest::qWait(300); // the first frame settles before the pointer moves onto it
        // "내용 복사": the fixture's first drug is on the page.
        const QPoint copy(frame.right() - 60, frame.bottom() - 28);
        QVERIFY2(test::spinUntil(
                     [&] {
                         test::xdotool({"mousemove", QString::number(copy.x()), QString::number(copy.y())});
                         test::xdotool({"click", "1"});
                         return clipboardText().startsWith(QStringLiteral("alpha TEST\n\n[용량]\n"));
                     },
                     kWait),
                 qPrintable(clipboardText()));
        // "닫기" ends it.
        QVERIFY(test::xdotool({"mousemove", QString::number(copy.x() - 70), QString::number(copy.y())}));
        QVERIFY(test::xdotool({"click", "1"}));
        QVERIFY(test::spinUntil([] { return visibleWindows(kViewerTitle).isEmpty(); }, kWait));
    }

    void withoutTheFilesTheViewerSaysSo()
    {
        QVERIFY(QDir(QDir(m_home->baseDir()).filePath(QStringLiteral("clinical_rules"))).removeRecursively());
        chooseDoseReference(2);
        if (QTest::currentTestFailed())
            return;
        QString box;
        QVERIFY2(test::spinUntil([&] { return !(box = visibleWindows("용량표 로드 오류").value(0)).isEmpty(); }, kWait),
                 qPrintable(trayLog()));
        QVERIFY(test::xdotool({"windowfocus", "--sync", box}));
        QVERIFY(test::xdotool({"key", "Return"}));
        QVERIFY(test::spinUntil([] { return visibleWindows("용량표 로드 오류").isEmpty(); }, kWait));
    }
};

QTEST_MAIN(TestRenalDoseE2e)
#include "test_renal_dose_e2e.moc"
