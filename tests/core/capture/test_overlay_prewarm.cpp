// The prewarmed overlay pool against stand-in children (small shell scripts
// that misbehave in each way a real child could), and the real prewarmed
// overlay child's checks of the request it is sent.
#include "core/capture/overlay_prewarm.h"
#include "core/capture/capture_screen_area.h"
#include "core/child_io/memory_transport.h"
#include "send_signal.h"
#include "temp_home.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QtTest>

#include <atomic>
#include <signal.h>

using namespace qo;
using namespace qo::capture;

namespace {

const char* kReady = R"(printf '{"protocol":1,"event":"ready"}\n'; )";
const char* kAccept = R"(read line; printf '%s\n' "$line" > "$DIR/request"; printf '{"protocol":1,"event":"accepted"}\n'; )";

bool spin(const std::function<bool()>& done, int ms = 10000)
{
    return QTest::qWaitFor(done, ms);
}

QImage smallImage()
{
    QImage image(5, 4, QImage::Format_RGB32);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x)
            image.setPixel(x, y, qRgb(x * 40, y * 60, 200));
    return image;
}

QByteArray resultLine(const char* status, bool withImage, const char* error = nullptr)
{
    Json line = Json::object();
    line["protocol"] = 1;
    line["event"] = "result";
    line["status"] = status;
    line["image"] = withImage ? Json(child_io::encode_image(smallImage()).toStdString()) : Json(nullptr);
    line["error"] = error ? Json(error) : Json(nullptr);
    line["rect"] = withImage ? Json::array({3, 4, 8, 8}) : Json(nullptr);
    return json::dumpsBytes(line, json::DumpOptions{false});
}

// The pid file exists a moment before the shell has written to it; a child
// ended in that moment leaves it empty.
bool pidWritten(const QString& pidFile)
{
    return !test::readFile(pidFile).trimmed().isEmpty();
}

bool processGone(const QString& pidFile)
{
    const qint64 pid = test::readFile(pidFile).trimmed().toLongLong();
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0;
}

} // namespace

class TestOverlayPrewarm : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;
    std::atomic<int> m_cold{0};

    QString dir() const { return m_home->path(QStringLiteral("child")); }

    // A stand-in child: records its pid (and each start with its time in ns), then runs `body`.
    OverlayCommand standIn(const QByteArray& body)
    {
        QDir().mkpath(dir());
        const QString script =
            QStringLiteral("DIR='%1'; echo $$ > \"$DIR/pid\"; echo \"$$ $(date +%s%N)\" >> \"$DIR/starts\"; ").arg(dir()) +
            QString::fromUtf8(body);
        return {QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script, QStringLiteral("stand-in")}};
    }

    OverlayPrewarmPool::ColdCapture cold()
    {
        return [this](const QString&, const QString&) {
            ++m_cold;
            CaptureAnswer answer;
            answer.error = QStringLiteral("cold");
            return answer;
        };
    }

    // (pid, time in ms) of every child started so far.
    QList<std::pair<qint64, qint64>> starts() const
    {
        QList<std::pair<qint64, qint64>> list;
        for (const QByteArray& line : test::readFile(dir() + QStringLiteral("/starts")).split('\n')) {
            const QList<QByteArray> fields = line.split(' ');
            if (fields.size() == 2)
                list.append({fields[0].toLongLong(), fields[1].toLongLong() / 1000000});
        }
        return list;
    }

    static PrewarmTimings quick()
    {
        return {.ready_seconds = 1.0, .accept_seconds = 0.5, .event_seconds = 1.0, .ready_limit_seconds = 1.5,
                .retry_seconds = 0.2, .retries = 0};
    }

