// The history window with one answer of millions of characters, as a capture
// leaves it: a block of the history log and a completed job of the store,
// the job served by the tray's real `tasks` endpoint on a real pipe.
// Figures:
//  1. the window in this process, built and shown as the resident child
//     does it: after a restart (the record is there when the window is
//     built): start until ready, show until the detail is painted with the
//     record, the job list complete, a click on the record's row until
//     painted; in the same tray (the window was built before the record
//     came and reads the log again when shown): show until painted. The
//     window thread's longest gap between ticks of a 16 ms timer while it
//     runs its event loop, and whether the detail and its copy give the
//     record back whole.
//  2. the real resident child of the built executable (--exe another one)
//     through the tray's controller: start until ready, and open request
//     until the show is confirmed, with the record in the store.
// Usage: bench_history_long_answer [--chars N] [--words] [--exe PATH]
//   --chars: the answer's length (default 3,000,000); --words: Korean words
//   with spaces instead of one unbroken line. The window draws on
//   QT_QPA_PLATFORM (offscreen when unset).

#include "core/capture/task_runtime.h"
#include "core/hub/hub_ipc.h"
#include "core/jobs/history_log.h"
#include "core/jobs/history_paths.h"
#include "core/jobs/task_record.h"
#include "core/jobs/task_store.h"
#include "core/residents/resident_controllers.h"
#include "ui/history/history_dialog.h"
#include "ui/toolkit/long_text_edit.h"
#include "utils/settings.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLayout>
#include <QListView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cstdio>

using namespace qo;
using namespace qo::ui::history;

namespace {

constexpr char kJob[] = "0000000000000000000000000000beef";

QString answerText(qsizetype size, bool words)
{
    QString text(size, u'가');
    for (qsizetype i = 7; i < size; i += 11)
        text[i] = words ? u' ' : u'x';
    return text;
}

QString stamp(int minute)
{
    return QDateTime(QDate(2026, 1, 5), QTime(8, 0)).addSecs(60LL * minute).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

void appendShortEntries(QFile& log)
{
    for (int i = 0; i < 30; ++i) {
        jobs::HistoryMetadata meta;
        meta.model = QStringLiteral("gemini-3.7-flash");
        log.write(jobs::history_block(stamp(i), meta, QStringLiteral("결과 %1 · FEV1/FVC 정상 범위").arg(i)));
    }
}

void appendLongEntry(QFile& log, const QString& text)
{
    jobs::HistoryMetadata meta;
    meta.model = QStringLiteral("gemini-3.7-flash");
    meta.record = QString::fromLatin1(kJob);
    log.write(jobs::history_block(stamp(100), meta, text));
}

bool writeJob(const QString& storage, const settings::Settings& config, const QString& text)
{
    const QString folder = QDir(storage).filePath(QStringLiteral("_history/work_records/") + QString::fromLatin1(kJob));
    QDir().mkpath(folder);
    Json tree = jobs::TaskRecord::create(QString::fromLatin1(kJob),
                                         double(QDateTime::currentSecsSinceEpoch()) - 30.0, config,
                                         Json{{"prompt_mode_key", "default"},
                                              {"prompt_mode_name", "Auto (자동 감지)"},
                                              {"capture_source", "auto"}},
                                         0, QStringLiteral("gemini-3.7-flash"))
                    .json();
    tree["durable"] = true;
    tree["status"] = "completed";
    tree["text"] = toStd(text);
    QFile file(QDir(folder).filePath(QStringLiteral("task.json")));
    return file.open(QIODevice::WriteOnly) && file.write(QByteArray::fromStdString(tree.dump())) > 0;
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
    }
    void start()
    {
        clock.start();
        last = 0;
        longestMs = 0;
        ticks.start();
    }
};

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

// A click on the newest row until the detail is painted.
double clickFirstRow(HistoryDialog* dialog)
{
    QListView* list = dialog->list_view();
    QElapsedTimer clock;
    clock.start();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(list->model()->index(0, 0)).center());
    return untilPainted(dialog->detail_text()->viewport(), clock);
}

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

