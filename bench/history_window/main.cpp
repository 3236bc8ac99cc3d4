// The history window with a large log: start → first page painted, one
// search keystroke → filtered page painted, scroll to the bottom → next page
// painted, and the resident memory, for 1,000 and 100,000 entries. Then the
// window over a job store of 500, 5,000 and 50,000 jobs (a tenth of them
// waiting for the clinician) served by the real `tasks` endpoint on a real
// pipe: open → first waiting row listed and painted, open → every waiting
// row in with its final count painted, and open → list complete. Each size
// runs in a child process of its own so that its memory is its own.
//
//   bench_history_window              every size, and the log's ratios
//   bench_history_window --entries N  one log size, one line of figures
//   bench_history_window --jobs N     one store size, one line of figures
// The window draws on QT_QPA_PLATFORM (offscreen when unset).
// Goal: the first waiting row under 300 ms at 50,000 jobs.

#include "core/capture/task_runtime.h"
#include "core/hub/hub_ipc.h"
#include "core/jobs/history_log.h"
#include "core/jobs/task_store.h"
#include "job_store_fixture.h"
#include "ui/history/history_dialog.h"
#include "ui/toolkit/hub_buttons.h"
#include "utils/settings.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QListView>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>

#include <cstdio>

using namespace qo;
using namespace qo::ui::history;

namespace {

long rssKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

void writeLog(const QString& path, int count)
{
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    const char* sources[] = {"auto", "multi", "document"};
    QDateTime when(QDate(2024, 1, 1), QTime(8, 0));
    for (int i = 0; i < count; ++i) {
        jobs::HistoryMetadata meta;
        meta.source = QString::fromLatin1(sources[i % 3]);
        meta.images = 1 + i % 3;
        meta.model = QStringLiteral("gemini-3.7-flash");
        meta.response_seconds = 2.0 + (i % 50) / 10.0;
        const QString text = QStringLiteral("결과 %1\nFEV1/FVC %2%% · FVC %3 L · 폐기능 검사 판독 소견과 권고 사항이 이어집니다. "
                                            "Mild obstructive pattern without bronchodilator response.")
                                 .arg(i)
                                 .arg(50 + i % 40)
                                 .arg(2 + i % 3);
        file.write(jobs::history_block(when.addSecs(60LL * i).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")), meta, text));
    }
}

// Runs the event loop until `widget` has painted once after `since` was armed.
class PaintWatch : public QObject {
public:
    bool painted = false;
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            painted = true;
        return false;
    }
};

double untilPainted(QWidget* widget, const QElapsedTimer& clock)
{
    PaintWatch watch;
    widget->installEventFilter(&watch);
    widget->update();
    while (!watch.painted)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    widget->removeEventFilter(&watch);
    return clock.nsecsElapsed() / 1e6;
}

int runOne(int argc, char** argv, int count)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir dir;
    const QString log = QDir(dir.path()).filePath(QStringLiteral("history.log"));
    writeLog(log, count);
    qputenv("QUILLORBIT_BASE_DIR", dir.path().toUtf8());
    qputenv("XDG_RUNTIME_DIR", dir.path().toUtf8()); // no tray answers here
    QApplication app(argc, argv);
    const long rssBefore = rssKb();

    QElapsedTimer clock;
    clock.start();
    HistoryDialog::Setup setup;
    setup.entries = jobs::read_history_entries(log);
    const double readMs = clock.nsecsElapsed() / 1e6;
    auto dialog = std::make_unique<HistoryDialog>(std::move(setup));
    dialog->show();
    const double startMs = untilPainted(dialog->list_view()->viewport(), clock);
    const long rss = rssKb();

    // One keystroke: the debounce's own 200 ms is left out, the filter pass and the paint are in.
    dialog->search_edit()->setText(QStringLiteral("결과 77"));
    clock.restart();
    dialog->apply_filters(true);
    const double keyMs = untilPainted(dialog->list_view()->viewport(), clock);
    const size_t matched = dialog->filtered_entries().size();
    // A second keystroke, the search texts now built.
    dialog->search_edit()->setText(QStringLiteral("결과 777"));
    clock.restart();
    dialog->apply_filters(true);
    const double key2Ms = untilPainted(dialog->list_view()->viewport(), clock);

    // Back to the whole list at its newest entry (clearing the search alone
    // would keep the found entry selected and build every page down to it).
    dialog->select_record(jobs::record_id(dialog->all_entries().front()));
    QCoreApplication::processEvents();
    QScrollBar* bar = dialog->list_view()->verticalScrollBar();
    while (bar->maximum() == 0)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const int before = dialog->rendered_count();
    clock.restart();
    bar->triggerAction(QAbstractSlider::SliderToMaximum);
    while (dialog->rendered_count() == before)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const double scrollMs = untilPainted(dialog->list_view()->viewport(), clock);

    std::printf("entries=%d read_ms=%.1f start_to_first_page_ms=%.1f keystroke_ms=%.1f keystroke2_ms=%.1f "
                "matched=%zu scroll_next_page_ms=%.1f rss_kb=%ld rss_window_kb=%ld\n",
                count, readMs, startMs, keyMs, key2Ms, matched, scrollMs, rss, rss - rssBefore);
    std::fflush(stdout);
    return 0;
}

int runJobs(int argc, char** argv, int count)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir dir;
    const QString storage = QDir(dir.path()).filePath(QStringLiteral("records"));
    test::JobStoreCounts counts;
    if (!test::writeJobStore(storage, count, &counts))
        return 1;
    QFile config(QDir(dir.path()).filePath(QStringLiteral("config.yaml")));
    config.open(QIODevice::WriteOnly);
    config.write("specimen_dir: \"" + storage.toUtf8() + "\"\n");
    config.close();
    qputenv("QUILLORBIT_BASE_DIR", dir.path().toUtf8());
    qputenv("XDG_RUNTIME_DIR", dir.path().toUtf8());
    QApplication app(argc, argv);

