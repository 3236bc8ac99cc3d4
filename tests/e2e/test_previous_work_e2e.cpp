// An earlier capture as the assistant's test material, on real data: the
// running tray captures a region (inbox command, xdotool drag over the real
// overlay, the real AI worker, the loopback relay) and writes history.log
// and the work record with its PNG into the storage folder. The reader then
// loads that job, and refuses edited copies of the folder; the assistant
// window, opened here over the same folder, lists it, imports it from its
// button, and sends the imported photo's bytes to the relay.
#include "assistant_relay_replies.h"
#include "capture_flow_testing.h"
#include "core/assistant/previous_work_reader.h"
#include "core/assistant/prompt_trace.h"
#include "core/assistant_runner/assistant_runner.h"
#include "core/inbox/command_inbox.h"
#include "core/prompts/store_binding.h"
#include "desktop_harness.h"
#include "overlay_driver.h"
#include "temp_home.h"
#include "test_server_process.h"
#include "tray_e2e_harness.h"
#include "ui/assistant/assistant_material.h"
#include "ui/assistant/assistant_window.h"
#include "ui/assistant/previous_work_dialog.h"
#include "ui/assistant/previous_work_part.h"
#include "wait_deadline.h"

#include <QDir>
#include <QDirIterator>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest>

#include <unistd.h>

using namespace qo;
using namespace qo::test::e2e;
using qo::test::assistant_relay::generated;

namespace {

// Two lines on purpose: the second is what initTestCase looks for in history.log, and the whole
// text must come back from the reader and in the window's expected output. Those comparisons trim
// the ends, so a trailing newline in the stored file does no harm.
constexpr const char* kAnswer = "흉부 CT 판독 (테스트)\n결절 없음";

// Stands in for the signed-in account in this process. The token is a plain field read afresh by
// member_token(), so a test can change the account under a reader that already exists.
class Account : public prompts::AccountSource {
public:
    std::optional<QString> token = QStringLiteral("token-1");
    std::optional<QString> member_token() override { return token; }
    std::optional<QString> update_base_url() override { return QStringLiteral("https://account.example.test"); }
    bool update_token_present() override { return true; }
};

} // namespace

// The slots share one captured job. initTestCase makes it, and the later slots must leave
// m_storage as it is, which is why edits go to copies.
class TestPreviousWorkE2e : public QObject, protected test::e2e::TrayFixture {
    Q_OBJECT

    // No pause before a retry.
    struct NoPause : assistant::RunnerEnvironment {
        void pause(double) override {}
    } m_runner;
    // The source that was installed before Account, kept so that cleanupTestCase can put it back.
    std::unique_ptr<prompts::AccountSource> m_oldSource;
    // Borrowed: ownership goes to the installed source in initTestCase, so this is valid until
    // cleanupTestCase replaces it.
    Account* m_account = nullptr;
    QString m_storage;
    // The image handed to the tray as its screen. Cropped to m_area it gives the pixels the stored
    // page must have.
    QImage m_screen;
    QRect m_area{401, 233, 287, 161};
    QString m_record; // the captured job's work-record id

    // Builds settings in memory with the storage folder as the one variable, so the same reader
    // code can be pointed at the tray's folder or at a copy.
    settings::Settings configFor(const QString& storage) const
    {
        return settings::parse(Json{{"api", {{"model", "gemini-3.7-flash"}}}, {"specimen_dir", storage.toStdString()}});
    }
    // Works for copies too, because cp keeps the record's folder name.
    QString recordFolder(const QString& storage) const
    {
        return storage + QStringLiteral("/_history/work_records/") + m_record;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(setUpDesktop({.notifications = false, .trayHost = true}));
        m_storage = storageFolder();
        QVERIFY(writeCaptureHome());
        m_screen = test::patternImage(displaySize());
        const QString screenPath = writeScreen(m_screen);
        QVERIFY(!screenPath.isEmpty());
        m_server->patchState(Json{{"relay", {{"text", kAnswer}}}});
        QVERIFY(startTray(captureEnvironment(screenPath)));
        QVERIFY(waitForInbox());

        // The capture: a command into the inbox, a drag over the overlay.
        inbox::queue_streamdeck_command(QStringLiteral("capture"), inbox());
        QVERIFY(test::spinUntil([] { return !overlayWindows().isEmpty(); }, kWait));
        // The end point is computed from width and height because QRect::bottomRight() is one
        // pixel short: here the drag ends at (688, 394), while bottomRight() is (687, 393).
        QVERIFY(test::drag(m_area.topLeft(), m_area.topLeft() + QPoint(m_area.width(), m_area.height())));
        const QString log = m_storage + QStringLiteral("/_history/history.log");
        // The file's existence is not enough, as the log can be there before the answer is in it.
        // The wait ends when the answer's second line can be read.
        QVERIFY(test::spinUntil(
            [&] { return QFile::exists(log) && QString::fromUtf8(test::readFile(log)).contains(QStringLiteral("결절 없음")); },
            kWait));
        // The record id is not known in advance, so it is taken from the disk: for
        // work_records/<id>/result.txt the parent folder's name is <id>. The first match will do,
        // since one capture was made.
        QDirIterator it(m_storage + QStringLiteral("/_history/work_records"), {QStringLiteral("result.txt")}, QDir::Files,
                        QDirIterator::Subdirectories);
        QVERIFY(it.hasNext());
        m_record = QFileInfo(it.next()).dir().dirName();
        QVERIFY(QFileInfo::exists(recordFolder(m_storage) + QStringLiteral("/capture_p1.png")));
        // Done with the tray: what follows reads what it wrote.
        stopTray();

        // Set after the tray has stopped, so these reach the assistant in this process and not the
        // tray. Traces go under the temporary home.
        qputenv("QUILLORBIT_RELAY_ENDPOINT", m_server->baseUrl().toUtf8());
        qputenv("QUILLORBIT_UPDATE_TOKEN", QByteArray(test::kRelayToken));
        qputenv(assistant::trace::TRACE_DIR_ENV, m_home->path("traces").toUtf8());
        assistant::install_runner_environment(&m_runner);
        auto account = std::make_unique<Account>();
        // Taken before the move below, which leaves the unique_ptr empty.
        m_account = account.get();
        m_oldSource = prompts::install_account_source(std::move(account));
        Json member{{"user_id", "user-1"}, {"account_id", "acc-1"}, {"label", "진료과 계정"}};
        // The address and token are the ones Account returns. The "account changed" row later
        // breaks that match by changing the token.
        QVERIFY(!prompts::bind_identity(member, "https://account.example.test", "token-1").is_null());
    }

