// Reads the newest 50 entries of a 100,000-entry history, as the home page
// and the history window do, and prints the time and memory it took, beside
// a full read of the same file for comparison.
//   history_read_bench [entries] [newest]

#include "core/jobs/history_log.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <vector>

using namespace qo;
using namespace qo::jobs;

namespace {

// VmHWM is the process's high-water mark of resident memory, which does not drop when memory is
// freed. A reading therefore covers everything done so far, and -1 means it could not be read.
long peakRssKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        // After the six characters of the label, a line such as "VmHWM:    5120 kB" trims to "5120
        // kB", and the part before the space gives 5120.
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

// Sorts its own copy, so the caller's order stays. An even count gives the upper middle value: for
// 20 runs, index 10, the 11th smallest.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int entries = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int newest = argc > 2 ? std::atoi(argv[2]) : 50;

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("history.log"));
    {
        // The inner scope closes the file, flushing buffered writes before the size is taken and
        // the log is read.
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return 1;
        for (int i = 0; i < entries; ++i) {
            HistoryMetadata meta;
            meta.label = QStringLiteral("흉부 CT");
            meta.model = QStringLiteral("gemini-3.7-flash");
            meta.response_seconds = 3.5 + i % 7;
            // Pads the index to 32 hex digits, so each entry has its own record: 255 becomes
            // thirty zeros and "ff".
            meta.record = QStringLiteral("%1").arg(i, 32, 16, QLatin1Char('0'));
            const QString text = QStringLiteral("검사 결과 %1\n- 항목 A: 정상\n- 항목 B: 경계\n\n요약: 추적 관찰 권고").arg(i);
            // Entry 3725 is stamped 09:02:05; the stamps repeat after 3600 entries.
            file.write(history_block(QStringLiteral("2024-05-01 09:%1:%2").arg(i / 60 % 60, 2, 10, QLatin1Char('0'))
                                         .arg(i % 60, 2, 10, QLatin1Char('0')),
                                     meta, text));
        }
    }
    const double sizeMb = QFileInfo(path).size() / 1048576.0;
    const long rssBefore = peakRssKb();

    std::vector<double> tailTimes;
    size_t got = 0;
    for (int run = 0; run < 20; ++run) {
        QElapsedTimer timer;
        timer.start();
        got = read_newest_history_entries(path, newest).size();
        tailTimes.push_back(timer.nsecsElapsed() / 1e6);
    }
    // Must be read before the full read, whose memory would otherwise raise this peak too.
    const long rssAfterTail = peakRssKb();

    QElapsedTimer full;
    full.start();
    const size_t all = read_history_entries(path).size();
    const double fullMs = full.nsecsElapsed() / 1e6;
    const long rssAfterFull = peakRssKb();

    std::printf("history file: %d entries, %.1f MB\n", entries, sizeMb);
    std::printf("newest %d entries: %zu read, median %.3f ms, min %.3f ms over 20 runs; peak RSS %ld kB -> %ld kB\n",
                newest, got, median(tailTimes), *std::min_element(tailTimes.begin(), tailTimes.end()), rssBefore,
                rssAfterTail);
    std::printf("full read for comparison: %zu entries in %.1f ms; peak RSS %ld kB\n", all, fullMs, rssAfterFull);
    // A log shorter than the request still passes: with 10 entries and 50 asked for, 10 must come
    // back.
    return got == size_t(std::min(newest, entries)) && all == size_t(entries) ? 0 : 1;
}
