// Opening the prompt editor on a large pack: a 1.5 MB pack of 200 prompts in
// an unbound store in a temporary base directory, then (a) the panel built
// and its first prompt shown and (b) a selection change, each against one
// store snapshot() as the unit. Goal: a selection under 150 ms.
// Usage: bench_prompt_editor_open [rounds]   (needs a display, e.g. Xvfb)

#include "core/prompts/prompt_profiles.h"
#include "ui/prompts/prompt_editor.h"
#include "ui/prompts/prompt_editor_controller.h"
#include "utils/json.h"
#include "utils/paths.h"
#include "utils/yaml.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QSaveFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using qo::Json;

namespace {

void writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.commit())
        qFatal("cannot write %s", qPrintable(path));
}

// 200 document purposes of about 7.5 kB each.
Json bigPack()
{
    Json p = Json::object();
    const std::string paragraph(3600, 'x'); // just under the store's 1.5 MB limit
    for (int i = 0; i < 200; ++i) {
        const std::string key = "document_custom_" + std::to_string(100000 + i);
        p[key] = {{"system", "System " + std::to_string(i) + " " + paragraph},
                  {"user", "User " + std::to_string(i) + " " + paragraph},
                  {"purpose", {{"version", 1}, {"name", "Purpose " + std::to_string(i)}, {"description", "d"}, {"kind", "document"}}}};
    }
    return p;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 20;
    QTemporaryDir dir;
    qputenv("QUILLORBIT_BASE_DIR", QFile::encodeName(dir.path()));
    qo::paths::reset_base_dir_cache();
    const QByteArray yaml = qo::yaml::dump(bigPack());
    writeFile(dir.path() + QStringLiteral("/_defaults/prompts.yaml"), yaml);
    writeFile(dir.path() + QStringLiteral("/prompts.yaml"), yaml);
    std::printf("pack: %.2f MB, 200 prompts\n", yaml.size() / 1e6);

    qo::prompts::PromptProfiles store(dir.path());
    store.snapshot(); // creates the store
    std::vector<double> snapshots, opens, selections;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer clock;
        clock.start();
        store.snapshot();
        snapshots.push_back(clock.nsecsElapsed() / 1e6);

        QWidget window;
        clock.restart();
        qo::ui::prompts::PromptEditorControllerOptions options;
        options.base_dir = dir.path();
        options.embedded = false;
        options.window = &window;
        auto* controller = new qo::ui::prompts::PromptEditorController(std::move(options), &window);
        auto* editor = qo::ui::prompts::PromptEditor::build(*controller, &window);
        QCoreApplication::processEvents();
        opens.push_back(clock.nsecsElapsed() / 1e6);

        clock.restart();
        editor->picker()->setCurrentIndex(1 + i % 150);
        controller->on_prompt_mode_selected();
        QCoreApplication::processEvents();
        selections.push_back(clock.nsecsElapsed() / 1e6);
    }
    const double unit = median(snapshots);
    std::printf("snapshot():               median %8.2f ms\n", unit);
    std::printf("open, first prompt shown: median %8.2f ms  (%.1f x snapshot)\n", median(opens), median(opens) / unit);
    std::printf("selection change:         median %8.2f ms  (%.1f x snapshot)  goal < 150 ms\n", median(selections),
                median(selections) / unit);
    return 0;
}
