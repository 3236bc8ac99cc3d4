// The prompt-editing controller and its panel over a real prompt store in a
// temporary home (run from source: one unbound store), on a real X server.
// The restore window and the assistant are reached through a recording
// PromptWindowHost: the requests the controller builds are driven directly.

#include "core/prompts/custom_auto.h"
#include "core/prompts/prompt_profiles.h"
#include "core/prompts/prompt_versions.h"
#include "store_test_support.h"
#include "temp_home.h"
#include "ui/prompt_forms/prompt_form_host.h"
#include "ui/prompt_forms/purpose_dialog.h"
#include "ui/prompts/prompt_editor.h"
#include "ui/prompts/help_dialog.h"
#include "ui/prompts/prompt_modes.h"
#include "ui/prompts/settings_prompt_window.h"
#include "ui/toolkit/hub_buttons.h"
#include "ui/toolkit/hub_theme.h"
#include "utils/yaml.h"
#include "wait_deadline.h"

#include <QApplication>
#include <QComboBox>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QWheelEvent>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using namespace qo;
using namespace qo::test;
using namespace qo::ui::prompts;

namespace {

// The source holds Korean text as UTF-8 bytes, so literals are decoded as UTF-8; a Latin-1
// conversion would turn each Korean letter into several wrong characters.
QString u(const char* text) { return QString::fromUtf8(text); }

// Records what the editor asks of the two host windows.
class RecordingWindows : public PromptWindowHost {
public:
    // Both answers are true so that the restore and assistant buttons can be clicked in the tests.
    // hostWithoutWindowsDisablesTheirButtons mounts the panel with no host and finds those buttons
    // disabled.
    bool has_version_restore() const override { return true; }
    bool has_prompt_assistant() const override { return true; }
    void open_version_restore(QWidget*, VersionRestoreRequest request) override { restore = std::move(request); }
    QWidget* open_prompt_assistant(QWidget*, AssistantRequest request) override
    {
        assistant = std::move(request);
        // No window is made. A test plays the assistant itself by taking the stored request and
        // calling applyThrough() on it.
        return nullptr;
    }
    void resume_module_scope(QWidget*, const Json&) override {}
    void close_prompt_assistant(QWidget*) override {}
    // Both stay empty until the controller asks for the window, so tests check them before
    // dereferencing. A later request replaces the earlier one, and init() makes a new recorder for
    // each test.
    std::optional<VersionRestoreRequest> restore;
    std::optional<AssistantRequest> assistant;
};

// What the assistant hands its opener when the clinician applies `system`
// and `user` to `mode`.
void applyThrough(const AssistantRequest& request, const QString& mode, const QString& system, const QString& user)
{
    // Whatever apply() throws passes straight to the caller; the tests of stale requests catch
    // PromptConflict or InvalidValueError around this call.
    qo::assistant::PromptRevision revision;
    revision.mode_id = mode;
    revision.system = system;
    revision.user = user;
    request.host->apply(mode, revision);
}

// The text of the open message box, which is closed.
QString takeMessage()
{
    // Returns the text of the first visible box, or an empty string when none is open, which lets
    // a test poll for a box that comes late. The text is copied before close(), since a box may be
    // deleted once it is closed.
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) {
            const QString text = box->text();
            box->close();
            QCoreApplication::processEvents();
            return text;
        }
    return {};
}

QStringList filesUnder(const QString& folder)
{
    // QDirIterator promises no order, so the list is sorted: two listings can then be compared as
    // they are, and the tests that take last() as the newest version rely on file names that sort
    // by age. A folder that does not exist gives an empty list.
    QStringList out;
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << it.next();
    out.sort();
    return out;
}

QString firstLine(const QString& path)
{
    // A saved version carries its reason in its first line, as "# quillorbit-backup: " and the
    // reason. A file that cannot be opened gives an empty string, which fails the comparison in
    // the calling test.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readLine()).trimmed();
}

} // namespace

// Each test runs against a home, store and window of its own, made by init() and taken down by
// cleanup(). A test drives the controller and editor as a user would, then reads the result back
// from the store and the files on disk, not from what the controller remembers.
class TestHelpDialog : public QObject {
    Q_OBJECT

    std::unique_ptr<TempHome> m_home;
    std::unique_ptr<StoreEnvironment> m_env;
    std::unique_ptr<RecordingWindows> m_windows;
    std::unique_ptr<QWidget> m_window;
    // Neither pointer owns its object: both are built with m_window as parent and go with it.
    // After m_window.reset() they dangle until a test builds new ones.
    HelpDialog* m_controller = nullptr;
    PromptEditor* m_editor = nullptr;

    QString base() const { return paths::get_base_dir(); }
    // Here and in storeCurrent() a new PromptProfiles is opened for each call, so the answer is
    // what the store holds now, whatever the controller still has loaded.
    Json storePack() { return prompts::PromptProfiles(base()).snapshot()["effective"]; }
    QString storeCurrent() { return s(prompts::PromptProfiles(base()).snapshot()["current"]); }
    QString backups() const { return prompts::backup_folder(paths::get_base_dir()); }

    void mount(bool embedded = false)
    {
        // The controller gets bare pointers to the window and to m_windows, so both must exist
        // before it and m_windows must outlive m_window. Not embedded, it has its prompts loaded
        // on return; embedded, the first load waits for the idle loop.
        m_window = std::make_unique<QWidget>();
        HelpDialogOptions options;
        options.base_dir = base();
        options.embedded = embedded;
        options.window = m_window.get();
        options.windows = m_windows.get();
        m_controller = new HelpDialog(std::move(options), m_window.get());
        m_editor = PromptEditor::build(*m_controller, m_window.get());
        m_window->resize(900, 800);
        m_window->show();
    }

    void select(const QString& key)
    {
        const QString label = m_controller->label_of(key);
        QVERIFY2(!label.isEmpty(), qPrintable(key));
        // setCurrentText() sends no activated signal, so the handler is called by hand, as a
        // user's choice would do. Selecting the prompt that is already open loads it afresh and
        // drops an unsaved edit. A failed check above leaves this helper but not the calling test.
        m_editor->picker()->setCurrentText(label);
        m_controller->on_prompt_mode_selected();
    }

