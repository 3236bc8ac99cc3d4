// The assistant the prompt editor opens in the real window child the tray
// starts, driven with xdotool on Xvfb against the loopback relay: a trial
// applied into the store, an earlier capture loaded as test material, the
// Auto's selected items across back and close, and a huge answer.

#include "prompt_editor_e2e_fixture.h"
#include "assistant_relay_replies.h"
#include "core/assistant/prompt_trace.h"
#include "client_geometry.h"
#include "main_test_server.h"
#include "settled_frame.h"
#include "window_manager.h"
#include "test_server_process.h"
#include "ui/assistant/assistant_window.h"
#include "ui/assistant/previous_work_dialog.h"
#include "core/assistant/previous_work_reader.h"
#include "ui/main_window/main_window.h"
#include "ui/main_window/settings_pages.h"
#include "ui/prompt_forms/auto_prompt_dialog.h"
#include "ui/prompt_forms/prompt_form_host.h"
#include "ui/prompts/prompt_editor.h"
#include "ui/toolkit/hub_buttons.h"
#include "ui/toolkit/slim_scrollbar.h"
#include "utils/app_identity.h"
#include "wait_deadline.h"

#include <QAbstractScrollArea>
#include <QComboBox>
#include <QLayout>
#include <QListView>
#include <QScrollBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QApplication>

using namespace qo;
using namespace qo::test;
using namespace qo::ui::prompts;
namespace relay = qo::test::assistant_relay;
using namespace qo::test::prompt_editor_e2e;

namespace {

void clickAt(const QString& id, const QPoint& at)
{
    xdotool({u("mousemove"), u("--window"), id, QString::number(at.x()), QString::number(at.y()), u("click"), u("1")});
}

// One earlier Auto capture (one photo) in the storage folder.
void storeAutoJob(const settings::Settings& stored)
{
    storeJob(stored, u("default"), u("Auto"), u("Auto 답변"), u("2026-05-02 09:00:00"), Qt::darkMagenta);
}

// The composition editor's host where only the window's layout is wanted.
struct NoFormHost : qo::ui::prompt_forms::PromptFormHost {
    void continue_purpose(const QString&, const QString&, const std::optional<QString>&) override {}
    void save_composition(const QStringList&) override {}
    void edit_composition(const QStringList&) override {}
    void save_custom_auto(const QString&, const Json&) override {}
};

// A twin assistant's opener with an item selection to go back to.
struct SelectionHost : qo::ui::assistant::AssistantHost {
    void apply(const QString&, const qo::assistant::PromptRevision&) override {}
    bool has_selection() const override { return true; }
};

// The names of the imported-photo copies in `folder`.
QStringList photoCopies(const QString& folder)
{
    return QDir(folder).entryList({u("quillorbit_previous_work_*"), u("quillorbit_prompt_clipboard_*")}, QDir::Files);
}

} // namespace

class TestPromptEditorAssistantE2e : public PromptEditorE2eFixture {
    Q_OBJECT

    // What the window child runs beside when it opens the assistant: the
    // loopback relay, the tray's `main` endpoint and a stand-in for the tray
    // process; all end with the test.
    struct AssistantSession {
        TestServerProcess ai;
        MainTestServer server;
        QProcess tray;
        QString assistant; // the assistant's X window id
        // How many generate requests the relay has had.
        int generated()
        {
            int n = 0;
            for (const auto& r : ai.requests(false))
                n += r.path == "/v1/ai/generate" ? 1 : 0;
            return n;
        }
        ~AssistantSession()
        {
            tray.kill();
            tray.waitForFinished();
            qunsetenv("QUILLORBIT_RELAY_ENDPOINT");
        }
    };

