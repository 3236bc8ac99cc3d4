// A first-pass delivery on a real desktop: X server, session bus and a real
// notification daemon. The answer lands on the X clipboard exactly, the
// remembered window gets the focus back after the remote-desktop pulse, the
// notification daemon receives title, body and button, the button puts the
// last result back, and a paste-back reaches the remembered window.
#include "core/capture/first_pass_delivery.h"
#include "core/jobs/history_log.h"
#include "core/jobs/history_paths.h"
#include "desktop_harness.h"
#include "platform/clipboard.h"
#include "platform/focus.h"
#include "platform/notifications.h"
#include "temp_home.h"
#include "utils/background_tasks.h"
#include "utils/clipboard_text.h"
#include "utils/settings.h"
#include "utils/storage_policy.h"
#include "utils/window_memory.h"

#include <QApplication>
#include <QtTest>

#include <atomic>
#include <thread>

using namespace qo;
using namespace qo::test;

class TestDeliveryDesktop : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void deliveryOnTheDesktop()
    {
        TempHome home;
        const QString records = home.path(QStringLiteral("records"));
        QDir().mkpath(records);
        writeFile(home.baseDir() + QStringLiteral("/config.yaml"),
                  "remote_clipboard_sync: true\n"
                  "remote_clipboard_sync_focus_pulse_ms: 150\n"
                  "specimen_dir: \"" + records.toUtf8() + "\"\n");
        storage::clear_config_cache();
        const Json settings = settings::load_config_tree();

        NotificationDaemon daemon;
        QVERIFY(daemon.waitReady());
        PasteTarget emr(QStringLiteral("진료기록 - 홍길동"));
        PasteTarget other(QStringLiteral("메신저"));
        QVERIFY(emr.waitReady());
        QVERIFY(other.waitReady());
        platform::FocusService& focus = platform::focus();

        // The hotkey remembers the window in front; then something else takes the focus.
        QVERIFY(focus.forceForeground(emr.window(), true));
        const auto remembered = window_memory::remember_foreground_window(QStringLiteral("capture"));
        QVERIFY(remembered);
        QCOMPARE(remembered->handle, emr.window());
        QCOMPARE(remembered->pid, emr.pid());
        QVERIFY(focus.forceForeground(other.window(), true));

        capture::FirstPassDelivery d;
        QImage shot(900, 500, QImage::Format_RGB32);
        shot.fill(Qt::darkCyan);
        d.images = {shot};
        d.text = QStringLiteral("Na 140 / K 4.1\r\nCr 1.2 (↑)");
        d.title = QStringLiteral("Auto (자동 감지)");
        d.entry = {{"system", "S"}, {"user", "U"}};
        d.modeKey = QStringLiteral("default");
        d.modeName = QStringLiteral("Auto (자동 감지)");
        d.captureSource = QStringLiteral("auto");
        d.workerResult = ai::WorkerAnswer::from_json(
            {{"request_id", "9f8e7d6c-0000-4000-8000-000000000000"},
             {"response_delayed", false},
             {"diagnostics", {{"model", "gemini-3.7-flash"}, {"response_seconds", 3.5}}}});
        d.restoreWindow = remembered;
        d.settings = settings::parse(settings);

        // The pipeline delivers from its own thread; this thread keeps the GUI running.
        QStringList errors;
        std::atomic<bool> done = false;
        std::thread pipeline([&] {
            errors = capture::deliver_first_pass(d);
            done = true;
        });
        QVERIFY(spinUntil([&] { return done.load(); }, 30000));
        pipeline.join();
        QCOMPARE(errors, QStringList());

        const QString expected = QStringLiteral("Na 140 / K 4.1\nCr 1.2 (↑)\n");
        QCOMPARE(QString::fromUtf8(xclipRead()), expected);
        // The pulse handed the focus back to the remembered window.
        QVERIFY(spinUntil([&] { return focus.foregroundWindow() == emr.window(); }));

        QVERIFY(daemon.waitForCalls(1));
        const NotifyCall call = daemon.calls().constLast();
        QCOMPARE(call.summary, QStringLiteral("Auto (자동 감지)"));
        QCOMPARE(call.body, QStringLiteral("Na 140 / K 4.1\r\nCr 1.2 (↑)"));
        QCOMPARE(call.actions, (QStringList{QStringLiteral("quillorbit-action"), QStringLiteral("클립보드에 복사됨")}));
        QVERIFY(call.hintKeys.contains(QStringLiteral("image-data")));
        const auto entries = jobs::read_history_entries(*jobs::history_log_path(settings::parse(settings), jobs::HISTORY_FILE_KEY));
        QCOMPARE(int(entries.size()), 1);

        // The notice's button puts the last result back (what quillorbit://copy does).
        QStringList opened;
        platform::notifications().setUrlHandler([&](const QString& url) {
            opened << url;
            if (const auto text = clipboard_text::load_last_clipboard_text(settings::load_config()))
                clipboard_text::copy_text_to_clipboard(*text);
        });
        platform::clipboard().setText(QStringLiteral("다른 내용"), false);
        QVERIFY(daemon.choose(QStringLiteral("클립보드에 복사됨")));
        QVERIFY(spinUntil([&] { return !opened.isEmpty(); }));
        QCOMPARE(opened, QStringList{QStringLiteral("quillorbit://copy")});
        QCOMPARE(QString::fromUtf8(xclipRead()), expected);
        platform::notifications().setUrlHandler({});

        // Paste-back: the window in front when the history opened receives the text.
        QVERIFY(focus.forceForeground(emr.window(), true));
        QCOMPARE(window_memory::remember_history_return_window()->handle, emr.window());
        QVERIFY(focus.forceForeground(other.window(), true));
        bool pasted = false;
        done = false;
        std::thread paster([&] {
            pasted = window_memory::paste_history_selection(settings::parse(settings));
            done = true;
        });
        QVERIFY(spinUntil([&] { return done.load(); }, 30000));
        paster.join();
        QVERIFY(pasted);
        QVERIFY(emr.waitForText(expected));
        QCOMPARE(other.text(), QString());

        // A window that now shows another document is not pasted into.
        QVERIFY(focus.forceForeground(emr.window(), true));
        window_memory::remember_history_return_window();
        emr.send("TITLE 진료기록 - 김철수");
        QVERIFY(spinUntil([&] { return focus.windowState(emr.window())->title.endsWith(QStringLiteral("김철수")); }));
        QVERIFY(!window_memory::paste_history_selection(settings::parse(settings)));

        QVERIFY(background::shutdown(15000));
        background::reset_for_tests();
        window_memory::reset_for_tests();
    }
};

QTEST_MAIN(TestDeliveryDesktop)
#include "test_delivery_desktop.moc"
