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
//   bench_history_window --long N [--words] [--lines L] [--exe PATH]
//       one answer of N characters (one line, or Korean words with spaces;
//       with --lines, in lines of L characters)
//       in the log and as a completed job: in the same tray (the window built
//       before the record came) show -> the record's row painted and a click
//       on it -> its detail painted; after a restart start -> ready, show ->
//       painted with the record, a click; the window thread's longest busy
//       stretch meanwhile; whether the detail and its copy give it back whole,
//       and how long selecting all and copying it take;
//       then the real resident child of the built executable (or PATH):
//       start -> ready, open request -> show confirmed.
// The window draws on QT_QPA_PLATFORM (offscreen when unset).
// Goal: the first waiting row under 300 ms at 50,000 jobs.

#include "core/capture/task_runtime.h"
#include "core/hub/hub_ipc.h"
#include "core/jobs/history_log.h"
#include "core/jobs/task_store.h"
#include "core/residents/resident_controllers.h"
#include "job_store_fixture.h"
#include "ui/history/history_dialog.h"
#include "ui/toolkit/long_text_edit.h"
#include "ui/toolkit/hub_buttons.h"
#include "utils/settings.h"

#include <QApplication>
#include <QClipboard>
#include <QLayout>
#include <QTimer>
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

// config.yaml of `base` with the storage folder, and this process pointed at it.
void useStorage(const QString& base, const QString& storage)
{
    QFile config(QDir(base).filePath(QStringLiteral("config.yaml")));
    config.open(QIODevice::WriteOnly);
    config.write("specimen_dir: \"" + storage.toUtf8() + "\"\n");
    config.close();
    qputenv("QUILLORBIT_BASE_DIR", base.toUtf8());
    qputenv("XDG_RUNTIME_DIR", base.toUtf8());
}

// The tray's `tasks` endpoint on a real pipe, and the time it spent answering.
struct TrayTasks {
    capture::TaskApp tray;
    std::atomic<qint64> ns{0};
    std::atomic<int> requests{0};
    hub_ipc::PipeServer server{[this](const Json& request) {
        if (json::stringValue(request, "command") != QLatin1String("tasks"))
            return Json{{"ok", false}, {"error", "invalid_command"}};
        QElapsedTimer spent;
        spent.start();
        Json answer = capture::handle(tray, request);
        ns += spent.nsecsElapsed();
        ++requests;
        return answer;
    }};
    TrayTasks() { server.start(); }
};

int runJobs(int argc, char** argv, int count)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir dir;
    const QString storage = QDir(dir.path()).filePath(QStringLiteral("records"));
    test::JobStoreCounts counts;
    if (!test::writeJobStore(storage, count, &counts))
        return 1;
    useStorage(dir.path(), storage);
    QApplication app(argc, argv);

    // The tray's side: the store read once at start, the endpoint on a real pipe.
    QElapsedTimer clock;
    clock.start();
    jobs::store().load(settings::load_config());
    const double storeLoadMs = clock.nsecsElapsed() / 1e6;
    TrayTasks tasks;
    std::atomic<qint64>& trayNs = tasks.ns;
    hub_ipc::PipeServer& server = tasks.server;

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

// ---- one answer of millions of characters ----

constexpr char kLongJob[] = "0000000000000000000000000000beef";

QString answerText(qsizetype size, bool words, qsizetype lines)
{
    QString text(size, u'가');
    for (qsizetype i = 7; i < size; i += 11)
        text[i] = words ? u' ' : u'x';
    if (lines > 0)
        for (qsizetype i = lines; i < size; i += lines + 1)
            text[i] = u'\n';
    return text;
}

