// The built executable's dose viewer role on a real X server, with the
// test-only fixture as base directory: the ready file, a real click on
// "내용 복사" read back with xclip, live edits of the files, the load error box,
// usage errors, and a window that fits a scaled screen.
#include "client_geometry.h"
#include "settled_frame.h"
#include "temp_home.h"

#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QtTest>

using namespace qo;

namespace {

// The tests run the built viewer as a separate process and touch it only from outside. They change
// its rule files in a temporary home, click at offsets from the window's client area with xdotool,
// and read the result back from the clipboard with xclip. Each test starts with fresh copies of
// two fixture files. The order in a test matters: rule files first, then the viewer, then its
// window id, and the geometry before a click. Since the viewer reacts in its own time, most checks
// poll instead of reading once.
const QString kFixture = QStringLiteral(QO_RENAL_FIXTURE);
// In milliseconds: the default limit for spinUntil() and the limit for a viewer to exit by itself.
constexpr int kWait = 30000;
const char kTitle[] = "신기능별 항균제 용량";

// The fixture's first drug in the list, as "내용 복사" puts it on the clipboard.
const QString kFirstDrugText = QStringLiteral(
    "alpha TEST\n"
    "\n[용량]\n구분\t용량\n일반 용량\t3 unit qd (fake)\n최대 용량\t별도 최대용량 없음\n"
    "\n[Mix]\n• 등록된 간편 조제 정보 없음\n"
    "\n[신기능별 용량]\n등록된 용량표 없음 — 약제부/원내 프로토콜 확인\n"
    "\n※ 실제 처방은 감염 중증도, 감수성/MIC, 신기능 및 원내 프로토콜을 함께 확인하십시오.\n"
    "자료 검토일: 2000-01-01 test-only");

// Calls the predicate repeatedly, with event processing between calls, until it is true or the
// time is up. Predicates here may click or assign to a captured variable, so they must tolerate
// running many times.
template <typename Pred>
bool spinUntil(Pred pred, int timeoutMs = kWait)
{
    return QTest::qWaitFor(pred, timeoutMs);
}

// Blocks until the program ends, for at most 10 seconds, then kills it and returns whatever it
// wrote. A program that could not start gives an empty result, the same as one with no output, so
// callers see both as "nothing yet".
QByteArray tool(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(10000))
        process.kill();
    return process.readAllStandardOutput();
}

QByteArray xdotool(const QStringList& arguments) { return tool(QStringLiteral("xdotool"), arguments); }
QString clipboard() { return QString::fromUtf8(tool(QStringLiteral("xclip"), {"-o", "-selection", "clipboard"})); }

// Takes the first line when several windows match: "101\n102\n" gives "101". No match gives an
// empty string, which callers poll on.
QString viewerWindow(const char* title)
{
    return QString::fromLatin1(xdotool({"search", "--onlyvisible", "--name", QString::fromUtf8(title)}))
        .section(QLatin1Char('\n'), 0, 0)
        .trimmed();
}

// The point is in screen coordinates. The second command clicks wherever the pointer is, so the
// move has to come first.
void click(const QPoint& at)
{
    xdotool({"mousemove", QString::number(at.x()), QString::number(at.y())});
    xdotool({"click", "1"});
}

} // namespace

class TestRenalViewerRole : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;

    QString rules(const QString& name) const
    {
        return QDir(m_home->baseDir()).filePath(QStringLiteral("clinical_rules/") + name);
    }
    void install(const QString& name, const QByteArray& bytes) { test::writeFile(rules(name), bytes); }
    QByteArray fixture(const QString& relative) const
    {
        return test::readFile(QDir(kFixture).filePath(relative));
    }
    // The bundle file is left out on purpose: copyAndLiveEdits() adds it while the viewer runs.
    void installFixture()
    {
        install(QStringLiteral("renal_dosing.yaml"), fixture(QStringLiteral("clinical_rules/renal_dosing.yaml")));
        install(QStringLiteral("antibiotic_mixing.yaml"), fixture(QStringLiteral("clinical_rules/antibiotic_mixing.yaml")));
    }
    void startViewer(QProcess& viewer, const QString& readyFile)
    {
        // Only standard error is passed through. Standard output stays captured, and
        // loadErrorBox() checks that it is empty.
        viewer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        viewer.start(test::quillorbitExe(), {"--internal-renal-dose-viewer", "--ready-file", readyFile});
        // A failure here returns from this helper only; the calling test goes on to its own next
        // check.
        QVERIFY(viewer.waitForStarted());
    }
    static void end(QProcess& viewer)
    {
        if (viewer.state() != QProcess::NotRunning) {
            viewer.kill();
            viewer.waitForFinished(5000);
        }
    }

