// The running tray against hostile files and a hostile machine, on a real X
// server: a job file nested 100,000 deep, a linked history log, a FIFO and an
// immutable file in the command inbox, a prompt binding file linked to
// /dev/zero, a storage folder on a full disk, a file-size limit, a FIFO or
// alias-bomb config.yaml. Each time the tray keeps
// capturing, the answer reaches the clipboard, nothing is written through a
// link, and a failed store is reported, never passed off as saved. A tray
// killed while the overlay shows takes the overlay with it.
#include "capture_flow_testing.h"
#include "core/inbox/command_inbox.h"
#include "desktop_harness.h"
#include "full_disk.h"
#include "overlay_driver.h"
#include "send_signal.h"
#include "temp_home.h"
#include "test_server_process.h"
#include "tray_e2e_harness.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

using namespace qo;
using namespace qo::test::e2e;

namespace {

constexpr const char* kAnswer = "흉부 CT 판독 (테스트)\n결절 없음";

bool processGone(qint64 pid)
{
    // A killed child stays a zombie until its parent reaps it; a zombie holds no window.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    return close > 0 && line.mid(close + 2, 1) == "Z";
}

} // namespace

class TestTrayResilienceE2e : public QObject, protected test::e2e::TrayFixture {
    Q_OBJECT

    QString m_storage;
    QString m_outside;
    QString m_stuckCommand;

    // Starts the tray; with fileSizeLimit, under that RLIMIT_FSIZE (ulimit -f).
    void startTray(rlim_t fileSizeLimit = RLIM_INFINITY)
    {
        // The first start's main window would cover the overlay these cases drag on.
        test::writeFile(test::e2e::firstRunMarker(), "1");
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (fileSizeLimit == RLIM_INFINITY) {
            QVERIFY(test::e2e::startTray(environment));
            return;
        }
        // Its log cannot grow: startTray() sees it up by its hub thread.
        test::e2e::TrayStart limited;
        limited.childSetup = [fileSizeLimit] {
            rlimit limit {fileSizeLimit, fileSizeLimit};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        };
        QVERIFY(test::e2e::startTray(environment, limited));
    }

