// Whether a capture's result is kept, in the running tray on a real X server
// with dunst and the loopback relay, after a good first run that kept its
// record: config.yaml deleted while the tray runs, emptied before a start,
// the storage folder gone before a start and a two-line file broken before a
// start. Each capture still reaches the clipboard, and its own notice says
// that the result was not kept, why and what to do; history.log is untouched.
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

constexpr const char* kAnswer = "흉부 CT 판독 (보관 확인)\n결절 없음";
const QString kCopied = QStringLiteral("결과를 클립보드에 복사했습니다.\n");

} // namespace

class TestResultKeptE2e : public QObject, protected test::e2e::TrayFixture {
    Q_OBJECT

    QProcessEnvironment m_environment;
    QByteArray m_good;

    QString configPath() const { return QDir(m_home->baseDir()).filePath(QStringLiteral("config.yaml")); }
    QString historyLog() const
    {
        const QString path = storageFolder() + QStringLiteral("/_history/history.log");
        return QFile::exists(path) ? QString::fromUtf8(test::readFile(path)) : QString();
    }

    // A capture whose notice must be `expected` (the words after the copy line), with nothing added to history.log.
    void captureNotKept(const QString& expected)
    {
        const QString before = historyLog();
        const qsizetype since = m_notifications->calls().size();
        captureToTheClipboard(kAnswer);
        if (QTest::currentTestFailed())
            return;
        const auto told = noticeSince(since, QStringLiteral("Quillorbit"), true);
        QVERIFY2(told, qPrintable(trayLog().right(3000)));
        QCOMPARE(told->body, kCopied + expected);
        QCOMPARE(historyLog(), before);
    }

    // The good settings back and a capture that is kept again.
    void keptAgain()
    {
        stopTray();
        test::writeFile(configPath(), m_good);
        QVERIFY(startTray(m_environment));
        QVERIFY(waitForInbox());
        const qsizetype kept = historyLog().count(QStringLiteral("결절 없음"));
        captureToTheClipboard(kAnswer);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(test::spinUntil([&] { return historyLog().count(QStringLiteral("결절 없음")) == kept + 1; }, kWait));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(setUpDesktop());
        QVERIFY(writeCaptureHome());
        m_good = test::readFile(configPath());
        const QString screenPath = writeScreen();
        QVERIFY(!screenPath.isEmpty());
        m_environment = captureEnvironment(screenPath);

        // A good first run keeps its record.
        QVERIFY(startTray(m_environment));
        QVERIFY(waitForInbox());
        captureToTheClipboard(kAnswer);
        QVERIFY(test::spinUntil([&] { return historyLog().contains(QStringLiteral("결절 없음")); }, kWait));
    }

    void cleanupTestCase() { tearDownDesktop(); }

    void deletedWhileTheTrayRuns()
    {
        QVERIFY(QFile::remove(configPath()));
        captureNotKept(QStringLiteral("설정 파일 config.yaml이 없어(지워졌거나 옮겨졌습니다) 이 결과를 작업 기록에 남기지 "
                                      "않았습니다. 파일을 제자리에 되돌리거나, 설정 → 단축키·저장에서 저장 폴더를 다시 "
                                      "고르면 다음 작업부터 남깁니다. 파일: ")
                       + configPath());
        keptAgain();
    }

    void emptiedBeforeAStart()
    {
        stopTray();
        test::writeFile(configPath(), "");
        QVERIFY(startTray(m_environment));
        QVERIFY(waitForInbox());
        captureNotKept(QStringLiteral("설정 파일 config.yaml이 비어 있어(저장 폴더 설정이 없습니다) 이 결과를 작업 기록에 "
                                      "남기지 않았습니다. 백업에서 되살리거나, 설정 → 단축키·저장에서 저장 폴더를 다시 "
                                      "고르면 다음 작업부터 남깁니다. 파일: ")
                       + configPath());
        keptAgain();
    }

    void storageFolderGoneBeforeAStart()
    {
        stopTray();
        // An unplugged drive: the folder is away, the settings still name it.
        const QString away = storageFolder() + QStringLiteral("-unplugged");
        QVERIFY(QDir().rename(storageFolder(), away));
        QVERIFY(startTray(m_environment));
        QVERIFY(waitForInbox());
        const qsizetype since = m_notifications->calls().size();
        captureToTheClipboard(kAnswer);
        const auto told = noticeSince(since, QStringLiteral("Quillorbit"), true);
        QVERIFY2(told, qPrintable(trayLog().right(3000)));
        QCOMPARE(told->body, kCopied + QStringLiteral("저장 폴더(") + storageFolder()
                                 + QStringLiteral(")가 없어 이 결과를 작업 기록에 남기지 않았습니다. 드라이브나 공유 폴더를 "
                                                  "다시 연결하거나, 설정 → 단축키·저장에서 저장 폴더를 다시 고르면 다음 "
                                                  "작업부터 남깁니다."));
        QVERIFY(!QFileInfo::exists(storageFolder()));
        stopTray();
        QVERIFY(QDir().rename(away, storageFolder()));
        keptAgain();
    }

    // The same fault is told in a two-line file as further down a longer one.
    void twoLineFileBrokenAfterAGoodRun()
    {
        stopTray();
        test::writeFile(configPath(), "specimen_dir: \"" + storageFolder().toUtf8() + "\"\nhotkey: [x\n");
        QVERIFY(startTray(m_environment));
        QVERIFY(waitForInbox());
        captureNotKept(QStringLiteral("config.yaml 파일의 2번째 줄을 읽을 수 없어 이 결과를 작업 기록에 남기지 않았습니다(괄호 "
                                      "[ ] 또는 { }의 짝이 맞지 않습니다). 그 줄을 고쳐 저장하면 다음 작업부터 다시 "
                                      "남깁니다."));
        keptAgain();
        stopTray();
        QCOMPARE(tray().exitStatus(), QProcess::NormalExit);
    }
};

QTEST_MAIN(TestResultKeptE2e)
#include "test_result_kept_e2e.moc"