    // Points the window child at the session's relay and a storage folder,
    // and opens the assistant in it (see openAssistantInMainWindowChild).
    void openAssistant(AssistantSession& session)
    {
        QVERIFY(!writeStorageConfig().isEmpty());
        qputenv("QUILLORBIT_RELAY_ENDPOINT", session.ai.baseUrl().toUtf8());
        qputenv("QUILLORBIT_UPDATE_TOKEN", qo::test::assistant_relay::kToken.toUtf8());
        qputenv(qo::assistant::trace::TRACE_DIR_ENV, m_home->path(u("traces")).toUtf8());
        session.tray.start(QStringLiteral("sleep"), {QStringLiteral("600")});
        QVERIFY(session.tray.waitForStarted());
        session.server.reply("snapshot", snapshot(session.tray.processId(), 1, u("prompts")));
        openAssistantInMainWindowChild(session.tray.processId(), session.assistant);
    }

    // The assistant built in this process as the child has it, resized to
    // the child's window (the caller waits for the size to take).
    QPointer<ui::assistant::AssistantWindow> assistantTwin(const QSize& size) const
    {
        ui::assistant::AssistantOptions options;
        options.mode_id = u("document_discharge");
        options.base_dir = m_home->baseDir();
        QPointer<ui::assistant::AssistantWindow> twin = ui::assistant::open_prompt_assistant(nullptr, options);
        twin->setMinimumSize(100, 100);
        twin->resize(size);
        // Laid out at that size as the real window is (the step area's
        // arrangement follows its height), before anything is measured.
        QTest::qWaitFor([&] { return twin->size() == size; }, 60000);
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
            if (twin->layout())
                twin->layout()->activate();
        }
        return twin;
    }

    // Starts the window child the tray starts, on its "AI·프롬프트" page, with
    // `environment` as its own; the main window's X id.
    QString startMainWindowChild(qint64 trayPid, const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
    {
        m_child.setProcessEnvironment(environment);
        m_child.setProcessChannelMode(QProcess::ForwardedChannels);
        m_child.start(quillorbitExe(), {u("--internal-main-window"), u("--parent-pid"), QString::number(trayPid)});
        if (!m_child.waitForStarted(kWait))
            return {};
        const QString log = childLog();
        if (!spin([&] { return readFile(log).contains("Main UI page ready: prompts"); }))
            return {};
        QString main;
        spin([&] {
            main = xdotool({u("search"), u("--onlyvisible"), u("--pid"), QString::number(m_child.processId())})
                       .split(QLatin1Char('\n'))
                       .first();
            return !main.isEmpty() && clientGeometry(main).isValid();
        });
        return main;
    }

    // On the child's page the clinician picks the entry `entryName` (the
    // first, the Auto, when empty) and presses the editor's AI button.
    void pressPromptEdit(const QString& main, qint64 trayPid, const QString& entryName)
    {
        // Where the picker and the button sit: the same page built here at the child's size.
        QPoint pickerAt, editAt, scrollAt;
        int row = 0;
        {
            ui::main_window::MainWindowOptions options;
            options.parent_pid = trayPid;
            options.config_path = m_home->baseDir() + u("/config.yaml");
            ui::main_window::MainWindow twin(options);
            ui::main_window::mount_pages(twin);
            twin.resize(clientGeometry(main).size());
            twin.show();
            twin.navigate(u("prompts"));
            PromptEditor* editor = nullptr;
            QVERIFY(spin([&] { return (editor = twin.findChild<PromptEditor*>()) != nullptr; }));
            QVERIFY(spin([&] { return editor->picker()->count() > 0 && editor->isVisible(); }));
            QTRY_COMPARE_WITH_TIMEOUT(twin.size(), clientGeometry(main).size(), qo::test::kWaitDeadlineMs);
            // The editor sits below the page's first screen: scrolled to the end, as the child will be.
            for (QWidget* w = editor->parentWidget(); w; w = w->parentWidget())
                if (auto* area = qobject_cast<QAbstractScrollArea*>(w)) {
                    area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
                    // The child's page is scrolled with the wheel over its slim bar, which
                    // stays where it is: over the page a field passing under the pointer
                    // would stop the page's scrolling.
                    if (auto* bar = area->parentWidget()->findChild<ui::SlimScrollbar*>(QString(), Qt::FindDirectChildrenOnly))
                        scrollAt = bar->mapTo(&twin, bar->rect().center());
                }
            QVERIFY(!scrollAt.isNull());
            if (!entryName.isEmpty())
                row = editor->picker()->findText(entryName);
            pickerAt = editor->picker()->mapTo(&twin, editor->picker()->rect().center());
            editAt = editor->edit_button()->mapTo(&twin, editor->edit_button()->rect().center());
        }
        QVERIFY(row >= 0);
        xdotool({u("mousemove"), u("--window"), main, QString::number(scrollAt.x()), QString::number(scrollAt.y())});
        for (int i = 0; i < 40; ++i)
            xdotool({u("click"), u("5")});
        // Scrolled once the window's picture holds still.
        QVERIFY(test::waitForSettledFrame(main));
        if (row > 0) {
            // The picker's list is a window of its own (a pop-up of the child):
            // the keys go to it once it shows, and the page is clicked again
            // once it has gone.
            const auto childWindows = [&] {
                return xdotool({u("search"), u("--onlyvisible"), u("--pid"), QString::number(m_child.processId())})
                    .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            };
            const QStringList before = childWindows();
            QString list;
            clickAt(main, pickerAt);
            QVERIFY(spin([&] {
                for (const QString& window : childWindows())
                    if (!before.contains(window) && clientGeometry(window).height() > 40)
                        list = window;
                return !list.isEmpty();
            }));
            for (int i = 0; i < row; ++i)
                xdotool({u("key"), u("Down")});
            xdotool({u("key"), u("Return")});
            QVERIFY(spin([&] { return !childWindows().contains(list); }));
        }
        clickAt(main, editAt);
    }

    // Starts the window child the tray starts, on its "AI·프롬프트" page: the
    // clinician picks the discharge summary entry and "AI로 수정" opens the
    // assistant there. `assistant` is its X window id.
    void openAssistantInMainWindowChild(qint64 trayPid, QString& assistant)
    {
        const QString main = startMainWindowChild(trayPid);
        QVERIFY2(!main.isEmpty(), readFile(childLog()).constData());
        pressPromptEdit(main, trayPid, u("퇴원요약지"));
        if (QTest::currentTestFailed())
            return;
        const QString title = qo::identity::window_title(u("AI 프롬프트 도우미"));
        QVERIFY2(spin([&] { return !(assistant = windowNamed(u("^%1$").arg(title))).isEmpty(); }), readFile(childLog()).constData());
    }

    // The centre of `widget`, a descendant of `twin`, in twin coordinates.
    static QPoint centreIn(QWidget* twin, QWidget* widget)
    {
        return widget->mapTo(twin, widget->rect().center());
    }

    // The twin's push button whose text begins with `text`.
    static QPushButton* twinButton(QWidget* twin, const QString& text)
    {
        for (auto* b : twin->findChildren<QPushButton*>())
            if (b->text().startsWith(text) && b->isVisibleTo(twin))
                return b;
        return nullptr;
    }

    // Clicks "이전 작업 불러오기" at `at` of the assistant and loads the only
    // row of the picker it opens.
    void loadPreviousWorkVia(const QString& assistant, const QPoint& at, const QString& pickerTitle,
                             const settings::Settings& stored, const QString& mode, const QString& log)
    {
        clickAt(assistant, at);
        QString picker;
        QVERIFY2(spin([&] { return !(picker = windowNamed(u("^%1$").arg(pickerTitle))).isEmpty() && clientGeometry(picker).isValid(); }),
                 readFile(log).constData());
        loadTheOnlyPreviousWork(picker, stored, mode);
    }

    // In the child's previous-work picker: its only row, then "사진과 답변
    // 불러오기", where the same dialog over the same folder has them.
    void loadTheOnlyPreviousWork(const QString& picker, const settings::Settings& stored, const QString& mode)
    {
        QPoint rowAt, loadAt;
        {
            auto reader = std::make_shared<qo::assistant::PreviousWorkReader>(stored);
            std::vector<jobs::HistoryEntry> entries = reader->entries();
            QCOMPARE(entries.size(), size_t(1));
            ui::assistant::PreviousWorkDialog twin(nullptr, reader, entries, [](const auto&) { return true; }, mode);
            twin.setMinimumSize(100, 100);
            twin.resize(clientGeometry(picker).size());
            twin.show();
            QTRY_COMPARE_WITH_TIMEOUT(twin.size(), clientGeometry(picker).size(), qo::test::kWaitDeadlineMs);
            auto* list = twin.findChild<QListView*>(u("previousWorkList"));
            QCOMPARE(twin.row_count(), 1);
            rowAt = list->viewport()->mapTo(&twin, list->visualRect(list->model()->index(0, 0)).center());
            loadAt = centreIn(&twin, twin.findChild<QPushButton*>(u("previousWorkLoad")));
            twin.hide();
        }
        QVERIFY(test::waitForSettledFrame(picker));
        const QImage unselected = test::windowPicture(picker);
        clickAt(picker, rowAt);
        // The row shows its answer: the picture changes, then holds still.
        QVERIFY(spin([&] {
            const QImage now = test::windowPicture(picker);
            return !now.isNull() && now != unselected;
        }));
        QVERIFY(test::waitForSettledFrame(picker));
        clickAt(picker, loadAt);
    }

    // Every X window of the child titled `title`, shown or hidden.
    QStringList windowsTitled(const QString& title) const
    {
        return xdotool({u("search"), u("--all"), u("--pid"), QString::number(m_child.processId()), u("--name"), u("^%1$").arg(title)})
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

private Q_SLOTS:
    void init() { setUpHome(); }
    void cleanup() { tearDownHome(); }

    // The window child the tray starts: on its page the clinician picks an
    // entry and "AI로 수정" opens the assistant there; a request typed with
    // Ctrl+Enter runs against the loopback relay, and the trial applied
    // with the window's own button is in the store with a saved version.
    void mainWindowChildAppliesAnAssistantTrial()
    {
        AssistantSession session;
        openAssistant(session);
        if (QTest::currentTestFailed())
            return;
        const QString log = childLog();
        const QString title = qo::identity::window_title(u("AI 프롬프트 도우미"));

        Json analysis = relay::analysisReply();
        analysis["relevant_rules"] = Json::array({"퇴원 요약 사용자"});
        session.ai.script(relay::generated(analysis));
        session.ai.script(relay::generated(relay::revisionReply(u("퇴원 요약 사용자 (테스트)\nASSISTANT-APPLIED-RULE"),
                                                        "document_discharge")));
        session.ai.script(relay::generated(relay::verdict(100)));
        // The request box has the focus as the window opens.
        xdotool({u("windowactivate"), u("--sync"), session.assistant});
        xdotool({u("type"), u("--delay"), u("20"), u("Write dates as YYYY-MM-DD")});
        xdotool({u("key"), u("--clearmodifiers"), u("ctrl+Return")});
        QVERIFY2(spin([&] { return session.generated() == 3; }, 60000), readFile(log).constData());

        // "검토한 수정안 적용" where the same window puts it on its result page.
        QPoint applyAt;
        const QSize assistantSize = clientGeometry(session.assistant).size();
        {
            QPointer<ui::assistant::AssistantWindow> twin = assistantTwin(assistantSize);
            twin->show_page(1);
            QTRY_COMPARE_WITH_TIMEOUT(twin->size(), assistantSize, qo::test::kWaitDeadlineMs);
            applyAt = twin->apply_button()->mapTo(twin.data(), twin->apply_button()->rect().center());
            twin->close_window();
        }
        const QString effectiveUser = u("퇴원 요약 사용자 (테스트)\nASSISTANT-APPLIED-RULE");
        const auto applied = [&] {
            const Json entry = qo::prompts::PromptProfiles(m_home->baseDir()).snapshot()["effective"]["document_discharge"];
            return s(entry["user"]).trimmed() == effectiveUser;
        };
        // The run ends a moment after its last call; the button takes it then.
        QVERIFY2(spin([&] {
            const QStringList shown = xdotool({u("search"), u("--onlyvisible"), u("--name"), u("^%1$").arg(title)})
                                          .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            if (shown.isEmpty())
                return true;
            if (shown == QStringList{session.assistant}) {
                clickAt(session.assistant, applyAt);
            } else {
                // Its question and its notice share the window's title: Return answers "예" and "확인".
                for (const QString& id : shown)
                    if (id != session.assistant) {
                        xdotool({u("windowactivate"), u("--sync"), id});
                        xdotool({u("key"), u("Return")});
                    }
            }
            QTest::qWait(500); // pace of the retries: another process's windows
            return false;
        }, 60000), readFile(log).constData());
        QVERIFY(applied());
        QVERIFY(!versionReasons(m_home->baseDir()).isEmpty());
    }

    // In the same window child, the assistant's "이전 작업 불러오기" lists the
    // storage folder's earlier job; "사진과 답변 불러오기" takes its photo and
    // answer, and a run at the relay sends the record's PNG bytes.
    void mainWindowChildLoadsAPreviousCapture()
    {
        const QString records = writeStorageConfig();
        QVERIFY(!records.isEmpty());
        const settings::Settings stored = settings::parse(Json{{"specimen_dir", toStd(records)}, {"save_history", true}});
        const QString record = storeDischargeJob(stored);
        const QByteArray png = readFile(*jobs::resolve_record(stored, record) + u("/capture_p1.png"));
        QVERIFY(!png.isEmpty());
        AssistantSession session;
        openAssistant(session);
        if (QTest::currentTestFailed())
            return;
        const QString log = childLog();

        // Where "이전 작업 불러오기" and, with an answer in place, "현재 프롬프트로 다시 생성" sit.
        QPoint previousAt, generateAt;
        const QSize assistantSize = clientGeometry(session.assistant).size();
        {
            QPointer<ui::assistant::AssistantWindow> twin = assistantTwin(assistantSize);
            QTRY_COMPARE_WITH_TIMEOUT(twin->size(), assistantSize, qo::test::kWaitDeadlineMs);
            QPushButton* previous = nullptr;
            for (auto* b : twin->findChildren<QPushButton*>())
                if (b->text() == u("이전 작업 불러오기"))
                    previous = b;
            QVERIFY(previous);
            previousAt = previous->mapTo(twin.data(), previous->rect().center());
            twin->findChild<QPlainTextEdit*>(u("expectedOutput"))->setPlainText(u("퇴원 요약 (기존 답변)"));
            QPushButton* generate = nullptr;
            QTRY_VERIFY_WITH_TIMEOUT([&] {
                for (auto* b : twin->findChildren<QPushButton*>())
                    if (b->text() == u("현재 프롬프트로 다시 생성"))
                        generate = b;
                return generate != nullptr;
            }(), qo::test::kWaitDeadlineMs);
            QApplication::processEvents();
            generateAt = generate->mapTo(twin.data(), generate->rect().center());
            twin->close_window();
        }
        const QString pickerTitle = qo::identity::window_title(u("이전 작업 불러오기"));
        loadPreviousWorkVia(session.assistant, previousAt, pickerTitle, stored, u("document_discharge"), log);
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(spin([&] { return windowNamed(u("^%1$").arg(pickerTitle)).isEmpty(); }), readFile(log).constData());

        session.ai.script(relay::generated(std::string("퇴원 요약 (새 답변)")));
        clickAt(session.assistant, generateAt);
        QByteArray sent;
        QVERIFY2(spin([&] {
            for (const auto& r : session.ai.requests(true)) {
                if (r.path != "/v1/ai/generate")
                    continue;
                const Json body = r.json();
                for (const Json& part : body["payload"]["contents"][0]["parts"])
                    if (part.contains("inline_data"))
                        sent = QByteArray::fromBase64(QByteArray::fromStdString(part["inline_data"]["data"].get<std::string>()));
            }
            return !sent.isEmpty();
        }, 60000), readFile(log).constData());
        QCOMPARE(sent, png);
    }

    // The selected-items assistant in the window child, under a window
    // manager: back to the item selection and "선택 항목 AI 수정" again bring
    // back the same window with its imported photo; only closing it deletes
    // the photo's copy, and the composition editor comes back in front of
    // the main window with the focus. The copy a crashed run left in the
    // temporary folder is gone once the child started; a running process's
    // copy stays.
    void mainWindowChildKeepsTheModuleAssistantAcrossBack()
    {
        if (!WindowManager::available())
            QSKIP("openbox is not installed");
        WindowManager wm;
        QVERIFY(wm.managing());
        const QString records = writeStorageConfig();
        QVERIFY(!records.isEmpty());
        const settings::Settings stored = settings::parse(Json{{"specimen_dir", toStd(records)}, {"save_history", true}});
        storeAutoJob(stored);

        const QString tmp = m_home->path(u("tmp"));
        QVERIFY(QDir().mkpath(tmp));
        QProcess live;
        live.start(QStringLiteral("sleep"), {QStringLiteral("600")});
        QVERIFY(live.waitForStarted());
        QProcess ended;
        ended.start(QStringLiteral("sh"), {u("-c"), u("echo $$")});
        QVERIFY(ended.waitForFinished());
        const QString endedPid = QString::fromLatin1(ended.readAllStandardOutput()).trimmed();
        const QString leftover = tmp + u("/quillorbit_previous_work_%1_AbC123.png").arg(endedPid);
        const QString inUse = tmp + u("/quillorbit_prompt_clipboard_%1_AbC123.png").arg(live.processId());
        writeFile(leftover, "png");
        writeFile(inUse, "png");

        MainTestServer server;
        QProcess tray;
        tray.start(QStringLiteral("sleep"), {QStringLiteral("600")});
        QVERIFY(tray.waitForStarted());
        server.reply("snapshot", snapshot(tray.processId(), 1, u("prompts")));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u("TMPDIR"), tmp);
        const QString main = startMainWindowChild(tray.processId(), environment);
        QVERIFY2(!main.isEmpty(), readFile(childLog()).constData());
        const QString log = childLog();
        QVERIFY(!QFile::exists(leftover));
        QVERIFY(QFile::exists(inUse));

        // "구성 · AI 수정" on the Auto opens the composition editor.
        pressPromptEdit(main, tray.processId(), QString());
        if (QTest::currentTestFailed())
            return;
        const QString compositionTitle = qo::identity::window_title(u("Auto 구성 · AI 수정"));
        QString composition;
        QVERIFY2(spin([&] { return !(composition = windowNamed(u("^%1$").arg(compositionTitle))).isEmpty(); }),
                 readFile(log).constData());
        QPoint editAt;
        {
            NoFormHost host;
            qo::ui::prompt_forms::AutoPromptDialog twin(nullptr, officialPack()["default"], &host);
            twin.setMinimumSize(100, 100);
            twin.resize(clientGeometry(composition).size());
            twin.show();
            QTRY_COMPARE_WITH_TIMEOUT(twin.size(), clientGeometry(composition).size(), qo::test::kWaitDeadlineMs);
            editAt = centreIn(&twin, twin.edit_button());
        }
        QVERIFY(test::waitForSettledFrame(composition));
        clickAt(composition, editAt);
        const QString title = qo::identity::window_title(u("AI 프롬프트 도우미"));
        QString assistant;
        QVERIFY2(spin([&] { return !(assistant = windowNamed(u("^%1$").arg(title))).isEmpty() && clientGeometry(assistant).isValid(); }),
                 readFile(log).constData());

        // Its "이전 작업 불러오기" and "항목 선택으로 돌아가기", from the same window here.
        QPoint previousAt, backAt, closeAt;
        {
            ui::assistant::AssistantOptions options;
            options.mode_id = u("default");
            options.mode_name = u("선택 항목 AI 수정");
            options.prompt_context = officialPack()["default"];
            options.host = std::make_shared<SelectionHost>();
            options.base_dir = m_home->baseDir();
            QPointer<ui::assistant::AssistantWindow> twin = ui::assistant::open_prompt_assistant(nullptr, options);
            twin->setMinimumSize(100, 100);
            twin->resize(clientGeometry(assistant).size());
            QTRY_COMPARE_WITH_TIMEOUT(twin->size(), clientGeometry(assistant).size(), qo::test::kWaitDeadlineMs);
            QApplication::processEvents();
            previousAt = centreIn(twin, twinButton(twin, u("이전 작업 불러오기")));
            backAt = centreIn(twin, twinButton(twin, u("항목 선택으로 돌아가기")));
            closeAt = centreIn(twin, twinButton(twin, u("닫기")));
            twin->close_window();
        }
        QVERIFY(test::waitForSettledFrame(assistant));
        const QString pickerTitle = qo::identity::window_title(u("이전 작업 불러오기"));
        loadPreviousWorkVia(assistant, previousAt, pickerTitle, stored, u("default"), log);
        if (QTest::currentTestFailed())
            return;
        const QString copyPrefix = u("quillorbit_previous_work_%1_").arg(m_child.processId());
        QStringList copies;
        QVERIFY2(spin([&] {
            copies = photoCopies(tmp);
            copies.removeAll(QFileInfo(inUse).fileName());
            return copies.size() == 1;
        }), qPrintable(photoCopies(tmp).join(u' ')));
        QVERIFY2(copies.first().startsWith(copyPrefix), qPrintable(copies.first()));

        // Back to the item selection, and the same button again.
        QVERIFY(spin([&] { return windowNamed(u("^%1$").arg(pickerTitle)).isEmpty(); }));
        QVERIFY(test::waitForSettledFrame(assistant));
        clickAt(assistant, backAt);
        QVERIFY2(spin([&] { return windowNamed(u("^%1$").arg(title)).isEmpty() && !windowNamed(u("^%1$").arg(compositionTitle)).isEmpty(); }),
                 readFile(log).constData());
        QVERIFY(QFile::exists(tmp + u'/' + copies.first())); // the hidden window still shows it
        composition = windowNamed(u("^%1$").arg(compositionTitle));
        QVERIFY(test::waitForSettledFrame(composition));
        clickAt(composition, editAt);
        QString again;
        QVERIFY2(spin([&] { return !(again = windowNamed(u("^%1$").arg(title))).isEmpty(); }), readFile(log).constData());
        QCOMPARE(again, assistant);
        QCOMPARE(windowsTitled(title), QStringList{assistant});
        QVERIFY(QFile::exists(tmp + u'/' + copies.first()));

        // Closing forgets it, with its copy; the composition editor is in front, with the focus.
        QVERIFY(test::waitForSettledFrame(assistant));
        clickAt(assistant, closeAt);
        QVERIFY2(spin([&] { return windowsTitled(title).isEmpty(); }), readFile(log).constData());
        const qulonglong editorId = composition.toULongLong();
        const qulonglong mainId = main.toULongLong();
        const auto inFront = [&] {
            const QList<qulonglong> order = stackingOrder();
            return activeWindow() == editorId && order.indexOf(editorId) > order.indexOf(mainId);
        };
        QVERIFY2(spin(inFront), "the composition editor is not in front of the main window with the focus");
        // And it stays there once the windows hold still.
        QVERIFY(test::waitForSettledFrame(composition));
        QVERIFY(inFront());
        QVERIFY(spin([&] { return !QFile::exists(tmp + u'/' + copies.first()); }));
        QVERIFY(QFile::exists(inUse));
        tray.kill();
        tray.waitForFinished();
        live.kill();
        live.waitForFinished();
    }

    // A test output of 3,000,000 characters on one line, in the window
    // child: once it is shown, the window still takes keys: what is typed
    // into the feedback box shows there, and goes again with BackSpace.
    void mainWindowChildShowsAHugeAnswerAndKeepsAnswering()
    {
        AssistantSession session;
        openAssistant(session);
        if (QTest::currentTestFailed())
            return;
        const QString log = childLog();
        QString answer(3000000, u'x');
        for (qsizetype i = 5; i < answer.size(); i += 7)
            answer[i] = u'y';

        // Where the source, request and feedback boxes sit.
        QPoint sourceAt, requestAt, feedbackAt;
        QRect feedbackBox;
        const QSize size = clientGeometry(session.assistant).size();
        {
            QPointer<ui::assistant::AssistantWindow> twin = assistantTwin(size);
            QTRY_COMPARE_WITH_TIMEOUT(twin->size(), size, qo::test::kWaitDeadlineMs);
            QApplication::processEvents();
            sourceAt = centreIn(twin, twin->findChild<QPlainTextEdit*>(u("sourceText")));
            requestAt = centreIn(twin, twin->instruction());
            twin->show_page(1);
            twin->layout()->activate();
            QApplication::processEvents();
            auto* feedback = twin->findChild<QPlainTextEdit*>(u("feedback"));
            feedbackAt = centreIn(twin, feedback);
            feedbackBox = QRect(feedback->mapTo(twin, QPoint(0, 0)), feedback->size());
            twin->close_window();
        }
        session.ai.script(relay::generated(relay::analysisReply()));
        session.ai.script(relay::generated(answer.toStdString()));
        session.ai.script(relay::generated(relay::revisionReply(u("퇴원 요약 사용자 (테스트)\nHUGE-ANSWER-RULE"), "document_discharge")));
        session.ai.script(relay::generated(answer.toStdString()));
        session.ai.script(relay::generated(relay::verdict(100)));
        QVERIFY(test::waitForSettledFrame(session.assistant));
        clickAt(session.assistant, sourceAt);
        xdotool({u("type"), u("--delay"), u("20"), u("2024.01.02 Hb 13")});
        clickAt(session.assistant, requestAt);
        xdotool({u("type"), u("--delay"), u("20"), u("Write dates as YYYY-MM-DD")});
        xdotool({u("key"), u("--clearmodifiers"), u("ctrl+Return")});
        QVERIFY2(spin([&] { return session.generated() == 5; }, 120000), readFile(log).constData());

        // The dark pixels of the feedback box: its text, and at most a caret.
        const auto ink = [&] {
            const QImage now = test::windowPicture(session.assistant);
            if (now.isNull())
                return -1;
            int dark = 0;
            const QRect box = feedbackBox.intersected(now.rect());
            for (int y = box.top(); y <= box.bottom(); ++y)
                for (int x = box.left(); x <= box.right(); ++x)
                    dark += qGray(now.pixel(x, y)) < 110 ? 1 : 0;
            return dark;
        };
        // Six W's darken far more than a blinking caret could.
        constexpr int kTyped = 120;
        QVERIFY(test::waitForSettledFrame(session.assistant, kWait));
        int shown = -1;
        QVERIFY2(spin([&] { return (shown = ink()) >= 0 && shown < kTyped / 4; }),
                 qPrintable(u("the empty feedback box is not on screen: %1 dark pixels").arg(shown)));
        for (int round = 0; round < 3; ++round) {
            clickAt(session.assistant, feedbackAt);
            xdotool({u("type"), u("--delay"), u("20"), u("WWWWWW")});
            QVERIFY2(spin([&] { return (shown = ink()) >= kTyped; }),
                     qPrintable(u("typed text not shown: %1 dark pixels").arg(shown)));
            xdotool({u("key"), u("--clearmodifiers"), u("--repeat"), u("6"), u("BackSpace")});
            QVERIFY2(spin([&] { return (shown = ink()) >= 0 && shown < kTyped / 4; }),
                     qPrintable(u("erased text still shown: %1 dark pixels").arg(shown)));
        }
    }
};

QTEST_MAIN(TestPromptEditorAssistantE2e)
#include "test_prompt_editor_assistant_e2e.moc"
