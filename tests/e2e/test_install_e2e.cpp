// The program as a Linux desktop installs it: `cmake --install` into a
// temporary prefix whose path holds a space and Korean, the desktop entry and
// the metainfo through their validators, --help and --version from the
// installed executable, and one capture by the installed tray started
// through the installed desktop entry's quillorbit:// handler (gio open, once
// the user made it the scheme's default).
#include "base/build_config.h"
#include "base/identity.h"
#include "core/hub/hub_ipc.h"
#include "core/updates/update_installer.h"
#include "desktop_harness.h"
#include "overlay_driver.h"
#include "temp_home.h"
#include "test_server_process.h"
#include "tray_e2e_harness.h"

#include <QDir>
#include <QProcess>
#include <QtTest>

using namespace qo;
using namespace qo::test::e2e;

namespace {

constexpr const char* kAnswer = "PFT (2026-03-02)\nFVC: 3.12 L (88%)";
const QString kAppId = QString::fromLatin1(identity::APP_ID);

struct ToolRun {
    bool finished = false;
    int exitCode = -1;
    QByteArray output; // standard output and error together
};

ToolRun runMerged(const QString& program, const QStringList& arguments, const QString& input)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    if (!input.isEmpty())
        process.setStandardInputFile(input);
    process.start(program, arguments);
    ToolRun run;
    run.finished = process.waitForStarted(30000) && process.waitForFinished(60000);
    if (!run.finished)
        process.kill();
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.output = process.readAll();
    return run;
}

} // namespace

class TestInstallE2e : public QObject, protected test::e2e::TrayFixture {
    Q_OBJECT

    QString m_prefix;