void appendBlock(QFile& log, int minute, const QString& text, const QString& record = {})
{
    jobs::HistoryMetadata meta;
    meta.model = QStringLiteral("gemini-3.7-flash");
    meta.record = record;
    const QDateTime when(QDate(2026, 1, 5), QTime(8, 0));
    log.write(jobs::history_block(when.addSecs(60LL * minute).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")), meta, text));
    log.flush();
}

// The longest gap between ticks of a 16 ms timer: how long the window thread
// was busy at a stretch while its event loop ran.
struct BusyWatch {
    QElapsedTimer clock;
    qint64 last = 0;
    double longestMs = 0;
    QTimer ticks;
    BusyWatch()
    {
        ticks.setTimerType(Qt::PreciseTimer);
        ticks.setInterval(16);
        QObject::connect(&ticks, &QTimer::timeout, [this] {
            const qint64 now = clock.nsecsElapsed();
            longestMs = std::max(longestMs, (now - last) / 1e6);
            last = now;
        });
        clock.start();
        ticks.start();
    }
};

// What the resident child does before it says it is ready.
std::unique_ptr<HistoryDialog> buildHidden(const settings::Settings& config, const QString& log)
{
    HistoryDialog::Setup setup;
    setup.config = config;
    setup.entries = jobs::read_history_entries(log);
    setup.resident = true;
    auto dialog = std::make_unique<HistoryDialog>(std::move(setup));
    dialog->ensurePolished();
    if (QLayout* layout = dialog->layout())
        layout->activate();
    dialog->winId();
    QCoreApplication::processEvents();
    return dialog;
}

double untilListComplete(HistoryDialog* dialog, const QElapsedTimer& clock)
{
    while (!dialog->list_complete())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return clock.nsecsElapsed() / 1e6;
}

// A click on the newest row until the detail is painted.
double clickFirstRow(HistoryDialog* dialog)
{
    QListView* list = dialog->list_view();
    QElapsedTimer clock;
    clock.start();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(list->model()->index(0, 0)).center());
    return untilPainted(dialog->detail_text()->viewport(), clock);
}

// The detail holds the answer whole (the job's attempts follow it), and a
// copy of all of it gives the same text back; with the time Ctrl+A and
// Ctrl+C take and the time the copied text takes to read back as another
// program pasting would.
QByteArray shownWhole(HistoryDialog* dialog, const QString& answer)
{
    const QString shown = dialog->detail_text()->text();
    QElapsedTimer clock;
    clock.start();
    QTest::keyClick(dialog->detail_text(), Qt::Key_A, Qt::ControlModifier);
    QCoreApplication::processEvents();
    const double selectMs = clock.nsecsElapsed() / 1e6;
    clock.restart();
    dialog->detail_text()->copy();
    const double copyMs = clock.nsecsElapsed() / 1e6;
    clock.restart();
    const QString pasted = QGuiApplication::clipboard()->text();
    const double pasteMs = clock.nsecsElapsed() / 1e6;
    const bool whole = shown.startsWith(answer + QStringLiteral("\n\n시도 내역\n")) && pasted == shown;
    return QStringLiteral("%1 (%2 paragraphs; select all %3 ms, copy %4 ms, read back %5 ms)")
        .arg(whole ? QStringLiteral("yes") : QStringLiteral("NO"))
        .arg(dialog->detail_text()->document()->blockCount())
        .arg(selectMs, 0, 'f', 1)
        .arg(copyMs, 0, 'f', 1)
        .arg(pasteMs, 0, 'f', 1)
        .toUtf8();
}

int runLong(int argc, char** argv, qsizetype size, bool words, qsizetype lines, const QString& executable)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir dir;
    const QString storage = QDir(dir.path()).filePath(QStringLiteral("records"));
    useStorage(dir.path(), storage);
    QApplication app(argc, argv);
    const QString answer = answerText(size, words, lines);
    const settings::Settings config = settings::load_config();
    QDir().mkpath(storage + QStringLiteral("/_history/work_records/") + QString::fromLatin1(kLongJob));
    const QString logPath = QDir(storage).filePath(QStringLiteral("_history/history.log"));
    QFile log(logPath);
    log.open(QIODevice::WriteOnly);
    for (int i = 0; i < 30; ++i)
        appendBlock(log, i, QStringLiteral("결과 %1 · FEV1/FVC 정상 범위").arg(i));
    Json job = test::newJobTree(QString::fromLatin1(kLongJob), double(QDateTime::currentSecsSinceEpoch()) - 30.0, config);
    job["status"] = "completed";
    job["text"] = toStd(answer);
    QFile task(storage + QStringLiteral("/_history/work_records/") + QString::fromLatin1(kLongJob) + QStringLiteral("/task.json"));
    if (!task.open(QIODevice::WriteOnly) || task.write(QByteArray::fromStdString(job.dump())) <= 0)
        return 1;
    task.close();
    std::printf("answer: %lld characters, %s, %s\n", static_cast<long long>(size),
                words ? "Korean words with spaces" : "no white space",
                lines > 0 ? qPrintable(QStringLiteral("lines of %1").arg(lines)) : "one line");
    jobs::store().load(config);
    TrayTasks tasks;
    QElapsedTimer clock;

    // The same tray: the window was built before the record came; shown, it
    // reads the log again (the control loop's refresh) and keeps the entry
    // selected before, so the new record is clicked.
    {
        auto dialog = buildHidden(config, logPath);
        appendBlock(log, 100, answer, QString::fromLatin1(kLongJob));
        BusyWatch busy;
        clock.start();
        dialog->show_window();
        dialog->replace_entries(config, jobs::read_history_entries(logPath));
        const double rowMs = untilPainted(dialog->list_view()->viewport(), clock);
        const double completeMs = untilListComplete(dialog.get(), clock);
        const double clickMs = clickFirstRow(dialog.get());
        std::printf("same tray: show -> painted with the record's row %.1f ms; job list complete %.1f ms; click on the "
                    "record -> painted %.1f ms; window thread's longest busy stretch %.1f ms; whole: %s\n",
                    rowMs, completeMs, clickMs, busy.longestMs, shownWhole(dialog.get(), answer).constData());
    }

    // After a restart: the record is there when the window is built.
    {
        const qint64 trayBefore = tasks.ns;
        const int requestsBefore = tasks.requests;
        clock.start();
        auto dialog = buildHidden(config, logPath);
        const double readyMs = clock.nsecsElapsed() / 1e6;
        BusyWatch busy;
        clock.restart();
        dialog->show_window();
        const double shownMs = untilPainted(dialog->detail_text()->viewport(), clock);
        const double completeMs = untilListComplete(dialog.get(), clock);
        const double clickMs = clickFirstRow(dialog.get());
        std::printf("after a restart: start -> ready %.1f ms; show -> painted with the record %.1f ms; job list "
                    "complete %.1f ms (tray %.1f ms over %d requests); click on the record -> painted %.1f ms; window "
                    "thread's longest busy stretch %.1f ms; whole: %s\n",
                    readyMs, shownMs, completeMs, (tasks.ns - trayBefore) / 1e6, tasks.requests - requestsBefore,
                    clickMs, busy.longestMs, shownWhole(dialog.get(), answer).constData());
    }

    // The real resident child, started and shown as the tray does it.
    residents::HistoryProcess history(
        residents::ChildCommand{executable, {QStringLiteral("--internal-history-dialog")}, dir.path()});
    clock.start();
    const bool ready = history.prewarm();
    const double readyMs = clock.nsecsElapsed() / 1e6;
    clock.restart();
    bool shown = false;
    try {
        shown = ready && history.show();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "history show failed: %s\n", error.what());
    }
    std::printf("real child (%s): start -> %s %.1f ms; open request -> %s %.1f ms\n", qPrintable(executable),
                ready ? "ready" : "FAILED", readyMs, shown ? "show confirmed" : "FAILED", clock.nsecsElapsed() / 1e6);
    history.stop();
    return ready && shown ? 0 : 1;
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
    if (argc >= 3 && QByteArray(argv[1]) == "--long") {
        const QStringList rest = QStringList(argv + 3, argv + argc);
        const qsizetype exe = rest.indexOf(QStringLiteral("--exe"));
        const qsizetype lines = rest.indexOf(QStringLiteral("--lines"));
        return runLong(1, argv, QByteArray(argv[2]).toLongLong(), rest.contains(QStringLiteral("--words")),
                       lines >= 0 && lines + 1 < rest.size() ? rest[lines + 1].toLongLong() : 0,
                       exe >= 0 && exe + 1 < rest.size() ? rest[exe + 1] : QStringLiteral(QUILLORBIT_EXE));
    }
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
