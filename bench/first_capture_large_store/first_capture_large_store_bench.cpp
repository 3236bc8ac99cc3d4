// The first capture after a start on a ward's job store: while the store
// reads every job folder in the background (as the hub does at start), a
// capture creates its job; prints how long that capture waited, how long
// the whole read took, how many task files it rewrote, and the peak memory.
//   first_capture_large_store_bench [jobs]

#include "core/jobs/task_store.h"
#include "utils/json.h"
#include "utils/settings_model.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>
#include <thread>

#include <sys/stat.h>

using namespace qo;
using namespace qo::jobs;

namespace {

long statusKb(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').value(0).toLong();
    return -1;
}

QImage page()
{
    QImage image(40, 30, QImage::Format_ARGB32);
    image.fill(QColor::fromRgb(30, 100, 200));
    return image;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int jobs = argc > 1 ? std::atoi(argv[1]) : 50000;

    QTemporaryDir dir;
    Json tree = Json::object();
    tree["specimen_dir"] = dir.path().toStdString();
    tree["api"] = {{"model", "gemini-3.8-pro"}};
    const settings::Settings settings = settings::parse(tree);

    // One real job, then its folder copied under new ids; every fifth one
    // was running when the last run ended.
    QString records;
    {
        TaskStore seed;
        const QString id = seed.create({page()}, settings, Json::object());
        seed.update(id, {.status = "completed", .text = "검사 결과 정상"});
        records = QDir(dir.path()).filePath(QStringLiteral("_history/work_records"));
        QFile file(QDir(records).filePath(id + QStringLiteral("/task.json")));
        file.open(QIODevice::ReadOnly);
        const Json job = json::parse(file.readAll());
        for (int i = 1; i < jobs; ++i) {
            const QString copy = QStringLiteral("%1").arg(i, 32, 16, QLatin1Char('0'));
            QDir().mkpath(QDir(records).filePath(copy));
            Json entry = job;
            entry["id"] = copy.toStdString();
            if (i % 5 == 0)
                entry["status"] = "running";
            QFile out(QDir(records).filePath(copy + QStringLiteral("/task.json")));
            out.open(QIODevice::WriteOnly);
            out.write(json::dumpsBytes(entry));
        }
    }
    const auto inode = [&](int i) {
        struct stat info{};
        const QString copy = QStringLiteral("%1").arg(i, 32, 16, QLatin1Char('0'));
        ::stat(QFile::encodeName(QDir(records).filePath(copy + QStringLiteral("/task.json"))).constData(), &info);
        return info.st_ino;
    };
    std::vector<ino_t> before;
    for (int i = 1; i < jobs; ++i)
        before.push_back(inode(i));

    // The same capture on an empty store, for comparison.
    qint64 aloneMs = 0;
    {
        QTemporaryDir emptyDir;
        Json emptyTree = tree;
        emptyTree["specimen_dir"] = emptyDir.path().toStdString();
        TaskStore empty;
        QElapsedTimer clock;
        clock.start();
        empty.create({page()}, settings::parse(emptyTree), Json::object());
        aloneMs = clock.elapsed();
    }

    const long emptyRss = statusKb("VmRSS:");
    TaskStore store;
    QElapsedTimer loadClock;
    loadClock.start();
    qint64 loadMs = 0;
    std::thread loader([&] {
        store.load(settings);
        loadMs = loadClock.elapsed();
    });
    QThread::msleep(20); // the capture comes while the read is under way
    QElapsedTimer captureClock;
    captureClock.start();
    store.create({page()}, settings, Json::object());
    const qint64 captureMs = captureClock.elapsed();
    loader.join();

    int rewritten = 0;
    for (int i = 1; i < jobs; ++i)
        rewritten += inode(i) != before[size_t(i - 1)];
    std::printf("jobs %d\n", jobs);
    std::printf("first capture's job created during the read: %lld ms\n", static_cast<long long>(captureMs));
    std::printf("the same capture on an empty store: %lld ms\n", static_cast<long long>(aloneMs));
    std::printf("whole store read: %lld ms\n", static_cast<long long>(loadMs));
    std::printf("task files rewritten: %d (interrupted jobs: %d)\n", rewritten, (jobs - 1) / 5);
    std::printf("memory after the read and the capture: %ld KB (before: %ld KB; peak %ld KB)\n", statusKb("VmRSS:"),
                emptyRss, statusKb("VmHWM:"));
    return 0;
}