    // Another window or process saves the pack under the editor's feet.
    void saveElsewhere(const char* key, const char* user)
    {
        // The second PromptProfiles moves the store's current revision while the controller still
        // holds the one it loaded. prompts.yaml is left as it was, which writerFailures checks in
        // its "store moved" row.
        prompts::PromptProfiles other(base());
        Json pack = other.snapshot()["effective"];
        pack[key]["user"] = user;
        other.save_personal(pack);
    }

    // A second process changes the prompts: "store" as another window's
    // save, "file" as a person editing prompts.yaml.
    void writeInAnotherProcess(const char* action, const char* key, const char* user)
    {
        QProcess writer;
        writer.start(QStringLiteral(QO_PROMPT_WRITER_EXE), {});
        QVERIFY(writer.waitForStarted());
        writer.write(QByteArray::fromStdString(Json{{"action", action}, {"key", key}, {"user", user}}.dump()));
        // Closing the channel gives the writer the end of its input. The helper then waits for the
        // process to finish and to report success, so the change is complete on disk before the
        // test goes on.
        writer.closeWriteChannel();
        QVERIFY(writer.waitForFinished(30000));
        QCOMPARE(writer.readAllStandardOutput().trimmed(), QByteArray(R"({"ok":true})"));
    }

    // A recovery copy holds that User text: a pack, or kept byte for byte.
    bool recoveryHolds(const char* key, const char* user)
    {
        for (const QString& path : filesUnder(backups() + u("/recovery"))) {
            if (path.endsWith(QLatin1String(prompts::UNREADABLE_SUFFIX))) {
                // A copy kept byte for byte may not parse as YAML, so it is searched as raw text
                // for the key, the opening brace and the quoted User text, such as:
                // document_discharge: {user: "...". The closing brace is not asked for.
                const QByteArray line = QByteArray(key) + ": {user: \"" + user + '"';
                if (readFile(path).contains(line))
                    return true;
            } else if (s(prompts::load(path)[key]["user"]) == u(user)) {
                return true;
            }
        }
        return false;
    }

private Q_SLOTS:
    void init()
    {
        // The home and environment come first because the packs are written into them and mount()
        // reads them. The recorder is made before mount(), which hands its address to the
        // controller.
        m_home = std::make_unique<TempHome>();
        m_env = std::make_unique<StoreEnvironment>(false);
        Json pack = officialPack();
        // From here to half_prompt come entries the picker must hide: a plain string, a research
        // prompt, a number, and an object whose "user" is no string. They stay in the pack, and a
        // save of another prompt has to carry them along unchanged.
        pack["specimen_routing"] = "routing text";
        pack["noncovered_medication_research"] = entry("research system", "research user");
        pack["not_a_prompt"] = 7;
        pack["half_prompt"] = Json{{"system", "s"}, {"user", 3}};
        // The custom Auto takes the same name as the built-in discharge summary, so that the list
        // has two equal labels to tell apart.
        pack["auto_custom_0123456789abcdef"] = customAutoEntry("퇴원요약지");
        pack["document_referral"] = entry("referral system", "referral user"); // retired, still shipped
        writeInstalledPack(pack);
        writeLegacyPack(pack);
        m_windows = std::make_unique<RecordingWindows>();
        mount();
    }

    void cleanup()
    {
        // A box left open by a failed test would be taken for the next test's message, so it is
        // closed first. The rest goes in reverse order of making: the window before the host its
        // controller points to, and the home last.
        takeMessage();
        m_window.reset();
        m_windows.reset();
        m_env.reset();
        m_home.reset();
    }

