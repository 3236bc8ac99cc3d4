// The assistant window on a real X server, opened through its entry function
// over a test parent whose host records every call. The AI is the
// loopback relay, scripted per /v1/ai/generate call: a full run (photos from
// a file and from the clipboard, a request, Ctrl+Enter, revise, run, grade,
// apply), the gates after a passing trial, the stage watchdog, failures that
// must not be resumable, refusals and closing during a job.
#include "assistant_relay_replies.h"
#include "assistant_test_support.h"
#include "core/assistant/prompt_trace.h"
#include "core/assistant_runner/assistant_runner.h"
#include "core/prompts/auto_module_profiles.h"
#include "message_box_answer.h"
#include "overlay_driver.h"
#include "temp_home.h"
#include "test_server_process.h"
#include "window_manager.h"
#include "ui/assistant/assistant_material.h"
#include "ui/assistant/assistant_window.h"
#include "ui/assistant/assistant_workspace.h"
#include "utils/app_identity.h"

#include <QApplication>
#include <QClipboard>
#include <QMimeData>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QComboBox>
#include <QLabel>
#include <QScopeGuard>
#include <QTextBlock>
#include <QListView>
#include <QScreen>
#include <QStyle>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QtTest>
#include <memory>

using namespace qo;
using namespace qo::ui::assistant;
using qo::test::BoxAnswer;
using qo::test::RecordedRequest;
using qo::test::TestServerProcess;
using namespace qo::test::assistant_relay;

namespace {

const QString kRequest = QStringLiteral("Write dates as YYYY-MM-DD");

QString writePng(const QString& path, const QColor& color, const QSize& size = QSize(40, 30))
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(color);
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (!image.save(path, "PNG"))
        qFatal("could not write %s", qPrintable(path));
    return path;
}

struct Recorder {
    QList<QStringList> applied;                 // plain revisions: mode, system, user
    QList<assistant::PromptRevision> revisions; // modular ones, whole
    int closed = 0;
    QString refusal;
    bool selection = false; // the opener has an item selection to go back to
    int backs = 0;
};

// The opener: records into a Recorder, refuses with its refusal and hands
// out the given files (the file dialog without them).
class RecordingHost : public AssistantHost {
public:
    RecordingHost(Recorder& rec, QStringList* files) : m_rec(rec), m_files(files) {}
    void apply(const QString& mode, const assistant::PromptRevision& revision) override
    {
        if (!m_rec.refusal.isEmpty())
            throw std::runtime_error(m_rec.refusal.toStdString());
        if (revision.module_state)
            m_rec.revisions << revision;
        else
            m_rec.applied << QStringList{mode, revision.system, revision.user};
    }
    bool has_selection() const override { return m_rec.selection; }
    void back_to_selection() override { ++m_rec.backs; }
    void closed() override { ++m_rec.closed; }
    QStringList choose_files(QWidget* parent) override { return m_files ? *m_files : AssistantHost::choose_files(parent); }

private:
    Recorder& m_rec;
    QStringList* m_files;
};

} // namespace

