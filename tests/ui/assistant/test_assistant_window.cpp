// The assistant window on a real X server, opened through its entry function
// over a test parent whose host records every call. The AI is the
// loopback relay, scripted per /v1/ai/generate call: a full run (photos from
// a file and from the clipboard, a request, Ctrl+Enter, revise, run, grade,
// apply), the gates after a passing trial, the stage watchdog, failures that
// must not be resumable, refusals and closing during a job, the modular
// Auto's item selection and the entry and model changes.
#include "assistant_window_fixture.h"
#include "assistant_test_support.h"
#include "core/prompts/auto_module_profiles.h"
#include "core/relay/relay_client.h"
#include "message_box_answer.h"
#include "overlay_driver.h"
#include "ui/assistant/assistant_material.h"
#include "wait_deadline.h"

#include <QClipboard>
#include <QMimeData>
#include <QFile>
#include <QComboBox>
#include <QMessageBox>
#include <QPointer>

using namespace qo;
using namespace qo::ui::assistant;
using qo::test::BoxAnswer;
using namespace qo::test::assistant_relay;
using namespace qo::test::assistant_window;

class TestAssistantWindow : public AssistantWindowFixture {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { startCase(); }
    void cleanupTestCase() { endCase(); }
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
        QTRY_VERIFY_WITH_TIMEOUT(w->isActiveWindow() && box(w, "sourceText")->hasFocus(), qo::test::kWaitDeadlineMs);
        QVERIFY(test::xdotool({"key", "--clearmodifiers", "ctrl+v"}));
        QTRY_COMPARE_WITH_TIMEOUT(w->attachments()->count(), 2, qo::test::kWaitDeadlineMs);
        const QString pasted = w->attachments()->paths().last();
        QVERIFY(QFileInfo(pasted).fileName().startsWith(PASTE_PREFIX));
        QCOMPARE(QFileInfo(pasted).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
        QVERIFY(box(w, "sourceText")->toPlainText().isEmpty());
        QCOMPARE(w->status_text(), QStringLiteral("클립보드 스크린샷을 첨부했습니다. 현재 2장"));

        box(w, "instruction")->setFocus();
        QTRY_VERIFY_WITH_TIMEOUT(box(w, "instruction")->hasFocus(), qo::test::kWaitDeadlineMs);
        QVERIFY(test::xdotool({"type", "--delay", "20", kRequest}));
        QTRY_COMPARE_WITH_TIMEOUT(box(w, "instruction")->toPlainText(), kRequest, qo::test::kWaitDeadlineMs);
        w->grab().save(QDir(m_shots).filePath("input_page.png"));
        scriptPassingRun();
        QVERIFY(test::xdotool({"key", "--clearmodifiers", "ctrl+Return"}));
        QTRY_VERIFY_WITH_TIMEOUT(w->busy(), qo::test::kWaitDeadlineMs);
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
        QTRY_COMPARE_WITH_TIMEOUT(rec.closed, 1, qo::test::kWaitDeadlineMs);
        QCOMPARE(rec.applied.size(), 1);
        QCOMPARE(rec.applied[0], (QStringList{"lab", kSystem, kRevisedUser + "\n"}));
        QVERIFY(yes.texts.contains(QStringLiteral("검토한 수정안을 저장하고 바로 적용할까요?\n\n기존 prompts.yaml은 자동 백업됩니다.")));
        QVERIFY(ok.texts.contains(QStringLiteral("프롬프트 수정안이 저장되었습니다.")));
        QTRY_VERIFY_WITH_TIMEOUT(w.isNull(), qo::test::kWaitDeadlineMs);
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
        QTRY_COMPARE_WITH_TIMEOUT(w->call_count(), 1, qo::test::kWaitDeadlineMs);
        now = 4;
        QTRY_COMPARE_WITH_TIMEOUT(w->call_count(), 2, qo::test::kWaitDeadlineMs);
        int polls = w->polls();
        now = 8; // 4 s since the second attempt was sent
        QTRY_VERIFY_WITH_TIMEOUT(w->polls() > polls + 2, qo::test::kWaitDeadlineMs);
        QVERIFY(w->busy() && !w->timed_out());
        now = 9.5;
        QTRY_VERIFY_WITH_TIMEOUT(w->timed_out(), qo::test::kWaitDeadlineMs);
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
        QTRY_VERIFY_WITH_TIMEOUT(!w->busy(), qo::test::kWaitDeadlineMs);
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

    // A 200 whose JSON is cut off was answered (and may have been charged):
    // one request, and the stage is told as failed in the relay's words,
    // with the call named for what it was, never as a time-out.
    void unreadableReplyIsAFailureNotATimeOut()
    {
        Recorder rec;
        QPointer<AssistantWindow> w = open_prompt_assistant(m_parent.get(), options(rec));
        box(w, "instruction")->setPlainText(kRequest);
        const std::string whole = generated(std::string("2024-01-02 Hb 13"))["json"].dump(); // a whole answer, cut off in its middle
        m_server->script(Json{{"path", "/v1/ai/generate"},
                              {"headers", {{"Content-Type", "application/json"}}},
                              {"body", whole.substr(0, whole.size() / 2)},
                              {"times", 0}});
        w->send();
        QTRY_VERIFY_WITH_TIMEOUT(!w->busy(), qo::test::kWaitDeadlineMs);
        m_server->clearScript();
        QCOMPARE(generateRequests().size(), 1);
        QVERIFY2(!w->note_text().contains(QStringLiteral("시간이 초과")), qPrintable(w->note_text()));
        QVERIFY2(w->note_text().endsWith(QStringLiteral(" 단계가 실패했습니다. 완료된 결과를 보존했습니다.")),
                 qPrintable(w->note_text()));
        QVERIFY(w->chat_text().startsWith(QStringLiteral("오류\n")));
        QVERIFY2(w->chat_text().contains(relay::message_for_code(QStringLiteral("outcome_unknown"))),
                 qPrintable(w->chat_text()));
        QVERIFY(w->chat_text().contains(QStringLiteral("받은 응답이 잘렸거나 손상되어 읽지 못함")));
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
        QTRY_VERIFY_WITH_TIMEOUT(QGuiApplication::clipboard()->mimeData()->hasImage(), qo::test::kWaitDeadlineMs);
        QVERIFY(w->paste_clipboard());
        const QString pasted = w->attachments()->paths().first();
        box(w, "instruction")->setPlainText(kRequest);
        m_server->script(Json{{"path", "/v1/ai/generate"}, {"delay_ms", 1500}, {"json", {{"data", {{"text", "late"}}}}}});
        w->send();
        QTRY_COMPARE_WITH_TIMEOUT(w->call_count(), 1, qo::test::kWaitDeadlineMs);
        w->close_window();
        QCOMPARE(rec.closed, 1);
        QVERIFY(!QFile::exists(pasted));
        QTRY_VERIFY_WITH_TIMEOUT(w.isNull(), qo::test::kWaitDeadlineMs);
        QTRY_COMPARE_WITH_TIMEOUT(generateRequests().size(), 1, qo::test::kWaitDeadlineMs);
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
        QTRY_COMPARE_WITH_TIMEOUT(generateRequests().size(), 1, qo::test::kWaitDeadlineMs);
        QTRY_VERIFY_WITH_TIMEOUT(!w->trace_path().isEmpty(), qo::test::kWaitDeadlineMs);
        const QString lateRun = w->trace_path();
        w->stop();
        w->draft_expected_output();
        QTRY_COMPARE_WITH_TIMEOUT(box(w, "expectedOutput")->toPlainText(), QStringLiteral("FRESH"), qo::test::kWaitDeadlineMs);
        // The stopped worker has finished its run with the late answer...
        QTRY_VERIFY_WITH_TIMEOUT(test::kinds(test::traceRecords(lateRun)).contains("run_end"), qo::test::kWaitDeadlineMs);
        const int polls = w->polls();
        QTRY_VERIFY_WITH_TIMEOUT(w->polls() > polls + 2, qo::test::kWaitDeadlineMs);
        // ...which changed nothing.
        QCOMPARE(box(w, "expectedOutput")->toPlainText(), QStringLiteral("FRESH"));
        QCOMPARE(w->status_text(), QStringLiteral("현재 프롬프트의 실제 출력입니다. 어떻게 바꿀지 아래에 적고 수정·평가를 시작하세요."));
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
        QTRY_VERIFY_WITH_TIMEOUT(w->gates().start, qo::test::kWaitDeadlineMs);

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
        QTRY_COMPARE_WITH_TIMEOUT(rec.closed, 1, qo::test::kWaitDeadlineMs);
        QVERIFY(rec.applied.isEmpty());
        QCOMPARE(rec.revisions.size(), 1);
        QVERIFY(rec.revisions[0].module_state.has_value());
        QVERIFY(QString::fromStdString(rec.revisions[0].module_state->dump()).contains(fixed));
        QVERIFY(ok.texts.contains(QStringLiteral("프롬프트 수정안이 저장되었습니다.")));
        QTRY_VERIFY_WITH_TIMEOUT(w.isNull(), qo::test::kWaitDeadlineMs);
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
};

QTEST_MAIN(TestAssistantWindow)
#include "test_assistant_window.moc"