    void stopTray() { test::e2e::stopTray(); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(setUpDesktop({.trayHost = true}));
        m_storage = storageFolder();
        m_outside = m_home->path(QStringLiteral("outside"));
        QVERIFY(writeCaptureHome());
        const QString screenPath = writeScreen();
        QVERIFY(!screenPath.isEmpty());
        qputenv("QUILLORBIT_TEST_SCREEN_IMAGE", screenPath.toLocal8Bit());
        qputenv("QUILLORBIT_RELAY_ENDPOINT", m_server->baseUrl().toLocal8Bit());
        qputenv("QUILLORBIT_UPDATE_TOKEN", QByteArray(test::kRelayToken));

        // Hostile files, in place before the tray starts.
        const QString nested = QStringLiteral("7").repeated(32);
        test::writeFile(m_storage + QStringLiteral("/_history/work_records/") + nested + QStringLiteral("/task.json"),
                        "{\"schema\": 1, \"id\": \"" + nested.toLatin1() + "\", \"x\": " + QByteArray(100000, '[')
                            + QByteArray(100000, ']') + "}");
        test::writeFile(m_outside + QStringLiteral("/history.log"), "keep\n");
        QVERIFY(QFile::link(m_outside + QStringLiteral("/history.log"), m_storage + QStringLiteral("/_history/history.log")));
        QVERIFY(QDir().mkpath(inbox()));
        QCOMPARE(::mkfifo(QFile::encodeName(inbox() + QStringLiteral("/1000-aaaaaaaa.json")).constData(), 0600), 0);
        m_stuckCommand = inbox() + QStringLiteral("/1001-aaaaaaaa.json");
        test::writeFile(m_stuckCommand, "{\"action\": \"capture\"}");
        if (!test::setImmutable(m_stuckCommand, true))
            m_stuckCommand.clear(); // the case is then left out below

        // The prompt store's binding file is read at every capture: linked to
        // a device that never ends, it counts as no binding.
        QVERIFY(QDir().mkpath(m_home->userDataDir() + QStringLiteral("/prompt_profiles")));
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), m_home->userDataDir() + QStringLiteral("/prompt_profiles/active.json")));

        startTray();
    }

    void cleanupTestCase()
    {
        stopTray();
        if (!m_stuckCommand.isEmpty())
            test::setImmutable(m_stuckCommand, false);
        tearDownDesktop();
    }

    void hostileFilesLeaveCaptureWorking()
    {
        if (!m_stuckCommand.isEmpty()) {
            // The command it cannot delete is refused, once, and never opens an overlay.
            QVERIFY2(test::spinUntil([&] { return trayLog().contains(QStringLiteral("cannot be deleted and is never run")); },
                                     kWait),
                     qPrintable(trayLog()));
            QCOMPARE(trayLog().count(QStringLiteral("cannot be deleted and is never run")), 1);
            QVERIFY(overlayWindows().isEmpty());
        }
        const int since = static_cast<int>(m_notifications->calls().size());
        captureToTheClipboard(kAnswer);
        if (QTest::currentTestFailed())
            return;
        // Nothing went through the linked history log, and the user hears so.
        const auto notice = noticeSince(since, QStringLiteral("history 기록 실패"));
        QVERIFY(notice);
        QCOMPARE(test::readFile(m_outside + QStringLiteral("/history.log")), QByteArray("keep\n"));
        QCOMPARE(tray().state(), QProcess::Running);
    }

    // The storage folder on a disk filled to the brim: the answer is on the
    // clipboard, the storage failure is reported, the old files are intact.
    void fullDiskReportsTheStorageFailure()
    {
        test::FullDisk disk;
        if (!disk.ok())
            QSKIP(qPrintable(disk.reason()));
        // Whole pages, so that any append needs space the disk does not have.
        const QByteArray earlier = "--- earlier ---\n" + QByteArray(4096 - 18, 'x') + "\n\n";
        const QString oldLog = disk.path(QStringLiteral("_history/input_history.log"));
        test::writeFile(oldLog, earlier);
        QVERIFY(test::writeCaptureSettings(m_home->baseDir(), disk.path()));
        QVERIFY(disk.fill());
        const int since = static_cast<int>(m_notifications->calls().size());
        captureToTheClipboard(kAnswer);
        const bool failed = QTest::currentTestFailed();
        QVERIFY(test::writeCaptureSettings(m_home->baseDir(), m_storage));
        if (failed)
            return;
        const auto notice = noticeSince(since, QStringLiteral("원본 보관 실패"));
        QVERIFY2(notice, qPrintable(trayLog()));
        QCOMPARE(test::readFile(oldLog), earlier);
        QCOMPARE(tray().state(), QProcess::Running);
    }

    void killedTrayTakesItsOverlay()
    {
        inbox::queue_streamdeck_command(QStringLiteral("capture"), inbox());
        QVERIFY(test::spinUntil([] { return !overlayWindows().isEmpty(); }, kWait));
        QByteArray pidText;
        QVERIFY(test::runTool(QStringLiteral("xdotool"), {"getwindowpid", overlayWindows().first()}, &pidText, 10000));
        const qint64 overlayPid = pidText.trimmed().toLongLong();
        QVERIFY(overlayPid > 0);

        test::sendSignal(tray().processId(), SIGKILL);
        QElapsedTimer clock;
        clock.start();
        QVERIFY(tray().waitForFinished(10000));
        QVERIFY2(test::spinUntil([&] { return processGone(overlayPid); }, 1000),
                 "the overlay outlived the tray by more than a second");
        QVERIFY(test::spinUntil([] { return overlayWindows().isEmpty(); }, 10000));
    }

    // ulimit -f 1: every larger write fails with an error instead of killing
    // the tray; the capture still reaches the clipboard and says what was not kept.
    void fileSizeLimitLeavesTheTrayAlive()
    {
        stopTray();
        startTray(1024);
        if (QTest::currentTestFailed())
            return;
        const int since = static_cast<int>(m_notifications->calls().size());
        captureToTheClipboard(kAnswer);
        if (QTest::currentTestFailed())
            return;
        // The records cannot be written whole: the notice says the result
        // was not kept, and why.
        const auto notice = noticeSince(since, QStringLiteral("기록 실패"));
        if (!notice || !notice->body.contains(QStringLiteral("파일 크기 제한을 넘어"))) {
            QStringList seen;
            const auto calls = m_notifications->calls();
            for (qsizetype i = since; i < calls.size(); ++i)
                seen << calls[i].summary + QStringLiteral(" | ") + calls[i].body;
            QFAIL(qPrintable(seen.join(QStringLiteral("\n"))));
        }
        QCOMPARE(tray().state(), QProcess::Running);
        stopTray();
        QCOMPARE(tray().exitStatus(), QProcess::NormalExit);
    }

    // A config.yaml that is a FIFO, an alias bomb or a megabyte of text
    // aliased over and over: the tray starts on the last good (here:
    // default) settings and keeps capturing.
    void hostileSettingsFile_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("fifo") << "fifo";
        QTest::newRow("alias bomb") << "bomb";
        QTest::newRow("megabyte text aliased") << "wide";
    }
    void hostileSettingsFile()
    {
        QFETCH(QString, kind);
        stopTray();
        const QString config = QDir(m_home->baseDir()).filePath(QStringLiteral("config.yaml"));
        QFile::remove(config);
        if (kind == "fifo") {
            QCOMPARE(::mkfifo(QFile::encodeName(config).constData(), 0600), 0);
        } else if (kind == "bomb") {
            QByteArray bomb = "a: &a [x,x,x,x,x,x,x,x,x,x]\n";
            for (char c = 'b'; c <= 'j'; ++c) {
                bomb += QByteArray(1, c) + ": &" + c + " [";
                for (int k = 0; k < 10; ++k)
                    bomb += QByteArray(k ? ",*" : "*") + char(c - 1);
                bomb += "]\n";
            }
            test::writeFile(config, "show_notification: true\n" + bomb);
        } else {
            QByteArray wide = "show_notification: true\nnote: &note \"" + QByteArray(1024 * 1024, 'n') + "\"\nnotes: [*note";
            for (int i = 0; i < 19; ++i)
                wide += ", *note";
            test::writeFile(config, wide + "]\n");
        }
        startTray();
        if (QTest::currentTestFailed())
            return;
        captureToTheClipboard(kAnswer);
        QCOMPARE(tray().state(), QProcess::Running);
        stopTray();
        QFile::remove(config);
        QVERIFY(test::writeCaptureSettings(m_home->baseDir(), m_storage));
    }
};

QTEST_MAIN(TestTrayResilienceE2e)
#include "test_tray_resilience_e2e.moc"