class TestAssistantWindow : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;
    // No pause before a retry, and a short stage limit.
    struct QuickRunner : assistant::RunnerEnvironment {
        void pause(double) override {}
        int stage_timeout_seconds() override { return 20; }
    } m_runner;
    std::unique_ptr<TestServerProcess> m_server;
    std::unique_ptr<QWidget> m_parent;
    QString m_traceRoot;
    QString m_shots;

    QList<RecordedRequest> generateRequests()
    {
        QList<RecordedRequest> out;
        for (const auto& r : m_server->requests(true))
            if (r.path == "/v1/ai/generate")
                out << r;
        return out;
    }

    AssistantOptions options(Recorder& rec, QStringList* files = nullptr)
    {
        AssistantOptions o;
        o.config = settings::parse(Json{{"api", {{"model", "gemini-3.7-flash"}}}});
        o.mode_id = "lab";
        o.mode_name = QStringLiteral("검사 결과");
        o.system = kSystem;
        o.user = kUser;
        o.prompt_context = Json{{"system", kSystem.toStdString()}, {"user", kUser.toStdString()}};
        o.prompt_inventory = Json{{"lab", Json::array({"system", "user"})}};
        o.host = std::make_shared<RecordingHost>(rec, files);
        o.base_dir = m_home->baseDir();
        return o;
    }

    static QPlainTextEdit* box(QWidget* window, const char* name)
    {
        return window->findChild<QPlainTextEdit*>(QString::fromLatin1(name));
    }

    // The window's button whose text begins with `text`, or null.
    static QPushButton* button(QWidget* window, const QString& text)
    {
        for (QPushButton* b : window->findChildren<QPushButton*>())
            if (b->text().startsWith(text))
                return b;
        return nullptr;
    }

    // The one visible top-level window titled `title` after the product
    // name, or null.
    static QWidget* shownWindow(const QString& title)
    {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible() && w->windowTitle() == identity::window_title(title))
                return w;
        return nullptr;
    }

    // Attaches one photo file and types the request; then a passing loop.
    void scriptPassingRun()
    {
        m_server->script(generated(analysisReply()));
        m_server->script(generated(std::string("2024.01.02 Hb 13")));
        m_server->script(generated(revisionReply()));
        m_server->script(generated(std::string("2024-01-02 Hb 13")));
        m_server->script(generated(verdict(100)));
    }

    AssistantWindow* passingWindow(Recorder& rec, QStringList& files)
    {
        files = {writePng(m_home->path("photos/a.png"), Qt::red)};
        AssistantWindow* w = open_prompt_assistant(m_parent.get(), options(rec, &files));
        w->add_images();
        box(w, "instruction")->setPlainText(kRequest);
        scriptPassingRun();
        w->send();
        [&] { QTRY_VERIFY_WITH_TIMEOUT(!w->busy() && w->trial_count() == 1, 60000); }();
        return w;
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_home = std::make_unique<test::TempHome>();
        m_server = std::make_unique<TestServerProcess>();
        qputenv("QUILLORBIT_UPDATE_TOKEN", kToken.toUtf8());
        qputenv("QUILLORBIT_RELAY_ENDPOINT", m_server->baseUrl().toUtf8());
        qputenv("QUILLORBIT_ACCOUNT_ENDPOINT", m_server->baseUrl().toUtf8());
        m_traceRoot = m_home->path("traces");
        qputenv(assistant::trace::TRACE_DIR_ENV, m_traceRoot.toUtf8());
        test::writeFile(QDir(m_home->baseDir()).filePath("config.yaml"), "api:\n  model: gemini-3.7-flash\n");
        assistant::install_runner_environment(&m_runner);
        m_shots = QStringLiteral(QO_ASSISTANT_SHOTS_DIR);
        QDir().mkpath(m_shots);
        m_parent = std::make_unique<QWidget>();
        m_parent->setWindowTitle("prompt editor");
        m_parent->resize(400, 300);
        m_parent->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_parent.get()));
    }

    void cleanupTestCase()
    {
        assistant::install_runner_environment(nullptr);
        m_parent.reset();
        m_server.reset();
        m_home.reset();
    }

    void init() { m_server->reset(); }

    // Photo from a file and a pasted screenshot, the request typed, Ctrl+Enter:
    // the relay sees the loop's stages with both photos; the passing trial
    // goes to the opener and the window closes once.
    void fullRunAppliesThePassingTrial()
    {
        Recorder rec;
        QStringList files{writePng(m_home->path("photos/chosen.png"), Qt::darkGreen)};
        QPointer<AssistantWindow> w = open_prompt_assistant(m_parent.get(), options(rec, &files));
        QVERIFY(QTest::qWaitForWindowExposed(w.data()));
        QVERIFY(w->isWindow() && w->parentWidget() == m_parent.get());
        QCOMPARE(w->windowModality(), Qt::WindowModal);
        w->add_images();
        QCOMPARE(w->attachments()->count(), 1);

        // The clipboard holds a PNG; Ctrl+V over the window attaches it.
        const QString clip = writePng(m_home->path("clip/screen.png"), Qt::blue, QSize(64, 48));
        QVERIFY(test::runTool("sh", {"-c", "xclip -selection clipboard -t image/png -i " + clip + " >/dev/null 2>&1"}));
        w->activateWindow();
        box(w, "sourceText")->setFocus();
        QTRY_VERIFY(w->isActiveWindow() && box(w, "sourceText")->hasFocus());
        QVERIFY(test::xdotool({"key", "--clearmodifiers", "ctrl+v"}));
        QTRY_COMPARE_WITH_TIMEOUT(w->attachments()->count(), 2, 10000);
        const QString pasted = w->attachments()->paths().last();
        QVERIFY(QFileInfo(pasted).fileName().startsWith(PASTE_PREFIX));
        QCOMPARE(QFileInfo(pasted).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
        QVERIFY(box(w, "sourceText")->toPlainText().isEmpty());
        QCOMPARE(w->status_text(), QStringLiteral("클립보드 스크린샷을 첨부했습니다. 현재 2장"));

        box(w, "instruction")->setFocus();
        QTRY_VERIFY(box(w, "instruction")->hasFocus());
        QVERIFY(test::xdotool({"type", "--delay", "20", kRequest}));
        QTRY_COMPARE(box(w, "instruction")->toPlainText(), kRequest);
        w->grab().save(QDir(m_shots).filePath("input_page.png"));
        scriptPassingRun();
        QVERIFY(test::xdotool({"key", "--clearmodifiers", "ctrl+Return"}));
        QTRY_VERIFY(w->busy());
        QCOMPARE(box(w, "instruction")->toPlainText(), kRequest); // Ctrl+Enter adds no line
        QTRY_VERIFY_WITH_TIMEOUT(!w->busy(), 60000);
        QCOMPARE(w->trial_labels(), QStringList{QStringLiteral("실행 1 · 최초 수정 · 통과")});
        QCOMPARE(w->current_page(), 1);
        QVERIFY(w->gates().apply);
        w->grab().save(QDir(m_shots).filePath("result_page.png"));

        const auto requests = generateRequests();
        QStringList stages;
        for (const auto& r : requests) {
            stages << QString::fromLatin1(r.header("X-Quillorbit-Stage"));
            QCOMPARE(imageParts(r), 2);
        }
        QCOMPARE(stages, (QStringList{"analysis", "baseline", "revision", "execution", "evaluation"}));

        // The run's trace folder is the owner's alone.
        QVERIFY(!w->trace_path().isEmpty());
        QVERIFY(w->trace_path().startsWith(m_traceRoot));
        const QFileInfo folder(w->trace_path());
        QCOMPARE(folder.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::ExeGroup
                                         | QFileDevice::ExeOther), QFileDevice::Permissions());

        BoxAnswer yes(QMessageBox::Yes);
        BoxAnswer ok(QMessageBox::Ok);
        w->apply();
        QTRY_COMPARE(rec.closed, 1);
        QCOMPARE(rec.applied.size(), 1);
        QCOMPARE(rec.applied[0], (QStringList{"lab", kSystem, kRevisedUser + "\n"}));
        QVERIFY(yes.texts.contains(QStringLiteral("검토한 수정안을 저장하고 바로 적용할까요?\n\n기존 prompts.yaml은 자동 백업됩니다.")));
        QVERIFY(ok.texts.contains(QStringLiteral("프롬프트 수정안이 저장되었습니다.")));
        QTRY_VERIFY(w.isNull());
        QVERIFY(!QFile::exists(pasted));      // the window's own screenshot is gone
        QVERIFY(QFile::exists(files.first())); // a chosen file stays
        QCOMPARE(rec.closed, 1);
    }

    // After a pass: feedback rejects the trial for good; a changed input
    // blocks apply until the same input is back; the opener's refusal keeps
    // the window open with nothing applied.
    void gatesAfterAPass()
    {
        Recorder rec;
        QStringList files;
        QPointer<AssistantWindow> w = passingWindow(rec, files);
        QVERIFY(w->gates().apply);

        QPlainTextEdit* source = box(w, "sourceText");
        source->setPlainText("2024.01.02 Hb 13");
        QVERIFY(!w->gates().apply && !w->gates().retest);
        source->clear();
        w->select_round(0);
        QVERIFY(w->gates().apply);

        rec.refusal = QStringLiteral("시험 중 적용본이 변경되었습니다. 최신 프롬프트에서 다시 시험하세요.");
        {
            BoxAnswer yes(QMessageBox::Yes);
            BoxAnswer ok(QMessageBox::Ok);
            w->apply();
            QVERIFY(ok.texts.contains(QStringLiteral("수정안을 저장하지 못했습니다:\n") + rec.refusal));
        }
        QVERIFY(!w.isNull() && !w->closed());
        QVERIFY(rec.applied.isEmpty());
        QCOMPARE(rec.closed, 0);

        QPlainTextEdit* feedback = box(w, "feedback");
        feedback->setPlainText("x");
        QVERIFY(!w->gates().apply);
        feedback->clear();
        w->select_round(0);
        QVERIFY(!w->gates().apply); // a rejection is never withdrawn
        QVERIFY(w->gates().retest);

        // A re-test of the rejected trial adds an entry that is rejected too.
        m_server->script(generated(std::string("2024-01-02 Hb 13")));
        m_server->script(generated(verdict(100)));
        w->evaluate(false);
        QTRY_VERIFY_WITH_TIMEOUT(!w->busy() && w->trial_count() == 2, 60000);
        QCOMPARE(w->trial_labels().last(), QStringLiteral("실행 1 · 최초 수정 · 통과 · 재시험"));
        QVERIFY(!w->gates().apply);
        w->close_window();
        QCOMPARE(rec.closed, 1);
    }

    // The watchdog fires at the injected limit; an attempt sent restarts it.
    void stageWatchdog()
    {
        Recorder rec;
        QStringList files{writePng(m_home->path("photos/w.png"), Qt::gray)};
        QPointer<AssistantWindow> w = open_prompt_assistant(m_parent.get(), options(rec, &files));
        double now = 0;
        w->set_stage_clock([&now] { return now; }, 5);
        w->add_images();
        box(w, "instruction")->setPlainText(kRequest);
        // The first attempt fails on its route after a while; the second hangs.
        m_server->script(Json{{"path", "/v1/ai/generate"}, {"status", 502}, {"json", {{"error", "provider_auth"}}},
                              {"delay_ms", 1500}});
        m_server->script(Json{{"path", "/v1/ai/generate"}, {"delay_ms", 15000}, {"default", true}});
        w->send();
        QTRY_COMPARE_WITH_TIMEOUT(w->call_count(), 1, 20000);
        now = 4;
        QTRY_COMPARE_WITH_TIMEOUT(w->call_count(), 2, 20000);
        int polls = w->polls();
        now = 8; // 4 s since the second attempt was sent
        QTRY_VERIFY(w->polls() > polls + 2);
        QVERIFY(w->busy() && !w->timed_out());
        now = 9.5;
        QTRY_VERIFY(w->timed_out());
        QVERIFY(!w->busy());
        QVERIFY(w->status_text().endsWith(QStringLiteral(" 시간 초과 · 해당 단계 재시도는 재수정 횟수에 포함되지 않습니다.")));
        QVERIFY(w->gates().retry_visible && w->gates().retry && w->gates().stop_visible);

        // Changed input refuses the stage retry.
        box(w, "sourceText")->setPlainText("new text");
        w->retry_stage();
        QCOMPARE(w->status_text(), QStringLiteral("입력이 변경되었습니다. 이번 실행을 취소하고 새로 시작하세요."));
        QVERIFY(!w->busy());

        // Stop empties the run; the late answer of the stopped job changes nothing.
        w->stop();
        QVERIFY(!w->timed_out() && w->trial_count() == 0);
        QCOMPARE(w->status_text(), QStringLiteral("이번 실행 취소됨 · 입력을 수정하거나 처음부터 다시 시작하세요."));
        w->close_window();
        QCOMPARE(rec.closed, 1);
    }

    // Failures of configuration are not resumable; a relay failure in a stage is.
    void failuresAndResume_data()
    {
        QTest::addColumn<bool>("registered");
        QTest::addColumn<bool>("resumable");
        QTest::newRow("registration required") << false << false;
        QTest::newRow("provider error") << true << true;
    }
    void failuresAndResume()
    {
        QFETCH(bool, registered);
        QFETCH(bool, resumable);
        if (!registered)
            qunsetenv("QUILLORBIT_UPDATE_TOKEN");
        Recorder rec;
        QPointer<AssistantWindow> w = open_prompt_assistant(m_parent.get(), options(rec));
        box(w, "instruction")->setPlainText(kRequest);
        m_server->script(Json{{"path", "/v1/ai/generate"}, {"status", 502}, {"json", {{"error", "provider_http_404"}}}});
        w->send();
        QTRY_VERIFY_WITH_TIMEOUT(!w->busy(), 30000);
        qputenv("QUILLORBIT_UPDATE_TOKEN", kToken.toUtf8());
        QCOMPARE(w->timed_out(), resumable);
        QCOMPARE(w->gates().retry_visible, resumable);
        QVERIFY(w->chat_text().startsWith(QStringLiteral("오류\n")));
        if (!resumable) {
            QCOMPARE(w->status_text(), QStringLiteral("작업을 완료하지 못했습니다. 오류 안내를 확인하세요."));
            QVERIFY(generateRequests().isEmpty());
        } else {
            // The retry goes on from the failed stage: a review-only pass
            // without test input runs no sample.
            m_server->script(generated(analysisReply()));
            m_server->script(generated(revisionReply()));
            m_server->script(generated(verdict(100)));
            w->retry_stage();
            QTRY_VERIFY_WITH_TIMEOUT(!w->busy() && w->trial_count() == 1, 60000);
            QCOMPARE(w->trial_labels(), QStringList{QStringLiteral("실행 1 · 최초 수정 · 통과 · 실제 시험 없음")});
            QStringList stages;
            for (const auto& r : generateRequests())
                stages << QString::fromLatin1(r.header("X-Quillorbit-Stage"));
            QCOMPARE(stages, (QStringList{"analysis", "analysis", "revision", "evaluation"}));
            QVERIFY(!w->timed_out());
        }
        w->close_window();
    }

    // Bad material: an unsupported file and a ninth photo are refused by
    // name; a photo deleted after attaching stops the next job before sending.
    void badMaterial()
    {
        Recorder rec;
        QStringList files;
        for (int i = 0; i < 7; ++i)
            files << writePng(m_home->path(QStringLiteral("many/%1.png").arg(i)), QColor(i * 30, 10, 10));
        test::writeFile(m_home->path("many/notes.txt"), "not an image");
        files << m_home->path("many/notes.txt");
        files << writePng(m_home->path("many/7.png"), Qt::cyan) << writePng(m_home->path("many/8.png"), Qt::yellow);
        files << files.first().toUpper().replace(m_home->path("many").toUpper(), m_home->path("many"));
        QPointer<AssistantWindow> w = open_prompt_assistant(m_parent.get(), options(rec, &files));
        {
            BoxAnswer ok(QMessageBox::Ok);
            w->add_images();
            QCOMPARE(ok.texts, QStringList{QStringLiteral("notes.txt: 지원되는 이미지가 아닙니다.\n이미지는 최대 8장까지 첨부할 수 있습니다.")});
        }
        QCOMPARE(w->attachments()->count(), 8);

        w->remove_image(7);
        QFile::remove(files.first());
        box(w, "instruction")->setPlainText(kRequest);
        w->send();
        QVERIFY(!w->busy());
        QCOMPARE(w->status_text(), QStringLiteral("작업을 완료하지 못했습니다. 오류 안내를 확인하세요."));
        QVERIFY(generateRequests().isEmpty());
        for (int i = 1; i < 8; ++i)
            QVERIFY(QFile::exists(files[i])); // chosen files are never touched
        w->close_window();
    }

    // Closing while the loop waits for an answer: the window goes at once,
    // the pasted photo file is deleted, the host hears of it once and the late
    // answer is never handled.
    void closeDuringAJob()
    {
        Recorder rec;
        QPointer<AssistantWindow> w = open_prompt_assistant(m_parent.get(), options(rec));
        const QString clip = writePng(m_home->path("clip/late.png"), Qt::magenta);
        QVERIFY(test::runTool("sh", {"-c", "xclip -selection clipboard -t image/png -i " + clip + " >/dev/null 2>&1"}));
        QTRY_VERIFY(QGuiApplication::clipboard()->mimeData()->hasImage());
        QVERIFY(w->paste_clipboard());
        const QString pasted = w->attachments()->paths().first();
        box(w, "instruction")->setPlainText(kRequest);
        m_server->script(Json{{"path", "/v1/ai/generate"}, {"delay_ms", 1500}, {"json", {{"data", {{"text", "late"}}}}}});
        w->send();
        QTRY_COMPARE_WITH_TIMEOUT(w->call_count(), 1, 20000);
        w->close_window();
        QCOMPARE(rec.closed, 1);
        QVERIFY(!QFile::exists(pasted));
        QTRY_VERIFY(w.isNull());
        QTRY_COMPARE_WITH_TIMEOUT(generateRequests().size(), 1, 20000);
        QCOMPARE(rec.closed, 1);
        QVERIFY(rec.applied.isEmpty());
    }

    // A superseded job's answer is dropped: the current output asked again
    // after a stop shows the new answer, never the late one.
    void staleResultsAreIgnored()
    {
        Recorder rec;
        QPointer<AssistantWindow> w = open_prompt_assistant(m_parent.get(), options(rec));
        box(w, "sourceText")->setPlainText("2024.01.02 Hb 13");
        Json late = generated(std::string("LATE"));
        late["delay_ms"] = 1500;
        m_server->script(late);
        m_server->script(generated(std::string("FRESH")));
        w->draft_expected_output();
        QTRY_COMPARE_WITH_TIMEOUT(generateRequests().size(), 1, 20000);
        QTRY_VERIFY(!w->trace_path().isEmpty());
        const QString lateRun = w->trace_path();
        w->stop();
        w->draft_expected_output();
        QTRY_COMPARE_WITH_TIMEOUT(box(w, "expectedOutput")->toPlainText(), QStringLiteral("FRESH"), 20000);
        // The stopped worker has finished its run with the late answer...
        QTRY_VERIFY_WITH_TIMEOUT(test::kinds(test::traceRecords(lateRun)).contains("run_end"), 20000);
        const int polls = w->polls();
        QTRY_VERIFY(w->polls() > polls + 2);
        // ...which changed nothing.
        QCOMPARE(box(w, "expectedOutput")->toPlainText(), QStringLiteral("FRESH"));
        QCOMPARE(w->status_text(), QStringLiteral("현재 프롬프트의 실제 출력입니다. 어떻게 바꿀지 아래에 적고 수정·평가를 시작하세요."));
        w->close_window();
    }

    // The "×" of a card removes that photo: a pasted one's file goes with
    // it, a chosen file stays on disk; reset empties the rest.
    void photoCards()
    {
        Recorder rec;
        QStringList files{writePng(m_home->path("cards/a.png"), Qt::red), writePng(m_home->path("cards/b.png"), Qt::green)};
        QPointer<AssistantWindow> w = open_prompt_assistant(m_parent.get(), options(rec, &files));
        QVERIFY(QTest::qWaitForWindowExposed(w.data()));
        w->add_images();
        const QString clip = writePng(m_home->path("clip/card.png"), Qt::yellow);
        QVERIFY(test::runTool("sh", {"-c", "xclip -selection clipboard -t image/png -i " + clip + " >/dev/null 2>&1"}));
        QTRY_VERIFY(QGuiApplication::clipboard()->mimeData()->hasImage());
        QVERIFY(w->paste_clipboard());
        QCOMPARE(w->attachments()->count(), 3);
        const QString pasted = w->attachments()->paths().last();
        auto* view = w->findChild<QListView*>(QStringLiteral("photos"));
        QVERIFY(view);
        QTRY_VERIFY(view->visualRect(view->model()->index(2, 0)).isValid());
        const QRect card = view->visualRect(view->model()->index(2, 0));
        const QPoint at = view->viewport()->mapToGlobal(PhotoCardDelegate::remove_box(QRect(card.topLeft(), QSize(98, 132))).center());
        const qreal dpr = w->devicePixelRatio();
        QVERIFY(test::xdotool({"mousemove", QString::number(int(at.x() * dpr)), QString::number(int(at.y() * dpr)), "click", "1"}));
        QTRY_COMPARE(w->attachments()->count(), 2);
        QVERIFY(!QFile::exists(pasted));
        QCOMPARE(w->attachments()->paths(), files);
        {
            BoxAnswer yes(QMessageBox::Yes);
            w->reset();
        }
        QCOMPARE(w->attachments()->count(), 0);
        QVERIFY(QFile::exists(files[0]) && QFile::exists(files[1]));
        QCOMPARE(w->status_text(), QStringLiteral("초기화했습니다. 사진과 원하는 결과를 입력하세요."));
        w->close_window();
    }

    // Cards of 98 × 132 fill rows of the photo area's width / 104 columns
    // (the slim bar scrolls it from beside the list, taking none of its room).
    void cardColumns_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("columns");
        QTest::newRow("300") << 300 << 2;
    }
    void cardColumns()
    {
        QFETCH(int, width);
        QFETCH(int, columns);
        Recorder rec;
        QStringList files;
        for (int i = 0; i < 8; ++i)
            files << writePng(m_home->path(QStringLiteral("columns/%1.png").arg(i)), QColor(10, i * 30, 10));
        QPointer<AssistantWindow> w = open_prompt_assistant(m_parent.get(), options(rec, &files));
        w->add_images();
        auto* view = w->findChild<QListView*>(QStringLiteral("photos"));
        view->setFixedSize(width, 600);
        QTRY_VERIFY(view->width() >= width);
        const QModelIndex last = view->model()->index(columns - 1, 0);
        const QModelIndex next = view->model()->index(columns, 0);
        QTRY_COMPARE(view->visualRect(last).top(), view->visualRect(view->model()->index(0, 0)).top());
        QVERIFY(view->visualRect(next).top() > view->visualRect(last).top());
        QCOMPARE(view->visualRect(view->model()->index(1, 0)).left() - view->visualRect(view->model()->index(0, 0)).left(), 104);
        w->close_window();
    }

    // The window opens inside the screen's free area and never below its minimum.
    void fitsTheScreen()
    {
        Recorder rec;
        QPointer<AssistantWindow> w = open_prompt_assistant(m_parent.get(), options(rec));
        QVERIFY(QTest::qWaitForWindowExposed(w.data()));
        const QRect area = w->screen()->availableGeometry();
        QVERIFY2(area.contains(w->geometry()), qPrintable(QStringLiteral("%1x%2 in %3x%4").arg(w->width()).arg(w->height()).arg(area.width()).arg(area.height())));
        QVERIFY(w->minimumSizeHint().height() <= w->height() && w->minimumSizeHint().width() <= w->width());
        w->grab().save(QDir(m_shots).filePath(QStringLiteral("fit_%1x%2.png").arg(area.width()).arg(area.height())));
        w->close_window();
    }

    // What survives a change of entry, of capture model and a reset.
    void workspaceChanges()
    {
        Recorder rec;
        QStringList files{writePng(m_home->path("switch/a.png"), Qt::red)};
        AssistantOptions o = options(rec, &files);
        o.mode_options = Json{{"lab", {{"name", "검사 결과"}}},
                              {"memo", {{"name", "메모"}, {"system", "메모를 정리합니다."}, {"user", "짧게 씁니다."}, {"context", Json::object()}}}};
        QPointer<AssistantWindow> w = open_prompt_assistant(m_parent.get(), o);
        w->add_images();
        box(w, "sourceText")->setPlainText("원문");
        box(w, "expectedOutput")->setPlainText("예시 A");
        box(w, "instruction")->setPlainText(kRequest);
        scriptPassingRun();
        w->send();
        QTRY_VERIFY_WITH_TIMEOUT(!w->busy() && w->trial_count() == 1, 60000);
        QVERIFY(w->gates().apply);

        // Another capture model: the trial stays viewable, nothing can be applied.
        test::writeFile(QDir(m_home->baseDir()).filePath("config.yaml"), "api:\n  model: gemini-3.8-flash\n");
        w->apply();
        QCOMPARE(w->status_text(), QStringLiteral("모델 변경됨 · 이전 결과는 회차 기록에서 볼 수 있습니다. 새 모델로 다시 시험하세요."));
        QCOMPARE(w->trial_count(), 1);
        QCOMPARE(w->current_page(), 0);
        w->select_round(0);
        QVERIFY(!w->gates().apply && !w->gates().retest && !w->gates().feedback);
        QVERIFY(rec.applied.isEmpty());
        test::writeFile(QDir(m_home->baseDir()).filePath("config.yaml"), "api:\n  model: gemini-3.7-flash\n");
        w->apply(); // the model strip reads the file again
        QTRY_VERIFY(w->gates().start);

        // Another entry: photos and source stay, example and request are kept per entry.
        auto* picker = w->findChild<QComboBox*>(QStringLiteral("modePicker"));
        QVERIFY(picker);
        Q_EMIT picker->activated(1);
        QCOMPARE(w->status_text(), QStringLiteral("메모 선택 · 사진과 원문은 유지됩니다. 원하는 출력을 확인하고 시험하세요."));
        QCOMPARE(w->trial_count(), 0);
        QCOMPARE(w->attachments()->count(), 1);
        QCOMPARE(box(w, "sourceText")->toPlainText(), QStringLiteral("원문"));
        QVERIFY(box(w, "expectedOutput")->toPlainText().isEmpty() && box(w, "instruction")->toPlainText().isEmpty());
        box(w, "instruction")->setPlainText("memo request");
        Q_EMIT picker->activated(0);
        QCOMPARE(box(w, "expectedOutput")->toPlainText(), QStringLiteral("예시 A"));
        QCOMPARE(box(w, "instruction")->toPlainText(), kRequest);
        Q_EMIT picker->activated(1);
        QCOMPARE(box(w, "instruction")->toPlainText(), QStringLiteral("memo request"));

        // Reset answered no changes nothing; yes empties the window but never a chosen file.
        {
            BoxAnswer no(QMessageBox::No);
            w->reset();
        }
        QCOMPARE(w->attachments()->count(), 1);
        {
            BoxAnswer yes(QMessageBox::Yes);
            w->reset();
        }
        QCOMPARE(w->attachments()->count(), 0);
        QVERIFY(box(w, "sourceText")->toPlainText().isEmpty() && box(w, "instruction")->toPlainText().isEmpty());
        QVERIFY(QFile::exists(files.first()));
        Q_EMIT picker->activated(0);
        QVERIFY(box(w, "instruction")->toPlainText().isEmpty()); // the per-entry inputs went too
        w->close_window();
    }

    // Modular: the scope label lists the selected items; back hides the
    // window; the same selection keeps the history, another one starts over.
    void moduleScope()
    {
        Recorder rec;
        rec.selection = true;
        const Json entry = prompts::prompt_data(prompts::create_state(QStringList{"pft", "mast"}));
        AssistantOptions o = options(rec);
        o.mode_id = "default";
        o.mode_name = "Auto";
        o.system = QString::fromStdString(entry["system"].get<std::string>());
        o.user = QString::fromStdString(entry["user"].get<std::string>());
        o.prompt_context = entry;
        QPointer<AssistantWindow> w = open_prompt_assistant(m_parent.get(), o);
        QVERIFY(QTest::qWaitForWindowExposed(w.data()));
        QVERIFY(w->findChild<QComboBox*>(QStringLiteral("modePicker")) == nullptr);
        QCOMPARE(w->scope_label().count(QStringLiteral(" · ")), 1);
        box(w, "instruction")->setPlainText(kRequest);
        w->return_to_selection();
        QCOMPARE(rec.backs, 1);
        QVERIFY(!w->isVisible() && !w->closed());
        w->resume_module_scope(entry);
        QVERIFY(w->isVisible());
        QCOMPARE(box(w, "instruction")->toPlainText(), kRequest);
        const Json other = prompts::prompt_data(prompts::create_state(QStringList{"mast"}));
        w->resume_module_scope(other);
        QCOMPARE(w->status_text(), QStringLiteral("선택 항목이 바뀌었습니다. 입력 자료는 유지되며 새 구성으로 다시 시험합니다."));
        QVERIFY(!w->scope_label().contains(QStringLiteral(" · ")));
        QCOMPARE(box(w, "instruction")->toPlainText(), kRequest);
        w->close_window();
        QCOMPARE(rec.closed, 1);
    }

    // Modular Auto, the whole loop through the window: the editor asks for
    // one item's rules, its change fails alone and is repaired, the repair
    // passes alone and in the whole selection, and apply hands the opener
    // the new item state (never a plain system/user pair).
    void moduleFullRunAppliesTheItemState()
    {
        Recorder rec;
        const Json entry = prompts::prompt_data(prompts::create_state(QStringList{"pft", "mast"}));
        AssistantOptions o = options(rec);
        o.mode_id = "default";
        o.mode_name = "Auto";
        o.system = QString::fromStdString(entry["system"].get<std::string>());
        o.user = QString::fromStdString(entry["user"].get<std::string>());
        o.prompt_context = entry;
        QPointer<AssistantWindow> w = open_prompt_assistant(m_parent.get(), o);
        QVERIFY(QTest::qWaitForWindowExposed(w.data()));
        box(w, "sourceText")->setPlainText(QStringLiteral("MAST 2024.01.02"));
        box(w, "instruction")->setPlainText(kRequest);

        const QString fixed = QStringLiteral("MAST 결과 날짜는 YYYY-MM-DD로 씁니다.");
        m_server->script(generated(Json{{"response_type", "request_context"}, {"module_ids", Json::array({"mast"})}}));
        m_server->script(generated(moduleChange("mast", "mast.date_format", QStringLiteral("MAST 결과는 원문 날짜로 씁니다."))));
        m_server->script(generated(std::string("MAST 2024.01.02")));
        m_server->script(generated(verdict(50, "날짜 형식이 다릅니다", false)));
        m_server->script(generated(moduleChange("mast", "mast.date_format", fixed)));
        m_server->script(generated(std::string("MAST 2024-01-02")));
        m_server->script(generated(verdict(100, nullptr, true)));
        m_server->script(generated(std::string("MAST 2024-01-02")));
        w->send();
        QTRY_VERIFY_WITH_TIMEOUT(!w->busy(), 60000);
        QCOMPARE(w->trial_labels(), (QStringList{QStringLiteral("실행 1 · 최초 수정 · 보완 필요"),
                                                 QStringLiteral("실행 1 · 재수정 1/3 · 통과")}));
        QCOMPARE(w->status_text(), QStringLiteral("대상 모듈과 선택 구성 전체가 제공한 입력에서 통과했습니다. 다른 입력의 "
                                                  "회귀 검증은 포함하지 않습니다."));
        QVERIFY(w->gates().apply);

        QStringList stages;
        for (const auto& r : generateRequests())
            stages << QString::fromLatin1(r.header("X-Quillorbit-Stage"));
        QCOMPARE(stages, (QStringList{"revision", "revision", "execution", "evaluation", "revision", "execution",
                                      "evaluation", "execution"}));
        const auto requests = generateRequests();
        QVERIFY(promptText(requests[7]).contains(fixed)); // the whole selection runs with the repair

        BoxAnswer ok(QMessageBox::Ok);
        w->apply();
        QTRY_COMPARE(rec.closed, 1);
        QVERIFY(rec.applied.isEmpty());
        QCOMPARE(rec.revisions.size(), 1);
        QVERIFY(rec.revisions[0].module_state.has_value());
        QVERIFY(QString::fromStdString(rec.revisions[0].module_state->dump()).contains(fixed));
        QVERIFY(ok.texts.contains(QStringLiteral("프롬프트 수정안이 저장되었습니다.")));
        QTRY_VERIFY(w.isNull());
    }

    // The notices button belongs to the trial on display: a new run and its
    // failure never show the notices of an earlier trial.
    void resultNoticesBelongToTheDisplayedTrial()
    {
        Recorder rec;
        QStringList files{writePng(m_home->path("photos/n.png"), Qt::red)};
        QPointer<AssistantWindow> w = open_prompt_assistant(m_parent.get(), options(rec, &files));
        w->add_images();
        box(w, "instruction")->setPlainText(kRequest);
        Json revision = revisionReply();
        revision["warnings"] = Json::array({"검체 날짜를 확인하세요"});
        m_server->script(generated(analysisReply()));
        m_server->script(generated(std::string("2024.01.02 Hb 13")));
        m_server->script(generated(revision));
        m_server->script(generated(std::string("2024-01-02 Hb 13")));
        m_server->script(generated(verdict(100)));
        w->send();
        QTRY_VERIFY_WITH_TIMEOUT(!w->busy() && w->trial_count() == 1, 60000);
        QPushButton* notices = button(w, QStringLiteral("⚠  이 수정안의 확인사항"));
        QVERIFY(notices && notices->isVisibleTo(w));

        // The next run waits, then fails in its first stage for good.
        m_server->script(Json{{"path", "/v1/ai/generate"}, {"status", 400}, {"delay_ms", 1500},
                              {"json", {{"error", "invalid_request"}}}});
        w->send();
        QVERIFY(w->busy());
        QVERIFY(!notices->isVisibleTo(w));
        QTRY_VERIFY_WITH_TIMEOUT(!w->busy(), 60000);
        QVERIFY(w->timed_out()); // the failed stage may be tried again
        QVERIFY(!notices->isVisibleTo(w));
        w->close_window();
    }

    // The status line shows its whole lines, however many it wraps to.
    void statusLineShowsWholeLines_data()
    {
        QTest::addColumn<int>("repeat");
        QTest::newRow("one line") << 1;
        QTest::newRow("two lines") << 12;
        QTest::newRow("four lines") << 30;
    }
    void statusLineShowsWholeLines()
    {
        QFETCH(int, repeat);
        Recorder rec;
        AssistantOptions o = options(rec);
        const QString name = QStringList(repeat, QStringLiteral("퇴원 요약")).join(u' ');
        o.mode_options = Json{{"lab", {{"name", "검사 결과"}}},
                              {"memo", {{"name", name.toStdString()}, {"system", "s"}, {"user", "u"}, {"context", Json::object()}}}};
        QPointer<AssistantWindow> w = open_prompt_assistant(m_parent.get(), o);
        w->setMinimumSize(100, 100);
        w->resize(1000, 700);
        QVERIFY(QTest::qWaitForWindowExposed(w.data()));
        Q_EMIT w->findChild<QComboBox*>(QStringLiteral("modePicker"))->activated(1);
        QLabel* status = nullptr;
        for (QLabel* l : w->findChildren<QLabel*>())
            if (l->text() == w->status_text())
                status = l;
        QVERIFY(status);
        const QFontMetrics metrics(status->font());
        // Idle, the line has its card's whole width and every wrapped line's height.
        QWidget* card = status->parentWidget();
        QTRY_VERIFY2(status->height() >= status->heightForWidth(status->width())
                         && status->width() >= std::min(metrics.horizontalAdvance(status->text()), card->width() - 1),
                     qPrintable(QStringLiteral("%1x%2").arg(status->width()).arg(status->height())));
        // Not clipped by its card.
        QVERIFY(card->rect().contains(QRect(status->mapTo(card, QPoint(0, 0)), status->size())));
        QCOMPARE(status->height() >= 2 * metrics.lineSpacing(), metrics.horizontalAdvance(status->text()) > status->width());
        w->close_window();
    }

    // Long answers: pieces on screen, the whole text back from text() and a copy.
    void longLinesShowInPiecesAndCopyWhole()
    {
        const QString line = QString(WorkspaceText::PIECE_CHARS * 3 - 1, u'가') + QStringLiteral("😀") + QString(9000, u'x');
        const QString text = QStringLiteral("첫 줄\n") + line + QStringLiteral("\n\n끝");
        WorkspaceText view(nullptr, 7);
        view.setReadOnly(true);
        view.set_text(text);
        QVERIFY(view.document()->blockCount() > 4);
        for (QTextBlock b = view.document()->begin(); b.isValid(); b = b.next())
            QVERIFY(b.length() <= WorkspaceText::PIECE_CHARS + 1);
        QCOMPARE(view.text(), text);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        view.selectAll();
        view.copy();
        QTRY_COMPARE(QGuiApplication::clipboard()->text(), text);
        // Part of it: across a cut and a real line break.
        QTextCursor part(view.document());
        part.setPosition(2);
        part.setPosition(WorkspaceText::PIECE_CHARS + 10, QTextCursor::KeepAnchor);
        view.setTextCursor(part);
        view.copy();
        QTRY_COMPARE(QGuiApplication::clipboard()->text(), text.mid(2, WorkspaceText::PIECE_CHARS + 7));

        // Pasted into an editable box, then a line break typed inside a piece.
        WorkspaceText edit(nullptr, 7);
        edit.show();
        QVERIFY(QTest::qWaitForWindowExposed(&edit));
        QGuiApplication::clipboard()->setText(line);
        edit.paste();
        QCOMPARE(edit.text(), line);
        QVERIFY(edit.document()->blockCount() > 4);
        QTextCursor at(edit.document());
        at.setPosition(WorkspaceText::PIECE_CHARS + 5);
        edit.setTextCursor(at);
        QTest::keyClick(&edit, Qt::Key_Return);
        QCOMPARE(edit.text(), line.left(WorkspaceText::PIECE_CHARS + 4) + u'\n' + line.mid(WorkspaceText::PIECE_CHARS + 4));
    }

    // An editable box holding a line cut into pieces: each edit, its undo and
    // its redo give back exactly the text the clinician sees as one line,
    // never a line break at a cut.
    void longLineEditsUndoAndRedo_data()
    {
        constexpr int piece = WorkspaceText::PIECE_CHARS;
        QTest::addColumn<int>("from"); // offsets in the long line
        QTest::addColumn<int>("to");
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("insert");
        QTest::newRow("cut across two cuts") << piece - 5 << 2 * piece + 5 << "cut" << QString();
        QTest::newRow("long line pasted in a piece") << piece + 7 << piece + 7 << "paste" << QString(piece * 5 / 2, u'Q');
        QTest::newRow("lines pasted in a piece") << piece + 7 << piece + 7 << "paste" << QStringLiteral("1\n2\n3");
        QTest::newRow("Enter in a piece") << piece + 7 << piece + 7 << "type" << QStringLiteral("\n");
        QTest::newRow("Enter at a piece's start") << piece << piece << "type" << QStringLiteral("\n");
        QTest::newRow("typed over a cut") << piece - 3 << piece + 3 << "type" << QStringLiteral("Z");
    }
    void longLineEditsUndoAndRedo()
    {
        QFETCH(int, from);
        QFETCH(int, to);
        QFETCH(QString, how);
        QFETCH(QString, insert);
        constexpr int piece = WorkspaceText::PIECE_CHARS;
        QString line;
        while (line.size() < 3 * piece + 500)
            line += QStringLiteral("abcdefghij");
        const QString head = QStringLiteral("첫 줄\n");
        const QString text = head + line + QStringLiteral("\n끝");
        // Where an offset of the line lies in the box: each cut is a paragraph break there.
        const auto at = [&](int offset) { return int(head.size()) + offset + offset / piece; };
        // Empty when alike, else where they part.
        const auto same = [](const char* step, const QString& now, const QString& expected) {
            qsizetype i = 0;
            while (i < now.size() && i < expected.size() && now[i] == expected[i])
                ++i;
            return now == expected ? QByteArray()
                                   : QStringLiteral("%1: differs at %2 of %3/%4")
                                         .arg(QString::fromLatin1(step))
                                         .arg(i)
                                         .arg(now.size())
                                         .arg(expected.size())
                                         .toUtf8();
        };
        WorkspaceText edit(nullptr, 7);
        edit.set_text(text);
        edit.show();
        QVERIFY(QTest::qWaitForWindowExposed(&edit));
        QVERIFY(edit.document()->blockCount() >= 6);
        QTextCursor cursor(edit.document());
        cursor.setPosition(at(from));
        cursor.setPosition(at(to), QTextCursor::KeepAnchor);
        edit.setTextCursor(cursor);
        if (how == QLatin1String("cut")) {
            QTest::keyClick(&edit, Qt::Key_X, Qt::ControlModifier);
        } else if (how == QLatin1String("paste")) {
            QGuiApplication::clipboard()->setText(insert);
            QTest::keyClick(&edit, Qt::Key_V, Qt::ControlModifier);
        } else {
            for (const QChar c : insert)
                c == u'\n' ? QTest::keyClick(&edit, Qt::Key_Return) : QTest::keyClicks(&edit, QString(c));
        }
        const QString edited = head + QString(line).replace(from, to - from, insert) + QStringLiteral("\n끝");
        QByteArray differs;
        QVERIFY2((differs = same("edit", edit.text(), edited)).isEmpty(), differs.constData());
        QTest::keyClick(&edit, Qt::Key_Z, Qt::ControlModifier);
        QVERIFY2((differs = same("undo", edit.text(), text)).isEmpty(), differs.constData());
        QTest::keyClick(&edit, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
        QVERIFY2((differs = same("redo", edit.text(), edited)).isEmpty(), differs.constData());
        QTest::keyClick(&edit, Qt::Key_Z, Qt::ControlModifier);
        QVERIFY2((differs = same("undo again", edit.text(), text)).isEmpty(), differs.constData());
    }

    // Side windows at 1366×768 and at 200 % with the window manager's frame:
    // inside the screen, their close buttons on it, Escape closes them.
    void sideWindowsFitTheScreen()
    {
        if (!test::WindowManager::available())
            QSKIP("openbox is not installed");
        test::WindowManager wm;
        QVERIFY(wm.managing());
        Recorder rec;
        QStringList files;
        QPointer<AssistantWindow> w = passingWindow(rec, files);
        const QRect area = w->screen()->availableGeometry();
        const auto check = [&](const QString& title, QPushButton* opener, const QString& closeText) {
            QVERIFY2(opener && opener->isEnabled(), qPrintable(title));
            opener->click();
            QWidget* side = nullptr;
            QTRY_VERIFY2((side = shownWindow(title)) != nullptr, qPrintable(title));
            QVERIFY(QTest::qWaitForWindowExposed(side));
            // Once the frame is known the window sits inside the free area with it.
            QTRY_VERIFY2(side->frameGeometry().height() > side->height() && area.contains(side->frameGeometry()),
                         qPrintable(QStringLiteral("%1: %2,%3 %4x%5 in %6x%7")
                                        .arg(title)
                                        .arg(side->frameGeometry().x())
                                        .arg(side->frameGeometry().y())
                                        .arg(side->frameGeometry().width())
                                        .arg(side->frameGeometry().height())
                                        .arg(area.width())
                                        .arg(area.height())));
            QPushButton* close = button(side, closeText);
            QVERIFY(close && close->isVisible());
            QVERIFY(area.contains(QRect(close->mapToGlobal(QPoint(0, 0)), close->size())));
            side->grab().save(QDir(m_shots).filePath(QStringLiteral("side_%1_%2x%3.png").arg(closeText).arg(area.width()).arg(area.height())));
            side->activateWindow();
            QTRY_VERIFY(side->isActiveWindow());
            QPointer<QWidget> guard(side);
            QTest::keyClick(side, Qt::Key_Escape);
            QTRY_VERIFY2(guard.isNull() || !guard->isVisible(), qPrintable(title));
            QVERIFY(!w->closed()); // Escape closed only the side window
        };
        w->show_page(1);
        check(QStringLiteral("프롬프트 변경 내용"), button(w, QStringLiteral("변경 내용")), QStringLiteral("닫기"));
        w->show_page(0);
        check(QStringLiteral("출력 예시 · 평가 기준 — 크게 편집"), button(w, QStringLiteral("크게 보기")), QStringLiteral("취소"));
        w->close_window();
    }

    // After it closes, the window its opener hid for it and shows again
    // (without asking for the focus) comes up in front of the main window.
    void closingBringsTheOpenersWindowToTheFront()
    {
        if (!test::WindowManager::available())
            QSKIP("openbox is not installed");
        test::WindowManager wm;
        QVERIFY(wm.managing());
        QWidget main;
        main.setWindowTitle("main window");
        main.resize(700, 500);
        main.show();
        QVERIFY(QTest::qWaitForWindowExposed(&main));
        auto* editor = new QWidget(&main, Qt::Window);
        editor->setWindowTitle("composition editor");
        editor->resize(500, 400);
        editor->show();
        QVERIFY(QTest::qWaitForWindowExposed(editor));
        editor->hide();
        // The opener shows its window again once the assistant closed.
        class ShowsEditor : public AssistantHost {
        public:
            explicit ShowsEditor(QWidget* editor) : m_editor(editor) {}
            void apply(const QString&, const assistant::PromptRevision&) override {}
            void closed() override
            {
                m_editor->show();
                m_editor->raise();
            }

        private:
            QWidget* m_editor;
        };
        Recorder rec;
        AssistantOptions o = options(rec);
        o.host = std::make_shared<ShowsEditor>(editor);
        QPointer<AssistantWindow> w = open_prompt_assistant(&main, o);
        QVERIFY(QTest::qWaitForWindowExposed(w.data()));
        w->close_window();
        QVERIFY(QTest::qWaitForWindowExposed(editor));
        const qulonglong mainId = main.winId();
        const qulonglong editorId = editor->winId();
        QTRY_VERIFY(test::stackingOrder().contains(editorId));
        const QList<qulonglong> order = test::stackingOrder();
        QVERIFY2(order.indexOf(editorId) > order.indexOf(mainId), "the composition editor is behind the main window");
    }

    // The header gives way below 800 pixels, the request card shrinks below 850.
    void geometry_data()
    {
        QTest::addColumn<int>("height");
        QTest::addColumn<bool>("header");
        QTest::addColumn<int>("requestCard");
        QTest::newRow("790") << 790 << false << 112;
        QTest::newRow("849") << 849 << true << 112;
        QTest::newRow("850") << 850 << true << 140;
    }
    void geometry()
    {
        QFETCH(int, height);
        QFETCH(bool, header);
        QFETCH(int, requestCard);
        Recorder rec;
        QPointer<AssistantWindow> w = open_prompt_assistant(m_parent.get(), options(rec));
        w->setMinimumSize(100, 100);
        w->resize(1200, height);
        QTRY_COMPARE(w->height(), height);
        QCOMPARE(w->header_visible(), header);
        QTRY_COMPARE(w->request_card_height(), requestCard);
        w->close_window();
    }
};

QTEST_MAIN(TestAssistantWindow)
#include "test_assistant_window.moc"
