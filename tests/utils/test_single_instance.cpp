/*
 * Checks the lock that lets one instance run per data folder, and the PID file kept in the same
 * folder. The lock tests work on a temporary home with the real process control, except one that
 * installs a fake, marks the folder as held and later puts the real one back. The held lock, the
 * installed process control, the fake's set of held folders and the logger belong to the process,
 * not to a test. For that reason the lock is released and the logger shut down after each test.
 */
#include "platform/fake/fake_process_control.h"
#include "temp_home.h"
#include "base/errors.h"
#include "utils/logging.h"
#include "utils/storage_policy.h"
#include "utils/single_instance.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QtTest>

using namespace qo;

class TestSingleInstance : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init() { log::set_process_arguments({"test_single_instance", "--memory"}); }
    // QtTest runs this after a failed test too, and only once the test body has returned, so the
    // TempHome is already gone when a lock still held is released here.
    void cleanup()
    {
        instance::release_single_instance_lock();
        log::shutdown_logger();
    }

    void flockLockIsExclusiveAndReleased()
    {
        test::TempHome home;
        QVERIFY(!instance::single_instance_lock_held(home.baseDir())); // no lock file yet
        QVERIFY(instance::acquire_single_instance_lock(home.baseDir()));
        QVERIFY(QFileInfo::exists(QDir(home.baseDir()).filePath("quillorbit.lock")));
        QVERIFY(instance::single_instance_lock_owned());
        // flock locks belong to the open file: a second open, even here, is refused.
        QVERIFY(instance::single_instance_lock_held(home.baseDir()));
        // Asks the platform layer itself, so the refusal does not depend on what the instance
        // functions remember.
        QVERIFY(!platform::processControl().tryLockInstance(home.baseDir()));

        instance::release_single_instance_lock();
        instance::release_single_instance_lock(); // nothing held: nothing happens
        QVERIFY(!instance::single_instance_lock_owned());
        QVERIFY(!instance::single_instance_lock_held(home.baseDir()));
        // Taking the lock again shows that the release was complete. It stays held at the end, and
        // cleanup() lets it go.
        QVERIFY(instance::acquire_single_instance_lock(home.baseDir()));
    }

    void lockFileThatCannotBeOpenedFails()
    {
        test::TempHome home;
        // A folder cannot be opened as a lock file even by root, whom permission bits would not
        // stop. Such a failure has to throw and must not look like a running instance.
        QDir().mkpath(QDir(home.baseDir()).filePath("quillorbit.lock")); // a folder in the way
        QVERIFY_THROWS_EXCEPTION(OsError, instance::acquire_single_instance_lock(home.baseDir()));
        QVERIFY(!instance::single_instance_lock_held(home.baseDir()));
    }

    void secondTrayIsToldAlreadyRunning()
    {
        test::TempHome home;
        auto fake = std::make_unique<platform::fake::FakeProcessControl>();
        // Ownership moves into the installed control on the next line; this pointer is good only
        // until the real control is put back.
        auto* raw = fake.get();
        auto real = platform::installProcessControl(std::move(fake));
        platform::fake::FakeProcessControl::heldLocks().insert(home.baseDir()); // another tray holds it

        QStringList shown;
        // Title and text go into one list, so the comparison below would also notice a second
        // message.
        const bool acquired = instance::ensure_single_instance(
            [&](const QString& title, const QString& text) { shown << title << text; });
        QVERIFY(!acquired);
        QCOMPARE(shown, (QStringList{"Quillorbit - 이미 실행 중",
                                     "Quillorbit가 이미 실행 중입니다.\n\n시스템 트레이(메뉴 막대) 아이콘을 확인하세요."}));
        QCOMPARE(raw->lockRequests, QStringList{home.baseDir()});

        platform::fake::FakeProcessControl::heldLocks().clear();
        shown.clear();
        QVERIFY(instance::ensure_single_instance([&](const QString& t, const QString&) { shown << t; }));
        QVERIFY(shown.isEmpty());
        // Has to come before the real control returns, because the lock was taken through the fake
        // and its set must end up empty.
        instance::release_single_instance_lock();
        QVERIFY(platform::fake::FakeProcessControl::heldLocks().isEmpty());
        platform::installProcessControl(std::move(real));
    }

    void pidFileReplacedAndRemoved()
    {
        test::TempHome home;
        const QString path = QDir(home.baseDir()).filePath("quillorbit.pid");
        test::writeFile(path, "PID: 1\nStarted: long ago\nVersion: 0.0.1\ntrailing garbage");
        QVERIFY(instance::create_pid_file());
        QCOMPARE(instance::pid_file_path(), path);
        const QString text = QString::fromUtf8(test::readFile(path));
        // The pattern is anchored at both ends, so nothing of the old record may remain. The
        // version is spelled out in it and has to be changed together with the program's.
        QVERIFY2(QRegularExpression("^PID: " + QString::number(QCoreApplication::applicationPid()) +
                                    "\\nStarted: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\nVersion: 0\\.2\\.154\\n$")
                     .match(text)
                     .hasMatch(),
                 qPrintable(text));
        instance::cleanup_pid_file();
        QVERIFY(!QFileInfo::exists(path));
        instance::cleanup_pid_file(); // already gone: nothing happens
    }

    void pidFileFailureIsLoggedNotThrown()
    {
        test::TempHome home;
        // The PID path becomes a folder with something in it, which can be neither opened as a
        // file nor replaced by one.
        QDir().mkpath(QDir(home.baseDir()).filePath("quillorbit.pid/blocked"));
        const QString folder = home.path("records");
        QDir().mkpath(folder);
        test::writeFile(QDir(home.baseDir()).filePath("config.yaml"), "specimen_dir: \"" + folder.toUtf8() + "\"\n");
        log::set_content_permission(&storage::storage_allowed);
        log::setup_logger();
        QVERIFY(!instance::create_pid_file());
        // The log is read while the logger still runs, so the error line must have reached the
        // disk by the time create_pid_file() returns.
        const QString errors = QString::fromUtf8(test::readFile(QDir(home.baseDir()).filePath("logs/error.log")));
        QVERIFY2(errors.contains("ERROR - [single_instance.cpp:") && errors.contains("- Failed to create PID file: "),
                 qPrintable(errors));
    }
};

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "test_single_instance.moc"
