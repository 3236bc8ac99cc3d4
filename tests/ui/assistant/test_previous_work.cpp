// The assistant's previous-work side on a real X server: a storage folder
// filled by the job writers (history.log and work records with PNGs), the
// picker opened from the window's button, its list, search and refusals, the
// import with and without the question, the two answer tabs, the per-entry
// buffers, reset, and a run at the loopback relay that carries the
// imported photos' bytes.
#include "assistant_relay_replies.h"
#include "core/assistant_runner/assistant_runner.h"
#include "core/assistant/previous_work_reader.h"
#include "core/assistant/prompt_trace.h"
#include "core/jobs/history_paths.h"
#include "core/jobs/work_records.h"
#include "core/prompts/auto_composition.h"
#include "core/prompts/store_binding.h"
#include "message_box_answer.h"
#include "temp_home.h"
#include "test_server_process.h"
#include "ui/assistant/assistant_material.h"
#include "ui/assistant/assistant_window.h"
#include "ui/assistant/assistant_workspace.h"
#include "ui/assistant/previous_work_dialog.h"
#include "ui/assistant/previous_work_part.h"
#include "ui/toolkit/hub_buttons.h"
#include "utils/model_catalog.h"
#include "utils/paths.h"
#include "utils/storage_policy.h"
#include "wait_deadline.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTextBlock>
#include <QScreen>
#include <QtTest>

using namespace qo;
using namespace qo::ui::assistant;
using qo::test::BoxAnswer;
using qo::test::TestServerProcess;
using qo::test::assistant_relay::generated;
using qo::test::assistant_relay::kToken;

namespace {

// Plays the signed-in member for the code that asks for an account. The token is a public field so
// that a test can change it while a window is open. init() sets it back before the next test.
class Account : public prompts::AccountSource {
public:
    std::optional<QString> token = QStringLiteral("token-1");
    std::optional<QString> member_token() override { return token; }
    // Must stay the same text as the address given to bind_identity() in initTestCase(), just as
    // the starting token matches the one bound there.
    std::optional<QString> update_base_url() override { return QStringLiteral("https://account.example.test"); }
    bool update_token_present() override { return true; }
};

// Different page numbers give images of different width and hue, so their files can be told apart:
// page(2) is 50 × 32 with hue 100, page(9) is 57 × 32 with hue 450 % 360 = 90.
QImage page(int n)
{
    QImage image(48 + n, 32, QImage::Format_RGB32);
    image.fill(QColor::fromHsv(n * 50 % 360, 180, 220));
    return image;
}

// An opener that saves nothing and hands out the given files (the file
// dialog without them).
class FilesHost : public AssistantHost {
public:
    // Keeps the pointer without owning the list, so the caller's list must outlive the window that
    // holds this host.
    explicit FilesHost(QStringList* files) : m_files(files) {}
    void apply(const QString&, const qo::assistant::PromptRevision&) override {}
    // A null list falls through to the real chooser. Tests that pass no list must therefore not
    // add images by hand.
    QStringList choose_files(QWidget* parent) override { return m_files ? *m_files : AssistantHost::choose_files(parent); }

private:
    QStringList* m_files;
};

// Searches all descendants and compares the whole visible label, so a change of wording makes this
// return null. The first match wins.
QPushButton* buttonNamed(QWidget* root, const QString& text)
{
    for (auto* b : root->findChildren<QPushButton*>())
        if (b->text() == text)
            return b;
    return nullptr;
}

} // namespace