    QString installed(const QString& relative) const { return m_prefix + u'/' + relative; }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(setUpDesktop({.relay = false, .notifications = false}));
        m_prefix = m_home->path(QStringLiteral("설치 폴더/quillorbit"));
        QByteArray output;
        QVERIFY2(test::runTool(QStringLiteral(QO_CMAKE_COMMAND),
                               {"--install", QStringLiteral(QO_BUILD_DIR), "--prefix", m_prefix}, &output, 180000),
                 output.constData());
    }

    void cleanupTestCase()
    {
        tearDownDesktop();
    }

    // The executable alone in bin/, its libraries in their own folder, the
    // desktop files named by the application id; a tree the updater takes
    // as one of its own.
    void installedLayout()
    {
        QCOMPARE(QDir(installed("bin")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("quillorbit")});
        const QString libraries = installed(QStringLiteral(QUILLORBIT_PRIVATE_LIBRARY_DIR));
        for (const char* library : {identity::DESKTOP_LIBRARY_NAME, identity::WORKER_LIBRARY_NAME})
            QVERIFY2(QFileInfo(libraries + u'/' + QLatin1String(library)).isFile(), library);
        QStringList files{"share/applications/" + kAppId + ".desktop", "share/metainfo/" + kAppId + ".metainfo.xml",
                          "share/icons/hicolor/scalable/apps/" + kAppId + ".svg", "share/man/man1/quillorbit.1"};
        for (const char* size : {"16x16", "32x32", "48x48", "64x64", "128x128", "256x256"})
            files << "share/icons/hicolor/" + QLatin1String(size) + "/apps/" + kAppId + ".png";
        for (const QString& file : files)
            QVERIFY2(QFileInfo(installed(file)).isFile(), qPrintable(file));
        for (const char* size : {"16x16", "48x48", "256x256"}) {
            const QImage icon(installed("share/icons/hicolor/" + QLatin1String(size) + "/apps/" + kAppId + ".png"));
            QCOMPARE(QString("%1x%2").arg(icon.width()).arg(icon.height()), QString::fromLatin1(size));
        }
        try {
            updates::check_install_folder(m_prefix);
        } catch (const updates::UpdateInstallError& e) {
            QFAIL(qPrintable(e.message()));
        }
    }

    void validatorsAcceptTheInstalledFiles_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("input");
        QTest::addColumn<bool>("silent"); // any output is a finding
        QTest::newRow("desktop entry") << "desktop-file-validate"
                                       << QStringList{installed("share/applications/" + kAppId + ".desktop")}
                                       << QString() << true;
        QTest::newRow("metainfo") << "appstreamcli"
                                  << QStringList{"validate", "--no-net",
                                                 installed("share/metainfo/" + kAppId + ".metainfo.xml")}
                                  << QString() << false;
        // From standard input: troff would warn about the Korean in the file's name.
        QTest::newRow("man page") << "groff" << QStringList{"-man", "-Kutf8", "-Tutf8", "-ww", "-z", "-"}
                                  << installed("share/man/man1/quillorbit.1") << true;
    }

    void validatorsAcceptTheInstalledFiles()
    {
        QFETCH(QString, program);
        QFETCH(QStringList, arguments);
        QFETCH(QString, input);
        QFETCH(bool, silent);
        const ToolRun run = runMerged(program, arguments, input);
        QVERIFY2(run.finished && run.exitCode == 0, run.output.constData());
        if (silent)
            QVERIFY2(run.output.trimmed().isEmpty(), run.output.constData());
    }

    // Exec names the installed executable, quoted for the space in the prefix.
    void desktopEntryStartsTheInstalledProgram()
    {
        const QString entry =
            QString::fromUtf8(test::readFile(installed("share/applications/" + kAppId + ".desktop")));
        QVERIFY2(entry.contains("\nExec=\"" + installed("bin/quillorbit") + "\" %u\n"), qPrintable(entry));
        QVERIFY(entry.contains("\nIcon=" + kAppId + '\n'));
        QVERIFY(entry.contains("\nMimeType=x-scheme-handler/quillorbit;\n"));
    }

    void helpAndVersionFromTheInstalledTree()
    {
        for (const char* argument : {"--version", "--help"}) {
            QProcess process;
            process.start(installed("bin/quillorbit"), {QLatin1String(argument)});
            QVERIFY(process.waitForFinished(30000));
            QCOMPARE(process.exitCode(), 0);
            const QString out = QString::fromUtf8(process.readAllStandardOutput());
            QVERIFY2(out.startsWith(QStringLiteral("Quillorbit " QUILLORBIT_VERSION)), qPrintable(out));
        }
    }

    // The installed tray with its libraries from the prefix; the capture
    // comes in as a quillorbit:// link that gio opens through the installed
    // desktop entry (the prefix's share/ among the data folders).
    void captureFromTheInstalledTree()
    {
        QVERIFY(writeCaptureHome());
        QVERIFY(setUpDesktop());
        m_server->patchState(Json{{"relay", {{"text", kAnswer}}}});
        const QImage screen = test::patternImage(displaySize());
        const QString screenPath = writeScreen(screen);
        QVERIFY(!screenPath.isEmpty());

        QProcessEnvironment environment = captureEnvironment(screenPath);
        environment.insert(QStringLiteral("XDG_DATA_DIRS"), installed("share") + QStringLiteral(":/usr/share"));
        QVERIFY(startTray(environment, test::e2e::fromProgram(installed("bin/quillorbit"))));
        QVERIFY2(test::spinUntil(&trayAnswers, kWait), qPrintable(trayLog().right(3000)));
        QFile maps(QStringLiteral("/proc/%1/maps").arg(tray().processId()));
        QVERIFY(maps.open(QIODevice::ReadOnly));
        const QByteArray desktopLibrary = QFile::encodeName(
            QDir::cleanPath(installed(QStringLiteral(QUILLORBIT_PRIVATE_LIBRARY_DIR "/") + identity::DESKTOP_LIBRARY_NAME)));
        QVERIFY2(maps.readAll().contains(desktopLibrary), desktopLibrary.constData());

        // The user's choice of handler, as a desktop's settings make it; the
        // entry itself comes from the prefix.
        QProcess choose;
        choose.setProcessEnvironment(environment);
        choose.setProcessChannelMode(QProcess::MergedChannels);
        choose.start(QStringLiteral("xdg-mime"),
                     {QStringLiteral("default"), kAppId + QStringLiteral(".desktop"), QStringLiteral("x-scheme-handler/quillorbit")});
        QVERIFY(choose.waitForFinished(30000));
        QVERIFY2(choose.exitCode() == 0, choose.readAll().constData());
        // The link's process outlives gio: its output goes to a file, not
        // to a pipe that closes when gio ends.
        const QString openOutput = m_home->path(QStringLiteral("gio.txt"));
        QProcess open;
        open.setProcessEnvironment(environment);
        open.setProcessChannelMode(QProcess::MergedChannels);
        open.setStandardOutputFile(openOutput);
        open.start(QStringLiteral("gio"), {QStringLiteral("open"), QStringLiteral("quillorbit://capture")});
        QVERIFY(open.waitForFinished(30000));
        QVERIFY2(open.exitCode() == 0, test::readFile(openOutput).constData());
        QVERIFY2(test::spinUntil(overlayOpen, kWait), qPrintable(trayLog().right(3000)));
        const QRect area(700, 300, 320, 180);
        QVERIFY(test::drag(area.topLeft(), area.topLeft() + QPoint(area.width(), area.height())));

        QVERIFY2(m_server->waitForRequests(1, kWait), qPrintable(trayLog().right(3000)));
        const auto sent = m_server->requests(true);
        QCOMPARE(sent.size(), 1);
        const QList<QImage> images = test::requestImages(sent.first().json());
        QCOMPARE(images.size(), 1);
        QVERIFY(test::samePixels(images.first(), screen.copy(area)));
        const QString expected = QString::fromUtf8(kAnswer) + u'\n';
        QVERIFY2(test::spinUntil([&] { return clipboardText() == expected; }, kWait), qPrintable(clipboardText()));
    }
};

QTEST_MAIN(TestInstallE2e)
#include "test_install_e2e.moc"