// The detail holds the answer whole (the job's attempts follow it), and a
// copy of all of it gives the same text back.
bool shownWhole(HistoryDialog* dialog, const QString& answer)
{
    const QString shown = dialog->detail_text()->text();
    if (!shown.startsWith(answer + QStringLiteral("\n\n시도 내역\n")))
        return false;
    dialog->detail_text()->selectAll();
    dialog->detail_text()->copy();
    return QGuiApplication::clipboard()->text() == shown;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir dir;
    qputenv("QUILLORBIT_BASE_DIR", dir.path().toUtf8());
    qputenv("XDG_RUNTIME_DIR", dir.path().toUtf8());
    qputenv("APPDATA", dir.path().toUtf8());
    QApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    const auto option = [&](const char* name) {
        const qsizetype at = arguments.indexOf(QString::fromLatin1(name));
        return at > 0 && at + 1 < arguments.size() ? arguments[at + 1] : QString();
    };
    const qsizetype size = option("--chars").isEmpty() ? 3000000 : option("--chars").toLongLong();
    const bool words = arguments.contains(QStringLiteral("--words"));
    const QString executable = option("--exe").isEmpty() ? QStringLiteral(QUILLORBIT_EXE) : option("--exe");
    const QString answer = answerText(size, words);

    const QString storage = QDir(dir.path()).filePath(QStringLiteral("records"));
    QDir().mkpath(storage + QStringLiteral("/_history"));
    QFile config(QDir(dir.path()).filePath(QStringLiteral("config.yaml")));
    config.open(QIODevice::WriteOnly);
    config.write("specimen_dir: \"" + storage.toUtf8() + "\"\n");
    config.close();
    const settings::Settings settings = settings::load_config();
    const QString logPath = QDir(storage).filePath(QStringLiteral("_history/history.log"));
    QFile log(logPath);
    log.open(QIODevice::WriteOnly);
    appendShortEntries(log);
    log.flush();
    if (!writeJob(storage, settings, answer))
        return 1;
    std::printf("answer: %lld characters, %s\n", static_cast<long long>(size),
                words ? "Korean words with spaces" : "one line without white space");

    // The tray's side: the store read once at start, the endpoint on a real pipe.
    jobs::store().load(settings);
    capture::TaskApp tray;
    std::atomic<qint64> trayNs{0};
    std::atomic<int> trayRequests{0};
    hub_ipc::PipeServer server([&](const Json& request) {
        if (json::stringValue(request, "command") != QLatin1String("tasks"))
            return Json{{"ok", false}, {"error", "invalid_command"}};
        QElapsedTimer spent;
        spent.start();
        Json reply = capture::handle(tray, request);
        trayNs += spent.nsecsElapsed();
        ++trayRequests;
        return reply;
    });
    server.start();

    BusyWatch busy;
    QElapsedTimer clock;

    // 1a. The same tray: built before the record came, shown after.
    {
        auto dialog = buildHidden(settings, logPath);
        appendLongEntry(log, answer);
        log.flush();
        busy.start();
        clock.start();
        dialog->show_window();
        dialog->replace_entries(settings, jobs::read_history_entries(logPath)); // the control loop's refresh
        const double shownMs = untilPainted(dialog->list_view()->viewport(), clock);
        while (!dialog->list_complete())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        const double completeMs = clock.nsecsElapsed() / 1e6;
        // The window keeps the entry selected before; the new record is clicked.
        const double clickMs = clickFirstRow(dialog.get());
        std::printf("same tray:     show -> painted with the record's row %.1f ms; job list complete %.1f ms; click on "
                    "the record -> painted %.1f ms; window thread longest busy stretch %.1f ms; record shown and copied "
                    "whole: %s\n",
                    shownMs, completeMs, clickMs, busy.longestMs, shownWhole(dialog.get(), answer) ? "yes" : "NO");
    }

    // 1b. After a restart: the record is there when the window is built.
    {
        const qint64 trayBefore = trayNs;
        const int requestsBefore = trayRequests;
        clock.start();
        auto dialog = buildHidden(settings, logPath);
        const double readyMs = clock.nsecsElapsed() / 1e6;
        busy.start();
        clock.restart();
        dialog->show_window();
        const double shownMs = untilPainted(dialog->detail_text()->viewport(), clock);
        while (!dialog->list_complete())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        const double completeMs = clock.nsecsElapsed() / 1e6;
        const double clickMs = clickFirstRow(dialog.get());
        std::printf("after restart: start -> ready %.1f ms; show -> painted with the record %.1f ms; job list complete "
                    "%.1f ms (tray busy %.1f ms over %d requests); click on the record -> painted %.1f ms; window thread "
                    "longest busy stretch %.1f ms; record shown and copied whole: %s\n",
                    readyMs, shownMs, completeMs, (trayNs - trayBefore) / 1e6, trayRequests - requestsBefore, clickMs,
                    busy.longestMs, shownWhole(dialog.get(), answer) ? "yes" : "NO");
    }

    // 2. The real resident child, as the tray starts and shows it.
    {
        residents::ChildCommand command;
        command.program = executable;
        command.leading = {QStringLiteral("--internal-history-dialog")};
        command.baseDir = dir.path();
        residents::HistoryProcess history(command);
        clock.start();
        const bool ready = history.prewarm();
        const double readyMs = clock.nsecsElapsed() / 1e6;
        double shownMs = -1;
        clock.restart();
        try {
            if (ready && history.show())
                shownMs = clock.nsecsElapsed() / 1e6;
        } catch (const std::exception& error) {
            std::fprintf(stderr, "history show failed: %s\n", error.what());
        }
        std::printf("real child:    start -> ready %s %.1f ms; open request -> show confirmed %.1f ms\n",
                    ready ? "" : "FAILED after", readyMs, shownMs);
        history.stop();
    }
    server.stop();
    return 0;
}
