// Multi-capture as the tray runs it: the real capture flow with a stand-in
// overlay that stays "open" until the test lets it return, hand-fired
// timers, recorded submissions, badges and notifications. Also the real
// one-shot timer thread and the badge launcher with the real badge child.
#include "core/capture/capture_flow.h"
#include "core/capture/capture_host.h"
#include "core/capture/multi_capture.h"
#include "platform/fake/fake_desktop.h"
#include "utils/settings_model.h"
#include "stand_in_overlay.h"
#include "temp_home.h"

#include <QDir>
#include <QFile>
#include <QThread>
#include <QtTest>

#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include <signal.h>

using namespace qo;
using namespace qo::capture;

namespace {

// Timers the test fires by hand; records what was armed.
class ManualTimers : public OneShotTimers {
public:
    // The period doubles as the lookup key: tests ask for a timer by its seconds, not by its id.
    struct Timer {
        double seconds;
        std::function<void()> fire;
    };
    // Only stores the callback; no time passes here. Ids count up from 1 and are not reused, so a
    // timer that was cancelled and armed again can be told from the old one by its id.
    Id start(double seconds, std::function<void()> fire) override
    {
        std::lock_guard lock(m_mutex);
        m_pending[m_next] = {seconds, std::move(fire)};
        return m_next++;
    }
    void cancel(Id id) override
    {
        std::lock_guard lock(m_mutex);
        // Erasing an id that has already fired or been cancelled does nothing, so cancelling twice
        // is harmless.
        m_pending.erase(id);
    }
    // The pending timers with this period.
    QList<Id> pending(double seconds)
    {
        std::lock_guard lock(m_mutex);
        QList<Id> ids;
        // Comparing doubles for equality works because start stores the period unchanged and the
        // tests ask with the same value.
        for (const auto& [id, timer] : m_pending)
            if (timer.seconds == seconds)
                ids << id;
        return ids;
    }
    // Runs the oldest pending timer with this period on the calling thread, so its effects are in
    // place on return. Returns false when there is none.
    bool fire(double seconds)
    {
        std::function<void()> callback;
        {
            std::lock_guard lock(m_mutex);
            for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
                if (it->second.seconds == seconds) {
                    // The entry is taken out before the callback runs, as with a real one-shot
                    // timer: the callback finds itself no longer pending.
                    callback = std::move(it->second.fire);
                    m_pending.erase(it);
                    break;
                }
            }
        }
        if (!callback)
            return false;
        // Called after the lock is released, because the callback may start or cancel timers and
        // the mutex cannot be taken twice by one thread.
        callback();
        return true;
    }

private:
    std::mutex m_mutex;
    std::map<Id, Timer> m_pending;
    Id m_next = 1;
};

using test::StandInOverlay;

// The flat colour is what tests read back from pixel (0, 0) to tell which capture reached the
// batch. The rectangle is independent of the 4x3 picture size.
CaptureAnswer imageAnswer(QRgb colour, CaptureRect rect = {10, 20, 110, 80})
{
    CaptureAnswer answer;
    QImage image(4, 3, QImage::Format_RGB32);
    image.fill(colour);
    answer.image = image;
    answer.rect = rect;
    return answer;
}

// What process was given for one request: the pictures in order and the capture setup.
struct Submission {
    QList<QImage> images;
    Json snapshot;
};

// Keeps the event loop running while it waits and returns as soon as the condition holds, or false
// after the timeout.
bool spin(const std::function<bool()>& done, int ms = 10000)
{
    return QTest::qWaitFor(done, ms);
}

} // namespace

class TestMultiCapture : public QObject {
    Q_OBJECT

