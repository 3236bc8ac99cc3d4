// The built executable's medication dialog on a real X server with the real
// verifier child against the loopback relay: names typed with "," ";" and
// Enter, verified, submitted (one result line, recent names and cache in the
// state file); Escape (nothing, exit 0); a stdin that is no JSON object; the
// window on a small screen at scale 2; and the tray's time limit stopping
// the dialog with every process it started.
#include "accessible_desktop.h"
#include "client_geometry.h"
#include "core/medication/medication_children.h"
#include "desktop_harness.h"
#include "overlay_driver.h"
#include "settled_frame.h"
#include "medication_replies.h"
#include "temp_home.h"
#include "test_server_process.h"
#include "wait_deadline.h"

#include <QDir>
#include <QGuiApplication>
#include <QProcess>
#include <QUuid>
#include <QScreen>
#include <QtTest>

using namespace qo;

namespace {

const QString kToken = QStringLiteral("update-token-tester-0123456789abcdef");
constexpr const char* kTitle = "비급여 약제 검증";
constexpr int kWait = 90000;

// Builds the relay's answer for a list of names. The product JSON is dumped to a string and placed
// as the text of the only candidate, so it is JSON within JSON and needs a second parse. "Aspirin"
// becomes "Aspirin Tab" with the ingredient "Aspirin-ingredient 500 mg", and nothing is left
// unresolved.
Json normalizeReply(const QStringList& names)
{
    Json products = Json::array();
    for (const QString& name : names)
        products.push_back(Json{{"input_name", name.toStdString()},
                                {"matched_product_name", QString(name + QStringLiteral(" Tab")).toStdString()},
                                {"manufacturer", "Hanbit"},
                                {"match_level", "product"},
                                {"ingredients", Json::array({QString(name + QStringLiteral("-ingredient 500 mg")).toStdString()})},
                                {"official_basis", "MFDS permit"}});
    const std::string text = Json{{"products", products}, {"unresolved", Json::array()}}.dump();
    return Json{{"path", "/v1/ai/generate"},
                {"json", {{"data", {{"candidates", Json::array({Json{{"content", {{"parts", Json::array({Json{{"text", text}}})}}}}})}}}}}};
}

// One try without waiting. value(0) gives an empty string when xdotool printed nothing, which
// waitWindow() takes as not there yet.
QString windowId()
{
    QByteArray out;
    test::runTool(QStringLiteral("xdotool"), {"search", "--onlyvisible", "--name", QString::fromUtf8(kTitle)}, &out, 10000);
    return QString::fromLatin1(out).split(u'\n', Qt::SkipEmptyParts).value(0);
}

// Live processes other than this one whose environment holds `marker`: the
// children a test started after setting it, and their children.
int processesWithMarker(const QByteArray& marker)
{
    int found = 0;
    const QFileInfoList entries = QDir(QStringLiteral("/proc")).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        bool number = false;
        const qint64 pid = entry.fileName().toLongLong(&number);
        if (!number || pid == QCoreApplication::applicationPid())
            continue;
        QFile environ(entry.filePath() + QStringLiteral("/environ"));
        // environ holds NAME=value entries separated by NUL bytes, so marker must be a complete
        // entry, not the value alone. A process that ended after the listing cannot be opened and
        // is not counted.
        if (environ.open(QIODevice::ReadOnly) && environ.readAll().split('\0').contains(marker))
            ++found;
    }
    return found;
}
} // namespace

