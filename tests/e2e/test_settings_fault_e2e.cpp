// A config.yaml broken by hand between two runs of the tray, on a real X
// server with dunst and the loopback relay: the start notice says which file
// and line cannot be read and what to do, every capture still reaches the
// clipboard and says that its records were not kept, the log keeps the fault's
// kind and line while storage is off, the main window's state names the file
// instead of asking for a folder; a break while the tray runs is told at once,
// and once the file is mended the records are kept again.
#include "capture_flow_testing.h"
#include "desktop_harness.h"
#include "temp_home.h"
#include "test_server_process.h"
#include "tray_e2e_harness.h"

#include <QDir>
#include <QtTest>

using namespace qo;
using namespace qo::test::e2e;

namespace {

constexpr const char* kAnswer = "흉부 CT 판독 (테스트)\n결절 없음";

} // namespace

class TestSettingsFaultE2e : public QObject, protected test::e2e::TrayFixture {
    Q_OBJECT

    QProcessEnvironment m_environment;

    QString configPath() const { return QDir(m_home->baseDir()).filePath(QStringLiteral("config.yaml")); }
    QString historyLog() const
    {
        const QString path = storageFolder() + QStringLiteral("/_history/history.log");
        return QFile::exists(path) ? QString::fromUtf8(test::readFile(path)) : QString();
    }

