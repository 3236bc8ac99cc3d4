// The recording session, the WAV form and the comparison session over the
// scripted audio backend and scripted transcribers.
#include "core/dictation/comparison_session.h"
#include "core/dictation/speech_recorder.h"
#include "platform/fake/fake_audio.h"
#include "wait_deadline.h"

#include <QtEndian>
#include <QtTest>

#include <thread>

using namespace qo;
using namespace qo::dictation;
using platform::FakeAudioBackend;

namespace {

// The switches a test names, over a base with only the comparison slot beside
// MAI and no live streams.
SpeechPreferences partial(const Json& given)
{
    // Every switch the slots depend on is set here first and the given values are applied last, so
    // a test can turn a slot back on and does not depend on the program's defaults for these four.
    SpeechPreferences base;
    base.scribe_enabled = false;
    base.gemini_enabled = false;
    base.comparison_enabled = true;
    base.realtime_enabled = false;
    changes_from_json(given).apply_to(base);
    return base;
}

// A square wave that changes sign every 20 samples, so its RMS equals the peak and a test can
// choose loudness exactly. One frame is 3200 bytes, that is 1600 samples or 0.1 s at 16000 Hz.
QByteArray tone(int frames, int peak = 3000)
{
    // May start uninitialized because the loop below writes each 16-bit sample.
    QByteArray out(qsizetype(frames) * FRAME_BYTES, Qt::Uninitialized);
    for (qsizetype i = 0; i < out.size() / 2; ++i)
        qToLittleEndian(qint16((i / 20) % 2 ? peak : -peak), out.data() + 2 * i);
    return out;
}

// Runs only the capture and keeps what it hands over.
class CaptureProbe : public RecordingSession {
public:
    using RecordingSession::RecordingSession;
    // Counts frames from 1, so the default of -1 never matches; abortAfter works the same way.
    int stopAfter = -1;
    int abortAfter = -1;
    // Asks for the stop before the capture begins, the case in which the microphone must not be
    // opened.
    bool stopFirst = false;
    QList<QByteArray> handed;
    // Becomes true only when the audio queue delivers its end mark, not when waiting for it runs
    // out.
    bool endSeen = false;

protected:
    void main() override
    {
        int frames = 0;
        // Called for each captured frame, which lets a test stop or abort at an exact frame
        // instead of after some time.
        m_frameSink = [this, &frames](const QByteArray&) {
            ++frames;
            if (frames == stopAfter)
                stop();
            if (frames == abortAfter)
                abort();
        };
        if (stopFirst)
            stop();
        // The capture runs to its end on this thread first; what it handed over waits in the queue
        // and is collected afterwards.
        _capture();
        for (;;) {
            QByteArray item;
            // 1 means a chunk, 2 the end mark. Any other result also leaves the loop, but with
            // endSeen still false, so a missing end mark fails the test instead of hanging it.
            const int got = takeAudio(1000, item);
            if (got == 1)
                handed << item;
            if (got != 1) {
                endSeen = got == 2;
                break;
            }
        }
    }
};

QStringList kinds(const std::vector<SpeechEvent>& events)
{
    QStringList out;
    for (const auto& e : events)
        out << e.kind;
    return out;
}

// A transcriber that answers from a table, records what it got and can hold
// its answer until released.
struct ScriptedTranscriber : Transcriber {
    // Must be set before use, since calling an empty std::function throws. It may itself throw to
    // play a failing service.
    std::function<QString(const QByteArray&)> answer;
    QString transcribe(const QByteArray& wav) override { return answer(wav); }
    void close() override {}
};

// Every event until the session's "done" (or 20 s).
std::vector<SpeechEvent> untilDone(SpeechEvents& events)
{
    std::vector<SpeechEvent> out;
    for (;;) {
        // The 20 s apply to each wait, not to the whole session. On a timeout the events so far
        // are returned, so callers check that the last one is "done".
        auto e = events.take(20000);
        if (!e)
            return out;
        out.push_back(*e);
        if (e->kind == u"done")
            return out;
    }
}

// Keeps the model events of one slot and writes each as "kind:value". Strings go in as they are
// and other values as JSON, so a finished slot with one chunk left over reads "done:1".
QStringList modelEvents(const std::vector<SpeechEvent>& events, const QString& slot)
{
    QStringList out;
    for (const auto& e : events) {
        if (e.kind == u"model" && json::stringValue(e.value, "slot") == slot)
            out << json::stringValue(e.value, "kind") + u':' +
                       QString::fromStdString(e.value["value"].is_string() ? e.value["value"].get<std::string>()
                                                                           : e.value["value"].dump());
    }
    return out;
}

} // namespace

