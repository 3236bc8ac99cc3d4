// Opens the assistant's previous-work picker over a history of 20,000
// entries in a storage folder (the reader's checks, its one pass over the
// log, the list model and the first selection with its record look-up) and
// prints the median beside a plain full read of the same log.
//   previous_work_list_bench [entries] [runs]
// Runs with any Qt platform; QT_QPA_PLATFORM=offscreen needs no display.

#include "core/assistant/previous_work_reader.h"
#include "core/jobs/history_log.h"
#include "core/jobs/history_paths.h"
#include "ui/assistant/previous_work_dialog.h"
#include "utils/json.h"
#include "utils/settings_model.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <vector>

using namespace qo;

namespace {

// Works on a copy, so the caller's order stays as it was. Needs at least one value; 15 runs give
// index 7, and an even count gives the upper of the two middle values.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const int entries = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 15;

    QTemporaryDir dir;
    // Set before the settings, the history path and the reader are made, so the base folder
    // already points into the temporary directory when they are used.
    qputenv("QUILLORBIT_BASE_DIR", dir.filePath(QStringLiteral("base")).toUtf8());
    QDir().mkpath(dir.filePath(QStringLiteral("base")));
    QDir().mkpath(dir.filePath(QStringLiteral("storage")));
    const settings::Settings config =
        settings::parse(Json{{"specimen_dir", dir.filePath(QStringLiteral("storage")).toStdString()}});
    // The log is written to the path resolved from the same settings the reader gets later, so
    // both refer to one storage folder.
    const QString path = jobs::resolve_history_path(config, jobs::HISTORY_FILE_KEY);
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return 1;
        for (int i = 0; i < entries; ++i) {
            jobs::HistoryMetadata meta;
            // Every third entry is a progress note: with 20,000 entries that makes 6,667 progress
            // and 13,333 default ones.
            meta.mode = i % 3 ? QStringLiteral("default") : QStringLiteral("progress");
            meta.label = i % 3 ? QStringLiteral("AUTO") : QStringLiteral("경과기록");
            meta.images = 1 + i % 4;
            meta.model = QStringLiteral("gemini-3.7-flash");
            meta.response_seconds = 3.5 + i % 7;
            // The number as 32 hexadecimal digits padded with zeros, so entry 255 ends in "0ff"
            // and no two entries share a record id.
            meta.record = QStringLiteral("%1").arg(i, 32, 16, QLatin1Char('0'));
            const QString text = QStringLiteral("검사 결과 %1\n- 항목 A: 정상\n- 항목 B: 경계\n\n요약: 추적 관찰 권고").arg(i);
            // Minutes and seconds come from the index: entry 3725 gets 09:02:05. The stamps start
            // over every 3,600 entries, so they repeat and don't rise through the whole log.
            file.write(jobs::history_block(QStringLiteral("2024-05-01 09:%1:%2")
                                               .arg(i / 60 % 60, 2, 10, QLatin1Char('0'))
                                               .arg(i % 60, 2, 10, QLatin1Char('0')),
                                           meta, text));
        }
    }

    std::vector<double> fullTimes, openTimes;
    size_t read = 0;
    int rows = 0;
    // Both measurements alternate within a run, so a slow phase of the machine affects both sides
    // of the ratio. The full read comes first, so the picker opens a log that has just been read.
    for (int run = 0; run < runs; ++run) {
        QElapsedTimer full;
        full.start();
        read = jobs::read_history_entries(path).size();
        fullTimes.push_back(full.nsecsElapsed() / 1e6);

        QElapsedTimer open;
        open.start();
        // A new reader for each run, so nothing held by the previous one shortens the opening.
        auto reader = std::make_shared<assistant::PreviousWorkReader>(config);
        auto list = reader->entries();
        auto* picker = new ui::assistant::PreviousWorkDialog(nullptr, reader, std::move(list),
                                                             [](const assistant::PreviousWork&) { return false; },
                                                             QStringLiteral("default"));
        // Read before the clock stops. The dialog isn't shown here, so the figure covers building
        // it and filling its list.
        rows = picker->row_count();
        openTimes.push_back(open.nsecsElapsed() / 1e6);
        // Created on the heap so that its destruction can come after the clock is read.
        delete picker;
    }
    const double fullMs = median(fullTimes), openMs = median(openTimes);
    std::printf("history: %d entries; %d runs\n", entries, runs);
    std::printf("full read (read_history_entries): median %.1f ms\n", fullMs);
    std::printf("picker open: median %.1f ms, %d rows\n", openMs, rows);
    std::printf("ratio picker/full read: %.2f (goal < 1.5)\n", openMs / fullMs);
    // Fails if the full read or the picker lost entries, whatever the timing; a ratio above the
    // goal doesn't change the exit code. The picker is opened with "default" yet must list the
    // progress entries too.
    return read == size_t(entries) && rows == entries ? 0 : 1;
}