private Q_SLOTS:
    void init()
    {
        m_home = std::make_unique<test::TempHome>();
        installFixture();
    }
    void cleanup() { m_home.reset(); }

    void copyAndLiveEdits()
    {
        const QString ready = m_home->path(QStringLiteral("ready.txt"));
        QProcess viewer;
        startViewer(viewer, ready);
        // The content is compared as well as the existence, so a file that exists but is not yet
        // written does not count.
        QVERIFY2(spinUntil([&] { return QFile(ready).exists() && test::readFile(ready) == "ready"; }), "ready file");
        QString window;
        // The assignment inside the predicate keeps the id from the last poll for the steps below.
        QVERIFY(spinUntil([&] { return !(window = viewerWindow(kTitle)).isEmpty(); }));
        QRect frame;
        QVERIFY(spinUntil([&] { return (frame = test::clientGeometry(window)).width() > 0; }));
        QVERIFY(test::waitForSettledFrame(window));

        // "내용 복사" sits at the footer's right end.
        const QPoint copy(frame.right() - 60, frame.bottom() - 28);
        // Clicks again on every pass, because the clipboard keeps its old text until the viewer
        // copies anew. After a file edit the first clicks may still copy the old page.
        auto copyReads = [&](auto test) {
            return spinUntil([&] {
                click(copy);
                return test(clipboard());
            });
        };
        QVERIFY2(copyReads([](const QString& text) { return text == kFirstDrugText; }), qPrintable(clipboard()));

        QDir().mkpath(QStringLiteral(QO_RENAL_SHOTS_DIR));
        const QString shot = QDir(QStringLiteral(QO_RENAL_SHOTS_DIR)).filePath(QStringLiteral("renal_viewer.png"));
        // Window 0 stands for the whole screen, so the picture shows the viewer although it
        // belongs to another process.
        QVERIFY(QGuiApplication::primaryScreen()->grabWindow(0).save(shot));
        qInfo("screenshot: %s", qPrintable(shot));

        // An edit redraws the same drug (its label changed too).
        QByteArray text = fixture(QStringLiteral("clinical_rules/renal_dosing.yaml"));
        // If the fixture no longer holds one of these two strings, replace() changes nothing and
        // the check below times out.
        text.replace("display_name: \"alpha TEST\"", "display_name: \"aleph TEST\"");
        text.replace("3 unit qd (fake)", "4 unit qd (fake, edited)");
        install(QStringLiteral("renal_dosing.yaml"), text);
        QVERIFY2(copyReads([](const QString& t) {
                     return t.startsWith(QStringLiteral("aleph TEST\n")) && t.contains(QStringLiteral("4 unit qd (fake, edited)"));
                 }),
                 qPrintable(clipboard()));
        const QString edited = clipboard();

        // A broken file keeps the last page; the valid bundle file then appends the bundle.
        install(QStringLiteral("renal_dosing.yaml"), text.left(text.size() / 3));
        QElapsedTimer held;
        // No retry in this loop: the clipboard already holds the edited text, so a click that
        // copies anything else fails the test at once.
        held.start();
        while (held.elapsed() < 3500) { // two data checks at least
            click(copy);
            QCOMPARE(clipboard(), edited);
        }
        QCOMPARE(viewer.state(), QProcess::Running);
        // The dosing file is made whole again before the bundle is added, so both files are valid
        // when the viewer reads them.
        install(QStringLiteral("renal_dosing.yaml"), text);
        install(QStringLiteral("crab_treatment.yaml"), fixture(QStringLiteral("crab_treatment.yaml")));
        // The drug list is the first control: open it, take its last entry.
        const QPoint drugList(frame.left() + 200, frame.top() + 117);
        // The whole sequence is repeated because the bundle enters the list only once the viewer
        // has noticed the files. Until then End lands on another drug, whose text does not start
        // with the bundle's title.
        QVERIFY2(spinUntil([&] {
                     click(drugList);
                     xdotool({"key", "End"});
                     xdotool({"key", "Return"});
                     click(copy);
                     return clipboard().startsWith(QStringLiteral("CRAB TEST 번들\n"));
                 }),
                 qPrintable(clipboard()));

        // "닫기" ends the one-shot viewer.
        click(QPoint(copy.x() - 70, copy.y()));
        QVERIFY(viewer.waitForFinished(kWait));
        QCOMPARE(viewer.exitCode(), 0);
    }

    void loadErrorBox()
    {
        // Removed before the start, so the very first load fails.
        QVERIFY(QFile::remove(rules(QStringLiteral("antibiotic_mixing.yaml"))));
        QProcess viewer;
        startViewer(viewer, m_home->path(QStringLiteral("ready.txt")));
        QString box;
        QVERIFY(spinUntil([&] { return !(box = viewerWindow("용량표 로드 오류")).isEmpty(); }));
        // Waits until the box has the focus; otherwise Return could go elsewhere and the box would
        // stay open.
        xdotool({"windowfocus", "--sync", box});
        xdotool({"key", "Return"});
        QVERIFY(viewer.waitForFinished(kWait));
        QCOMPARE(viewer.exitCode(), 0);
        // Nothing on standard output: the logger's console is standard error.
        QCOMPARE(viewer.readAllStandardOutput(), QByteArray());
        // The ready file stands for a loaded viewer, so a failed load must not leave one.
        QVERIFY(!QFile::exists(m_home->path(QStringLiteral("ready.txt"))));
        end(viewer);
    }

    void fitsAScaledScreen()
    {
        QProcess viewer;
        // Starts from a copy of this process's environment, since the child gets exactly the set
        // it is given. The scale factor is added for the child only, so the screen size read below
        // is not divided by it.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_SCALE_FACTOR"), QStringLiteral("2"));
        viewer.setProcessEnvironment(environment);
        startViewer(viewer, m_home->path(QStringLiteral("ready.txt")));
        QString window;
        QVERIFY(spinUntil([&] { return !(window = viewerWindow(kTitle)).isEmpty(); }));
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        QRect frame;
        QVERIFY(spinUntil([&] { return (frame = test::clientGeometry(window)).width() > 0; }));
        // Every edge must lie inside. On a 1366 wide screen a 1300 wide window at x 40 ends at
        // 1339 and fits; at x 100 it ends at 1399 and fails.
        QVERIFY2(screen.contains(frame), qPrintable(QStringLiteral("%1,%2 %3x%4").arg(frame.x()).arg(frame.y()).arg(frame.width()).arg(frame.height())));
        end(viewer);
    }
};

QTEST_MAIN(TestRenalViewerRole)
#include "test_renal_viewer_role.moc"