// Sessions run on their own threads and report through a SpeechEvents queue, which the tests read
// until the session's "done". The fake backend supplies the sound and counts opened inputs and
// read blocks; the transcriber factory supplies the answers. A test installs its backend with
// useAudio before it starts a session. Audio that a slot could not get transcribed comes back with
// the last event and can start a retry session.
class TestDictationAudio : public QObject {
    Q_OBJECT

    FakeAudioBackend* m_audio = nullptr;
    // The backend that was in place before the first test, kept so that it can be put back at the
    // end.
    std::unique_ptr<platform::AudioBackend> m_previous;

    void useAudio(FakeAudioBackend::Script script)
    {
        auto backend = std::make_unique<FakeAudioBackend>(std::move(script));
        // Taken before the move, while the unique_ptr still holds the object. The pointer does not
        // own the backend and is good only until the next useAudio replaces it.
        m_audio = backend.get();
        auto old = platform::installAudio(std::move(backend));
        // Only the first call sees the original backend. Later calls get an earlier fake back,
        // which is dropped here.
        if (!m_previous)
            m_previous = std::move(old);
    }

private Q_SLOTS:
    // Qt Test calls this once after the last test.
    void cleanupTestCase() { platform::installAudio(std::move(m_previous)); }

    void wavHeader_data()
    {
        QTest::addColumn<QByteArray>("pcm");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("one frame") << tone(1);
    }
    void wavHeader()
    {
        QFETCH(QByteArray, pcm);
        const QByteArray wav = pcm_to_wav(pcm);
        QCOMPARE(wav.size(), pcm.size() + 44);
        const auto* b = reinterpret_cast<const uchar*>(wav.constData());
        QCOMPARE(wav.left(4), QByteArray("RIFF"));
        // The RIFF size leaves out its own 8 leading bytes: 44 header bytes less 8 are 36, plus
        // the samples. An empty recording still gives a full header with size 36.
        QCOMPARE(qFromLittleEndian<quint32>(b + 4), quint32(36 + pcm.size()));
        QCOMPARE(wav.mid(8, 8), QByteArray("WAVEfmt "));
        QCOMPARE(qFromLittleEndian<quint32>(b + 16), 16u);
        // Format 1 is plain PCM; the next field is the channel count, also 1.
        QCOMPARE(qFromLittleEndian<quint16>(b + 20), quint16(1));
        QCOMPARE(qFromLittleEndian<quint16>(b + 22), quint16(1));
        QCOMPARE(qFromLittleEndian<quint32>(b + 24), 16000u);
        // Bytes per second: 16000 samples of 2 bytes on one channel.
        QCOMPARE(qFromLittleEndian<quint32>(b + 28), 32000u);
        QCOMPARE(qFromLittleEndian<quint16>(b + 32), quint16(2));
        QCOMPARE(qFromLittleEndian<quint16>(b + 34), quint16(16));
        QCOMPARE(wav.mid(36, 4), QByteArray("data"));
        QCOMPARE(qFromLittleEndian<quint32>(b + 40), quint32(pcm.size()));
        QCOMPARE(wav.mid(44), pcm);
    }

