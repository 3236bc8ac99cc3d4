// The main window as the tray starts it: a child process of the built
// executable polling the scriptable `main` endpoint, with a `sleep` process
// standing in for the tray whose pid the window watches. Runs under Xvfb so
// that "shown" means a mapped X window of the child.

#include "main_test_server.h"
#include "temp_home.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <atomic>
#include <memory>

using namespace qo;

namespace {

constexpr int kWait = 30000; // a loaded machine starts windows slowly

Json snapshot(qint64 parentPid, qint64 sequence, const QString& page = QStringLiteral("home"))
{
    return Json{{"ok", true},
                {"parent_pid", parentPid},
                {"page", toStd(page)},
                {"sequence", sequence},
                {"version", "9.9.9"},
                {"storage_setup_sequence", 0},
                {"jobs", Json::object()},
                {"recent", Json::array()}};
}

bool spin(const std::function<bool()>& condition, int timeoutMs = kWait)
{
    return QTest::qWaitFor(condition, timeoutMs);
}

QString windowId(qint64 pid)
{
    QProcess search;
    search.start(QStringLiteral("xdotool"),
                 {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"), QString::number(pid)});
    search.waitForFinished(30000);
    return QString::fromLatin1(search.readAllStandardOutput()).split(QLatin1Char('\n')).first().trimmed();
}

// A screenshot of one X window, as ImageMagick's `import` takes it.
QImage shoot(const QString& window, const QString& name)
{
    const QString path = QStringLiteral(QO_MAIN_SHOTS_DIR "/") + name;
    QDir().mkpath(QStringLiteral(QO_MAIN_SHOTS_DIR));
    QProcess::execute(QStringLiteral("import"), {QStringLiteral("-window"), window, path});
    return QImage(path);
}

int countColor(const QImage& image, const QColor& color)
{
    int found = 0;
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2)
            found += image.pixelColor(x, y) == color ? 1 : 0;
    return found;
}

// The child's mapped top-level windows.
bool windowShown(qint64 pid)
{
    QProcess search;
    search.start(QStringLiteral("xdotool"),
                 {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"), QString::number(pid)});
    search.waitForFinished(30000);
    return !search.readAllStandardOutput().trimmed().isEmpty();
}

} // namespace

class TestMainWindowProcess : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<test::TempHome> m_home;
    std::unique_ptr<test::MainTestServer> m_server;
    QProcess m_tray;   // `sleep`: the tray's pid
    QProcess m_window; // the main window child

    QString hubLog() const { return QString::fromUtf8(test::readFile(m_home->userDataDir() + QStringLiteral("/main_hub.log"))); }

    void startWindow(const QStringList& extra)
    {
        m_window.setProcessChannelMode(QProcess::ForwardedChannels);
        m_window.start(test::quillorbitExe(), QStringList{QStringLiteral("--internal-main-window"),
                                                          QStringLiteral("--parent-pid"),
                                                          QString::number(m_tray.processId())} +
                                                  extra);
        QVERIFY(m_window.waitForStarted(kWait));
    }

private Q_SLOTS:
    void init()
    {
        m_home = std::make_unique<test::TempHome>();
        // Storage set up, so that main_hub.log keeps its messages.
        const QString records = m_home->path(QStringLiteral("records"));
        QVERIFY(QDir().mkpath(records));
        test::writeFile(m_home->baseDir() + QStringLiteral("/config.yaml"),
                        QStringLiteral("specimen_dir: \"%1\"\nsave_history: true\n").arg(records).toUtf8());
        m_server = std::make_unique<test::MainTestServer>();
        m_tray.start(QStringLiteral("sleep"), {QStringLiteral("600")});
        QVERIFY(m_tray.waitForStarted());
    }

    void cleanup()
    {
        if (m_window.state() != QProcess::NotRunning) {
            m_window.kill();
            m_window.waitForFinished();
        }
        m_tray.kill();
        m_tray.waitForFinished();
        m_server.reset();
        m_home.reset();
    }

    void hiddenStartStaysHiddenUntilANewRequest()
    {
        m_server->reply("snapshot", snapshot(m_tray.processId(), 7, QStringLiteral("account")));
        startWindow({QStringLiteral("--hidden")});
        QVERIFY(m_server->waitForRequests("snapshot", 4, kWait));
        QVERIFY(!windowShown(m_window.processId()));
        QVERIFY(!hubLog().contains(QStringLiteral("Main UI page ready")));
        // Two requests between two snapshots: only the last page shows.
        m_server->reply("snapshot", snapshot(m_tray.processId(), 9, QStringLiteral("guide")));
        QVERIFY(spin([&] { return windowShown(m_window.processId()); }));
        QVERIFY2(hubLog().contains(QStringLiteral("Main UI page ready: guide")), qPrintable(hubLog()));
        QVERIFY(!hubLog().contains(QStringLiteral("Main UI page ready: account")));
        QVERIFY(hubLog().contains(QStringLiteral("Main UI ready parent=%1").arg(m_tray.processId())));
        // Every line: local time with milliseconds, the level, the message.
        static const QRegularExpression line(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,\\d{3} (INFO|WARNING|ERROR) \\S"));
        for (const QString& text : hubLog().split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            QVERIFY2(line.match(text).hasMatch(), qPrintable(text));
    }

    void hiddenStartActsOnRequestsMadeBeforeItsFirstSnapshot()
    {
        // The tray started the hidden child at request 3; request 4 came before its first snapshot.
        m_server->reply("snapshot", snapshot(m_tray.processId(), 4, QStringLiteral("records")));
        startWindow({QStringLiteral("--hidden"), QStringLiteral("--sequence"), QStringLiteral("3")});
        QVERIFY(spin([&] { return windowShown(m_window.processId()); }));
        QVERIFY2(hubLog().contains(QStringLiteral("Main UI page ready: records")), qPrintable(hubLog()));
    }

    void screenshotsOfHomeAndRecords()
    {
        m_server->reply("snapshot", snapshot(m_tray.processId(), 1, QStringLiteral("home")));
        startWindow({});
        QVERIFY(spin([&] { return hubLog().contains(QStringLiteral("Main UI page ready: home")); }));
        QVERIFY(spin([&] { return windowShown(m_window.processId()); }));
        const QString window = windowId(m_window.processId());
        // Shot until the first frame is drawn: the primary tile's colour shows.
        QImage home;
        spin([&] {
            home = shoot(window, QStringLiteral("main_home.png"));
            return countColor(home, QColor(QStringLiteral("#69419a"))) > 200;
        });
        QVERIFY(!home.isNull());
        QCOMPARE(home.size(), QSize(1080, 800));
        // Header band, sidebar, main area, and the primary capture tile.
        QCOMPARE(home.pixelColor(540, 6).name(), QStringLiteral("#ffffff"));
        QCOMPARE(home.pixelColor(8, 700).name(), QStringLiteral("#fbf9fc"));
        QCOMPARE(home.pixelColor(1070, 790).name(), QStringLiteral("#f6f4f8"));
        QVERIFY(countColor(home, QColor(QStringLiteral("#69419a"))) > 200);

        m_server->reply("snapshot", snapshot(m_tray.processId(), 2, QStringLiteral("records")));
        QVERIFY(spin([&] { return hubLog().contains(QStringLiteral("Main UI page ready: records")); }));
        QImage records;
        spin([&] {
            records = shoot(window, QStringLiteral("main_records.png"));
            return !records.isNull() && records != home && records.pixelColor(400, 482).name() == QLatin1String("#ffffff")
                   && records.pixelColor(850, 482).name() == QLatin1String("#ffffff");
        });
        QVERIFY(!records.isNull());
        QCOMPARE(records.pixelColor(8, 700).name(), QStringLiteral("#fbf9fc"));
        // Two white record cards side by side at this width: white on both halves of the main area.
        const int y = 482;
        QCOMPARE(records.pixelColor(400, y).name(), QStringLiteral("#ffffff"));
        QCOMPARE(records.pixelColor(850, y).name(), QStringLiteral("#ffffff"));
        QVERIFY(countColor(records, QColor(QStringLiteral("#69419a"))) > 100);
        QVERIFY(records != home);
    }

    void trayKilledEndsTheWindow()
    {
        m_server->reply("snapshot", snapshot(m_tray.processId(), 1));
        startWindow({});
        QVERIFY(spin([&] { return windowShown(m_window.processId()); }));
        m_tray.kill();
        m_tray.waitForFinished();
        m_server->stop();
        QElapsedTimer clock;
        clock.start();
        QVERIFY(m_window.waitForFinished(kWait));
        // One snapshot interval plus the request's 2-second deadline, with room for a loaded machine.
        QVERIFY2(clock.elapsed() < 6000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(m_window.exitStatus(), QProcess::NormalExit);
        QCOMPARE(m_window.exitCode(), 0);
    }

    void silentTrayKeepsTheWindowUntilItDies()
    {
        m_server->reply("snapshot", snapshot(m_tray.processId(), 1));
        startWindow({});
        QVERIFY(spin([&] { return windowShown(m_window.processId()); }));
        m_server->delay("snapshot", 60000);
        QTest::qWait(4000); // the tray stays silent for longer than the window's patience
        QCOMPARE(m_window.state(), QProcess::Running);
        m_tray.kill();
        m_tray.waitForFinished();
        QVERIFY(m_window.waitForFinished(kWait));
        QCOMPARE(m_window.exitCode(), 0);
    }

    void anotherTrayEndsTheWindow()
    {
        // No storage set up: the log keeps no message text.
        QFile::remove(m_home->baseDir() + QStringLiteral("/config.yaml"));
        m_server->reply("snapshot", snapshot(m_tray.processId() + 100000, 1));
        startWindow({});
        QVERIFY(m_window.waitForFinished(kWait));
        QCOMPARE(m_window.exitCode(), 0);
        QVERIFY(!windowShown(m_window.processId()));
        QVERIFY2(hubLog().contains(QStringLiteral("INFO Content omitted (storage disabled)")), qPrintable(hubLog()));
        QVERIFY(!hubLog().contains(QStringLiteral("Main UI")));
    }

    void pollRateFollowsVisibility_data()
    {
        QTest::addColumn<bool>("hidden");
        QTest::addColumn<int>("low");
        QTest::addColumn<int>("high");
        QTest::newRow("shown") << false << 7 << 10;
        QTest::newRow("withdrawn") << true << 3 << 5;
    }

    void pollRateFollowsVisibility()
    {
        QFETCH(bool, hidden);
        QFETCH(int, low);
        QFETCH(int, high);
        auto inFlight = std::make_shared<std::atomic<int>>(0);
        auto most = std::make_shared<std::atomic<int>>(0);
        const qint64 pid = m_tray.processId();
        m_server->on("snapshot", [inFlight, most, pid](const Json&) {
            const int now = ++*inFlight;
            int seen = most->load();
            while (now > seen && !most->compare_exchange_weak(seen, now)) {
            }
            QThread::msleep(300); // the stand-in tray's slow answer, the delay under test
            --*inFlight;
            return snapshot(pid, 1);
        });
        startWindow(hidden ? QStringList{QStringLiteral("--hidden")} : QStringList{});
        QVERIFY(m_server->waitForRequests("snapshot", 1, kWait));
        QTest::qWait(500); // past the start-up burst before counting
        m_server->clearRequests();
        QTest::qWait(6000); // the window over which the polls are counted
        const int count = static_cast<int>(m_server->requests("snapshot").size());
        QVERIFY2(count >= low && count <= high, qPrintable(QString::number(count)));
        QCOMPARE(most->load(), 1);
    }

    void stalledSnapshotsNeverPileUp()
    {
        auto inFlight = std::make_shared<std::atomic<int>>(0);
        auto most = std::make_shared<std::atomic<int>>(0);
        const qint64 pid = m_tray.processId();
        m_server->on("snapshot", [inFlight, most, pid](const Json&) {
            const int now = ++*inFlight;
            int seen = most->load();
            while (now > seen && !most->compare_exchange_weak(seen, now)) {
            }
            QThread::msleep(1800); // the stand-in tray's slow answer, the delay under test
            --*inFlight;
            return snapshot(pid, 1);
        });
        startWindow({});
        QTest::qWait(6000); // the window over which the polls are counted
        QCOMPARE(most->load(), 1);
        const int count = static_cast<int>(m_server->requests("snapshot").size());
        QVERIFY2(count >= 2 && count <= 4, qPrintable(QString::number(count)));
    }
};

QTEST_MAIN(TestMainWindowProcess)
#include "test_main_window_process.moc"
