// The settings pages against the real settings writer, a commented
// config.yaml, the scripted tray endpoint and a stand-in dictation window on
// the speech-settings channel.

#include "core/cleanup/app_cleanup.h"
#include "core/hub/hub_ipc.h"
#include "json_testing.h"
#include "main_test_server.h"
#include "temp_home.h"
#include "ui/settings/page_host.h"
#include "ui/settings/prompts_page.h"
#include "ui/settings/settings_page.h"
#include "ui/settings/voice_page.h"
#include "ui/toolkit/hub_theme.h"
#include "utils/settings.h"

#include <QCheckBox>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QtTest>

#include <memory>

using namespace qo;
using namespace qo::ui::settings;
using qo::test::readFile;
using qo::test::writeFile;

namespace {

QString u(const char* text) { return QString::fromUtf8(text); }

const QByteArray kConfig = "# Quillorbit settings, edited by hand\n"
                           "hotkey: \"ctrl+alt+shift+c\"   # capture\n"
                           "multi_toggle: ctrl+alt+shift+x\n"
                           "\n"
                           "# storage\n"
                           "save_history: true\n"
                           "api:\n"
                           "  model: \"gemini-3.7-flash\"  # chosen in the main window\n"
                           "  timeout_seconds: 120\n";

// The lines of `after` that differ from `before`, pairwise (same line count expected).
QStringList changedLines(const QByteArray& before, const QByteArray& after)
{
    const QList<QByteArray> a = before.split('\n');
    const QList<QByteArray> b = after.split('\n');
    QStringList out;
    // value(i) gives an empty array past the end, so files of different length can be compared. If
    // one line is appended to kConfig, index 9 holds "" before and the new line after, and that
    // line is reported. A line that was removed from the end would show up as an empty string.
    for (int i = 0; i < std::max(a.size(), b.size()); ++i)
        if (a.value(i) != b.value(i))
            out << QString::fromUtf8(b.value(i));
    return out;
}

// The surroundings a settings page needs: home, config file, tray and host. Tests declare it
// before the page under test, so the page is destroyed first and its host and body widget outlive
// it. The member order matters too: body and host both use `window`, so it has to come before
// them.
struct Page {
    qo::test::TempHome home;
    // Held by pointer so that a test can drop the tray halfway through and see how a page copes
    // without it.
    std::unique_ptr<qo::test::MainTestServer> tray = std::make_unique<qo::test::MainTestServer>();
    QWidget window;
    // Owned by `window` through the Qt parent link, so it needs no delete of its own.
    QWidget* body = new QWidget(&window);
    StandaloneHost host{&window};
    // Writes the file and resets the settings state before a page can read them, and scripts a
    // successful reload. Tests that need another tray reply add it after construction.
    Page(const QByteArray& config = kConfig)
    {
        writeFile(home.baseDir() + "/config.yaml", config);
        qo::settings::reset_last_good_config();
        tray->reply("reload", Json{{"ok", true}});
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(body);
    }
    QByteArray config() const { return readFile(home.baseDir() + "/config.yaml"); }
};

// Imitates a user leaving the field. setText alone does not emit editingFinished, so without the
// second line the page would not be told that the edit is complete and would not normalise the
// text.
void type(QLineEdit* entry, const QString& text)
{
    entry->setText(text);
    Q_EMIT entry->editingFinished();
}

// Exact text match regardless of visibility, null when there is none.
QLabel* findLabel(QWidget* root, const QString& text)
{
    for (QLabel* l : root->findChildren<QLabel*>())
        if (l->text() == text)
            return l;
    return nullptr;
}

} // namespace