    // The command lines of the tray's child processes.
    static QStringList trayChildren()
    {
        QStringList found;
        const QString parent = QString::number(tray().processId());
        for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            const QByteArray stat = test::readFile(QStringLiteral("/proc/%1/stat").arg(pid));
            const qsizetype close = stat.lastIndexOf(')');
            if (close < 0 || stat.mid(close + 2).split(' ').value(1) != parent.toLatin1())
                continue;
            found << QString::fromUtf8(test::readFile(QStringLiteral("/proc/%1/cmdline").arg(pid)).replace('\0', ' '));
        }
        return found;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(setUpDesktop());
        QVERIFY(writeCaptureHome());
        const QString screenPath = writeScreen();
        QVERIFY(!screenPath.isEmpty());
        m_environment = captureEnvironment(screenPath);
    }

    void cleanupTestCase() { tearDownDesktop(); }

    void brokenSettingsAreToldAndNoRecordIsLostSilently()
    {
        // A good first run keeps its record.
        QVERIFY(startTray(m_environment));
        QVERIFY(waitForInbox());
        captureToTheClipboard(kAnswer);
        QVERIFY(test::spinUntil([&] { return historyLog().contains(QStringLiteral("결절 없음")); }, kWait));
        stopTray();

        // A hand edit leaves line 3 unreadable (the capture settings take two lines).
        const QByteArray good = test::readFile(configPath());
        test::writeFile(configPath(), good + "hotkey: [x\n");
        const QString fileLine = QStringLiteral("config.yaml 파일의 3번째 줄을 읽을 수 없");
        const QString words = QStringLiteral("괄호 [ ] 또는 { }의 짝이 맞지 않습니다");

        qsizetype since = m_notifications->calls().size();
        QVERIFY(startTray(m_environment));
        QVERIFY(waitForInbox());
        const auto start = noticeSince(since, QStringLiteral("Quillorbit - 시작됨"), true);
        QVERIFY(start);
        QCOMPARE(start->body.section(u'\n', 0, 0),
                 fileLine + QStringLiteral("습니다: ") + words + QStringLiteral(". 메모장 등으로 그 줄을 고쳐 저장하면 곧바로 "
                                                                          "다시 읽습니다. 고칠 때까지 작업 기록을 "
                                                                          "남기지 않습니다. 파일: ")
                     + configPath());
        QVERIFY2(start->body.contains(QStringLiteral("캡처: Ctrl + Alt + Shift + C")), qPrintable(start->body));

        // The answer still reaches the clipboard, and the notice says it was not kept, and why.
        const QString before = historyLog();
        since = m_notifications->calls().size();
        captureToTheClipboard(kAnswer);
        const auto told = noticeSince(since, QStringLiteral("Quillorbit"), true);
        QVERIFY(told);
        QCOMPARE(told->body, QStringLiteral("결과를 클립보드에 복사했습니다.\n") + fileLine
                                 + QStringLiteral("어 이 결과를 작업 기록에 남기지 않았습니다(") + words
                                 + QStringLiteral("). 그 줄을 고쳐 저장하면 다음 작업부터 다시 남깁니다."));
        QCOMPARE(historyLog(), before);

        // With storage off the log still names the fault's kind and line, never the file's text.
        QVERIFY(waitForLog(QStringLiteral("config.yaml unreadable (brackets, line 3); content storage stays off until it reads")));
        QVERIFY(!trayLog().contains(QStringLiteral("[x")));

        // The main window is told to point at the file, not at a folder.
        const Json snapshot = ask(Json{{"command", "snapshot"}});
        QVERIFY2(QString::fromStdString(json::member(snapshot, "config_problem").get<std::string>()).startsWith(fileLine),
                 snapshot.dump().c_str());

        // Mended while the tray runs: said once, and the next record is kept.
        since = m_notifications->calls().size();
        test::writeFile(configPath(), good);
        const auto mended = noticeSince(since, QStringLiteral("Quillorbit - 설정 파일"), true);
        QVERIFY(mended);
        QCOMPARE(mended->body, QStringLiteral("config.yaml을 다시 읽었습니다. 작업 기록을 다시 남깁니다."));
        captureToTheClipboard(kAnswer);
        QVERIFY(test::spinUntil([&] { return historyLog().count(QStringLiteral("결절 없음")) == 2; }, kWait));

        // Broken again while it runs: told at once, without waiting for a capture.
        since = m_notifications->calls().size();
        test::writeFile(configPath(), good + "extra: *nothing\n");
        const auto broken = noticeSince(since, QStringLiteral("Quillorbit - 설정 파일 오류"), true);
        QVERIFY(broken);
        QVERIFY2(broken->body.startsWith(QStringLiteral("config.yaml 파일의 3번째 줄을 읽을 수 없습니다: 앞에서 정의되지 "
                                                         "않은 별칭(*)이 있습니다.")),
                 qPrintable(broken->body));
        // This run read the file before: its records go on into that reading's folder, as told.
        QVERIFY2(broken->body.contains(QStringLiteral("고칠 때까지는 마지막으로 읽은 설정의 폴더에 기록합니다.")),
                 qPrintable(broken->body));
        captureToTheClipboard(kAnswer);
        QVERIFY(test::spinUntil([&] { return historyLog().count(QStringLiteral("결절 없음")) == 3; }, kWait));
        // Mended again: records never stopped, so nothing is said to start again.
        since = m_notifications->calls().size();
        test::writeFile(configPath(), good);
        const auto mendedAgain = noticeSince(since, QStringLiteral("Quillorbit - 설정 파일"), true);
        QVERIFY(mendedAgain);
        QCOMPARE(mendedAgain->body, QStringLiteral("config.yaml을 다시 읽었습니다."));
        stopTray();
        QCOMPARE(tray().exitStatus(), QProcess::NormalExit);
    }

    // A first start on a file that cannot be read: the notice points at the
    // file, and no storage dialog asks for a folder the file could not take.
    void firstStartOnABrokenFileAsksForNoFolder()
    {
        test::writeFile(configPath(), "show_notification: true\nhotkey: [x\n");
        QVERIFY(QFile::remove(firstRunMarker()));
        const qsizetype since = m_notifications->calls().size();
        QVERIFY(startTray(m_environment));
        const auto start = noticeSince(since, QStringLiteral("Quillorbit - 시작됨"), true);
        QVERIFY(start);
        QVERIFY2(start->body.startsWith(QStringLiteral("config.yaml 파일의 2번째 줄을 읽을 수 없습니다")), qPrintable(start->body));
        // The first start opens the main window; the storage dialog would have started before it.
        QVERIFY2(test::spinUntil([] { return trayChildren().join('\n').contains(QStringLiteral("--internal-main-window")); },
                                 kWait),
                 qPrintable(trayChildren().join('\n')));
        QVERIFY2(!trayChildren().join('\n').contains(QStringLiteral("--internal-specimen-setup-dialog")),
                 qPrintable(trayChildren().join('\n')));
        stopTray();
    }
};

QTEST_MAIN(TestSettingsFaultE2e)
#include "test_settings_fault_e2e.moc"
