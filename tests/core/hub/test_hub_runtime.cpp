// The hub runtime with a fake tray: the commands and their validation, the
// tray's own commands handed to it, the command queue, the storage command
// against a real settings file, the snapshot from a real history.log, the
// first-run marker, live job counts, and main-window children (a stand-in
// that polls the snapshot, and one that ends at once to show the start
// back-off).
#include "core/hub/hub_actions.h"
#include "core/hub/hub_jobs.h"
#include "core/hub/hub_preferences.h"
#include "core/hub/hub_runtime.h"
#include "core/jobs/history_log.h"
#include "hub_testing.h"
#include "platform/fake/fake_platform.h"
#include "send_signal.h"
#include "temp_home.h"
#include "utils/settings.h"
#include "utils/storage_policy.h"

#include <QtTest>

#include <atomic>
#include <condition_variable>

#include <signal.h>
#include <unistd.h>

using namespace qo;

namespace {

// Stands in for the tray program. Commands that reach it are noted in `calls` in the order they
// run, and the public fields let a test set the state the runtime will see. The runtime calls it
// from its own threads, so the call list is used under `lock`.
class FakeApp : public hub::HubApp {
public:
    std::mutex lock;
    // Separate from `lock`, because it is handed out to the runtime.
    // document_capture_state_locked() takes no lock itself and relies on its caller holding this
    // one.
    std::mutex documentLock;
    hub::MultiCaptureState multi;
    hub::DocumentCaptureState document;
    // One flag answers both work_job_busy() and work_job_retry_locked(), so setting it makes both
    // report true.
    bool retryLocked = false;
    QStringList calls;
    // While set, actions wait for release() (a busy command worker).
    bool holdActions = false;
    std::condition_variable released;
    std::optional<platform::WindowSnapshot> front;

    // The call is noted before the wait, so a test can see that a command has begun while it is
    // still held. Waiting gives up the lock, which keeps seen() usable in the meantime.
    void record(const QString& call)
    {
        std::unique_lock guard(lock);
        calls << call;
        released.wait(guard, [this] { return !holdActions; });
    }
    void release()
    {
        // The flag changes under the same lock that the waiting side checks it with, so the
        // wake-up can't fall between its check and its wait.
        std::lock_guard guard(lock);
        holdActions = false;
        released.notify_all();
    }
    // Returns a copy, so the caller can compare it while further calls come in.
    QStringList seen()
    {
        std::lock_guard guard(lock);
        return calls;
    }

    QString app_version() const override { return QStringLiteral("9.9.9"); }
    settings::Settings load_config() override { return settings::load_config(); }
    hub::MultiCaptureState multi_capture_state() override
    {
        std::lock_guard guard(lock);
        return multi;
    }
    std::mutex& document_capture_lock() override { return documentLock; }
    hub::DocumentCaptureState document_capture_state_locked() override { return document; }
    bool document_capture_log_enabled(const settings::Settings&) override { return true; }
    Json update_state() override { return Json{{"busy", false}, {"message", "최신"}, {"checked_at", nullptr}}; }
    QString available_update_version() override { return QString(); }
    void run_update_check(bool manual, bool install) override
    {
        record(QStringLiteral("update %1 %2").arg(manual).arg(install));
    }
    void quit() override { record("quit"); }
    // Bypasses record() on purpose of its result: it notes the call but does not wait, even while
    // actions are being held.
    bool refresh_tray() override
    {
        std::lock_guard guard(lock);
        calls << "refresh";
        return true;
    }
    void apply_config_hotkey_changes() override { record("reload"); }
    // Returns whatever window the test placed in `front`. Left unset, it means that there is no
    // window to remember.
    std::optional<platform::WindowSnapshot> remember_foreground_window(const QString&) override { return front; }
    bool is_same_live_window(const platform::WindowSnapshot&) override { return true; }
    // The handle becomes part of the entry, so a test can tell which window was brought forward,
    // for example "focus 77".
    bool force_foreground_window(const platform::WindowSnapshot& s) override
    {
        record(QStringLiteral("focus %1").arg(s.handle));
        return true;
    }
    void trigger_capture_async() override { record("capture"); }
    void toggle_multi_mode() override { record("multi"); }
    void trigger_document_picker_async() override { record("document"); }
    void trigger_history_async() override { record("history"); }
    void open_speech_dialog() override { record("speech"); }
    void open_review_dashboard() override { record("review"); }
    // Passes the changes on to the real writer, so the storage command in these tests ends in a
    // real config.yaml.
    void save_storage(const QString& path, const hub::StorageChanges& changes) override
    {
        hub::save_storage(path, changes);
    }
    QString config_path() override { return settings::config_file_path(); }
    bool work_job_busy() override { return retryLocked; }
    bool work_job_retry_locked() override { return retryLocked; }
    void job_housekeeping(const settings::Settings&) override {}
    // A fixed answer that renalViewerCommand() compares in full, which shows that the runtime
    // returns it unaltered.
    Json renal_viewer(const QString& operation) override
    {
        record(QStringLiteral("renal ") + operation);
        return Json{{"ok", true}, {"job", 1}, {"done", false}, {"error", nullptr}};
    }
    // Off: `copy` and `tasks` keep the defaults of a program without the tray.
    bool servesTrayCommands = true;
    Json copy_last_result() override
    {
        // The qualified call reaches the base class's own answer. Without the qualifier the
        // function would call itself.
        if (!servesTrayCommands)
            return HubApp::copy_last_result();
        record("copy");
        return Json{{"ok", true}, {"copied", true}};
    }
    Json tasks(const Json& request) override
    {
        if (!servesTrayCommands)
            return HubApp::tasks(request);
        // The request is noted as JSON text, so a test can compare the forwarded fields and not
        // just the command's name.
        record(QStringLiteral("tasks ") + QString::fromStdString(request.dump()));
        return Json{{"ok", true}, {"jobs", Json::array()}};
    }
};

} // namespace

