// The microphone check: recording and playback through ALSA file devices
// (HOME/.asoundrc) and, for the failures a real device cannot be told to
// produce, the scripted backend; its window offscreen.
#include "alsa_test_devices.h"
#include "core/dictation/microphone_test.h"
#include "core/dictation/speech_recorder.h"
#include "platform/fake/fake_audio.h"
#include "platform/portaudio/portaudio_backend.h"
#include "temp_home.h"
#include "ui/dictation/microphone_test_dialog.h"
#include "wait_deadline.h"

#include <QLabel>
#include <QPushButton>
#include <QtEndian>
#include <QtTest>

using namespace qo;
using namespace qo::dictation;
using platform::FakeAudioBackend;

namespace {

// Fills `frames` blocks with a 16-bit little-endian square wave: twenty samples at -peak, the next
// twenty at +peak, and so on. Since each sample has the same magnitude, the RMS equals the peak,
// so samples(50, 2000) has an RMS of 2000. Peak 0 gives pure silence. The peak must fit a qint16,
// so 32767 is the limit.
QByteArray samples(int frames, int peak)
{
    // Leaving the bytes uninitialized is fine because the loop below writes every two-byte sample.
    QByteArray out(qsizetype(frames) * FRAME_BYTES, Qt::Uninitialized);
    for (qsizetype i = 0; i < out.size() / 2; ++i)
        qToLittleEndian(qint16((i / 20) % 2 ? peak : -peak), out.data() + 2 * i);
    return out;
}

// Takes events until "done" and returns its value, dropping the others on the way. An empty result
// means either that no event came in time or that the test was still busy when it reported the
// end.
std::optional<Json> waitDone(MicrophoneTest& test)
{
    for (;;) {
        // The 20 seconds apply to each event, not to the whole run, so a run that keeps reporting
        // may take longer.
        auto e = test.events()->take(20000);
        if (!e)
            return std::nullopt;
        if (e->kind == u"done") {
            // Whoever hears "done" may start the next run at once: the test is free by then.
            if (test.busy())
                return std::nullopt;
            return e->value;
        }
    }
}

} // namespace

// The cases share one temporary home and the process-wide audio backend. A case that needs audio
// installs its own backend, which stays in place until the next install, so no case may count on
// what an earlier one left there.
class TestMicrophoneTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;
    // The backend found before the first install, put back at the end of the run.
    std::unique_ptr<platform::AudioBackend> m_previous;
    // Not owned: points into the fake installed last by useFake, and must not be used once a later
    // install has replaced that fake.
    FakeAudioBackend* m_fake = nullptr;

    // Swaps the process-wide backend. Just the first one displaced is saved; later ones are the
    // tests' own and are destroyed as `old` goes out of scope.
    void install(std::unique_ptr<platform::AudioBackend> backend)
    {
        auto old = platform::installAudio(std::move(backend));
        if (!m_previous)
            m_previous = std::move(old);
    }
    void useFake(FakeAudioBackend::Script script)
    {
        auto fake = std::make_unique<FakeAudioBackend>(std::move(script));
        // The pointer is taken before the move, which leaves `fake` empty.
        m_fake = fake.get();
        install(std::move(fake));
    }

