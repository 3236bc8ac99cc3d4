// The AI worker's own cost: the time from run_ai_worker to the parsed result
// minus the relay's answer time as the worker measured it (response_seconds:
// the upload, the relay's handling and the reply). What is left is starting
// the child, writing the request through its stdin, checking and re-encoding
// nothing but base64, building the payload, and reading the result line.
//
// Runs against the loopback test relay with 1 and 5 full-HD PNG screens of
// two kinds: a typical record screen (flat UI, text-like marks) and a heavy
// one (a third of the screen noise, close to the largest a capture gets).

#include "core/ai/worker_launcher.h"
#include "temp_home.h"
#include "test_server_process.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace qo;
using namespace qo::ai;

namespace {

constexpr int kRuns = 15;

PngImage recordScreen(quint32 seed)
{
    QImage image(1920, 1080, QImage::Format_RGB32);
    image.fill(QColor(246, 247, 249));
    QRandomGenerator random(seed);
    QPainter painter(&image);
    painter.fillRect(0, 0, 1920, 48, QColor(40, 70, 120));
    painter.setPen(QColor(200, 205, 212));
    for (int y = 120; y < 1060; y += 28)
        painter.drawLine(40, y, 1880, y);
    for (int x = 40; x < 1900; x += 230)
        painter.drawLine(x, 120, x, 1060);
    // Text-like marks: short runs of dark glyph blocks in every cell.
    for (int y = 126; y < 1050; y += 28) {
        for (int x = 46; x < 1860; x += 230) {
            int cursor = x;
            const int glyphs = 4 + static_cast<int>(random.bounded(18));
            for (int g = 0; g < glyphs && cursor < x + 220; ++g) {
                const int w = 5 + static_cast<int>(random.bounded(6));
                for (int py = 0; py < 14; ++py)
                    for (int px = 0; px < w; ++px)
                        if (random.bounded(3) == 0)
                            image.setPixel(cursor + px, y + 4 + py, qRgb(30, 30, 35));
                cursor += w + 2;
            }
        }
    }
    painter.end();
    return PngImage::fromImage(image);
}

PngImage heavyScreen(quint32 seed)
{
    QImage image(1920, 1080, QImage::Format_RGB32);
    image.fill(Qt::white);
    QRandomGenerator random(seed);
    for (int y = 0; y < 330; ++y) {
        auto* line = reinterpret_cast<quint32*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x)
            line[x] = 0xff000000u | (random.generate() & 0x00ffffffu);
    }
    return PngImage::fromImage(image);
}

struct Stats {
    double median;
    double p90;
};

Stats stats(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values[std::min(values.size() - 1, values.size() * 9 / 10)]};
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    test::TempHome home;
    test::TestServerProcess server;
    qputenv("QUILLORBIT_UPDATE_TOKEN", "update-token-bench-0123456789abcdef");
    qputenv("QUILLORBIT_RELAY_ENDPOINT", server.baseUrl().toUtf8());

    const Json prompt{{"system", "You extract laboratory results."}, {"user", "결과를 표 형식으로 정리하세요."}};
    const settings::Settings config = settings::parse({{"api", {{"model", "gemini-3.7-flash"}, {"timeout_seconds", 120}}}});

    std::printf("worker round trip, %d runs each (ms; overhead = total - relay answer time)\n", kRuns);
    std::printf("%-8s %6s %12s %16s %16s %16s\n", "screens", "count", "base64 MB", "total med/p90", "relay med/p90",
                "overhead med/p90");
    for (const char* kind : {"record", "heavy"}) {
        for (const int count : {1, 5}) {
            QList<PngImage> images;
            qsizetype bytes = 0;
            for (int i = 0; i < count; ++i) {
                images << (kind[0] == 'r' ? recordScreen(11 + i) : heavyScreen(11 + i));
                bytes += images.last().toBase64().size();
            }
            std::vector<double> total, relay, overhead;
            for (int run = 0; run < kRuns + 1; ++run) {
                WorkerCall call;
                call.executable = QStringLiteral(QUILLORBIT_EXE);
                QElapsedTimer clock;
                clock.start();
                const Json result = run_ai_worker(images, prompt, config, SpecimenStage::Prepare, call).to_json();
                const double totalMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;
                if (result.value("status", std::string()) != "ok") {
                    std::fprintf(stderr, "run failed: %s\n", result.dump().c_str());
                    return 1;
                }
                if (run == 0)
                    continue; // warm-up: page cache, first start of the executable
                const double relayMs = result["diagnostics"]["response_seconds"].get<double>() * 1000.0;
                total.push_back(totalMs);
                relay.push_back(relayMs);
                overhead.push_back(totalMs - relayMs);
            }
            const Stats t = stats(total), r = stats(relay), o = stats(overhead);
            std::printf("%-8s %6d %12.1f %7.1f /%7.1f %7.1f /%7.1f %7.1f /%7.1f\n", kind, count,
                        static_cast<double>(bytes) / (1024.0 * 1024.0), t.median, t.p90, r.median, r.p90, o.median,
                        o.p90);
            std::fflush(stdout);
        }
    }
    return 0;
}