// Most tests follow one path: build a Page, put the real page object on its host and body, act on
// the controls, then call wait_idle before looking at the results. The results are checked in
// three places: the note shown to the user, the bytes of config.yaml and the requests that reached
// the tray. Checking the file and the tray together shows that a refused save leaves no trace in
// either.
class TestSettingsPages : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void shortcutSaveChangesOnlyTheChangedLines();
    void dictationShortcutIsWrittenOnlyWhenChanged();
    void refusedShortcutsWriteNothing_data();
    void refusedShortcutsWriteNothing();
    void brokenConfigIsNeverReportedSaved_data();
    void brokenConfigIsNeverReportedSaved();
    void unchangedShortcutsOnAFileWithoutThem_data();
    void unchangedShortcutsOnAFileWithoutThem();
    void editsElsewhereReachOnlyUneditedFields();
    void notifications_data();
    void notifications();
    void cleanupCardShowsTheLauncherOutcome();
    void modelChoiceWritesTheApiLine();
    void unknownModelOrAbsentTray();
    void voicePageLockedThenUnlocked();
    void voicePageKeepsThePanelOnABusyChannel();
    void bindingChangeRemountsAtTheSameScroll();
};

void TestSettingsPages::shortcutSaveChangesOnlyTheChangedLines()
{
    Page p;
    SettingsPage page(p.host, p.body);
    QVERIFY(page.shortcut_panel()->isHidden());
    page.toggle_shortcuts();
    QVERIFY(!page.shortcut_panel()->isHidden());
    QCOMPARE(page.toggle_button()->text(), u("단축키 설정 · 5개 단축키  접기"));
    QCOMPARE(page.hotkey_entry("hotkey")->text(), "Ctrl + Alt + Shift + C");
    // kConfig has no speech_hotkey, so this is the default shown for a key the file does not set.
    QCOMPARE(page.hotkey_entry("speech_hotkey")->text(), "Ctrl + Alt + Shift + V");

    // Modifiers in another order and lower case come back in the editable form.
    type(page.hotkey_entry("hotkey"), "alt+ctrl+shift+k");
    QCOMPARE(page.hotkey_entry("hotkey")->text(), "Ctrl + Alt + Shift + K");
    type(page.hotkey_entry("document_hotkey"), "ctrl+alt+shift+F9");
    // Taken after typing but before saving, so the comparison covers just what save_hotkeys does.
    const QByteArray before = p.config();
    page.save_hotkeys();
    // The save finishes in the background. The note, the file and the tray's request list are
    // settled once the host is idle.
    QVERIFY(p.host.wait_idle());
    QCOMPARE(page.hotkey_note()->text(), u("단축키를 저장했습니다."));
    const QByteArray after = p.config();
    QCOMPARE(changedLines(before, after),
             QStringList({"hotkey: \"ctrl+alt+shift+k\"", "document_hotkey: \"ctrl+alt+shift+f9\""}));
    // Shortcuts shown from defaults and left alone must not be written, or saving one key would
    // pin the others to today's defaults.
    QVERIFY(!after.contains("speech_hotkey"));
    QVERIFY(!after.contains("history_hotkey"));
    QVERIFY(after.startsWith("# Quillorbit settings, edited by hand\n"));
    // Two changed keys still cause a single reload.
    QCOMPARE(p.tray->requests("reload").size(), 1);
    QCOMPARE(page.hotkey_entry("document_hotkey")->text(), "Ctrl + Alt + Shift + F9");
}

void TestSettingsPages::dictationShortcutIsWrittenOnlyWhenChanged()
{
    Page p;
    SettingsPage page(p.host, p.body);
    page.save_hotkeys(); // nothing changed: nothing written, nothing reloaded
    QVERIFY(p.host.wait_idle());
    QCOMPARE(p.config(), kConfig);
    QCOMPARE(p.tray->requests("reload").size(), 0);

    // Once its value differs from the default shown, the key is written even though the file did
    // not have it.
    type(page.hotkey_entry("speech_hotkey"), "ctrl+alt+shift+m");
    page.save_hotkeys();
    QVERIFY(p.host.wait_idle());
    QVERIFY(p.config().contains("speech_hotkey: \"ctrl+alt+shift+m\"\n"));
    QCOMPARE(p.tray->requests("reload").size(), 1);
}

