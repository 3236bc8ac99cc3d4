// The resident history window as its child runs it, in one process: the
// real window, its endpoint (HistoryHost on a real pipe server), a real owner
// pipe, the control loop with the child's own wiring, real config.yaml and
// history log files, and the tray's `main` endpoint played by the stand-in.
// Shows are confirmed one per tick; the list follows the log while shown and
// not while hidden; a config-only change (also another process replacing
// the file) re-applies settings without reading the log, at once while
// shown and at the next show while hidden; a broken config.yaml keeps the
// last good settings; the tray's selection is applied once per sequence; the
// tray's loss shuts the window down, answering an open retry confirmation
// first.

#include "core/hub/hub_ipc.h"
#include "core/hub/owner_watch.h"
#include "core/jobs/history_log.h"
#include "core/residents/history_control.h"
#include "core/residents/resident_hosts.h"
#include "main_test_server.h"
#include "temp_home.h"
#include "ui/history/history_cli.h"
#include "ui/history/history_dialog.h"
#include "ui/toolkit/hub_buttons.h"
#include "utils/config_watch.h"
#include "utils/settings.h"
#include "wait_deadline.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <fcntl.h>
#include <future>
#include <memory>
#include <stdexcept>
#include <unistd.h>

using namespace qo;
using namespace qo::ui::history;

namespace {

QString hex32(int n) { return QStringLiteral("%1").arg(n, 32, 16, QLatin1Char('0')); }

QByteArray block(int i)
{
    jobs::HistoryMetadata metadata;
    metadata.label = QStringLiteral("Auto (자동 감지)");
    metadata.record = hex32(1000 + i);
    const QString stamp = QDateTime(QDate(2025, 3, 1), QTime(8, 0)).addSecs(60LL * i).toString(
        QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    return jobs::history_block(stamp, metadata, QStringLiteral("결과 %1 본문").arg(i));
}

Json failedJob(const char* status, Json extra = Json::object())
{
    Json row = {{"id", toStd(hex32(1))},
                {"created_at", double(QDateTime(QDate(2026, 1, 1), QTime(0, 0)).toSecsSinceEpoch())},
                {"status", status},
                {"stage", "prepare"},
                {"model", "gemini-3.7-flash"},
                {"image_count", 0},
                {"durable", true},
                {"error_code", "outcome_unknown"},
                {"text", ""},
                {"text_length", 0},
                {"label", status},
                {"options", {{"prompt_mode_key", "default"}, {"prompt_mode_name", "작업"}, {"capture_source", "auto"}}},
                {"attempts", Json::array()},
                {"expires_at", nullptr}};
    for (auto& [k, v] : extra.items())
        row[k] = v;
    return row;
}

// The child's own port, counting the reads of the log.
class CountingPort : public HistoryDialogPort {
public:
    CountingPort(HistoryDialog* window, const QString& baseDir, int& reads, Reader reader = read_history_for_window)
        : HistoryDialogPort(window, baseDir, std::move(reader)), m_reads(reads)
    {
    }
    void reload(const settings::Settings& config, const QString& path) override
    {
        ++m_reads;
        HistoryDialogPort::reload(config, path);
    }

private:
    int& m_reads;
};

struct Resident : HistoryDialogHost {
    test::TempHome home;
    QString logPath = home.path(QStringLiteral("records/history.log"));
    QString configPath = settings::config_file_path();
    std::unique_ptr<settings::ConfigWatch> configWatch;
    test::MainTestServer tray;
    Json jobsAnswer = Json{{"ok", true}, {"revision", 1}, {"jobs", Json::array()}, {"more", false},
                           {"work_records_available", true}};
    int ownerWrite = -1;
    std::shared_ptr<hub_ipc::OwnerWatch> owner;
    QString suffix = QStringLiteral("history-test-%1").arg(::getpid());
    std::unique_ptr<residents::HistoryHost> host;
    std::unique_ptr<HistoryDialog> dialog;
    int reads = 0;
    std::unique_ptr<CountingPort> port;
    std::unique_ptr<residents::HistoryControlLoop> loop;
    bool shutDown = false;

    bool paste_back() override { return true; }
    void window_shut_down() override
    {
        shutDown = true;
        host->close(); // as the child does once its loop ended
    }

    // With a reader, the window is wired as the child wires it: built empty,
    // saying it loads, and filled by the port's first read.
    explicit Resident(int entries, HistoryDialogPort::Reader reader = {})
    {
        writeConfig(QStringLiteral("history_page_size: 20\n"));
        QByteArray log;
        for (int i = 0; i < entries; ++i)
            log += block(i);
        test::writeFile(logPath, log);
        tray.reply(QStringLiteral("selection"), Json{{"ok", true}, {"record", ""}, {"sequence", 0}});
        tray.on(QStringLiteral("tasks"), [this](const Json&) { return jobsAnswer; });

        int fds[2];
        QVERIFY(::pipe2(fds, O_CLOEXEC) == 0);
        ownerWrite = fds[1];
        owner = std::make_shared<hub_ipc::OwnerWatch>(fds[0]);
        host = std::make_unique<residents::HistoryHost>(suffix, owner, ::getpid());

        configWatch = std::make_unique<settings::ConfigWatch>(configPath);
        const Json config = settings::load_config_tree();
        HistoryDialog::Setup setup;
        setup.config = settings::parse(config);
        if (!reader)
            setup.entries = jobs::read_history_entries(logPath);
        setup.resident = true;
        setup.configPath = configPath;
        setup.pollIntervalMs = 100;
        setup.host = this;
        dialog = std::make_unique<HistoryDialog>(std::move(setup));
        dialog->resize(WINDOW_WIDTH, WINDOW_HEIGHT);

        const bool wired = static_cast<bool>(reader);
        port = std::make_unique<CountingPort>(dialog.get(), home.baseDir(), reads,
                                              wired ? std::move(reader) : HistoryDialogPort::Reader(read_history_for_window));
        loop = std::make_unique<residents::HistoryControlLoop>(
            *host, *port, *configWatch, settings::parse(config),
            [] { return hub_ipc::request(Json{{"command", "selection"}}, QStringLiteral("main"), 2.0); });
        loop->set_initial_stamp(loop->take_stamp());
        if (wired) {
            dialog->set_loading(true);
            port->HistoryDialogPort::reload(settings::parse(config), logPath);
        }
        host->start();
        loop->start();
    }
    ~Resident()
    {
        loop.reset();
        if (!shutDown)
            dialog->shutdown();
        dialog.reset();
        if (ownerWrite >= 0)
            ::close(ownerWrite);
        host.reset();
        owner->set_finished();
        tray.stop();
    }

    void writeConfig(const QString& extra)
    {
        test::writeFile(configPath, (QStringLiteral("history_file: \"%1\"\n").arg(logPath) + extra).toUtf8());
    }
    void append(int i)
    {
        QFile file(logPath);
        QVERIFY(file.open(QIODevice::Append));
        file.write(block(i));
    }
    // Asks for a show as the tray does; true once the window confirmed it.
    bool show(long long sequence)
    {
        const Json answer = hub_ipc::request(Json{{"command", "show"}, {"sequence", sequence}}, suffix, 1.0);
        if (answer.value("ok", false) != true)
            return false;
        return QTest::qWaitFor([&] { return host->status().value("shown", Json()) == Json(sequence); }, qo::test::kWaitDeadlineMs);
    }
};

} // namespace

class TestHistoryResident : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init() { settings::reset_last_good_config(); }