    std::unique_ptr<platform::fake::FakeDesktop> m_desktop;
    // The mode keeps using these timers, so they must outlive m_mode; cleanup destroys the mode
    // and init replaces the timers later.
    std::unique_ptr<ManualTimers> m_timers;
    std::unique_ptr<StandInOverlay> m_overlay;
    std::unique_ptr<MultiCaptureMode> m_mode;
    // Guards the submissions, badges and threads, which capture threads also touch. The backend,
    // document and auto settings are outside it, so tests set them before the mode is toggled.
    std::mutex m_mutex;
    QList<Submission> m_submissions;
    QList<BadgeRequest> m_badges;
    // init sets toast; tests that check badgeStates switch to subprocess before making the mode.
    QString m_backend;
    std::optional<DocumentCollection> m_document;
    bool m_autoResolves = true;
    // Destroying a std::thread that is still joinable ends the program, so each thread put here
    // has to go through joinThreads.
    std::list<std::thread> m_threads;

    // Handed out by resolve_auto when the mode starts; batchIsSentAsOneRequest expects it back
    // unchanged with the submission.
    const Json m_snapshot = Json{{"key", "pinned"}, {"name", "고정 Auto"}, {"prompts", Json::object()}};

    // The test's side of what the mode and the capture road ask of the tray.
    class Host : public CaptureHost {
    public:
        explicit Host(TestMultiCapture& test) : t(test) {}

        CaptureAnswer capture_screen(const QString& name, const QString& key) override
        {
            // Blocks the calling capture thread until the test answers, which is how a capture
            // stays open for as long as a test needs.
            return t.m_overlay->capture(name, key);
        }
        bool start_thread(const QString&, std::function<void()> work) override
        {
            std::lock_guard lock(t.m_mutex);
            // The thread is kept rather than detached, so that cleanup can wait for it before the
            // objects it uses go away.
            t.m_threads.emplace_back(std::move(work));
            return true;
        }
        std::optional<platform::WindowSnapshot> remember_window(const QString&) override { return std::nullopt; }
        std::optional<platform::WindowSnapshot> last_window() override { return std::nullopt; }
        std::optional<DocumentCollection> document_collection() override { return t.m_document; }
        std::optional<Json> resolve_auto() override
        {
            if (!t.m_autoResolves)
                return std::nullopt;
            return t.m_snapshot;
        }
        bool process(const PipelineRun& run) override
        {
            QList<QImage> images;
            // The pictures are gathered before the lock is taken, which then covers just the
            // append. A run without a capture setup is recorded with a null one.
            for (const CapturedImage& image : run.images)
                images << image.pixels();
            std::lock_guard lock(t.m_mutex);
            t.m_submissions.append({images, run.capture_setup.value_or(Json())});
            return true;
        }
        QString badge_backend() override { return t.m_backend; }
        void show_badge(const BadgeRequest& request) override
        {
            std::lock_guard lock(t.m_mutex);
            t.m_badges.append(request);
        }
        // The notices show this text as Ctrl + Alt + Shift + M, as the expected messages below do.
        QString multi_toggle_hotkey() override { return QStringLiteral("ctrl+alt+shift+m"); }

    private:
        TestMultiCapture& t;
    };
    // Lives as long as the test object, so the pointer given to install_capture_host stays valid
    // until cleanup takes it back.
    Host m_host{*this};

    void makeMode(int timeoutSeconds = 300)
    {
        // The host is in place before the mode can be toggled, since toggling already asks it for
        // the document collection and the auto setup. The timeout becomes the period under which
        // tests look up the inactivity timer.
        install_capture_host(&m_host);
        m_mode = std::make_unique<MultiCaptureMode>(capture_state(), *m_timers, timeoutSeconds);
        install_multi_capture_mode(m_mode.get());
    }

    // A capture hotkey press while the mode runs.
    void press()
    {
        std::lock_guard lock(m_mutex);
        // Pressed on a separate thread, so the test stays free to answer the overlay that the
        // press opens.
        m_threads.emplace_back([] { on_hotkey_triggered(std::nullopt); });
    }