private Q_SLOTS:
    void initTestCase() { m_home = std::make_unique<test::TempHome>(); }
    void cleanupTestCase()
    {
        // The last test backend goes before the home, whose files it may have been set up to use.
        platform::installAudio(std::move(m_previous));
        m_home.reset();
    }

    // Record from testmic, play into testspk: the played file is exactly
    // the WAV of the recorded samples.
    void recordAndPlayThroughAlsa()
    {
        // Sixty blocks are ten more than the test takes, so the recording has to end at its own
        // limit and not because the input ran out.
        const QByteArray fixture = samples(60, 4000);
        const QString path = m_home->path("mic.input");
        // Both ALSA cases use this path, so whatever the other one left is removed first.
        QFile::remove(path);
        // Paced as a live microphone is: one that runs ahead of time has ended.
        test::PacedMicrophone mic(path, fixture);
        QVERIFY(mic.ok());
        const QString speaker = m_home->path("speaker.wav");
        // The device definitions have to be in place before the PortAudio backend is created, or
        // testmic and testspk would not be among its devices.
        QVERIFY(test::writeAsoundrc(m_home->home(), path, speaker));
        install(std::make_unique<platform::PortAudioBackend>());

        auto test = MicrophoneTest::create("testmic (ALSA)");
        QVERIFY(test->start("record"));
        const auto listening = test->events()->take(20000);
        QVERIFY(listening);
        QCOMPARE(listening->kind, QString("listening"));
        // Samples flow only once the test is listening, so the recording starts with the first
        // sample of the fixture and can be compared byte for byte.
        mic.start();
        const auto recorded = waitDone(*test);
        QVERIFY(recorded);
        QCOMPARE(json::stringValue(*recorded, "error"), QString());
        QCOMPARE(test->pcm(), fixture.left(TEST_FRAMES * FRAME_BYTES));
        // Ten blocks make one second: the 50 blocks kept read as 5.0.
        QCOMPARE(test->elapsed(), 5.0);
        QCOMPARE(signal_hint(test->maxRms(), test->clipped()),
                 QString("소리 입력이 확인되었습니다. 재생해서 목소리가 또렷한지 확인하세요."));

        QVERIFY(test->start("play"));
        const auto played = waitDone(*test);
        QVERIFY(played);
        QCOMPARE(json::stringValue(*played, "error"), QString());
        // Replace the backend so the output device is closed and the file complete.
        install(std::make_unique<FakeAudioBackend>());
        QCOMPARE(test::readFile(speaker), pcm_to_wav(test->pcm()));
    }

    // A microphone that stops delivering mid-test: the test says so and
    // keeps what came until then, which can be played.
    void stalledMicrophoneKeepsTheRecording()
    {
        const QString path = m_home->path("mic.input");
        QVERIFY(test::writeAsoundrc(m_home->home(), path, m_home->path("speaker.wav")));
        QFile::remove(path);
        const QByteArray fixture = test::toneSamples(20, 4000);
        // Twenty blocks at ten a second are the 2.0 seconds expected below.
        test::PacedMicrophone mic(path, fixture);
        QVERIFY(mic.ok());
        // Set before start(), so that the feed falls silent after the last sample instead of
        // ending.
        mic.stallAfterSamples();
        install(std::make_unique<platform::PortAudioBackend>());

        auto test = MicrophoneTest::create("testmic (ALSA)");
        QVERIFY(test->start("record"));
        const auto listening = test->events()->take(20000);
        QVERIFY(listening);
        QCOMPARE(listening->kind, QString("listening"));
        mic.start();
        const auto done = waitDone(*test);
        QVERIFY(done);
        QCOMPARE(json::stringValue(*done, "error"), QString(TEST_STALLED_TEXT));
        QCOMPARE(test->pcm(), fixture);
        QCOMPARE(test->elapsed(), 2.0);
        // The kept recording is played through a fake, so this part does not depend on the ALSA
        // devices.
        install(std::make_unique<FakeAudioBackend>());
        QVERIFY(test->start("play"));
        QVERIFY(waitDone(*test));
        mic.stop();
    }

    void verdicts_data()
    {
        QTest::addColumn<double>("maxRms");
        QTest::addColumn<bool>("clipped");
        QTest::addColumn<QString>("hint");
        // An RMS of 2.0 lies below the 8.0 that counts as silent, so this row fails if the level
        // is judged before the clipping.
        QTest::newRow("clipped beats everything") << 2.0 << true << "입력이 너무 큽니다. 마이크 볼륨을 낮추거나 조금 떨어져 말해 보세요.";
        QTest::newRow("silent") << 8.0 << false << "입력이 거의 없습니다. 장치 선택, 음소거, 연결을 확인하세요.";
        // This row and the next pin the boundary: 179.9 is still quiet, while 180.0 itself already
        // passes.
        QTest::newRow("quiet") << 179.9 << false << "입력이 작습니다. 마이크에 가까이 말하거나 입력 볼륨을 높여 보세요.";
        QTest::newRow("fine") << 180.0 << false << "소리 입력이 확인되었습니다. 재생해서 목소리가 또렷한지 확인하세요.";
    }
    void verdicts()
    {
        QFETCH(double, maxRms);
        QFETCH(bool, clipped);
        QFETCH(QString, hint);
        QCOMPARE(signal_hint(maxRms, clipped), hint);
    }

    void failures_data()
    {
        // A position of -1 leaves that fault out of the row. `refuse` makes the device turn down
        // the format in the step under test.
        QTest::addColumn<QString>("mode");
        QTest::addColumn<int>("overflowAt");
        QTest::addColumn<int>("underflowAt");
        QTest::addColumn<bool>("refuse");
        QTest::addColumn<QString>("error");
        QTest::newRow("overflow") << "record" << 3 << -1 << false << TEST_OVERFLOW_TEXT;
        QTest::newRow("microphone refuses") << "record" << -1 << -1 << true << TEST_RECORD_FAILED_TEXT;
        QTest::newRow("underflow") << "play" << -1 << 2 << false << TEST_UNDERFLOW_TEXT;
        QTest::newRow("speaker refuses") << "play" << -1 << -1 << true << TEST_PLAY_FAILED_TEXT;
    }
    // Brings the test to the point where `mode` can start, injects the fault there, and checks the
    // error and the state left behind.
    void failures()
    {
        QFETCH(QString, mode);
        QFETCH(int, overflowAt);
        QFETCH(int, underflowAt);
        QFETCH(bool, refuse);
        QFETCH(QString, error);
        FakeAudioBackend::Script script;
        script.input = samples(50, 2000);
        script.overflowAtBlock = overflowAt;
        script.underflowAtWrite = underflowAt;
        useFake(script);
        auto test = MicrophoneTest::create({});
        if (mode == u"play") {
            QVERIFY(!test->start("play")); // nothing recorded yet
            QVERIFY(test->start("record"));
            QVERIFY(waitDone(*test));
            // Playback needs a recording, so the refusing backend comes in only after one was made
            // with a willing device. The same test object carries the recording across the swap.
            auto refusing = script;
            refusing.refuseFormat = refuse;
            useFake(refusing);
        } else if (refuse) {
            script.refuseFormat = true;
            useFake(script);
        }
        QVERIFY(test->start(mode));
        const auto done = waitDone(*test);
        QVERIFY(done);
        QCOMPARE(json::stringValue(*done, "error"), error);
        QCOMPARE(json::stringValue(*done, "mode"), mode);
        QCOMPARE(test->level(), 0.0);
        if (mode == u"record") {
            // Unlike a stalled microphone, which keeps its samples, an overflow throws away even
            // the blocks that came before it, so there is nothing to play.
            QVERIFY(test->pcm().isEmpty());
            QVERIFY(!test->start("play"));
        }
    }

    // Stopped after about a second: what was recorded is kept and played.
    void stopKeepsWhatWasRecorded()
    {
        FakeAudioBackend::Script script;
        script.input = samples(50, 2000);
        // At 20 ms a block, the tenth block comes after about 0.2 s and the fiftieth after about 1
        // s. That leaves some 0.8 s to stop the recording before it would end by itself.
        script.blockDelayMs = 20;
        useFake(script);
        auto test = MicrophoneTest::create({});
        QVERIFY(test->start("record"));
        QVERIFY(!test->start("play")); // busy
        // elapsed() counts recorded audio, not time on the clock, so 1.0 means ten blocks have
        // arrived.
        QTRY_VERIFY_WITH_TIMEOUT(test->elapsed() >= 1.0, 60000);
        test->stop();
        QVERIFY(waitDone(*test));
        const int frames = int(test->pcm().size() / FRAME_BYTES);
        // At least the ten blocks waited for, and fewer than the 50 of a full run, which shows
        // that stop() ended it.
        QVERIFY(frames >= 10 && frames < 50);
        QCOMPARE(test->elapsed(), frames / 10.0);
        QVERIFY(test->start("play"));
        QVERIFY(waitDone(*test));
        QCOMPARE(m_fake->played(), test->pcm());
    }

    void windowShowsVerdictAndReading_data()
    {
        QTest::addColumn<int>("peak");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("reading");
        // Silence has no finite decibel value, so the reading shows a word in place of a number.
        QTest::newRow("silent") << 0 << "입력이 거의 없습니다. 장치 선택, 음소거, 연결을 확인하세요." << "입력 무음 · 5.0 / 5초";
        // 32760 is just short of full scale, 20·log10(32760/32768) ≈ -0.002 dB, which reads as 0
        // dBFS and already counts as clipped.
        QTest::newRow("clipping") << 32760 << "입력이 너무 큽니다. 마이크 볼륨을 낮추거나 조금 떨어져 말해 보세요."
                                  << "입력 0 dBFS · 5.0 / 5초";
    }
    void windowShowsVerdictAndReading()
    {
        QFETCH(int, peak);
        QFETCH(QString, status);
        QFETCH(QString, reading);
        FakeAudioBackend::Script script;
        script.input = samples(50, peak);
        useFake(script);
        int closed = 0;
        // The dialog deletes itself after closing. Its callback refers to the local `closed`, so
        // the case waits for the deletion before it returns.
        auto* dialog = new ui::MicrophoneTestDialog(nullptr, QString(), [&] { ++closed; });
        dialog->show();
        QCOMPARE(dialog->readingLabel()->text(), QString("입력 대기 · 0.0 / 5초"));
        QVERIFY(!dialog->playButton()->isEnabled());
        dialog->recordButton()->click();
        QCOMPARE(dialog->recordButton()->text(), QString("녹음 정지"));
        // The verdict arrives through the event loop, hence the wait. The reading and the buttons
        // must already agree with it when it shows, so they are compared without one.
        QTRY_COMPARE_WITH_TIMEOUT(dialog->statusLabel()->text(), status, qo::test::kWaitDeadlineMs);
        QCOMPARE(dialog->readingLabel()->text(), reading);
        QCOMPARE(dialog->recordButton()->text(), QString("다시 녹음"));
        QVERIFY(dialog->playButton()->isEnabled());

        QPointer<QWidget> guard(dialog);
        dialog->close_test();
        QVERIFY(!dialog->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(guard.isNull(), qo::test::kWaitDeadlineMs);
        QCOMPARE(closed, 1);
    }

    // A sound system call that never returns: past its deadline the test
    // ends with a message and is free again; the window can be used and
    // closed at once, before the stuck call lets go.
    void stuckDeviceEndsTheTest_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("status");
        QTest::newRow("speaker stops taking samples") << "play" << TEST_UNDERFLOW_TEXT;
        QTest::newRow("microphone never opens") << "record" << TEST_RECORD_FAILED_TEXT;
    }
    void stuckDeviceEndsTheTest()
    {
        QFETCH(QString, mode);
        QFETCH(QString, status);
        FakeAudioBackend::Script script;
        script.input = samples(50, 3000);
        // Writes count from zero: two blocks go out and the third hangs. Recording writes nothing,
        // so it runs through unharmed.
        script.holdAtWrite = 2;
        useFake(script);
        int closed = 0;
        auto* dialog = new ui::MicrophoneTestDialog(nullptr, QString(), [&] { ++closed; });
        dialog->show();
        if (mode == u"play") {
            dialog->recordButton()->click();
            QTRY_VERIFY_WITH_TIMEOUT(dialog->playButton()->isEnabled(), qo::test::kWaitDeadlineMs);
            dialog->playButton()->click();
        } else {
            // A second fake hangs while opening, so this row never gets a recording.
            script.holdOpen = true;
            useFake(script);
            dialog->recordButton()->click();
        }
        QVERIFY(dialog->test()->busy());
        QTRY_COMPARE_WITH_TIMEOUT(dialog->statusLabel()->text(), status, qo::test::kWaitDeadlineMs);
        QVERIFY(!dialog->test()->busy());
        QCOMPARE(dialog->recordButton()->text(), QString("다시 녹음"));
        QVERIFY(dialog->recordButton()->isEnabled());
        // A stuck speaker leaves the recording playable; a microphone that never opened left none.
        QCOMPARE(dialog->playButton()->isEnabled(), mode == u"play");

        QPointer<QWidget> guard(dialog);
        dialog->close_test();
        QTRY_VERIFY_WITH_TIMEOUT(guard.isNull(), qo::test::kWaitDeadlineMs);
        QCOMPARE(closed, 1);
        // Released only after the window is gone, which proves that closing did not wait for the
        // stuck call.
        m_fake->releaseHold();
        // The call must have left the fake before a later case replaces it.
        QTRY_VERIFY_WITH_TIMEOUT(m_fake->idle(), qo::test::kWaitDeadlineMs);
    }

    // Closing during playback hides at once and destroys the window when
    // the playback thread has ended; the recording goes with it.
    void closeDuringPlayback()
    {
        FakeAudioBackend::Script script;
        script.input = samples(50, 3000);
        script.blockDelayMs = 30;
        script.holdAtWrite = 2; // the output stalls until the window has closed
        useFake(script);
        int closed = 0;
        auto* dialog = new ui::MicrophoneTestDialog(nullptr, QString(), [&] { ++closed; });
        dialog->show();
        dialog->recordButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(dialog->playButton()->isEnabled(), qo::test::kWaitDeadlineMs);
        // Held separately because the recording is examined after the window has been destroyed.
        auto test = dialog->test();
        dialog->playButton()->click();
        QCOMPARE(dialog->playButton()->text(), QString("재생 정지"));
        QVERIFY(!dialog->recordButton()->isEnabled());
        QVERIFY(test->busy());
        // Playing for real: two blocks out, the third stalled.
        QTRY_COMPARE_WITH_TIMEOUT(m_fake->played().size(), 2 * qsizetype(FRAME_BYTES), qo::test::kWaitDeadlineMs);
        QPointer<QWidget> guard(dialog);
        dialog->close_test();
        QVERIFY(!dialog->isVisible());
        // The playback thread is still held in its third write, so the callback cannot have run
        // yet. In the stuck case above the test was already free, and closing needed no release.
        QCOMPARE(closed, 0);
        m_fake->releaseHold();
        QTRY_VERIFY_WITH_TIMEOUT(guard.isNull(), 60000);
        QCOMPARE(closed, 1);
        QVERIFY(test->pcm().isEmpty());
        // Fewer than the fifty recorded blocks came out: closing cut the playback short instead of
        // letting it finish.
        QVERIFY(m_fake->played().size() < test::toneSamples(50).size());
    }
};

QTEST_MAIN(TestMicrophoneTest)
#include "test_microphone_test.moc"
