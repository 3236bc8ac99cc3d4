// Loads and rewrites a 5,000-line config.yaml the way the tray and the main
// window do, and prints the median and 90th-percentile time of each step.

#include "utils/model_catalog.h"
#include "utils/paths.h"
#include "utils/settings.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace qo;

namespace {

constexpr int kLines = 5000;
constexpr int kRuns = 41;

QByteArray makeConfig()
{
    QByteArray text = "# Quillorbit settings\n# Hand-edited and installer-managed.\n\n";
    int lines = 3;
    text += "hotkey: \"ctrl+alt+shift+c\"\nnotification_sound: true\nsave_specimen: false\n";
    text += "api:\n  model: \"gemini-3.7-flash\"\n  timeout_seconds: 120\n";
    lines += 6;
    int block = 0;
    // The installer block below adds the last three lines.
    while (lines < kLines - 3) {
        if (lines % 50 == 0 && lines + 4 <= kLines - 3) {
            text += "# section " + QByteArray::number(block) + "\n";
            text += "group_" + QByteArray::number(block) + ":\n";
            text += "  enabled: true\n  label: \"묶음 " + QByteArray::number(block) + "\"\n";
            lines += 4;
            ++block;
        } else {
            text += "option_" + QByteArray::number(lines) + ": \"value " + QByteArray::number(lines) + "\"\n";
            ++lines;
        }
    }
    text += "# Patient record auto-save configured by installer\nsave_specimen: true\nspecimen_dir: \"/srv/records\"\n";
    return text;
}

void report(const char* name, const std::function<void(int)>& step)
{
    std::vector<double> ms;
    for (int i = 0; i < kRuns; ++i) {
        QElapsedTimer timer;
        timer.start();
        step(i);
        ms.push_back(timer.nsecsElapsed() / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%-34s median %7.2f ms   p90 %7.2f ms   (%d runs)\n", name, ms[ms.size() / 2], ms[ms.size() * 9 / 10],
                kRuns);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    qputenv("QUILLORBIT_BASE_DIR", QFile::encodeName(dir.path()));
    paths::reset_base_dir_cache();

    const QString path = settings::config_file_path();
    const QByteArray config = makeConfig();
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(config) != config.size())
            return 1;
    }
    std::printf("config.yaml: %d lines, %lld bytes\n", int(config.count('\n')), static_cast<long long>(config.size()));

    report("load_config", [](int) { settings::load_config(); });
    report("set_top_level_config_bool", [](int i) { settings::set_notification_sound(i % 2 == 0); });
    report("set_config_keys (2 keys)", [&](int i) {
        settings::set_config_keys(path, Json {{"save_specimen", i % 2 == 0}, {"specimen_dir", "/srv/records/" + std::to_string(i)}});
    });
    report("save_model", [](int i) {
        models::save_model(QString::fromLatin1(i % 2 == 0 ? "gemini-3.8-flash" : "hospital/qwen3.8-27b"));
    });
    report("load_config + save_model", [](int i) {
        settings::load_config();
        models::save_model(QString::fromLatin1(i % 2 == 0 ? "gemini-3.8-flash" : "hospital/qwen3.8-27b"));
    });

    QFile file(path);
    file.open(QIODevice::ReadOnly);
    const bool intact = file.readAll().count('\n') == config.count('\n');
    std::printf("line count unchanged after all rewrites: %s\n", intact ? "yes" : "NO");
    return intact ? 0 : 1;
}