    // Threads are taken out one at a time until the list is empty, since a thread being joined may
    // itself start another. No capture may still be waiting for an answer, or the join would not
    // return.
    void joinThreads()
    {
        for (;;) {
            std::thread next;
            {
                std::lock_guard lock(m_mutex);
                if (m_threads.empty())
                    return;
                next = std::move(m_threads.front());
                m_threads.pop_front();
            }
            // Joined without m_mutex: the thread may need it to record a submission or start
            // another thread, and would otherwise wait for this one forever.
            next.join();
        }
    }

    QList<Submission> submissions()
    {
        std::lock_guard lock(m_mutex);
        return m_submissions;
    }
    QStringList badgeStates()
    {
        std::lock_guard lock(m_mutex);
        QStringList states;
        // One string per badge, state and count, such as add:1.
        for (const BadgeRequest& b : m_badges)
            states << b.state + QLatin1Char(':') + QString::number(b.count);
        return states;
    }
    QStringList notices()
    {
        QStringList lines;
        for (const auto& n : m_desktop->notifications->shown())
            lines << n.title + QStringLiteral(" / ") + n.message;
        return lines;
    }
    bool noticeShown(const QString& line)
    {
        // Compares the whole line, title and message. The limit is a generous 60 seconds, but the
        // wait ends once the notice is there.
        return spin([&] { return notices().contains(line); }, 60000);
    }
    int inFlight()
    {
        std::lock_guard lock(capture_state().buffer_lock);
        return capture_state().captures_in_flight;
    }
    bool active()
    {
        std::lock_guard lock(capture_state().buffer_lock);
        return capture_state().multi_mode_active;
    }
    int buffered()
    {
        std::lock_guard lock(capture_state().buffer_lock);
        return static_cast<int>(capture_state().capture_buffer.size());
    }

    // Mode on, the first capture open.
    void startMode()
    {
        toggle_multi_mode();
        QVERIFY(active());
        // The capture opens on another thread, so the test must wait before it can answer.
        QVERIFY(m_overlay->waitOpen(1));
    }

private Q_SLOTS:
    void init()
    {
        m_desktop = std::make_unique<platform::fake::FakeDesktop>();
        m_timers = std::make_unique<ManualTimers>();
        m_overlay = std::make_unique<StandInOverlay>();
        m_submissions.clear();
        m_badges.clear();
        m_backend = QStringLiteral("toast");
        m_document.reset();
        m_autoResolves = true;
        // The capture state belongs to the process and outlives each test, so a batch or slot left
        // by the previous test is wiped here.
        CaptureState& state = capture_state();
        std::lock_guard lock(state.buffer_lock);
        state.multi_mode_active = false;
        state.multi_end_pending = false;
        state.multi_auto_snapshot = Json();
        state.capture_buffer.clear();
        state.captures_in_flight = 0;
    }

    void cleanup()
    {
        // Release any overlay still waiting, then let every thread end.
        for (int i = 0; i < 4; ++i)
            m_overlay->answer(CaptureAnswer{});
        // Has to follow the empty answers above, as a thread still in the overlay could not be
        // joined, and to precede the next lines, as the threads use the mode and the host.
        joinThreads();
        m_mode.reset();
        install_capture_host(nullptr);
        m_desktop.reset();
    }

