// quillorbit:// links through the built executable on a real X server, as
// the desktop starts them: first with no tray (a copy that keeps serving the
// clipboard, task links against a stand-in `main` endpoint), then against
// the running tray (capture and malformed links, xdg-open through the
// registered desktop entry, a copy the tray keeps, a paste that waits for
// the clinician's yes, and the inbox's owner and age checks).
#include "app/url_handler.h"
#include "capture_flow_testing.h"
#include "core/hub/hub_ipc.h"
#include "core/inbox/command_inbox.h"
#include "desktop_harness.h"
#include "full_disk.h"
#include "overlay_driver.h"
#include "platform/linux/xdg_desktop_integration.h"
#include "utils/single_instance.h"
#include "temp_home.h"
#include "test_server_process.h"
#include "tray_e2e_harness.h"

#include <QDir>
#include <QProcess>
#include <QScopeGuard>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace qo;
using namespace qo::test::e2e;

namespace {

constexpr const char* kLastResult = "검체: 객담\n결과: 음성";
constexpr const char* kConfirmTitle = "Quillorbit 붙여넣기";
const QString kJob = QStringLiteral("0123456789abcdef0123456789abcdef");

// Runs one short-lived URL process to its end; its exit status (-1: did not end).
int runUrl(const QStringList& arguments, int timeoutMs = 30000)
{
    QProcess process;
    process.start(test::quillorbitExe(), arguments);
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(5000);
        return -1;
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// last_clipboard.txt as something no copy may read whole or wait on.
bool placeHostileLastResult(const QString& path, const QString& kind)
{
    QFile::remove(path);
    if (kind == QLatin1String("fifo"))
        return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
    return QFile::link(QStringLiteral("/dev/zero"), path);
}

QStringList windowsNamed(const QString& name)
{
    QByteArray output;
    test::runTool(QStringLiteral("xdotool"), {"search", "--onlyvisible", "--name", name}, &output, 10000);
    return QString::fromLatin1(output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

} // namespace

class TestUrlE2e : public QObject, protected test::e2e::TrayFixture {
    Q_OBJECT

    QString m_screen;

    void startTray()
    {
        QVERIFY(test::e2e::startTray(captureEnvironment(m_screen)));
        QVERIFY2(test::spinUntil(&trayAnswers, kWait), qPrintable(trayLog()));
    }

    // Opens the overlay from a URL start and closes it again with Escape.
    void expectOverlayFrom(const QStringList& arguments)
    {
        QCOMPARE(runUrl(arguments), 0);
        QVERIFY2(test::spinUntil([] { return overlayOpen(); }, kWait), qPrintable(trayLog()));
        QVERIFY(test::xdotool({"key", "Escape"}));
        QVERIFY(test::spinUntil([] { return !overlayOpen(); }, kWait));
    }

    void hostileLastResultRows()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("fifo") << "fifo";
        QTest::newRow("link to /dev/zero") << "device";
    }

    void copyRefusesTheHostileLastResult()
    {
        QFETCH(QString, kind);
        const QString path = m_home->baseDir() + QStringLiteral("/last_clipboard.txt");
        QVERIFY(placeHostileLastResult(path, kind));
        const auto restore = qScopeGuard([&] {
            QFile::remove(path);
            test::writeBytes(path, QByteArray(kLastResult));
        });
        QVERIFY(test::e2e::setClipboardText(QStringLiteral("그대로")));
        const qsizetype refused = trayLog().count(QStringLiteral("Failed to load last clipboard text"));
        QCOMPARE(runUrl({QStringLiteral("quillorbit://copy")}, 20000), 0);
        QCOMPARE(clipboardText(), QStringLiteral("그대로"));
        QVERIFY(trayLog().count(QStringLiteral("Failed to load last clipboard text")) > refused);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(setUpDesktop());
        QVERIFY(writeCaptureHome());
        QVERIFY(test::writeBytes(m_home->baseDir() + QStringLiteral("/last_clipboard.txt"), QByteArray(kLastResult)));
        m_screen = writeScreen();
        QVERIFY(!m_screen.isEmpty());
    }

    void cleanupTestCase()
    {
        tearDownDesktop();
    }

    // No tray: the URL process owns the clipboard itself and stays until
    // another client takes the selection over.
    void copyWithoutATray()
    {
        QVERIFY(!trayAnswers());
        QVERIFY(test::e2e::setClipboardText(QStringLiteral("이전 내용")));
        QProcess copy;
        copy.start(test::quillorbitExe(), {QStringLiteral("QUILLORBIT://COPY")});
        QVERIFY(test::spinUntil([] { return clipboardText() == QString::fromUtf8(kLastResult) + QLatin1Char('\n'); },
                                kWait));
        QTest::qWait(500); // deliberate: it must not end right after the copy
        QCOMPARE(copy.state(), QProcess::Running); // still serving what it copied
        QVERIFY(test::e2e::setClipboardText(QStringLiteral("다른 프로그램의 복사")));
        QVERIFY(copy.waitForFinished(10000));
        QCOMPARE(copy.exitCode(), 0);
        QVERIFY(trayLog().contains(QStringLiteral("Restored cached clipboard text via protocol action (admin=")));
    }

    // A last-result file that is a FIFO or a link to /dev/zero is no cached
    // text: the copy ends at once and leaves the clipboard as it was, with
    // no tray (below) and with one (hostileLastResultWithTheTray).
    void hostileLastResultWithoutATray_data() { hostileLastResultRows(); }
    void hostileLastResultWithoutATray()
    {
        QVERIFY(!trayAnswers());
        copyRefusesTheHostileLastResult();
    }

    // Task links: exactly one `tasks` show for a well-formed id, nothing
    // for any other; no tray answering ends the process with status 1.
    void taskLinks_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("sent");
        QTest::newRow("job id") << "quillorbit://task/" + kJob << true;
        QTest::newRow("job id, trailing slash") << "quillorbit://Task/" + kJob + "/" << true;
        QTest::newRow("upper-case digits") << "quillorbit://task/" + kJob.toUpper() << false;
        QTest::newRow("31 digits") << "quillorbit://task/" + kJob.left(31) << false;
        QTest::newRow("33 digits") << "quillorbit://task/" + kJob + "0" << false;
        QTest::newRow("escaped digit") << "quillorbit://task/%30" + kJob.mid(1) << false;
        QTest::newRow("id in a sub-folder") << "quillorbit://task/x/" + kJob << false;
    }

    void taskLinks()
    {
        QFETCH(QString, url);
        QFETCH(bool, sent);
        std::mutex lock;
        QList<Json> seen;
        hub_ipc::PipeServer standIn([&](const Json& request) {
            std::lock_guard guard(lock);
            seen << request;
            return Json{{"ok", true}};
        });
        standIn.start();
        QCOMPARE(runUrl({url, QStringLiteral("quillorbit://task/ffffffffffffffffffffffffffffffff")}), 0);
        standIn.stop();
        std::lock_guard guard(lock);
        if (sent)
            QCOMPARE(seen, (QList<Json>{Json{{"command", "tasks"}, {"action", "show"}, {"id", toStd(kJob)}}}));
        else
            QCOMPARE(seen, QList<Json>());
    }

    void taskLinkWithoutATray()
    {
        QCOMPARE(runUrl({"quillorbit://task/" + kJob}), 1);
        QVERIFY(trayLog().contains(QStringLiteral("Unhandled exception in main: ")));
    }

    // Links the tray runs through its command inbox (the Stream Deck's
    // buttons, the update notice's), with no tray: the process starts none,
    // tells the clinician that Quillorbit is not running and what to do,
    // leaves nothing in the inbox (a tray started later would drop it) and
    // ends with its failure status.
    void inboxLinksWithoutATray_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("named");
        QTest::newRow("capture") << "quillorbit://capture" << "화면 캡처";
        QTest::newRow("multi") << "quillorbit://multi" << "다중 캡처";
        QTest::newRow("document") << "QUILLORBIT://Document" << "문서·기록지";
        QTest::newRow("history") << "quillorbit://history" << "작업 기록 열기";
        QTest::newRow("update") << "quillorbit://update" << "업데이트";
    }
    void inboxLinksWithoutATray()
    {
        QFETCH(QString, url);
        QFETCH(QString, named);
        QVERIFY(!trayAnswers());
        const qsizetype since = m_notifications->calls().size();
        QCOMPARE(runUrl({url}), app::EXIT_TRAY_NOT_RUNNING);
        const std::optional<test::NotifyCall> notice =
            noticeSince(since, QString::fromUtf8(app::TRAY_NOT_RUNNING_TITLE), true);
        QVERIFY2(notice, qPrintable(trayLog().right(2000)));
        QCOMPARE(notice->body, QString::fromUtf8(app::TRAY_NOT_RUNNING_TEXT).arg(named));
        QVERIFY(notice->body.contains(QStringLiteral("Quillorbit을 실행한 뒤")));
        QCOMPARE(QDir(inbox()).entryList({"*.json"}, QDir::Files), QStringList());
        QVERIFY(!instance::single_instance_lock_held(m_home->baseDir())); // no tray was started
    }