void TestSettingsPages::refusedShortcutsWriteNothing_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("message");
    // The message names both functions, first the one being edited and then the one that already
    // holds the combination.
    QTest::newRow("same as capture") << "multi_toggle" << "ctrl+alt+shift+c" << u("다른 기능과 같은 단축키는 사용할 수 없습니다. (캡처 · 다중 캡처)");
    // The file does not set the dictation shortcut, so this row shows that clashes with a default
    // are caught as well. It is also typed in the display form, spaces and capitals included.
    QTest::newRow("same as dictation") << "history_hotkey" << "Ctrl + Alt + Shift + V"
                                       << u("다른 기능과 같은 단축키는 사용할 수 없습니다. (작업 기록 열기 · 음성 받아쓰기)");
    // ctrl+alt+shift+f1 is taken because the test body appends a streamdeck_hotkeys section that
    // uses it.
    QTest::newRow("stream deck alias") << "hotkey" << "ctrl+alt+shift+f1" << u("Stream Deck 단축키와 겹칩니다. 다른 조합을 선택하세요.");
    // Modifiers without a key are answered with an example of the expected form.
    QTest::newRow("no key") << "hotkey" << "ctrl+alt" << u("예: Ctrl + Alt + Shift + V");
}

void TestSettingsPages::refusedShortcutsWriteNothing()
{
    QFETCH(QString, key);
    QFETCH(QString, typed);
    QFETCH(QString, message);
    // The Stream Deck section is added for all rows, so the other refusals are checked with it
    // present too.
    Page p(kConfig + "streamdeck_hotkeys:\n  capture: ctrl+alt+shift+f1\n");
    const QByteArray before = p.config();
    SettingsPage page(p.host, p.body);
    type(page.hotkey_entry(key), typed);
    page.save_hotkeys();
    QVERIFY(p.host.wait_idle());
    QCOMPARE(page.hotkey_note()->text(), message);
    // A refusal reads as an error, not as the grey hint it replaces.
    QCOMPARE(page.hotkey_note()->property("qoColour").toString(), QString::fromLatin1(ui::hub::ERROR));
    QCOMPARE(p.config(), before);
    QCOMPARE(p.tray->requests("reload").size(), 0);
}

// A config.yaml broken by hand: no control says it saved, each says which
// line of the file to mend, and the file stays as the user left it.
void TestSettingsPages::brokenConfigIsNeverReportedSaved_data()
{
    QTest::addColumn<QString>("control");
    // Saving without an edit has nothing to write, yet it must still report the broken line, since
    // a success message would hide it.
    QTest::newRow("hotkeys unchanged") << "hotkeys unchanged";
    QTest::newRow("hotkey changed") << "hotkey changed";
    QTest::newRow("model choice") << "model";
}

void TestSettingsPages::brokenConfigIsNeverReportedSaved()
{
    QFETCH(QString, control);
    const QByteArray broken = kConfig + "hotkey: [x\n";
    Page p(broken);
    const QString told = u("config.yaml 파일의 10번째 줄을 읽을 수 없어 저장하지 않았습니다: 괄호 [ ] 또는 { }의 짝이 맞지 "
                           "않습니다. 메모장 등으로 그 줄을 고쳐 저장한 뒤 다시 시도하세요.");
    QString shown;
    // The model choice lives on another page and has its own note, so this branch builds a
    // PromptsPage. Both branches leave their message in `shown` for the shared checks below.
    if (control == QLatin1String("model")) {
        PromptsPage page(p.host, p.body);
        page.model_card()->choose("gemini-3.8-flash");
        QVERIFY(p.host.wait_idle());
        shown = page.model_card()->note()->text();
    } else {
        SettingsPage page(p.host, p.body);
        if (control == QLatin1String("hotkey changed"))
            type(page.hotkey_entry("hotkey"), "ctrl+alt+shift+k");
        page.save_hotkeys();
        QVERIFY(p.host.wait_idle());
        shown = page.hotkey_note()->text();
        QCOMPARE(page.hotkey_note()->property("qoColour").toString(), QString::fromLatin1(ui::hub::ERROR));
    }
    // Checked with contains because a control may put its own words around the shared message, as
    // the model card does when a save fails.
    QVERIFY2(shown.contains(told), qPrintable(shown));
    // The two success phrases do not occur in the refusal itself, which says "저장하지 않았습니다", so
    // finding either one means a save was claimed.
    QVERIFY2(!shown.contains(u("저장했습니다")) && !shown.contains(u("저장되었습니다")), qPrintable(shown));
    QCOMPARE(p.config(), broken);
    QCOMPARE(p.tray->requests("reload").size(), 0);
}

