// A real update of an installed tray under Xvfb. The build is installed into
// a temporary prefix as release A; the loopback update server offers release
// B (the same tree with the next version and one more release default). A
// corrupted download leaves A running and untouched; the real one is
// announced, applied from the notice's "지금 적용" button, swapped in and
// relaunched as B, and the settings change made under A survives the merge.
#include "base/build_config.h"
#include "core/hub/hub_ipc.h"
#include "desktop_harness.h"
#include "send_signal.h"
#include "temp_home.h"
#include "test_server_process.h"
#include "tray_e2e_harness.h"
#include "utils/yaml.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QtTest>

#include <signal.h>

using namespace qo;
using namespace qo::test::e2e;

namespace {

constexpr char kToken[] = "update-e2e-token-0123456789abcdef";
const QString kAssetPath = QStringLiteral("/v1/releases/next/quillorbit-linux.zip");

QString field(const Json& object, const char* key)
{
    return object.is_object() && object.contains(key) && object[key].is_string()
               ? QString::fromStdString(object[key].get<std::string>())
               : QString();
}

bool copyTree(const QString& from, const QString& to)
{
    QDirIterator it(from, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        const QString target = QDir(to).filePath(QDir(from).relativeFilePath(file));
        if (!QDir().mkpath(QFileInfo(target).path()) || !QFile::copy(file, target))
            return false;
    }
    return true;
}

// The next patch version of the build's own.
QString nextVersion()
{
    QStringList parts = QStringLiteral(QUILLORBIT_VERSION).split(u'.');
    parts[2] = QString::number(parts[2].toInt() + 1);
    return parts.join(u'.');
}

qint64 pidFromFile(const QString& baseDir)
{
    const QString text = QString::fromUtf8(test::readFile(QDir(baseDir).filePath(QStringLiteral("quillorbit.pid"))));
    for (const QString& line : text.split(u'\n'))
        if (line.startsWith(QStringLiteral("PID: ")))
            return line.mid(5).trimmed().toLongLong();
    return 0;
}

bool alive(qint64 pid) { return pid > 0 && ::kill(pid_t(pid), 0) == 0; }

} // namespace

class TestUpdateE2e : public QObject, protected test::e2e::TrayFixture {
    Q_OBJECT

    QString m_prefix;
    QString m_zip;
    QString m_corrupt;
    QString m_next;
    qint64 m_relaunchedPid = 0;

    QString installedVersion() const
    {
        return QString::fromLatin1(test::readFile(m_prefix + QStringLiteral("/share/quillorbit/VERSION"))).trimmed();
    }

