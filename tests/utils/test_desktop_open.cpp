// The desktop's opener as its callers wait on it: a stand-in xdg-open on
// PATH (a real child process) that ends well or with a failure status and
// leaves a mark that it ran.
#include "temp_home.h"
#include "utils/desktop_open.h"
#include "wait_deadline.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include <future>
#include <optional>
#include <thread>

using namespace qo;

class TestDesktopOpen : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;
    QByteArray m_oldPath;

    QString mark() const { return m_home->path(QStringLiteral("opened")); }

    // An opener that marks that it ran and ends with `status`.
    void installOpener(int status)
    {
        const QString bin = m_home->path(QStringLiteral("bin"));
        test::writeFile(bin + QStringLiteral("/xdg-open"),
                        QStringLiteral("#!/bin/sh\necho \"$1\" >> '%1'\nexit %2\n").arg(mark()).arg(status).toUtf8());
        QVERIFY(QFile::setPermissions(bin + QStringLiteral("/xdg-open"),
                                      QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        qputenv("PATH", bin.toLocal8Bit() + ':' + m_oldPath);
    }

private Q_SLOTS:
    void init()
    {
        m_home = std::make_unique<test::TempHome>();
        m_oldPath = qgetenv("PATH");
    }
    void cleanup()
    {
        qputenv("PATH", m_oldPath);
        m_home.reset();
    }

    // From a worker, the caller learns what the opener said while the main
    // thread's loop goes on.
    void workerWaitsForTheOpener_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("opened");
        QTest::newRow("opened") << 0 << true;
        QTest::newRow("opener failed") << 4 << false;
    }
    void workerWaitsForTheOpener()
    {
        QFETCH(int, status);
        QFETCH(bool, opened);
        installOpener(status);
        std::promise<bool> result;
        std::future<bool> answer = result.get_future();
        std::thread worker([&] {
            result.set_value(desktop_open::open_and_wait(QStringLiteral("https://example.invalid/page"),
                                                         QStringLiteral("test page"), 60000)
                             == desktop_open::Opening::Opened);
        });
        QVERIFY(QTest::qWaitFor([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                                60000));
        worker.join();
        QCOMPARE(answer.get(), opened);
        QCOMPARE(test::readFile(mark()), QByteArray("https://example.invalid/page\n"));
    }

    // On the main thread nothing is awaited and no loop runs inside the
    // caller: an event already waiting is not served during the call, the
    // opening is pending, and the opener's answer comes later on the loop.
    void mainThreadDoesNotRunTheLoop_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("opened");
        QTest::newRow("opened") << 0 << true;
        QTest::newRow("opener failed") << 4 << false;
    }
    void mainThreadDoesNotRunTheLoop()
    {
        QFETCH(int, status);
        QFETCH(bool, opened);
        installOpener(status);
        bool served = false;
        std::optional<bool> late;
        QMetaObject::invokeMethod(QCoreApplication::instance(), [&served] { served = true; }, Qt::QueuedConnection);
        QCOMPARE(desktop_open::open_and_wait(QStringLiteral("https://example.invalid/page"), QStringLiteral("test page"),
                                             3000, [&late](bool ok) { late = ok; }),
                 desktop_open::Opening::Pending);
        QVERIFY(!served);
        QTRY_VERIFY_WITH_TIMEOUT(served, qo::test::kWaitDeadlineMs);
        QTRY_VERIFY_WITH_TIMEOUT(late.has_value(), 60000);
        QCOMPARE(*late, opened);
        QCOMPARE(test::readFile(mark()), QByteArray("https://example.invalid/page\n"));
    }
};

QTEST_GUILESS_MAIN(TestDesktopOpen)
#include "test_desktop_open.moc"
