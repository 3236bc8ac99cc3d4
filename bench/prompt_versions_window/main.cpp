// Opening the version restore window over a full backup folder: 30 saved
// versions, 30 older backups and 30 recovery copies of a pack of about
// 170 KB, against reading the version rows alone (version_history).
// Usage: bench_prompt_versions_window [rounds]

#include "core/prompts/prompt_versions.h"
#include "ui/prompts/version_restore_dialog.h"
#include "utils/json.h"
#include "utils/yaml.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QSaveFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using qo::Json;
using namespace qo::prompts;

namespace {

// 40 prompts of about 4 KB each; `variant` changes one of them.
Json pack(int variant)
{
    Json p = Json::object();
    const std::string paragraph(2000, 'x');
    for (int i = 0; i < 40; ++i) {
        const std::string key = "document_custom_" + std::to_string(1000 + i);
        std::string user = "User " + std::to_string(i) + "\n" + paragraph;
        // Only one prompt differs per variant, but the text carries the full number: variants 0
        // and 200 both change prompt 0, yet give different packs. Variant 999 changes prompt 39.
        if (i == variant % 40)
            user += "\n버전 " + std::to_string(variant);
        p[key] = {{"system", "System " + std::to_string(i) + "\n" + paragraph}, {"user", user}};
    }
    return p;
}

// Needs at least one round. An even count takes the upper middle sample: 10 rounds give index 5,
// the sixth fastest.
double median(int rounds, const std::function<void()>& fn)
{
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer t;
        t.start();
        fn();
        ms.push_back(t.nsecsElapsed() / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
    QTemporaryDir dir;
    const QString folder = backup_folder(dir.path());
    for (int i = 0; i < 30; ++i) {
        // The three kinds use variants 0 to 29, 100 to 129 and 200 to 229, so no two of the 90
        // packs are equal and none equals the current pack, variant 999.
        record_version(folder, pack(i), QStringLiteral("저장"));
        preserve_current(folder, pack(100 + i));
        // The number fills the last four digits, giving names from prompts_20230505_101000.yaml to
        // prompts_20230505_101029.yaml, so no older backup overwrites another.
        QSaveFile legacy(QDir(folder).filePath(QStringLiteral("prompts_20230505_10%1.yaml").arg(1000 + i)));
        legacy.open(QIODevice::WriteOnly);
        legacy.write(qo::yaml::dump(pack(200 + i)));
        legacy.commit();
    }
    const Json current = pack(999);
    // One row stands for the pack in use and is taken off the count.
    const int files = int(version_history(folder, current).size()) - 1;
    std::printf("version rows besides the pack in use: %d, pack: %lld bytes\n", files, static_cast<long long>(qo::yaml::dump(current).size()));

    const double rows = median(rounds, [&] { version_history(folder, current); });
    // Reading the rows is part of the timed work here too, so the printed ratio compares the whole
    // opening with its own reading step rather than with a separate cost.
    const double window = median(rounds, [&] {
        qo::ui::prompts::VersionRestoreOptions options;
        options.rows = version_history(folder, current);
        options.current = current;
        options.selected_key = QStringLiteral("document_custom_1000");
        auto* dialog = qo::ui::prompts::open_version_restore(nullptr, std::move(options));
        // Runs the events that opening has queued, so that work falls inside the measurement.
        QApplication::processEvents();
        // The dialog was opened without a parent, so nothing else would delete it between rounds.
        // Its destruction counts towards the time.
        delete dialog;
    });
    std::printf("version_history: median %.1f ms\n", rows);
    std::printf("window open: median %.1f ms (%.2f x version_history)\n", window, window / rows);
    return 0;
}
