// Runs the built executable with every role flag and option shape and checks
// what a caller sees: the one JSON line on stdout, the exit status, standard
// error and the files left behind.

#include "base/build_config.h"
#include "temp_home.h"
#include "wait_deadline.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

struct Run {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

Run runExe(const QStringList& args)
{
    QProcess process;
    process.start(qo::test::quillorbitExe(), args);
    Run run;
    if (!process.waitForStarted(30000) || !process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished(5000);
        return run;
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

} // namespace

class TestRoleDispatch : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void roleTable_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("errorCode"); // empty: no JSON line expected
        QTest::addColumn<QString>("role");
        QTest::addColumn<QString>("stderrText");

        const QString invalid = "invalid_arguments";
        const QString unknown = "unknown_argument";

        // Installer steps: only as the one argument (alone they run: tests/core/account/test_auth_roles).
        QTest::newRow("request-exit with more is no exit request")
            << QStringList{"--internal-request-exit", "now"} << 2 << unknown << "" << "";
        QTest::newRow("reset-auth with a second argument")
            << QStringList{"--internal-reset-auth", "x"} << 2 << unknown << "" << "";

        // The worker and its options.
        // The worker's own usage errors: a message on stderr, nothing on stdout.
        QTest::newRow("worker without a stage")
            << QStringList{"--internal-worker", "--memory", "--request-timeout", "120", "--request-id",
                           "0f8c3c1e-9b1d-4b5e-8a51-1d2c3b4a5f60"}
            << 2 << "" << "" << "the following arguments are required: --specimen-stage";
        QTest::newRow("worker request id not a UUID")
            << QStringList{"--internal-worker", "--memory", "--specimen-stage", "prepare", "--request-id", "job-1"} << 2
            << "" << "" << "argument --request-id: invalid UUID";
        QTest::newRow("worker option=value and repeated image without an output")
            << QStringList{"--internal-worker", "--specimen-stage=save", "--image", "a.png", "--image", "b.png",
                           "--prompt", "p.yaml", "--config", "c.yaml", "--text-only"}
            << 2 << "" << "" << "--memory or --prompt/--config/--output is required";
        QTest::newRow("worker stage outside its choices")
            << QStringList{"--internal-worker", "--memory", "--specimen-stage", "draft"} << 2 << invalid
            << "--internal-worker" << "";
        QTest::newRow("worker timeout not a number")
            << QStringList{"--internal-worker", "--request-timeout", "soon"} << 2 << invalid << "--internal-worker" << "";
        QTest::newRow("worker missing value at the end")
            << QStringList{"--internal-worker", "--memory", "--prompt"} << 2 << invalid << "--internal-worker" << "";
        QTest::newRow("worker missing value before an option")
            << QStringList{"--internal-worker", "--request-id", "--memory"} << 2 << invalid << "--internal-worker" << "";
        QTest::newRow("worker flag given a value")
            << QStringList{"--internal-worker", "--memory=1"} << 2 << invalid << "--internal-worker" << "";
        QTest::newRow("worker unknown option")
            << QStringList{"--internal-worker", "--verbose"} << 2 << invalid << "--internal-worker" << "";
        QTest::newRow("worker stray argument")
            << QStringList{"--internal-worker", "stray"} << 2 << invalid << "--internal-worker" << "";
        QTest::newRow("worker flag not first is no role")
            << QStringList{"--memory", "--internal-worker"} << 2 << unknown << "" << "";

        QTest::newRow("data cleanup of a prefix that is not this program")
            << QStringList{"--internal-data-cleanup", "--source-app", "/x/Quillorbit.app"} << 1 << "" << ""
            << "Quillorbit 앱 경로를 확인할 수 없습니다.";
        QTest::newRow("data cleanup without its required option")
            << QStringList{"--internal-data-cleanup"} << 2 << invalid << "--internal-data-cleanup" << "";

        // Roles honoured anywhere.
        // The window's tray (no such process) is gone: it ends at once, quietly.
        QTest::newRow("main window flag in the middle")
            << QStringList{"--hidden", "--internal-main-window", "--parent-pid", "999999999"} << 0 << ""
            << "--internal-main-window" << "";
        QTest::newRow("main window without parent pid")
            << QStringList{"--internal-main-window", "--hidden"} << 2 << invalid << "--internal-main-window" << "";
        QTest::newRow("main window parent pid not an integer")
            << QStringList{"--internal-main-window", "--parent-pid", "tray"} << 2 << invalid
            << "--internal-main-window" << "";
        QTest::newRow("main window before the early runners")
            << QStringList{"--internal-speech-dialog", "--internal-main-window", "--parent-pid", "1"} << 2 << invalid
            << "--internal-main-window" << "";
        QTest::newRow("worker before the main window")
            << QStringList{"--internal-worker", "--internal-main-window"} << 2 << invalid << "--internal-worker" << "";

        // Early runners. The dictation window itself runs in tests/ui/dictation and the tray's e2e.
        QTest::newRow("speech dialog unknown command")
            << QStringList{"--internal-speech-dialog", "--command", "OPEN"} << 2 << invalid
            << "--internal-speech-dialog" << "";
        // The resident window itself runs in tests/core/residents and the tray's e2e.
        QTest::newRow("history dialog resident without an owner pipe")
            << QStringList{"--internal-history-dialog", "--resident", "--parent-pid", "77", "--ipc-token", "77-abcd1234",
                           "--title", "작업 기록"}
            << 2 << "" << "" << "Mac resident history requires --owner-fd";
        QTest::newRow("history dialog resident without a token")
            << QStringList{"--internal-history-dialog", "--resident", "--parent-pid", "77", "--owner-fd", "2"} << 2
            << "" << "" << "--resident requires --parent-pid and --ipc-token";
        QTest::newRow("history dialog resident with parent pid 0")
            << QStringList{"--internal-history-dialog", "--resident", "--parent-pid", "0", "--ipc-token", "t",
                           "--owner-fd", "2"}
            << 2 << "" << "" << "--resident requires --parent-pid and --ipc-token";
        QTest::newRow("history dialog closed owner descriptor")
            << QStringList{"--internal-history-dialog", "--resident", "--owner-fd", "987"} << 1 << ""
            << "" << "Invalid renal viewer owner descriptor";
        QTest::newRow("history dialog owner descriptor not a number")
            << QStringList{"--internal-history-dialog", "--owner-fd", "abc"} << 1 << "" << ""
            << "Invalid renal viewer owner descriptor";
        QTest::newRow("history dialog owner descriptor missing")
            << QStringList{"--internal-history-dialog", "--owner-fd"} << 1 << "" << ""
            << "Invalid renal viewer owner descriptor";
        QTest::newRow("renal viewer negative owner descriptor")
            << QStringList{"--internal-renal-dose-viewer", "--owner-fd=-3", "--control-suffix", "renal-1-abc"} << 1
            << "" << "" << "Invalid renal viewer owner descriptor";
        QTest::newRow("renal viewer resident")
            << QStringList{"--internal-renal-dose-viewer", "--resident", "--parent-pid", "9", "--ipc-token", "t",
                           "--ready-file", "r"}
            << 1 << "" << "" << "Quillorbit history IPC is available only on Windows";
        QTest::newRow("renal viewer resident with parent pid 0")
            << QStringList{"--internal-renal-dose-viewer", "--resident", "--parent-pid", "0", "--ipc-token", "t"} << 2
            << "" << "" << "--resident requires --parent-pid and --ipc-token";
        QTest::newRow("renal viewer owner pipe without control suffix")
            << QStringList{"--internal-renal-dose-viewer", "--owner-fd", "2"} << 2 << "" << ""
            << "--owner-fd and --control-suffix must be used together";
        QTest::newRow("renal viewer managed and resident")
            << QStringList{"--internal-renal-dose-viewer", "--resident", "--parent-pid", "9", "--ipc-token", "t",
                           "--owner-fd", "2", "--control-suffix", "renal-9-abc"}
            << 2 << "" << "" << "managed viewer requires macOS non-resident mode";
        // The help window itself runs in tests/ui/prompts.
        QTest::newRow("help dialog without mode key")
            << QStringList{"--internal-help-dialog", "--hotkey", "ctrl+alt+shift+c"} << 2 << invalid
            << "--internal-help-dialog" << "";
        QTest::newRow("resident document picker without its tray")
            << QStringList{"--internal-document-picker", "--resident", "--parent-pid", "2147483000", "--order-file",
                           "document_order.json"}
            << 1 << "" << "--internal-document-picker" << "Document picker parent is unavailable";
        QTest::newRow("capture overlay without a mode")
            << QStringList{"--internal-capture-overlay", "--name", "Auto", "--key", "default"} << 2 << "" << ""
            << "--output is required unless --prewarm is used";
        QTest::newRow("capture badge with a negative anchor")
            << QStringList{"--internal-multi-badge", "--state", "add", "--count", "3", "--anchor=-10,0,300,200",
                           "--duration", "0.2"}
            << 0 << "" << "" << "";
        QTest::newRow("capture badge with a malformed anchor is placed without it")
            << QStringList{"--internal-multi-badge", "--state", "send", "--anchor=5,5,5", "--duration", "0.1"}
            << 0 << "" << "" << "";
        QTest::newRow("capture badge without state or label")
            << QStringList{"--internal-multi-badge", "--count", "3"} << 2 << "" << ""
            << "either --state or --label is required";
        QTest::newRow("capture badge count not an integer")
            << QStringList{"--internal-multi-badge", "--state", "add", "--count", "three"} << 2 << invalid
            << "--internal-multi-badge" << "";
        QTest::newRow("capture badge duration not finite")
            << QStringList{"--internal-multi-badge", "--label", "캡처", "--duration", "nan"} << 2 << invalid
            << "--internal-multi-badge" << "";

        // Second pass.
        QTest::newRow("specimen setup switch outside 0 and 1")
            << QStringList{"--internal-specimen-setup-dialog", "--config-path", "c.yaml", "--initial-enabled", "2"}
            << 2 << invalid << "--internal-specimen-setup-dialog"
            << "usage: quillorbit --internal-specimen-setup-dialog --config-path CONFIG_PATH";
        QTest::newRow("specimen setup without a settings file")
            << QStringList{"--internal-specimen-setup-dialog"} << 2 << invalid << "--internal-specimen-setup-dialog"
            << "usage: quillorbit --internal-specimen-setup-dialog --config-path CONFIG_PATH";
        QTest::newRow("stream deck setup without backups")
            << QStringList{"--internal-streamdeck-setup", "--assets", "a"} << 2 << invalid
            << "--internal-streamdeck-setup" << "";

        // Arguments that are no role.
        QTest::newRow("unknown internal flag") << QStringList{"--internal-bogus"} << 2 << unknown << "" << "";
        QTest::newRow("tray takes no arguments") << QStringList{"extra"} << 2 << unknown << "" << "";
        // --help and --version answer only as the one argument.
        QTest::newRow("help with another argument") << QStringList{"--help", "extra"} << 2 << unknown << "" << "";
        QTest::newRow("version and help") << QStringList{"--version", "--help"} << 2 << unknown << "" << "";
        QTest::newRow("short help is no option") << QStringList{"-h"} << 2 << unknown << "" << "";
        QTest::newRow("version behind a role flag")
            << QStringList{"--internal-worker", "--version"} << 2 << invalid << "--internal-worker" << "";
        QTest::newRow("version with a role honoured anywhere")
            << QStringList{"--version", "--internal-main-window", "--parent-pid", "1"} << 2 << invalid
            << "--internal-main-window" << "";
    }