// A config.yaml that reads without a fault yet holds none of the shown
// shortcuts: "save" with nothing changed writes nothing, never says it saved
// and never calls the shown keys the defaults (a file emptied while the page
// shows this run's keys).
void TestSettingsPages::unchangedShortcutsOnAFileWithoutThem_data()
{
    QTest::addColumn<QByteArray>("config"); // "@link": a link whose target is gone; "@emptied": emptied once shown
    QTest::addColumn<QString>("told");
    QTest::newRow("0 bytes") << QByteArray("") << u("config.yaml 파일이 비어 있어 저장하지 않았습니다.");
    QTest::newRow("blank lines and comments") << QByteArray("\n# 비움\n  \n") << u("config.yaml 파일이 비어 있어 저장하지 않았습니다.");
    QTest::newRow("a link to nothing") << QByteArray("@link")
                                       << u("config.yaml 링크가 가리키는 파일(<home>/share/config.yaml)이 없어 저장하지 않았습니다.");
    QTest::newRow("emptied while shown") << QByteArray("@emptied") << u("config.yaml 파일이 비어 있어 저장하지 않았습니다.");
}

void TestSettingsPages::unchangedShortcutsOnAFileWithoutThem()
{
    QFETCH(QByteArray, config);
    QFETCH(QString, told);
    const bool emptied = config == "@emptied";
    // Turns the markers into a starting file. "@emptied" starts with a real shortcut so the page
    // has something to show, and "@link" starts as an empty file that is replaced just below.
    Page p(emptied ? QByteArray("hotkey: ctrl+alt+shift+z\n") : config == "@link" ? QByteArray() : config);
    const QString path = p.home.baseDir() + "/config.yaml";
    if (config == "@link") {
        // QFile::link fails if the name is already taken, so the file written by Page has to go
        // first. The target is not created, which leaves a dangling link.
        QVERIFY(QFile::remove(path));
        QVERIFY(QFile::link(p.home.root() + "/share/config.yaml", path));
    }
    // The link was put in place after Page had done its own reset, so the state is reset again
    // before the settings page reads the file.
    if (!emptied)
        qo::settings::reset_last_good_config();
    SettingsPage page(p.host, p.body);
    if (emptied) {
        // Proves that the page really loaded the Z shortcut. Without this, emptying the file next
        // would test the same thing as the "0 bytes" row.
        QVERIFY2(page.hotkey_entry("hotkey")->text().endsWith(u("Z")), qPrintable(page.hotkey_entry("hotkey")->text()));
        writeFile(path, "");
        // From here on the expected content is the empty file, not the marker, for the comparison
        // at the end.
        config = "";
    }
    page.save_hotkeys();
    QVERIFY(p.host.wait_idle());
    const QString shown = page.hotkey_note()->text();
    // The temporary home's path is known only at run time, so the row carries "<home>" and it is
    // filled in here. Rows without the placeholder are unchanged by the replace.
    QVERIFY2(shown.startsWith(told.replace("<home>", p.home.root())), qPrintable(shown));
    QVERIFY2(shown.endsWith(u(" 파일: ") + path), qPrintable(shown));
    QVERIFY2(!shown.contains(u("저장했습니다")), qPrintable(shown));
    QVERIFY2(!shown.contains(u("기본값")), qPrintable(shown));
    // The sentence about the shown shortcuts not being in the file belongs to the empty-file
    // message. The dangling link has a message of its own, so it is left out of this check.
    if (!QFileInfo(path).isSymLink())
        QVERIFY2(shown.contains(u("지금 보이는 단축키는 파일에 적혀 있지 않습니다")), qPrintable(shown));
    QCOMPARE(page.hotkey_note()->property("qoColour").toString(), QString::fromLatin1(ui::hub::ERROR));
    // exists() follows the link and isSymLink() does not. Together they show that the link is
    // still there and that the save did not create its target.
    if (config == "@link")
        QVERIFY(!QFileInfo(path).exists() && QFileInfo(path).isSymLink());
    else
        QCOMPARE(p.config(), config);
    QCOMPARE(p.tray->requests("reload").size(), 0);
}

