// fatal.log: marker lines, the content rule, and crashes of a child process
// (this executable started again in a crash mode) that must leave every
// thread's stack behind.

#include "temp_home.h"
#include "base/errors.h"
#include "utils/fatal_log.h"
#include "utils/logging.h"
#include "utils/storage_policy.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <unistd.h>

using namespace qo;

namespace {

// Serves as exception text that must appear in the log when storage is on. With storage off the
// tests search for its first word and must not find it.
const QString kPatient = "홍길동 등록번호 12345678";
// Has no anchors of its own, so the patterns can place it at the start of the text or after a line
// break.
const QString kStamp = "\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\]";

QString fatalPath(const test::TempHome& home) { return QDir(home.baseDir()).filePath("logs/fatal.log"); }

// Writes a config.yaml whose specimen_dir names an existing folder. Tests that skip this call get
// the storage-off behaviour, where marker text is replaced by "Application diagnostic (content
// omitted)". It has to run before the logger and the fault handler are set up, or before the child
// starts, because the first marker is already subject to the rule.
void enableStorage(const test::TempHome& home)
{
    const QString folder = home.path("records");
    QDir().mkpath(folder);
    test::writeFile(QDir(home.baseDir()).filePath("config.yaml"), "specimen_dir: \"" + folder.toUtf8() + "\"\n");
}

// ---- crash child ---------------------------------------------------------------------

std::atomic<bool> g_helpersReady{false};

// The name is set before the counter goes up, so once the main thread sees the count it can rely
// on the names being in place for the crash report.
[[noreturn]] void idleForever(const char* name, std::atomic<int>* started)
{
    fatal::set_current_thread_name(QString::fromLatin1(name));
    started->fetch_add(1);
    started->notify_all();
    // pause() returns after a handled signal, so the loop puts the thread back to sleep. A plain
    // return would also break the noreturn promise.
    for (;;)
        ::pause();
}

// A real fault, not one the sanitizer build's null check would stop first.
__attribute__((noinline, no_sanitize("null", "undefined"))) void segfault()
{
    // The pointer itself is volatile as well as what it points to, so the compiler must load it
    // and may not conclude that the store goes to null and drop or replace it.
    volatile int* volatile target = nullptr;
    *target = 42;
}

// Body of the child process. It sets up logging and the crash hooks as the application side would
// need them, starts two idle threads, and then dies in the way argv[2] names. main() guarantees
// that argv[2] exists.
int runCrashChild(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QString mode = QString::fromLatin1(argv[2]);
    log::set_process_arguments({"test_fatal_log", "--memory"});
    log::set_content_permission(&storage::storage_allowed);
    log::setup_logger();
    fatal::enable_fault_handler();
    fatal::install_exception_hooks();

    std::atomic<int> started{0};
    std::thread(idleForever, "QoIdleOne", &started).detach();
    std::thread(idleForever, "QoIdleTwo", &started).detach();
    // wait(seen) blocks only while the counter still equals seen, so a change between the load and
    // the wait is not lost. Crashing before both helpers had started could leave their names out
    // of the report the parent checks.
    for (int seen = started.load(); seen < 2; seen = started.load())
        started.wait(seen);

    if (mode == "segv")
        segfault();
    if (mode == "abort")
        std::abort();
    // Nothing catches this, so it ends in std::terminate and then SIGABRT, which is the signal the
    // parent's table expects for this mode.
    if (mode == "throw-main")
        throw InvalidValueError(kPatient);
    if (mode == "throw-thread" || mode == "segv-thread") {
        std::thread worker([mode] {
            fatal::set_current_thread_name("QoCrashWorker");
            if (mode == "segv-thread")
                segfault();
            throw std::runtime_error(kPatient.toStdString());
        });
        // Keeps the main thread alive in join() while the worker brings the process down, so the
        // main thread appears in the report as one of the others.
        worker.join();
    }
    // An ordinary exit, which the parent's CrashExit check rejects. An unknown mode also ends up
    // here.
    return 3; // not reached
}

} // namespace