    // The fallback key list reads prompts.yaml within the loader's limits:
    // a FIFO or a link to /dev/zero gives no keys, at once.
    void keyFallbackReadsOnlyARegularFile_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QStringList>("keys");
        // The file has two top-level names, alpha with an indented "system" below it and beta with
        // no value. The expected list shows that indented names are left out and that a key
        // without a value still counts.
        QTest::newRow("file") << "file" << QStringList{"alpha", "beta"};
        QTest::newRow("fifo") << "fifo" << QStringList();
        QTest::newRow("link to /dev/zero") << "device" << QStringList();
    }
    void keyFallbackReadsOnlyARegularFile()
    {
        QFETCH(QString, kind);
        QFETCH(QStringList, keys);
        QTemporaryDir dir;
        // A plain open for reading would wait forever on a FIFO that has no writer, and a read of
        // /dev/zero has no end. A reader that took either for a normal file would therefore hang
        // here instead of returning a wrong list.
        const QString path = dir.filePath(u("prompts.yaml"));
        if (kind == u("file"))
            writeFile(path, "alpha:\n  system: s\nbeta:\n");
        else if (kind == u("fifo"))
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        else
            QVERIFY(QFile::link(u("/dev/zero"), path));
        QCOMPARE(read_prompt_keys_fallback(dir.path()), keys);
    }

    void listShowsEveryPromptOnceAndHidesTheRest()
    {
        const QStringList labels = m_controller->option_labels();
        QCOMPARE(labels.first(), u("기본 Auto · 자동 감지"));
        // The picker's order places the built-in documents before the custom Auto;
        // the later of two equal names carries its key.
        QVERIFY(labels.contains(u("퇴원요약지")));
        QVERIFY(labels.contains(u("퇴원요약지 (auto_custom_0123456789abcdef)")));
        QVERIFY(labels.indexOf(u("퇴원요약지")) < labels.indexOf(u("퇴원요약지 (auto_custom_0123456789abcdef)")));
        // A retired prompt that is still in the pack keeps its own label and can be picked like
        // the others.
        QCOMPARE(m_controller->label_of(u("document_referral")), u("타병원 진료의뢰서"));
        for (const char* hidden : {"specimen_routing", "noncovered_medication_research", "not_a_prompt", "half_prompt"})
            QVERIFY2(m_controller->label_of(QString::fromLatin1(hidden)).isEmpty(), hidden);
        QCOMPARE(m_editor->picker()->currentText(), u("기본 Auto · 자동 감지"));
        // The modular Auto is read-only in the boxes and has no save button.
        QVERIFY(!m_editor->user_box()->isEnabled());
        QVERIFY(m_editor->save_button()->isHidden());
        QCOMPARE(m_editor->read_state()->text(), u("자동 구성 · 읽기 전용"));
        QCOMPARE(m_editor->saved_label()->text(), u("저장된 구성"));
        QCOMPARE(m_editor->auto_status()->text(), u("현재 사용하는 Auto: 기본 Auto"));
        // isVisibleTo() asks whether the widget would show if the window were shown, so the answer
        // does not depend on the window being on screen yet. For the Auto in use the badge shows
        // and the "use" button is gone.
        QVERIFY(m_editor->badge()->isVisibleTo(m_window.get()));
        QVERIFY(!m_editor->use_auto_button()->isVisibleTo(m_window.get()));
    }

    void saveWritesStoreExportVersionAndRecovery()
    {
        select(u("document_discharge"));
        QCOMPARE(m_editor->read_state()->text(), u("직접 편집 가능"));
        QVERIFY(!m_editor->badge()->isVisibleTo(m_window.get()));
        QVERIFY(!m_editor->auto_status()->isVisibleTo(m_window.get()));
        // Trailing blanks of User and outer blanks of System are no change.
        m_editor->user_box()->setPlainText(m_editor->user_text() + u("  \n\n"));
        m_editor->system_box()->setPlainText(u(" ") + m_editor->system_text() + u("\n"));
        QCOMPARE(m_editor->saved_label()->text(), u("저장됨"));
        QVERIFY(!m_editor->save_button()->isEnabled());
        // A blank in front of User does count as a change: User is trimmed at its end only, while
        // System is trimmed at both ends.
        m_editor->user_box()->setPlainText(u(" ") + m_editor->user_text());
        QCOMPARE(m_editor->saved_label()->text(), u("저장 전 변경 있음"));
        // Quotes and a backslash need escaping in YAML, so this text shows whether it survives the
        // store and the export. The line break at the end is dropped on saving, as the comparison
        // with the stored text shows.
        m_editor->user_box()->setPlainText(u("새 퇴원 요약 지시 \"따옴표\" \\ 백슬래시\n"));
        QVERIFY(m_editor->save_button()->isEnabled());

        m_editor->save_button()->click();
        QCOMPARE(takeMessage(), u("이 PC에 저장되었습니다. 서버 반영 상태는 공식본 비교 · 계정에서 확인할 수 있습니다."));
        const Json stored = storePack();
        QCOMPARE(s(stored["document_discharge"]["user"]), u("새 퇴원 요약 지시 \"따옴표\" \\ 백슬래시"));
        // The string and the number the picker hides are still in the stored pack: saving one
        // prompt must not drop or rewrite entries the editor cannot show.
        QCOMPARE(stored["specimen_routing"], Json("routing text"));
        QCOMPARE(stored["not_a_prompt"], Json(7));
        QCOMPARE(m_editor->saved_label()->text(), u("저장됨"));
        // After its own save the editor stands on the new revision. If it kept the old one, the
        // next save would be refused as though someone else had changed the store.
        QCOMPARE(m_controller->editor_revision().value_or(QString()), storeCurrent());

        // The export: header, blank line, the pack as YAML in its own order.
        const QByteArray exported = readFile(QDir(base()).filePath(u("prompts.yaml")));
        QCOMPARE(exported, QByteArray("# Prompts for Text Extraction and Formatting\n\n") + yaml::dump(stored));
        // Korean text stands in the file as itself and not as escape codes, so a person can read
        // and edit prompts.yaml by hand.
        QVERIFY(exported.contains("새 퇴원 요약 지시"));
        QCOMPARE(yaml::load(exported), stored);
        // One saved version with the reason, one recovery copy of what was in use.
        const QStringList versions = filesUnder(backups() + u("/versions"));
        QCOMPARE(versions.size(), 1);
        QCOMPARE(firstLine(versions.first()), u("# quillorbit-backup: 프롬프트 저장"));
        QCOMPARE(filesUnder(backups() + u("/recovery")).size(), 1);
        // An unfinished temporary file left next to the export or the backups would show up here.
        QVERIFY(filesUnder(base()).filter(u(".tmp")).isEmpty());
    }

    void writerFailures_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("message");
        // A message that starts with "저장 실패" does not mean that the store is unchanged. The edit
        // reaches the store before the export and the version record are written, so three of the
        // four rows fail with the edit already stored.
        QTest::addColumn<bool>("storeChanged");
        QTest::newRow("store moved") << "moved" << u("다른 창 또는 PC의 변경이 반영되었습니다. 최신 내용을 다시 열어 수정하세요.") << false;
        QTest::newRow("export unwritable") << "export" << u("prompts.yaml 파일을 저장하지 못했습니다") << true;
        QTest::newRow("export is a link") << "link" << u("prompts.yaml 파일을 저장하지 못했습니다") << true;
        QTest::newRow("versions unwritable") << "versions" << u("프롬프트는 저장됐지만 버전 기록을 보관하지 못했습니다.") << true;
    }
    void writerFailures()
    {
        QFETCH(QString, fault);
        QFETCH(QString, message);
        QFETCH(bool, storeChanged);
        select(u("document_opinion"));
        const QByteArray exportBefore = readFile(QDir(base()).filePath(u("prompts.yaml")));
        if (fault == u("moved")) {
            saveElsewhere("document_opinion", "다른 창의 소견서");
        } else if (fault == u("export")) {
            // The export's place holds a folder: no file can be put there.
            QFile::remove(QDir(base()).filePath(u("prompts.yaml")));
            QVERIFY(QDir().mkpath(QDir(base()).filePath(u("prompts.yaml/x"))));
        } else if (fault == u("link")) {
            // Nothing is written through a link put in the export's place.
            writeFile(QDir(base()).filePath(u("elsewhere.yaml")), exportBefore);
            QFile::remove(QDir(base()).filePath(u("prompts.yaml")));
            // The link is relative and resolves beside itself to elsewhere.yaml, which holds the
            // old export. A write through the link would change that file, and the comparison near
            // the end of the test would show it.
            QVERIFY(QFile::link(u("elsewhere.yaml"), QDir(base()).filePath(u("prompts.yaml"))));
        } else {
            QVERIFY(QDir().mkpath(backups()));
            // A plain file stands where the versions folder belongs, so no version file can be
            // created below it, while the recovery folder next to it stays usable.
            writeFile(backups() + u("/versions"), "not a folder");
        }
        // Both values are read after the fault is set up, because the "moved" fault changes the
        // store itself. Read earlier, they would show a changed store in a row where the save was
        // refused.
        const QString revisionBefore = storeCurrent();
        const Json inUse = storePack();
        m_editor->user_box()->setPlainText(u("내 소견서 편집"));
        m_editor->save_button()->click();
        const QString shown = takeMessage();
        QVERIFY2(shown.startsWith(u("저장 실패:\n")) && shown.contains(message), qPrintable(shown));
        // A recovery copy of the pack in use exists in every case.
        const QStringList recovery = filesUnder(backups() + u("/recovery"));
        // The packs are compared in canonical form, so differences in layout between the YAML copy
        // and the store do not matter. One match is enough; other copies may lie beside it.
        QVERIFY(std::any_of(recovery.begin(), recovery.end(), [&](const QString& path) {
            return prompts::canonical(prompts::load(path)) == prompts::canonical(inUse);
        }));
        QCOMPARE(storeCurrent() != revisionBefore, storeChanged);
        if (!storeChanged) {
            // The refused edit is still in the box and still counts as unsaved.
            QCOMPARE(m_editor->user_text(), u("내 소견서 편집"));
            QCOMPARE(m_editor->saved_label()->text(), u("저장 전 변경 있음"));
            QCOMPARE(readFile(QDir(base()).filePath(u("prompts.yaml"))), exportBefore);
            // A reload from the store passes over a prompt with unsaved text, so the refused edit
            // stays in the box for the user to copy or save again.
            m_controller->reload_unedited_prompt();
            QCOMPARE(m_editor->user_text(), u("내 소견서 편집"));
        } else {
            QCOMPARE(s(storePack()["document_opinion"]["user"]), u("내 소견서 편집"));
            // Although the save reported a failure, the editor has moved to the revision it
            // stored, so trying again is not mistaken for a conflict.
            QCOMPARE(m_controller->editor_revision().value_or(QString()), storeCurrent());
        }
        if (fault == u("link"))
            QCOMPARE(readFile(QDir(base()).filePath(u("elsewhere.yaml"))), exportBefore);
        QVERIFY(filesUnder(base()).filter(u(".tmp")).isEmpty());
    }

    void secondWriterIsNeitherOverwrittenNorLost_data()
    {
        QTest::addColumn<QByteArray>("action");
        // This decides the outcome. A change made before the prompt is opened is already known to
        // the editor and the save goes through; a change made after it makes the save stale, and
        // it is refused.
        QTest::addColumn<bool>("whileEditing");
        QTest::newRow("store rewritten while editing") << QByteArray("store") << true;
        QTest::newRow("prompts.yaml rewritten while editing") << QByteArray("file") << true;
        QTest::newRow("prompts.yaml edited before the prompt was opened") << QByteArray("file") << false;
        QTest::newRow("prompts.yaml broken while editing") << QByteArray("broken") << true;
        QTest::newRow("prompts.yaml broken before the prompt was opened") << QByteArray("broken") << false;
    }
    void secondWriterIsNeitherOverwrittenNorLost()
    {
        QFETCH(QByteArray, action);
        QFETCH(bool, whileEditing);
        const QString exportPath = QDir(base()).filePath(u("prompts.yaml"));
        // The other writer changes the discharge summary while this editor works on the opinion
        // letter. The conflict check covers the store and prompts.yaml as a whole, so a change to
        // a different prompt also refuses the save.
        const char* other = "다른 프로세스의 퇴원 요약";
        if (!whileEditing)
            writeInAnotherProcess(action.constData(), "document_discharge", other);
        select(u("document_opinion"));
        m_editor->user_box()->setPlainText(u("내 소견서 편집"));
        if (whileEditing)
            writeInAnotherProcess(action.constData(), "document_discharge", other);
        // Read after the other writer is done, since its write may move the store. The comparison
        // below then shows that the refused save itself moved nothing.
        const QString revision = storeCurrent();
        m_editor->save_button()->click();
        const QString shown = takeMessage();
        // The other writer's text, in a prompt this editor never touched, is kept as a recovery copy.
        QVERIFY(recoveryHolds("document_discharge", other));
        if (whileEditing) {
            QCOMPARE(shown, u("저장 실패:\n다른 창 또는 PC의 변경이 반영되었습니다. 최신 내용을 다시 열어 수정하세요."));
            QCOMPARE(storeCurrent(), revision);
            QCOMPARE(m_editor->user_text(), u("내 소견서 편집"));
            // The "store" action leaves prompts.yaml alone, while "file" and "broken" put the
            // other text into it. The refused save must leave that text there: true for the last
            // two, false for the first.
            QVERIFY(readFile(exportPath).contains(other) == (action != "store"));
            // Opened again, the same edit is saved.
            select(u("document_opinion"));
            // Selecting the prompt again loads the latest state and drops the edit, so the text is
            // typed in once more before the second save.
            m_editor->user_box()->setPlainText(u("내 소견서 편집"));
            m_editor->save_button()->click();
        }
        // With whileEditing the first message was the refusal, and the second save has a box of
        // its own. Otherwise the box was already taken above and closed, so its stored text is
        // used.
        QCOMPARE(whileEditing ? takeMessage() : shown,
                 u("이 PC에 저장되었습니다. 서버 반영 상태는 공식본 비교 · 계정에서 확인할 수 있습니다."));
        QCOMPARE(s(storePack()["document_opinion"]["user"]), u("내 소견서 편집"));
        // Checked again because the successful save has now replaced prompts.yaml: from here on
        // the recovery copy must still hold the other writer's text.
        QVERIFY(recoveryHolds("document_discharge", other));
        QVERIFY(filesUnder(base()).filter(u(".tmp")).isEmpty());
        // A copy kept byte for byte is no version to restore.
        for (const prompts::Backup& row : prompts::version_history(backups(), storePack()))
            QVERIFY2(row.data.is_object(), qPrintable(row.path.value_or(row.reason)));
    }

    // Writers that compare their own fresh snapshot follow whatever the store
    // and prompts.yaml hold by then: another window's ordinary save (store and
    // export) or a hand edit made after this editor loaded never blocks them,
    // and the hand edit is kept as a recovery copy.
    void freshSnapshotWritersFollowEarlierWrites_data()
    {
        QTest::addColumn<QString>("writer");
        QTest::addColumn<QByteArray>("action");
        // Four writers with two kinds of earlier change give eight rows. "save" stands for another
        // window's save into store and export, "file" for a person's edit of prompts.yaml.
        for (const char* writer : {"custom Auto", "purpose", "composition", "conversion"}) {
            QTest::addRow("%s after another window's save", writer) << u(writer) << QByteArray("save");
            QTest::addRow("%s after a hand edit", writer) << u(writer) << QByteArray("file");
        }
    }
    void freshSnapshotWritersFollowEarlierWrites()
    {
        QFETCH(QString, writer);
        QFETCH(QByteArray, action);
        select(u("document_opinion"));
        const char* other = "다른 창의 퇴원 요약";
        writeInAnotherProcess(action.constData(), "document_discharge", other);
        // The revision is read after the other write, as a form opened at this moment would read
        // it. The editor opened its prompt before that write and is behind, which must not block
        // these writers.
        const QString opening = storeCurrent();
        try {
            if (writer == u("custom Auto")) {
                m_controller->save_custom_auto(
                    opening, u("표 정리"),
                    Json{{"status", "compatible"}, {"system", "표 시스템"}, {"user", "표 사용자"}, {"reason", ""}, {"change", ""}});
            } else if (writer == u("purpose")) {
                // begin_purpose() alone stores nothing; it prepares an assistant request with a
                // new mode id. The write happens when that request is applied, so this branch
                // needs both steps.
                m_controller->begin_purpose(opening, storePack(), u("간호 인계"), u("인계 요약"), u("document_discharge"));
                QVERIFY(m_windows->assistant);
                applyThrough(*m_windows->assistant, m_windows->assistant->mode_id, u("인계 시스템"), u("인계 사용자"));
            } else if (writer == u("composition")) {
                const Json entry = storePack()["default"];
                m_controller->persist_composition(
                    opening, prompts::with_selection(entry[prompts::AUTO_MODULES_KEY], {u("pft")}), entry,
                    u("Auto 모듈 구성 저장"));
            } else {
                // One snapshot serves as the base of the comparison and as the source of the
                // proposal, so the two cannot belong to different revisions.
                const Json snap = prompts::PromptProfiles(base()).snapshot();
                Json proposed = snap["effective"];
                proposed["document_opinion"]["user"] = "전환된 소견서";
                m_controller->apply_migration(snap, proposed);
            }
        } catch (const qo::Error& error) {
            QFAIL(qPrintable(error.message()));
        }
        QVERIFY(storeCurrent() != opening);
        QVERIFY(recoveryHolds("document_discharge", other));
        // Another window's save is part of the store, so its text stays in the pack: true for
        // "save". A hand edit is not taken into the pack and lives on in the recovery copy, so the
        // pack keeps its former text: false for "file".
        QCOMPARE(s(storePack()["document_discharge"]["user"]) == u(other), action == "save");
        QCOMPARE(m_controller->editor_revision().value_or(QString()), storeCurrent());
    }

    void restoreWritesNothingForThePackInUse()
    {
        select(u("document_opinion"));
        m_editor->user_box()->setPlainText(u("첫 편집"));
        m_editor->save_button()->click();
        takeMessage();
        m_editor->restore_button()->click();
        QVERIFY(m_windows->restore);
        const VersionRestoreRequest request = *m_windows->restore;
        QCOMPARE(request.selected, u("document_opinion"));
        QCOMPARE(request.rows.first().kind, u("current"));
        const QStringList filesBefore = filesUnder(backups());
        const QString revision = storeCurrent();
        // Restoring the row that is already in use must be without effect. Otherwise each such
        // click would add backup files and a new revision, and editors open elsewhere would run
        // into conflicts.
        request.restore(request.rows.first()); // the pack in use
        QCOMPARE(filesUnder(backups()), filesBefore);
        QCOMPARE(storeCurrent(), revision);

        // The recovery copy holds the pack before the edit: restoring it writes it back.
        const auto recovery = std::find_if(request.rows.begin(), request.rows.end(),
                                           [](const prompts::Backup& row) { return row.kind == u("recovery"); });
        QVERIFY(recovery != request.rows.end());
        request.restore(*recovery);
        QCOMPARE(s(storePack()["document_opinion"]["user"]), u("소견서 사용자 (테스트)"));
        QCOMPARE(filesUnder(backups() + u("/versions")).size(), 1); // a restore records no version
        // After a restore the picker goes back to the default Auto and does not stay on the prompt
        // that was open.
        QCOMPARE(m_editor->picker()->currentText(), u("기본 Auto · 자동 감지"));
        // The box comes once the restore's own call returned.
        QString restored;
        // takeMessage() closes the box it reads, so its text can be had just once. The condition
        // stores it in `restored` while polling; a second call after the wait would find nothing.
        QVERIFY(QTest::qWaitFor([&] { return !(restored = takeMessage()).isEmpty(); }, 60000));
        QVERIFY2(restored.endsWith(u("으로 복원했습니다.")), qPrintable(restored));
    }

    void assistantAppliesOnlyOnTheRevisionItOpenedOn()
    {
        select(u("document_discharge"));
        m_editor->edit_button()->click();
        QVERIFY(m_windows->assistant);
        // A copy of the request is kept and used for two applies, one before and one after another
        // store instance saves, as an assistant window left open would do.
        AssistantRequest request = *m_windows->assistant;
        QCOMPARE(request.mode_id, u("document_discharge"));
        QCOMPARE(request.mode_name, u("퇴원요약지"));
        // The default Auto is put together from modules and is read-only as text, so it is not
        // offered as a prompt for the assistant to rewrite.
        QVERIFY(std::none_of(request.options.begin(), request.options.end(),
                             [](const AssistantModeOption& o) { return o.key == u("default"); }));
        QCOMPARE(request.context["prompt_profile"]["target"], Json("personal_revision_only"));
        QCOMPARE(request.context["prompt_profile"]["baseline_official_mode"], Json("same_as_current"));
        QVERIFY(request.inventory["document_discharge"] == Json::array({"system", "user"}));
        QVERIFY(request.settings.model_as_written());
        const auto custom = std::find_if(request.options.begin(), request.options.end(), [](const AssistantModeOption& o) {
            return o.key == u("auto_custom_0123456789abcdef");
        });
        QVERIFY(custom != request.options.end() && custom->context.contains("storage_guidance"));

        applyThrough(request, u("document_discharge"), u("AI 시스템"), u("AI 사용자"));
        QCOMPARE(s(storePack()["document_discharge"]["user"]), u("AI 사용자"));
        QCOMPARE(m_editor->user_text(), u("AI 사용자"));
        QCOMPARE(firstLine(filesUnder(backups() + u("/versions")).last()), u("# quillorbit-backup: AI로 수정 적용"));

        // The same assistant again, after another store instance saved.
        saveElsewhere("document_opinion", "다른 PC의 소견서");
        try {
            applyThrough(request, u("document_discharge"), u("AI 시스템 2"), u("AI 사용자 2"));
            // This line is reached when apply() did not throw, so it marks a missing refusal as a
            // failure. QFAIL records the failure and returns from the test; it throws nothing for
            // the catch below.
            QFAIL("applied over a moved store");
        } catch (const prompts::PromptConflict& error) {
            QCOMPARE(error.message(), u("시험 중 적용본이 변경되었습니다. 최신 프롬프트에서 다시 시험하세요."));
        }
        QCOMPARE(s(storePack()["document_discharge"]["user"]), u("AI 사용자"));
    }

    void newPurposeIsStoredOnlyWhenTheAssistantApplies()
    {
        const QString opening = storeCurrent();
        m_controller->begin_purpose(opening, storePack(), u("간호 인계"), u("인계 요약"), u("document_discharge"));
        QVERIFY(m_windows->assistant);
        AssistantRequest request = *m_windows->assistant;
        // The id is fixed when the form proceeds, before anything is stored. The assistant works
        // on that id, and the check below shows that the pack does not contain it yet.
        QVERIFY(request.mode_id.startsWith(u("document_custom_")));
        QCOMPARE(request.instruction.split(u'\n').first(), u("의료진용 새 용처 ‘간호 인계’의 프롬프트를 작성하세요."));
        // The new purpose starts from the User text of the prompt named as its model, here the
        // discharge summary.
        QCOMPARE(request.user, u("퇴원 요약 사용자 (테스트)"));
        QVERIFY(!storePack().contains(toStd(request.mode_id)));
        // An answer for another mode would overwrite an existing prompt, so it is refused. The
        // refusal does not use up the request: the apply with the right id just below succeeds.
        try {
            applyThrough(request, u("document_opinion"), u("s"), u("u"));
            QFAIL("another mode applied");
        } catch (const InvalidValueError& error) {
            QCOMPARE(error.message(), u("새 용처의 식별자가 변경되었습니다."));
        }
        applyThrough(request, request.mode_id, u("인계 시스템"), u("인계 사용자"));
        QCOMPARE(s(storePack()[toStd(request.mode_id)]["user"]), u("인계 사용자"));
        QCOMPARE(m_controller->selected_key().value_or(QString()), request.mode_id);
        QCOMPARE(firstLine(filesUnder(backups() + u("/versions")).last()), u("# quillorbit-backup: 새 용처 추가"));
        // A second apply from the same form: the store moved since it opened.
        try {
            // The first apply moved the store itself, so the revision this request opened on is
            // out of date. Adding the same purpose twice is refused in this way.
            applyThrough(request, request.mode_id, u("인계 시스템"), u("인계 사용자"));
            QFAIL("applied twice");
        } catch (const prompts::PromptConflict& error) {
            QCOMPARE(error.message(), u("용처 작성 중 적용본이 변경되었습니다. 최신 프롬프트에서 다시 작성하세요."));
        }
    }

    void customAutoAndCompositionRefuseAMovedStore()
    {
        const QString opening = storeCurrent();
        const Json assessment{{"status", "compatible"}, {"system", "표 시스템"}, {"user", "표 사용자"}, {"reason", ""}, {"change", ""}};
        m_controller->save_custom_auto(opening, u("표 정리"), assessment);
        const auto key = m_controller->selected_key();
        QVERIFY(key && key->startsWith(u("auto_custom_")));
        QCOMPARE(m_editor->picker()->currentText(), u("표 정리"));
        // Saving a custom Auto selects it in the picker but does not put it to use: the default
        // Auto stays active until the "use" button is clicked.
        QCOMPARE(m_editor->auto_status()->text(), u("현재 사용하는 Auto: 기본 Auto"));
        QVERIFY(m_editor->use_auto_button()->isVisibleTo(m_window.get()));
        m_editor->use_auto_button()->click();
        QCOMPARE(prompts::PromptProfiles(base()).active_auto(), *key);
        QVERIFY(m_editor->badge()->isVisibleTo(m_window.get()));
        try {
            // `opening` was read before the first custom Auto was saved, so the store has moved on
            // and a second save from that point must be refused.
            m_controller->save_custom_auto(opening, u("표 정리 2"), assessment);
            QFAIL("stale custom Auto saved");
        } catch (const prompts::PromptConflict& error) {
            QCOMPARE(error.message(), u("작성 중 프롬프트가 변경되었습니다. 최신 내용을 다시 열어 주세요."));
        }

        const QString revision = storeCurrent();
        const Json entry = storePack()["default"];
        const Json state = prompts::with_selection(entry[prompts::AUTO_MODULES_KEY], {u("pft")});
        m_controller->persist_composition(revision, state, entry, u("Auto 모듈 구성 저장"));
        QCOMPARE(storePack()["default"][prompts::AUTO_MODULES_KEY]["selected"], Json::array({"pft"}));
        QCOMPARE(firstLine(filesUnder(backups() + u("/versions")).last()), u("# quillorbit-backup: Auto 모듈 구성 저장"));
        try {
            // The same call succeeded a moment ago and moved the store. With the old revision it
            // is now stale, even though it would write the same composition again.
            m_controller->persist_composition(revision, state, entry, u("Auto 모듈 구성 저장"));
            QFAIL("stale composition saved");
        } catch (const prompts::PromptConflict& error) {
            QCOMPARE(error.message(), u("편집 중 적용본이 변경되었습니다. 최신 구성에서 다시 시험하세요."));
        }
    }

    // A form answers through a host of its own: the answer reaches the
    // controller while it is open, is refused once the controller is gone
    // (the main window rebuilds its editor under open forms), and the host
    // goes with its form.
    void formsAnswerThroughAHostTheyOwn()
    {
        m_editor->add_purpose_button()->click();
        // The dialog deletes itself some time after it is closed. QPointer turns null at that
        // moment, so the wait below can see it go without touching freed memory.
        QPointer<qo::ui::prompt_forms::PurposeDialog> form = m_window->findChild<qo::ui::prompt_forms::PurposeDialog*>();
        QVERIFY(form);
        form->name_entry()->setText(u("간호 인계"));
        form->purpose_box()->setPlainText(u("인계 요약"));
        form->proceed();
        QVERIFY(m_windows->assistant);
        QCOMPARE(m_windows->assistant->instruction.split(u'\n').first(),
                 u("의료진용 새 용처 ‘간호 인계’의 프롬프트를 작성하세요."));
        QTRY_VERIFY_WITH_TIMEOUT(!form, qo::test::kWaitDeadlineMs);

        m_editor->add_purpose_button()->click();
        form = m_window->findChild<qo::ui::prompt_forms::PurposeDialog*>();
        QVERIFY(form);
        // Held in a QPointer so that the last check can tell whether the host was deleted together
        // with the form that is its parent.
        QPointer<QObject> host;
        for (QObject* child : form->children())
            if (dynamic_cast<qo::ui::prompt_forms::PromptFormHost*>(child))
                host = child;
        QVERIFY(host);
        // The editor was built on the controller and goes before it. The form is a child of the
        // window, so it stays open with its host while the controller is gone.
        delete m_editor;
        delete m_controller;
        m_editor = nullptr;
        m_controller = nullptr;
        form->name_entry()->setText(u("간호 인계 2"));
        form->proceed();
        QCOMPARE(takeMessage(), u("프롬프트 편집 화면이 닫혔습니다. 다시 열어 주세요."));
        // The refused form stays open, so what the user typed is not lost with the closed editor.
        QVERIFY(form->isVisible());
        delete form;
        QVERIFY(!host);
    }

    void reloadOfADeletedPromptShowsWhatTheListSelects()
    {
        select(u("auto_custom_0123456789abcdef"));
        prompts::PromptProfiles other(base());
        Json pack = other.snapshot()["effective"];
        pack.erase("auto_custom_0123456789abcdef");
        other.save_personal(pack);
        m_controller->reload_unedited_prompt();
        const auto selected = m_controller->selected_key();
        // The deleted key cannot stay selected. The check below shows that the box holds the text
        // of whichever prompt the list chose in its place, so a save cannot put one prompt's text
        // under another's key.
        QVERIFY(selected && *selected != u("auto_custom_0123456789abcdef"));
        QCOMPARE(m_editor->user_text(), s(pack[toStd(*selected)]["user"]));
    }

    void editedTextSurvivesAReloadFromElsewhere()
    {
        select(u("document_opinion"));
        m_editor->user_box()->setPlainText(u("편집 중"));
        saveElsewhere("document_discharge", "다른 창");
        m_controller->reload_unedited_prompt();
        QCOMPARE(m_editor->user_text(), u("편집 중"));
        // "이 Auto 사용" is refused while an Auto's text is edited.
        select(u("auto_custom_0123456789abcdef"));
        m_editor->user_box()->setPlainText(u("바꾼 Auto"));
        // Putting the Auto to use now would activate the stored text and not the one on screen, so
        // the user is asked to save first.
        m_editor->use_auto_button()->click();
        QCOMPARE(takeMessage(), u("편집한 내용을 먼저 저장한 뒤 이 Auto를 사용하세요."));
    }

    // The stand-alone window's prompt tab on the screen it opens on (also run
    // at 200 % on 1920 × 1080): themed from the first paint, every row of the
    // editor at its own height with the tab scrolling instead, "버전 정보" at
    // its own width, and a wheel turn over the picker scrolling the tab.
    void settingsPromptWindowPromptTab()
    {
        // The panel made by init() goes first, as this test brings a window of its own. From here
        // on m_controller and m_editor point to deleted objects and must not be used.
        m_window.reset();
        SettingsPromptWindowOptions options;
        options.hotkey = u("ctrl+alt+shift+c");
        options.mode_key = u("default");
        options.base_dir = base();
        SettingsPromptWindow window(options);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.tabs()->setCurrentIndex(2);
        PromptEditor* editor = window.editor();
        QTRY_VERIFY_WITH_TIMEOUT(editor->isVisible(), qo::test::kWaitDeadlineMs);
        QCoreApplication::processEvents();

        // The Auto's "구성 · AI 수정" is the purple primary button, not a grey one.
        QVERIFY(ui::hub::is_configured(&window));
        const QImage shot = window.grab().toImage();
        ui::hub::Button* edit = editor->edit_button();
        // The sample lies 6 pixels in from the button's left edge at half its height. grab()
        // returns device pixels, so the position is scaled: at a ratio of 2, the point (100, 50)
        // is read at (200, 100).
        const QColor face(shot.pixel(edit->mapTo(&window, QPoint(6, edit->height() / 2)) * shot.devicePixelRatio()));
        const QColor purple = ui::hub::qcolor(ui::hub::PURPLE);
        // Each colour channel may differ by up to 23 from the theme's purple, which leaves room
        // for shading but not for a grey button.
        QVERIFY2(qAbs(face.red() - purple.red()) < 24 && qAbs(face.green() - purple.green()) < 24
                     && qAbs(face.blue() - purple.blue()) < 24,
                 qPrintable(face.name()));

        QList<QWidget*> rows{editor->picker(), editor->heading(), editor->detail(), editor->user_box(),
                             editor->restore_button(), editor->save_button(), editor->version_button()};
        for (auto* tab : editor->findChildren<ui::hub::FilterButton*>())
            rows << tab;
        for (QWidget* widget : rows) {
            // A hidden widget has no laid-out height to check. The save button is such a case
            // while the Auto is selected.
            if (widget->isHidden())
                continue;
            QVERIFY2(widget->height() >= widget->minimumSizeHint().height(),
                     qPrintable(widget->metaObject()->className() + QStringLiteral(" %1 < %2")
                                                                    .arg(widget->height())
                                                                    .arg(widget->minimumSizeHint().height())));
        }
        // Eleven lines of text in the box.
        QVERIFY2(editor->user_box()->height() >= 11 * editor->user_box()->fontMetrics().lineSpacing(),
                 qPrintable(QString::number(editor->user_box()->height())));
        QVERIFY(editor->version_button()->width() <= editor->version_button()->sizeHint().width());
        // Its right edge must lie within 80 pixels of the editor's: in an editor 900 wide, beyond
        // 820. With the width check above, the button sits at the right at its own size and is not
        // stretched.
        QVERIFY(editor->version_button()->geometry().right() > editor->width() - 80);

        // The tab scrolls where the window is lower than the editor; the picker keeps its choice.
        QScrollBar* bar = window.prompt_scroll()->verticalScrollBar();
        // On a screen tall enough for the whole editor the maximum is 0 and there is nothing to
        // scroll, so the wheel check is left out.
        if (bar->maximum() > 0) {
            bar->setValue(0);
            const int chosen = editor->picker()->currentIndex();
            const QPoint at = editor->picker()->rect().center();
            // An angle of -120 is one notch towards the user. A plain combo box would take it as a
            // step to the next entry and change the prompt; here the index must stay and the
            // scroll bar must move.
            QWheelEvent wheel(at, editor->picker()->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
                              Qt::NoModifier, Qt::NoScrollPhase, false);
            QCoreApplication::sendEvent(editor->picker(), &wheel);
            QCOMPARE(editor->picker()->currentIndex(), chosen);
            QVERIFY(bar->value() > 0);
        }
    }

    // A hotkey saved where there is no config.yaml makes the file with that
    // one line; a link to nothing in its place is replaced, never written
    // through; a save the checks refuse leaves no file behind.
    void hotkeySaveMakesAMissingSettingsFile_data()
    {
        QTest::addColumn<bool>("danglingLink");
        QTest::addColumn<bool>("refused");
        QTest::newRow("no file") << false << false;
        QTest::newRow("link to nothing") << true << false;
        QTest::newRow("refused") << false << true;
    }
    void hotkeySaveMakesAMissingSettingsFile()
    {
        QFETCH(bool, danglingLink);
        QFETCH(bool, refused);
        m_window.reset();
        const QString config = base() + u("/config.yaml");
        const QString elsewhere = m_home->path(u("elsewhere/config.yaml"));
        if (danglingLink) {
            // The folder is made but not the file, so the link points to nothing while a write
            // through it would succeed. Such a write would create elsewhere/config.yaml, which is
            // checked for at the end.
            QVERIFY(QDir().mkpath(QFileInfo(elsewhere).path()));
            QVERIFY(QFile::link(elsewhere, config));
        }
        SettingsPromptWindowOptions options;
        options.hotkey = u("ctrl+alt+shift+c");
        options.mode_key = u("default");
        options.base_dir = base();
        SettingsPromptWindow window(options);
        // The multi-capture toggle on the capture hotkey is refused.
        HotkeyEntry* entry = refused ? window.multi_hotkey_entry() : window.hotkey_entry();
        // For the refused row the multi-capture key is set to the capture hotkey given in the
        // options, and one key cannot serve both. The other rows use spaces and capitals to show
        // that the saved form is normalised.
        entry->setText(refused ? u("ctrl+alt+shift+c") : u("Ctrl + Alt + K"));
        refused ? window.save_multi_hotkey() : window.save_hotkey();
        const QString shown = takeMessage();
        if (refused) {
            QVERIFY2(shown.startsWith(u("저장 실패:\n")), qPrintable(shown));
            QVERIFY(!QFileInfo::exists(config));
            return;
        }
        QCOMPARE(shown, u("단축키가 적용되었습니다."));
        QVERIFY(!QFileInfo(config).isSymLink());
        // "Ctrl + Alt + K" is stored without spaces and in small letters. The new file begins with
        // an empty line, followed by the one setting.
        QCOMPARE(readFile(config), QByteArray("\nhotkey: \"ctrl+alt+k\"\n"));
        QVERIFY(!QFileInfo::exists(elsewhere));
    }

    void hostWithoutWindowsDisablesTheirButtons()
    {
        m_window.reset();
        // The first window and its controller are gone by now, so nothing points to the recorder
        // any more. The options below leave `windows` unset, which is the case under test.
        m_windows.reset();
        m_window = std::make_unique<QWidget>();
        HelpDialogOptions options;
        options.base_dir = base();
        options.embedded = true;
        options.window = m_window.get();
        m_controller = new HelpDialog(std::move(options), m_window.get());
        m_editor = PromptEditor::build(*m_controller, m_window.get());
        m_window->show();
        QTRY_VERIFY_WITH_TIMEOUT(m_controller->loaded(), qo::test::kWaitDeadlineMs); // the embedded first load waits for the idle loop
        QVERIFY(!m_editor->restore_button()->isEnabled());
        QVERIFY(!m_editor->add_purpose_button()->isEnabled());
        QVERIFY(m_editor->edit_button()->isEnabled()); // the Auto's composition editor
        select(u("document_opinion"));
        // For an ordinary prompt the same button opens the assistant, which needs a host window,
        // so it is disabled here although it was enabled for the Auto.
        QVERIFY(!m_editor->edit_button()->isEnabled());
        m_windows = std::make_unique<RecordingWindows>();
    }
};

// The Q_OBJECT class is defined in this .cpp, so its generated moc code has to be included here
// after the class; without it the test would not link.
QTEST_MAIN(TestHelpDialog)
#include "test_help_dialog.moc"