void TestSettingsPages::editsElsewhereReachOnlyUneditedFields()
{
    Page p;
    SettingsPage page(p.host, p.body);
    type(page.hotkey_entry("multi_toggle"), "ctrl+alt+shift+q"); // the user's unsaved edit
    // Simulates another program's save: both shortcuts change on disk and a notification switch is
    // added, while the page still holds an unsaved multi_toggle edit.
    QByteArray edited = kConfig;
    edited.replace("hotkey: \"ctrl+alt+shift+c\"", "hotkey: \"ctrl+alt+shift+z\"");
    edited.replace("multi_toggle: ctrl+alt+shift+x", "multi_toggle: ctrl+alt+shift+y");
    edited.append("show_notification: false\n");
    writeFile(p.home.baseDir() + "/config.yaml", edited);
    p.host.refresh_preferences();
    // The untouched field follows the file to Z. The edited one keeps the user's Q instead of
    // taking the file's Y, so a refresh does not throw away typing in progress.
    QCOMPARE(page.hotkey_entry("hotkey")->text(), "Ctrl + Alt + Shift + Z");
    QCOMPARE(page.hotkey_entry("multi_toggle")->text(), "Ctrl + Alt + Shift + Q");
    QVERIFY(!page.notification_box("show_notification")->isChecked());
}

void TestSettingsPages::notifications_data()
{
    QTest::addColumn<Json>("answer");
    QTest::addColumn<QString>("note");
    const QString busy = u("진행 중인 캡처·문서·저장 작업을 마친 뒤 변경하세요.");
    QTest::newRow("refused during a multi-capture") << Json{{"ok", false}, {"error", busy.toStdString()}} << busy;
    // Without an "error" text in the reply, the page falls back to a fixed sentence of its own.
    QTest::newRow("refused without a reason") << Json{{"ok", false}} << u("설정을 변경하지 못했습니다.");
    QTest::newRow("saved") << Json{{"ok", true}} << u("알림 설정을 저장했습니다.");
}

void TestSettingsPages::notifications()
{
    QFETCH(Json, answer);
    QFETCH(QString, note);
    Page p;
    // Scripted before the save, because the answer decides which note appears.
    p.tray->reply("storage", answer);
    SettingsPage page(p.host, p.body);
    QVERIFY(page.notification_box("show_notification")->isChecked());   // on when not set
    QVERIFY(!page.notification_box("remote_clipboard_sync")->isChecked()); // off when not set
    page.notification_box("remote_clipboard_sync")->setChecked(true);
    page.save_notifications();
    QVERIFY(p.host.wait_idle());
    QCOMPARE(page.notification_note()->text(), note);
    const QList<Json> sent = p.tray->requests("storage");
    QCOMPARE(sent.size(), 1);
    // Both switches are sent, including show_notification, which was not touched and is on by
    // default. The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    QCOMPARE(sent[0]["changes"], (Json{{"show_notification", true}, {"remote_clipboard_sync", true}}));
    // The switches keep the user's choice either way; this window writes nothing itself.
    QVERIFY(page.notification_box("remote_clipboard_sync")->isChecked());
    // The change travels through the tray's "storage" request, so the file stays the same even in
    // the "saved" row, where the scripted tray writes nothing.
    QCOMPARE(p.config(), kConfig);
}

void TestSettingsPages::cleanupCardShowsTheLauncherOutcome()
{
    Page p;
    SettingsPage page(p.host, p.body);
    // The launcher is replaced so that no real program is started. A CleanupError thrown from it
    // must end up as the text of the note and not escape to the caller.
    page.set_cleanup_launcher([] { throw qo::cleanup::CleanupError(u(qo::cleanup::MSG_NOT_INSTALLED)); });
    page.start_cleanup();
    QVERIFY(p.host.wait_idle());
    QCOMPARE(page.cleanup_note()->text(), u("설치한 Quillorbit에서 사용할 수 있습니다."));
    int started = 0;
    page.set_cleanup_launcher([&] { ++started; });
    page.start_cleanup();
    // The counter is captured by reference and read only after the host is idle, when the launcher
    // has finished.
    QVERIFY(p.host.wait_idle());
    QCOMPARE(started, 1);
    QCOMPARE(page.cleanup_note()->text(), u("별도의 데이터 검토 창을 열었습니다."));
}