class TestMedicationDialogCli : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;
    std::unique_ptr<test::TestServerProcess> m_server;
    QString m_statePath;

    // Closing the write channel gives the dialog its end of input. The default environment is read
    // at each call, so it holds what initTestCase() has set. A QVERIFY that fails in here returns
    // from this helper only, so the caller still runs on to its own checks.
    void startDialog(QProcess& child, const QByteArray& input, const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment())
    {
        child.setProcessEnvironment(env);
        child.start(test::quillorbitExe(),
                    {"--internal-noncovered-medication-dialog", "--memory", "--state", m_statePath});
        QVERIFY(child.waitForStarted(30000));
        child.write(input);
        child.closeWriteChannel();
    }

    QString waitWindow()
    {
        QString window;
        test::spinUntil([&] { return !(window = windowId()).isEmpty(); }, kWait);
        return window;
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_home = std::make_unique<test::TempHome>();
        m_server = std::make_unique<test::TestServerProcess>();
        // Set before the first child starts, because children take their token and relay address
        // from the inherited environment.
        qputenv("QUILLORBIT_UPDATE_TOKEN", kToken.toUtf8());
        qputenv("QUILLORBIT_RELAY_ENDPOINT", m_server->baseUrl().toUtf8());
        const QString records = m_home->path(QStringLiteral("records"));
        QVERIFY(QDir().mkpath(records));
        test::writeFile(QDir(m_home->baseDir()).filePath(QStringLiteral("config.yaml")),
                        "specimen_dir: \"" + records.toUtf8()
                            + "\"\napi:\n  model: gemini-3.7-flash\nmedication_lookup:\n  mfds_direct_api: false\n");
        m_statePath = QDir(m_home->userDataDir()).filePath(QStringLiteral("noncovered_medications.json"));
        test::writeFile(m_statePath, R"({"version": 2, "recent": ["Aspirin", "Warfarin"]})");
    }
    void cleanupTestCase()
    {
        m_server.reset();
        m_home.reset();
    }
    // Resets the relay only. The state file is left alone, so recent names and the cache pass from
    // one test to the next.
    void init() { m_server->reset(); }

    void typedNamesAreVerifiedAndSubmitted()
    {
        const QStringList names{"Tylenol", "Aspirin", "Cefazolin"};
        m_server->script(Json::array({test::searchReply(QStringLiteral("세 약제 모두 확인됨")), normalizeReply(names)}));
        QProcess child;
        // Its entry's focus is seen as an assistive technology sees it.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        test::AccessibleDesktop a11y;
        QVERIFY(a11y.connected());
        startDialog(child, "{}", environment);
        const QString window = waitWindow();
        QVERIFY(!window.isEmpty());
        QVERIFY(test::xdotool({"windowfocus", "--sync", window}));
        // The entry takes the focus a moment after the start; the names are typed once it has it.
        QVERIFY(test::spinUntil([&] { return a11y.editableTextFocused(QString::fromUtf8(kTitle)); }, kWait));
        // Comma and semicolon each end a name; the last one has no separator and is ended by the
        // Return that follows.
        QVERIFY(test::xdotool({"type", "--delay", "30", "Tylenol, Aspirin; Cefazolin"}));
        QVERIFY(test::xdotool({"key", "Return"}));

        // The submit button (bottom right) writes the line once the verifier is done.
        const QRect frame = test::clientGeometry(window);
        // A point 66 pixels left of and 32 above the frame's last pixel: a 600x400 frame at 0,0
        // has right() 599 and bottom() 399, which gives 533,367. The offsets are fixed, so moving
        // the button in the layout breaks the click.
        const QPoint submit(frame.right() - 26 - 40, frame.bottom() - 18 - 14);
        QByteArray out;
        QByteArray err;
        QVERIFY2(test::spinUntil(
                     [&] {
                         test::xdotool({"mousemove", QString::number(submit.x()), QString::number(submit.y()), "click", "1"});
                         // A condition that is never true makes this a pause of 500 ms between
                         // clicks.
                         test::spinUntil([] { return false; }, 500);
                         out += child.readAllStandardOutput();
                         err += child.readAllStandardError();
                         // A child that has ended also stops the loop, so a crash is reported at
                         // once instead of after the whole wait.
                         return !out.isEmpty() || child.state() == QProcess::NotRunning;
                     },
                     kWait),
                 err.constData());
        // waitForFinished() returns false for a process that has already ended, so the state is
        // looked at first.
        QVERIFY(child.state() == QProcess::NotRunning || child.waitForFinished(30000));
        out += child.readAllStandardOutput();
        err += child.readAllStandardError();
        QVERIFY2(child.exitCode() == 0, err.constData());
        QVERIFY2(out.endsWith('\n') && out.count('\n') == 1, out.constData());
        const Json result = json::parse(out);
        QCOMPARE(result["medications"], json::stringArray(names));
        QCOMPARE(result["selection_source"].get<std::string>(), "user_selected");
        QVERIFY(medication::_medication_research_matches(result["medication_research"], names));
        const std::optional<Json> accepted = medication::dialog_result_from_output(out);
        QVERIFY(accepted.has_value());

        const Json state = json::parse(test::readFile(m_statePath));
        // Submitted names come first in typed order, then the older ones: Tylenol, Aspirin,
        // Cefazolin, then Warfarin. Aspirin was on the old list and is not repeated.
        QCOMPARE(state["recent"], json::stringArray({"Tylenol", "Aspirin", "Cefazolin", "Warfarin"}));
        QCOMPARE(int(state["research_cache"].size()), 3);
        QVERIFY(state["research_cache"].contains("tylenol"));
    }

    // Depends on typedNamesAreVerifiedAndSubmitted() having run before and filled the cache in the
    // state file; run alone, it finds no such entries.
    void screenshotOfVerifiedNames()
    {
        // The names of the last test are cached with English labels: shown at once, no relay call.
        QProcess child;
        startDialog(child, R"({"medications": ["Tylenol", "Aspirin"]})");
        const QString window = waitWindow();
        QVERIFY(!window.isEmpty());
        const QRect frame = test::clientGeometry(window);
        // The first drawing after the map.
        const QImage shot =
            test::settledPicture([&] { return QGuiApplication::primaryScreen()->grabWindow(0).toImage().copy(frame); });
        QVERIFY(!shot.isNull());
        QDir().mkpath(QStringLiteral(QO_MEDICATION_SHOTS_DIR));
        QVERIFY(shot.save(QStringLiteral(QO_MEDICATION_SHOTS_DIR "/medication_dialog.png")));
        QCOMPARE(m_server->requests().size(), 0);
        QVERIFY(test::xdotool({"windowfocus", "--sync", window}));
        QVERIFY(test::xdotool({"key", "Escape"}));
        QVERIFY(child.waitForFinished(30000));
        // A cancel and a submission both exit with 0, so only the empty output tells them apart.
        QCOMPARE(child.exitCode(), 0);
        QVERIFY(child.readAllStandardOutput().isEmpty());
    }

    // Escape writes nothing and exits 0, also at scale 2 on a small screen
    // area, where the window still fits.
    void escapeWritesNothing_data()
    {
        QTest::addColumn<QByteArray>("scale");
        QTest::newRow("scale 1") << QByteArray("1");
        QTest::newRow("scale 2") << QByteArray("2");
    }
    void escapeWritesNothing()
    {
        QFETCH(QByteArray, scale);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The factor is set for the child alone, so the test's own geometry calls keep one unit
        // for both the frame and the screen.
        env.insert(QStringLiteral("QT_SCALE_FACTOR"), QString::fromLatin1(scale));
        QProcess child;
        startDialog(child, "{}", env);
        const QString window = waitWindow();
        QVERIFY(!window.isEmpty());
        const QRect frame = test::clientGeometry(window);
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        QVERIFY2(screen.contains(frame), qPrintable(QStringLiteral("%1,%2 %3x%4").arg(frame.x()).arg(frame.y()).arg(frame.width()).arg(frame.height())));
        if (scale == "2") {
            const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage().copy(frame);
            QDir().mkpath(QStringLiteral(QO_MEDICATION_SHOTS_DIR));
            QVERIFY(shot.save(QStringLiteral(QO_MEDICATION_SHOTS_DIR "/medication_dialog_scale2.png")));
        }
        QVERIFY(test::xdotool({"windowfocus", "--sync", window}));
        QVERIFY(test::xdotool({"key", "Escape"}));
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(child.exitCode(), 0);
        QVERIFY(child.readAllStandardOutput().isEmpty());
    }

    void stdinNotAnObject()
    {
        QProcess child;
        // Valid JSON, but an array instead of an object. No window has to be closed: the child
        // ends by itself, with an error on stderr and nothing on stdout that a caller could take
        // for a result.
        startDialog(child, "[1, 2]");
        QVERIFY(child.waitForFinished(30000));
        QVERIFY(child.exitCode() != 0);
        QVERIFY(child.readAllStandardOutput().isEmpty());
        QVERIFY(!child.readAllStandardError().isEmpty());
    }

    // The tray's limit reached while the verifier's worker waits on the
    // relay: no result, and no process of the dialog, verifier or worker is left.
    void timeLimitStopsEverything()
    {
        // The reply is held back for 60 seconds, so that the limit is reached with the call still
        // open.
        m_server->script(Json{{"path", "/v1/ai/generate"}, {"delay_ms", 60000}, {"default", true}});
        // A fresh id for each run, so processes left by another run are not counted. The whole
        // NAME=value entry is kept for the search in /proc, while qputenv() gets only the part
        // after the equals sign.
        const QByteArray marker = "QO_MEDICATION_TEST_MARK=" + QUuid::createUuid().toByteArray(QUuid::Id128);
        qputenv("QO_MEDICATION_TEST_MARK", marker.mid(marker.indexOf('=') + 1));
        const std::optional<Json> got = medication::_run_noncovered_medication_dialog(
            Json{{"medications", Json::array({"Unknownol"})}}, test::quillorbitExe(), 12);
        // Unset before the checks, since a failing check returns at once and later children would
        // then carry the mark.
        qunsetenv("QO_MEDICATION_TEST_MARK");
        QVERIFY(!got.has_value());
        // Without this check the test would also pass if the dialog had ended before any worker
        // was started.
        QCOMPARE(m_server->requests().size(), 1); // the verifier's worker was calling the relay
        // Polled because stopped processes may take a moment to leave /proc.
        QTRY_COMPARE_WITH_TIMEOUT(processesWithMarker(marker), 0, qo::test::kWaitDeadlineMs);
    }
};

QTEST_MAIN(TestMedicationDialogCli)
#include "test_medication_dialog_cli.moc"