// Qt Test runs the private slots in the order they are declared: initTestCase() once, init()
// before each test, cleanupTestCase() last. The tests share one storage folder and its jobs, while
// each opens its own window and closes it again. A test that changes a stored file or the account
// must not leave that behind for the next one.
class TestPreviousWork : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;
    // No pause before a retry, and a short stage limit.
    struct QuickRunner : assistant::RunnerEnvironment {
        void pause(double) override {}
        // Seconds. A relay that does not answer should fail a stage soon instead of holding up the
        // whole run.
        int stage_timeout_seconds() override { return 20; }
    } m_runner;
    std::unique_ptr<TestServerProcess> m_server;
    std::unique_ptr<QWidget> m_parent;
    std::unique_ptr<prompts::AccountSource> m_oldSource;
    // Borrowed: the installed account source owns the object. It is valid from initTestCase()
    // until cleanupTestCase() puts the old source back.
    Account* m_account = nullptr;
    // Kept as JSON and parsed anew by config() on each call. It must be filled before writeJob(),
    // storedPage() or options() is used.
    Json m_config;
    QString m_log;
    jobs::HistoryEntry m_lab;      // two photos, this entry's kind
    jobs::HistoryEntry m_progress; // one photo, another kind

    settings::Settings config() const { return settings::parse(m_config); }

    // Writes one finished job the way the job writers do: a record folder with the photos and the
    // answer, then a block in the history log. With an id no new folder is made. The existing
    // record gets the new answer, and the log gets a second block that names it.
    jobs::HistoryEntry writeJob(const QString& ts, const QString& mode, const QString& label, const QString& answer,
                                int images, const QString& id = {})
    {
        QList<QImage> pages;
        // The last digit of the timestamp shifts the page numbers, so jobs get different photos.
        // "08:00:01" with two images gives page(2) and page(3), "09:00:03" with one image gives
        // page(4).
        for (int i = 1; i <= images; ++i)
            pages << page(i + ts.right(1).toInt());
        jobs::HistoryMetadata meta;
        meta.mode = mode;
        meta.label = label;
        meta.images = images;
        meta.model = QStringLiteral("gemini-3.7-flash");
        // A record delivered again is named by a second history entry.
        meta.record = id.isEmpty() ? jobs::save_work_record(pages, answer, ts, meta, config()) : id;
        // The record must already exist here, because the result of resolve_record() is used
        // without a check.
        if (!id.isEmpty()) // a retry rewrites the answer in place
            test::writeFile(QDir(*jobs::resolve_record(config(), id)).filePath("result.txt"), answer.toUtf8());
        jobs::append_history_block(m_log, jobs::history_block(ts, meta, answer));
        // Only the record name is filled in, which is all storedPage() needs. This is not the full
        // entry a reader would return.
        jobs::HistoryEntry e;
        e.record = meta.record;
        return e;
    }

    // Returns the raw file bytes, not decoded pixels, so a comparison with it shows a
    // byte-for-byte copy. Pages count from 1. A file that cannot be opened gives an empty array.
    QByteArray storedPage(const jobs::HistoryEntry& e, int n) const
    {
        QFile f(QDir(*jobs::resolve_record(config(), e.record)).filePath(QStringLiteral("capture_p%1.png").arg(n)));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // Describes a window opened on the "lab" entry with "progress" as the second one. Jobs written
    // with mode "lab" are then of the window's own kind, and the "progress" job is the foreign one
    // that brings up the warning and the question.
    AssistantOptions options(QStringList* files = nullptr)
    {
        AssistantOptions o;
        o.config = config();
        o.mode_id = "lab";
        o.mode_name = QStringLiteral("검사 결과");
        o.system = QStringLiteral("검사 결과를 정리합니다.");
        o.user = QStringLiteral("날짜순으로 씁니다.");
        o.prompt_context = Json{{"system", "검사 결과를 정리합니다."}};
        o.prompt_inventory = Json{{"lab", Json::array({"system", "user"})}, {"progress", Json::array({"system", "user"})}};
        // The names given here are the texts the tests later look up in the window's entry list,
        // so they must match those lookups.
        o.mode_options = Json{{"lab", {{"name", "검사 결과"}, {"system", "검사 결과를 정리합니다."}, {"user", "날짜순으로 씁니다."}}},
                              {"progress", {{"name", "경과기록"}, {"system", "경과를 씁니다."}, {"user", "SOAP로 씁니다."}}}};
        o.host = std::make_shared<FilesHost>(files);
        o.base_dir = m_home->baseDir();
        return o;
    }

    static QPlainTextEdit* box(QWidget* window, const char* name)
    {
        return window->findChild<QPlainTextEdit*>(QString::fromLatin1(name));
    }

    // Clicks "이전 작업 불러오기" and waits for the picker.
    PreviousWorkDialog* openPicker(AssistantWindow* w)
    {
        QPushButton* open = buttonNamed(w, QStringLiteral("이전 작업 불러오기"));
        // A missing or disabled button gives null, and the caller's QVERIFY(picker) then stops the
        // test.
        if (!open || !open->isEnabled())
            return nullptr;
        QTest::mouseClick(open, Qt::LeftButton);
        PreviousWorkDialog* picker = nullptr;
        // The picker is looked up again on each poll, since it need not exist yet when the click
        // returns. Being a child of the window is not enough, it must also be visible.
        const bool shown = QTest::qWaitFor([&] {
            picker = w->findChild<PreviousWorkDialog*>();
            return picker && picker->isVisible();
        });
        return shown ? picker : nullptr;
    }

    // Selects the row whose text starts with `timestamp` and presses the load button.
    static void loadRow(PreviousWorkDialog* picker, const QString& timestamp)
    {
        // Row texts begin with the timestamp, as in "2026-04-02 09:00:03 · …", so the full
        // timestamp picks one job whatever its position in the list.
        for (int row = 0; row < picker->row_count(); ++row)
            if (picker->row_text(row).startsWith(timestamp)) {
                picker->select_row(row);
                // The button acts on the selected row, so the selection has to come first. The
                // helper returns straight after the click because a successful import closes the
                // picker, and the loop must not touch it again.
                QTest::mouseClick(picker->findChild<QPushButton*>(QStringLiteral("previousWorkLoad")), Qt::LeftButton);
                return;
            }
        // QFAIL records the failure and leaves only this helper. The calling test goes on to its
        // next check.
        QFAIL("row not listed");
    }

private Q_SLOTS:
    // The order matters: the temporary home and the relay come first because the variables below
    // are built from their paths and address. Those are set before any window opens, and the jobs
    // are written only once the configuration points at the storage folder.
    void initTestCase()
    {
        m_home = std::make_unique<test::TempHome>();
        m_server = std::make_unique<TestServerProcess>();
        qputenv("QUILLORBIT_UPDATE_TOKEN", kToken.toUtf8());
        qputenv("QUILLORBIT_RELAY_ENDPOINT", m_server->baseUrl().toUtf8());
        qputenv("QUILLORBIT_ACCOUNT_ENDPOINT", m_server->baseUrl().toUtf8());
        qputenv(assistant::trace::TRACE_DIR_ENV, m_home->path("traces").toUtf8());
        test::writeFile(QDir(m_home->baseDir()).filePath("config.yaml"), "api:\n  model: gemini-3.7-flash\n");
        assistant::install_runner_environment(&m_runner);
        // Drops a base folder remembered from before the temporary home was set up.
        paths::reset_base_dir_cache();

        auto account = std::make_unique<Account>();
        // The raw pointer has to be taken before the move, which leaves the unique_ptr empty.
        m_account = account.get();
        m_oldSource = prompts::install_account_source(std::move(account));
        Json member{{"user_id", "user-1"}, {"account_id", "acc-1"}, {"label", "진료과 계정"}};
        // Binds the identity with the same address and token that Account hands out, so the member
        // asking and the bound member agree.
        QVERIFY(!prompts::bind_identity(member, "https://account.example.test", "token-1").is_null());

        QDir().mkpath(m_home->path("storage"));
        m_config = Json{{"api", {{"model", "gemini-3.7-flash"}}}, {"specimen_dir", m_home->path("storage").toStdString()}};
        m_log = jobs::resolve_history_path(config(), jobs::HISTORY_FILE_KEY);
        // Four history blocks are written in all, but the picker is expected to list three rows.
        // This block and the next name the same record, so only the later one, 08:10:02, appears.
        // The answer written here is replaced by that second delivery.
        m_lab = writeJob("2026-04-01 08:00:01", "lab", "검사 결과", "첫 판독", 2);
        // The same record delivered again: listed once, with this answer.
        writeJob("2026-04-01 08:10:02", "lab", "검사 결과", "Hb 13.1 (정상)\nPLT 250", 2, m_lab.record);
        m_progress = writeJob("2026-04-02 09:00:03", "progress", "경과기록", "S) 통증 호전", 1);
        // A job whose record folder expired.
        const auto gone = writeJob("2026-04-03 10:00:04", "lab", "검사 결과", "만료된 답변", 1);
        // Only the folder goes, the history block stays. The job is therefore still listed, as the
        // newest row, but cannot be loaded.
        QVERIFY(QDir(*jobs::resolve_record(config(), gone.record)).removeRecursively());

        m_parent = std::make_unique<QWidget>();
        m_parent->setWindowTitle("prompt editor");
        m_parent->resize(400, 300);
        m_parent->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_parent.get()));
    }

    // Takes things down against the order of use. The runner environment is a member of this
    // object, so it is uninstalled before the object ends, and the temporary home goes last
    // because the others work with paths inside it.
    void cleanupTestCase()
    {
        assistant::install_runner_environment(nullptr);
        prompts::install_account_source(std::move(m_oldSource));
        m_parent.reset();
        m_server.reset();
        m_home.reset();
    }

    // Runs before each test, so a reply scripted for the relay or another member's token set by
    // one test does not reach the next.
    void init()
    {
        m_server->reset();
        m_account->token = QStringLiteral("token-1");
    }

    // The list holds each job once, newest first; the search narrows it; an
    // expired job and a job of another kind say so; importing into an empty
    // window asks nothing and stages owner-only copies of the photos.
    void pickerListsFiltersAndLoads()
    {
        // QPointer turns null when the window is destroyed, which is how the end of this test sees
        // that closing really deleted it.
        QPointer<AssistantWindow> w = open_prompt_assistant(m_parent.get(), options());
        QVERIFY(QTest::qWaitForWindowExposed(w.data()));
        PreviousWorkDialog* picker = openPicker(w);
        QVERIFY(picker);
        QCOMPARE(picker->windowModality(), Qt::WindowModal);
        QCOMPARE(picker->row_count(), 3);
        QCOMPARE(picker->row_text(0), QStringLiteral("2026-04-03 10:00:04 · 검사 결과 · 1장"));
        QCOMPARE(picker->warning(), QStringLiteral("원본 사진이 없거나 보관 기간이 끝난 작업입니다."));
        // Nothing has been selected by the test yet: the picker opens on the newest row, here the
        // expired job, and already shows that row's warning.
        QVERIFY(!picker->can_load());
        picker->select_row(1);
        QCOMPARE(picker->caption(), QStringLiteral("2026-04-02 09:00:03\n경과기록"));
        QCOMPARE(picker->warning(), QStringLiteral("다른 문서 종류입니다. 현재 수정 범위는 유지됩니다."));
        // Another kind of document is a warning and no refusal. Only the expired job above blocks
        // loading.
        QVERIFY(picker->can_load());

        auto* search = picker->findChild<QLineEdit*>(QStringLiteral("previousWorkSearch"));
        search->setFocus();
        QTest::keyClicks(search, QStringLiteral("04-01"));
        // "04-01" occurs only in the timestamp of the twice delivered job, so one of the three
        // rows stays.
        QTRY_COMPARE_WITH_TIMEOUT(picker->row_count(), 1, qo::test::kWaitDeadlineMs);
        QCOMPARE(picker->row_text(0), QStringLiteral("2026-04-01 08:10:02 · 검사 결과 · 2장"));
        // The answer of the second delivery, not the "첫 판독" that was first saved in the record.
        QCOMPARE(picker->answer(), QStringLiteral("Hb 13.1 (정상)\nPLT 250"));
        QCOMPARE(picker->meta(), models::display_model("gemini-3.7-flash") + QStringLiteral(" · 사진 2장"));
        QVERIFY(picker->warning().isEmpty());
        search->clear();
        search->setText(QStringLiteral("경과"));
        QTRY_COMPARE_WITH_TIMEOUT(picker->row_count(), 1, qo::test::kWaitDeadlineMs);
        search->clear();
        QTest::keyClicks(search, QStringLiteral("04-01"));
        QTRY_COMPARE_WITH_TIMEOUT(picker->row_count(), 1, qo::test::kWaitDeadlineMs);

        // Would answer a question with "no" and note its text. If the window asked after all, the
        // import would be refused and the empty list expected below would not be empty.
        BoxAnswer never(QMessageBox::No);
        QTest::mouseClick(picker->findChild<QPushButton*>(QStringLiteral("previousWorkLoad")), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!w->findChild<PreviousWorkDialog*>(), qo::test::kWaitDeadlineMs);
        QCOMPARE(never.texts, QStringList());

        QCOMPARE(w->attachments()->count(), 2);
        for (int i = 0; i < 2; ++i) {
            const QString path = w->attachments()->paths()[i];
            QVERIFY(QFileInfo(path).fileName().startsWith(PREVIOUS_WORK_PREFIX));
            QVERIFY(path.endsWith(".png"));
            // Masks out all but the read bits of group and others, and expects none of them to be
            // set.
            QCOMPARE(QFileInfo(path).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
            // Attachments count from 0 and record pages from 1, hence i + 1. Equal bytes also show
            // that the page order was kept.
            QCOMPARE(test::readFile(path), storedPage(m_lab, i + 1));
            // Listed as temporary, the file belongs to the window, which has to delete it on
            // close, reset or the next import.
            QVERIFY(w->attachments()->temporary().contains(path));
        }
        QCOMPARE(box(w, "expectedOutput")->toPlainText(), QStringLiteral("Hb 13.1 (정상)\nPLT 250"));
        // The import must not be an undo step, or undo would take the loaded answer out of the box
        // again.
        QVERIFY(!box(w, "expectedOutput")->document()->isUndoAvailable());
        QCOMPARE(w->status_text(), QStringLiteral("이전 작업의 사진 2장과 답변을 불러왔습니다. 바꿀 점을 입력하세요."));
        PreviousWorkPart* part = w->previous_work();
        QCOMPARE(part->source_line(),
                 QStringLiteral("2026-04-01 08:10:02 · 검사 결과\n당시 모델: ") + models::display_model("gemini-3.7-flash"));
        QVERIFY(part->tabs_visible());
        QCOMPARE(part->provenance(), QStringLiteral("기존 답변 · AI 재실행 없음"));
        QVERIFY(part->tab_button("record")->isEnabled());
        // There is no generated answer yet, so its tab is shown but cannot be chosen.
        QVERIFY(!part->tab_button("generated")->isEnabled());

        // Editing the source afterwards marks the line and the saved answer.
        box(w, "sourceText")->setFocus();
        QTest::keyClicks(box(w, "sourceText"), QStringLiteral("Hb 12"));
        QTRY_VERIFY_WITH_TIMEOUT(part->source_line().contains(QStringLiteral(" · 입력 변경됨")), qo::test::kWaitDeadlineMs);
        QCOMPARE(part->provenance(), QStringLiteral("기존 답변 · AI 재실행 없음 · 입력 변경 전 참고 답변"));
        box(w, "expectedOutput")->setFocus();
        QTest::keyClicks(box(w, "expectedOutput"), QStringLiteral("!"));
        // The two marks are independent and have a fixed order: the edit of the answer comes
        // first, although the source was changed earlier.
        QTRY_COMPARE_WITH_TIMEOUT(part->provenance(), QStringLiteral("기존 답변 · AI 재실행 없음 · 편집됨 · 입력 변경 전 참고 답변"), qo::test::kWaitDeadlineMs);

        // Closing the window deletes the staged photos.
        const QStringList staged = w->attachments()->paths();
        w->close_window();
        // Null means destroyed, not just hidden. The staged paths were copied beforehand because
        // the window can no longer be asked for them.
        QTRY_VERIFY_WITH_TIMEOUT(!w, qo::test::kWaitDeadlineMs);
        for (const QString& path : staged)
            QVERIFY(!QFileInfo::exists(path));
    }

    // Over typed input, or for a job of another kind, the window asks; "no"
    // changes nothing and leaves the picker open; "yes" replaces the photos
    // (deleting the window's own earlier files, never a chosen one).
    void importOverInputAsksFirst()
    {
        // Declared before the window, since the host keeps a pointer to this list.
        QStringList files{m_home->path("chosen.png")};
        QVERIFY(page(9).save(files[0], "PNG"));
        QPointer<AssistantWindow> w = open_prompt_assistant(m_parent.get(), options(&files));
        QVERIFY(QTest::qWaitForWindowExposed(w.data()));
        // Gets its files from FilesHost::choose_files(), so no file dialog opens.
        w->add_images();
        box(w, "instruction")->setPlainText(QStringLiteral("날짜를 통일"));
        box(w, "sourceText")->setPlainText(QStringLiteral("원문"));

        PreviousWorkDialog* picker = openPicker(w);
        QVERIFY(picker);
        {
            // The answer holds only inside this block, so this "no" cannot answer the question of
            // the second attempt below.
            BoxAnswer no(QMessageBox::No);
            loadRow(picker, "2026-04-02 09:00:03");
            QTRY_COMPARE_WITH_TIMEOUT(no.texts.size(), 1, qo::test::kWaitDeadlineMs);
            QCOMPARE(no.texts[0], QStringLiteral("선택한 작업의 사진과 답변을 불러올까요?\n"
                                                 "현재 사진·원문·답변·수정 요청·시험 결과가 교체됩니다.\n"
                                                 "작업 종류: 경과기록 · 현재 수정 범위는 유지됩니다."));
        }
        QVERIFY(picker->isVisible());
        // A chosen photo is attached under its own path, not as a copy. That is why the window
        // must never delete it.
        QCOMPARE(w->attachments()->paths(), files);
        QCOMPARE(box(w, "instruction")->toPlainText(), QStringLiteral("날짜를 통일"));
        QCOMPARE(box(w, "sourceText")->toPlainText(), QStringLiteral("원문"));
        QVERIFY(!w->previous_work()->loaded());

        {
            BoxAnswer yes(QMessageBox::Yes);
            loadRow(picker, "2026-04-02 09:00:03");
            QTRY_VERIFY_WITH_TIMEOUT(!w->findChild<PreviousWorkDialog*>(), qo::test::kWaitDeadlineMs);
        }
        QCOMPARE(w->attachments()->count(), 1);
        // The chosen photo is no longer attached but still on disk. Only files the window staged
        // itself are deleted.
        QVERIFY(QFileInfo::exists(files[0]));
        QVERIFY(box(w, "instruction")->toPlainText().isEmpty());
        QVERIFY(box(w, "sourceText")->toPlainText().isEmpty());
        const QString first = w->attachments()->paths()[0];

        // A second import replaces the window's own file: it is deleted.
        picker = openPicker(w);
        QVERIFY(picker);
        {
            BoxAnswer yes(QMessageBox::Yes);
            loadRow(picker, "2026-04-01 08:10:02");
            QTRY_VERIFY_WITH_TIMEOUT(!w->findChild<PreviousWorkDialog*>(), qo::test::kWaitDeadlineMs);
        }
        QCOMPARE(w->attachments()->count(), 2);
        // The staged copy from the first import is gone once the second import has taken its
        // place.
        QVERIFY(!QFileInfo::exists(first));

        // Reset asks; "yes" deletes the staged photos and empties the part.
        const QStringList staged = w->attachments()->paths();
        {
            BoxAnswer yes(QMessageBox::Yes);
            w->reset();
        }
        for (const QString& path : staged)
            QVERIFY(!QFileInfo::exists(path));
        QVERIFY(!w->previous_work()->loaded());
        QVERIFY(!w->previous_work()->tabs_visible());
        QVERIFY(w->previous_work()->source_line().isEmpty());
        QVERIFY(QFileInfo::exists(files[0]));
        w->close_window();
    }

    // "현재 프롬프트로 생성" after an import: the relay receives the stored
    // photos' bytes, the answer becomes the "generated" tab beside the saved
    // one, and each entry keeps its own buffers.
    void generatedAnswerAndPerEntryBuffers()
    {
        QPointer<AssistantWindow> w = open_prompt_assistant(m_parent.get(), options());
        QVERIFY(QTest::qWaitForWindowExposed(w.data()));
        PreviousWorkDialog* picker = openPicker(w);
        QVERIFY(picker);
        loadRow(picker, "2026-04-01 08:10:02");
        // The window is empty and the job is of its own kind, so no question comes up and no
        // BoxAnswer is needed.
        QTRY_VERIFY_WITH_TIMEOUT(w->previous_work()->loaded(), qo::test::kWaitDeadlineMs);
        PreviousWorkPart* part = w->previous_work();

        // The reply must be in place before the draft starts, as the request goes out to the relay
        // from there.
        m_server->script(generated(std::string("Hb 13.1 g/dL")));
        w->draft_expected_output();
        QTRY_COMPARE_WITH_TIMEOUT(box(w, "expectedOutput")->toPlainText(), QStringLiteral("Hb 13.1 g/dL"), qo::test::kWaitDeadlineMs);
        QList<QByteArray> sent;
        for (const auto& r : m_server->requests(true)) {
            // Kept in a named value because the loop below walks over a part of it by reference. A
            // temporary would be gone before the first step.
            const Json body = r.json();
            for (const Json& p : body["payload"]["contents"][0]["parts"])
                if (p.contains("inline_data"))
                    sent << QByteArray::fromBase64(QByteArray::fromStdString(p["inline_data"]["data"].get<std::string>()));
        }
        // The photos are gathered over all recorded requests, so this equality shows three things:
        // the bytes are unchanged, the pages are in order, and each was sent just once.
        QCOMPARE(sent, (QList<QByteArray>{storedPage(m_lab, 1), storedPage(m_lab, 2)}));

        QCOMPARE(part->tab(), QStringLiteral("generated"));
        QTRY_VERIFY_WITH_TIMEOUT(part->provenance().startsWith(QStringLiteral("새로 생성한 답변 · ")), qo::test::kWaitDeadlineMs);
        // Nothing has changed since the run, so the answer must not be marked as outdated yet.
        QVERIFY(!part->provenance().contains(QStringLiteral("현재 입력·설정과 다름")));
        QVERIFY(part->tab_button("generated")->isEnabled());
        QTest::mouseClick(part->tab_button("record"), Qt::LeftButton);
        QCOMPARE(box(w, "expectedOutput")->toPlainText(), QStringLiteral("Hb 13.1 (정상)\nPLT 250"));
        QCOMPARE(part->provenance(), QStringLiteral("기존 답변 · AI 재실행 없음"));
        // Changed while the saved answer is on screen. The generated one must still be marked as
        // outdated when its tab is opened again.
        box(w, "sourceText")->setPlainText(QStringLiteral("다른 원문"));
        QTest::mouseClick(part->tab_button("generated"), Qt::LeftButton);
        QCOMPARE(box(w, "expectedOutput")->toPlainText(), QStringLiteral("Hb 13.1 g/dL"));
        QTRY_VERIFY_WITH_TIMEOUT(part->provenance().endsWith(QStringLiteral(" · 현재 입력·설정과 다름")), qo::test::kWaitDeadlineMs);

        // Another entry starts without buffers; coming back restores them.
        QComboBox* modes = nullptr;
        // Finds the entry list by its content: the combo box that offers "경과기록".
        for (auto* c : w->findChildren<QComboBox*>())
            if (c->findText(QStringLiteral("경과기록")) >= 0)
                modes = c;
        QVERIFY(modes);
        const int progress = modes->findText(QStringLiteral("경과기록"));
        QVERIFY(progress >= 0);
        modes->setCurrentIndex(progress);
        // QComboBox emits activated() only for a choice made by the user, not for
        // setCurrentIndex(), so the signal is sent by hand to make the window switch.
        Q_EMIT modes->activated(progress);
        QTRY_VERIFY_WITH_TIMEOUT(!part->tabs_visible(), qo::test::kWaitDeadlineMs);
        QVERIFY(part->loaded()); // the job stays loaded, and so does the source line
        modes->setCurrentIndex(modes->findText(QStringLiteral("검사 결과")));
        Q_EMIT modes->activated(modes->currentIndex());
        QTRY_VERIFY_WITH_TIMEOUT(part->tabs_visible(), qo::test::kWaitDeadlineMs);
        QCOMPARE(part->tab(), QStringLiteral("generated"));
        // Both buffers are back: the saved answer is checked here while the box shows the
        // generated one.
        QCOMPARE(part->buffer("record"), QStringLiteral("Hb 13.1 (정상)\nPLT 250"));
        QCOMPARE(box(w, "expectedOutput")->toPlainText(), QStringLiteral("Hb 13.1 g/dL"));
        w->close_window();
    }

    // A saved answer ending in a line break is shown and kept as it stands;
    // the notices of a generated answer come back with it after the window
    // moved to another entry and back.
    void finalBreakAndNoticesKept()
    {
        const QString result = QDir(*jobs::resolve_record(config(), m_progress.record)).filePath("result.txt");
        const QByteArray original = test::readFile(result);
        // Only result.txt gets the line break, the history log keeps the answer without it. Seeing
        // the break in the window shows that the text comes from the record.
        test::writeFile(result, "S) 통증 호전\n");
        // Puts the file back even when a failed check leaves the test early, since the other tests
        // read the same record.
        const auto restore = qScopeGuard([&] { test::writeFile(result, original); });

        QPointer<AssistantWindow> w = open_prompt_assistant(m_parent.get(), options());
        QVERIFY(QTest::qWaitForWindowExposed(w.data()));
        PreviousWorkDialog* picker = openPicker(w);
        QVERIFY(picker);
        {
            BoxAnswer yes(QMessageBox::Yes); // another kind of document asks first
            loadRow(picker, "2026-04-02 09:00:03");
            QTRY_VERIFY_WITH_TIMEOUT(!w->findChild<PreviousWorkDialog*>(), qo::test::kWaitDeadlineMs);
        }
        PreviousWorkPart* part = w->previous_work();
        QCOMPARE(box(w, "expectedOutput")->toPlainText(), QStringLiteral("S) 통증 호전\n"));
        // No "편집됨" here: the final line break must not make the untouched answer look edited.
        QTRY_COMPARE_WITH_TIMEOUT(part->provenance(), QStringLiteral("기존 답변 · AI 재실행 없음"), qo::test::kWaitDeadlineMs);

        // This message as an answer is expected to raise exactly one notice, the "1건" looked for
        // below.
        m_server->script(generated(prompts::purpose_unsupported_message().toStdString()));
        w->draft_expected_output();
        QTRY_COMPARE_WITH_TIMEOUT(part->tab(), QStringLiteral("generated"), qo::test::kWaitDeadlineMs);
        // Looks for the notice button afresh on each poll, so a button that was replaced in the
        // meantime is still found. No such button counts as not shown.
        const auto noticeShown = [&] {
            const QPushButton* notice = nullptr;
            for (auto* b : w->findChildren<QPushButton*>())
                if (b->text().startsWith(QStringLiteral("⚠  이 출력의 확인사항 1건")))
                    notice = b;
            return notice && notice->isVisible();
        };
        QTRY_VERIFY_WITH_TIMEOUT(noticeShown(), qo::test::kWaitDeadlineMs);
        QCOMPARE(part->buffer("record"), QStringLiteral("S) 통증 호전\n"));

        QComboBox* modes = w->findChild<QComboBox*>(QStringLiteral("modePicker"));
        QVERIFY(modes);
        // Goes to the other entry and straight back without waiting in between, then checks that
        // the tab and its notice returned.
        for (const QString& name : {QStringLiteral("경과기록"), QStringLiteral("검사 결과")}) {
            modes->setCurrentIndex(modes->findText(name));
            Q_EMIT modes->activated(modes->currentIndex());
        }
        QTRY_VERIFY_WITH_TIMEOUT(part->tabs_visible(), qo::test::kWaitDeadlineMs);
        QCOMPARE(part->tab(), QStringLiteral("generated"));
        QTRY_VERIFY_WITH_TIMEOUT(noticeShown(), qo::test::kWaitDeadlineMs);
        // Kept for good: a trip to the saved answer and back shows them again.
        QTest::mouseClick(part->tab_button("record"), Qt::LeftButton);
        QCOMPARE(box(w, "expectedOutput")->toPlainText(), QStringLiteral("S) 통증 호전\n"));
        // The notice belongs to the generated answer, so it must vanish while the saved one is
        // shown.
        QTRY_VERIFY_WITH_TIMEOUT(!noticeShown(), qo::test::kWaitDeadlineMs);
        QTest::mouseClick(part->tab_button("generated"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(noticeShown(), qo::test::kWaitDeadlineMs);
        w->close_window();
    }

    // Signing in as someone else while the picker is open empties it on the
    // next selection, with the account message.
    void accountChangeEmptiesThePicker()
    {
        QPointer<AssistantWindow> w = open_prompt_assistant(m_parent.get(), options());
        QVERIFY(QTest::qWaitForWindowExposed(w.data()));
        PreviousWorkDialog* picker = openPicker(w);
        QVERIFY(picker);
        // Changed after the list was filled, so the rows on screen still belong to the former
        // member until the next selection checks the account.
        m_account->token = QStringLiteral("token-of-another-member");
        picker->select_row(1);
        QCOMPARE(picker->row_count(), 0);
        QCOMPARE(picker->caption(), QStringLiteral("이전 작업을 표시할 수 없습니다."));
        QCOMPARE(picker->warning(), QStringLiteral("로그인 계정이 변경되었습니다. 이전 작업 목록을 다시 여세요."));
        QVERIFY(!picker->can_load());
        picker->reject();
        QTRY_VERIFY_WITH_TIMEOUT(!w->findChild<PreviousWorkDialog*>(), qo::test::kWaitDeadlineMs);
        // Nothing from the former member's jobs has reached the window.
        QVERIFY(w->attachments()->count() == 0);
        w->close_window();
    }

    // The picker lies inside the screen with its buttons reachable (also
    // run at 200 % and on a 1366 × 768 screen).
    void pickerFitsTheScreen()
    {
        QPointer<AssistantWindow> w = open_prompt_assistant(m_parent.get(), options());
        QVERIFY(QTest::qWaitForWindowExposed(w.data()));
        PreviousWorkDialog* picker = openPicker(w);
        QVERIFY(picker);
        QVERIFY(QTest::qWaitForWindowExposed(picker));
        const QRect screen = picker->screen()->availableGeometry();
        // frameGeometry() includes the title bar and borders, and availableGeometry() leaves out
        // panels. The check is repeated because the window system may still move the window after
        // it is first exposed. On failure the message gives position and size.
        QTRY_VERIFY2(screen.contains(picker->frameGeometry()), qPrintable(QStringLiteral("%1,%2 %3x%4")
                                                                             .arg(picker->frameGeometry().x())
                                                                             .arg(picker->frameGeometry().y())
                                                                             .arg(picker->frameGeometry().width())
                                                                             .arg(picker->frameGeometry().height())));
        auto* load = picker->findChild<QPushButton*>(QStringLiteral("previousWorkLoad"));
        QVERIFY(load->isVisible());
        // The button's corner is mapped into the picker's coordinates first, because its own
        // geometry is relative to its direct parent.
        QVERIFY(picker->rect().contains(QRect(load->mapTo(picker, QPoint(0, 0)), load->size())));
        QTest::keyClick(picker, Qt::Key_Escape);
        QTRY_VERIFY_WITH_TIMEOUT(!w->findChild<PreviousWorkDialog*>(), qo::test::kWaitDeadlineMs);
        w->close_window();
    }

    // A stored answer of 3,000,000 characters on one line: the picker shows
    // it in pieces, so that only what is on screen is laid out, and gives it
    // back whole; the next row shows its own answer.
    void hugeAnswerShownInPieces()
    {
        auto reader = std::make_shared<assistant::PreviousWorkReader>(config(), m_home->baseDir());
        std::vector<jobs::HistoryEntry> entries = reader->entries();
        QVERIFY(!entries.empty());
        jobs::HistoryEntry huge = entries.front();
        // One line without any break, with spaces at 50, 147, 244 and so on. Wrapping alone could
        // not keep it from being laid out as one huge block.
        huge.text = QString(3000000, u'x');
        for (qsizetype i = 50; i < huge.text.size(); i += 97)
            huge.text[i] = u' ';
        // The long entry is a copy put in front, so the original it was made from is now row 1 and
        // serves as the "next row" below.
        entries.insert(entries.begin(), huge);
        // The dialog is built directly, without an assistant window. The load callback just
        // returns false, and this test never presses the button.
        QPointer<PreviousWorkDialog> picker =
            new PreviousWorkDialog(m_parent.get(), reader, entries, [](const auto&) { return false; }, "lab");
        // Deletes the dialog on an early exit too. If it is already gone the QPointer is null, and
        // deleting null does nothing.
        const auto drop = qScopeGuard([&] { delete picker; });
        auto* view = picker->findChild<QPlainTextEdit*>(QStringLiteral("previousWorkAnswer"));
        QVERIFY(view);
        QVERIFY(view->document()->blockCount() >= int(huge.text.size() / WorkspaceText::PIECE_CHARS));
        for (QTextBlock b = view->document()->begin(); b.isValid(); b = b.next())
            QVERIFY(b.length() <= WorkspaceText::PIECE_CHARS + 1);
        // The pieces must join up without the breaks between them. QVERIFY is used so that a
        // failure does not try to print the texts.
        QVERIFY(picker->answer() == huge.text);
        picker->show();
        QVERIFY(QTest::qWaitForWindowExposed(picker.data()));
        picker->select_row(1);
        QCOMPARE(picker->answer(), entries[1].text);
    }

    // Without a storage folder the button's picker does not open: the error box says why.
    void noStorageFolderShowsTheReason()
    {
        AssistantOptions o = options();
        // Has the model but no specimen_dir, which is where the other tests name their storage
        // folder.
        o.config = settings::parse(Json{{"api", {{"model", "gemini-3.7-flash"}}}});
        QPointer<AssistantWindow> w = open_prompt_assistant(m_parent.get(), std::move(o));
        QVERIFY(QTest::qWaitForWindowExposed(w.data()));
        // Has to exist before the click, since the error box may open and wait for its answer
        // during it.
        BoxAnswer ok(QMessageBox::Ok);
        // Clicks the button directly, because openPicker() would wait for a picker that must not
        // appear.
        QTest::mouseClick(buttonNamed(w, QStringLiteral("이전 작업 불러오기")), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(ok.texts, QStringList{QStringLiteral("로그인과 작업 기록 보관 폴더를 확인하세요.")}, qo::test::kWaitDeadlineMs);
        QVERIFY(!w->findChild<PreviousWorkDialog*>());
        w->close_window();
    }
};

// Creates the application object and runs the slots above. The moc file has to be included after
// the class, because a Q_OBJECT class defined in a .cpp file has no header to generate it from.
QTEST_MAIN(TestPreviousWork)
#include "test_previous_work.moc"