    void rmsOfSamples()
    {
        // Without samples there is nothing to average; the result must be 0 and not a division by
        // zero.
        QCOMPARE(rms(QByteArray()), 0.0);
        QCOMPARE(rms(tone(2, 1000)), 1000.0);
        // A peak of 8 counts as silence. The "only silence" row of the capture test relies on
        // this.
        QVERIFY(rms(tone(1, 8)) <= SILENCE_RMS);
    }

    void resolveMicrophone_data()
    {
        QTest::addColumn<QString>("label");
        QTest::addColumn<int>("index"); // -1: the default, -2: refused
        QTest::newRow("default") << "" << -1;
        QTest::newRow("listed") << "Fake Mic (Fake)" << 0;
        // The label must match as a whole: the same device name with another part in brackets is
        // refused, not replaced by a similar device.
        QTest::newRow("host api changed") << "Fake Mic (Other)" << -2;
        QTest::newRow("output only") << "Fake Speaker (Fake)" << -2;
    }
    void resolveMicrophone()
    {
        QFETCH(QString, label);
        QFETCH(int, index);
        useAudio({});
        QCOMPARE(microphones().size(), 1);
        QCOMPARE(microphones().first().first, QString("Fake Mic (Fake)"));
        // Both outcomes are checked against the same column. A device found in a row marked -2
        // fails the first comparison, and a refusal in any other row fails the one in the handler.
        try {
            const auto device = resolve_microphone(label);
            QCOMPARE(device ? *device : -1, index);
        } catch (const SpeechError& e) {
            QCOMPARE(index, -2);
            QCOMPARE(e.message(), QString(MICROPHONE_MISSING_TEXT));
        }
    }

    // stopAfter and abortAfter count frames from 1, while overflowAt and failAt are block indexes
    // from 0. The value -1 switches each of them off.
    void capture_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("stopAfter");
        QTest::addColumn<int>("abortAfter");
        QTest::addColumn<int>("overflowAt");
        QTest::addColumn<int>("failAt");
        QTest::addColumn<bool>("refuseFormat");
        QTest::addColumn<QString>("microphone");
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<int>("handedBytes"); // -1: nothing handed over
        QTest::addColumn<int>("reads");