void TestSettingsPages::modelChoiceWritesTheApiLine()
{
    Page p;
    PromptsPage page(p.host, p.body);
    ModelCard* card = page.model_card();
    QCOMPARE(card->applied(), "gemini-3.7-flash");
    QCOMPARE(card->model_button("gemini-3.7-flash")->text(), u("Gemini 3.7 Flash · 적용 중"));
    card->choose("gemini-3.7-flash"); // already applied: nothing
    QVERIFY(!card->saving());
    card->choose("hospital/qwen3.8-27b");
    // Checked before wait_idle on purpose: the saving text and the disabled buttons must appear as
    // soon as choose returns, while the save is still running.
    QCOMPARE(card->model_button("hospital/qwen3.8-27b")->text(), u("Qwen 3.8 · 저장 중…"));
    QVERIFY(!card->model_button("gemini-3.8-flash")->isEnabled());
    card->choose("gemini-3.8-flash"); // ignored while the save runs
    QVERIFY(p.host.wait_idle());
    // The second choice was dropped, not queued: after the wait the first one is applied, and the
    // tray saw a single reload.
    QCOMPARE(card->applied(), "hospital/qwen3.8-27b");
    QCOMPARE(card->note()->text(), u("Qwen 3.8로 저장되었습니다. 다음 작업부터 적용됩니다."));
    // Only the model line differs. Its trailing comment is gone, but the indentation is kept, so
    // the line still belongs to "api:".
    QCOMPARE(changedLines(kConfig, p.config()), QStringList({"  model: \"hospital/qwen3.8-27b\""}));
    QCOMPARE(p.tray->requests("reload").size(), 1);
    QCOMPARE(card->model_button("hospital/qwen3.8-27b")->text(), u("Qwen 3.8 · 적용 중"));

    // Another process changes the model: the card follows at the next refresh.
    QByteArray other = p.config();
    other.replace("hospital/qwen3.8-27b", "gemini-3.8-flash");
    writeFile(p.home.baseDir() + "/config.yaml", other);
    // The file was changed behind the card's back, so the card learns of it through this call. Its
    // note returns to the plain "current model" text instead of repeating the last save message.
    p.host.refresh_preferences();
    QCOMPARE(card->applied(), "gemini-3.8-flash");
    QCOMPARE(card->note()->text(), u("현재 적용 모델: Gemini 3.8 Flash"));
}

void TestSettingsPages::unknownModelOrAbsentTray()
{
    Page p;
    PromptsPage page(p.host, p.body);
    ModelCard* card = page.model_card();
    // An id that is not supported is refused before anything is written: the card stays on the old
    // model, the note carries the reason, and the tray is not asked to reload.
    card->choose("bogus/model");
    QVERIFY(p.host.wait_idle());
    QCOMPARE(card->applied(), "gemini-3.7-flash");
    QCOMPARE(card->note()->text(),
             u("저장하지 못했습니다. 현재 모델: Gemini 3.7 Flash\n다시 선택해 주세요. Unsupported model"));
    QCOMPARE(p.config(), kConfig);
    QCOMPARE(p.tray->requests("reload").size(), 0);

    p.tray.reset(); // the tray is gone: the choice is still saved
    card->choose("gemini-3.8-flash");
    QVERIFY(p.host.wait_idle());
    QCOMPARE(card->applied(), "gemini-3.8-flash");
    // The file is the part that counts. A failed reload adds a second line to the success note but
    // does not turn the save into a failure.
    QCOMPARE(card->note()->text(),
             u("Gemini 3.8 Flash로 저장되었습니다. 다음 작업부터 적용됩니다.\n트레이 표시를 새로고침하지 못했습니다."));
    QVERIFY(p.config().contains("  model: \"gemini-3.8-flash\""));
}