private Q_SLOTS:
    void init()
    {
        m_home = std::make_unique<test::TempHome>();
        m_cold = 0;
    }
    void cleanup()
    {
        const qint64 helper = test::readFile(dir() + QStringLiteral("/helper")).trimmed().toLongLong();
        if (helper > 0)
            test::sendSignal(helper, SIGKILL);
        m_home.reset();
    }

    // Children that never become usable: the capture goes cold, the child is
    // ended, and nothing is left running.
    void unusableChildGoesCold_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("publishes"); // it does say ready
        QTest::newRow("never ready") << QByteArray("exec sleep 30") << false;
        QTest::newRow("dies before ready") << QByteArray("exit 3") << false;
        QTest::newRow("garbage before ready") << QByteArray("echo garbage; exec sleep 30") << false;
        QTest::newRow("error event before ready")
            << QByteArray(R"(printf '{"protocol":1,"event":"error","detail":"no display"}\n'; exec sleep 30)") << false;
        QTest::newRow("dies after ready, before checkout") << QByteArray(kReady) + "exit 0" << true;
        QTest::newRow("never accepts") << QByteArray(kReady) + "read line; exec sleep 30" << true;
        QTest::newRow("refuses the request")
            << QByteArray(kReady) + R"(read line; printf '{"protocol":1,"event":"error","detail":"Unsupported action"}\n'; exit 2)"
            << true;
        QTest::newRow("garbage instead of accepted") << QByteArray(kReady) + "read line; echo '{not json'; exec sleep 30"
                                                     << true;
    }
    void unusableChildGoesCold()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, publishes);
        OverlayPrewarmPool pool(standIn(body), quick());
        pool.start_capture_overlay_prewarm();
        const QString pidFile = dir() + QStringLiteral("/pid");
        QVERIFY(spin([&] { return pidWritten(pidFile); }));
        if (publishes) {
            QVERIFY(pool.wait_until_ready(5000));
        } else {
            // The failed build ends the child and publishes nothing.
            QVERIFY(spin([&] { return processGone(pidFile); }));
            QVERIFY(!pool.has_ready_worker());
        }
        QElapsedTimer clock;
        clock.start();
        const CaptureAnswer answer = pool.capture_screen_area_with_prewarm(QStringLiteral("다중 캡처"),
                                                                           QStringLiteral("multi"), cold());
        QCOMPARE(m_cold.load(), 1);
        QCOMPARE(answer.error, std::optional<QString>(QStringLiteral("cold")));
        // Not accepted within the limit → cold soon after (no user waits 5 s for nothing).
        QVERIFY2(clock.elapsed() < 4000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(pool.active_count(), 0);
        pool.shutdown_capture_overlay_prewarm();
        QVERIFY(spin([&] { return processGone(pidFile); }));
    }

    // After "accepted" the child's result is the answer; nothing goes cold.
    void acceptedChildAnswers_data()
    {
        QTest::addColumn<QByteArray>("after");
        QTest::addColumn<bool>("image");
        QTest::addColumn<QString>("error"); // "-" for none
        QTest::newRow("ok") << "printf '%s\\n' '" + resultLine("ok", true) + "'; exit 0" << true << "-";
        QTest::newRow("cancel") << "printf '%s\\n' '" + resultLine("cancel", false) + "'; exit 0" << false << "-";
        QTest::newRow("error result") << "printf '%s\\n' '" + resultLine("error", false, "Capture failed") + "'; exit 1"
                                      << false << "Capture failed";
        QTest::newRow("ok but failed exit") << "printf '%s\\n' '" + resultLine("ok", true) + "'; exit 1" << false
                                            << "Capture failed";
        QTest::newRow("exits without result") << QByteArray("exit 0") << false << "Capture process failed";
        QTest::newRow("garbage result") << QByteArray("echo 'not json'; exit 0") << false << "Capture process failed";
        QTest::newRow("killed while selecting") << QByteArray("kill -9 $$") << false << "Capture process failed";
        // Something the child started keeps its output open after it ended.
        const QByteArray helper = R"(sleep 600 & echo $! > "$DIR/helper"; )";
        QTest::newRow("ok, a helper holds the output") << helper + "printf '%s\\n' '" + resultLine("ok", true) + "'; exit 0"
                                                      << true << "-";
        QTest::newRow("killed, a helper holds the output") << helper + "kill -9 $$" << false << "Capture process failed";
        QTest::newRow("answers but never ends") << "printf '%s\\n' '" + resultLine("ok", true) + "'; exec sleep 600"
                                                << false << "Capture failed";
    }
    void acceptedChildAnswers()
    {
        QFETCH(QByteArray, after);
        QFETCH(bool, image);
        QFETCH(QString, error);
        OverlayPrewarmPool pool(standIn(QByteArray(kReady) + kAccept + after), quick());
        pool.start_capture_overlay_prewarm();
        QVERIFY(pool.wait_until_ready(5000));
        // Work queued for the selection runs once, after the child took the request.
        int ran = 0;
        bool afterRequest = false;
        const WhileSelecting whileSelecting([&] {
            ++ran;
            afterRequest = QFile::exists(dir() + QStringLiteral("/request"));
        });
        const CaptureAnswer answer =
            pool.capture_screen_area_with_prewarm(QStringLiteral("다중 캡처"), QStringLiteral("multi"), cold());
        QCOMPARE(ran, 1);
        QVERIFY(afterRequest);
        QCOMPARE(m_cold.load(), 0);
        QCOMPARE(answer.hasImage(), image);
        if (image) {
            QCOMPARE(answer.image.pixels().convertToFormat(QImage::Format_RGB32), smallImage());
            QCOMPARE(answer.rect, std::optional<CaptureRect>(CaptureRect{3, 4, 8, 8}));
        }
        QCOMPARE(answer.error.value_or(QStringLiteral("-")), error);
        // The request the child was sent: one line, protocol 1, the mode, memory on.
        const auto request = json::tryParse(test::readFile(dir() + QStringLiteral("/request")));
        QVERIFY(request);
        QCOMPARE(*request, (Json{{"protocol", 1}, {"action", "show"}, {"memory", true}, {"name", "다중 캡처"},
                                 {"key", "multi"}}));
        QCOMPARE(pool.active_count(), 0);
        // The checkout started the next child at once.
        QVERIFY(pool.wait_until_ready(5000));
    }

    // A child slower to come up than usual (a busy machine) is waited for and
    // used: the capture is warm and no second child was started.
    void lateChildIsUsed()
    {
        PrewarmTimings timings = quick();
        timings.ready_seconds = 0.3;
        timings.ready_limit_seconds = 60.0;
        timings.retries = 3;
        OverlayPrewarmPool pool(standIn(QByteArray("sleep 1.5; ") + kReady + kAccept + "printf '%s\\n' '" +
                                        resultLine("ok", true) + "'; exit 0"),
                                timings);
        pool.start_capture_overlay_prewarm();
        QVERIFY(pool.wait_until_ready(60000));
        QCOMPARE(starts().size(), 1);
        const CaptureAnswer answer = pool.capture_screen_area_with_prewarm({}, {}, cold());
        QCOMPARE(m_cold.load(), 0);
        QVERIFY(answer.hasImage());
    }

    // A build that fails is tried again after a growing pause, a bounded number
    // of times, one child at a time; each failed child is ended.
    void failedBuildIsRetried_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("retries");
        QTest::addColumn<int>("expectedStarts");
        QTest::addColumn<bool>("readyAtLast");
        const QByteArray failTwice = R"sh([ "$(wc -l < "$DIR/starts")" -le 2 ] && exit 3; )sh";
        QTest::newRow("fails twice, then ready")
            << failTwice + kReady + kAccept + "printf '%s\\n' '" + resultLine("cancel", false) + "'" << 3 << 3 << true;
        QTest::newRow("dies every time") << QByteArray("exit 3") << 2 << 3 << false;
        QTest::newRow("never ready") << QByteArray("exec sleep 30") << 2 << 3 << false;
        QTest::newRow("error event every time")
            << QByteArray(R"(printf '{"protocol":1,"event":"error","detail":"no display"}\n'; exec sleep 30)") << 2 << 3
            << false;
    }
    void failedBuildIsRetried()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, retries);
        QFETCH(int, expectedStarts);
        QFETCH(bool, readyAtLast);
        PrewarmTimings timings = quick();
        // Long enough for a shell to record its start on a busy machine.
        timings.ready_seconds = 0.5;
        timings.ready_limit_seconds = 3.0;
        timings.retries = retries;
        OverlayPrewarmPool pool(standIn(body), timings);
        pool.start_capture_overlay_prewarm();
        QVERIFY(spin([&] { return starts().size() >= expectedStarts; }, 60000));
        if (readyAtLast) {
            QVERIFY(pool.wait_until_ready(10000));
        } else {
            QVERIFY(spin([&] { return processGone(dir() + QStringLiteral("/pid")); }));
            // deliberate: a further start would come within the next pause (0.8 s)
            QTest::qWait(1500);
            QVERIFY(!pool.has_ready_worker());
        }
        const auto started = starts();
        QCOMPARE(started.size(), expectedStarts);
        // Never two at once: every child but the last is gone, and the pauses grow.
        for (qsizetype i = 0; i + 1 < started.size(); ++i) {
            QVERIFY(::kill(static_cast<pid_t>(started[i].first), 0) != 0);
            const qint64 gap = started[i + 1].second - started[i].second;
            QVERIFY2(gap >= 200 * (1 << i), qPrintable(QStringLiteral("pause %1: %2 ms").arg(i).arg(gap)));
        }
        // Given up: the next capture goes cold and asks for a new child.
        pool.capture_screen_area_with_prewarm({}, {}, cold());
        QCOMPARE(m_cold.load(), readyAtLast ? 0 : 1);
        QVERIFY(spin([&] { return starts().size() > expectedStarts; }));
        pool.shutdown_capture_overlay_prewarm();
        QVERIFY(spin([&] { return processGone(dir() + QStringLiteral("/pid")); }));
    }

    // Shutdown while a failed build waits to be tried again ends the wait at once.
    void shutdownDuringRetryPause()
    {
        PrewarmTimings timings = quick();
        timings.retry_seconds = 60.0;
        timings.retries = 3;
        OverlayPrewarmPool pool(standIn("exit 3"), timings);
        pool.start_capture_overlay_prewarm();
        QVERIFY(spin([&] { return processGone(dir() + QStringLiteral("/pid")); }));
        QElapsedTimer clock;
        clock.start();
        pool.shutdown_capture_overlay_prewarm();
        QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(starts().size(), 1);
    }

    // Two captures within one build time: the second finds no ready child and goes cold.
    void secondCaptureDuringRebuildGoesCold()
    {
        OverlayPrewarmPool pool(standIn(QByteArray("sleep 0.5; ") + kReady + kAccept +
                                        "printf '%s\\n' '" + resultLine("cancel", false) + "'"),
                                quick());
        pool.start_capture_overlay_prewarm();
        QVERIFY(pool.wait_until_ready(5000));
        pool.capture_screen_area_with_prewarm({}, {}, cold());
        QCOMPARE(m_cold.load(), 0);
        pool.capture_screen_area_with_prewarm({}, {}, cold());
        QCOMPARE(m_cold.load(), 1);
    }

    // Shutdown while a child is being built ends it at once; nothing is
    // published afterwards until the pool is started again.
    void shutdownDuringBuild()
    {
        OverlayPrewarmPool pool(standIn("exec sleep 30"), PrewarmTimings{20.0, 1.5, 5.0});
        pool.start_capture_overlay_prewarm();
        const QString pidFile = dir() + QStringLiteral("/pid");
        QVERIFY(spin([&] { return pidWritten(pidFile); }));
        QElapsedTimer clock;
        clock.start();
        pool.shutdown_capture_overlay_prewarm();
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(processGone(pidFile));
        QVERIFY(!pool.has_ready_worker());
        pool.shutdown_capture_overlay_prewarm(); // a second call does nothing more
        // After shutdown a capture goes cold and starts no child.
        QFile::remove(pidFile);
        pool.capture_screen_area_with_prewarm({}, {}, cold());
        QCOMPARE(m_cold.load(), 1);
        QTest::qWait(300); // a child that should not start would have written its pid by now
        QVERIFY(!QFile::exists(pidFile));
    }

    void shutdownEndsTheReadyChild()
    {
        OverlayPrewarmPool pool(standIn(QByteArray(kReady) + "exec sleep 30"), quick());
        pool.start_capture_overlay_prewarm();
        QVERIFY(pool.wait_until_ready(5000));
        const QString pidFile = dir() + QStringLiteral("/pid");
        QVERIFY(!processGone(pidFile));
        pool.shutdown_capture_overlay_prewarm();
        QVERIFY(processGone(pidFile));
        pool.start_capture_overlay_prewarm();
        QVERIFY(pool.wait_until_ready(5000));
    }

    // The real prewarmed overlay child checks what it is sent.
    void realChildChecksTheRequest_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QString>("detail"); // empty: no event after ready
        QTest::addColumn<int>("exitCode");
        QTest::newRow("input closed") << QByteArray() << QString() << 0;
        QTest::newRow("not json") << QByteArray("{show\n") << "Invalid JSON: " << 2;
        QTest::newRow("not an object") << QByteArray("[1]\n") << "Request must be a JSON object" << 2;
        QTest::newRow("protocol 2") << QByteArray(R"({"protocol":2,"action":"show","memory":true})" "\n")
                                    << "Unsupported protocol version" << 2;
        QTest::newRow("other action") << QByteArray(R"({"protocol":1,"action":"hide","memory":true})" "\n")
                                      << "Unsupported action" << 2;
        QTest::newRow("file mode without output") << QByteArray(R"({"protocol":1,"action":"show","memory":false})" "\n")
                                                  << "Missing output" << 2;
        QTest::newRow("file mode without status")
            << QByteArray(R"({"protocol":1,"action":"show","memory":false,"output":"a.png"})" "\n") << "Missing status"
            << 2;
    }
    void realChildChecksTheRequest()
    {
        QFETCH(QByteArray, request);
        QFETCH(QString, detail);
        QFETCH(int, exitCode);
        QProcess child;
        child.start(test::quillorbitExe(), {QStringLiteral("--internal-capture-overlay"), QStringLiteral("--prewarm")});
        QVERIFY(child.waitForStarted(10000));
        QVERIFY(spin([&] { return child.canReadLine() || child.waitForReadyRead(50); }, 30000));
        QCOMPARE(json::parse(child.readLine()), (Json{{"protocol", 1}, {"event", "ready"}}));
        child.write(request);
        child.closeWriteChannel();
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(child.exitCode(), exitCode);
        const QByteArray rest = child.readAllStandardOutput();
        if (detail.isEmpty()) {
            QCOMPARE(rest, QByteArray());
            return;
        }
        const Json event = json::parse(rest);
        QCOMPARE(event["event"], Json("error"));
        QCOMPARE(event["protocol"], Json(1));
        QVERIFY2(QString::fromStdString(event["detail"].get<std::string>()).startsWith(detail), rest.constData());
    }
};

QTEST_MAIN(TestOverlayPrewarm)
#include "test_overlay_prewarm.moc"
