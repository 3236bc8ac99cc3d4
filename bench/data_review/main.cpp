// The data review's cost on a large storage folder: the inventory and the
// pre-move check of 100,000 files against a plain recursive walk of the same
// tree (the ratio is what the review adds: link and type checks, sorted
// children, the records it keeps), and the time to open "목록 보기" on it.
//   bench_data_review [files] [per-folder]
// Run with QT_QPA_PLATFORM=offscreen (or under Xvfb).

#include "core/cleanup/data_cleanup.h"
#include "ui/cleanup/data_review_window.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <vector>

using namespace qo;
using namespace qo::cleanup;

namespace {

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <typename F>
double timeMs(F&& f, int runs = 5)
{
    std::vector<double> samples;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer t;
        t.start();
        f();
        samples.push_back(t.nsecsElapsed() / 1e6);
    }
    return median(samples);
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const int files = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int perFolder = argc > 2 ? std::atoi(argv[2]) : 100;

    QTemporaryDir dir;
    const QString storage = dir.filePath(QStringLiteral("store/specimens"));
    for (int i = 0; i < files; ++i) {
        const QString folder = QStringLiteral("%1/%2").arg(storage).arg(10000000 + i / perFolder);
        if (i % perFolder == 0)
            QDir().mkpath(folder);
        QFile f(QStringLiteral("%1/%2.txt").arg(folder).arg(i));
        if (!f.open(QIODevice::WriteOnly))
            return 1;
        f.write("x");
    }
    const InventoryPlaces places{dir.filePath(QStringLiteral("base")), dir.filePath(QStringLiteral("home")), {}, {}};
    const settings::Settings config = settings::parse(Json{{"specimen_dir", storage.toStdString()}});

    qint64 walked = 0;
    const double plain = timeMs([&] {
        walked = 0;
        for (const auto& e : std::filesystem::recursive_directory_iterator(storage.toStdString())) {
            (void)e.symlink_status();
            ++walked;
        }
    });
    QList<Group> groups;
    const double inv = timeMs([&] { groups = inventory(config, places); });
    const Group* patients = nullptr;
    for (const Group& g : groups)
        if (g.key == QLatin1String("patients"))
            patients = &g;
    if (!patients || !patients->error.isEmpty())
        return 1;
    // The whole-selection check and the per-root check, with a mover that moves nothing.
    const double check = timeMs([&] { trash_reviewed({*patients}, [](const QString&) { return QString(); }); });

    QStringList lines = patients->roots;
    lines.append(QString());
    for (const Entry& e : patients->entries)
        lines.append(e.path);
    const double list = timeMs(
        [&] {
            auto* window = new ui::cleanup::ListWindow(patients->label, lines);
            window->show();
            QCoreApplication::processEvents();
            window->close();
            QCoreApplication::processEvents();
        },
        3);

    std::printf("files %lld in %lld entries (%d per folder)\n", static_cast<long long>(patients->files()),
                static_cast<long long>(walked), perFolder);
    std::printf("plain walk          %8.1f ms\n", plain);
    std::printf("inventory           %8.1f ms  (%.2f x the plain walk)\n", inv, inv / plain);
    std::printf("pre-move check      %8.1f ms  (%.2f x the plain walk)\n", check, check / plain);
    std::printf("list window open    %8.1f ms  (%lld lines)\n", list, static_cast<long long>(lines.size()));
    return 0;
}