void TestSettingsPages::voicePageLockedThenUnlocked()
{
    Page p;
    const Json prefs{{"hotkey", "ctrl+alt+shift+v"}, {"language", "ko"}};
    // Plays the dictation window on the speech-settings channel. It answers "state" and throws for
    // other commands, so an unexpected request shows up as an error instead of passing unnoticed.
    auto channel = std::make_unique<hub_ipc::PipeServer>(
        [prefs](const Json& request) {
            if (request.value("command", "") != "state")
                throw InvalidValueError("unknown");
            return Json{{"ok", true}, {"running", true}, {"locked", true}, {"preferences", prefs}};
        },
        QStringLiteral("speech-settings"));
    channel->start();
    // Records whether the dictation window held results each time the page builds its panel, which
    // gives both the number of builds and their order.
    std::vector<bool> builtLocked;
    VoicePage page(p.host, p.body, [&](QWidget*, VoiceOwner& owner, std::function<Json()>, std::function<void()>) {
        builtLocked.push_back(owner.has_results());
    });
    // Read before waiting, so this is the text shown while the first state request is still under
    // way.
    QCOMPARE(page.note()->text(), u("음성 창의 현재 상태를 확인하고 있습니다."));
    QVERIFY(p.host.wait_idle());
    QCOMPARE(page.note()->text(), u("음성 창에 결과가 있어 전사 옵션이 잠겨 있습니다."));
    QVERIFY(page.owner()->locked);
    // "ko" comes from the channel's reply, as kConfig sets no language.
    QCOMPARE(page.owner()->preferences.language, QStringLiteral("ko"));

    channel->stop(); // the dictation window closed: options come from the stored file
    // With nobody answering on the channel, a second load must unlock the options instead of
    // reporting an error.
    page.load();
    QVERIFY(p.host.wait_idle());
    QCOMPARE(page.note()->text(), u("현재 음성 설정입니다. 녹음은 음성 받아쓰기 창에서 시작하세요."));
    QVERIFY(!page.owner()->locked);
    // One build per load, first locked and then unlocked: the change of state rebuilt the panel.
    QCOMPARE(builtLocked, (std::vector<bool>{true, false}));
    page.owner()->open_shortcuts();
    // The voice page does not edit shortcuts itself. It asks the host to go to the settings page,
    // and the standalone host records that request.
    QCOMPARE(p.host.navigations(), QStringList({"settings"}));
}

void TestSettingsPages::voicePageKeepsThePanelOnABusyChannel()
{
    Page p;
    // Atomic because the handler may read it on a different thread from the test that sets it.
    // Declared before the channel so it outlives the handler that refers to it.
    std::atomic<bool> stall{false};
    auto channel = std::make_unique<hub_ipc::PipeServer>(
        [&stall](const Json&) {
            if (stall)
                QThread::msleep(3000); // the stand-in dictation process stalls, the delay under test
            return Json{{"ok", true}, {"running", true}, {"locked", false}, {"preferences", Json::object()}};
        },
        QStringLiteral("speech-settings"));
    channel->start();
    VoicePage page(p.host, p.body, [](QWidget* holder, VoiceOwner&, std::function<Json()>, std::function<void()>) {
        new QLabel(QStringLiteral("panel"), holder);
    });
    QVERIFY(p.host.wait_idle());
    QCOMPARE(page.builds(), 1);
    stall = true;
    page.load();
    // The wait is longer than the 3000 ms stall, so the load has time to give up and report before
    // the checks run.
    QVERIFY(p.host.wait_idle(10000));
    QCOMPARE(page.note()->text(), u("음성 창 상태를 확인하지 못했습니다. 다시 시도해 주세요."));
    // Still one build: a channel that is there but slow is unlike a closed one. The page reports
    // the trouble and keeps the panel it has, where the closed channel in the test above led to a
    // rebuild from the stored file.
    QCOMPARE(page.builds(), 1);
    QVERIFY(findLabel(page.holder(), "panel")); // the previous panel stays
    channel->stop();
}

