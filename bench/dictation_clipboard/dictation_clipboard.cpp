// From "정지" to the transcript on the X clipboard: the dictation window
// (in this process, on the X server of DISPLAY) records 10 s and 60 s from a
// scripted microphone into its three default slots through the loopback
// relay, which holds each answer for a scripted delay; "결과 복사" of the
// first card is pressed as soon as the card fills, and `xclip -o` is polled
// until it gives the transcript. Printed: that time minus the relay's delay
// (the program's own cost), beside curl's upload of the same request body to
// the same relay (also minus the delay); the target is at most curl's + 300 ms.
// Rounds alternate the two lengths; the medians close the table.
//
//   desktop_session.sh bench_dictation_clipboard [delay_ms] [rounds]   (defaults 200, 5)

#include "core/dictation/speech_recorder.h"
#include "platform/fake/fake_audio.h"
#include "temp_home.h"
#include "test_server_process.h"
#include "ui/dictation/speech_dialog.h"
#include "ui/toolkit/long_text_edit.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPlainTextEdit>
#include <QProcess>
#include <QtEndian>

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

using namespace qo;
using namespace qo::dictation;

namespace {

const char* const kTranscript = "벤치마크 전사 결과 문장입니다.";
const QByteArray kToken = "bench-token-0123456789abcdef";

QByteArray tone(int frames)
{
    QByteArray out(qsizetype(frames) * FRAME_BYTES, Qt::Uninitialized);
    for (qsizetype i = 0; i < out.size() / 2; ++i)
        qToLittleEndian(qint16((i / 20) % 2 ? 3000 : -3000), out.data() + 2 * i);
    return out;
}

QString clipboard()
{
    // The window owns the selection: its events must flow while xclip asks.
    QProcess xclip;
    xclip.start(QStringLiteral("xclip"), {"-o", "-selection", "clipboard"});
    QElapsedTimer waited;
    waited.start();
    while (xclip.state() != QProcess::NotRunning && waited.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        xclip.waitForFinished(1);
    }
    return QString::fromUtf8(xclip.readAllStandardOutput());
}

// curl's POST of the body the MAI slot sends, in ms.
double curlUpload(const QString& url, const QByteArray& pcm, const QString& folder)
{
    const QByteArray body = "{\"provider\": \"openrouter\", \"model\": \"microsoft/mai-transcribe-2\", \"audio\": \"" +
                            pcm_to_wav(pcm).toBase64() + "\", \"language\": \"auto\", \"allow_logging\": true}";
    const QString path = folder + QStringLiteral("/body.json");
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(body);
    file.close();
    QProcess curl;
    curl.start(QStringLiteral("curl"),
               QStringList{"-s", "-o", "/dev/null", "-w", "%{time_total}", "-X", "POST", "-H",
                           "Content-Type: application/json", "-H", "Authorization: Bearer " + QString::fromLatin1(kToken),
                           "--data-binary", "@" + path, url + "/v1/speech/transcribe"});
    curl.waitForFinished(120000);
    return curl.readAllStandardOutput().toDouble() * 1000.0;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? -1 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The child's host without its reload marker and its end of the event loop.
class QuietHost : public ui::SpeechProcessHost {
public:
    void signal_parent() override {}
    void window_closed() override {}
};

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const int delayMs = argc > 1 ? QByteArray(argv[1]).toInt() : 200;
    const int rounds = argc > 2 ? qMax(1, QByteArray(argv[2]).toInt()) : 5;
    test::TempHome home;
    test::TestServerProcess server;
    qputenv("QUILLORBIT_UPDATE_TOKEN", kToken);
    qputenv("QUILLORBIT_RELAY_ENDPOINT", server.baseUrl().toUtf8());
    server.patchState(Json{{"relay", {{"transcript", kTranscript}}}});

    struct Figures {
        std::vector<double> program, curl;
        int within = 0;
        int slots = 0;
    };
    std::map<int, Figures> figures;
    std::printf("round  seconds  slots  stop->clipboard minus delay (ms)  curl upload minus delay (ms)  target (ms)\n");
    for (int round = 1; round <= rounds; ++round) {
        for (const int seconds : {10, 60}) {
            const int frames = seconds * 10;
            platform::FakeAudioScript script;
            script.input = tone(frames);
            script.holdAtBlock = frames;
            auto owned = std::make_unique<platform::FakeAudioBackend>(script);
            platform::FakeAudioBackend* audio = owned.get();
            platform::installAudio(std::move(owned));
            server.reset(true);
            server.script({{"path", "/v1/speech/transcribe"}, {"default", true}, {"delay_ms", delayMs}, {"times", 0}});
            QProcess::execute(QStringLiteral("sh"), {"-c", "printf '' | xclip -i -selection clipboard"});

            ui::SpeechDialog::Setup setup;
            setup.preferences = dictation::SpeechPreferences{};
            setup.serve_settings = false;
            QuietHost host;
            ui::SpeechDialog dialog(host, std::move(setup));
            dialog.show_window();
            dialog.toggle();
            while (audio->blocksRead < frames + 1)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            QElapsedTimer clock;
            clock.start();
            dialog.stop();
            audio->releaseHold();
            bool copied = false;
            double ms = -1;
            while (clock.elapsed() < 120000) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
                if (!copied && !dialog.card_text("mai")->text().trimmed().isEmpty()) {
                    dialog.copy("mai");
                    copied = true;
                }
                if (copied && clipboard().trimmed() == QString::fromUtf8(kTranscript)) {
                    ms = clock.nsecsElapsed() / 1e6;
                    break;
                }
            }
            const int slots = int(dialog.shown_slots().size());
            dialog.shutdown();
            const double curl = curlUpload(server.baseUrl(), tone(frames), home.path(QStringLiteral(".")));
            const bool within = ms >= 0 && ms - delayMs <= curl - delayMs + 300;
            Figures& f = figures[seconds];
            f.program.push_back(ms < 0 ? 1e9 : ms - delayMs);
            f.curl.push_back(curl - delayMs);
            f.within += within ? 1 : 0;
            f.slots = slots;
            std::printf("%5d  %7d  %5d  %32.1f  %28.1f  %11.1f%s\n", round, seconds, slots, ms - delayMs,
                        curl - delayMs, curl - delayMs + 300, within ? "" : "  (over target)");
            std::fflush(stdout);
        }
    }
    std::printf("\nmedians of %d rounds\nseconds  slots  stop->clipboard minus delay (ms)  curl upload minus delay (ms)  "
                "target (ms)  rounds within\n",
                rounds);
    for (const auto& [seconds, f] : figures) {
        const double program = median(f.program);
        const double curl = median(f.curl);
        std::printf("%7d  %5d  %32.1f  %28.1f  %11.1f  %d/%d%s\n", seconds, f.slots, program, curl, curl + 300,
                    f.within, rounds, program <= curl + 300 ? "" : "  (over target)");
    }
    return 0;
}