// The tests inside this process set up the logger and the fault handler, write markers, close both
// and then read the file back. Real crashes would end the test run, so they happen in a child
// started from this same executable, and the parent reads the log the child left.
class TestFatalLog : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Must stay first: nothing has set the fatal log up in this process yet.
    void processWithoutFatalLogWritesNothing()
    {
        test::TempHome home;
        fatal::write_fatal_log_marker("Hotkey triggered. multi_active=True");
        QVERIFY(!QFileInfo::exists(fatalPath(home)));
        QVERIFY(fatal::fatal_log_path().isEmpty());
    }

    void markers()
    {
        test::TempHome home;
        enableStorage(home);
        log::set_process_arguments({"test_fatal_log", "--memory"});
        log::set_content_permission(&storage::storage_allowed);
        log::setup_logger();
        QCOMPARE(fatal::enable_fault_handler(), fatalPath(home));
        // The trailing carriage return must not reach the file; the last check of this test looks
        // for one anywhere in the text.
        fatal::write_fatal_log_marker("Hotkey triggered. multi_active=False\r");
        // An empty message still gives a line, made of the stamp alone with no blank after it.
        fatal::write_fatal_log_marker("");
        // The second argument goes on the line after the marker, and the true asks for the current
        // thread's stack below that.
        fatal::write_fatal_log_marker("Unhandled exception in main: InvalidValueError",
                                      QString("InvalidValueError: bad value"), true);
        fatal::close_fatal_log();
        // The path stays known: a later marker opens the file for itself.
        fatal::write_fatal_log_marker("Received signal: SIGTERM (15)");
        log::shutdown_logger();

        const QString text = QString::fromUtf8(test::readFile(fatalPath(home)));
        const QStringList lines = text.split('\n');
        // Fixed positions work only up to the stack header in lines[5]. The number of frames after
        // it varies, so the last marker is matched against the end of the whole text.
        QVERIFY2(QRegularExpression("^" + kStamp + " Fault handler enabled$").match(lines[0]).hasMatch(), qPrintable(text));
        QVERIFY(QRegularExpression("^" + kStamp + " Hotkey triggered\\. multi_active=False$").match(lines[1]).hasMatch());
        QVERIFY(QRegularExpression("^" + kStamp + "$").match(lines[2]).hasMatch());
        QVERIFY(QRegularExpression("^" + kStamp + " Unhandled exception in main: InvalidValueError$").match(lines[3]).hasMatch());
        QCOMPARE(lines[4], QString("InvalidValueError: bad value"));
        QVERIFY2(QRegularExpression("^Current thread \\d+ \\(.+\\), most recent call first:$").match(lines[5]).hasMatch(),
                 qPrintable(lines[5]));
        QVERIFY(QRegularExpression("\\n" + kStamp + " Received signal: SIGTERM \\(15\\)\\n$").match(text).hasMatch());
        QVERIFY(!text.contains('\r'));
    }

    void unopenableFileIsReported()
    {
        test::TempHome home;
        const QString blocked = home.path("blocked/fatal.log");
        // A directory at the path makes opening it for writing fail, whatever the user's
        // permissions are.
        QDir().mkpath(blocked); // a folder where the file should be
        QVERIFY_THROWS_EXCEPTION(OsError, fatal::enable_fault_handler(blocked));
    }

    void storageOffOmitsMessageAndTraceback()
    {
        test::TempHome home;
        log::set_process_arguments({"test_fatal_log", "--memory"});
        log::set_content_permission(&storage::storage_allowed);
        log::setup_logger();
        fatal::enable_fault_handler();
        fatal::write_fatal_log_marker("Unhandled exception: ValueError", "ValueError: " + kPatient, true);
        fatal::close_fatal_log();
        log::shutdown_logger();
        const QString text = QString::fromUtf8(test::readFile(fatalPath(home)));
        // Two omitted lines are expected: the first stands for the "Fault handler enabled" line,
        // the second for the marker written above. The stack still follows, as it is kept when the
        // message is dropped.
        QVERIFY2(QRegularExpression("^" + kStamp + " Application diagnostic \\(content omitted\\)\\n" + kStamp +
                                    " Application diagnostic \\(content omitted\\)\\nCurrent thread \\d+ ")
                     .match(text)
                     .hasMatch(),
                 qPrintable(text));
        QVERIFY(!text.contains("ValueError"));
        QVERIFY(!text.contains("홍길동"));
    }

    void guardedThreadRecordsItsFailure()
    {
        test::TempHome home;
        enableStorage(home);
        log::set_process_arguments({"test_fatal_log", "--memory"});
        log::set_content_permission(&storage::storage_allowed);
        log::setup_logger();
        fatal::enable_fault_handler();
        std::thread([] {
            // The guard catches the exception, so it does not leave the thread function and end
            // the process. The join makes sure the record is written before the log is closed.
            fatal::run_thread_guarded("QuillorbitTestWorker", [] { throw InvalidValueError("broken state"); });
        }).join();
        fatal::close_fatal_log();
        log::shutdown_logger();
        const QString text = QString::fromUtf8(test::readFile(fatalPath(home)));
        // The marker line carries the full 20-character name, while the stack header shows the
        // system's thread name, which Linux cuts to 15 characters: QuillorbitTestW.
        QVERIFY2(QRegularExpression("\\n" + kStamp + " Unhandled thread exception in QuillorbitTestWorker\\n"
                                    "InvalidValueError: broken state\\nCurrent thread \\d+ \\(QuillorbitTestW\\)")
                     .match(text)
                     .hasMatch(),
                 qPrintable(text));
        const QString log = QString::fromUtf8(test::readFile(QDir(home.baseDir()).filePath("logs/error.log")));
        QVERIFY(log.contains("ERROR - [fatal_log.cpp:"));
        QVERIFY(log.contains("Unhandled thread exception in QuillorbitTestWorker\nInvalidValueError: broken state"));
    }

    void crashLeavesEveryThreadsStack_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("storage");
        QTest::addColumn<QString>("marker");    // the hook's marker line, empty for a plain fault
        QTest::addColumn<QString>("traceback"); // the line after it
        QTest::addColumn<QString>("signal");
        QTest::addColumn<QString>("crashingThread");
        QTest::newRow("segfault on the main thread") << "segv" << true << "" << "" << "SIGSEGV (segmentation fault), signal 11"
                                                     << "test_fatal_log";
        QTest::newRow("segfault on a worker") << "segv-thread" << true << "" << "" << "SIGSEGV (segmentation fault), signal 11"
                                              << "QoCrashWorker";
        QTest::newRow("abort") << "abort" << true << "" << "" << "SIGABRT (aborted), signal 6" << "test_fatal_log";
        QTest::newRow("exception escapes the main thread")
            << "throw-main" << true << "Unhandled exception: InvalidValueError" << "InvalidValueError: " + kPatient
            << "SIGABRT (aborted), signal 6" << "test_fatal_log";
        QTest::newRow("exception escapes a worker")
            << "throw-thread" << true << "Unhandled thread exception in QoCrashWorker"
            << "std::runtime_error: " + kPatient << "SIGABRT (aborted), signal 6" << "QoCrashWorker";
        // The traceback is empty here, so the pattern built below requires "Fatal error:" directly
        // after the omitted marker.
        QTest::newRow("exception escapes a worker, storage off")
            << "throw-thread" << false << "Application diagnostic (content omitted)" << ""
            << "SIGABRT (aborted), signal 6" << "QoCrashWorker";
    }
    void crashLeavesEveryThreadsStack()
    {
        QFETCH(QString, mode);
        QFETCH(bool, storage);
        QFETCH(QString, marker);
        QFETCH(QString, traceback);
        QFETCH(QString, signal);
        QFETCH(QString, crashingThread);
        test::TempHome home;
        if (storage)
            enableStorage(home);

        QProcess child;
        // Under AddressSanitizer the sanitizer would take the fault itself:
        // the handler under test is ours.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Appended last so that options already set are kept. If the variable is unset the value
        // becomes ":handle_segv=0".
        environment.insert("ASAN_OPTIONS", environment.value("ASAN_OPTIONS") + ":handle_segv=0");
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(), {"--crash-child", mode});
        QVERIFY(child.waitForFinished(120000));
        // The child must really die by a signal: after writing the report, the handler may not
        // turn the crash into an ordinary exit.
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);

        const QString text = QString::fromUtf8(test::readFile(fatalPath(home)));
        const QString first = storage ? "Fault handler enabled" : "Application diagnostic \\(content omitted\\)";
        QVERIFY2(QRegularExpression("^" + kStamp + " " + first + "\\n").match(text).hasMatch(), qPrintable(text));
        // For "throw-main" the pattern asks for the stamped marker, the exception line and "Fatal
        // error: " in direct succession. Marker and traceback are escaped because they can hold
        // characters such as parentheses.
        if (!marker.isEmpty()) {
            QString pattern = "\\n" + kStamp + " " + QRegularExpression::escape(marker) + "\\n";
            if (!traceback.isEmpty())
                pattern += QRegularExpression::escape(traceback) + "\\n";
            pattern += "Fatal error: ";
            QVERIFY2(QRegularExpression(pattern).match(text).hasMatch(), qPrintable(text));
        }
        if (!storage)
            QVERIFY(!text.contains("홍길동"));
        QVERIFY2(text.contains("Fatal error: " + signal + "\n\nCurrent thread "), qPrintable(text));

        // The failing thread first, then every other thread, each with frames.
        const QRegularExpression header("^(Current thread|Thread) (\\d+) \\((.*)\\), most recent call first:$",
                                        QRegularExpression::MultilineOption);
        QStringList names;
        int withFrames = 0;
        for (auto it = header.globalMatch(text); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            // Cut to the 15 characters Linux keeps of a thread name. The names used now,
            // test_fatal_log with 14 and QoCrashWorker with 13, fit whole.
            if (m.captured(1) == "Current thread")
                QCOMPARE(m.captured(3), crashingThread.left(15));
            names << m.captured(3);
            // Skips the line break after the header and takes the one line below it. An address in
            // the form "[0x" there means the thread has at least one frame.
            const QString after = text.mid(m.capturedEnd() + 1).section('\n', 0, 0);
            if (after.contains("[0x"))
                ++withFrames;
        }
        // A crash on the main thread gives three threads, itself and the two idle ones; a crash on
        // a worker adds a fourth. The check is a minimum, so further threads do no harm.
        QVERIFY2(names.size() >= 3, qPrintable(text));
        QVERIFY(names.contains("QoIdleOne"));
        QVERIFY(names.contains("QoIdleTwo"));
        QVERIFY(withFrames >= 3);
    }
};

// Written by hand because the child branch must come before the test application: runCrashChild
// creates its own QCoreApplication, and a process may hold only one at a time.
int main(int argc, char** argv)
{
    if (argc > 2 && std::strcmp(argv[1], "--crash-child") == 0)
        return runCrashChild(argc, argv);
    QCoreApplication app(argc, argv);
    TestFatalLog test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_fatal_log.moc"
