// A history.log with gigabytes of zeros and no line break in it (a sparse
// file, what a crash or a copy tool can leave) in the running tray on a real
// X server: the hub's recent records fill with the records around it, the
// history window opens, lists them and names the file above the list, and
// neither the tray nor the window holds anything near the file's size.
#include "accessible_desktop.h"
#include "core/inbox/command_inbox.h"
#include "core/jobs/history_log.h"
#include "core/jobs/history_paths.h"
#include "temp_home.h"
#include "tray_e2e_harness.h"
#include "utils/settings.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QtTest>

using namespace qo;
using namespace qo::test::e2e;

namespace {

constexpr qint64 kZeros = 2LL * 1024 * 1024 * 1024;

// The most memory a process has held (VmHWM), in bytes; -1 when it is gone.
qint64 peakMemory(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

} // namespace

class TestHistoryDamagedLogE2e : public QObject, protected TrayFixture {
    Q_OBJECT

    QString m_log;

private Q_SLOTS:
    void initTestCase()
    {
        qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"); // the tray and its windows take it from here
        QVERIFY(setUpDesktop({.notifications = false}));
        QVERIFY(writeCaptureHome());
        m_log = jobs::resolve_history_read_path(m_home->baseDir(),
                                                settings::parse(Json{{"specimen_dir", storageFolder().toStdString()}}));
        QVERIFY(QDir().mkpath(QFileInfo(m_log).path()));
        jobs::HistoryMetadata meta;
        meta.label = QStringLiteral("Auto (자동 감지)");
        jobs::append_history_block(m_log, jobs::history_block(QStringLiteral("2024-05-01 09:00:00"), meta,
                                                              QStringLiteral("앞선 결과 하나")));
        {
            QFile file(m_log);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.resize(file.size() + kZeros));
        }
        jobs::append_history_block(m_log, jobs::history_block(QStringLiteral("2024-05-02 09:00:00"), meta,
                                                              QStringLiteral("뒤에 쓴 결과 둘")));
        const QString screenPath = writeScreen();
        QVERIFY(!screenPath.isEmpty());
        QVERIFY(startTray(captureEnvironment(screenPath)));
        QVERIFY2(test::spinUntil(trayAnswers, kWait), qPrintable(trayLog()));
    }

    void cleanupTestCase() { tearDownDesktop(); }

    void recordsAroundTheZerosAreListedAndTheFileNamed()
    {
        // The hub's recent records: both, newest first.
        Json recent;
        QVERIFY2(test::spinUntil(
                     [&] {
                         recent = json::member(ask(Json{{"command", "snapshot"}}), "recent");
                         return recent.is_array() && recent.size() == 2;
                     },
                     kWait),
                 qPrintable(QString::fromStdString(recent.dump()) + trayLog().right(2000)));
        QCOMPARE(json::stringValue(recent[0], "preview"), QStringLiteral("뒤에 쓴 결과 둘"));
        QCOMPARE(json::stringValue(recent[1], "preview"), QStringLiteral("앞선 결과 하나"));

        // The window opens and says which file it could not read whole.
        inbox::queue_streamdeck_command(QStringLiteral("history"), inbox());
        QVERIFY2(test::spinUntil([] { return visibleHistoryWindows().size() == 1; }, kWait), qPrintable(trayLog()));
        test::AccessibleDesktop a11y;
        QVERIFY(a11y.connected());
        QString shown;
        const QString notice = QStringLiteral("작업 기록 파일이 손상되어 일부를 읽지 못했습니다 (%1: 줄바꿈 없이 지나치게 긴 부분 1곳)")
                                   .arg(QDir::toNativeSeparators(m_log));
        const bool named = test::spinUntil(
            [&] {
                const test::AccessibleNode window = a11y.window(QStringLiteral("^Quillorbit - 작업 기록"));
                if (window.path.isEmpty())
                    return false;
                shown.clear();
                for (const test::AccessibleNode& node : a11y.tree(window))
                    shown += node.name + QLatin1Char('\n');
                return shown.contains(notice);
            },
            kWait);
        QVERIFY2(named, qPrintable(shown.left(3000)));
        QVERIFY2(shown.contains(QStringLiteral("읽을 수 있는 기록은 아래에 모두 표시합니다")), qPrintable(shown.left(3000)));

        // Nothing near the file's two gigabytes was held by the tray or the window.
        const qint64 trayPeak = peakMemory(tray().processId());
        QVERIFY2(trayPeak > 0 && trayPeak < kZeros / 4, qPrintable(QString::number(trayPeak)));
        const QRegularExpressionMatch child =
            QRegularExpression(QStringLiteral("History prewarm started PID=(\\d+)")).match(trayLog());
        if (child.hasMatch()) {
            const qint64 windowPeak = peakMemory(child.captured(1).toLongLong());
            QVERIFY2(windowPeak < kZeros / 4, qPrintable(QString::number(windowPeak)));
        }
        QCOMPARE(tray().state(), QProcess::Running);
    }
};

QTEST_MAIN(TestHistoryDamagedLogE2e)
#include "test_history_damaged_log_e2e.moc"
