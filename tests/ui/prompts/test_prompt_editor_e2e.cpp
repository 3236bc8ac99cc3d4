// Where a user reaches the prompt editor: the main window's "AI·프롬프트"
// page (the window's own page table, against the scriptable `main`
// endpoint, and the real window child), and the stand-alone settings and
// prompt window run as a child of the built executable and driven with
// xdotool on Xvfb.

#include "client_geometry.h"
#include "main_test_server.h"
#include "prompt_editor_e2e_fixture.h"
#include "ui/assistant/assistant_material.h"
#include "ui/assistant/assistant_window.h"
#include "ui/assistant/previous_work_dialog.h"
#include "ui/main_window/main_window.h"
#include "ui/main_window/settings_pages.h"
#include "ui/prompts/prompt_editor.h"
#include "ui/prompts/settings_prompt_window.h"
#include "ui/toolkit/hub_buttons.h"
#include "utils/logging.h"
#include "wait_deadline.h"

#include <QComboBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QApplication>
#include <QSignalSpy>
#include <unistd.h>

using namespace qo;
using namespace qo::test;
using namespace qo::ui::prompts;
using namespace qo::test::prompt_editor_e2e;

namespace {

// Counts the wheel events that reach a widget (seen before any other filter
// of the application acts on them).
struct WheelCounter : QObject {
    explicit WheelCounter(QWidget* target) : m_target(target) { qApp->installEventFilter(this); }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Wheel && event->spontaneous() && watched == m_target)
            ++count;
        return false;
    }
    int count = 0;

private:
    QWidget* m_target;
};

} // namespace

class TestPromptEditorE2e : public PromptEditorE2eFixture {
    Q_OBJECT

    // A member of the store's account signed in, the binding written as a
    // sign-in writes it.
    void signInMember(StoreEnvironment& env)
    {
        env.account->token = u("token-1");
        const Json member{{"user_id", "user-1"}, {"account_id", "acc-1"}, {"label", "진료과 계정"}};
        QVERIFY(!qo::prompts::bind_identity(member, QString::fromLatin1(kEndpoint), u("token-1")).is_null());
    }

    // The main window as this process runs it beside the test's tray endpoint.
    ui::main_window::MainWindowOptions pageWindowOptions() const
    {
        ui::main_window::MainWindowOptions options;
        options.parent_pid = ::getpid();
        options.config_path = m_home->baseDir() + u("/config.yaml");
        options.shown_interval_ms = 100;
        return options;
    }

    // Shows `window` on its "AI·프롬프트" page and waits for the editor to load.
    void showPromptsPage(ui::main_window::MainWindow& window, QPointer<PromptEditor>& editor)
    {
        ui::main_window::mount_pages(window);
        window.resize(1080, 800);
        window.show();
        window.navigate(u("prompts"));
        QVERIFY(spin([&] { return (editor = window.findChild<PromptEditor*>()) != nullptr; }));
        QVERIFY(spin([&] { return editor->picker()->count() > 0 && !editor->user_text().isEmpty(); }));
    }

private Q_SLOTS:
    void init() { setUpHome(); }
    void cleanup() { tearDownHome(); }

