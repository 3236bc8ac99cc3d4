// From the end of a recording to every slot's text: a recording of 10 s,
// 60 s and 300 s goes to four slots through the real relay transcriber and
// the loopback relay, which holds each answer for a scripted delay. Printed:
// the time from stop() to the last slot's text minus that delay (the
// program's own cost: joining, WAV, base64, JSON, four requests on loopback),
// and the peak memory of the process after each length.
//
//   bench_dictation_audio [delay_ms]      (default 200)

#include "core/dictation/comparison_session.h"
#include "platform/fake/fake_audio.h"
#include "temp_home.h"
#include "test_server_process.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QtEndian>

#include <cstdio>
#include <sys/resource.h>
#include <thread>

using namespace qo;
using namespace qo::dictation;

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

long peakRssKb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

QByteArray tone(int frames)
{
    QByteArray out(qsizetype(frames) * FRAME_BYTES, Qt::Uninitialized);
    for (qsizetype i = 0; i < out.size() / 2; ++i)
        qToLittleEndian(qint16((i / 20) % 2 ? 3000 : -3000), out.data() + 2 * i);
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int delayMs = argc > 1 ? QByteArray(argv[1]).toInt() : 200;
    test::TempHome home;
    test::TestServerProcess server;
    qputenv("QUILLORBIT_UPDATE_TOKEN", "bench-token-0123456789");
    qputenv("QUILLORBIT_RELAY_ENDPOINT", server.baseUrl().toUtf8());
    const Json settings{{"scribe_enabled", true}, {"gemini_enabled", true}, {"comparison_enabled", true}};

    std::printf("seconds  slots  stop->all texts minus relay delay (ms)  peak RSS (MB)\n");
    for (const int seconds : {10, 60, 300}) {
        const int frames = seconds * 10;
        platform::FakeAudioScript script;
        script.input = tone(frames);
        // The speaker pauses after the last frame; a 300 s recording ends
        // at the length limit instead.
        script.holdAtBlock = frames < MAX_FRAMES ? frames : -1;
        auto owned = std::make_unique<platform::FakeAudioBackend>(script);
        platform::FakeAudioBackend* audio = owned.get();
        platform::installAudio(std::move(owned));
        server.reset();
        server.script({{"path", "/v1/speech/transcribe"}, {"default", true}, {"delay_ms", delayMs}, {"times", 0}});

        auto events = std::make_shared<SpeechEvents>();
        auto session = ComparisonSession::create(partial(settings), events);
        session->start();
        while (audio->blocksRead < (frames < MAX_FRAMES ? frames + 1 : frames))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        QElapsedTimer clock;
        clock.start();
        session->stop();
        audio->releaseHold();
        int texts = 0;
        double lastMs = 0;
        for (;;) {
            auto e = events->take(600000);
            if (!e || e->kind == u"done")
                break;
            if (e->kind == u"model" && json::stringValue(e->value, "kind") == u"text") {
                ++texts;
                lastMs = clock.nsecsElapsed() / 1e6;
            }
        }
        std::printf("%7d  %5d  %38.1f  %13.1f%s\n", seconds, texts, lastMs - delayMs, peakRssKb() / 1024.0,
                    texts == 4 ? "" : "  (not every slot answered)");
        std::fflush(stdout);
    }
    return 0;
}
