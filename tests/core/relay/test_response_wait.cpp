// Provider time limits and the delay notice.
#include "core/relay/response_wait.h"
#include "base/errors.h"
#include "wait_deadline.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QThread>
#include <QtTest>

#include <atomic>

using namespace qo;
using namespace qo::relay;

// Checks how provider_timeout() turns settings and an image count into seconds, and when
// DelayNotice runs its callback. The timeout rows go from JSON through settings::parse() to a
// limit or an InvalidValueError. The notice tests let real time pass and then ask finish() whether
// the delay was reached. A last test covers the notification tag derived from a request id.
class TestResponseWait : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void providerTimeout_data()
    {
        QTest::addColumn<QByteArray>("config");
        QTest::addColumn<int>("images");
        QTest::addColumn<int>("expected"); // -1: "Invalid API timeout"
        QTest::newRow("default") << QByteArray("{}") << 1 << 120;
        // An "api" value that is not a mapping counts as absent, so the limit starts from the
        // default 120, and three images bring it to the ceiling of 180.
        QTest::newRow("no api mapping, three images") << QByteArray(R"({"api": "x"})") << 3 << 180;
        // The second image adds 60 seconds: 150 + 60 = 210 is cut to 180, while 30 + 60 = 90 in
        // the next row stays under the ceiling.
        QTest::newRow("two images capped") << QByteArray(R"({"api": {"timeout_seconds": 150}})") << 2 << 180;
        QTest::newRow("two images") << QByteArray(R"({"api": {"timeout_seconds": 30}})") << 2 << 90;
        QTest::newRow("fraction cut") << QByteArray(R"({"api": {"timeout_seconds": 90.9}})") << 1 << 90;
        QTest::newRow("digits text") << QByteArray(R"({"api": {"timeout_seconds": " 45 "}})") << 1 << 45;
        QTest::newRow("zero images") << QByteArray(R"({"api": {"timeout_seconds": 45}})") << 0 << 45;
        QTest::newRow("zero") << QByteArray(R"({"api": {"timeout_seconds": 0}})") << 1 << -1;
        QTest::newRow("negative") << QByteArray(R"({"api": {"timeout_seconds": -5}})") << 1 << -1;
        QTest::newRow("boolean") << QByteArray(R"({"api": {"timeout_seconds": true}})") << 1 << -1;
        QTest::newRow("fraction below one") << QByteArray(R"({"api": {"timeout_seconds": 0.5}})") << 1 << -1;
        QTest::newRow("text") << QByteArray(R"({"api": {"timeout_seconds": "soon"}})") << 1 << -1;
        // Text has to be whole digits, although a real number is cut: "90.5" is refused where 90.9
        // gives 90.
        QTest::newRow("decimal text") << QByteArray(R"({"api": {"timeout_seconds": "90.5"}})") << 1 << -1;
        // A null that is present is refused, unlike the missing key in the first row, which gives
        // 120.
        QTest::newRow("null") << QByteArray(R"({"api": {"timeout_seconds": null}})") << 1 << -1;
        QTest::newRow("list") << QByteArray(R"({"api": {"timeout_seconds": [1]}})") << 1 << -1;
    }
    void providerTimeout()
    {
        QFETCH(QByteArray, config);
        QFETCH(int, images);
        QFETCH(int, expected);
        const Json c = Json::parse(config.toStdString());
        if (expected < 0) {
            try {
                provider_timeout(settings::parse(c), images);
                QFAIL("accepted");
            } catch (const InvalidValueError& e) {
                QCOMPARE(e.message(), QString("Invalid API timeout"));
            }
        } else {
            QCOMPARE(provider_timeout(settings::parse(c), images), expected);
        }
    }

    // The third argument takes the place of the default 120 when the settings name no timeout.
    void callerDefault() { QCOMPARE(provider_timeout(settings::Settings(), 1, 60), 60); }

    void firesOnceAfterTheDelay()
    {
        std::atomic<int> shown{0};
        DelayNotice notice([&] { ++shown; }, 0.2);
        notice.start();
        QTRY_COMPARE_WITH_TIMEOUT(shown.load(), 1, qo::test::kWaitDeadlineMs);
        QVERIFY(notice.delayed());
        QVERIFY(notice.finish());
        QVERIFY(notice.finish()); // stays true
        QCOMPARE(shown.load(), 1);
    }

    void earlyAnswerShowsNothing()
    {
        std::atomic<int> shown{0};
        // Three seconds leave a wide margin over the 50 ms sleep, so finish() still comes early on
        // a slow machine.
        DelayNotice notice([&] { ++shown; }, 3);
        notice.start();
        QThread::msleep(50); // time passing under test
        QVERIFY(!notice.finish());
        QThread::msleep(100); // time passing under test
        QCOMPARE(shown.load(), 0);
        QVERIFY(!notice.delayed());
    }

    void lateTimerStillCountsAsDelayed()
    {
        // The wait is measured from when the notice was made, even if the
        // timer never got to fire.
        std::atomic<int> shown{0};
        DelayNotice notice([&] { ++shown; }, 0.1);
        QThread::msleep(150); // time passing under test
        // start() was never called, so the answer rests on the clock alone: 150 ms have passed
        // against a limit of 100. The count below shows that finish() does not run the callback
        // late.
        QVERIFY(notice.finish());
        QCOMPARE(shown.load(), 0);
    }

    void failingNotifyStillDelayed()
    {
        DelayNotice notice([] { throw std::runtime_error("toast failed"); }, 0.05);
        notice.start();
        QTRY_VERIFY_WITH_TIMEOUT(notice.delayed(), qo::test::kWaitDeadlineMs);
        QVERIFY(notice.finish());
    }

    void finishWaitsForShowing()
    {
        std::atomic<bool> inside{false};
        std::atomic<bool> done{false};
        DelayNotice notice(
            [&] {
                inside = true;
                QThread::msleep(300); // a slow notice callback, the delay under test
                done = true;
            },
            0.01);
        notice.start();
        // Waiting until the callback has begun makes finish() land inside its 300 ms sleep. done
        // can then be true below only if finish() waited for the callback to end.
        QTRY_VERIFY_WITH_TIMEOUT(inside.load(), qo::test::kWaitDeadlineMs);
        QVERIFY(notice.finish());
        QVERIFY(done.load());
    }

    void destroyedUnfinishedNeverFires()
    {
        std::atomic<int> shown{0};
        {
            // The inner block destroys the notice well before its 200 ms are up. shown lives
            // outside the block because the callback holds a reference to it.
            DelayNotice notice([&] { ++shown; }, 0.2);
            notice.start();
        }
        QThread::msleep(300); // past the notice's time: it must not fire
        QCOMPARE(shown.load(), 0);
    }

    void notificationTag()
    {
        const QString id = "0f8fad5b-d9cb-469f-a165-70867728950e";
        const auto tag = request_notification_tag(id);
        QVERIFY(tag.has_value());
        // The tag is the first 16 hex digits, or 8 bytes, of the SHA-256 of the id, so the same id
        // gives the same tag.
        QCOMPARE(tag->tag, QString::fromLatin1(QCryptographicHash::hash(id.toUtf8(), QCryptographicHash::Sha256).toHex().left(16)));
        QCOMPARE(tag->group, QString("QuillorbitCapture"));
        QVERIFY(!request_notification_tag({}).has_value());

        // A local type with just these two members is enough for tag_request_notification(). The
        // old values show that an empty id leaves them alone.
        struct Toast {
            QString tag = "old";
            QString group = "old";
        } toast;
        tag_request_notification(toast, {});
        QCOMPARE(toast.tag, QString("old"));
        tag_request_notification(toast, id);
        QCOMPARE(toast.tag, tag->tag);
    }
};

QTEST_GUILESS_MAIN(TestResponseWait)
#include "test_response_wait.moc"