// Most tests start a runtime and talk to it through its endpoint as another process would. Each
// uses a suffix that has to be the same in options() and in the request, and init() gives every
// test a new home, runtime directory and child log.
class TestHubRuntime : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;
    std::unique_ptr<QTemporaryDir> m_runtime;
    QString m_storage;
    QString m_childLog;

    QString configPath() const { return settings::config_file_path(); }

    // The storage policy keeps the settings it has read. Clearing that cache makes the next check
    // use the text just written.
    void writeConfig(const QByteArray& text)
    {
        test::writeFile(configPath(), text);
        storage::clear_config_cache();
    }

    hub::HubOptions options(const QString& suffix)
    {
        // The stand-in main window asks the same endpoint.
        qputenv("QO_HUB_SUFFIX", suffix.toUtf8());
        hub::HubOptions o;
        o.suffix = suffix;
        o.child_program = test::hubPeerExe();
        o.child_arguments = {QStringLiteral("main-window")};
        o.refresh_interval = std::chrono::milliseconds(100);
        return o;
    }

    // A log that does not exist yet gives an empty list, so waiting for the first line needs no
    // separate check that the file is there.
    QStringList childLines() const
    {
        QFile log(m_childLog);
        if (!log.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    // With this marker present, start() does not open the home page by itself. The first-run tests
    // remove it again.
    void markSeen() { test::writeFile(m_home->userDataDir() + QStringLiteral("/main_hub_seen_v1"), "1"); }

private Q_SLOTS:
    void init()
    {
        m_home = std::make_unique<test::TempHome>();
        m_runtime = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/qo-hubr-XXXXXX"));
        // Set before any runtime is built, so that the runtime and the child it starts inherit the
        // same directory.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime->path()));
        m_storage = m_home->path(QStringLiteral("records"));
        QDir().mkpath(m_storage);
        m_childLog = m_home->path(QStringLiteral("child.log"));
        qputenv("QO_CHILD_LOG", QFile::encodeName(m_childLog));
        // The back-off test sets this variable, and the environment outlives a single test. Left
        // in place, every later child would end at once.
        qunsetenv("QO_CHILD_EXIT_AT_ONCE");
        // The default has history on and an existing folder, so storage is available unless a test
        // writes something else.
        writeConfig("save_history: true\nspecimen_dir: \"" + m_storage.toUtf8() + "\"\n");
        markSeen();
    }

    void cleanup()
    {
        m_home.reset();
        m_runtime.reset();
    }

    void destinations()
    {
        // The sizes are fixed here on purpose of the lists staying in step: adding an action, a
        // page or a menu entry means changing these numbers too.
        QCOMPARE(hub::actions().size(), std::size_t(14));
        QCOMPARE(hub::actions().front().name, QStringLiteral("Quillorbit 열기"));
        QCOMPARE(hub::pages().size(), 9);
        const auto dock = hub::dock_menu_entries();
        QCOMPARE(dock.size(), std::size_t(7));
        QCOMPARE(dock[0]->first, QStringLiteral("화면 캡처"));
        // Entry 5 is empty, so code that builds the menu has to test each entry before reading its
        // two parts.
        QVERIFY(!dock[5]);
        QCOMPARE(dock[6]->second, QStringLiteral("home"));

        hub::WorkLabels idle = hub::work_labels(Json::object());
        QCOMPARE(idle.capture, QStringLiteral("화면 캡처"));
        QCOMPARE(idle.multi, QStringLiteral("다중 캡처"));
        // An open document changes the capture label to adding a page and puts the count of 3 into
        // the document label. `multi_count` is left out of the status, and the label then shows 0.
        hub::WorkLabels busy = hub::work_labels(Json{{"document_active", true}, {"document_count", 3},
                                                     {"multi_active", true}});
        QCOMPARE(busy.capture, QStringLiteral("문서 화면 추가"));
        QCOMPARE(busy.document, QStringLiteral("작성 완료 · 3장"));
        QCOMPARE(busy.multi, QStringLiteral("다중 캡처 전송 · 0장"));

        QCOMPARE(hub::settings_destinations(Json::object()).size(), std::size_t(4));
        // The administrator gets a fifth tab, `connection`, added after the four that everyone
        // has.
        const auto tabs = hub::settings_destinations(Json{{"allowed", true}, {"status", "administrator"}});
        QCOMPARE(tabs.size(), std::size_t(5));
        QCOMPARE(tabs.back().first, QStringLiteral("connection"));
    }

    void accountControls_data()
    {
        QTest::addColumn<QByteArray>("access");
        QTest::addColumn<bool>("memberToken");
        QTest::addColumn<bool>("switchAccount");
        QTest::addColumn<bool>("reauth");
        QTest::addColumn<QString>("expected"); // administrator, switch, login, logout as 0/1
        const QByteArray admin = R"({"allowed": true, "status": "administrator"})";
        QTest::newRow("member") << QByteArray("{}") << true << false << false << "0101";
        // Read as four digits, "0110" means no administrator mark, the switch checkbox shown, the
        // login form shown and no logout. Compared with the row above, switching accounts swaps
        // logout for the login form.
        QTest::newRow("member signing in again") << QByteArray("{}") << true << true << false << "0110";
        QTest::newRow("nobody signed in") << QByteArray("{}") << false << false << false << "0010";
        QTest::newRow("administrator alone") << admin << false << false << false << "1100";
        QTest::newRow("administrator switching") << admin << false << true << false << "1110";
        QTest::newRow("administrator with member") << admin << true << false << false << "1101";
        // Having to sign in again overrides both the administrator's access and the member token:
        // only the login form is left.
        QTest::newRow("administrator must sign in again") << admin << true << false << true << "0010";
        // `allowed` must be the JSON value true. The text "true" gives no access, so the result
        // equals that of nobody signed in.
        QTest::newRow("allowed as text") << QByteArray(R"({"allowed": "true", "status": "administrator"})") << false
                                         << false << false << "0010";
    }

    void accountControls()
    {
        QFETCH(QByteArray, access);
        QFETCH(bool, memberToken);
        QFETCH(bool, switchAccount);
        QFETCH(bool, reauth);
        QFETCH(QString, expected);
        const hub::AccountControls c = hub::account_controls(json::parse(access), memberToken, switchAccount, reauth);
        const QString got = QStringLiteral("%1%2%3%4").arg(int(c.administrator)).arg(int(c.switch_checkbox))
                                .arg(int(c.login_form)).arg(int(c.logout));
        QCOMPARE(got, expected);
    }

    void commandTable_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("show records") << QByteArray(R"({"command": "show", "page": "records"})") << true;
        // A command with a field it does not know is refused as a whole; the extra field is not
        // just ignored.
        QTest::newRow("show with extra field") << QByteArray(R"({"command": "show", "page": "records", "x": 1})") << false;
        QTest::newRow("show unknown page") << QByteArray(R"({"command": "show", "page": "nowhere"})") << false;
        QTest::newRow("show page not text") << QByteArray(R"({"command": "show", "page": 3})") << false;
        QTest::newRow("unknown command") << QByteArray(R"({"command": "format_disk"})") << false;
        QTest::newRow("command not text") << QByteArray(R"({"command": ["snapshot"]})") << false;
        QTest::newRow("no command") << QByteArray(R"({"page": "home"})") << false;
        QTest::newRow("action capture") << QByteArray(R"({"command": "action", "action": "capture"})") << true;
        QTest::newRow("action unknown") << QByteArray(R"({"command": "action", "action": "format"})") << false;
        // A record may only go with `history`. The same well-formed id is accepted two rows
        // further down.
        QTest::newRow("capture with record")
            << QByteArray(R"({"command": "action", "action": "capture", "record": "0123456789abcdef01234567"})") << false;
        QTest::newRow("history with record")
            << QByteArray(R"({"command": "action", "action": "history", "record": "0123456789abcdef01234567"})") << true;
        // An id is exactly 24 lower-case hexadecimal digits. This row breaks the case rule, and
        // the next two miss the length by one on either side.
        QTest::newRow("history record upper case")
            << QByteArray(R"({"command": "action", "action": "history", "record": "0123456789ABCDEF01234567"})") << false;
        QTest::newRow("history record 23")
            << QByteArray(R"({"command": "action", "action": "history", "record": "0123456789abcdef0123456"})") << false;
        QTest::newRow("history record 25")
            << QByteArray(R"({"command": "action", "action": "history", "record": "0123456789abcdef012345678"})") << false;
        // A null record counts as no record, so the command is still accepted.
        QTest::newRow("history null record") << QByteArray(R"({"command": "action", "action": "history", "record": null})") << true;
        QTest::newRow("update") << QByteArray(R"({"command": "update"})") << true;
        QTest::newRow("update install text") << QByteArray(R"({"command": "update", "install": "yes"})") << false;
        QTest::newRow("reload with field") << QByteArray(R"({"command": "reload", "now": true})") << false;
        QTest::newRow("renal viewer off macOS") << QByteArray(R"({"command": "renal_viewer", "operation": "open"})") << false;
        QTest::newRow("selection") << QByteArray(R"({"command": "selection"})") << true;
    }

    void commandTable()
    {
        QFETCH(QByteArray, request);
        QFETCH(bool, accepted);
        FakeApp app;
        // The runtime keeps using the app it is given, so the app is declared first and thereby
        // destroyed last. The other tests follow the same order.
        hub::HubRuntime runtime(app, options("table"));
        runtime.start();
        const Json answer = hub_ipc::request(json::parse(request), "table");
        // Accepted commands answer with different fields, so only `ok` is checked. A refusal
        // always has the same two fields and is compared whole.
        if (accepted)
            QVERIFY2(answer.value("ok", false), answer.dump().c_str());
        else
            QCOMPARE(answer, (Json{{"ok", false}, {"error", "invalid_command"}}));
    }

    // `copy` and `tasks` belong to the tray: the runtime checks their fields
    // and hands the request over; without the tray they are unknown commands.
    void trayCommands_data()
    {
        QTest::addColumn<bool>("tray");
        QTest::addColumn<QByteArray>("request");
        // The start of the entry the app must have noted. Empty means that the runtime has to
        // refuse the request without calling the app.
        QTest::addColumn<QString>("forwarded");
        const QByteArray list = R"({"command": "tasks", "action": "list", "limit": 5, "since": 0})";
        QTest::newRow("copy") << true << QByteArray(R"({"command": "copy"})") << "copy";
        QTest::newRow("copy with field") << true << QByteArray(R"({"command": "copy", "text": "x"})") << "";
        // The expected text is built by the same parse and dump that the request goes through, so
        // the order of the fields and the spacing agree.
        QTest::newRow("tasks list") << true << list << QStringLiteral("tasks ") + QString::fromStdString(json::parse(list).dump());
        // Shows the full set of fields that `tasks` may carry. The check here is limited to the
        // word "tasks", since the row is about being accepted.
        QTest::newRow("tasks every field")
            << true
            << QByteArray(R"({"command": "tasks", "action": "text", "id": "a", "index": 0, "offset": 0,)"
                          R"( "confirmed": true, "limit": 1, "since": 0, "store": "s", "attention": true})")
            << "tasks";
        QTest::newRow("tasks unknown field") << true << QByteArray(R"({"command": "tasks", "action": "list", "x": 1})")
                                             << "";
        // The fields are valid, so this refusal comes from the base class's default answer, which
        // looks the same to the sender as an unknown command.
        QTest::newRow("copy without tray") << false << QByteArray(R"({"command": "copy"})") << "";
        QTest::newRow("tasks without tray") << false << list << "";
    }
    void trayCommands()
    {
        QFETCH(bool, tray);
        QFETCH(QByteArray, request);
        QFETCH(QString, forwarded);
        FakeApp app;
        app.servesTrayCommands = tray;
        hub::HubRuntime runtime(app, options("tray"));
        runtime.start();
        const Json answer = hub_ipc::request(json::parse(request), "tray");
        if (forwarded.isEmpty()) {
            QCOMPARE(answer, (Json{{"ok", false}, {"error", "invalid_command"}}));
            // Refused requests must not have reached the app at all; the error answer alone would
            // not show that.
            QVERIFY(app.seen().isEmpty());
        } else {
            QVERIFY2(answer.value("ok", false), answer.dump().c_str());
            QCOMPARE(app.seen().size(), 1);
            QVERIFY(app.seen().first().startsWith(forwarded));
        }
    }

    // The picker opens the dose viewer through the hub only where the viewer
    // is not kept ready (macOS).
    void renalViewerCommand_data()
    {
        QTest::addColumn<int>("system");
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QString>("forwarded");
        const int mac = int(platform::System::MacOS);
        QTest::newRow("open") << mac << QByteArray(R"({"command": "renal_viewer", "operation": "open"})") << "renal open";
        QTest::newRow("status") << mac << QByteArray(R"({"command": "renal_viewer", "operation": "status"})")
                                << "renal status";
        // `show` is not an operation of this command: of the values tried here, only `open` and
        // `status` pass.
        QTest::newRow("show") << mac << QByteArray(R"({"command": "renal_viewer", "operation": "show"})") << "";
        QTest::newRow("operation missing") << mac << QByteArray(R"({"command": "renal_viewer"})") << "";
        QTest::newRow("operation not text") << mac << QByteArray(R"({"command": "renal_viewer", "operation": 1})") << "";
        QTest::newRow("extra key") << mac << QByteArray(R"({"command": "renal_viewer", "operation": "open", "job": 1})")
                                   << "";
        // The same request that succeeds in the first row, so the system alone makes the
        // difference.
        QTest::newRow("Windows") << int(platform::System::Windows)
                                 << QByteArray(R"({"command": "renal_viewer", "operation": "open"})") << "";
    }
    void renalViewerCommand()
    {
        QFETCH(int, system);
        QFETCH(QByteArray, request);
        QFETCH(QString, forwarded);
        // The fake has to be installed before the runtime is built, because the command's
        // availability depends on the system it reports. install() returns the platform used until
        // then, which is kept for putting back.
        auto fake = std::make_unique<platform::fake::FakePlatform>();
        fake->systemValue = platform::System(system);
        std::unique_ptr<platform::Platform> previous = platform::install(std::move(fake));
        FakeApp app;
        {
            hub::HubRuntime runtime(app, options("renal"));
            runtime.start();
            const Json answer = hub_ipc::request(json::parse(request), "renal");
            if (forwarded.isEmpty()) {
                QCOMPARE(answer, (Json{{"ok", false}, {"error", "invalid_command"}}));
                QVERIFY(app.seen().isEmpty());
            } else {
                QCOMPARE(answer, (Json{{"ok", true}, {"job", 1}, {"done", false}, {"error", nullptr}}));
                QCOMPARE(app.seen(), QStringList{forwarded});
            }
        }
        // Comes after the inner block, so the runtime is gone before the platform it was using is
        // replaced.
        platform::install(std::move(previous));
    }

    void queuedCommandsRunInOrder()
    {
        FakeApp app;
        // This window is in front when the main window is opened, so the runtime remembers it as
        // the target for later captures.
        platform::WindowSnapshot editor;
        editor.handle = 77;
        editor.pid = 4242;
        app.front = editor;
        hub::HubRuntime runtime(app, options("queue"));
        runtime.start();
        // Opens the main window (the window in front becomes the target), then a capture goes back to it.
        QVERIFY(hub_ipc::request(Json{{"command", "show"}, {"page", "settings"}}, "queue")["ok"]);
        QVERIFY(hub_ipc::request(Json{{"command", "action"}, {"action", "capture"}}, "queue")["ok"]);
        QVERIFY(hub_ipc::request(Json{{"command", "update"}}, "queue")["ok"]);
        QVERIFY(hub_ipc::request(Json{{"command", "action"}, {"action", "history"}, {"record", "00112233445566778899aabb"}},
                                 "queue")["ok"]);
        // The requests are answered as soon as they are queued, so the test has to wait for the
        // worker to get through them.
        QVERIFY(test::waitUntil([&] { return app.seen().size() >= 4; }, 60000));
        // The capture is preceded by bringing window 77 back to the front; otherwise it would hit
        // the main window. "update 1 0" means a manual check without installing. Opening the
        // settings page leaves no entry of its own.
        QCOMPARE(app.seen(), (QStringList{"focus 77", "capture", "update 1 0", "history"}));
        const Json selection = hub_ipc::request(Json{{"command", "selection"}}, "queue");
        // The record id is not passed to the app but kept by the runtime and fetched with
        // `selection`. The sequence of 1 marks it as the first selection made.
        QCOMPARE(selection, (Json{{"ok", true}, {"record", "00112233445566778899aabb"}, {"sequence", 1}}));
        QCOMPARE(runtime.target()->handle, quint64(77));
    }

    void thirtyThirdQueuedCommandIsRefused()
    {
        FakeApp app;
        // The first capture blocks inside record(), which keeps the worker occupied and lets the
        // queue fill up.
        app.holdActions = true;
        hub::HubRuntime runtime(app, options("full"));
        runtime.start();
        const Json capture = Json{{"command", "action"}, {"action", "capture"}};
        QVERIFY(hub_ipc::request(capture, "full")["ok"]);
        QVERIFY(test::waitUntil([&] { return app.seen().size() == 1; }, 60000)); // the worker is busy
        // The capture being run has already left the queue, so the full limit still fits behind
        // it. The next request is the first one refused, with `request_failed` because the command
        // itself is valid.
        for (int i = 0; i < hub::COMMAND_QUEUE_LIMIT; ++i)
            QVERIFY(hub_ipc::request(capture, "full")["ok"]);
        QCOMPARE(hub_ipc::request(capture, "full"), (Json{{"ok", false}, {"error", "request_failed"}}));
        app.release();
        // One running command plus the queued ones makes 1 + limit. The refused request must not
        // turn up later, or the count would go past this.
        QVERIFY(test::waitUntil([&] { return app.seen().size() == 1 + hub::COMMAND_QUEUE_LIMIT; }, 10000));
        // The queue has room again.
        QVERIFY(hub_ipc::request(capture, "full")["ok"]);
    }

    void storageCommand_data()
    {
        // A keyword for the state the test sets up before asking. Empty means idle, and `nofolder`
        // changes the settings file instead of a busy flag.
        QTest::addColumn<QString>("busy");
        QTest::addColumn<QByteArray>("changes");
        QTest::addColumn<QString>("error");
        const QString refusal = QString::fromUtf8(hub::STORAGE_BUSY_MESSAGE);
        QTest::newRow("saved") << "" << QByteArray(R"({"save_specimen": true, "document_save": true})") << "";
        QTest::newRow("multi-capture on") << "multi" << QByteArray(R"({"save_specimen": true})") << refusal;
        QTest::newRow("document open") << "document" << QByteArray(R"({"save_specimen": true})") << refusal;
        QTest::newRow("picker open") << "picker" << QByteArray(R"({"save_specimen": true})") << refusal;
        QTest::newRow("job running") << "job" << QByteArray(R"({"save_specimen": true})") << refusal;
        QTest::newRow("retry running") << "retry" << QByteArray(R"({"save_specimen": true})") << refusal;
        QTest::newRow("not a storage key") << "" << QByteArray(R"({"hotkey": "ctrl+alt+q"})") << "지원하지 않는 저장 설정입니다.";
        QTest::newRow("not a boolean") << "" << QByteArray(R"({"save_specimen": "yes"})") << "설정 값이 올바르지 않습니다.";
        QTest::newRow("no folder") << "nofolder" << QByteArray(R"({"save_specimen": true})")
                                   << "사용 가능한 저장 폴더를 선택하세요.";
    }

    void storageCommand()
    {
        QFETCH(QString, busy);
        QFETCH(QByteArray, changes);
        QFETCH(QString, error);
        // Written before the runtime starts, with CRLF ends, so the comparison after the refusal
        // would also notice a file whose line ends were changed.
        if (busy == QLatin1String("nofolder"))
            writeConfig("# 설정\r\nsave_history: false\r\n");
        FakeApp app;
        app.multi.active = busy == QLatin1String("multi");
        app.document.active = busy == QLatin1String("document");
        app.document.picker_active = busy == QLatin1String("picker");
        app.retryLocked = busy == QLatin1String("retry");
        // A job counts as running for as long as its JobCount exists. Held at function level, it
        // covers the whole request.
        std::optional<hub_jobs::JobCount> job;
        if (busy == QLatin1String("job"))
            job.emplace(QString::fromUtf8(hub_jobs::AI_REQUEST));
        hub::HubRuntime runtime(app, options("storage"));
        runtime.start();
        const QByteArray before = test::readFile(configPath());
        const Json answer =
            hub_ipc::request(Json{{"command", "storage"}, {"changes", json::parse(changes)}}, "storage");
        if (error.isEmpty()) {
            QCOMPARE(answer, (Json{{"ok", true}}));
            const QByteArray after = test::readFile(configPath());
            QVERIFY(after.contains("save_specimen: true\n"));
            QVERIFY(after.contains("document_patient_record_save: true\n"));
            // The two existing lines stay first and unaltered, and the new settings follow them. A
            // successful commit also refreshes the tray, which the next line checks.
            QVERIFY(after.startsWith("save_history: true\nspecimen_dir:"));
            QVERIFY(app.seen().contains("refresh"));
        } else {
            QCOMPARE(answer, (Json{{"ok", false}, {"error", error.toStdString()}}));
            // Whatever the reason for the refusal, the file must be byte-identical.
            QCOMPARE(test::readFile(configPath()), before);
        }
    }

    void snapshotBeforeTheFirstRefresh()
    {
        FakeApp app;
        hub::HubRuntime runtime(app, options("early"));
        // Neither start() nor refresh_once() has run. The snapshot must still have its full shape,
        // with an empty list and the page `home`, so a reader needs no special case for an early
        // request.
        const Json snapshot = runtime.snapshot();
        QCOMPARE(snapshot["ok"], Json(true));
        QCOMPARE(snapshot["recent"], Json::array());
        QCOMPARE(snapshot["page"], Json("home"));
        QCOMPARE(snapshot["sequence"], Json(0));
        QCOMPARE(snapshot["parent_pid"], Json(static_cast<qint64>(::getpid())));
        QVERIFY(snapshot["ui_pid"].is_null());
    }

    void snapshotFromARealHistory_data()
    {
        QTest::addColumn<int>("entries");
        QTest::addColumn<bool>("storageAllowed");
        QTest::newRow("five entries") << 5 << true;
        QTest::newRow("two entries") << 2 << true;
        QTest::newRow("no file") << 0 << true;
        // The history file exists in this row, but the settings name no folder, so none of its
        // entries may appear.
        QTest::newRow("storage not allowed") << 5 << false;
    }

    void snapshotFromARealHistory()
    {
        QFETCH(int, entries);
        QFETCH(bool, storageAllowed);
        const QString history = m_storage + QStringLiteral("/_history/history.log");
        QDir().mkpath(QFileInfo(history).absolutePath());
        // Ten characters longer than a preview, so the cut at 140 can be seen.
        const QString longText = QString(150, QChar(0xD55C)); // 한 × 150
        // Written out of time order: the snapshot sorts by timestamp.
        const QStringList stamps = {"2026-01-03 09:00:00", "2026-01-01 09:00:00", "2026-01-05 09:00:00",
                                    "2026-01-02 09:00:00", "2026-01-04 09:00:00"};
        // Entry i takes stamp i, which makes entry 2 the newest with January 5. That is also the
        // entry with the long text.
        for (int i = 0; i < entries; ++i) {
            jobs::HistoryMetadata metadata;
            metadata.label = QStringLiteral("판독 %1").arg(i);
            const QString text = i == 2 ? longText : QStringLiteral("결과 %1").arg(i);
            jobs::append_history_block(history, jobs::history_block(stamps[i], metadata, text));
        }
        // Removes the folder from the settings after the history was written, which leaves the
        // file on disk but storage unavailable.
        if (!storageAllowed)
            writeConfig("save_history: true\n");
        FakeApp app;
        app.multi = {true, 4, 0};
        // Has to stay alive until the snapshot has been taken, since the count is given back when
        // it is destroyed.
        hub_jobs::JobCount capture(QString::fromUtf8(hub_jobs::CAPTURE_RUN));
        hub::HubRuntime runtime(app, options("history"));
        // Runs one refresh on the test's own thread without start(), so the snapshot can be read
        // straight away with no waiting.
        runtime.refresh_once();
        const Json snapshot = runtime.snapshot();
        QCOMPARE(snapshot["version"], Json("9.9.9"));
        QCOMPARE(snapshot["multi_active"], Json(true));
        QCOMPARE(snapshot["multi_count"], Json(4));
        QCOMPARE(snapshot["jobs"], (Json{{"화면 캡처", 1}}));
        QCOMPARE(snapshot["storage_available"], Json(storageAllowed));
        QCOMPARE(snapshot["update"]["message"], Json("최신"));

        std::vector<jobs::HistoryEntry> read = jobs::read_history_entries(history);
        // Timestamps written as year, month, day and time sort correctly as plain text. The stable
        // sort keeps entries with equal stamps in file order.
        std::stable_sort(read.begin(), read.end(), [](const auto& a, const auto& b) { return a.timestamp > b.timestamp; });
        const Json& recent = snapshot["recent"];
        // At most three entries are shown: five give 3, two give 2 and a missing file gives 0.
        // Without storage the list is empty whatever the file holds.
        const int expected = storageAllowed ? std::min(entries, 3) : 0;
        QCOMPARE(static_cast<int>(recent.size()), expected);
        for (int i = 0; i < expected; ++i) {
            QCOMPARE(recent[i]["id"], Json(hub::record_id(read[i]).toStdString()));
            QCOMPARE(recent[i]["time"], Json(read[i].timestamp.toStdString()));
            QCOMPARE(recent[i]["title"], Json(read[i].mode_name.toStdString()));
            QCOMPARE(recent[i]["preview"], Json(hub::preview(read[i].text).toStdString()));
        }
        if (entries == 5 && storageAllowed) {
            QCOMPARE(recent[0]["time"], Json("2026-01-05 09:00:00"));
            QCOMPARE(QString::fromStdString(recent[0]["preview"].get<std::string>()), longText.left(140));
        }
    }

    void liveCountsInCleanupStatus()
    {
        FakeApp app;
        hub::HubRuntime runtime(app, options("cleanup"));
        runtime.start();
        Json status = hub_ipc::request(Json{{"command", "cleanup_status"}}, "cleanup");
        QCOMPARE(status, (Json{{"ok", true}, {"jobs", Json::object()}, {"multi_active", false},
                               {"document_active", false}, {"document_retry_pending", false}}));
        {
            // Two counts of the same kind add up under one name instead of replacing each other,
            // hence the 2 below.
            hub_jobs::JobCount one(QString::fromUtf8(hub_jobs::AI_REQUEST));
            hub_jobs::JobCount two(QString::fromUtf8(hub_jobs::AI_REQUEST));
            // Multi-capture mode itself is off here. One capture still in flight is enough for
            // `multi_active` to be reported as true.
            app.multi.in_flight = 1;
            status = hub_ipc::request(Json{{"command", "cleanup_status"}}, "cleanup");
            QCOMPARE(status["jobs"], (Json{{"AI 처리", 2}}));
            QCOMPARE(status["multi_active"], Json(true));
        }
        // When both counts are gone the name disappears from the result and does not stay behind
        // with a zero.
        QCOMPARE(hub_jobs::snapshot(), Json::object());
        // A failing call gives its count back too.
        try {
            hub_jobs::tracked("저장 검증", []() -> int { throw std::runtime_error("x"); });
        } catch (const std::runtime_error&) {
        }
        QCOMPARE(hub_jobs::total(), 0);
    }

    void mainWindowChildFollowsShowRequests()
    {
        FakeApp app;
        hub::HubRuntime runtime(app, options("child"));
        runtime.start();
        QVERIFY(hub_ipc::request(Json{{"command", "show"}, {"page", "records"}}, "child")["ok"]);
        QVERIFY(test::waitUntil([&] { return childLines().size() >= 1; }, 10000));
        const qint64 pid = runtime.child_pid();
        QVERIFY(pid > 0);
        QCOMPARE(childLines().first(), QStringLiteral("%1 records 1").arg(pid));
        QCOMPARE(runtime.snapshot()["ui_pid"], Json(pid));
        // The main window in front is never the target.
        platform::WindowSnapshot own;
        own.handle = 5;
        own.pid = pid;
        // The window now in front carries the child's own process id, which is how the runtime
        // recognises it as the main window.
        app.front = own;
        runtime.show("guide");
        QVERIFY(!runtime.target());
        QVERIFY(test::waitUntil([&] { return childLines().size() >= 2; }, 10000));
        QCOMPARE(childLines().at(1), QStringLiteral("%1 guide 2").arg(pid));
        QCOMPARE(runtime.child_pid(), pid); // no second child
        // An unknown page is refused by an exception when show() is called directly; through the
        // endpoint the same mistake gives an `invalid_command` answer.
        QVERIFY_THROWS_EXCEPTION(InvalidValueError, runtime.show("nowhere"));
        runtime.close();
        test::sendSignal(pid, SIGTERM);
    }

    // A prelaunched (hidden) child is told the request count it starts at, so
    // a page asked for before its first snapshot is still shown.
    void hiddenChildGetsTheSequence()
    {
        markSeen();
        const QString argsFile = m_home->path(QStringLiteral("child-args.txt"));
        FakeApp app;
        hub::HubOptions o = options("prelaunch");
        o.child_program = QStringLiteral("/bin/sh");
        // With `sh -c`, the first argument after the script becomes `$0`, here the output file.
        // What the runtime appends becomes `$@` and is printed one argument to a line.
        o.child_arguments = {QStringLiteral("-c"), QStringLiteral("printf '%s\\n' \"$@\" > \"$0\""), argsFile};
        hub::HubRuntime runtime(app, o);
        runtime.start(/*prelaunch=*/true);
        QVERIFY(test::waitUntil([&] { return QFile(argsFile).size() > 0; }, 10000));
        // The order is part of the check. The sequence is 0 because no page has been asked for
        // yet, so the first later request, number 1, will look new to the child.
        QCOMPARE(QString::fromUtf8(test::readFile(argsFile)),
                 QStringLiteral("--parent-pid\n%1\n--hidden\n--sequence\n0\n").arg(::getpid()));
        runtime.close();
    }

    void firstRunOpensHomeOnce()
    {
        QFile::remove(m_home->userDataDir() + QStringLiteral("/main_hub_seen_v1"));
        {
            FakeApp app;
            hub::HubRuntime runtime(app, options("first"));
            runtime.start();
            QVERIFY(test::waitUntil([&] { return childLines().size() >= 1; }, 10000));
            // The home page opened on a first run counts as an ordinary request, so it has the
            // sequence 1.
            QVERIFY(childLines().first().endsWith(QStringLiteral(" home 1")));
            // The refresher writes the marker just after starting the child, which may answer first.
            const QString marker = m_home->userDataDir() + QStringLiteral("/main_hub_seen_v1");
            QVERIFY(test::waitUntil([&] { return test::readFile(marker) == QByteArray("1"); }, 10000));
            runtime.close();
        }
        // Clears the first child's line, so a line seen later could only come from the second
        // runtime, which now finds the marker.
        QFile::remove(m_childLog);
        FakeApp app;
        hub::HubRuntime runtime(app, options("first"));
        runtime.start();
        QThread::msleep(600); // a child that should not start would have started by now
        // A process id of 0 means no child. Together with the sequence of 0 it shows that nothing
        // was opened or asked for.
        QCOMPARE(runtime.child_pid(), 0);
        QCOMPARE(runtime.snapshot()["sequence"], Json(0));
    }

    // A page asked for before the first refresh (the endpoint answers from
    // the start) stays: the first start's home page does not replace it.
    void firstRunKeepsAnEarlierRequest()
    {
        const QString marker = m_home->userDataDir() + QStringLiteral("/main_hub_seen_v1");
        QFile::remove(marker);
        FakeApp app;
        hub::HubOptions o = options("early");
        o.child_program = QStringLiteral("/bin/sh");
        // `exec` replaces the shell with sleep, so the child's process id is that of the sleeping
        // process and the signal below ends it directly.
        o.child_arguments = {QStringLiteral("-c"), QStringLiteral("exec sleep 60")};
        hub::HubRuntime runtime(app, o);
        runtime.show(QStringLiteral("settings"));
        runtime.start();
        // The marker is written by the first refresh, so its presence shows that the first-run
        // step has passed and had its chance to change the page.
        QVERIFY(test::waitUntil([&] { return QFile::exists(marker); }, 10000));
        const Json snapshot = runtime.snapshot();
        QCOMPARE(snapshot["page"], Json("settings"));
        // Only the request for the settings page was counted. A home page opened on top of it
        // would have made this 2.
        QCOMPARE(snapshot["sequence"], Json(1));
        const qint64 pid = runtime.child_pid();
        runtime.close();
        // Checked because 0 stands for no child, and on POSIX a signal sent to process 0 goes to
        // the caller's whole process group.
        if (pid > 0)
            test::sendSignal(pid, SIGKILL);
    }

    // The first-run marker is not written through a link left in its place.
    void firstRunMarkerIsNotWrittenThroughALink()
    {
        const QString marker = m_home->userDataDir() + QStringLiteral("/main_hub_seen_v1");
        const QString elsewhere = m_home->path(QStringLiteral("elsewhere"));
        QFile::remove(marker);
        // The link's target does not exist, so a write that followed the link would create it, and
        // the check below would find the file.
        QVERIFY(QFile::link(elsewhere, marker));
        FakeApp app;
        hub::HubOptions o = options("link");
        o.child_program = QStringLiteral("/bin/sh");
        o.child_arguments = {QStringLiteral("-c"), QStringLiteral("exec sleep 60")};
        hub::HubRuntime runtime(app, o);
        // Called directly so that the exception arrives in the test; with start() the refresh runs
        // in the background.
        QVERIFY_THROWS_EXCEPTION(OsError, runtime.refresh_once());
        QVERIFY(!QFileInfo::exists(elsewhere));
        // The link must still be a link: it is neither followed nor replaced by a regular marker
        // file.
        QVERIFY(QFileInfo(marker).isSymLink());
        // The child may already have been started before the marker failed, so it has to be ended
        // here as well.
        const qint64 pid = runtime.child_pid();
        runtime.close();
        if (pid > 0)
            test::sendSignal(pid, SIGKILL);
    }

    // A main window that ends at once is started again only after 1 s, then 2 s.
    // The gaps are taken between the children's fork times, so a slow start
    // on a loaded machine does not shorten them.
    void failingChildBacksOff()
    {
        qputenv("QO_CHILD_EXIT_AT_ONCE", "1");
        FakeApp app;
        hub::HubRuntime runtime(app, options("backoff"));
        runtime.start();
        // Three children need at least 3 s, 1 s before the second and 2 s before the third. The
        // limit of 30 s leaves room for a slow machine.
        const bool started = test::waitUntil(
            [&] {
                try {
                    // An exception from a single request is ignored, because only the number of
                    // children started decides when the wait ends.
                    runtime.show("home"); // asked again and again, as a user would
                } catch (const std::exception&) {
                }
                return childLines().size() >= 3;
            },
            30000);
        QVERIFY2(started, qPrintable(childLines().join(u',')));
        const long tick = ::sysconf(_SC_CLK_TCK);
        QList<qint64> forkedMs;
        for (const QString& line : childLines()) {
            QVERIFY2(line.startsWith(QStringLiteral("start ")), qPrintable(line));
            // The number after "start " is a time in clock ticks. Multiplying before dividing
            // keeps the fraction of a second: at 100 ticks per second, 250 ticks give 2500 ms.
            forkedMs << line.mid(6).toLongLong() * 1000 / tick;
        }
        // Fork times count in whole ticks: one tick of slack each side.
        const qint64 slack = 2 * 1000 / tick;
        // At 100 ticks per second the slack is 20 ms, so the gaps must reach 980 ms and 1980 ms.
        // Only lower bounds are checked; a longer delay is no failure.
        QVERIFY2(forkedMs[1] - forkedMs[0] >= 1000 - slack, qPrintable(QString::number(forkedMs[1] - forkedMs[0])));
        QVERIFY2(forkedMs[2] - forkedMs[1] >= 2000 - slack, qPrintable(QString::number(forkedMs[2] - forkedMs[1])));
    }
};

QTEST_GUILESS_MAIN(TestHubRuntime)
#include "test_hub_runtime.moc"
