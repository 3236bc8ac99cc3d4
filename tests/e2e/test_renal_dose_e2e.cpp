// The dose reference from the running tray on a real X server: the tray keeps
// a hidden viewer child ready; the document hotkey and a click on "항생제
// 용량표" show it on the page the user left, Escape hides it, a killed viewer
// is started again, and it ends with the tray (quit or SIGKILL). Without the
// deployer's files the launch falls back to a one-shot viewer that says
// "용량표 로드 오류".
#include "capture_flow_testing.h"
#include "client_geometry.h"
#include "desktop_harness.h"
#include "overlay_driver.h"
#include "send_signal.h"
#include "temp_home.h"
#include "test_server_process.h"
#include "tray_e2e_harness.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include <csignal>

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

QStringList visibleWindowsOf(long long pid)
{
    QByteArray output;
    test::runTool(QStringLiteral("xdotool"), {"search", "--onlyvisible", "--pid", QString::number(pid)}, &output,
                  10000);
    return QString::fromLatin1(output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

bool alive(long long pid) { return pid > 0 && ::kill(pid_t(pid), 0) == 0; }

// What a descriptor of a process points at ("pipe:[1234]"), or empty.
QStringList descriptorTargets(long long pid)
{
    QStringList targets;
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QString& fd : fds.entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System))
        targets << QFile::symLinkTarget(fds.filePath(fd)).section(QLatin1Char('/'), -1);
    return targets;
}

QList<long long> childrenOf(long long pid)
{
    QList<long long> children;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString& task : tasks.entryList(QDir::NoDotAndDotDot | QDir::Dirs)) {
        QFile file(tasks.filePath(task + QStringLiteral("/children")));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& child : file.readAll().split(' ')) {
            if (child.trimmed().toLongLong() > 0)
                children << child.trimmed().toLongLong();
        }
    }
    return children;
}

} // namespace

class TestRenalDoseE2e : public QObject, protected test::e2e::TrayFixture {
    Q_OBJECT

    QString m_screen;

    // The process id of the tray log's latest line that starts with `line` (0 before any).
    long long latestPid(const QString& line)
    {
        const QRegularExpression pattern(QRegularExpression::escape(line) + QStringLiteral("(\\d+)"));
        long long pid = 0;
        for (auto it = pattern.globalMatch(trayLog()); it.hasNext();)
            pid = it.next().captured(1).toLongLong();
        return pid;
    }
    // The latest viewer the tray reported ready (0 before any).
    long long readyViewer() { return latestPid(QStringLiteral("Renal dose viewer ready PID=")); }

    void installData()
    {
        for (const char* name : {"renal_dosing.yaml", "antibiotic_mixing.yaml"}) {
            test::writeFile(QDir(m_home->baseDir()).filePath(QStringLiteral("clinical_rules/") + QLatin1String(name)),
                            test::readFile(QDir(kFixture).filePath(QStringLiteral("clinical_rules/") + QLatin1String(name))));
        }
    }

    void startTray()
    {
        QVERIFY(test::e2e::startTray(captureEnvironment(m_screen)));
        QVERIFY2(test::spinUntil(
                     [&] { return trayLog().count(QStringLiteral("<ctrl>+<alt>+<shift>+d → document")) >= 1; }, kWait),
                 qPrintable(trayLog()));
    }

    // The document key, then a click on the picker's first row (the dose reference, by the saved order).
    void chooseDoseReference()
    {
        const QString requested = QStringLiteral("Document picker: renal dose reference requested");
        const int times = trayLog().count(requested) + 1;
        QVERIFY(test::xdotool({"key", "ctrl+alt+shift+d"}));
        QVERIFY2(test::spinUntil([] { return !visibleWindows(kPickerTitle).isEmpty(); }, kWait), qPrintable(trayLog()));
        const bool chose = clickPickerUntil(QString::fromUtf8(kPickerTitle), QPoint(300, 192),
                                            [&] { return trayLog().count(requested) == times; });
        if (!chose)
            printPickerLines(trayLog());
        QVERIFY(chose);
    }