    // Two regions, toggle off: one submission with both, in order, and the pinned Auto.
    void batchIsSentAsOneRequest()
    {
        makeMode();
        startMode();
        QCOMPARE(m_timers->pending(300).size(), 1);
        QCOMPARE(m_overlay->calls(), QStringList{QStringLiteral("다중 캡처|multi")});
        m_overlay->answer(imageAnswer(qRgb(255, 0, 0)));
        // Waits for both the picture and the release of its slot, so the next press starts from a
        // settled state.
        QVERIFY(spin([&] { return buffered() == 1 && inFlight() == 0; }));
        QVERIFY(noticeShown(QStringLiteral("다중 캡처 / 1장 누적됨 — Ctrl + Alt + Shift + M 로 종료/전송")));
        press();
        QVERIFY(m_overlay->waitOpen(1));
        m_overlay->answer(imageAnswer(qRgb(0, 0, 255)));
        QVERIFY(spin([&] { return buffered() == 2 && inFlight() == 0; }));
        // Each buffered image re-armed the one inactivity timer.
        QCOMPARE(m_timers->pending(300).size(), 1);

        toggle_multi_mode();
        // With no capture open, the toggle ends the mode at once. Joining makes sure the
        // submission has been recorded before it is read.
        joinThreads();
        QVERIFY(!active());
        const QList<Submission> sent = submissions();
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent[0].images.size(), 2);
        QCOMPARE(sent[0].images[0].pixel(0, 0), qRgb(255, 0, 0));
        QCOMPARE(sent[0].images[1].pixel(0, 0), qRgb(0, 0, 255));
        QCOMPARE(sent[0].snapshot, m_snapshot);
        // Neither timer may survive the batch, or it could later act on a new one.
        QVERIFY(m_timers->pending(300).isEmpty());
        QVERIFY(m_timers->pending(MULTI_END_WATCHDOG_SECONDS).isEmpty());
    }

    // Toggle-off while an overlay is open: the end waits; the image that
    // comes back afterwards is in the sent batch; a second toggle restarts
    // the watchdog; a capture press meanwhile is refused.
    void endWaitsForOpenCaptures()
    {
        makeMode();
        startMode();
        toggle_multi_mode();
        // One capture is still open, so the mode stays on, nothing is sent, and the watchdog takes
        // the place of the inactivity timer.
        QVERIFY(active());
        QCOMPARE(submissions().size(), 0);
        QVERIFY(m_timers->pending(300).isEmpty());
        const QList<OneShotTimers::Id> first = m_timers->pending(MULTI_END_WATCHDOG_SECONDS);
        QCOMPARE(first.size(), 1);
        QVERIFY(noticeShown(QStringLiteral("다중 캡처 종료 대기 / 진행 중인 캡처가 끝나면 전송합니다.")));

        toggle_multi_mode();
        const QList<OneShotTimers::Id> second = m_timers->pending(MULTI_END_WATCHDOG_SECONDS);
        QCOMPARE(second.size(), 1);
        // Still one timer but with a different id: the old watchdog was cancelled and a new one
        // armed.
        QVERIFY(second != first);

        // Called on the test's own thread, unlike press, because a refused press returns without
        // opening an overlay.
        on_hotkey_triggered(std::nullopt);
        QVERIFY(noticeShown(QStringLiteral("다중 캡처 종료 중 / 종료 처리 중이라 이번 캡처는 시작하지 않았습니다.")));
        QCOMPARE(m_overlay->calls().size(), 1);

        m_overlay->answer(imageAnswer(qRgb(0, 255, 0)));
        // Giving back the last open slot completes the pending end, with no further toggle.
        QVERIFY(spin([&] { return submissions().size() == 1; }));
        joinThreads();
        QCOMPARE(submissions()[0].images.size(), 1);
        QCOMPARE(submissions()[0].images[0].pixel(0, 0), qRgb(0, 255, 0));
        QVERIFY(!active());
        QVERIFY(m_timers->pending(MULTI_END_WATCHDOG_SECONDS).isEmpty());
    }

    // A failed or cancelled capture gives its slot back too, so a pending end still runs.
    void cancelledCaptureReleasesItsSlot()
    {
        makeMode();
        startMode();
        toggle_multi_mode();
        // An empty answer stands for a cancelled capture: the slot is freed but no picture is
        // added, so the batch ends empty.
        m_overlay->answer(CaptureAnswer{});
        QVERIFY(spin([&] { return !active(); }));
        joinThreads();
        QCOMPARE(submissions().size(), 0);
        QVERIFY(noticeShown(QStringLiteral("다중 캡처 종료 / 캡처된 이미지가 없어 그대로 종료했습니다.")));
    }

    // The watchdog sends what is buffered; the overlay that returns later is
    // dropped with a notice, and its slot release changes nothing.
    void watchdogSendsWithoutTheLostCapture()
    {
        m_backend = QStringLiteral("subprocess");
        makeMode();
        startMode();
        m_overlay->answer(imageAnswer(qRgb(1, 2, 3)));
        QVERIFY(spin([&] { return buffered() == 1 && inFlight() == 0; }));
        press();
        QVERIFY(m_overlay->waitOpen(1));
        QVERIFY(spin([&] { return inFlight() == 1; }));
        toggle_multi_mode();
        // The callback runs inside fire, so the mode is already off on the next line. The
        // submission may come from another thread and is waited for.
        QVERIFY(m_timers->fire(MULTI_END_WATCHDOG_SECONDS));
        QVERIFY(!active());
        QVERIFY(spin([&] { return submissions().size() == 1; }));
        QCOMPARE(submissions()[0].images.size(), 1);
        // The count is back at 0 although the overlay is still open: ending by watchdog gives up
        // the lost slot.
        QCOMPARE(inFlight(), 0);

        m_overlay->answer(imageAnswer(qRgb(9, 9, 9)));
        QVERIFY(noticeShown(
            QStringLiteral("캡처 유실 / 다중 캡처가 이미 종료되어 방금 캡처는 버려졌습니다. 다시 캡처하세요.")));
        joinThreads();
        // The late return must not release the slot a second time, which would take the count to
        // -1.
        QCOMPARE(inFlight(), 0);
        QCOMPARE(submissions().size(), 1);
        // The dropped picture leaves no add:2, and the one sent batch counts 1.
        QCOMPARE(badgeStates(), (QStringList{"add:1", "send:1"}));
    }

    // Inactivity: the buffer is discarded, nothing is sent; the notice says the period as it is.
    void inactivityDiscardsTheBatch_data()
    {
        QTest::addColumn<int>("seconds");
        QTest::addColumn<QString>("notice");
        // The period is put into words: 300 s is 5 minutes, 90 s is 1 minute 30 seconds, and 45 s
        // stays in seconds. Each notice also counts the two discarded pictures.
        QTest::newRow("default") << 300 << "다중 캡처 만료 / 5분간 입력이 없어 다중 캡처 모드를 종료했습니다. (2장 폐기)";
        QTest::newRow("minutes and seconds") << 90 << "다중 캡처 만료 / 1분 30초간 입력이 없어 다중 캡처 모드를 종료했습니다. (2장 폐기)";
        QTest::newRow("under a minute") << 45 << "다중 캡처 만료 / 45초간 입력이 없어 다중 캡처 모드를 종료했습니다. (2장 폐기)";
    }
    void inactivityDiscardsTheBatch()
    {
        QFETCH(int, seconds);
        QFETCH(QString, notice);
        m_backend = QStringLiteral("subprocess");
        makeMode(seconds);
        startMode();
        m_overlay->answer(imageAnswer(qRgb(1, 1, 1)));
        QVERIFY(spin([&] { return buffered() == 1 && inFlight() == 0; }));
        press();
        QVERIFY(m_overlay->waitOpen(1));
        m_overlay->answer(imageAnswer(qRgb(2, 2, 2)));
        QVERIFY(spin([&] { return buffered() == 2 && inFlight() == 0; }));
        // Finds a timer only if the mode armed it with exactly the timeout given to makeMode.
        QVERIFY(m_timers->fire(seconds));
        QVERIFY(!active());
        QCOMPARE(buffered(), 0);
        QVERIFY(noticeShown(notice));
        QVERIFY(badgeStates().contains(QStringLiteral("cancel:2")));
        // A toggle afterwards starts a new batch rather than sending the old one.
        joinThreads();
        QCOMPARE(submissions().size(), 0);
    }

    void zeroTimeoutArmsNoTimer()
    {
        makeMode(0);
        startMode();
        // A timer armed with a period of 0 would expire at once, so its absence is checked as well
        // as that of the default one.
        QVERIFY(m_timers->pending(0).isEmpty());
        QVERIFY(m_timers->pending(300).isEmpty());
    }

    // An open document collection blocks the toggle with its badge and notice.
    void documentCollectionBlocksTheToggle_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("title");
        QTest::newRow("named") << "소견서" << "소견서 자료 수집 중";
        // A name of spaces alone counts as no name, and the title falls back to the general
        // wording.
        QTest::newRow("unnamed") << "  " << "문서 작성 자료 수집 중";
    }
    void documentCollectionBlocksTheToggle()
    {
        QFETCH(QString, name);
        QFETCH(QString, title);
        m_backend = QStringLiteral("subprocess");
        // The 3 comes back as the count in the badge below.
        m_document = DocumentCollection{3, name};
        makeMode();
        toggle_multi_mode();
        QVERIFY(!active());
        QVERIFY(noticeShown(title + QStringLiteral(" / C로 자료를 추가하거나 D로 작성·저장을 완료한 뒤 다중 캡처를 시작하세요.")));
        QCOMPARE(badgeStates(), QStringList{"document_add:3"});
        QVERIFY(m_overlay->calls().isEmpty());
    }

    void unresolvedAutoLeavesTheModeOff()
    {
        m_autoResolves = false;
        makeMode();
        toggle_multi_mode();
        QVERIFY(!active());
        QVERIFY(m_timers->pending(300).isEmpty());
        // Lets anything the toggle started finish before the overlay's calls are read.
        joinThreads();
        QVERIFY(m_overlay->calls().isEmpty());
    }

    // The tray menu's remove-last and clear-buffer; the mode stays on.
    void removeLastAndClear()
    {
        makeMode();
        startMode();
        m_overlay->answer(imageAnswer(qRgb(5, 5, 5)));
        QVERIFY(spin([&] { return buffered() == 1 && inFlight() == 0; }));
        press();
        QVERIFY(m_overlay->waitOpen(1));
        m_overlay->answer(imageAnswer(qRgb(6, 6, 6)));
        QVERIFY(spin([&] { return buffered() == 2 && inFlight() == 0; }));

        // Called directly on the test's thread, so the buffer can be checked at once: 2 pictures
        // become 1, and clearing then reports 1 discarded.
        m_mode->remove_last_capture();
        QCOMPARE(buffered(), 1);
        QVERIFY(noticeShown(QStringLiteral("다중 캡처 / 마지막 캡처 제거됨 (현재 1장)")));
        m_mode->clear_capture_buffer();
        QCOMPARE(buffered(), 0);
        QVERIFY(active());
        QVERIFY(noticeShown(QStringLiteral("다중 캡처 / 버퍼 비움 (1장 폐기) — 모드는 유지")));
        m_mode->remove_last_capture(); // nothing left: no change, no notice
        QCOMPARE(notices().count(QStringLiteral("다중 캡처 / 마지막 캡처 제거됨 (현재 0장)")), 0);
    }

    void badgeBackendSetting_data()
    {
        // Raw JSON text: the inner quotes make a string, a bare 3 is a number, and an empty value
        // leaves the key out of the config.
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QString>("backend");
        QTest::newRow("missing") << QByteArray() << "toast";
        QTest::newRow("subprocess, spaced and upper") << QByteArray("\"  SubProcess \"") << "subprocess";
        QTest::newRow("toast") << QByteArray("\"toast\"") << "toast";
        QTest::newRow("unknown") << QByteArray("\"window\"") << "toast";
        QTest::newRow("not text") << QByteArray("3") << "toast";
    }
    void badgeBackendSetting()
    {
        QFETCH(QByteArray, value);
        QFETCH(QString, backend);
        const Json config = value.isEmpty() ? Json::object() : Json{{"multi_badge_backend", json::parse(value)}};
        QCOMPARE(settings::parse(config).multi_badge_backend(), backend);
    }

    // The real timer thread: fires once, a cancelled timer never fires, and a
    // callback may arm another.
    void threadTimersFireAndCancel()
    {
        ThreadTimers timers(QStringLiteral("TestTimers"));
        // Atomic because the callbacks run on the timer thread while the test reads the counts.
        std::atomic<int> fired{0};
        std::atomic<int> chained{0};
        // Adds 100 rather than 1, so a cancelled timer that fired anyway would leave 101 and be
        // told apart from a double fire.
        const auto cancelled = timers.start(0.05, [&] { fired += 100; });
        timers.start(0.02, [&] {
            ++fired;
            timers.start(0.01, [&] { ++chained; });
        });
        timers.cancel(cancelled);
        // The chained timer is started after the first count, so once it has run, the first one
        // has too.
        QVERIFY(spin([&] { return chained.load() == 1; }, 60000));
        QTest::qWait(100); // a cancelled timer would have fired by now
        QCOMPARE(fired.load(), 1);
        timers.stop();
        // After stop a start is accepted but must not lead to a call, even with no delay.
        timers.start(0.0, [&] { ++fired; });
        QTest::qWait(50); // a timer started after stop would have fired by now
        QCOMPARE(fired.load(), 1);
    }

    // A timer cancelled while the thread waits for it: the thread wakes and
    // must not read the deadline of the entry that is gone (the sanitizer
    // build reports the read), and a later timer still fires.
    void threadTimersCancelWhileWaiting()
    {
        ThreadTimers timers(QStringLiteral("TestTimers"));
        std::atomic<int> fired{0};
        // Repeated 20 times because the outcome depends on how the two threads happen to
        // interleave.
        for (int i = 0; i < 20; ++i) {
            const auto far = timers.start(60.0, [&] { fired += 100; });
            QThread::msleep(2); // the thread is waiting for the far deadline
            timers.cancel(far);
        }
        // Shows that the thread survived the cancellations. The count must be exactly 1; a far
        // timer firing would add 100.
        timers.start(0.01, [&] { ++fired; });
        QVERIFY(spin([&] { return fired.load() == 1; }, 60000));
    }

    // The launcher with the real badge child: one badge at a time, every
    // launch in logs/badge.log.
    void badgeLauncherKeepsOneBadge()
    {
        test::TempHome home;
        const QString logs = home.path(QStringLiteral("logs"));
        BadgeLauncher launcher(logs, test::quillorbitExe());
        BadgeRequest first{QStringLiteral("add"), 2, CaptureRect{100, 100, 300, 200}, {}};
        launcher.show_async(first);
        // show_async returns before the child is running; the pid stays 0 until then.
        QVERIFY(spin([&] { return launcher.last_pid() != 0; }));
        const qint64 firstPid = launcher.last_pid();
        // No rectangle this time but a document name, which ends up in the log line.
        BadgeRequest second{QStringLiteral("document_add"), 1, std::nullopt, QStringLiteral("소견서")};
        launcher.show_async(second);
        QVERIFY(spin([&] { return launcher.last_pid() != firstPid; }));
        // The first badge was ended before the second started.
        QVERIFY(::kill(static_cast<pid_t>(firstPid), 0) != 0);
        launcher.shutdown();
        QVERIFY(::kill(static_cast<pid_t>(launcher.last_pid()), 0) != 0);

        const QString log = QString::fromUtf8(test::readFile(QDir(logs).filePath(QStringLiteral("badge.log"))));
        // The multiline option lets ^ and $ match at each line of the log. The document part may
        // be empty, so the first launch reads as "add 2 " with a trailing space.
        const QRegularExpression line(
            QStringLiteral("^\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\] launch state=(\\S+) count=(\\d+) document=(.*)$"),
            QRegularExpression::MultilineOption);
        QStringList launches;
        for (auto it = line.globalMatch(log); it.hasNext();) {
            const auto m = it.next();
            launches << m.captured(1) + QLatin1Char(' ') + m.captured(2) + QLatin1Char(' ') + m.captured(3);
        }
        QCOMPARE(launches, (QStringList{"add 2 ", "document_add 1 소견서"}));
    }
};

QTEST_MAIN(TestMultiCapture)
#include "test_multi_capture.moc"