    void followsTheLogOnlyWhileShown()
    {
        Resident r(2);
        HistoryDialog* d = r.dialog.get();
        QVERIFY(d->isHidden()); // built hidden: nothing shows before the tray asks
        QCOMPARE(d->all_entries().size(), size_t(2));

        QVERIFY(r.show(1));
        QVERIFY(d->isVisible());
        // Two requests in quick succession: both confirmed, one per tick.
        QVERIFY(r.show(2));
        QVERIFY(r.show(3));

        // A capture appended while shown is listed within about a second.
        r.append(2);
        QTRY_COMPARE_WITH_TIMEOUT(d->all_entries().size(), size_t(3), qo::test::kWaitDeadlineMs);
        const int readsShown = r.reads;
        QCOMPARE(readsShown, 1);

        // Closing hides the window; the process (here: the loop) goes on.
        d->close_window();
        QVERIFY(d->isHidden());
        QVERIFY(!r.loop->stopped());
        r.append(3);
        QTest::qWait(1500); // more than one tick of the follow loop passes while hidden
        QCOMPARE(d->all_entries().size(), size_t(3)); // nothing re-read while hidden
        QCOMPARE(r.reads, readsShown);
        // The next show refreshes at once.
        QVERIFY(r.show(4));
        QTRY_COMPARE_WITH_TIMEOUT(d->all_entries().size(), size_t(4), qo::test::kWaitDeadlineMs);
    }

