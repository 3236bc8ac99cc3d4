// Dictation against the real pieces: PortAudio reading ALSA "file" devices
// (HOME/.asoundrc), the loopback relay with its realtime endpoint, and the
// real relay transcriber.
#include "alsa_test_devices.h"
#include "core/dictation/comparison_session.h"
#include "core/dictation/realtime_session.h"
#include "platform/fake/fake_audio.h"
#include "platform/portaudio/portaudio_backend.h"
#include "temp_home.h"
#include "test_proxy_process.h"
#include "test_server_process.h"
#include "wait_deadline.h"

#include <QScopeGuard>
#include <QUuid>
#include <QtTest>

#include <unistd.h>

using namespace qo;
using namespace qo::dictation;
using qo::test::TestServerProcess;

namespace {

// The switches a test names, over a base with only the comparison slot beside
// MAI and no live streams.
SpeechPreferences partial(const Json& given)
{
    SpeechPreferences base;
    base.scribe_enabled = false;
    base.gemini_enabled = false;
    base.comparison_enabled = true;
    base.realtime_enabled = false;
    changes_from_json(given).apply_to(base);
    return base;
}

const QByteArray kToken = "relay-token-0123456789abcdef";

// The events up to and with the first of `kind` (or the session's end).
std::vector<SpeechEvent> until(SpeechEvents& events, const QString& kind, int timeoutMs = 60000)
{
    std::vector<SpeechEvent> out;
    for (;;) {
        auto e = events.take(timeoutMs);
        if (!e)
            return out;
        out.push_back(*e);
        if (e->kind == kind || e->kind == u"done")
            return out;
    }
}

std::vector<SpeechEvent> untilDone(SpeechEvents& events, int timeoutMs = 60000)
{
    return until(events, QStringLiteral("done"), timeoutMs);
}

QStringList realtimeKinds(const std::vector<SpeechEvent>& events)
{
    QStringList out;
    for (const auto& e : events) {
        if (e.kind == u"realtime")
            out << json::stringValue(e.value, "kind");
    }
    return out;
}

// Every (kind, value) a stream emitted, collected thread-safely.
struct StreamLog {
    std::mutex mutex;
    QStringList entries;
    RealtimeSession::Emit emitter()
    {
        return [this](const QString& kind, const Json& value) {
            std::lock_guard lock(mutex);
            entries << (value.is_string() ? kind + u':' + QString::fromStdString(value.get<std::string>()) : kind);
        };
    }
    QStringList snapshot()
    {
        std::lock_guard lock(mutex);
        return entries;
    }
};

// What the process writes on standard error while `body` runs.
QByteArray standardErrorOf(const std::function<void()>& body)
{
    QTemporaryFile file;
    if (!file.open())
        return "no temporary file";
    std::fflush(stderr);
    const int saved = ::dup(2);
    ::dup2(file.handle(), 2);
    body();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    file.seek(0);
    return file.readAll();
}

QStringList captureErrors(const std::vector<SpeechEvent>& events)
{
    QStringList out;
    for (const auto& e : events) {
        if (e.kind == u"capture_error")
            out << QString::fromStdString(e.value.get<std::string>());
    }
    return out;
}

QStringList modelTexts(const std::vector<SpeechEvent>& events)
{
    QStringList out;
    for (const auto& e : events) {
        if (e.kind == u"model" && json::stringValue(e.value, "kind") == u"text")
            out << json::stringValue(e.value, "slot") + u':' + json::stringValue(e.value, "value");
    }
    out.sort();
    return out;
}

} // namespace