    void cleanupTestCase()
    {
        stopTray();
        // m_runner is a member of this object, so the installed pointer must be cleared before the
        // object goes away.
        assistant::install_runner_environment(nullptr);
        // Null if initTestCase gave up before installing Account; then there is nothing to put
        // back.
        if (m_oldSource)
            prompts::install_account_source(std::move(m_oldSource));
        tearDownDesktop();
    }

    // The tray's folder as written, and copies of it edited the ways a
    // tampered or moved folder looks.
    void readerOverTheTraysFolder_data()
    {
        QTest::addColumn<QString>("edit");
        // An empty message means the load must succeed; otherwise it is the exact text of the
        // error expected.
        QTest::addColumn<QString>("message");
        QTest::newRow("as written") << "" << "";
        QTest::newRow("result is a link") << "link" << "원본 파일이 없거나 경로가 올바르지 않습니다.";
        QTest::newRow("page hard-linked") << "hardlink" << "원본 파일이 없거나 경로가 올바르지 않습니다.";
        QTest::newRow("storage moved") << "moved" << "원본 사진이 없거나 보관 기간이 끝난 작업입니다.";
        QTest::newRow("account changed") << "account" << "로그인 계정이 변경되었습니다. 이전 작업 목록을 다시 여세요.";
    }
    void readerOverTheTraysFolder()
    {
        QFETCH(QString, edit);
        QFETCH(QString, message);
        QString storage = m_storage;
        // These edits change files, so each works on its own copy, such as copy-link. The other
        // two rows read the tray's folder directly and write nothing to it.
        if (edit == "link" || edit == "hardlink" || edit == "moved") {
            storage = m_home->path("copy-" + edit);
            QVERIFY(test::runTool("cp", {"-a", m_storage, storage}));
        }
        const QString folder = recordFolder(storage);
        std::optional<assistant::PreviousWorkReader> reader;
        // Built before the edit, so the account row changes the token under a live reader. It is
        // an optional so that the moved row can replace it with one over another folder.
        reader.emplace(configFor(storage));
        if (edit == "link") {
            // The link's target holds a different answer, so a reader that followed it would
            // return text the capture never produced.
            test::writeFile(m_home->path("other.txt"), "다른 답변");
            QVERIFY(QFile::remove(folder + "/result.txt"));
            QVERIFY(QFile::link(m_home->path("other.txt"), folder + "/result.txt"));
        } else if (edit == "hardlink") {
            // Gives the page a second name outside the record. Its bytes and path stay the same;
            // what differs is the link count, now 2.
            QCOMPARE(::link(QFile::encodeName(folder + "/capture_p1.png").constData(),
                            QFile::encodeName(m_home->path("outside.png")).constData()),
                     0);
        } else if (edit == "moved") {
            // The user chose a new folder whose _history is the old one's.
            const QString fresh = m_home->path("fresh-storage");
            QDir().mkpath(fresh);
            // QFile::link makes a symbolic link here, so the record can be reached through the
            // fresh folder while its files still lie in the copy.
            QVERIFY(QFile::link(storage + "/_history", fresh + "/_history"));
            reader.emplace(configFor(fresh));
        } else if (edit == "account") {
            m_account->token = QStringLiteral("token-of-another-member");
        }
        // Runs on every way out, including the early return of a failed QCOMPARE; otherwise the
        // next slot would run with the other member's token.
        const auto restore = qScopeGuard([&] { m_account->token = QStringLiteral("token-1"); });

        // Listing and loading share the try block, so a refusal from either is compared with the
        // row's message. In the "as written" row an error fails the test, as its text is not
        // empty.
        try {
            const auto entries = reader->entries();
            QCOMPARE(entries.size(), size_t(1));
            QCOMPARE(entries[0].record, m_record);
            const assistant::PreviousWork work = reader->load(entries[0]);
            // Reached when nothing was thrown, which is right just for the row with no message.
            QVERIFY2(message.isEmpty(), "the load was not refused");
            QCOMPARE(work.answer.trimmed(), QString::fromUtf8(kAnswer));
            QCOMPARE(work.images.size(), 1);
            QImage image;
            QVERIFY(image.loadFromData(work.images[0], "PNG"));
            // Compares decoded pixels with the crop of the screen image, so the check does not
            // depend on how the PNG was encoded.
            QVERIFY(test::samePixels(image, m_screen.copy(m_area)));
        } catch (const Error& error) {
            QCOMPARE(QString::fromStdString(error.what()), message);
        }
    }