    // "내용 복사" on the shown viewer; the clipboard's text once it starts anew.
    QString copyPage(const QString& window)
    {
        QRect frame;
        if (!waitForSettledFrame(window))
            return {};
        if (!test::spinUntil([&] { return (frame = test::clientGeometry(window)).isValid(); }, kWait))
            return {};
        test::e2e::setClipboardText(QStringLiteral("-"));
        const QPoint copy(frame.right() - 60, frame.bottom() - 28);
        QString text;
        test::spinUntil(
            [&] {
                test::xdotool({"mousemove", QString::number(copy.x()), QString::number(copy.y())});
                test::xdotool({"click", "1"});
                return (text = clipboardText()) != QLatin1String("-");
            },
            kWait);
        return text;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(setUpDesktop());
        QVERIFY(writeCaptureHome());
        QVERIFY(test::writeBytes(QDir(m_home->userDataDir()).filePath(QStringLiteral("document_order.json")),
                                 "{\"version\": 2, \"order\": [\"renal_dose_reference\"]}\n"));
        installData();
        m_screen = writeScreen();
        QVERIFY(!m_screen.isEmpty());
        startTray();
    }

    void cleanupTestCase()
    {
        tearDownDesktop();
    }

    void viewerWaitsHiddenWithTheOnlyReadEnd()
    {
        long long viewer = 0;
        QVERIFY2(test::spinUntil([&] { return (viewer = readyViewer()) > 0; }, kWait), qPrintable(trayLog()));
        QVERIFY(QFile::exists(QStringLiteral("/proc/%1/status").arg(viewer)));
        QVERIFY(visibleWindowsOf(viewer).isEmpty());
        // The owner pipe: its read end in the viewer, its write end in the tray, in no other child.
        const QString pipe = QFile::symLinkTarget(QStringLiteral("/proc/%1/fd/3").arg(viewer)).section('/', -1);
        QVERIFY2(pipe.startsWith(QLatin1String("pipe:")), qPrintable(pipe));
        QVERIFY(descriptorTargets(test::e2e::tray().processId()).contains(pipe));
        QList<long long> others;
        QVERIFY(test::spinUntil(
            [&] {
                others = childrenOf(test::e2e::tray().processId());
                others.removeAll(viewer);
                return others.size() >= 2; // the resident picker and history window, started after it
            },
            kWait));
        for (long long child : others)
            QVERIFY2(!descriptorTargets(child).contains(pipe), qPrintable(QString::number(child)));
    }

    void pickerShowsTheKeptViewerOnThePageLeft()
    {
        const long long viewer = readyViewer();
        chooseDoseReference();
        if (QTest::currentTestFailed())
            return;
        QString window;
        QVERIFY2(test::spinUntil([&] { return !(window = visibleWindowsOf(viewer).value(0)).isEmpty(); }, kWait),
                 qPrintable(trayLog()));
        QVERIFY2(test::spinUntil([&] { return trayLog().contains(QStringLiteral("Displayed prewarmed renal dose viewer PID=%1").arg(viewer)); }, kWait),
                 qPrintable(trayLog()));
        QVERIFY(!trayLog().contains(QStringLiteral("Renal dose viewer started PID="))); // no one-shot
        const QString first = copyPage(window);
        QVERIFY2(first.startsWith(QStringLiteral("alpha TEST\n\n[용량]\n")), qPrintable(first));
        // Another drug: the wheel over the drug list (left in the controls, below the heading).
        const QRect frame = test::clientGeometry(window);
        QString second;
        QVERIFY(test::spinUntil(
            [&] {
                test::xdotool({"mousemove", QString::number(frame.x() + 320), QString::number(frame.y() + 117)});
                test::xdotool({"click", "5"});
                return (second = copyPage(window)) != first;
            },
            kWait));
        QVERIFY2(!second.isEmpty() && second != first, qPrintable(second));
        // Escape hides it; the process stays.
        QVERIFY(test::xdotool({"windowfocus", "--sync", window}));
        QVERIFY(test::xdotool({"key", "Escape"}));
        QVERIFY(test::spinUntil([&] { return visibleWindowsOf(viewer).isEmpty(); }, kWait));
        QVERIFY(alive(viewer));
        // The next choice brings back the same page.
        chooseDoseReference();
        if (QTest::currentTestFailed())
            return;
        QVERIFY(test::spinUntil([&] { return !(window = visibleWindowsOf(viewer).value(0)).isEmpty(); }, kWait));
        QCOMPARE(copyPage(window), second);
        QVERIFY(test::xdotool({"windowfocus", "--sync", window}));
        QVERIFY(test::xdotool({"key", "Escape"}));
        QVERIFY(test::spinUntil([&] { return visibleWindowsOf(viewer).isEmpty(); }, kWait));
    }

