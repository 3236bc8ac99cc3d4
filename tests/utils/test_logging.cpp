/*
 * Exercises the logger by writing records into a temporary home and reading the log files back.
 * The central rule is that message text reaches a log only while the content permission allows it;
 * otherwise a fixed notice takes its place. Runtime events and whitelisted relay diagnostics are
 * the exceptions, since they pass in a restricted form. Logger settings are shared by the whole
 * process, so init and cleanup set and clear them around each test. The console copy is checked in
 * a child process, for which this program starts itself again.
 */
#include "temp_home.h"
#include "base/errors.h"
#include "utils/logging.h"
#include "utils/paths.h"
#include "utils/storage_policy.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include <cstring>

using namespace qo;

namespace {

// Markers planted in messages and tracebacks. Where content must be omitted, the tests search the
// raw log bytes for them; where it is allowed, the Korean text also shows that non-ASCII
// characters survive.
const QString kToken = "tok_live_9f8e7d6c5b4a";
const QString kPatient = "홍길동 등록번호 12345678";

QString logsDir(const test::TempHome& home) { return QDir(home.baseDir()).filePath("logs"); }

QStringList lines(const QString& path)
{
    QString text = QString::fromUtf8(test::readFile(path));
    if (text.endsWith('\n'))
        text.chop(1);
    // Splitting an empty string would give one empty line, so an empty log is turned into an empty
    // list to keep the counts right.
    return text.isEmpty() ? QStringList{} : text.split('\n');
}

// Switches storage on for this home by creating a folder and naming it in config.yaml. Tests that
// skip this call run with storage off.
QString enableStorage(const test::TempHome& home)
{
    const QString folder = home.path("records");
    QDir().mkpath(folder);
    test::writeFile(QDir(home.baseDir()).filePath("config.yaml"), "specimen_dir: \"" + folder.toUtf8() + "\"\n");
    return folder;
}

const QString kStamp = "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d";

// Matches one whole line logged from this source file. The message is escaped, so its brackets and
// dots count literally; the source line number is left open, so that editing the tests does not
// break the pattern.
QString linePattern(const QString& level, const QString& message)
{
    return "^" + kStamp + " - Quillorbit - " + level + " - \\[test_logging\\.cpp:\\d+\\] - " +
           QRegularExpression::escape(message) + "$";
}

// Stands in for the relay's sanitizer: it builds a new object from the listed keys, so a field
// such as "prompt" or "token" is dropped without having to be known. The order of the list sets
// the order in the log line.
Json relayWhitelist(const Json& diagnostic)
{
    Json safe = Json::object();
    for (const char* key : {"status", "error_code", "stage"}) {
        if (diagnostic.contains(key))
            safe[key] = diagnostic.at(key);
    }
    return safe;
}

// Child mode: sets the logger up as a process of its own and logs one warning.
int runLogChild(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // These include the extra flags from consoleCopy, which decide whether a console copy is made.
    log::set_process_arguments(QCoreApplication::arguments());
    log::set_content_permission(&storage::storage_allowed);
    log::setup_logger();
    QO_LOG_WARNING(QStringLiteral("console check ") + kPatient);
    log::shutdown_logger();
    return 0;
}

} // namespace

