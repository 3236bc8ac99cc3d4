// Resident children against real processes: descriptors passed, logs,
// stop escalation, reaping, liveness through a pidfd, event names.

#include "base/errors.h"
#include "platform/resident_child.h"
#include "send_signal.h"
#include "wait_deadline.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace qo;
using namespace qo::platform;

namespace {

int openDescriptorCount()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size());
}

ChildProcess::Options shell(const QString& script)
{
    ChildProcess::Options options;
    options.program = QStringLiteral("/bin/sh");
    options.arguments = {QStringLiteral("-c"), script};
    return options;
}

bool hasZombieChildren()
{
    // waitpid on any child without reaping: a zombie would be reported.
    siginfo_t info{};
    info.si_pid = 0;
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return false;
    return info.si_pid != 0;
}

} // namespace

class TestResidentChild : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void eventNames_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("stopName");
        QTest::newRow("plain") << "812-9f3c1a2b" << "Local\\Quillorbit_History_812-9f3c1a2b_Stop";
        QTest::newRow("renal keeps hyphens") << "renal-812-9f3c1a2b"
                                             << "Local\\Quillorbit_History_renal-812-9f3c1a2b_Stop";
        QTest::newRow("space dot backslash hangul") << QStringLiteral("a b.c\\d기")
                                                    << "Local\\Quillorbit_History_a_b_c_d__Stop";
    }
    void eventNames()
    {
        QFETCH(QString, token);
        QFETCH(QString, stopName);
        const auto names = event_names(token);
        QCOMPARE(names.size(), size_t(3));
        QCOMPARE(names.at(QStringLiteral("stop")), stopName);
        QVERIFY(names.at(QStringLiteral("ready")).endsWith(QStringLiteral("_Ready")));
        QVERIFY(names.at(QStringLiteral("show")).endsWith(QStringLiteral("_Show")));
        QCOMPARE(event_names(42).at(QStringLiteral("stop")), QStringLiteral("Local\\Quillorbit_History_42_Stop"));
    }

    void eventsRefusedOffWindows()
    {
        for (auto call : std::vector<std::function<void()>>{
                 [] { create_event(QStringLiteral("x"), true); },
                 [] { signal_named_event(QStringLiteral("x")); },
                 [] { wait_named_event(QStringLiteral("x"), 0); }}) {
            try {
                call();
                QFAIL("expected OsError");
            } catch (const OsError& e) {
                QCOMPARE(QString::fromUtf8(e.what()),
                         QStringLiteral("Quillorbit history IPC is available only on Windows"));
            }
        }
    }

    void liveness()
    {
        QVERIFY(process_has_exited(nullptr));
        QVERIFY(!open_process_wait_handle(0));
        auto self = open_process_wait_handle(::getpid());
        QVERIFY(self);
        QVERIFY(!process_has_exited(&*self));
        // pid 1 runs as another user here or as root: alive either way.
        QVERIFY(process_alive(1));

        ChildProcess child(shell(QStringLiteral("sleep 0.3")));
        auto handle = open_process_wait_handle(child.pid());
        QVERIFY(handle);
        QVERIFY(!process_has_exited(&*handle));
        QVERIFY(child.wait(5000));
        QVERIFY(process_has_exited(&*handle));
        QVERIFY(process_has_exited(&*handle)); // repeatable
        // Reaped: the number no longer names a process.
        QVERIFY(!open_process_wait_handle(child.pid()));
    }

    void onlyOwnerEndInherited()
    {
        QTemporaryDir dir;
        // A descriptor the test holds without close-on-exec must not reach the child.
        const int leaky = ::open("/dev/null", O_RDONLY);
        QVERIFY(leaky >= 3);
        QVERIFY(leaky < 1024);
        // The shell lists its descriptors with builtins only: a pipeline
        // would also show the pipe ends the shell holds while building it.
        ChildProcess::Options options = shell(QStringLiteral(
            "n=0; fds=; while [ $n -lt 1024 ]; do [ -e /proc/$$/fd/$n ] && fds=\"$fds$n \"; n=$((n + 1)); done; "
            "printf '%s' \"$fds\" >&2; echo out; cat <&3 >/dev/null; echo eof >&2"));
        options.ownerPipe = true;
        options.workingDirectory = dir.path();
        options.stderrLog = dir.filePath(QStringLiteral("logs/document-picker-startup.log"));
        ChildProcess child(options);
        QCOMPARE(child.child_owner_fd(), 3);
        QTest::qWait(300); // a child without the owner pipe would have ended within this time
        QVERIFY(child.running()); // blocked on the owner pipe
        child.close_owner();
        QVERIFY(child.wait(5000));
        QCOMPARE(*child.exit_code(), 0);
        ::close(leaky);
        QFile log(options.stderrLog);
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(log.readAll());
        // 0-2 and 3 (owner) only; nothing written to standard output.
        QCOMPARE(text, QStringLiteral("0 1 2 3 eof\n"));
        // The log is appended to, not replaced.
        ChildProcess second(options);
        second.close_owner();
        QVERIFY(second.wait(5000));
        log.seek(0);
        QCOMPARE(QString::fromUtf8(log.readAll()).count(QStringLiteral("eof")), 2);
    }

    void ownerWriteEndNotInheritedByOthers()
    {
        ChildProcess::Options options = shell(QStringLiteral("cat <&3 >/dev/null"));
        options.ownerPipe = true;
        ChildProcess owner(options);
        // A second child started meanwhile must not hold the first one's write end.
        ChildProcess other(shell(QStringLiteral("sleep 5")));
        owner.close_owner();
        QVERIFY2(owner.wait(3000), "the owner pipe stayed open through another child");
        other.stop(500);
    }

    void stopEscalates()
    {
        // Ignores SIGTERM: stop() must kill it and reap it.
        QTemporaryDir dir;
        ChildProcess::Options options = shell(QStringLiteral("trap '' TERM; : > trapped; while :; do sleep 0.05; done"));
        options.workingDirectory = dir.path();
        ChildProcess child(options);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(dir.filePath(QStringLiteral("trapped"))), qo::test::kWaitDeadlineMs);
        QElapsedTimer timer;
        timer.start();
        child.stop(300);
        QVERIFY(timer.elapsed() < 3000);
        QVERIFY(!child.running());
        QVERIFY(child.killed_by_signal());
        QCOMPARE(*child.exit_code(), 128 + SIGKILL);
        QVERIFY(!hasZombieChildren());
    }

    // A window started as its own process: one that ends at once (a broken
    // settings file) is told apart from one that runs and one never started.
    void windowStart_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("outcome");
        QTest::newRow("ends with an error at once") << "/bin/sh" << QStringList{"-c", "echo broken >&2; exit 1"}
                                                    << int(platform::WindowStart::EndedAtStart);
        QTest::newRow("ends well at once") << "/bin/sh" << QStringList{"-c", "exit 0"}
                                           << int(platform::WindowStart::EndedAtStart);
        QTest::newRow("runs on") << "/bin/sleep" << QStringList{"60"} << int(platform::WindowStart::Running);
        QTest::newRow("no such program") << "/nonexistent/quillorbit" << QStringList{}
                                         << int(platform::WindowStart::FailedToStart);
    }
    void windowStart()
    {
        QFETCH(QString, program);
        QFETCH(QStringList, arguments);
        QFETCH(int, outcome);
        qint64 pid = 0;
        QCOMPARE(int(platform::start_window_process(program, arguments, 1500, &pid)), outcome);
        if (outcome == int(platform::WindowStart::Running)) {
            QVERIFY(pid > 0);
            test::sendSignal(pid, SIGKILL);
        }
    }

    void badProgramExits127()
    {
        ChildProcess::Options options;
        options.program = QStringLiteral("/nonexistent/quillorbit");
        ChildProcess child(options);
        QVERIFY(child.wait(3000));
        QCOMPARE(*child.exit_code(), 127);
    }

    void cyclesLeakNothing()
    {
        const int before = openDescriptorCount();
        for (int i = 0; i < 50; ++i) {
            ChildProcess::Options options = shell(QStringLiteral("cat <&3 >/dev/null"));
            options.ownerPipe = true;
            auto child = std::make_unique<ChildProcess>(options);
            if (i % 2)
                child->close_owner();
            child.reset(); // destructor: closes the owner end, stops, reaps
        }
        QCOMPARE(openDescriptorCount(), before);
        QVERIFY(!hasZombieChildren());
    }
};

QTEST_GUILESS_MAIN(TestResidentChild)
#include "test_resident_child.moc"