    void killedViewerIsStartedAgain()
    {
        const long long viewer = readyViewer();
        QVERIFY(test::sendSignal(viewer, SIGKILL) == 0);
        long long next = 0;
        QVERIFY2(test::spinUntil([&] { return (next = readyViewer()) != viewer; }, kWait), qPrintable(trayLog()));
        QVERIFY(alive(next));
        QVERIFY(visibleWindowsOf(next).isEmpty());
    }

    void withoutTheFilesTheViewerSaysSo()
    {
        // Without the files the launch goes straight to a one-shot viewer, the one that says which files are missing.
        QVERIFY(QDir(QDir(m_home->baseDir()).filePath(QStringLiteral("clinical_rules"))).removeRecursively());
        const long long viewer = readyViewer();
        QVERIFY(test::sendSignal(viewer, SIGKILL) == 0);
        chooseDoseReference();
        if (QTest::currentTestFailed())
            return;
        QString box;
        QVERIFY2(test::spinUntil([&] { return !(box = visibleWindows("용량표 로드 오류").value(0)).isEmpty(); }, kWait),
                 qPrintable(trayLog()));
        QVERIFY(trayLog().contains(QStringLiteral("Renal dose files not installed; the viewer shows where they go")));
        QVERIFY(trayLog().contains(QStringLiteral("Renal dose viewer started PID=")));
        QCOMPARE(readyViewer(), viewer); // none became ready since
        QVERIFY(test::xdotool({"windowfocus", "--sync", box}));
        QVERIFY(test::xdotool({"key", "Return"}));
        QVERIFY(test::spinUntil([] { return visibleWindows("용량표 로드 오류").isEmpty(); }, kWait));
    }

    void viewerEndsWithTheTray()
    {
        installData();
        // Quit: the viewer is stopped with the tray.
        chooseDoseReference(); // a kept viewer again, started by this launch
        if (QTest::currentTestFailed())
            return;
        long long viewer = 0;
        QVERIFY2(test::spinUntil(
                     [&] {
                         viewer = latestPid(QStringLiteral("Displayed prewarmed renal dose viewer PID="));
                         return viewer > 0 && !visibleWindowsOf(viewer).isEmpty();
                     },
                     kWait),
                 qPrintable(trayLog()));
        test::e2e::stopTray();
        QVERIFY(!alive(viewer));
        QVERIFY(trayLog().contains(QStringLiteral("Managed renal viewer stopped PID=%1").arg(viewer)));

        // SIGKILL: the owner pipe ends, and the viewer with it.
        startTray();
        long long next = 0;
        QVERIFY2(test::spinUntil([&] { return (next = readyViewer()) != viewer && next > 0; }, kWait),
                 qPrintable(trayLog()));
        QVERIFY(test::sendSignal(test::e2e::tray().processId(), SIGKILL) == 0);
        QVERIFY(test::e2e::tray().waitForFinished(10000));
        // Its own clean-up may take up to the watch's two seconds before it ends outright.
        QVERIFY(test::spinUntil([&] { return !alive(next); }, kWait));
    }
};

QTEST_MAIN(TestRenalDoseE2e)
#include "test_renal_dose_e2e.moc"