    void configChangesAndBrokenConfig()
    {
        Resident r(3);
        HistoryDialog* d = r.dialog.get();
        QCOMPARE(d->page_size(), 20);
        QVERIFY(r.show(1));
        QTest::qWait(200); // a read the show starts would come within this time
        const int reads = r.reads;

        // Only config.yaml changed: settings re-applied, the log not read.
        r.writeConfig(QStringLiteral("history_page_size: 10\n"));
        QTRY_COMPARE_WITH_TIMEOUT(d->page_size(), 10, qo::test::kWaitDeadlineMs);
        QCOMPARE(r.reads, reads);
        QCOMPARE(d->all_entries().size(), size_t(3));

        // A config.yaml that cannot be parsed: the last good settings stay,
        // the loop keeps ticking and the log is still followed.
        test::writeFile(r.configPath, QByteArray("history_file: [unclosed\nhistory_page_size: {\n"));
        QTest::qWait(1500); // more than one tick of the follow loop passes with the broken file
        QCOMPARE(d->page_size(), 10);
        QCOMPARE(d->all_entries().size(), size_t(3));
        QVERIFY(r.show(2));
        r.append(3);
        QTRY_COMPARE_WITH_TIMEOUT(d->all_entries().size(), size_t(4), qo::test::kWaitDeadlineMs);
        QCOMPARE(d->page_size(), 10);
        QVERIFY(r.loop->config().tree().value("history_page_size", Json()) == Json(10));
    }

