// Loads and rewrites a 5,000-line config.yaml the way the tray and the main
// window do, and prints the median and 90th-percentile time of each step,
// beside the floor: reading the file, changing one line in place and making
// it durable (pwrite of the line + fdatasync), and the ratios to that floor;
// then the least a replace in one step costs, and the ratios to that.

#include "utils/model_choice.h"
#include "utils/paths.h"
#include "utils/settings.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>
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

double threadCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Wall time and this thread's processor time: what the step waits for
// (the disk, the scheduler) is the difference.
double report(const char* name, const std::function<void(int)>& step)
{
    std::vector<double> ms, cpu;
    for (int i = 0; i < kRuns; ++i) {
        QElapsedTimer timer;
        const double cpuBefore = threadCpuMs();
        timer.start();
        step(i);
        ms.push_back(timer.nsecsElapsed() / 1e6);
        cpu.push_back(threadCpuMs() - cpuBefore);
    }
    std::sort(ms.begin(), ms.end());
    std::sort(cpu.begin(), cpu.end());
    std::printf("%-34s median %7.2f ms   p90 %7.2f ms   cpu %6.2f ms   (%d runs)\n", name, ms[ms.size() / 2],
                ms[ms.size() * 9 / 10], cpu[cpu.size() / 2], kRuns);
    return ms[ms.size() / 2];
}

// One read of the file, the value of one line changed in place (same length)
// and the change made durable: what any writer of a line must at least do.
void floorRewrite(const QString& path, int i)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return;
    QByteArray bytes(1 << 20, Qt::Uninitialized);
    const ssize_t got = ::pread(fd, bytes.data(), bytes.size(), 0);
    bytes.truncate(std::max<ssize_t>(got, 0));
    const QByteArray key = "notification_sound: ";
    const qsizetype at = bytes.indexOf(QByteArray("\n" + key));
    if (at >= 0) {
        const QByteArray value = i % 2 == 0 ? "true \n" : "false\n";
        if (::pwrite(fd, value.constData(), size_t(value.size()), off_t(at + 1 + key.size())) == value.size())
            ::fdatasync(fd);
    }
    ::close(fd);
}

// The least a replace in one step needs (what the writers do so that no
// reader or crash ever sees half a file): one read, the whole text written to
// a new file beside it, made durable and renamed over the old one. The new
// file's first fdatasync also commits its allocation to the journal, which
// an overwrite in place of the same size does not need.
void replaceFloor(const QString& path, int i)
{
    const QByteArray name = QFile::encodeName(path);
    const int in = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return;
    QByteArray bytes(1 << 20, Qt::Uninitialized);
    const ssize_t got = ::read(in, bytes.data(), size_t(bytes.size()));
    ::close(in);
    bytes.truncate(std::max<ssize_t>(got, 0));
    const QByteArray key = "notification_sound: ";
    const qsizetype at = bytes.indexOf(QByteArray("\n" + key));
    if (at >= 0)
        bytes.replace(at + 1 + key.size(), 5, i % 2 == 0 ? "true " : "false");
    const QByteArray temporary = name + ".floor";
    const int out = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0)
        return;
    if (::write(out, bytes.constData(), size_t(bytes.size())) == bytes.size() && ::fdatasync(out) == 0)
        ::rename(temporary.constData(), name.constData());
    ::close(out);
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

    // The floor works on a copy of the same size, so the file under test keeps its lines.
    const QString floorPath = dir.filePath(QStringLiteral("floor.yaml"));
    QByteArray floorText = config;
    floorText.replace("notification_sound: true\n", "notification_sound: true \n");
    {
        QFile file(floorPath);
        if (!file.open(QIODevice::WriteOnly) || file.write(floorText) != floorText.size())
            return 1;
    }
    const double floor = report("floor: read + one line + fdatasync", [&](int i) { floorRewrite(floorPath, i); });
    const QString replacePath = dir.filePath(QStringLiteral("replace.yaml"));
    QFile::copy(floorPath, replacePath);
    const double replace = report("floor of a replace in one step", [&](int i) { replaceFloor(replacePath, i); });
    report("load_config", [](int) { settings::load_config(); });
    const double oneKey =
        report("set_top_level_config_bool", [](int i) { settings::set_notification_sound(i % 2 == 0); });
    report("set_config_keys (2 keys)", [&](int i) {
        settings::set_config_keys(path, Json {{"save_specimen", i % 2 == 0}, {"specimen_dir", "/srv/records/" + std::to_string(i)}});
    });
    report("save_model", [](int i) {
        models::save_model(QString::fromLatin1(i % 2 == 0 ? "gemini-3.8-flash" : "hospital/qwen3.8-27b"));
    });
    const double loadSave = report("load_config + save_model", [](int i) {
        settings::load_config();
        models::save_model(QString::fromLatin1(i % 2 == 0 ? "gemini-3.8-flash" : "hospital/qwen3.8-27b"));
    });

    std::printf("RATIO set_top_level_config_bool / floor  %6.2f   (target <= 1.5)\n", oneKey / floor);
    std::printf("RATIO load_config + save_model / floor   %6.2f   (target <= 2.5)\n", loadSave / floor);
    std::printf("  replace floor / floor                  %6.2f   (the one-step replace itself)\n", replace / floor);
    std::printf("  set_top_level_config_bool / replace    %6.2f\n", oneKey / replace);
    std::printf("  load_config + save_model / replace     %6.2f\n", loadSave / replace);

    QFile file(path);
    file.open(QIODevice::ReadOnly);
    const bool intact = file.readAll().count('\n') == config.count('\n');
    std::printf("line count unchanged after all rewrites: %s\n", intact ? "yes" : "NO");
    return intact ? 0 : 1;
}