        const QStringList plain{"listening", "finishing"};
        QTest::newRow("speech, stopped") << tone(30) << 30 << -1 << -1 << -1 << false << "" << plain << 30 * 3200 << 30;
        // All 30 blocks are read, but since none rises above the silence level, nothing is handed
        // over for transcription.
        QTest::newRow("only silence") << tone(30, 8) << 30 << -1 << -1 << -1 << false << "" << plain << -1 << 30;
        // Nobody stops this recording, so it runs on past the 5 scripted frames until MAX_FRAMES
        // ends it. What was recorded is still handed over.
        QTest::newRow("five-minute limit")
            << tone(5) << -1 << -1 << -1 << -1 << false << ""
            << QStringList{"listening", "limit:" + QString(LIMIT_TEXT), "finishing"} << MAX_FRAMES * 3200 << MAX_FRAMES;
        // Block index 19 is the 20th frame. The frame that reports the overflow is kept, so 20
        // reads give 20 frames.
        QTest::newRow("overflow on the 20th frame")
            << tone(40) << -1 << -1 << 19 << -1 << false << ""
            << QStringList{"listening", "capture_error:" + QString(OVERFLOW_TEXT), "finishing"} << 20 * 3200 << 20;
        QTest::newRow("abort keeps nothing") << tone(30) << -1 << 10 << -1 << -1 << false << "" << plain << -1 << 10;
        // Blocks 0 to 4 succeed and the sixth read fails, hence 6 reads but 5 frames. The frames
        // before the failure are not lost.
        QTest::newRow("device fails while reading")
            << tone(30) << -1 << -1 << -1 << 5 << false << ""
            << QStringList{"listening", "capture_error:" + QString(MICROPHONE_UNAVAILABLE_TEXT), "finishing"}
            << 5 * 3200 << 6;
        // The input never opened, so there is no "listening" and no read, but "finishing" still
        // comes.
        QTest::newRow("format refused")
            << tone(30) << -1 << -1 << -1 << -1 << true << ""
            << QStringList{"capture_error:" + QString(MICROPHONE_UNAVAILABLE_TEXT), "finishing"} << -1 << 0;
        QTest::newRow("stored microphone gone")
            << tone(30) << -1 << -1 << -1 << -1 << false << "USB Mic (Fake)"
            << QStringList{"capture_error:" + QString(MICROPHONE_MISSING_TEXT), "finishing"} << -1 << 0;
    }
    void capture()
    {
        QFETCH(QByteArray, input);
        QFETCH(int, stopAfter);
        QFETCH(int, abortAfter);
        QFETCH(int, overflowAt);
        QFETCH(int, failAt);
        QFETCH(bool, refuseFormat);
        QFETCH(QString, microphone);
        QFETCH(QStringList, events);
        QFETCH(int, handedBytes);
        QFETCH(int, reads);

        FakeAudioBackend::Script script;
        script.input = input;
        script.overflowAtBlock = overflowAt;
        script.failAtBlock = failAt;
        script.refuseFormat = refuseFormat;
        useAudio(script);
        auto queue = std::make_shared<SpeechEvents>();
        auto probe = std::make_shared<CaptureProbe>(partial(Json{{"microphone", microphone.toStdString()}}), queue);
        probe->stopAfter = stopAfter;
        probe->abortAfter = abortAfter;
        probe->start();
        QVERIFY(probe->wait(20000));

        QStringList seen;
        // Events with a text value become "kind:text" and the others just their kind, which is the
        // form the table uses.
        for (const auto& e : queue->takeAll())
            seen << (e.value.is_string() ? e.kind + u':' + QString::fromStdString(e.value.get<std::string>()) : e.kind);
        QCOMPARE(seen, events);
        // The end mark has to come in every row, failures and aborts included, because whoever
        // waits for audio depends on it.
        QVERIFY(probe->endSeen);
        QCOMPARE(probe->handed.size(), handedBytes < 0 ? 0 : 1);
        if (handedBytes >= 0) {
            QCOMPARE(probe->handed.first().size(), handedBytes);
            // The recording can be longer than the script, as at the five-minute limit, or
            // shorter, as after an overflow. Only the part both have is compared: 5 frames in the
            // first case, 20 in the second.
            QCOMPARE(probe->handed.first().left(qMin<qsizetype>(input.size(), handedBytes)),
                     input.left(handedBytes));
        }
        QCOMPARE(m_audio->blocksRead.load(), reads);
        // The level display must fall back to zero once the recording is over.
        QCOMPARE(probe->level(), 0.0);
    }

    void stopBeforeOpen()
    {
        useAudio({});
        auto queue = std::make_shared<SpeechEvents>();
        auto probe = std::make_shared<CaptureProbe>(partial(Json::object()), queue);
        probe->stopFirst = true;
        probe->start();
        QVERIFY(probe->wait(20000));
        // No "listening", because the device was never opened, but the closing event is still
        // sent.
        QCOMPARE(kinds(queue->takeAll()), QStringList{"finishing"});
        QVERIFY(probe->endSeen);
        QCOMPARE(m_audio->inputsOpened.load(), 0);
    }

    // A sound system call that never returns (a hung driver): the session
    // gives up on it past its deadline with the microphone message, and what
    // was recorded until then is transcribed. The stuck thread, let go later,
    // adds nothing to the ended session.
    void stuckMicrophoneEndsTheRecording_data()
    {
        QTest::addColumn<bool>("holdOpen");
        QTest::addColumn<int>("holdAtBlock");
        QTest::addColumn<bool>("live");
        QTest::addColumn<QStringList>("mai");
        QTest::newRow("never opens") << true << -1 << false << QStringList{"done:0"};
        QTest::newRow("never opens, live streams asked") << true << -1 << true << QStringList{"done:0"};
        // Blocks 0 to 4 arrive and the read of block 5 hangs, so five frames are left to
        // transcribe.
        QTest::newRow("read never returns after stop")
            << false << 5 << false << QStringList{"working:0", "text:5 frames", "done:0"};
    }
    void stuckMicrophoneEndsTheRecording()
    {
        QFETCH(bool, holdOpen);
        QFETCH(int, holdAtBlock);
        QFETCH(bool, live);
        QFETCH(QStringList, mai);
        FakeAudioBackend::Script script;
        script.input = tone(20);
        script.holdOpen = holdOpen;
        script.holdAtBlock = holdAtBlock;
        useAudio(script);
        auto factory = [](const QString&, const SpeechPreferences&) {
            auto t = std::make_unique<ScriptedTranscriber>();
            t->answer = [](const QByteArray& wav) -> QString {
                // Answers with the length of the audio it got: 44 header bytes plus 5 frames of
                // 3200 are 16044 bytes, which gives "5 frames".
                return QString::number((wav.size() - 44) / FRAME_BYTES) + u" frames";
            };
            return std::unique_ptr<Transcriber>(std::move(t));
        };
        auto queue = std::make_shared<SpeechEvents>();
        // The live row turns on both the scribe slot and the live streams; the other rows leave
        // both off.
        const Json settings{{"scribe_enabled", live}, {"realtime_enabled", live}};
        auto session = ComparisonSession::create(partial(settings), queue, factory);
        session->start();
        if (holdAtBlock >= 0) {
            // The count passes the index only once the held read has begun. The stop then surely
            // meets a thread that is stuck in the read. The rows that never open get no stop at
            // all and must end by themselves.
            QTRY_VERIFY_WITH_TIMEOUT(m_audio->blocksRead.load() > holdAtBlock, qo::test::kWaitDeadlineMs);
            session->stop();
        }
        const auto events = untilDone(*queue);
        QVERIFY2(!events.empty() && events.back().kind == u"done", "the recording never ended");
        QCOMPARE(kinds(events).contains("listening"), holdAtBlock >= 0);
        // Live streams must not be announced, even when asked for, if the microphone never opened.
        QVERIFY(!kinds(events).contains("realtime"));
        QStringList errors;
        for (const auto& e : events) {
            if (e.kind == u"capture_error")
                errors << QString::fromStdString(e.value.get<std::string>());
        }
        QCOMPARE(errors, QStringList{MICROPHONE_UNAVAILABLE_TEXT});
        QCOMPARE(modelEvents(events, "mai"), mai);
        // Nothing is left over for a retry: what was recorded has been transcribed.
        QVERIFY(events.back().audio->empty());

        // The order matters: let the stuck call go, wait until the backend is idle and the session
        // has ended, and only then look for events it might have added.
        m_audio->releaseHold();
        QTRY_VERIFY_WITH_TIMEOUT(m_audio->idle(), qo::test::kWaitDeadlineMs);
        QVERIFY(session->wait(5000));
        QCOMPARE(kinds(queue->takeAll()), QStringList());
    }

    // One slot failing beside three that succeed; its chunk comes back for a
    // retry that sends the same audio and records nothing.
    void failingSlotAndRetry()
    {
        FakeAudioBackend::Script script;
        script.input = tone(10);
        useAudio(script);
        const Json settings{{"comparison_enabled", true}, {"scribe_enabled", true}, {"gemini_enabled", true}};
        // The slots' answers can run on different threads and all write to the same map.
        std::mutex mutex;
        QMap<QString, QByteArray> received;
        auto factory = [&](const QString& slot, const SpeechPreferences&) {
            auto t = std::make_unique<ScriptedTranscriber>();
            // The slot name is captured by value because the answer runs after the factory call
            // has returned.
            t->answer = [&, slot](const QByteArray& wav) -> QString {
                {
                    std::lock_guard lock(mutex);
                    received[slot] = wav;
                }
                if (slot == u"gemini")
                    throw SpeechError("중앙 서버 오류");
                return slot + u" 문장";
            };
            return std::unique_ptr<Transcriber>(std::move(t));
        };
        auto queue = std::make_shared<SpeechEvents>();
        auto session = ComparisonSession::create(partial(settings), queue, factory);
        QCOMPARE(session->slotNames(), (QStringList{"mai", "scribe", "gemini", "comparison"}));
        session->start();
        // Ten frames of 0.1 s make 1.0 s, so the whole scripted tone is in before the stop. A few
        // more frames may follow, which is why only the first 10 are compared with the script
        // below.
        QTRY_VERIFY_WITH_TIMEOUT(session->elapsed() >= 1.0, qo::test::kWaitDeadlineMs);
        session->stop();
        const auto events = untilDone(*queue);
        QVERIFY(!events.empty());
        QCOMPARE(events.back().kind, QString("done"));
        QCOMPARE(modelEvents(events, "mai").size(), 3);
        QCOMPARE(modelEvents(events, "mai").at(1), QString("text:mai 문장"));
        // The 1 in "done:1" counts the chunks this slot still owes. The other slots are not held
        // up by the error.
        QCOMPARE(modelEvents(events, "gemini"), (QStringList{"working:0", "error:중앙 서버 오류", "done:1"}));
        const SlotAudio failed = *events.back().audio;
        QCOMPARE(failed.size(), size_t(1));
        QCOMPARE(failed.at("gemini").size(), size_t(1));
        const QByteArray recorded = failed.at("gemini").front().pcm;
        QCOMPARE(recorded.left(10 * 3200), script.input);
        // The kept audio is raw PCM. Put into WAV form it equals what the successful slot
        // received, so a retry loses nothing.
        QCOMPARE(received["mai"], pcm_to_wav(recorded));

        // The retry: only gemini, no microphone, the same bytes.
        const int opened = m_audio->inputsOpened;
        // Emptied so that the keys found after the retry show which slots were asked again.
        received.clear();
        auto retryQueue = std::make_shared<SpeechEvents>();
        // Passing the left-over audio as the last argument makes this a retry. The slots then come
        // from that audio, so only gemini runs although the settings enable four.
        auto retry = ComparisonSession::create(partial(settings), retryQueue, [&](const QString& slot, const SpeechPreferences&) {
            auto t = std::make_unique<ScriptedTranscriber>();
            t->answer = [&, slot](const QByteArray& wav) -> QString {
                std::lock_guard lock(mutex);
                received[slot] = wav;
                return QStringLiteral("다시 받은 문장");
            };
            return std::unique_ptr<Transcriber>(std::move(t));
        }, failed);
        QCOMPARE(retry->slotNames(), QStringList{"gemini"});
        retry->start();
        const auto retried = untilDone(*retryQueue);
        QVERIFY(!kinds(retried).contains("listening"));
        QVERIFY(!kinds(retried).contains("realtime"));
        QCOMPARE(modelEvents(retried, "gemini"), (QStringList{"working:0", "text:다시 받은 문장", "done:0"}));
        QVERIFY(retried.back().audio->empty());
        QCOMPARE(received.keys(), QStringList{"gemini"});
        QCOMPARE(received["gemini"], pcm_to_wav(recorded));
        // Unchanged since before the retry, so the microphone was not opened again.
        QCOMPARE(m_audio->inputsOpened.load(), opened);
    }

    void silentRecordingSendsNothing()
    {
        FakeAudioBackend::Script script;
        script.input = tone(10, 5);
        useAudio(script);
        std::atomic<int> calls{0};
        auto queue = std::make_shared<SpeechEvents>();
        // Switching compare_enabled off leaves mai as the single slot, so one set of model events
        // tells the whole story.
        auto session = ComparisonSession::create(partial(Json{{"compare_enabled", false}}), queue, [&](const QString&, const SpeechPreferences&) {
            auto t = std::make_unique<ScriptedTranscriber>();
            t->answer = [&](const QByteArray&) {
                ++calls;
                return QString();
            };
            return std::unique_ptr<Transcriber>(std::move(t));
        });
        session->start();
        QTRY_VERIFY_WITH_TIMEOUT(session->elapsed() >= 1.0, qo::test::kWaitDeadlineMs);
        session->stop();
        const auto events = untilDone(*queue);
        // There is no "working" event, because no request went out, and a silent recording leaves
        // nothing to retry.
        QCOMPARE(modelEvents(events, "mai"), QStringList{"done:0"});
        QVERIFY(events.back().audio->empty());
        QCOMPARE(calls.load(), 0);
    }

    // With no transcriber at all and no live stream the microphone stays
    // closed; a retry hands its audio back unchanged.
    void nothingUsable_data()
    {
        QTest::addColumn<bool>("retry");
        QTest::newRow("fresh") << false;
        QTest::newRow("retry") << true;
    }
    void nothingUsable()
    {
        QFETCH(bool, retry);
        useAudio({});
        const Json settings{{"comparison_enabled", true}, {"comparison_model", "someone/else"},
                            {"scribe_enabled", false}, {"gemini_enabled", false}};
        // One chunk of three frames for each of the two slots; the same audio must come back after
        // the failed retry.
        SlotAudio kept{{"mai", {AudioChunk{0, tone(3)}}}, {"comparison", {AudioChunk{0, tone(3)}}}};
        auto factory = [](const QString& slot, const SpeechPreferences& s) -> std::unique_ptr<Transcriber> {
            // An exception that is not meant for the user. Its text must not appear; the slot
            // reports the general setup message instead, while the refused comparison model is
            // reported with its own text.
            if (slot == u"mai")
                throw std::runtime_error("boom");
            return create_transcriber(slot, s);
        };
        auto queue = std::make_shared<SpeechEvents>();
        auto session = ComparisonSession::create(partial(settings), queue, factory,
                                                 retry ? std::optional<SlotAudio>(kept) : std::nullopt);
        session->start();
        const auto events = untilDone(*queue);
        // A fresh session recorded nothing and owes 0 chunks; a retry still owes the one it was
        // given.
        const QString keptCount = retry ? "1" : "0";
        QCOMPARE(modelEvents(events, "mai"), (QStringList{"error:" + QString(SLOT_SETUP_TEXT), "done:" + keptCount}));
        QCOMPARE(modelEvents(events, "comparison"),
                 (QStringList{"error:지원하는 음성 전사 모델을 선택하세요.", "done:" + keptCount}));
        QCOMPARE(*events.back().audio, retry ? kept : SlotAudio());
        QCOMPARE(m_audio->inputsOpened.load(), 0);
    }

    // Abort while a request is out: the session ends without waiting and
    // the late answer is not reported.
    void abortDuringTranscription()
    {
        FakeAudioBackend::Script script;
        script.input = tone(5);
        useAudio(script);
        // Shared with each answer, so the flag lives as long as a held answer still waits on it.
        auto release = std::make_shared<std::atomic<bool>>(false);
        auto queue = std::make_shared<SpeechEvents>();
        auto session = ComparisonSession::create(partial(Json{{"compare_enabled", false}}), queue, [release](const QString&, const SpeechPreferences&) {
            auto t = std::make_unique<ScriptedTranscriber>();
            t->answer = [release](const QByteArray&) {
                // Blocks as long as the flag is false, which plays a request that is still on its
                // way.
                release->wait(false);
                return QStringLiteral("늦은 답");
            };
            return std::unique_ptr<Transcriber>(std::move(t));
        });
        session->start();
        QTRY_VERIFY_WITH_TIMEOUT(session->elapsed() >= 0.5, qo::test::kWaitDeadlineMs);
        session->stop();
        std::vector<SpeechEvent> events;
        for (;;) {
            auto e = queue->take(10000);
            QVERIFY(e);
            events.push_back(*e);
            // Only after "working" is the request out. Aborting earlier would test a different
            // case.
            if (e->kind == u"model" && json::stringValue(e->value, "kind") == u"working")
                break;
        }
        session->abort();
        auto rest = untilDone(*queue);
        // "done" arrives while the answer is still held, so the session did not wait for it.
        QCOMPARE(rest.back().kind, QString("done"));
        *release = true;
        // Setting the flag alone need not wake a thread that is already waiting on it.
        release->notify_all();
        auto late = queue->take(5000);
        QVERIFY(late);
        // The released request still closes its slot with "done:0", but there is no text event for
        // the late answer.
        QCOMPARE(modelEvents({*late}, "mai"), QStringList{"done:0"});
    }

    // The window is woken once per burst of events, again only after it took
    // them, and never once it has let go of the queue.
    void wakerOncePerBurst()
    {
        SpeechEvents queue;
        int wakes = 0;
        queue.setWaker([&wakes] { ++wakes; });
        queue.put(QStringLiteral("listening"));
        queue.put(QStringLiteral("finishing"));
        // The second event finds the first still waiting, so it does not wake the window again.
        QCOMPARE(wakes, 1);
        QCOMPARE(queue.takeAll().size(), size_t(2));
        // Joining the thread at once makes it certain that the event is in and the counter can be
        // read.
        std::thread([&queue] { queue.put(QStringLiteral("model"), Json{{"slot", "mai"}}); }).join();
        QCOMPARE(wakes, 2);
        queue.setWaker({});
        // Empties the queue first. A missing wake after the next event is then due to the removed
        // waker and not to an event still waiting.
        queue.takeAll();
        queue.put(QStringLiteral("done"));
        QCOMPARE(wakes, 2);
        // Without a waker the event is still queued and can be fetched.
        QCOMPARE(queue.takeAll().size(), size_t(1));
    }

    void slotTable()
    {
        // compare_enabled overrules the single switches: with it off, only mai stays although
        // scribe and gemini are on. comparison_enabled, used further down, removes just the
        // comparison slot.
        QCOMPARE(active_slots(partial(Json{{"compare_enabled", false}, {"scribe_enabled", true}, {"gemini_enabled", true}})),
                 QStringList{"mai"});
        QCOMPARE(active_slots(partial(Json::object())), (QStringList{"mai", "comparison"}));
        QCOMPARE(active_slots(partial(Json{{"scribe_enabled", true}, {"gemini_enabled", true}, {"comparison_enabled", false}})),
                 (QStringList{"mai", "scribe", "gemini"}));
        QCOMPARE(model_label("comparison", partial(Json::object())), QString("Whisper Large V3"));
        // The mai model cannot serve as its own comparison, so the label asks for a new choice.
        // Creating the transcriber still succeeds.
        QCOMPARE(model_label("comparison", partial(Json{{"comparison_model", MAI_ROUTER_MODEL}})), QString("비교 모델 재선택 필요"));
        QVERIFY(create_transcriber("comparison", partial(Json{{"comparison_model", MAI_ROUTER_MODEL}})) != nullptr);
        QCOMPARE(provider_label("gemini", partial(Json::object())), QString("Google Cloud · Preview · 전체 전사"));
        QCOMPARE(provider_label("comparison", partial(Json::object())), QString("OpenRouter"));
        // Retry audio is checked when the session is created: an unknown slot name is refused
        // here, and a known slot without chunks below. The empty factory is enough because neither
        // session gets as far as using it.
        QVERIFY_THROWS_EXCEPTION(InvalidValueError,
                                 ComparisonSession::create(partial(Json::object()), std::make_shared<SpeechEvents>(), {},
                                                           SlotAudio{{"nobody", {AudioChunk{0, "x"}}}}));
        QVERIFY_THROWS_EXCEPTION(InvalidValueError,
                                 ComparisonSession::create(partial(Json::object()), std::make_shared<SpeechEvents>(), {},
                                                           SlotAudio{{"mai", {}}}));
    }
};

// Runs without a GUI application, so no display is needed.
QTEST_GUILESS_MAIN(TestDictationAudio)
#include "test_dictation_audio.moc"
