// Typing into the prompt assistant's request box: every keystroke refreshes
// the action states, which compare the case signature (photo digests
// included) with the selected trial's. Figures: the time per keystroke with
// 8 photos of 12 megapixels (noisy JPEGs, as phone photos are) as a ratio to
// the same with no photo; the goal is under 2×. The first keystroke after
// attaching is shown apart (the photos are read once there).
// Usage: bench_assistant_typing [keystrokes]

#include "ui/assistant/assistant_window.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QPlainTextEdit>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstdio>

using namespace qo::ui::assistant;

namespace {

QStringList makePhotos(const QString& dir)
{
    QStringList paths;
    QRandomGenerator random(7);
    for (int i = 0; i < 8; ++i) {
        QImage image(4000, 3000, QImage::Format_RGB32);
        for (int y = 0; y < image.height(); ++y) {
            auto* line = reinterpret_cast<quint32*>(image.scanLine(y));
            for (int x = 0; x < image.width(); ++x)
                line[x] = 0xff000000u | (random.generate() & 0x3f3f3fu) | (quint32(x * 255 / 4000) << 16);
        }
        const QString path = QDir(dir).filePath(QStringLiteral("photo%1.jpg").arg(i));
        image.save(path, "JPEG", 90);
        paths << path;
    }
    return paths;
}

struct Figures {
    double first = 0;
    double perKey = 0;
};

// An opener that saves nothing and hands out the photos.
class PhotosHost : public AssistantHost {
public:
    explicit PhotosHost(QStringList photos) : m_photos(std::move(photos)) {}
    void apply(const QString&, const qo::assistant::PromptRevision&) override {}
    QStringList choose_files(QWidget*) override { return m_photos; }

private:
    QStringList m_photos;
};

Figures typeInto(const QStringList& photos, int keystrokes)
{
    AssistantOptions options;
    options.mode_id = QStringLiteral("lab");
    options.mode_name = QStringLiteral("검사 결과");
    options.system = QStringLiteral("검사 결과를 정리합니다.");
    options.user = QStringLiteral("혈액 검사 결과를 날짜순으로 정리합니다.");
    options.host = std::make_shared<PhotosHost>(photos);
    AssistantWindow* window = open_prompt_assistant(nullptr, options);
    window->add_images();
    QPlainTextEdit* box = window->instruction();
    Figures f;
    QElapsedTimer clock;
    clock.start();
    box->insertPlainText(QStringLiteral("날"));
    f.first = clock.nsecsElapsed() / 1e6;
    clock.restart();
    for (int i = 0; i < keystrokes; ++i)
        box->insertPlainText(QStringLiteral("짜"));
    f.perKey = clock.nsecsElapsed() / 1e6 / keystrokes;
    window->close_window();
    QApplication::processEvents();
    return f;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int keystrokes = argc > 1 ? std::max(1, atoi(argv[1])) : 300;
    QTemporaryDir dir;
    std::printf("making 8 photos of 12 megapixels…\n");
    const QStringList photos = makePhotos(dir.path());
    qint64 bytes = 0;
    for (const QString& p : photos)
        bytes += QFileInfo(p).size();
    std::printf("photos: %.1f MB in all\n", bytes / 1e6);
    typeInto({}, 20); // warm-up
    const Figures none = typeInto({}, keystrokes);
    const Figures eight = typeInto(photos, keystrokes);
    std::printf("no photo:  %.3f ms per keystroke (first %.3f ms)\n", none.perKey, none.first);
    std::printf("8 photos:  %.3f ms per keystroke (first %.3f ms, the photos read once)\n", eight.perKey, eight.first);
    std::printf("ratio:     %.2f× (goal under 2×)\n", eight.perKey / none.perKey);
    return 0;
}