    // The page table's "AI·프롬프트" page mounts the editor; an edit saved
    // there is in the store with a saved version.
    void mainWindowPageEditsAndSaves()
    {
        // A storage folder holding one earlier discharge summary job.
        const QString storage = m_home->path(u("storage"));
        QDir().mkpath(storage);
        writeFile(m_home->baseDir() + u("/config.yaml"), "specimen_dir: \"" + storage.toUtf8() + "\"\n");
        const settings::Settings stored = settings::parse(Json{{"specimen_dir", toStd(storage)}});
        jobs::HistoryMetadata job;
        job.record = storeDischargeJob(stored);

        MainTestServer server;
        Json snap = snapshot(::getpid(), 1, u("prompts"));
        server.reply("snapshot", snap);
        ui::main_window::MainWindowOptions options;
        options.parent_pid = ::getpid();
        options.config_path = m_home->baseDir() + u("/config.yaml");
        ui::main_window::MainWindow window(options);
        ui::main_window::mount_pages(window);
        window.resize(1080, 800);
        window.show();
        window.navigate(u("prompts"));
        PromptEditor* editor = nullptr;
        QVERIFY(spin([&] { return (editor = window.findChild<PromptEditor*>()) != nullptr; }));
        QVERIFY(spin([&] { return editor->picker()->count() > 0 && !editor->user_text().isEmpty(); }));
        QTRY_VERIFY_WITH_TIMEOUT(editor->isVisible(), qo::test::kWaitDeadlineMs);
        QCOMPARE(editor->picker()->itemText(0), u("기본 Auto · 자동 감지"));

        const int row = editor->picker()->findText(u("퇴원요약지"));
        QVERIFY(row >= 0);
        editor->picker()->setCurrentIndex(row);
        Q_EMIT editor->picker()->activated(row);
        QCOMPARE(editor->user_text(), u("퇴원 요약 사용자 (테스트)"));
        editor->user_box()->setFocus();
        editor->user_box()->moveCursor(QTextCursor::End);
        QTest::keyClicks(editor->user_box(), QStringLiteral(" more notes"));
        QVERIFY(editor->save_button()->isEnabled());
        QTest::mouseClick(editor->save_button(), Qt::LeftButton);
        QCOMPARE(versionReasons(m_home->baseDir()), QStringList{u("프롬프트 저장")});
        QCOMPARE(s(qo::prompts::PromptProfiles(m_home->baseDir()).snapshot()["effective"]["document_discharge"]["user"]),
                 u("퇴원 요약 사용자 (테스트) more notes"));

        // The page's editor opens the program's own prompt windows.
        const auto shown = [](const char* className) -> QWidget* {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->isVisible() && w->inherits(className))
                    return w;
            return nullptr;
        };
        QVERIFY(editor->edit_button()->isEnabled());
        QTest::mouseClick(editor->edit_button(), Qt::LeftButton);
        QWidget* assistant = nullptr;
        QVERIFY(spin([&] { return (assistant = shown("qo::ui::assistant::PromptAssistantDialog")) != nullptr; }));
        QVERIFY(window.geometry().isValid());
        // Its "이전 작업 불러오기" loads that job as the test material.
        auto* opened = qobject_cast<qo::ui::assistant::AssistantWindow*>(assistant);
        QPushButton* previous = nullptr;
        for (auto* b : assistant->findChildren<QPushButton*>())
            if (b->text() == u("이전 작업 불러오기"))
                previous = b;
        QVERIFY(previous && previous->isEnabled());
        QTest::mouseClick(previous, Qt::LeftButton);
        qo::ui::assistant::PreviousWorkDialog* picker = nullptr;
        QVERIFY(spin([&] { return (picker = assistant->findChild<qo::ui::assistant::PreviousWorkDialog*>()) && picker->isVisible(); }));
        QCOMPARE(picker->row_count(), 1);
        QTest::mouseClick(picker->findChild<QPushButton*>(u("previousWorkLoad")), Qt::LeftButton);
        QVERIFY(spin([&] { return opened->attachments()->count() == 1; }));
        QCOMPARE(readFile(opened->attachments()->paths()[0]),
                 readFile(*jobs::resolve_record(stored, job.record) + u("/capture_p1.png")));
        QCOMPARE(assistant->findChild<QPlainTextEdit*>(u("expectedOutput"))->toPlainText(), u("퇴원 요약 (기존 답변)"));
        opened->close_window();
        QVERIFY(spin([&] { return shown("qo::ui::assistant::PromptAssistantDialog") == nullptr; }));
        QVERIFY(editor->restore_button()->isEnabled());
        QTest::mouseClick(editor->restore_button(), Qt::LeftButton);
        QWidget* restore = nullptr;
        QVERIFY(spin([&] { return (restore = shown("qo::ui::prompts::VersionRestoreDialog")) != nullptr; }));
        restore->close();
    }

    // The wheel passing over the page's prompt picker changes nothing until
    // the picker has the focus: the selected prompt and its text stay.
    void wheelOverThePickerKeepsThePrompt()
    {
        MainTestServer server;
        server.reply("snapshot", snapshot(::getpid(), 1, u("prompts")));
        ui::main_window::MainWindowOptions options;
        options.parent_pid = ::getpid();
        options.config_path = m_home->baseDir() + u("/config.yaml");
        ui::main_window::MainWindow window(options);
        ui::main_window::mount_pages(window);
        window.resize(1080, 700);
        window.show();
        window.activateWindow();
        window.navigate(u("prompts"));
        PromptEditor* editor = nullptr;
        QVERIFY(spin([&] { return (editor = window.findChild<PromptEditor*>()) != nullptr; }));
        QVERIFY(spin([&] { return editor->picker()->count() > 1 && !editor->user_text().isEmpty(); }));
        QTRY_VERIFY_WITH_TIMEOUT(window.isActiveWindow(), qo::test::kWaitDeadlineMs);
        QScrollArea* page = window.page_scroll(u("prompts"));
        QVERIFY(page);
        page->ensureWidgetVisible(editor->picker());
        QTRY_VERIFY_WITH_TIMEOUT(!editor->picker()->visibleRegion().isEmpty(), qo::test::kWaitDeadlineMs);
        QVERIFY(!editor->picker()->hasFocus());

        const int row = editor->picker()->currentIndex();
        const QString text = editor->user_text();
        const int scrolled = page->verticalScrollBar()->value();
        WheelCounter wheels(editor->picker());
        const QPoint at = editor->picker()->mapToGlobal(editor->picker()->rect().center());
        xdotool({u("mousemove"), QString::number(at.x()), QString::number(at.y())});
        xdotool({u("click"), u("--repeat"), u("3"), u("5")});
        QTRY_COMPARE_WITH_TIMEOUT(wheels.count, 3, qo::test::kWaitDeadlineMs);
        QCoreApplication::processEvents();
        QCOMPARE(editor->picker()->currentIndex(), row);
        QCOMPARE(editor->user_text(), text);
        QCOMPARE(page->verticalScrollBar()->value(), scrolled);

        // Once picked with the keyboard focus, the wheel changes the prompt as usual.
        editor->picker()->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY_WITH_TIMEOUT(editor->picker()->hasFocus(), qo::test::kWaitDeadlineMs);
        xdotool({u("click"), u("5")});
        QTRY_COMPARE_WITH_TIMEOUT(editor->picker()->currentIndex(), row + 1, qo::test::kWaitDeadlineMs);
        QTRY_VERIFY_WITH_TIMEOUT(editor->user_text() != text, qo::test::kWaitDeadlineMs);
        // The window's jobs end before it does (none may outlive the test process).
        QTRY_VERIFY_WITH_TIMEOUT(!window.jobs_running(), kWait);
    }

    // An installed build keeps one store per account: a sign-out in another
    // process reaches the page's editor at the next snapshot (no prompt of
    // the account stays on show, no two controls contradict each other), and
    // signing in again loads the editor again.
    void editorFollowsTheAccount()
    {
        StoreEnvironment env(true);
        signInMember(env);
        MainTestServer server;
        server.reply("snapshot", snapshot(::getpid(), 1, u("prompts")));
        ui::main_window::MainWindow window(pageWindowOptions());
        QPointer<PromptEditor> editor;
        showPromptsPage(window, editor);
        if (QTest::currentTestFailed())
            return;
        const auto pick = [&](const QString& label) {
            const int row = editor->picker()->findText(label);
            QVERIFY(row >= 0);
            editor->picker()->setCurrentIndex(row);
            Q_EMIT editor->picker()->activated(row);
        };
        pick(u("퇴원요약지"));
        QCOMPARE(editor->user_text(), u("퇴원 요약 사용자 (테스트)"));

        // Signed out in another process: the next snapshots replace the editor.
        env.account->token.reset();
        const QPointer<PromptEditor> before = editor;
        QVERIFY(spin([&] { return !before; }));
        QVERIFY(spin([&] { return (editor = window.findChild<PromptEditor*>()) != nullptr; }));
        QVERIFY(spin([&] { return editor->profile_label()->text().contains(u("로그인")); }));
        for (const QString& label : {u("기본 Auto · 자동 감지"), u("퇴원요약지"), u("의사소견서")}) {
            if (editor->picker()->findText(label) < 0)
                continue;
            pick(label);
            QVERIFY2(editor->user_text().isEmpty() && editor->system_text().isEmpty(), qPrintable(label));
            QVERIFY2(!(editor->badge()->isVisibleTo(editor) && editor->use_auto_button()->isVisibleTo(editor)),
                     qPrintable(label));
            QVERIFY2(!editor->save_button()->isVisibleTo(editor) || !editor->save_button()->isEnabled(), qPrintable(label));
            // Nothing claims an edit, and no button offers work on prompts
            // that are not there (each only warned, about edits or empty texts).
            QVERIFY2(editor->saved_label()->text() != u("저장 전 변경 있음"), qPrintable(label));
            QVERIFY2(!editor->edit_button()->isEnabled(), qPrintable(label));
            QVERIFY2(!editor->use_auto_button()->isVisibleTo(editor) || !editor->use_auto_button()->isEnabled(),
                     qPrintable(label));
        }

        // Signed in again: the editor loads the account's prompts once more.
        env.account->token = u("token-1");
        QVERIFY(spin([&] { return editor.isNull(); }));
        QVERIFY(spin([&] { return (editor = window.findChild<PromptEditor*>()) != nullptr; }));
        QVERIFY(spin([&] { return !editor->user_text().isEmpty(); }));
        pick(u("퇴원요약지"));
        QCOMPARE(editor->user_text(), u("퇴원 요약 사용자 (테스트)"));
        QVERIFY(editor->save_button()->isVisibleTo(editor));
        QCOMPARE(editor->saved_label()->text(), u("저장됨"));
        pick(u("기본 Auto · 자동 감지"));
        QVERIFY(editor->edit_button()->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!window.jobs_running(), kWait);
    }

    // A run from source keeps one store whoever is signed in: page changes
    // while a member is signed in keep the editor and its unsaved edit.
    void pageChangesKeepAnUnsavedEdit_data()
    {
        QTest::addColumn<bool>("packaged");
        QTest::newRow("run from source") << false;
        QTest::newRow("installed") << true;
    }
    void pageChangesKeepAnUnsavedEdit()
    {
        QFETCH(bool, packaged);
        StoreEnvironment env(packaged);
        signInMember(env);
        MainTestServer server;
        server.reply("snapshot", snapshot(::getpid(), 1, u("prompts")));
        ui::main_window::MainWindow window(pageWindowOptions());
        QPointer<PromptEditor> editor;
        showPromptsPage(window, editor);
        if (QTest::currentTestFailed())
            return;
        const int row = editor->picker()->findText(u("퇴원요약지"));
        QVERIFY(row >= 0);
        editor->picker()->setCurrentIndex(row);
        Q_EMIT editor->picker()->activated(row);
        editor->user_box()->moveCursor(QTextCursor::End);
        editor->user_box()->insertPlainText(u(" 추가 메모"));
        QVERIFY(editor->save_button()->isEnabled());
        QSignalSpy applied(&window, &ui::main_window::MainWindow::snapshot_applied);
        for (const char* page : {"home", "settings", "prompts", "voice", "prompts"}) {
            window.navigate(QString::fromLatin1(page));
            const qsizetype seen = applied.count();
            QVERIFY(spin([&] { return applied.count() >= seen + 2; }));
        }
        QVERIFY(editor);
        QCOMPARE(editor->user_text(), u("퇴원 요약 사용자 (테스트) 추가 메모"));
        QVERIFY(editor->save_button()->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!window.jobs_running(), kWait);
    }

    // The window child the tray starts opens the page and its editor loads
    // the store (which it creates on its first read).
    void mainWindowChildLoadsTheEditor()
    {
        QVERIFY(!writeStorageConfig().isEmpty());
        MainTestServer server;
        QProcess tray;
        tray.start(QStringLiteral("sleep"), {QStringLiteral("600")});
        QVERIFY(tray.waitForStarted());
        server.reply("snapshot", snapshot(tray.processId(), 1, u("prompts")));
        m_child.setProcessChannelMode(QProcess::ForwardedChannels);
        m_child.start(quillorbitExe(), {u("--internal-main-window"), u("--parent-pid"), QString::number(tray.processId())});
        QVERIFY(m_child.waitForStarted(kWait));
        const QString log = childLog();
        QVERIFY(spin([&] { return readFile(log).contains("Main UI page ready: prompts"); }));
        QVERIFY(spin([&] { return QFile::exists(m_home->baseDir() + u("/.prompt_profiles/profiles.sqlite3")); }));
        QVERIFY2(!readFile(log).contains("prompt editor action failed"), readFile(log).constData());
        tray.kill();
        tray.waitForFinished();
    }

    // The stand-alone window: a chord typed into the capture entry and "변경"
    // change exactly that line of config.yaml and print one reload marker.
    void settingsPromptWindowSavesTheCaptureHotkey()
    {
        const QByteArray config = "# 내 설정\nsave_history: true\nhotkey: \"ctrl+alt+shift+c\"\nmodel: x";
        writeFile(m_home->baseDir() + u("/config.yaml"), config);
        m_child.setProcessChannelMode(QProcess::SeparateChannels);
        m_child.start(quillorbitExe(), {u("--internal-help-dialog"), u("--hotkey"), u("ctrl+alt+shift+c"),
                                        u("--mode-key"), u("default")});
        QVERIFY(m_child.waitForStarted(kWait));
        QString id;
        int width = 0, height = 0;
        // Where "변경" sits: the same window built here at the child's size.
        QVERIFY(spin([&] {
            id = windowNamed(u("도움말 및 상태"));
            if (id.isEmpty())
                return false;
            const QRect client = clientGeometry(id);
            width = client.width();
            height = client.height();
            return width > 0 && height > 0;
        }));
        QVERIFY(width > 0 && height > 0);
        QPoint entryAt, saveAt;
        {
            SettingsPromptWindowOptions options;
            options.hotkey = u("ctrl+alt+shift+c");
            options.mode_key = u("default");
            SettingsPromptWindow twin(options);
            twin.resize(width, height);
            twin.show();
            QVERIFY(QTest::qWaitForWindowExposed(&twin));
            entryAt = twin.hotkey_entry()->mapTo(&twin, twin.hotkey_entry()->rect().center());
            saveAt = twin.hotkey_save_button()->mapTo(&twin, twin.hotkey_save_button()->rect().center());
        }
        // The click gives the entry the focus as the child reads it; the chord's
        // keys come after it in the same X event stream, and the entry takes a
        // chord in place of its whole text, selected or not: nothing to wait for.
        xdotool({u("mousemove"), u("--window"), id, QString::number(entryAt.x()), QString::number(entryAt.y()),
                 u("click"), u("1")});
        xdotool({u("key"), u("--clearmodifiers"), u("ctrl+alt+k")});
        xdotool({u("mousemove"), u("--window"), id, QString::number(saveAt.x()), QString::number(saveAt.y()),
                 u("click"), u("1")});
        QByteArray out;
        QVERIFY(spin([&] {
            out += m_child.readAllStandardOutput();
            return out.contains('\n');
        }));
        QTest::qWait(300); // a second line would have been written within this time
        out += m_child.readAllStandardOutput();
        QCOMPARE(out, QByteArray("__QUILLORBIT_RELOAD_CONFIG__\n"));
        // Only the hotkey line changed; no final line break is added to the last line.
        QCOMPARE(readFile(m_home->baseDir() + u("/config.yaml")),
                 QByteArray("# 내 설정\nsave_history: true\nhotkey: \"ctrl+alt+k\"\nmodel: x"));
        // Escape closes the information box (a window of the same title), then
        // the window; the process ends.
        const auto shown = [] {
            return xdotool({u("search"), u("--onlyvisible"), u("--name"), u("도움말 및 상태")})
                .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        };
        QVERIFY(spin([&] { return shown().size() == 2 && shown().contains(id); }));
        xdotool({u("key"), u("--window"), id, u("Escape")});
        QVERIFY(spin([&] { return shown() == QStringList{id}; }));
        xdotool({u("key"), u("--window"), id, u("Escape")});
        QVERIFY(m_child.waitForFinished(kWait));
        // Its log lines reach help_dialog.log only through the content-safe
        // formatter: with no storage folder, none says more than that.
        const QList<QByteArray> lines = readFile(m_home->baseDir() + u("/help_dialog.log")).trimmed().split('\n');
        QVERIFY(!lines.first().isEmpty());
        for (const QByteArray& line : lines)
            QVERIFY2(line.endsWith(QByteArray(" INFO ").append(qo::log::CONTENT_OMITTED)), line.constData());
    }
};

QTEST_MAIN(TestPromptEditorE2e)
#include "test_prompt_editor_e2e.moc"