    // The window's button lists the tray's job; loading it into the empty
    // window asks nothing; "현재 프롬프트로 생성" sends the record's PNG bytes.
    void assistantImportsAndSendsTheCapture()
    {
        QWidget parent;
        parent.resize(400, 300);
        parent.show();
        QVERIFY(QTest::qWaitForWindowExposed(&parent));
        ui::assistant::AssistantOptions o;
        o.config = configFor(m_storage);
        o.mode_id = "default";
        o.mode_name = QStringLiteral("Auto (자동 감지)");
        o.system = QStringLiteral("판독문을 정리합니다.");
        o.user = QStringLiteral("요약합니다.");
        o.base_dir = m_home->baseDir();
        // A QPointer, because the window can be destroyed while the test still holds it; it then
        // reads as null.
        QPointer<ui::assistant::AssistantWindow> w = ui::assistant::open_prompt_assistant(&parent, o);
        QVERIFY(QTest::qWaitForWindowExposed(w.data()));
        QPushButton* open = nullptr;
        // The button is found by its label, so a change of wording leaves open null and fails the
        // check below.
        for (auto* b : w->findChildren<QPushButton*>())
            if (b->text() == QStringLiteral("이전 작업 불러오기"))
                open = b;
        QVERIFY(open && open->isEnabled());
        QTest::mouseClick(open, Qt::LeftButton);
        ui::assistant::PreviousWorkDialog* picker = nullptr;
        // The condition assigns picker on each try, so it is set once the dialog exists and is
        // visible.
        QTRY_VERIFY_WITH_TIMEOUT((picker = w->findChild<ui::assistant::PreviousWorkDialog*>()) && picker->isVisible(), qo::test::kWaitDeadlineMs);
        QCOMPARE(picker->row_count(), 1);
        QVERIFY(picker->can_load());
        QTest::mouseClick(picker->findChild<QPushButton*>(QStringLiteral("previousWorkLoad")), Qt::LeftButton);
        // The dialog leaving the window's children marks the end of the import; the attachments
        // are read after that.
        QTRY_VERIFY_WITH_TIMEOUT(!w->findChild<ui::assistant::PreviousWorkDialog*>(), qo::test::kWaitDeadlineMs);
        QCOMPARE(w->attachments()->count(), 1);
        // Read from the record itself, to compare first with the attachment and then with what the
        // relay received.
        const QByteArray stored = test::readFile(recordFolder(m_storage) + "/capture_p1.png");
        QCOMPARE(test::readFile(w->attachments()->paths()[0]), stored);
        QCOMPARE(w->findChild<QPlainTextEdit*>("expectedOutput")->toPlainText().trimmed(), QString::fromUtf8(kAnswer));

        m_server->reset();
        m_server->script(generated(std::string("흉부 CT: 결절 없음")));
        w->draft_expected_output();
        // The request runs in the background. The switch to the generated tab shows that the reply
        // has arrived, so the recorded requests are read after it.
        QTRY_COMPARE_WITH_TIMEOUT(w->previous_work()->tab(), QStringLiteral("generated"), qo::test::kWaitDeadlineMs);
        // Stays empty if no request carries an image, and the comparison below then fails. The
        // base64 is decoded first, so raw file bytes are compared.
        QByteArray sent;
        for (const auto& r : m_server->requests(true)) {
            const Json body = r.json();
            for (const Json& part : body["payload"]["contents"][0]["parts"])
                if (part.contains("inline_data"))
                    sent = QByteArray::fromBase64(QByteArray::fromStdString(part["inline_data"]["data"].get<std::string>()));
        }
        QCOMPARE(sent, stored);
        w->close_window();
    }
};

QTEST_MAIN(TestPreviousWorkE2e)
#include "test_previous_work_e2e.moc"