    // Another process replaces config.yaml as the settings writers do (a new
    // sibling renamed over it). The window follows it at the loop's next tick
    // while shown, and only at the next show while hidden; the log is not read.
    void configReplacedByAnotherProcess_data()
    {
        QTest::addColumn<bool>("shown");
        QTest::newRow("shown") << true;
        QTest::newRow("hidden") << false;
    }
    void configReplacedByAnotherProcess()
    {
        QFETCH(bool, shown);
        Resident r(3);
        HistoryDialog* d = r.dialog.get();
        QVERIFY(r.show(1));
        if (!shown)
            d->close_window();
        const int reads = r.reads;
        int told = 0;
        connect(r.configWatch.get(), &settings::ConfigWatch::changed, this, [&] { ++told; });

        QProcess writer;
        writer.start(QStringLiteral("/bin/sh"),
                     {QStringLiteral("-c"), QStringLiteral("printf '%s' \"$1\" > \"$2.new\" && mv \"$2.new\" \"$2\""),
                      QStringLiteral("sh"),
                      QStringLiteral("history_file: \"%1\"\nhistory_page_size: 10\n").arg(r.logPath), r.configPath});
        QVERIFY(writer.waitForFinished(10000));
        QCOMPARE(writer.exitCode(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(told > 0, qo::test::kWaitDeadlineMs);
        r.loop->tick();
        QCOMPARE(d->page_size(), shown ? 10 : 20);
        if (!shown) {
            QVERIFY(r.show(2));
            QCOMPARE(d->page_size(), 10);
        }
        QCOMPARE(r.reads, reads);
        QCOMPARE(d->all_entries().size(), size_t(3));
    }

    void selectionIsAppliedOncePerSequence()
    {
        Resident r(3);
        HistoryDialog* d = r.dialog.get();
        const QString oldest = jobs::record_id(d->all_entries().back());
        const QString newest = jobs::record_id(d->all_entries().front());
        QVERIFY(oldest != newest);
        r.tray.reply(QStringLiteral("selection"), Json{{"ok", true}, {"record", toStd(oldest)}, {"sequence", 5}});
        QVERIFY(r.show(1));
        QTRY_VERIFY_WITH_TIMEOUT(d->selected_entry() && jobs::record_id(*d->selected_entry()) == oldest, qo::test::kWaitDeadlineMs);

        // The clinician moves on; a show with the same tray sequence leaves the selection alone.
        QVERIFY(d->select_record(newest));
        QVERIFY(r.show(2));
        QTRY_VERIFY_WITH_TIMEOUT(r.tray.requests(QStringLiteral("selection")).size() >= 2, qo::test::kWaitDeadlineMs);
        QTest::qWait(300); // a selection change would arrive within this time
        QCOMPARE(jobs::record_id(*d->selected_entry()), newest);

        // A new sequence without a record only updates the remembered one.
        r.tray.reply(QStringLiteral("selection"), Json{{"ok", true}, {"record", ""}, {"sequence", 6}});
        QVERIFY(r.show(3));
        QTRY_VERIFY_WITH_TIMEOUT(r.tray.requests(QStringLiteral("selection")).size() >= 3, qo::test::kWaitDeadlineMs);
        QTest::qWait(300); // a selection change would arrive within this time
        QCOMPARE(jobs::record_id(*d->selected_entry()), newest);

        // No tray at all: the show is still confirmed, the selection kept.
        r.tray.stop();
        QVERIFY(r.show(4));
        QCOMPARE(jobs::record_id(*d->selected_entry()), newest);
    }

    // A log that takes long to read (a share, gigabytes of damage) holds
    // neither the window nor its answers to the tray: a show is confirmed at
    // once, the window says it is loading rather than that there is nothing,
    // and the list fills when the read is back. A read that fails is named.
    void slowLogReadLeavesTheWindowAnswering_data()
    {
        QTest::addColumn<bool>("fails");
        QTest::newRow("read comes back") << false;
        QTest::newRow("read fails") << true;
    }
    void slowLogReadLeavesTheWindowAnswering()
    {
        QFETCH(bool, fails);
        auto gate = std::make_shared<std::promise<void>>();
        std::shared_future<void> opened = gate->get_future().share();
        Resident r(2, [opened, fails](const QString& path) {
            opened.wait();
            if (fails)
                throw std::runtime_error("device gone");
            return read_history_for_window(path);
        });
        HistoryDialog* d = r.dialog.get();
        QVERIFY(r.show(1));
        QVERIFY(d->isVisible());
        QVERIFY(d->loading());
        QVERIFY(r.port->reading());
        QVERIFY2(d->empty_label()->isVisible() && d->empty_label()->text().contains(QStringLiteral("불러오는 중")),
                 qPrintable(d->empty_label()->text()));
        QCOMPARE(d->all_entries().size(), size_t(0));

        gate->set_value();
        QTRY_VERIFY_WITH_TIMEOUT(!d->loading(), qo::test::kWaitDeadlineMs);
        QVERIFY(!r.port->reading());
        if (fails) {
            QCOMPARE(d->all_entries().size(), size_t(0));
            QVERIFY2(d->read_notice().contains(QStringLiteral("작업 기록 파일을 읽을 수 없어")), qPrintable(d->read_notice()));
            QCOMPARE(d->empty_label()->text(), QString::fromUtf8(EMPTY_TEXT));
        } else {
            QCOMPARE(d->all_entries().size(), size_t(2));
            QVERIFY(d->read_notice().isEmpty());
        }
    }

    void trayLossShutsDownWithin_aTick()
    {
        Resident r(1);
        QVERIFY(r.show(1));
        ::close(r.ownerWrite);
        r.ownerWrite = -1;
        QTRY_VERIFY_WITH_TIMEOUT(r.shutDown, 1500);
        if (!r.shutDown)
            r.owner->set_finished(); // keep the watch from ending this test process
        QVERIFY(r.loop->stopped());
        QVERIFY(r.dialog->is_shut_down());
        QVERIFY(r.dialog->isHidden());
        QVERIFY(!QFile::exists(hub_ipc::socket_path(r.suffix)));
    }

    // The tray goes while the retry confirmation waits for an answer: the
    // confirmation is answered "back" first, no new request is sent, and the
    // window shuts down without crashing.
    void trayLossWhileRetryConfirmationIsOpen()
    {
        Resident r(0);
        HistoryDialog* d = r.dialog.get();
        r.jobsAnswer["jobs"] = Json::array({failedJob("failed")});
        QVERIFY(r.show(1));
        QTRY_VERIFY_WITH_TIMEOUT(d->select_record(hex32(1)), qo::test::kWaitDeadlineMs);
        QTRY_VERIFY_WITH_TIMEOUT(d->task_retry_button()->isEnabled(), qo::test::kWaitDeadlineMs);
        d->task_retry_button()->click();
        QTRY_VERIFY_WITH_TIMEOUT(!r.tray.requests(QStringLiteral("tasks")).isEmpty(), qo::test::kWaitDeadlineMs);
        r.jobsAnswer["jobs"] = Json::array({failedJob("unknown", {{"confirmation_required", true}})});

        // Once the confirmation is up (inside its own event loop), the owner pipe closes.
        bool sawConfirmation = false;
        QTimer watcher;
        watcher.setInterval(20);
        QObject::connect(&watcher, &QTimer::timeout, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            if (!sawConfirmation && modal && modal->objectName() == QLatin1String("historyConfirmRetry")) {
                sawConfirmation = true;
                ::close(r.ownerWrite);
                r.ownerWrite = -1;
            }
        });
        watcher.start();
        QTRY_VERIFY_WITH_TIMEOUT(r.shutDown, qo::test::kWaitDeadlineMs);
        watcher.stop();
        if (!r.shutDown)
            r.owner->set_finished();
        QVERIFY(sawConfirmation);
        QVERIFY(!QApplication::activeModalWidget());
        QVERIFY(d->is_shut_down());
        for (const Json& request : r.tray.requests(QStringLiteral("tasks")))
            QVERIFY(!request.contains("confirmed"));
    }
};

QTEST_MAIN(TestHistoryResident)
#include "test_history_resident.moc"