class TestDictationRelay : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;
    std::unique_ptr<TestServerProcess> m_server;
    std::unique_ptr<platform::AudioBackend> m_previous;

    // The devices read mic.input, a file or a FIFO the test puts there
    // (ALSA keeps its parsed configuration, so the path never changes);
    // a fresh backend reads the device list again.
    void useMicrophone(const QString&)
    {
        QVERIFY(test::writeAsoundrc(m_home->home(), m_home->path("mic.input"), m_home->path("speaker.wav")));
        useAudio(std::make_unique<platform::PortAudioBackend>());
    }

    void useAudio(std::unique_ptr<platform::AudioBackend> backend)
    {
        auto old = platform::installAudio(std::move(backend));
        if (!m_previous)
            m_previous = std::move(old);
    }

    // A recording of about a second from `mic`, started once the session
    // listens, with the relay answering `transcript`: every event to "done".
    void recordASecond(test::PacedMicrophone& mic, const char* transcript, std::vector<SpeechEvent>& events)
    {
        m_server->patchState({{"relay", {{"transcript", transcript}}}});
        auto queue = std::make_shared<SpeechEvents>();
        auto session = ComparisonSession::create(partial(Json::object()), queue);
        session->start();
        events = until(*queue, QStringLiteral("listening"));
        QCOMPARE(events.back().kind, QString("listening"));
        mic.start();
        QTRY_VERIFY_WITH_TIMEOUT(session->elapsed() >= 1.0, qo::test::kWaitDeadlineMs);
        session->stop();
        const auto rest = untilDone(*queue);
        events.insert(events.end(), rest.begin(), rest.end());
    }

    QString fixture(const QByteArray& samples)
    {
        const QString path = m_home->path("mic.input");
        QFile::remove(path);
        test::writeFile(path, samples);
        return path;
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_home = std::make_unique<test::TempHome>();
        m_server = std::make_unique<TestServerProcess>();
        qputenv("QUILLORBIT_UPDATE_TOKEN", kToken);
        qputenv("QUILLORBIT_RELAY_ENDPOINT", m_server->baseUrl().toUtf8());
    }
    void cleanupTestCase()
    {
        platform::installAudio(std::move(m_previous));
        qunsetenv("QUILLORBIT_UPDATE_TOKEN");
        qunsetenv("QUILLORBIT_RELAY_ENDPOINT");
        m_server.reset();
        m_home.reset();
    }
    void init() { m_server->reset(); }

    // Probing every sound device says nothing on standard error: ALSA's and
    // JACK's own complaints (no sound card, no JACK server) are kept quiet.
    void testMicrophoneIsListed()
    {
        useMicrophone(fixture(test::toneSamples(2)));
        QStringList labels;
        const QByteArray noise = standardErrorOf([&labels] {
            for (const auto& [label, index] : microphones())
                labels << label;
        });
        QVERIFY2(labels.contains("testmic (ALSA)"), qPrintable(labels.join(", ")));
        QVERIFY(resolve_microphone("testmic (ALSA)").has_value());
        QVERIFY2(noise.isEmpty(), noise.constData());
    }

    // A recording to the five-minute limit (the scripted device, unpaced: a
    // sound device faster than time is one whose source has ended): every
    // active slot gets the whole recording once, with the long time limit.
    void recordingReachesEverySlot_data()
    {
        QTest::addColumn<Json>("settings");
        QTest::addColumn<QStringList>("providers");
        QTest::newRow("defaults") << Json{{"scribe_enabled", true}, {"gemini_enabled", true}, {"comparison_enabled", false}}
                                  << QStringList{"openrouter|microsoft/mai-transcribe-2", "elevenlabs|scribe_v2",
                                                 "google_cloud|gemini-3.5-transcribe-preview"};
        QTest::newRow("four slots, microphone by name")
            << Json{{"scribe_enabled", true}, {"gemini_enabled", true}, {"comparison_enabled", true},
                    {"microphone", "Fake Mic (Fake)"}, {"language", "ko"}, {"scribe_allow_logging", false}}
            << QStringList{"openrouter|microsoft/mai-transcribe-2", "elevenlabs|scribe_v2",
                           "google_cloud|gemini-3.5-transcribe-preview", "openrouter|openai/whisper-large-v3"};
    }
    void recordingReachesEverySlot()
    {
        QFETCH(Json, settings);
        QFETCH(QStringList, providers);
        const QByteArray samples = test::toneSamples(25);
        platform::FakeAudioScript script;
        script.input = samples;
        useAudio(std::make_unique<platform::FakeAudioBackend>(script));
        m_server->patchState({{"relay", {{"transcript", " 환자는 두통을 호소함 "}}}});
        auto queue = std::make_shared<SpeechEvents>();
        auto session = ComparisonSession::create(partial(settings), queue);
        session->start();
        const auto events = untilDone(*queue);
        QVERIFY(!events.empty());
        QCOMPARE(events.back().kind, QString("done"));
        QVERIFY(events.back().audio->empty());
        int texts = 0;
        bool limit = false;
        for (const auto& e : events) {
            if (e.kind == u"model" && json::stringValue(e.value, "kind") == u"text") {
                QCOMPARE(json::stringValue(e.value, "value"), QString("환자는 두통을 호소함"));
                ++texts;
            }
            limit = limit || e.kind == u"limit";
        }
        QVERIFY(limit);
        QCOMPARE(texts, providers.size());

        const auto sent = m_server->requests();
        QStringList seen;
        for (const auto& request : sent) {
            QCOMPARE(request.path, QByteArray("/v1/speech/transcribe"));
            QCOMPARE(request.header("X-Quillorbit-Timeout"), QByteArray("180"));
            QCOMPARE(request.header("Authorization"), "Bearer " + kToken);
            const Json body = request.json();
            QCOMPARE(body.size(), size_t(5));
            seen << QString::fromStdString(body["provider"].get<std::string>() + "|" + body["model"].get<std::string>());
            QCOMPARE(body["language"], settings.value("language", Json("auto")));
            QCOMPARE(body["allow_logging"], settings.value("scribe_allow_logging", Json(true)));
            const QByteArray audio = QByteArray::fromStdString(body["audio"].get<std::string>());
            const QByteArray wav = QByteArray::fromBase64(audio);
            QCOMPARE(wav.size(), 9600044);
            // Encoded while recording: the very text a one-time encoding gives.
            QVERIFY(audio == wav.toBase64());
            QCOMPARE(wav.left(44), pcm_to_wav(QByteArray(wav.size() - 44, '\0')).left(44));
            QCOMPARE(wav.mid(44, samples.size()), samples);
            const QByteArray tail = wav.mid(44 + samples.size());
            QCOMPARE(tail.count('\0'), tail.size());
        }
        std::sort(seen.begin(), seen.end());
        std::sort(providers.begin(), providers.end());
        QCOMPARE(seen, providers);
    }

    // A microphone that stops delivering mid-recording, without an error:
    // the recording ends on the read's deadline with the message, and what
    // was recorded until then is transcribed by every slot.
    void stalledMicrophoneEndsTheRecording()
    {
        const QByteArray samples = test::toneSamples(20);
        QFile::remove(m_home->path("mic.input"));
        test::PacedMicrophone mic(m_home->path("mic.input"), samples);
        QVERIFY(mic.ok());
        mic.stallAfterSamples();
        useMicrophone(m_home->path("mic.input"));
        m_server->patchState({{"relay", {{"transcript", "멈추기 전 문장"}}}});
        auto queue = std::make_shared<SpeechEvents>();
        auto session = ComparisonSession::create(partial(Json::object()), queue);
        session->start();
        auto events = until(*queue, QStringLiteral("listening"));
        QVERIFY(!events.empty());
        QCOMPARE(events.back().kind, QString("listening"));
        mic.start();
        const auto rest = untilDone(*queue, 30000);
        events.insert(events.end(), rest.begin(), rest.end());
        QVERIFY2(!events.empty() && events.back().kind == u"done", "the recording never ended");
        QCOMPARE(captureErrors(events), QStringList{MICROPHONE_UNAVAILABLE_TEXT});
        QCOMPARE(modelTexts(events), (QStringList{"comparison:멈추기 전 문장", "mai:멈추기 전 문장"}));
        QVERIFY(events.back().audio->empty());
        const auto sent = m_server->requests();
        QCOMPARE(sent.size(), 2);
        for (const auto& request : sent) {
            const QByteArray wav = QByteArray::fromBase64(QByteArray::fromStdString(request.json()["audio"].get<std::string>()));
            QCOMPARE(wav.mid(44), samples);
        }
        mic.stop();
    }

    // A device that takes seconds to deliver its first audio (a Bluetooth
    // headset switching profile, a sound server waking up) is waited for.
    void slowFirstAudioIsWaitedFor()
    {
        const QByteArray samples = test::toneSamples(10);
        QFile::remove(m_home->path("mic.input"));
        test::PacedMicrophone mic(m_home->path("mic.input"), samples);
        QVERIFY(mic.ok());
        mic.delayStart(3500);
        useMicrophone(m_home->path("mic.input"));
        std::vector<SpeechEvent> events;
        recordASecond(mic, "늦게 깨어난 마이크", events);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(captureErrors(events), QStringList());
        QCOMPARE(modelTexts(events), (QStringList{"comparison:늦게 깨어난 마이크", "mai:늦게 깨어난 마이크"}));
        const auto sent = m_server->requests();
        QCOMPARE(sent.size(), 2);
        const QByteArray wav = QByteArray::fromBase64(QByteArray::fromStdString(sent.front().json()["audio"].get<std::string>()));
        QCOMPARE(wav.mid(44, samples.size()), samples);
        mic.stop();
    }

    // A microphone whose input ends (its pipe's writer closes after 4 s):
    // the device would repeat its last buffer as fast as it is read, up to
    // the five-minute limit. The recording ends with the microphone message,
    // and what was recorded, not the repetition, is sent.
    void endedMicrophoneEndsTheRecording()
    {
        const QByteArray samples = test::toneSamples(40);
        const QString path = m_home->path("mic.input");
        QFile::remove(path);
        test::PacedMicrophone mic(path, samples);
        QVERIFY(mic.ok());
        mic.closeAfterSamples();
        useMicrophone(path);
        m_server->patchState({{"relay", {{"transcript", "끝난 마이크"}}}});
        auto queue = std::make_shared<SpeechEvents>();
        auto session = ComparisonSession::create(partial(Json::object()), queue);
        session->start();
        auto events = until(*queue, QStringLiteral("listening"));
        QCOMPARE(events.back().kind, QString("listening"));
        mic.start();
        const auto rest = untilDone(*queue, 60000);
        events.insert(events.end(), rest.begin(), rest.end());
        QVERIFY2(!events.empty() && events.back().kind == u"done", "the recording never ended");
        QCOMPARE(captureErrors(events), QStringList{MICROPHONE_UNAVAILABLE_TEXT});
        for (const auto& e : events)
            QVERIFY2(e.kind != u"limit", "the recording ran to the limit");
        QCOMPARE(modelTexts(events), (QStringList{"comparison:끝난 마이크", "mai:끝난 마이크"}));

        // Once its pipe is closed the device repeats itself at full speed
        // until it runs AHEAD_LIMIT_MS (20 frames) ahead of the clock. What
        // may stay after the tone is what was still within the clock: the
        // wait for the tone's first frame after the device opened, the
        // burst's own run time and a frame of rounding, a fraction of a
        // second unless the machine stalls. 14 frames leave room for load;
        // the repeated tail itself is 20 frames or more.
        constexpr qsizetype kTailFrames = 14;
        QList<test::RecordedRequest> sent;
        for (const auto& r : m_server->requests())
            if (r.path == "/v1/speech/transcribe")
                sent << r;
        QCOMPARE(sent.size(), 2);
        for (const auto& request : sent) {
            const QByteArray wav =
                QByteArray::fromBase64(QByteArray::fromStdString(request.json()["audio"].get<std::string>()));
            QCOMPARE(wav.mid(44, samples.size()), samples);
            const qsizetype tail = wav.size() - 44 - samples.size();
            QVERIFY2(tail <= kTailFrames * FRAME_BYTES, qPrintable(QString::number(tail / FRAME_BYTES)));
        }
        QVERIFY2(session->elapsed() <= 4.0 + kTailFrames / 10.0, qPrintable(QString::number(session->elapsed())));
    }

    // A microphone that never opens (here a pipe nobody writes, so the
    // driver's open never returns): the recording gives up on it with the
    // message; the next one finds the sound system stuck and fails at once
    // instead of waiting behind it; once the device opens, recording works.
    void neverOpeningMicrophoneFailsLaterRecordingsFast()
    {
        const QString path = m_home->path("mic.input");
        QFile::remove(path);
        QCOMPARE(::mkfifo(path.toLocal8Bit().constData(), 0600), 0);
        useMicrophone(path);

        auto firstQueue = std::make_shared<SpeechEvents>();
        auto first = ComparisonSession::create(partial(Json::object()), firstQueue);
        first->start();
        const auto firstEvents = untilDone(*firstQueue, 30000);
        QVERIFY2(!firstEvents.empty() && firstEvents.back().kind == u"done", "the recording never ended");
        QCOMPARE(captureErrors(firstEvents), QStringList{MICROPHONE_UNAVAILABLE_TEXT});

        // Its own watch would end it only after the deadline: an event
        // within 3 s means it did not queue behind the stuck call.
        auto secondQueue = std::make_shared<SpeechEvents>();
        auto second = ComparisonSession::create(partial(Json::object()), secondQueue);
        second->start();
        const auto secondEvents = untilDone(*secondQueue, 3000);
        QVERIFY2(!secondEvents.empty() && secondEvents.back().kind == u"done", "the second recording waited");
        QCOMPARE(captureErrors(secondEvents), QStringList{MICROPHONE_UNAVAILABLE_TEXT});

        // A writer opens the pipe: the stuck open returns and lets the library go.
        const QByteArray samples = test::toneSamples(10);
        test::PacedMicrophone mic(path, samples);
        QVERIFY(mic.ok());
        QTRY_VERIFY_WITH_TIMEOUT(
            [] {
                try {
                    return !microphones().isEmpty();
                } catch (const std::exception&) {
                    return false;
                }
            }(),
            20000);
        std::vector<SpeechEvent> events;
        recordASecond(mic, "다시 열린 마이크", events);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(captureErrors(events), QStringList());
        QCOMPARE(modelTexts(events), (QStringList{"comparison:다시 열린 마이크", "mai:다시 열린 마이크"}));
        mic.stop();
    }

    void silentRecordingSendsNothing()
    {
        platform::FakeAudioScript script;
        script.input = QByteArray(3200 * 10, '\0');
        useAudio(std::make_unique<platform::FakeAudioBackend>(script));
        auto queue = std::make_shared<SpeechEvents>();
        auto session = ComparisonSession::create(partial(Json{{"scribe_enabled", true}}), queue);
        session->start();
        const auto events = untilDone(*queue);
        QCOMPARE(events.back().kind, QString("done"));
        QVERIFY(events.back().audio->empty());
        QCOMPARE(m_server->requests(false).size(), 0);
    }

    // A paced microphone with a live scribe stream: audio 0…n−1 while
    // speaking, 12 silent frames, finish; a short recording gets the short
    // limit; a failed request's retry sends identical bytes.
    void pacedRecordingWithLiveStreamAndRetry()
    {
        const QByteArray samples = test::toneSamples(20);
        QFile::remove(m_home->path("mic.input"));
        test::PacedMicrophone mic(m_home->path("mic.input"), samples);
        QVERIFY(mic.ok());
        useMicrophone(m_home->path("mic.input"));
        m_server->setRealtime({{"partial_every", 5}, {"final_every", 10}});
        m_server->script({{"path", "/v1/speech/transcribe"}, {"status", 503}, {"json", {{"error", "provider_busy"}}}});
        const Json settings{{"compare_enabled", true}, {"scribe_enabled", true}, {"gemini_enabled", false},
                            {"comparison_enabled", false}, {"realtime_enabled", true}};
        auto queue = std::make_shared<SpeechEvents>();
        auto session = ComparisonSession::create(partial(settings), queue);
        session->start();
        // The microphone speaks once the session listens: the pipe holds only
        // 16 frames, and a start that takes seconds (sanitizer build, busy
        // machine) would otherwise drop the last of the 20 spoken ones.
        auto events = until(*queue, QStringLiteral("listening"));
        QVERIFY(!events.empty());
        QCOMPARE(events.back().kind, QString("listening"));
        mic.start();
        QTRY_VERIFY_WITH_TIMEOUT(session->elapsed() >= 2.0, qo::test::kWaitDeadlineMs);
        session->stop();
        const auto rest = untilDone(*queue);
        events.insert(events.end(), rest.begin(), rest.end());
        mic.stop();
        QCOMPARE(events.back().kind, QString("done"));
        // Every spoken frame reached the session.
        QCOMPARE(mic.fixtureFramesDropped(), 0);

        const QStringList live = realtimeKinds(events);
        QCOMPARE(live.first(), QString("ready"));
        QVERIFY(live.contains("partial"));
        QVERIFY(live.contains("final"));
        QCOMPARE(live.last(), QString("done"));

        const Json sessions = m_server->realtimeSessions();
        QCOMPARE(sessions.size(), size_t(1));
        const Json& stream = sessions[0];
        QCOMPARE(QString::fromStdString(stream["query"].get<std::string>()),
                 QString("provider=scribe&language=auto&logging=true"));
        QMap<QString, QString> headers;
        for (const Json& h : stream["headers"])
            headers[QString::fromStdString(h[0].get<std::string>()).toLower()] = QString::fromStdString(h[1].get<std::string>());
        QVERIFY(!headers.contains("origin"));
        QCOMPARE(headers["authorization"], "Bearer " + QString(kToken));
        QVERIFY(!QUuid(headers["x-quillorbit-request-id"]).isNull());
        QVERIFY(headers.contains("x-quillorbit-device-id"));

        const Json& messages = stream["messages"];
        QVERIFY(messages.size() > 12 + 1 + 19);
        const qsizetype audioCount = qsizetype(messages.size()) - 1;
        for (qsizetype i = 0; i < audioCount; ++i) {
            const Json& m = messages[i]["message"];
            QCOMPARE(m["type"], Json("audio"));
            QCOMPARE(m["sequence"].get<qint64>(), i);
            QCOMPARE(m["audio_size"], Json(3200));
            if (i < 19)
                QVERIFY(!m["silent"].get<bool>());
            if (i >= audioCount - 12)
                QVERIFY(m["silent"].get<bool>());
        }
        QCOMPARE(messages.back()["message"], Json({{"type", "finish"}}));
        // The silent tail is paced, one frame per 100 ms.
        const qint64 tailSpan = messages.back()["time_ms"].get<qint64>() - messages[audioCount - 12]["time_ms"].get<qint64>();
        QVERIFY2(tailSpan >= 1000, qPrintable(QString::number(tailSpan)));

        // One whole-recording request failed and its audio came back.
        const SlotAudio failed = *events.back().audio;
        QCOMPARE(failed.size(), size_t(1));
        QList<test::RecordedRequest> first;
        for (const auto& r : m_server->requests())
            if (r.path == "/v1/speech/transcribe")
                first << r;
        QCOMPARE(first.size(), 2);
        QByteArray failedBody;
        for (const auto& r : first) {
            QCOMPARE(r.header("X-Quillorbit-Timeout"), QByteArray("65"));
            if (r.answeredBy == "script")
                failedBody = r.body;
        }
        QVERIFY(!failedBody.isEmpty());

        m_server->reset();
        auto retryQueue = std::make_shared<SpeechEvents>();
        auto retry = ComparisonSession::create(partial(settings), retryQueue, {}, failed);
        retry->start();
        const auto retried = untilDone(*retryQueue);
        QVERIFY(retried.back().audio->empty());
        QVERIFY(realtimeKinds(retried).isEmpty());
        const auto again = m_server->requests();
        QCOMPARE(again.size(), 1);
        QCOMPARE(again.first().body, failedBody);
        QCOMPARE(m_server->realtimeSessions().size(), size_t(0));
    }

    // Streams that go wrong: one Korean error each, nothing resent.
    void realtimeFailures_data()
    {
        QTest::addColumn<Json>("spec");
        QTest::addColumn<int>("frames");
        QTest::addColumn<QStringList>("expected");
        const QString connection = REALTIME_CONNECTION_TEXT;
        QTest::newRow("never ready") << Json{{"ready", "never"}} << 3 << QStringList{"error:" + connection};
        QTest::newRow("ready twice") << Json{{"ready", "twice"}} << 3 << QStringList{"ready", "error:" + connection};
        QTest::newRow("provider busy")
            << Json{{"after_ready", Json::array({R"({"type":"error","code":"provider_busy"})"})}} << 3
            << QStringList{"ready", "error:" + relay::message_for_code("provider_busy") + " (provider_busy)"};
        QTest::newRow("error without code")
            << Json{{"after_ready", Json::array({R"({"type":"error"})"})}} << 3
            << QStringList{"ready", "error:" + relay::message_for_code("provider_error") + " (provider_error)"};
        QTest::newRow("not JSON") << Json{{"after_ready", Json::array({"hello"})}} << 3
                                  << QStringList{"ready", "error:" + connection};
        QTest::newRow("partial without text")
            << Json{{"after_ready", Json::array({R"({"type":"partial","text":5})"})}} << 3
            << QStringList{"ready", "error:" + connection};
        QTest::newRow("oversized") << Json{{"oversized_chars", 1000001}} << 3 << QStringList{"ready", "error:" + connection};
        QTest::newRow("closed after finish") << Json{{"on_finish", "close"}} << 3 << QStringList{"ready", "error:" + connection};
        QTest::newRow("no done in time") << Json{{"on_finish", "ignore"}} << 3 << QStringList{"ready", "error:" + connection};
        QTest::newRow("closed early") << Json{{"ready", "never"}, {"close_after_ms", 100}} << 3
                                      << QStringList{"error:" + connection};
        QTest::newRow("handshake refused") << Json{{"status", 403}, {"json", {{"error", "forbidden"}}}} << 3
                                           << QStringList{"error:" + connection};
        QTest::newRow("redirect not followed")
            << Json{{"status", 302}, {"headers", {{"Location", "http://127.0.0.1:1/v1/speech/realtime"}}}} << 3
            << QStringList{"error:" + connection};
        QTest::newRow("keep-alive ignored")
            << Json{{"after_ready", Json::array({R"({"type":"ping"})", R"({"type":"final","text":"확정"})"})}} << 3
            << QStringList{"ready", "final:확정", "done"};
        QTest::newRow("queue of more than 100 frames before ready")
            << Json{{"ready_delay_ms", 3000}} << 101 << QStringList{"error:" + QString(REALTIME_LAG_TEXT)};
    }
    void realtimeFailures()
    {
        QFETCH(Json, spec);
        QFETCH(int, frames);
        QFETCH(QStringList, expected);
        m_server->setRealtime(spec);
        StreamLog log;
        RealtimeLimits limits;
        limits.setupMs = 1500;
        limits.finishMs = 3000;
        limits.silentGapMs = 10;
        RealtimeSession stream("scribe", relay::TranscriptionOptions{}, log.emitter(), limits);
        stream.start();
        const QByteArray frame = test::toneSamples(1);
        for (int i = 0; i < frames; ++i)
            stream.feed(frame);
        if (frames <= 100) {
            QTRY_VERIFY_WITH_TIMEOUT(stream.ready() || stream.closed(), 60000);
            stream.finish();
        }
        stream.join(10000);
        QVERIFY(stream.closed());
        QCOMPARE(log.snapshot(), expected);
        // Nothing is ever sent twice.
        QSet<qint64> sequences;
        for (const Json& session : m_server->realtimeSessions()) {
            for (const Json& m : session["messages"]) {
                if (m.contains("message") && m["message"]["type"] == Json("audio"))
                    QVERIFY(!sequences.contains(m["message"]["sequence"].get<qint64>()) &&
                            (sequences.insert(m["message"]["sequence"].get<qint64>()), true));
            }
        }
        QVERIFY(m_server->realtimeSessions().size() <= 1);
    }

    // Behind the hospital's proxy the live stream goes through it, with the
    // proxy's credentials; a proxy that refuses gives the connection text.
    void realtimeThroughTheProxy_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("userInfo");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<QByteArray>("answer");
        QTest::newRow("basic credentials") << int(test::TestProxyProcess::RequireBasic) << "nurse:s3cret"
                                           << QStringList{"ready", "final:문장 1", "done"} << QByteArray("tunnel");
        QTest::newRow("refused") << int(test::TestProxyProcess::Refuse) << ""
                                 << QStringList{"error:" + QString(REALTIME_CONNECTION_TEXT)} << QByteArray("refused");
    }
    void realtimeThroughTheProxy()
    {
        QFETCH(int, mode);
        QFETCH(QString, userInfo);
        QFETCH(QStringList, expected);
        QFETCH(QByteArray, answer);
        test::TestProxyProcess proxy(test::TestProxyProcess::Mode(mode), userInfo);
        QUrl proxyUrl(proxy.url());
        if (!userInfo.isEmpty())
            proxyUrl.setUserInfo(userInfo);
        qputenv("http_proxy", proxyUrl.toString().toUtf8());
        m_server->setRealtime({{"final_every", 3}});
        StreamLog log;
        RealtimeLimits limits;
        limits.silentGapMs = 10;
        RealtimeSession stream("scribe", relay::TranscriptionOptions{}, log.emitter(), limits);
        stream.start();
        const QByteArray frame = test::toneSamples(1);
        for (int i = 0; i < 3; ++i)
            stream.feed(frame);
        QTRY_VERIFY_WITH_TIMEOUT(stream.ready() || stream.closed(), qo::test::kWaitDeadlineMs);
        stream.finish();
        stream.join(15000);
        qunsetenv("http_proxy");
        // Every expected entry, in order (the stream may add partials between them).
        const QStringList got = log.snapshot();
        qsizetype at = 0;
        for (const QString& entry : expected) {
            at = got.indexOf(entry, at);
            QVERIFY2(at >= 0, qPrintable(got.join(" | ")));
        }
        QCOMPARE(got.last(), expected.last());
        const QList<test::ProxyRequest> seen = proxy.requests();
        QVERIFY(!seen.isEmpty());
        const QByteArray target = "CONNECT 127.0.0.1:" + QByteArray::number(m_server->port()) + ' ';
        QVERIFY2(seen.last().line.startsWith(target),
                 seen.last().line.constData());
        QCOMPARE(seen.last().answer, answer);
    }

    void untrustedCertificateRefused()
    {
        TestServerProcess tls(TestServerProcess::Tls);
        qputenv("QUILLORBIT_RELAY_ENDPOINT", tls.baseUrl().toUtf8());
        StreamLog log;
        RealtimeSession stream("gemini", relay::TranscriptionOptions{}, log.emitter());
        stream.start();
        stream.join(20000);
        qputenv("QUILLORBIT_RELAY_ENDPOINT", m_server->baseUrl().toUtf8());
        QCOMPARE(log.snapshot(), QStringList{"error:" + QString(REALTIME_CONNECTION_TEXT)});
        QCOMPARE(tls.realtimeSessions().size(), size_t(0));
    }

    // A TLS-inspecting proxy's root, added only through SSL_CERT_FILE: the
    // live streams trust it as the uploads do, and both connect.
    void realtimeTrustsTheRootsOfSslCertFile()
    {
        TestServerProcess tls(TestServerProcess::Tls);
        const std::optional<QByteArray> certFile =
            qEnvironmentVariableIsSet("SSL_CERT_FILE") ? std::optional(qgetenv("SSL_CERT_FILE")) : std::nullopt;
        qputenv("QUILLORBIT_RELAY_ENDPOINT", tls.baseUrl().toUtf8());
        qputenv("SSL_CERT_FILE", QO_TEST_TLS_CERT);
        // Whatever happens below, the later tests talk to the plain relay.
        const auto restore = qScopeGuard([this, certFile] {
            if (certFile)
                qputenv("SSL_CERT_FILE", *certFile);
            else
                qunsetenv("SSL_CERT_FILE");
            qputenv("QUILLORBIT_RELAY_ENDPOINT", m_server->baseUrl().toUtf8());
        });
        tls.setRealtime({{"final_every", 3}});
        platform::FakeAudioScript script;
        script.input = test::toneSamples(10);
        script.blockDelayMs = 20;
        useAudio(std::make_unique<platform::FakeAudioBackend>(script));
        auto queue = std::make_shared<SpeechEvents>();
        auto session = ComparisonSession::create(
            partial(Json{{"scribe_enabled", true}, {"gemini_enabled", true}, {"realtime_enabled", true}}), queue);
        session->start();
        auto events = until(*queue, QStringLiteral("listening"));
        QTRY_VERIFY_WITH_TIMEOUT(session->elapsed() >= 1.0, qo::test::kWaitDeadlineMs);
        session->stop();
        const auto rest = untilDone(*queue);
        events.insert(events.end(), rest.begin(), rest.end());

        QMap<QString, QStringList> live;
        for (const auto& e : events) {
            if (e.kind == u"realtime")
                live[json::stringValue(e.value, "slot")] << json::stringValue(e.value, "kind");
        }
        for (const char* slot : {"scribe", "gemini"}) {
            QVERIFY2(live[slot].startsWith("ready"), qPrintable(slot + (": " + live[slot].join(", "))));
            QCOMPARE(live[slot].last(), QString("done"));
        }
        QCOMPARE(tls.realtimeSessions().size(), size_t(2));
        QCOMPARE(modelTexts(events).size(), 4); // the uploads went the same way
    }

    // No microphone: the message says what a Linux user can check, and no
    // live stream is opened for audio that cannot come.
    void noMicrophoneOpensNoStream()
    {
        m_server->setRealtime({{"final_every", 3}});
        platform::FakeAudioScript script;
        script.devices = {{0, QStringLiteral("Speaker"), QStringLiteral("ALSA"), 0, 2}};
        script.refuseFormat = true;
        useAudio(std::make_unique<platform::FakeAudioBackend>(script));
        auto queue = std::make_shared<SpeechEvents>();
        auto session = ComparisonSession::create(
            partial(Json{{"scribe_enabled", true}, {"gemini_enabled", true}, {"realtime_enabled", true}}), queue);
        session->start();
        const auto events = untilDone(*queue);
        QCOMPARE(events.back().kind, QString("done"));
        QVERIFY(realtimeKinds(events).isEmpty());
        QCOMPARE(m_server->realtimeSessions().size(), size_t(0));
        QCOMPARE(m_server->requests(false).size(), 0);
        QCOMPARE(captureErrors(events), QStringList{MICROPHONE_UNAVAILABLE_TEXT});
        QVERIFY(!QString(MICROPHONE_UNAVAILABLE_TEXT).contains("Windows"));
    }

    // No token in the environment and no keyring to read one from (the
    // session bus points nowhere): the relay's words for that, no session.
    void noCredentialGivesTheRelayMessage()
    {
        const QByteArray bus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
        const bool hadBus = qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS");
        qunsetenv("QUILLORBIT_UPDATE_TOKEN");
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + m_home->path(QStringLiteral("no-bus")).toUtf8());
        StreamLog log;
        RealtimeSession stream("scribe", relay::TranscriptionOptions{}, log.emitter());
        stream.start();
        stream.join(10000);
        qputenv("QUILLORBIT_UPDATE_TOKEN", kToken);
        if (hadBus)
            qputenv("DBUS_SESSION_BUS_ADDRESS", bus);
        else
            qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        QCOMPARE(log.snapshot().size(), 1);
        QVERIFY2(log.snapshot().first().startsWith("error:" + relay::message_for_code("keyring_unavailable")),
                 qPrintable(log.snapshot().first()));
        QCOMPARE(m_server->realtimeSessions().size(), size_t(0));
    }
};

QTEST_GUILESS_MAIN(TestDictationRelay)
#include "test_dictation_relay.moc"