class TestLogging : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this before each test function and each data row. Setting the permission here
    // also undoes the null one that noContentPermissionOmitsContent leaves behind.
    void init()
    {
        // No console copy from this test process; the child mode checks the console.
        log::set_process_arguments({"test_logging", "--memory"});
        log::set_content_permission(&storage::storage_allowed);
    }
    // Runs even when a check has ended a test early, so a sanitizer or an open log does not carry
    // over into the next test.
    void cleanup()
    {
        log::set_diagnostic_sanitizer(nullptr);
        log::shutdown_logger();
    }

    void storageOffOmitsEveryMessage()
    {
        test::TempHome home;
        log::setup_logger();
        QO_LOG_ERROR("Relay failed for " + kPatient + " with token " + kToken);
        QO_LOG_EXCEPTION("Capture failed: " + kPatient, "ValueError: " + kToken + "\n  at capture " + kPatient);
        QO_LOG_INFO("Clipboard text: " + kPatient);

        const QStringList mainLines = lines(QDir(logsDir(home)).filePath("quillorbit.log"));
        const QStringList errorLines = lines(QDir(logsDir(home)).filePath("error.log"));
        // Start-up writes five banner lines, hence the 5 in the counts of this class. The
        // exception takes one line here, because its traceback is omitted along with the message.
        QCOMPARE(mainLines.size(), 5 + 3); // the banner, then our three records
        // error.log takes the two ERROR records but neither the banner nor the INFO record.
        QCOMPARE(errorLines.size(), 2);
        for (const QString& line : mainLines + errorLines) {
            // The loop covers the banner too: its lines come from another source file, so the
            // pattern accepts any file name, and their text is omitted like the rest.
            QVERIFY2(QRegularExpression("^" + kStamp + " - Quillorbit - (INFO|ERROR) - \\[[a-z_]+\\.cpp:\\d+\\] - "
                                        "Content omitted \\(storage disabled\\)$")
                         .match(line)
                         .hasMatch(),
                     qPrintable(line));
        }
        QVERIFY(QRegularExpression(linePattern("ERROR", "Content omitted (storage disabled)")).match(errorLines[1]).hasMatch());
        const QByteArray all = test::readFile(QDir(logsDir(home)).filePath("quillorbit.log")) +
                               test::readFile(QDir(logsDir(home)).filePath("error.log"));
        QVERIFY(!all.contains(kToken.toUtf8()));
        QVERIFY(!all.contains("홍길동"));
        QVERIFY(!all.contains("12345678"));
        QVERIFY(!all.contains("ValueError"));
    }

    void noContentPermissionOmitsContent()
    {
        test::TempHome home;
        enableStorage(home);
        // Storage is on in the config, yet without a permission callback nobody can vouch for the
        // content, so the logger must fall back to omitting it.
        log::set_content_permission(nullptr);
        log::setup_logger();
        QO_LOG_INFO("Clipboard text: " + kPatient);
        const QStringList mainLines = lines(QDir(logsDir(home)).filePath("quillorbit.log"));
        QCOMPARE(mainLines.size(), 5 + 1);
        QVERIFY2(QRegularExpression(linePattern("INFO", "Content omitted (storage disabled)")).match(mainLines[5]).hasMatch(),
                 qPrintable(mainLines[5]));
    }

    void storageOnKeepsFullLines()
    {
        test::TempHome home;
        enableStorage(home);
        log::setup_logger();
        QO_LOG_INFO("Clipboard text: " + kPatient);
        QO_LOG_EXCEPTION("Capture failed", "ValueError: bad image\n  at capture");
        QO_LOG_DEBUG("below the logger's level");

        const QStringList mainLines = lines(QDir(logsDir(home)).filePath("quillorbit.log"));
        QCOMPARE(mainLines.size(), 5 + 4); // the banner, the info line, the error with two traceback lines
        QVERIFY(QRegularExpression("^" + kStamp + " - Quillorbit - INFO - \\[logging\\.cpp:\\d+\\] - Quillorbit Logger initialized - " + kStamp + "$")
                    .match(mainLines[1]).hasMatch());
        // Fields are split at " - ": time, name, level and source are 0 to 3, and everything from
        // 4 on is the message, even if it contains the separator itself. The hyphens in the date
        // have no blanks around them and do not split.
        QCOMPARE(mainLines[2].section(" - ", 4), "Log directory: " + QDir(logsDir(home)).absolutePath());
        QCOMPARE(mainLines[3].section(" - ", 4), QString("Log level: INFO"));
        QVERIFY2(QRegularExpression(linePattern("INFO", "Clipboard text: " + kPatient)).match(mainLines[5]).hasMatch(),
                 qPrintable(mainLines[5]));
        QVERIFY(QRegularExpression(linePattern("ERROR", "Capture failed")).match(mainLines[6]).hasMatch());
        // Traceback lines follow their record as they are, without a time or level of their own.
        QCOMPARE(mainLines[7], QString("ValueError: bad image"));
        const QStringList errorLines = lines(QDir(logsDir(home)).filePath("error.log"));
        QCOMPARE(errorLines.size(), 3); // the error with its two traceback lines, nothing else
        QCOMPARE(errorLines[2], QString("  at capture"));
    }

    void runtimeEvents_data()
    {
        QTest::addColumn<QByteArray>("event");
        QTest::addColumn<QString>("message"); // empty: refused
        // Times are written with one decimal, so 152.26 becomes 152.3, and a whole number such as
        // 0 is accepted and becomes 0.0.
        QTest::newRow("history displayed") << QByteArray(R"({"event": "history_displayed", "pid": 812, "elapsed_ms": 152.26})")
                                           << "History displayed PID=812 elapsed_ms=152.3";
        QTest::newRow("picker displayed") << QByteArray(R"({"event": "picker_displayed", "pid": 7, "elapsed_ms": 0})")
                                          << "Document picker displayed PID=7 elapsed_ms=0.0";
        QTest::newRow("picker hotkey") << QByteArray(R"({"event": "picker_hotkey"})") << "Document picker hotkey pressed.";
        QTest::newRow("picker start") << QByteArray(R"({"event": "picker_start", "pid": 4321})")
                                      << "Document picker prewarm started PID=4321";
        QTest::newRow("picker ready") << QByteArray(R"({"event": "picker_ready"})") << "Document picker UI ready (hidden)";
        QTest::newRow("picker failed") << QByteArray(R"({"event": "picker_failed"})")
                                       << "Document picker prewarm failed; background retry scheduled";
        QTest::newRow("history start") << QByteArray(R"({"event": "history_start", "pid": 1})") << "History prewarm started PID=1";
        QTest::newRow("history failed") << QByteArray(R"({"event": "history_failed"})")
                                        << "History prewarm failed; background retry scheduled";
        // 3.05 is stored as a double slightly below that value, so one decimal gives 3.0 and not
        // 3.1.
        QTest::newRow("login completed") << QByteArray(R"({"event": "login_completed", "server_ms": 12, "local_ms": 3.05})")
                                         << "Member login completed server_ms=12.0 local_ms=3.0";
        // From here on the events are refused. A pid must be a JSON integer: 812.0, true and "812"
        // all fail, although each could be converted.
        QTest::newRow("pid as a float") << QByteArray(R"({"event": "picker_start", "pid": 812.0})") << "";
        // The fields must match the event exactly; one too many is refused just like one too few,
        // so unexpected data cannot ride along.
        QTest::newRow("extra field") << QByteArray(R"({"event": "picker_ready", "pid": 1})") << "";
        QTest::newRow("missing field") << QByteArray(R"({"event": "history_displayed", "pid": 1})") << "";
        QTest::newRow("negative time") << QByteArray(R"({"event": "history_displayed", "pid": 1, "elapsed_ms": -0.5})") << "";
        QTest::newRow("boolean pid") << QByteArray(R"({"event": "history_start", "pid": true})") << "";
        QTest::newRow("text field") << QByteArray(R"({"event": "history_start", "pid": "812"})") << "";
        // 2^53, the point from which doubles no longer tell neighbouring integers apart, is
        // already out of range.
        QTest::newRow("2 to the 53") << QByteArray(R"({"event": "history_start", "pid": 9007199254740992})") << "";
        QTest::newRow("unknown event") << QByteArray(R"({"event": "patient_opened"})") << "";
        QTest::newRow("event not text") << QByteArray(R"({"event": 3})") << "";
        QTest::newRow("not a mapping") << QByteArray(R"(["picker_hotkey"])") << "";
    }
    void runtimeEvents()
    {
        QFETCH(QByteArray, event);
        QFETCH(QString, message);
        test::TempHome home; // storage off: only the event's own template passes
        log::setup_logger();
        const QString path = QDir(logsDir(home)).filePath("quillorbit.log");
        // Counted after setup, so the banner is already included and just the event's own effect
        // is measured.
        const qsizetype before = lines(path).size();
        const Json value = json::parse(event);
        // A refused event yields no value, which value_or turns into the empty string the table
        // uses for refusal.
        QCOMPARE(log::safe_runtime_message(value).value_or(QString()), message);
        if (message.isEmpty()) {
            try {
                QO_RUNTIME_EVENT(value);
                QFAIL("no failure");
            } catch (const InvalidValueError& e) {
                // The error text is fixed and quotes nothing from the event, so the refusal itself
                // does not leak content. The log must not grow either.
                QCOMPARE(e.message(), QString("Invalid runtime diagnostic"));
            }
            QCOMPARE(lines(path).size(), before);
            return;
        }
        QO_RUNTIME_EVENT(value);
        const QStringList after = lines(path);
        QCOMPARE(after.size(), before + 1);
        QVERIFY2(QRegularExpression(linePattern("INFO", message)).match(after.last()).hasMatch(), qPrintable(after.last()));
    }

    void relayDiagnosticsPassSanitised()
    {
        test::TempHome home;
        log::setup_logger();
        const Json diagnostic = {{"status", 502}, {"error_code", "upstream_오류"}, {"prompt", kPatient.toStdString()},
                                 {"token", kToken.toStdString()}};
        // Without the relay's whitelist a diagnostic is an ordinary message.
        QO_LOG_DIAGNOSTIC(log::Level::Error, diagnostic);
        log::set_diagnostic_sanitizer(&relayWhitelist);
        QO_LOG_DIAGNOSTIC(log::Level::Error, diagnostic);
        QO_LOG_DIAGNOSTIC(log::Level::Info, Json::array({1, 2})); // not a mapping: ordinary message

        const QStringList mainLines = lines(QDir(logsDir(home)).filePath("quillorbit.log"));
        QCOMPARE(mainLines.size(), 5 + 3);
        QVERIFY(mainLines[5].endsWith(" - Content omitted (storage disabled)"));
        // The raw string holds the escapes as plain backslash sequences: diagnostics are written
        // as JSON with non-ASCII characters escaped. The prompt and the token are gone, and this
        // line passes although storage is off.
        QVERIFY2(QRegularExpression(linePattern("ERROR", R"(Relay diagnostic: {"status": 502, "error_code": "upstream_\uc624\ub958"})"))
                     .match(mainLines[6])
                     .hasMatch(),
                 qPrintable(mainLines[6]));
        // An array has no keys to whitelist, so it is treated as an ordinary message even with the
        // sanitizer set.
        QVERIFY(mainLines[7].endsWith(" - Content omitted (storage disabled)"));
        const QByteArray all = test::readFile(QDir(logsDir(home)).filePath("quillorbit.log"));
        QVERIFY(!all.contains(kToken.toUtf8()));
        QVERIFY(!all.contains("12345678"));
    }

    void rotatesAtTheSizeLimit()
    {
        test::TempHome home;
        enableStorage(home);
        log::setup_logger();
        const QString filler(900, QChar('x'));
        qint64 written = 0;
        int i = 0;
        // Each record is a little under 1000 bytes, so the loop writes somewhat less than it
        // counts, but still enough to fill five backups. ERROR records go to both files, so one
        // loop fills both.
        while (written < 6 * log::LOG_MAX_BYTES + 200000) {
            QO_LOG_ERROR(QString::number(i++) + " " + filler);
            written += 1000;
        }
        const QDir dir(logsDir(home));
        const auto check = [&](const QString& name, int backups) {
            QVERIFY2(QFileInfo(dir.filePath(name)).size() <= log::LOG_MAX_BYTES, qPrintable(name));
            for (int n = 1; n <= backups; ++n) {
                const QFileInfo backup(dir.filePath(name + "." + QString::number(n)));
                QVERIFY2(backup.exists(), qPrintable(backup.fileName()));
                QVERIFY(backup.size() <= log::LOG_MAX_BYTES);
                // A file is closed when the next record no longer fits, so a full backup ends less
                // than one record below the limit; 1100 bytes covers that.
                QVERIFY(backup.size() > log::LOG_MAX_BYTES - 1100); // filled up to the limit
            }
            // There must be no backup beyond the allowed number. error.log has received far more
            // than its four files can hold, so older ones must have been dropped.
            QVERIFY(!QFileInfo::exists(dir.filePath(name + "." + QString::number(backups + 1))));
        };
        check("quillorbit.log", 5);
        check("error.log", 3);
        // .1 is the newest: the current file continues where .1 stopped.
        const QStringList current = lines(dir.filePath("quillorbit.log"));
        const QStringList newestBackup = lines(dir.filePath("quillorbit.log.1"));
        // The running number is the first word of the message. Consecutive numbers across the two
        // files show that rotation neither lost nor repeated a record.
        const int lastInBackup = newestBackup.last().section(" - ", 4).section(' ', 0, 0).toInt();
        const int firstInCurrent = current.first().section(" - ", 4).section(' ', 0, 0).toInt();
        QCOMPARE(firstInCurrent, lastInBackup + 1);
    }

    void setupTwiceAddsNothing()
    {
        test::TempHome home;
        enableStorage(home);
        const QString dir = log::setup_logger();
        // A second setup returns the same directory and adds no second banner or file output, but
        // its level does take effect: INFO is dropped afterwards.
        QCOMPARE(log::setup_logger(QStringLiteral("Quillorbit"), QStringLiteral("logs"), log::Level::Warning), dir);
        QO_LOG_INFO("dropped below WARNING");
        QO_LOG_WARNING("kept once");
        const QString text = QString::fromUtf8(test::readFile(QDir(dir).filePath("quillorbit.log")));
        QCOMPARE(text.count("Logger initialized"), 1);
        QCOMPARE(text.count("kept once"), 1);
        QVERIFY(!text.contains("dropped below WARNING"));
    }

    void pathWarningsReachTheLog()
    {
        test::TempHome home;
        enableStorage(home);
        log::setup_logger();
        paths::logWarning("Could not copy document_order.json");
        const QStringList mainLines = lines(QDir(logsDir(home)).filePath("quillorbit.log"));
        QVERIFY(mainLines.last().endsWith("WARNING - [paths.cpp:0] - Could not copy document_order.json"));
    }

    void formatterOfOtherLogs()
    {
        test::TempHome home;
        // The formatter is used on its own, with no logger set up. It depends on the permission
        // set in init, and the tests fix the record's time so that the whole output can be
        // compared.
        const log::ContentSafeFormatter formatter(QStringLiteral("%(asctime)s %(levelname)s %(message)s"));
        log::Record record;
        record.level = log::Level::Warning;
        record.time = QDateTime(QDate(2025, 3, 4), QTime(5, 6, 7));
        record.message = kPatient;
        record.traceback = "Traceback";
        QCOMPARE(formatter.format(record), QString("2025-03-04 05:06:07 WARNING Content omitted (storage disabled)"));
        enableStorage(home);
        // The same formatter object now gives the full text: the permission is asked at each
        // format call and not remembered from construction.
        QCOMPARE(formatter.format(record), "2025-03-04 05:06:07 WARNING " + kPatient + "\nTraceback");
    }

    void controlCharactersAreEscaped_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("traceback");
        QTest::addColumn<QString>("written");
        // Written raw, the line break would start a second line that looks like a genuine record.
        // It must come out as a backslash and an n, leaving one line.
        QTest::newRow("forged line") << "action: x\n2025-03-04 05:06:07 ERROR forged" << QString()
                                     << "2025-03-04 05:06:07 WARNING action: x\\n2025-03-04 05:06:07 ERROR forged";
        QTest::newRow("carriage return and tab") << "a\rb\tc" << QString()
                                                 << "2025-03-04 05:06:07 WARNING a\\rb\\tc";
        QTest::newRow("terminal escape") << "x\x1b[31mred\x7f" << QString()
                                         << "2025-03-04 05:06:07 WARNING x\\x1b[31mred\\x7f";
        // U+2028 and U+2029 are not ASCII control characters, but some programs break lines at
        // them, so they are escaped as well.
        QTest::newRow("line and paragraph separators")
            << QStringLiteral("link https://example.test/a") + QChar(0x2028) + QStringLiteral("forged") + QChar(0x2029)
            << QString() << "2025-03-04 05:06:07 WARNING link https://example.test/a\\u2028forged\\u2029";
        // A traceback needs its line breaks and keeps them, while other control characters in it
        // are escaped as in a message.
        QTest::newRow("traceback keeps its lines") << "failed" << "Error: a\x1b[2J\n  at b"
                                                   << "2025-03-04 05:06:07 WARNING failed\nError: a\\x1b[2J\n  at b";
        QTest::newRow("Korean untouched") << kPatient << QString() << "2025-03-04 05:06:07 WARNING " + kPatient;
    }

    void controlCharactersAreEscaped()
    {
        QFETCH(QString, message);
        QFETCH(QString, traceback);
        QFETCH(QString, written);
        test::TempHome home;
        // Storage must be on, or the formatter would replace the text and the escaping could not
        // be seen.
        enableStorage(home);
        const log::ContentSafeFormatter formatter(QStringLiteral("%(asctime)s %(levelname)s %(message)s"));
        log::Record record;
        record.level = log::Level::Warning;
        record.time = QDateTime(QDate(2025, 3, 4), QTime(5, 6, 7));
        record.message = message;
        record.traceback = traceback;
        QCOMPARE(formatter.format(record), written);
    }

    void consoleCopy_data()
    {
        QTest::addColumn<QStringList>("extra");
        QTest::addColumn<bool>("console");
        QTest::addColumn<bool>("storage");
        // A plain process gets a console copy whether storage is on or off; storage decides only
        // what the copy says. The flags in the later rows suppress it, and "--memory" does so in
        // any position.
        QTest::newRow("plain process, storage off") << QStringList{} << true << false;
        QTest::newRow("plain process, storage on") << QStringList{} << true << true;
        QTest::newRow("--memory first") << QStringList{"--memory"} << false << true;
        QTest::newRow("--memory later") << QStringList{"--prompt", "p", "--memory"} << false << false;
        // The tray's resident windows: their standard error is a start-up log on disk.
        QTest::newRow("resident window") << QStringList{"--resident", "--parent-pid", "1"} << false << true;
        QTest::newRow("owner pipe") << QStringList{"--owner-fd", "3", "--control-suffix", "s"} << false << true;
    }
    void consoleCopy()
    {
        QFETCH(QStringList, extra);
        QFETCH(bool, console);
        QFETCH(bool, storage);
        test::TempHome home;
        if (storage)
            enableStorage(home);
        QProcess child;
        // The child is this same program. "--log-child" must come first, because main looks for it
        // in that place alone; the flags under test follow.
        child.start(QCoreApplication::applicationFilePath(), QStringList{"--log-child"} + extra);
        QVERIFY(child.waitForFinished(60000));
        QCOMPARE(child.exitCode(), 0);
        // Standard output is a role's answer alone: the console copy goes to standard error.
        QCOMPARE(child.readAllStandardOutput(), QByteArray());
        const QString out = QString::fromUtf8(child.readAllStandardError());
        if (console) {
            // The console line is short and under the same content rule as the files
            // (the console may end up in the system journal).
            const QString message = storage ? "console check " + kPatient : QString("Content omitted \\(storage disabled\\)");
            QVERIFY2(QRegularExpression("(^|\\n)\\d\\d:\\d\\d:\\d\\d - WARNING - " + message + "\\n").match(out).hasMatch(),
                     qPrintable(out));
            QCOMPARE(out.contains("홍길동"), storage);
        } else {
            QVERIFY2(out.isEmpty(), qPrintable(out));
        }
        // The log file gets the warning in every row, with or without a console copy, and under
        // the same content rule.
        const QByteArray file = test::readFile(QDir(logsDir(home)).filePath("quillorbit.log"));
        QVERIFY(file.contains("WARNING - [test_logging.cpp:"));
        QCOMPARE(file.contains("홍길동"), storage);
    }
};

// Written out instead of using a QTEST macro, because the child mode has to be recognised before
// Qt Test reads the arguments and meets flags it does not know. It also has to come before the
// application object below, since runLogChild creates its own and a process may have only one.
int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--log-child") == 0)
        return runLogChild(argc, argv);
    QCoreApplication app(argc, argv);
    TestLogging test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_logging.moc"