    void serve(const QString& file)
    {
        const QByteArray zip = test::readFile(m_zip);
        m_server->patchState(
            {{"releases",
              {{"update_tokens", Json::array({kToken})},
               {"latest",
                {{"stable",
                  {{"schema_version", 1},
                   {"version", toStd(m_next)},
                   {"notes", "업데이트 시험\n두 번째 줄"},
                   {"asset",
                    {{"path", toStd(kAssetPath)},
                     {"sha256", QCryptographicHash::hash(zip, QCryptographicHash::Sha256).toHex().toStdString()},
                     {"size", zip.size()},
                     {"filename", "quillorbit-linux.zip"}}}}}}},
               {"asset_files", {{toStd(kAssetPath), toStd(file)}}}}}});
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(setUpDesktop({.relay = false, .notifications = false}));
        m_prefix = m_home->path(QStringLiteral("opt/quillorbit"));
        QByteArray output;
        QVERIFY2(test::runTool(QStringLiteral(QO_CMAKE_COMMAND),
                               {"--install", QStringLiteral(QO_BUILD_DIR), "--prefix", m_prefix}, &output, 180000),
                 output.constData());
        QCOMPARE(installedVersion(), QStringLiteral(QUILLORBIT_VERSION));

        // Release B: the same tree, the next version, one more release default.
        m_next = nextVersion();
        const QString tree = m_home->path(QStringLiteral("release-b"));
        QVERIFY(copyTree(m_prefix, tree));
        QFile::setPermissions(tree + QStringLiteral("/bin/quillorbit"),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        test::writeFile(tree + QStringLiteral("/share/quillorbit/VERSION"), m_next.toLatin1() + '\n');
        const QString defaults = tree + QStringLiteral("/share/quillorbit/_defaults/config.yaml");
        test::writeFile(defaults, test::readFile(defaults) + "\nnew_release_key: 새 기본값\n");
        m_zip = m_home->path(QStringLiteral("quillorbit-linux.zip"));
        QProcess zip;
        zip.setWorkingDirectory(tree);
        // Fastest compression: the tree holds the unstripped build (hundreds of MB).
        zip.start(QStringLiteral("zip"), {"-r", "-y", "-q", "-1", m_zip, "bin",
                                          QStringLiteral(QUILLORBIT_PRIVATE_LIBRARY_DIR).section(u'/', 0, 0), "share"});
        QVERIFY(zip.waitForFinished(180000) && zip.exitCode() == 0);
        // The same size with a few bytes changed.
        QByteArray bytes = test::readFile(m_zip);
        for (qsizetype i = bytes.size() / 2; i < bytes.size() / 2 + 64; ++i)
            bytes[i] = char(bytes[i] ^ 0x5a);
        m_corrupt = m_home->path(QStringLiteral("corrupt.zip"));
        test::writeFile(m_corrupt, bytes);

        // The user's settings under A: updates switched on, one value changed.
        const QString base = m_home->baseDir();
        for (const char* folder : {"_defaults", "assets", "prompt_modules"})
            QVERIFY(copyTree(m_prefix + QStringLiteral("/share/quillorbit/") + QLatin1String(folder),
                             base + u'/' + QLatin1String(folder)));
        QByteArray config = test::readFile(base + QStringLiteral("/_defaults/config.yaml"));
        config.replace("multi_timeout_seconds: 300", "multi_timeout_seconds: 123");
        config.replace("updates:\n  # 자동 업데이트 확인\n  enabled: false", "updates:\n  # 자동 업데이트 확인\n  enabled: true");
        QVERIFY(config.contains("multi_timeout_seconds: 123") && config.contains("  enabled: true"));
        test::writeFile(base + QStringLiteral("/config.yaml"), config);

        QVERIFY(setUpDesktop());
    }

    void cleanupTestCase()
    {
        stopTray();
        if (alive(m_relaunchedPid)) {
            test::sendSignal(m_relaunchedPid, SIGTERM);
            test::spinUntil([&] { return !alive(m_relaunchedPid); }, 30000);
        }
        tearDownDesktop();
    }

    // An update in place (where folders cannot be exchanged) was stopped
    // halfway: the install folder holds the new release's data beside the
    // old program (VERSION stands for all of it), and the journal names the
    // backup of the old tree. The tray mends the folder before it starts
    // anything, and then runs as the release the folder holds.
    void stoppedUpdateIsMendedBeforeTheTrayStarts()
    {
        const QString backup = m_prefix + QStringLiteral(".old-999999");
        QByteArray output;
        QVERIFY2(test::runTool(QStringLiteral("cp"), {"-al", m_prefix, backup}, &output, 60000), output.constData());
        const QString version = m_prefix + QStringLiteral("/share/quillorbit/VERSION");
        QVERIFY(QFile::remove(version)); // the backup keeps its own
        test::writeFile(version, m_next.toLatin1() + '\n');
        test::writeFile(m_prefix + QStringLiteral(".swap.json"),
                        QByteArray::fromStdString(Json{{"backup", toStd(backup)}, {"pid", 999999999}}.dump()));

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QUILLORBIT_UPDATE_ENDPOINT"), m_server->baseUrl());
        environment.insert(QStringLiteral("QUILLORBIT_RELAY_ENDPOINT"), m_server->baseUrl());
        QVERIFY(startTray(environment, test::e2e::fromProgram(m_prefix + QStringLiteral("/bin/quillorbit"))));
        QVERIFY2(test::spinUntil([] { return field(ask({{"command", "snapshot"}}), "version") == QUILLORBIT_VERSION; }, kWait),
                 ask({{"command", "snapshot"}}).dump().c_str());
        QCOMPARE(installedVersion(), QStringLiteral(QUILLORBIT_VERSION));
        QVERIFY(!QFileInfo::exists(m_prefix + QStringLiteral(".swap.json")));
        QVERIFY(!QFileInfo::exists(backup));
        // Mended before the tray's own start, in the same process (with
        // storage off the log names only where each line comes from).
        const QString log = trayLog();
        const qsizetype mended = log.indexOf(QStringLiteral("[tray_updates.cpp:"));
        QVERIFY2(mended >= 0 && mended < log.indexOf(QStringLiteral("[tray_app.cpp:")), qPrintable(log.right(4000)));
        QCOMPARE(pidFromFile(m_home->baseDir()), qint64(tray().processId()));
    }

    void corruptedReleaseLeavesTheTrayRunning()
    {
        serve(m_corrupt);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QUILLORBIT_UPDATE_ENDPOINT"), m_server->baseUrl());
        environment.insert(QStringLiteral("QUILLORBIT_RELAY_ENDPOINT"), m_server->baseUrl());
        environment.insert(QStringLiteral("QUILLORBIT_UPDATE_TOKEN"), QString::fromLatin1(kToken));
        QVERIFY(startTray(environment, test::e2e::fromProgram(m_prefix + QStringLiteral("/bin/quillorbit"))));
        QVERIFY(test::spinUntil([] { return field(ask({{"command", "snapshot"}}), "version") == QUILLORBIT_VERSION; }, kWait));

        // The monitor's own first check, 20 s after the start.
        QVERIFY2(test::spinUntil(
                     [] {
                         return field(ask({{"command", "snapshot"}})["update"], "message") ==
                                QStringLiteral("업데이트 확인 실패 · 다시 확인하세요.");
                     },
                     kWait),
                 ask({{"command", "snapshot"}}).dump().c_str());
        const Json snapshot = ask({{"command", "snapshot"}});
        QCOMPARE(field(snapshot, "available_version"), QString());
        QCOMPARE(tray().state(), QProcess::Running);
        QCOMPARE(installedVersion(), QStringLiteral(QUILLORBIT_VERSION));
        const QString downloads = m_home->path(QStringLiteral("home/.cache/Quillorbit-Updates"));
        QVERIFY(!QFileInfo::exists(downloads + QStringLiteral("/Quillorbit_") + m_next + QStringLiteral(".zip")));
    }

    void updateIsAppliedFromTheNotice()
    {
        QVERIFY(tray().state() == QProcess::Running);
        serve(m_zip);
        const int before = m_notifications->calls().size();
        // The updates page's "check now".
        QCOMPARE(ask({{"command", "update"}})["ok"], Json(true));
        QVERIFY(test::spinUntil([&] { return field(ask({{"command", "snapshot"}}), "available_version") == m_next; }, kWait));
        test::NotifyCall notice;
        QVERIFY(test::spinUntil(
            [&] {
                const auto calls = m_notifications->calls();
                for (int i = before; i < calls.size(); ++i)
                    if (calls[i].summary == QStringLiteral("Quillorbit 업데이트 가능")) {
                        notice = calls[i];
                        return true;
                    }
                return false;
            },
            kWait));
        QCOMPARE(notice.summary, QStringLiteral("Quillorbit 업데이트 가능"));
        QVERIFY2(notice.body.contains(QStringLiteral("Quillorbit ") + m_next + QStringLiteral("이 준비되었습니다.")),
                 qPrintable(notice.body));
        QVERIFY(notice.body.contains(QStringLiteral("업데이트 시험 두 번째 줄")));
        QVERIFY(notice.actions.contains(QStringLiteral("지금 적용")));

        // The clinician agrees.
        QVERIFY(m_notifications->choose(QStringLiteral("지금 적용")));
        QVERIFY(tray().waitForFinished(kWait));
        QCOMPARE(tray().exitCode(), 0);

        // The helper relaunches the new release, which confirms its start.
        QVERIFY2(test::spinUntil([&] { return field(ask({{"command", "snapshot"}}), "version") == m_next; }, kWait),
                 qPrintable(trayLog().right(3000)));
        m_relaunchedPid = pidFromFile(m_home->baseDir());
        QVERIFY(alive(m_relaunchedPid));
        QCOMPARE(QFileInfo(QStringLiteral("/proc/%1/exe").arg(m_relaunchedPid)).canonicalFilePath(),
                 QFileInfo(m_prefix + QStringLiteral("/bin/quillorbit")).canonicalFilePath());
        QCOMPARE(installedVersion(), m_next);
        QVERIFY(test::spinUntil(
            [&] {
                return QDir(QFileInfo(m_prefix).path())
                           .entryList({QStringLiteral("quillorbit.*")}, QDir::AllEntries | QDir::NoDotAndDotDot)
                           .isEmpty();
            },
            kWait)); // no backup, staging or failed tree left beside it

        // The change made under A survived; the new release's default arrived.
        const Json config = yaml::load(test::readFile(m_home->baseDir() + QStringLiteral("/config.yaml")));
        QCOMPARE(config["multi_timeout_seconds"], Json(123));
        QCOMPARE(config["updates"]["enabled"], Json(true));
        QCOMPARE(config["new_release_key"], Json("새 기본값"));
        QVERIFY(QFileInfo::exists(m_home->baseDir() + QStringLiteral("/config.yaml.pre-merge")));
    }
};

QTEST_MAIN(TestUpdateE2e)
#include "test_update_e2e.moc"