namespace {

// A tall stand-in editor whose load state the test sets and whose refreshes it counts.
class TallEditor : public EmbeddedEditor {
public:
    // `loaded` and `refreshes` are held as references to the test's own variables, so the test can
    // change the state of an editor that is already mounted. Those variables must outlive the
    // editor.
    TallEditor(QWidget* frame, const bool& loaded, int& refreshes)
        : m_widget(new QWidget(frame)), m_loaded(loaded), m_refreshes(refreshes)
    {
        // Much taller than the 400-pixel scroll area of the test, so there is a long range to
        // scroll through.
        m_widget->setMinimumHeight(3000);
    }
    QWidget* widget() const override { return m_widget; }
    bool loaded() const override { return m_loaded; }
    void refresh_embedded_prompt() override { ++m_refreshes; }
    void reload_unedited_prompt() override {}

private:
    // Owned by the frame it was created in, not by this object, so the destructor does not delete
    // it.
    QWidget* const m_widget;
    const bool& m_loaded;
    int& m_refreshes;
};

// Mounts TallEditors under the account binding the test sets.
class TallEditorHost : public PromptsPageHost {
public:
    // Keeps references, not copies: when the test assigns a new identity, the next identity() call
    // returns it without the host being told.
    TallEditorHost(const Json& identity, const bool& loaded, int& refreshes)
        : m_identity(identity), m_loaded(loaded), m_refreshes(refreshes)
    {
    }
    // Each mount gets a fresh editor, but they share one refresh counter, so the count runs on
    // across mounts.
    std::unique_ptr<EmbeddedEditor> build_editor(QWidget* frame, const qo::settings::Settings&, const QString&) override
    {
        return std::make_unique<TallEditor>(frame, m_loaded, m_refreshes);
    }
    // The test does not open the management window, so no widget is provided.
    QWidget* open_management(QWidget*, const qo::settings::Settings&, const QString&, std::function<void()>) override
    {
        return nullptr;
    }
    Json identity() override { return m_identity; }

private:
    const Json& m_identity;
    const bool& m_loaded;
    int& m_refreshes;
};

} // namespace

void TestSettingsPages::bindingChangeRemountsAtTheSameScroll()
{
    Page p;
    QScrollArea area;
    // Created without a parent because setWidget hands it over to the scroll area, which then
    // deletes it.
    auto* body = new QWidget();
    area.setWidget(body);
    area.setWidgetResizable(true);
    area.resize(600, 400);
    // Tells the host which scroll area belongs to the prompts page, so its position can be kept
    // when the editor is mounted again.
    p.host.set_page_scroll("prompts", &area);
    Json identity = Json{{"user_id", "u1"}};
    int refreshes = 0;
    bool loaded = false;
    PromptsPage page(p.host, body, std::make_unique<TallEditorHost>(identity, loaded, refreshes));
    area.show();
    // Lets the layout run. Until then the scroll bar has no real range and the maximum read below
    // would mean nothing.
    QCoreApplication::processEvents();
    QCOMPARE(page.mounts(), 1);
    const int max = area.verticalScrollBar()->maximum();
    // A content height of 3000 in a view of about 400 leaves a range of roughly 2600. The check
    // guards the test itself: with a tiny range, a lost position could not be told from a kept
    // one.
    QVERIFY(max > 1000);
    // The middle is used so that both a jump to the top and a jump to the end would be noticed.
    area.verticalScrollBar()->setValue(max / 2);
    const int before = area.verticalScrollBar()->value();

    // Same binding: the snapshot's identity check refreshes only an editor that has not loaded.
    page.refresh_prompt_editor(true);
    QCOMPARE(refreshes, 1);
    loaded = true;
    page.refresh_prompt_editor(true);
    QCOMPARE(refreshes, 1);
    page.refresh_prompt_editor(false);
    QCOMPARE(refreshes, 2);
    QCOMPARE(page.mounts(), 1);

    // The host holds this variable by reference, so the assignment alone changes the binding that
    // the next refresh sees.
    identity = Json{{"user_id", "u2"}}; // another account signed in
    page.refresh_prompt_editor(true);
    QCOMPARE(page.mounts(), 2);
    // A new mount replaces the tall widget, which could drop the scroll position to 0. Two pixels
    // of difference are allowed, and a failure prints both values.
    QVERIFY2(std::abs(area.verticalScrollBar()->value() - before) <= 2,
             qPrintable(QString("%1 vs %2").arg(area.verticalScrollBar()->value()).arg(before)));
}

QTEST_MAIN(TestSettingsPages)
#include "test_settings_pages.moc"