    // Alone, --help and --version answer in plain text and start nothing.
    void helpAndVersion_data()
    {
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QString>("firstLine");
        QTest::addColumn<QStringList>("mentions");
        const QString version = QStringLiteral("Quillorbit " QUILLORBIT_VERSION);
        QTest::newRow("help") << "--help" << version + " - AI 화면 캡처 도구"
                              << QStringList{"사용법:", "quillorbit --version", "quillorbit:// 동작:", "  capture ",
                                             "  copy ", "task/<ID>", "man quillorbit"};
        QTest::newRow("version") << "--version" << version << QStringList();
    }

    void helpAndVersion()
    {
        QFETCH(QString, argument);
        QFETCH(QString, firstLine);
        QFETCH(QStringList, mentions);
        qo::test::TempHome home;
        const Run run = runExe({argument});
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.err.isEmpty(), run.err.constData());
        const QString out = QString::fromUtf8(run.out);
        QVERIFY2(out.endsWith(u'\n'), qPrintable(out));
        QCOMPARE(out.section(u'\n', 0, 0), firstLine);
        for (const QString& mention : mentions)
            QVERIFY2(out.contains(mention), qPrintable(mention));
        QVERIFY(QDir(home.baseDir()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    }

    // A Wayland session with no X server beside it: no platform is forced
    // and the start fails as any start without a display.
    void waylandSessionWithoutDisplayFailsClearly()
    {
        qo::test::TempHome home;
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_SESSION_TYPE", "wayland");
        environment.remove("DISPLAY");
        environment.remove("QT_QPA_PLATFORM");
        process.setProcessEnvironment(environment);
        process.start(qo::test::quillorbitExe(), QStringList());
        QVERIFY(process.waitForStarted(30000));
        QVERIFY(process.waitForFinished(60000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 1);
        const QString err = QString::fromUtf8(process.readAllStandardError());
        QVERIFY2(err.contains("화면(X 디스플레이)에 연결할 수 없습니다."), qPrintable(err));
    }

    void roleTable()
    {
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        QFETCH(QString, errorCode);
        QFETCH(QString, role);
        QFETCH(QString, stderrText);

        qo::test::TempHome home;
        const Run run = runExe(args);
        QCOMPARE(run.exitCode, exitCode);

        if (errorCode.isEmpty()) {
            QVERIFY2(run.out.isEmpty(), run.out.constData());
        } else {
            // Exactly one line, ASCII only, a JSON object naming the failure in Korean.
            QVERIFY2(run.out.endsWith('\n') && run.out.count('\n') == 1, run.out.constData());
            for (const char c : run.out)
                QVERIFY(static_cast<unsigned char>(c) < 0x80);
            QJsonParseError parseError;
            const QJsonObject line = QJsonDocument::fromJson(run.out, &parseError).object();
            QCOMPARE(parseError.error, QJsonParseError::NoError);
            QCOMPARE(line.value("status").toString(), QString("error"));
            QCOMPARE(line.value("error_code").toString(), errorCode);
            QCOMPARE(line.value("role").toString(), role);
            const QString message = line.value("error").toString();
            QVERIFY(!message.isEmpty());
            QVERIFY2(message.contains(QRegularExpression("[가-힣]")), qPrintable(message));
        }
        if (!stderrText.isEmpty())
            QVERIFY2(run.err.contains(stderrText.toUtf8()), run.err.constData());

        // No role but the tray touches the lock or the PID file, and a refused
        // start writes no log.
        QVERIFY(!QFileInfo::exists(QDir(home.baseDir()).filePath("quillorbit.lock")));
        QVERIFY(!QFileInfo::exists(QDir(home.baseDir()).filePath("quillorbit.pid")));
        QVERIFY(!QFileInfo::exists(QDir(home.baseDir()).filePath("logs")));
    }

    // A URL start is short-lived at any position and letter case: no role
    // answer, never the lock or the PID file; a task link that no tray
    // answers ends with status 1.
    void urlStartsNeverStartATray_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("url in any letter case") << QStringList{"QuillOrbit://copy"} << 0;
        QTest::newRow("url behind another argument")
            << QStringList{"--from-launcher", "quillorbit://task/0123456789abcdef0123456789abcdef"} << 1;
    }

    void urlStartsNeverStartATray()
    {
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        qo::test::TempHome home;
        const Run run = runExe(args);
        QCOMPARE(run.exitCode, exitCode);
        QVERIFY2(!run.out.contains("error_code"), run.out.constData());
        QVERIFY(!QFileInfo::exists(QDir(home.baseDir()).filePath("quillorbit.lock")));
        QVERIFY(!QFileInfo::exists(QDir(home.baseDir()).filePath("quillorbit.pid")));
    }

    // The AI worker starts for every request: its process maps neither the
    // windowing and desktop libraries nor, before it has read a request, the
    // network and database ones, and a request it cannot read is answered
    // without them.
    void workerStartsWithoutTheDesktopLibraries()
    {
        qo::test::TempHome home;
        QProcess worker;
        worker.start(qo::test::quillorbitExe(), {"--internal-worker", "--memory", "--specimen-stage", "prepare"});
        QVERIFY(worker.waitForStarted(30000));
        const QString pid = QString::number(worker.processId());
        const auto procFile = [&pid](const char* name) {
            QFile file(QStringLiteral("/proc/%1/%2").arg(pid, QLatin1String(name)));
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
        // Asleep in its read of the request: everything it starts with is mapped by then.
        const auto waitingForInput = [&] {
            const QByteArray stat = procFile("stat");
            const qsizetype close = stat.lastIndexOf(')');
            return close > 0 && stat.mid(close + 2, 1) == "S" && procFile("maps").contains("libQt6Core");
        };
        QTRY_VERIFY_WITH_TIMEOUT(waitingForInput(), qo::test::kWaitDeadlineMs);
        // The worker library is loaded while the worker waits for its request;
        // the windowing and desktop libraries never are.
        QTRY_VERIFY_WITH_TIMEOUT(procFile("maps").contains("libquillorbit_worker"), qo::test::kWaitDeadlineMs);
        // It also readies what a request needs first (the database driver of
        // the connection record among it) before any request came.
        QTRY_VERIFY_WITH_TIMEOUT(procFile("maps").contains("libqsqlite"), qo::test::kWaitDeadlineMs);
        const QByteArray maps = procFile("maps");
        for (const char* library : {"libquillorbit_desktop", "libQt6Gui", "libQt6Widgets", "libQt6Xcb", "libX11",
                                    "libxcb.so"})
            QVERIFY2(!maps.contains(library), library);

        worker.write("not a request");
        worker.closeWriteChannel();
        QVERIFY(worker.waitForFinished(30000));
        QCOMPARE(worker.exitCode(), 1);
        const QJsonObject line = QJsonDocument::fromJson(worker.readAllStandardOutput()).object();
        QVERIFY2(line.value("error").toString().startsWith("AI worker exception: invalid JSON"),
                 qPrintable(line.value("error").toString()));
    }

    // A worker whose library cannot be loaded: a file that is no library, or
    // one that is still loading (a FIFO nobody writes yet blocks the load).
    void workerLibraryThatDoesNotLoad_data()
    {
        QTest::addColumn<bool>("blocking");
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QString>("error");
        const QString notLoaded = "AI worker exception: the worker library could not be loaded: ";
        const QString invalid = "AI worker exception: invalid JSON";
        QTest::newRow("damaged library, a request") << false << QByteArray(R"({"images": []})") << notLoaded;
        QTest::newRow("damaged library, no request") << false << QByteArray() << invalid;
        // The request waits for the load, which then fails.
        QTest::newRow("library still loading, a request") << true << QByteArray(R"({"images": []})") << notLoaded;
        // An unreadable request is answered without waiting for the load.
        QTest::newRow("library still loading, no request") << true << QByteArray("not a request") << invalid;
    }

    void workerLibraryThatDoesNotLoad()
    {
        QFETCH(bool, blocking);
        QFETCH(QByteArray, request);
        QFETCH(QString, error);
        qo::test::TempHome home;
        // A copy of the executable with its own (bad) worker library beside it:
        // the library beside the executable is the one it loads.
        const QString dir = home.path("install");
        QVERIFY(QDir().mkpath(dir));
        const QString exe = dir + "/quillorbit";
        QVERIFY(QFile::copy(qo::test::quillorbitExe(), exe));
        QVERIFY(QFile::setPermissions(exe, QFile::permissions(exe) | QFileDevice::ExeOwner));
        const QString library = dir + "/libquillorbit_worker.so";
        if (blocking)
            QCOMPARE(::mkfifo(QFile::encodeName(library).constData(), 0600), 0);
        else
            qo::test::writeFile(library, "not a shared library\n");

        QProcess worker;
        worker.start(exe, {"--internal-worker", "--memory", "--specimen-stage", "prepare"});
        QVERIFY(worker.waitForStarted(30000));
        worker.write(request);
        worker.closeWriteChannel();
        const bool waitsForTheLoad = blocking && error.endsWith("loaded: ");
        if (waitsForTheLoad) {
            // Nothing is answered while the library is loading...
            QVERIFY(!worker.waitForFinished(1000));
            QCOMPARE(worker.bytesAvailable(), 0);
            // ...and the load that then fails gives the one error line.
            const int fd = ::open(QFile::encodeName(library).constData(), O_WRONLY);
            QVERIFY(fd >= 0);
            QVERIFY(::write(fd, "no ELF", 6) == 6);
            ::close(fd);
        }
        QVERIFY(worker.waitForFinished(30000));
        QCOMPARE(worker.exitStatus(), QProcess::NormalExit);
        QCOMPARE(worker.exitCode(), 1);
        const QByteArray out = worker.readAllStandardOutput();
        QCOMPARE(out.count('\n'), 1);
        QVERIFY(out.endsWith('\n'));
        const QJsonObject line = QJsonDocument::fromJson(out).object();
        QCOMPARE(line.value("status").toString(), QStringLiteral("error"));
        QVERIFY2(line.value("error").toString().startsWith(error), out.constData());
        if (blocking && !waitsForTheLoad) {
            // Answered while the load was still blocked: nobody reads the FIFO now.
            const int fd = ::open(QFile::encodeName(library).constData(), O_WRONLY | O_NONBLOCK);
            QCOMPARE(fd, -1);
            QCOMPARE(errno, ENXIO);
        }
    }

    void unknownOptionNamesTheOption()
    {
        qo::test::TempHome home;
        const Run run = runExe({"--internal-speech-dialog", "--comand", "SHOW"});
        QCOMPARE(run.exitCode, 2);
        const QJsonObject line = QJsonDocument::fromJson(run.out).object();
        QVERIFY2(line.value("error").toString().contains("--comand"), run.out.constData());
    }

    // A role's standard output carries its answer alone: the logger's banner
    // and console lines go to standard error. The update relaunch run by
    // hand on folders no update named says so, and touches nothing.
    void relaunchByHandLogsOnStandardError()
    {
        qo::test::TempHome home;
        // With storing allowed the console shows every message as written.
        QDir().mkpath(home.path("records"));
        qo::test::writeFile(QDir(home.baseDir()).filePath("config.yaml"),
                            "specimen_dir: \"" + home.path("records").toUtf8() + "\"\n");
        const QString install = home.path("nowhere/quillorbit");
        const Run run = runExe({"--internal-update-relaunch", "--wait-pid", "0", "--install-dir", install,
                                "--backup-dir", install + ".old-1"});
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.out.isEmpty(), run.out.constData());
        QVERIFY2(run.err.contains("Quillorbit Logger initialized - "), run.err.constData());
        const QByteArray said = " - ERROR - No update is waiting to start from " + install.toUtf8();
        QVERIFY2(run.err.contains(said), run.err.constData());
        QVERIFY(!run.err.contains("previous version was restored"));
        QVERIFY(!QFileInfo::exists(home.path("nowhere")));
    }
};

QTEST_GUILESS_MAIN(TestRoleDispatch)
#include "test_role_dispatch.moc"