    // The tray's side: the store read once at start, the endpoint on a real pipe.
    QElapsedTimer clock;
    clock.start();
    jobs::store().load(settings::load_config());
    const double storeLoadMs = clock.nsecsElapsed() / 1e6;
    capture::TaskApp tray;
    std::atomic<qint64> trayNs{0};
    hub_ipc::PipeServer server([&tray, &trayNs](const Json& request) {
        if (json::stringValue(request, "command") != QLatin1String("tasks"))
            return Json{{"ok", false}, {"error", "invalid_command"}};
        QElapsedTimer spent;
        spent.start();
        Json answer = capture::handle(tray, request);
        trayNs += spent.nsecsElapsed();
        return answer;
    });
    server.start();

    HistoryDialog::Setup setup;
    setup.config = settings::load_config();
    auto dialog = std::make_unique<HistoryDialog>(std::move(setup));
    const auto failedButton = [&]() -> ui::hub::StatusFilterButton* {
        for (ui::hub::StatusFilterButton* button : dialog->status_buttons()) {
            if (button->property("qoTaskFilter").toString() == QLatin1String("failed"))
                return button;
        }
        return nullptr;
    };
    const auto firstWaitingListed = [&] {
        for (const HistoryEntry& entry : dialog->filtered_entries()) {
            if (status_group(entry.task_status) == QLatin1String("failed"))
                return true;
        }
        return false;
    };
    const auto firstWaitingShown = [&] {
        const ui::hub::StatusFilterButton* button = failedButton();
        if (!button || !button->count_final() || button->count().value_or(0) == 0)
            return false;
        for (const HistoryEntry& entry : dialog->filtered_entries()) {
            if (status_group(entry.task_status) == QLatin1String("failed"))
                return true;
        }
        return false;
    };
    clock.restart();
    dialog->show_window();
    while (!firstWaitingListed())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const double firstRowMs = untilPainted(dialog->list_view()->viewport(), clock);
    while (!firstWaitingShown())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const double waitingMs = untilPainted(dialog.get(), clock);
    const qlonglong waiting = failedButton()->count().value_or(0);
    while (!dialog->list_complete())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const double completeMs = clock.nsecsElapsed() / 1e6;
    const double trayCompleteMs = trayNs / 1e6;
    const size_t listed = dialog->task_rows().size();
    // One refresh of the complete list: a request for the changes, none.
    const size_t before = dialog->all_entries().size();
    clock.restart();
    dialog->poll_tasks();
    while (dialog->task_busy())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    const double refreshMs = clock.nsecsElapsed() / 1e6;
    const double trayRefreshMs = trayNs / 1e6 - trayCompleteMs;

    std::printf("jobs=%d store_load_ms=%.1f open_to_first_waiting_row_ms=%.1f open_to_waiting_count_final_ms=%.1f "
                "waiting=%lld open_to_complete_ms=%.1f "
                "tray_ms_until_complete=%.1f listed=%zu entries=%zu refresh_unchanged_ms=%.1f tray_ms_of_refresh=%.1f rss_kb=%ld\n",
                count, storeLoadMs, firstRowMs, waitingMs, waiting, completeMs, trayCompleteMs, listed, before, refreshMs, trayRefreshMs,
                rssKb());
    std::fflush(stdout);
    dialog.reset();
    server.stop();
    return listed == size_t(counts.jobs) && waiting == counts.waiting ? 0 : 1;
}

QMap<QString, double> parse(const QByteArray& line)
{
    QMap<QString, double> values;
    for (const QByteArray& part : line.trimmed().split(' ')) {
        const QList<QByteArray> kv = part.split('=');
        if (kv.size() == 2)
            values.insert(QString::fromLatin1(kv[0]), kv[1].toDouble());
    }
    return values;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && QByteArray(argv[1]) == "--entries")
        return runOne(argc - 2, argv, QByteArray(argv[2]).toInt());
    if (argc == 3 && QByteArray(argv[1]) == "--jobs")
        return runJobs(argc - 2, argv, QByteArray(argv[2]).toInt());
    QCoreApplication app(argc, argv);
    QMap<int, QMap<QString, double>> results;
    for (int count : {1000, 100000}) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--entries"), QString::number(count)});
        child.waitForFinished(-1);
        const QByteArray line = child.readAllStandardOutput();
        std::fputs(line.constData(), stdout);
        results.insert(count, parse(line));
    }
    for (const char* key : {"start_to_first_page_ms", "keystroke_ms", "keystroke2_ms", "scroll_next_page_ms", "rss_kb"}) {
        const double small = results[1000].value(QString::fromLatin1(key));
        const double large = results[100000].value(QString::fromLatin1(key));
        std::printf("ratio %s 100000/1000 = %.2f\n", key, small > 0 ? large / small : 0.0);
    }
    for (int count : {500, 5000, 50000}) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--jobs"), QString::number(count)});
        child.waitForFinished(-1);
        std::fputs(child.readAllStandardOutput().constData(), stdout);
    }
    return 0;
}