    void startTheTray() { startTray(); }

    void captureLinks_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("plain") << QStringList{"quillorbit://capture"};
        QTest::newRow("capitals") << QStringList{"QUILLORBIT://CAPTURE"};
        QTest::newRow("empty host") << QStringList{"quillorbit:///capture"};
        QTest::newRow("first of two") << QStringList{"quillorbit://capture", "quillorbit://copy"};
    }

    void captureLinks()
    {
        QFETCH(QStringList, arguments);
        expectOverlayFrom(arguments);
    }

    // A burst of capture links opens one overlay: one Escape closes it and
    // no other follows.
    void captureBurstOpensOneOverlay()
    {
        std::vector<std::unique_ptr<QProcess>> links;
        for (int i = 0; i < 8; ++i) {
            links.push_back(std::make_unique<QProcess>());
            links.back()->start(test::quillorbitExe(), {QStringLiteral("quillorbit://capture")});
        }
        for (const auto& link : links) {
            QVERIFY(link->waitForFinished(30000));
            QCOMPARE(link->exitCode(), 0);
        }
        QVERIFY2(test::spinUntil([&] { return QDir(inbox()).entryList({"*.json"}, QDir::Files).isEmpty(); }, kWait),
                 qPrintable(trayLog().right(2000)));
        QVERIFY2(test::spinUntil([] { return overlayOpen(); }, kWait), qPrintable(trayLog().right(2000)));
        QVERIFY2(test::spinUntil([&] { return trayLog().count(QStringLiteral("the capture overlay is already open")) == 7; },
                                 kWait),
                 qPrintable(trayLog().right(2000)));
        QVERIFY(test::xdotool({"key", "Escape"}));
        QVERIFY(test::spinUntil([] { return !overlayOpen(); }, kWait));
    }

    // The installed desktop entry routes the scheme to the executable.
    void xdgOpenReachesTheTray()
    {
        platform::linux_backend::XdgDesktopIntegration registration;
        registration.registerApplication({QStringLiteral("Quillorbit.ScreenCapture"), QStringLiteral("Quillorbit"),
                                          QString(), test::quillorbitExe(), QStringLiteral("quillorbit")});
        QProcess open;
        open.start(QStringLiteral("xdg-open"), {QStringLiteral("quillorbit://capture")});
        QVERIFY(open.waitForFinished(30000));
        QCOMPARE(open.exitCode(), 0);
        QVERIFY2(test::spinUntil([] { return overlayOpen(); }, kWait), qPrintable(trayLog()));
        QVERIFY(test::xdotool({"key", "Escape"}));
        QVERIFY(test::spinUntil([] { return !overlayOpen(); }, kWait));
    }

    // Links that are no action: each process ends with 0, nothing is queued,
    // and the tray keeps running.
    void malformedLinks_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("logged");
        QTest::newRow("unknown action") << QStringList{"quillorbit://delete"}
                                        << "Unknown Quillorbit protocol action: delete";
        QTest::newRow("inbox-only action") << QStringList{"quillorbit://history-paste"}
                                           << "Unknown Quillorbit protocol action: history-paste";
        QTest::newRow("unknown first of two") << QStringList{"quillorbit://bogus", "quillorbit://capture"}
                                              << "Unknown Quillorbit protocol action: bogus";
        QTest::newRow("extra slashes") << QStringList{"quillorbit:////capture//x"}
                                       << "Unknown Quillorbit protocol action: capture//x";
        QTest::newRow("10 kB") << QStringList{"quillorbit://" + QString(10240, QLatin1Char('a'))}
                               << "Unknown Quillorbit protocol action: aaaa";
        QTest::newRow("space in the action") << QStringList{"quillorbit://ca pture"}
                                             << "Unknown Quillorbit protocol action: ca pture";
        QTest::newRow("line break and terminal escape")
            << QStringList{"quillorbit://evil\r\n2026-01-01 - Quillorbit - ERROR - forged\x1b[31m"}
            << "Unknown Quillorbit protocol action: evil\\r\\n2026-01-01 - quillorbit - error - forged\\x1b[31m";
        QTest::newRow("postponed update") << QStringList{"quillorbit://update-later"}
                                          << "Update notification postponed from Windows toast";
    }

    void malformedLinks()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, logged);
        QCOMPARE(runUrl(arguments), 0);
        QVERIFY2(trayLog().contains(logged), qPrintable(trayLog().right(2000)));
        QVERIFY(QDir(inbox()).entryList({"*.json"}, QDir::Files).isEmpty());
        QTest::qWait(300); // deliberate: an overlay opened by mistake would show within this
        QVERIFY(!overlayOpen());
        QVERIFY(trayAnswers());
    }

    // With a tray the copy is the tray's: the URL process ends at once and
    // the text stays on the clipboard.
    void copyWithTheTray()
    {
        QVERIFY(test::e2e::setClipboardText(QStringLiteral("이전 내용")));
        QCOMPARE(runUrl({QStringLiteral("quillorbit://copy")}), 0);
        QVERIFY(test::spinUntil([] { return clipboardText() == QString::fromUtf8(kLastResult) + QLatin1Char('\n'); },
                                kWait));
        QVERIFY(trayLog().contains(
            QStringLiteral("Restored cached clipboard text via protocol action (admin=unknown, pid=%1)").arg(test::e2e::tray().processId())));

        // Nothing cached: the clipboard stays as it is.
        QVERIFY(QFile::remove(m_home->baseDir() + QStringLiteral("/last_clipboard.txt")));
        QVERIFY(test::e2e::setClipboardText(QStringLiteral("그대로")));
        QCOMPARE(runUrl({QStringLiteral("quillorbit://copy")}), 0);
        QVERIFY(trayLog().contains(QStringLiteral("No cached clipboard text found for protocol copy action")));
        QCOMPARE(clipboardText(), QStringLiteral("그대로"));
    }

    void hostileLastResultWithTheTray_data() { hostileLastResultRows(); }
    void hostileLastResultWithTheTray()
    {
        QVERIFY(trayAnswers());
        copyRefusesTheHostileLastResult();
        QVERIFY(trayAnswers()); // no hub thread stays behind on the file
    }

    // A last result too large for the copy to read: the copy is not made and
    // the clinician is told which file and what to do instead.
    void copyOfALastResultOverTheCapIsTold()
    {
        QVERIFY(trayAnswers());
        const QString path = m_home->baseDir() + QStringLiteral("/last_clipboard.txt");
        QVERIFY(test::writeBytes(path, QByteArray(20 * 1000 * 1000, 'x')));
        const auto restore = qScopeGuard([&] {
            QFile::remove(path);
            test::writeBytes(path, QByteArray(kLastResult));
        });
        QVERIFY(test::e2e::setClipboardText(QStringLiteral("그대로")));
        const qsizetype since = m_notifications->calls().size();
        QCOMPARE(runUrl({QStringLiteral("quillorbit://copy")}, 20000), 0);
        // Notices of the cases before may still be arriving: the one with these words is looked for.
        std::optional<test::NotifyCall> notice;
        QVERIFY2(test::spinUntil(
                     [&] {
                         const auto calls = m_notifications->calls();
                         for (qsizetype i = since; i < calls.size(); ++i)
                             if (calls[i].summary == QStringLiteral("결과 다시 복사 실패")
                                 && calls[i].body.contains(QStringLiteral("마지막 결과 파일이 16 MB보다 커서 다시 복사할 수 없습니다")))
                                 notice = calls[i];
                         return notice.has_value();
                     },
                     kWait),
                 qPrintable(trayLog().right(2000)));
        QVERIFY2(notice->body.contains(path), qPrintable(notice->body));
        QVERIFY2(notice->body.contains(QStringLiteral("작업 기록 창에서 결과를 골라 복사해 주세요.")), qPrintable(notice->body));
        QCOMPARE(clipboardText(), QStringLiteral("그대로"));
    }

    // A capture link whose command cannot reach the inbox (its disk is full)
    // says why on the screen, and the process ends with its failure.
    void captureLinkOnAFullDiskIsReported()
    {
        test::FullDisk disk;
        if (!disk.ok())
            QSKIP(qPrintable(disk.reason()));
        QVERIFY(QDir().mkpath(disk.path(QString::fromLatin1(inbox::INBOX_FOLDER))));
        // The tray of that base folder runs: this test holds its lock.
        QVERIFY(instance::acquire_single_instance_lock(disk.path()));
        const auto unlock = qScopeGuard([] { instance::release_single_instance_lock(); });
        QVERIFY(disk.fill());
        const qsizetype since = m_notifications->calls().size();
        QProcess link;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QUILLORBIT_BASE_DIR"), disk.path());
        link.setProcessEnvironment(environment);
        link.start(test::quillorbitExe(), {QStringLiteral("quillorbit://capture")});
        QVERIFY(link.waitForFinished(30000));
        QCOMPARE(link.exitCode(), 1);
        std::optional<test::NotifyCall> notice;
        QVERIFY2(test::spinUntil(
                     [&] {
                         const auto calls = m_notifications->calls();
                         for (qsizetype i = since; i < calls.size(); ++i)
                             if (calls[i].summary == QStringLiteral("화면 캡처 요청 실패"))
                                 notice = calls[i];
                         return notice.has_value();
                     },
                     kWait),
                 link.readAllStandardError().constData());
        QVERIFY2(notice->body.contains(QStringLiteral("디스크 공간이 부족합니다.")), qPrintable(notice->body));
    }

    // A paste from a link waits for the clinician: "취소" pastes nothing,
    // "붙여넣기" pastes into the window that was in front.
    void pasteLinkAsksFirst()
    {
        test::PasteTarget target(QStringLiteral("붙여넣기 대상"));
        QVERIFY(target.waitReady());
        QVERIFY(test::e2e::setClipboardText(QStringLiteral("확인 후 붙여넣기")));
        for (const bool yes : {false, true}) {
            QVERIFY(test::xdotool({"windowfocus", "--sync", QString::number(target.window())}));
            QProcess paste;
            paste.start(test::quillorbitExe(), {QStringLiteral("quillorbit://paste")});
            QVERIFY(test::spinUntil([] { return !windowsNamed(QString::fromUtf8(kConfirmTitle)).isEmpty(); }, kWait));
            QTest::qWait(300); // deliberate: a command queued too early would be there by now
            QVERIFY(QDir(inbox()).entryList({"*.json"}, QDir::Files).isEmpty()); // nothing queued while it asks
            const QString box = windowsNamed(QString::fromUtf8(kConfirmTitle)).first();
            QVERIFY(test::xdotool({"windowfocus", "--sync", box}));
            QVERIFY(test::xdotool({"key", "--clearmodifiers", yes ? "alt+p" : "Escape"}));
            QVERIFY(paste.waitForFinished(30000));
            QCOMPARE(paste.exitCode(), 0);
            if (yes) {
                QVERIFY2(target.waitForText(QStringLiteral("확인 후 붙여넣기"), kWait), qPrintable(target.text()));
            } else {
                QTest::qWait(1500); // deliberate: a paste after "no" would reach the target within this
                QCOMPARE(target.text(), QString());
            }
        }
    }

    // Files in the inbox: another user's, one left from before the tray
    // started, a link, a FIFO and bad JSON are removed unrun; the next good
    // command still runs.
    void inboxRefusesForeignAndStaleFiles()
    {
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(inbox()).constData(), &st), 0);
        QCOMPARE(st.st_mode & 07777, mode_t(0700));

        const auto drop = [&](const QString& name, const QByteArray& bytes) {
            const QString staging = m_home->path(QStringLiteral("staging-") + name);
            test::writeFile(staging, bytes);
            return staging;
        };
        const auto place = [&](const QString& staging, const QString& name) {
            QVERIFY(QFile::rename(staging, QDir(inbox()).filePath(name)));
        };
        const int before = trayLog().count(QStringLiteral("Failed Stream Deck command: "));
        int refused = 0;
        if (::geteuid() == 0) {
            const QString foreign = drop("1.json", "{\"action\": \"capture\"}");
            QCOMPARE(::chown(QFile::encodeName(foreign).constData(), 65534, 65534), 0);
            place(foreign, QStringLiteral("1000-00000001.json"));
            ++refused;
        }
        const QString stale = drop("2.json", "{\"action\": \"capture\"}");
        const timespec old[2] = {{::time(nullptr) - 600, 0}, {::time(nullptr) - 600, 0}};
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(stale).constData(), old, 0), 0);
        place(stale, QStringLiteral("1000-00000002.json"));
        place(drop("3.json", "[]"), QStringLiteral("1000-00000003.json"));
        place(drop("4.json", QByteArray(100000, '{')), QStringLiteral("1000-00000004.json"));
        place(drop("5.json", "{\"action\": \"format-disk\"}"), QStringLiteral("1000-00000005.json"));
        refused += 4;
        QVERIFY(QFile::link(m_home->path(QStringLiteral("last")), QDir(inbox()).filePath(QStringLiteral("1000-00000006.json"))));
        QCOMPARE(::mkfifo(QFile::encodeName(QDir(inbox()).filePath(QStringLiteral("1000-00000007.json"))).constData(), 0600), 0);

        QVERIFY2(test::spinUntil([&] { return QDir(inbox()).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).isEmpty(); },
                                 kWait),
                 qPrintable(QDir(inbox()).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).join(',')));
        QTest::qWait(500); // deliberate: an overlay from a refused command would show within this
        QVERIFY(!overlayOpen());
        QCOMPARE(trayLog().count(QStringLiteral("Failed Stream Deck command: ")) - before, refused);
        QVERIFY(trayLog().contains(QStringLiteral("written before this tray started")));

        expectOverlayFrom({QStringLiteral("quillorbit://capture")});
        QVERIFY(trayAnswers());
    }
};

QTEST_GUILESS_MAIN(TestUrlE2e)
#include "test_url_e2e.moc"
