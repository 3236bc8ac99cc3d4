// The capture road in one process: the capture flow with a stand-in overlay
// (or a real misbehaving child), the real AI worker child of the built
// program against the loopback relay, the real job store, history logs and
// work records in a temporary home, and the recording desktop fakes for the
// clipboard and notifications.
#include "capture_flow_testing.h"
#include "core/capture/ai_pipeline.h"
#include "core/capture/capture_flow.h"
#include "core/capture/capture_host.h"
#include "core/capture/capture_job.h"
#include "core/capture/capture_screen_area.h"
#include "core/child_io/memory_transport.h"
#include "core/jobs/history_paths.h"
#include "core/jobs/task_store.h"
#include "core/medication/medication_pipeline.h"
#include "core/prompts/prompt_profiles.h"
#include "core/records/specimen_models.h"
#include "platform/fake/fake_desktop.h"
#include "core/relay/relay_client.h"
#include "temp_home.h"
#include "test_server_process.h"
#include "utils/background_tasks.h"
#include "utils/settings.h"
#include "utils/storage_policy.h"
#include "utils/window_memory.h"
#include "wait_deadline.h"

#include <QDir>
#include <QFile>
#include <QSemaphore>
#include <QScopeGuard>
#include <QtTest>

#include <atomic>
#include <mutex>

using namespace qo;
using namespace qo::capture;

namespace {

// The relay's normal reply, put back by init() before each test function or data row. It has no
// final line break on purpose: the job's text must equal it as it stands, while the clipboard must
// hold it plus one '\n'. The plain "WBC 12.3 / CRP 5.1" part is what the history and notice checks
// search for.
constexpr const char* kAnswer = "검사 결과 (테스트)\nWBC 12.3 / CRP 5.1";
// Milliseconds. Used where the capture runs on a thread of its own, so the wait has to cover the
// worker's start and the whole trip to the relay.
constexpr int kWait = 60000;

// A job without a status gives an empty string, so the comparison fails with a readable difference
// instead of throwing.
QString jobStatus(const Json& job) { return QString::fromStdString(job.value("status", std::string())); }

// The overlay is the test's; a press inside an open document collection is
// counted as a page when the test takes pages.
// The medication research plugged into the pipeline as the tray does.
class MedicationServices : public PipelineServices {
public:
    // Called by the pipeline once a test has passed this object to install_pipeline_services. The
    // tests keep it on the stack, so it has to be uninstalled before it goes out of scope.
    Json noncovered_medication_context(const Json& entry, const Json& documentContext, const Json& pack,
                                       const settings::Settings& settings) override
    {
        return medication::noncovered_pipeline_context(entry, documentContext, pack, settings);
    }
};

// The host is installed by plain pointer for the whole run. Its flags are atomic because a capture
// started by trigger_capture_async reads and counts on another thread while the test sets and
// polls them.
class StandInHost : public CaptureHost {
public:
    // Must be set before the first capture, as calling an empty std::function throws. It is
    // assigned once in initTestCase; tests change the behaviour through useOverlay, which goes
    // through the mutex.
    std::function<CaptureAnswer(const QString&, const QString&)> overlay;
    std::atomic<bool> takesPages{false};
    std::atomic<int> pages{0};

    // Both strings are passed on unchanged, so the tests can check which purpose the overlay was
    // opened for.
    CaptureAnswer capture_screen(const QString& name, const QString& key) override { return overlay(name, key); }
    bool takes_document_pages() override { return takesPages; }
    void capture_document_page(const std::optional<platform::WindowSnapshot>&) override { ++pages; }
};

} // namespace

// All tests share one temporary home, one relay process and one job store. init() renews the relay
// script, the desktop, the settings and the batch state, but jobs and history logs pile up from
// test to test. A test therefore takes jobIds() or the log size first and looks at what was added,
// and must not expect an empty store.
class TestCaptureFlow : public QObject {
    Q_OBJECT

    StandInHost m_host;

    // Owned for the whole run. cleanupTestCase drops the server before the home.
    std::unique_ptr<test::TempHome> m_home;
    std::unique_ptr<test::TestServerProcess> m_server;
    // Renewed before each test, so copies() and noticeTitles() hold what the current test caused
    // and can be compared as complete lists.
    std::unique_ptr<platform::fake::FakeDesktop> m_desktop;
    // The account source that was installed before this run, kept so that cleanupTestCase can hand
    // it back.
    std::unique_ptr<prompts::AccountSource> m_oldAccount;
    QString m_storage;
    QImage m_screen;

    // What the overlay answers next, and what it was asked.
    std::mutex m_mutex;
    // Guarded by m_mutex together with m_overlayCalls, since the capture may call in from another
    // thread than the test's.
    std::function<CaptureAnswer(const QString&, const QString&)> m_overlay;
    QStringList m_overlayCalls;

    // Builds the answer of a successful selection: the cut-out pixels and the rectangle they came
    // from. The area must lie inside the 640 x 400 screen, because QImage::copy fills what lies
    // outside with blank pixels.
    CaptureAnswer selection(const QRect& area)
    {
        CaptureAnswer answer;
        answer.image = m_screen.copy(area);
        // CaptureRect takes its right and bottom edges exclusive, while QRect::right() is left +
        // width - 1. For QRect(37, 21, 211, 97) right() is 247 and bottom() is 117, so the
        // rectangle becomes 37, 21, 248, 118.
        answer.rect = CaptureRect{area.left(), area.top(), area.right() + 1, area.bottom() + 1};
        return answer;
    }

    // Takes effect for the next capture and stays until it is replaced or init() clears it. An
    // overlay that is already running is not affected, as it works on its own copy.
    void useOverlay(std::function<CaptureAnswer(const QString&, const QString&)> overlay)
    {
        std::lock_guard lock(m_mutex);
        m_overlay = std::move(overlay);
    }

    QStringList overlayCalls()
    {
        std::lock_guard lock(m_mutex);
        return m_overlayCalls;
    }

    // Rewrites config.yaml with the storage folder plus the extra lines. A failed QVERIFY here
    // returns from this helper alone: the test is marked failed, but its body goes on.
    void settingsWith(const QByteArray& extra)
    {
        QVERIFY(test::writeCaptureSettings(m_home->baseDir(), m_storage, extra));
        // Both resets follow the write, so the next read of the settings has to come from the new
        // file and not from values remembered from the test before.
        storage::clear_config_cache();
        settings::reset_last_good_config();
    }

    // Filters by path, so requests to other addresses of the relay do not disturb the counts. The
    // order is kept, which lets a test tell the first request from a later one by its index.
    QList<test::RecordedRequest> generateRequests()
    {
        QList<test::RecordedRequest> out;
        for (const auto& r : m_server->requests(true))
            if (r.path == "/v1/ai/generate")
                out << r;
        return out;
    }

    QStringList copies()
    {
        QStringList texts;
        for (const auto& copy : m_desktop->clipboard->copies())
            texts << copy.text;
        return texts;
    }

    QStringList noticeTitles()
    {
        QStringList titles;
        for (const auto& n : m_desktop->notifications->shown())
            titles << n.title;
        return titles;
    }

    // Waits with the event loop running, since a notice may be posted after the capture call has
    // returned. If several notices share the title, the last one in the list is returned; on a
    // timeout the result is empty.
    std::optional<platform::NotificationRequest> waitForNotice(const QString& title, int timeoutMs = 15000)
    {
        std::optional<platform::NotificationRequest> notice;
        const bool shown = QTest::qWaitFor([&] {
            for (const auto& n : m_desktop->notifications->shown())
                if (n.title == title)
                    notice = n;
            return notice.has_value();
        }, timeoutMs);
        return shown ? notice : std::nullopt;
    }

    // Reads the job list page by page until the store reports no more. It is a set, so a job that
    // shows up on two pages counts once.
    QSet<QString> jobIds()
    {
        QSet<QString> ids;
        // The step must not be larger than the page the store returns, or jobs between two pages
        // would be skipped and newJob() would miss them.
        for (int offset = 0;; offset += 5) {
            const Json page = jobs::store().list(offset);
            for (const Json& job : page["jobs"])
                ids.insert(QString::fromStdString(job["id"].get<std::string>()));
            if (!page.value("more", false))
                break;
        }
        return ids;
    }

    // The one job made since `before`.
    std::optional<Json> newJob(const QSet<QString>& before)
    {
        const QSet<QString> now = jobIds();
        // Set difference: ids that exist now but not before. With none or with two or more the
        // result is empty, so a capture that opened a second job fails QVERIFY(job) just like one
        // that opened none.
        const QSet<QString> added = now - before;
        if (added.size() != 1)
            return std::nullopt;
        return jobs::store().get(*added.begin());
    }

    // The whole log as text, empty when no storage folder is set or the file does not exist yet.
    // It also holds the entries of earlier tests, so callers search for a job id or cut off the
    // part they had seen before.
    QString logText(settings::Key key)
    {
        // The path is worked out from the configuration in force at this moment, so it follows
        // whatever settingsWith() wrote last.
        const auto path = jobs::history_log_path(settings::parse(settings::load_config_tree()), key);
        if (!path)
            return {};
        QFile file(*path);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Home and relay come first, because the pack, the storage folder and the relay address
        // below are taken from them.
        m_home = std::make_unique<test::TempHome>();
        m_server = std::make_unique<test::TestServerProcess>();
        // The worker is a child process and inherits the environment, so token and relay address
        // must be set before a capture starts it. The token is checked later in the Authorization
        // header.
        qputenv("QUILLORBIT_UPDATE_TOKEN", test::kRelayToken);
        qputenv("QUILLORBIT_RELAY_ENDPOINT", m_server->baseUrl().toUtf8());
        m_oldAccount = prompts::install_account_source(std::make_unique<test::SignedOutAccount>());
        QVERIFY(test::installPromptPack(m_home->baseDir()));
        m_storage = m_home->path(QStringLiteral("records"));
        // One screen serves all tests. The selected rectangles lie inside it; the furthest right
        // edge is 37 + 211 = 248 and the lowest is 40 + 90 = 130.
        m_screen = test::patternScreen(640, 400);

        // The worker must be started from the built program: the running executable is this test
        // and cannot act as the worker.
        worker_launch().executable = test::quillorbitExe();
        m_host.overlay = [this](const QString& name, const QString& key) {
            // The function is copied under the lock and called after the lock is released. An
            // overlay may block for long, as in triggerReturnsAtOnce, and holding the mutex
            // meanwhile would also block overlayCalls() and useOverlay().
            std::function<CaptureAnswer(const QString&, const QString&)> overlay;
            {
                std::lock_guard lock(m_mutex);
                // Noted before the overlay runs, so a cancelled or failed capture is counted too.
                // An entry reads name|key, for example "다중 캡처|multi".
                m_overlayCalls << name + u'|' + key;
                overlay = m_overlay;
            }
            // With no overlay set the answer has neither image nor error, the same answer that the
            // "cancelled" row uses.
            return overlay ? overlay(name, key) : CaptureAnswer{};
        };
        // Installed last, when the overlay function is in place. The pointer leads into this test
        // object, so cleanupTestCase has to take it out again.
        install_capture_host(&m_host);
    }

    void cleanupTestCase()
    {
        // First of all the host is withdrawn, so that no capture can reach the test object while
        // the rest is taken down.
        install_capture_host(nullptr);
        // Replaces the executable and the timings together, undoing what initTestCase and
        // individual tests changed.
        worker_launch() = WorkerLaunch();
        prompts::install_account_source(std::move(m_oldAccount));
        qunsetenv("QUILLORBIT_UPDATE_TOKEN");
        qunsetenv("QUILLORBIT_RELAY_ENDPOINT");
        m_server.reset();
        m_home.reset();
    }

    void init()
    {
        // Reset before patching: the other way round the reset would discard the answer that the
        // following tests expect.
        m_server->reset();
        m_server->patchState(Json{{"relay", {{"text", kAnswer}}}});
        m_desktop = std::make_unique<platform::fake::FakeDesktop>();
        window_memory::reset_for_tests();
        // Undoes the configuration of the test before, such as the one without a storage folder or
        // the one with a request timeout of 1 second.
        settingsWith({});
        // Individual tests shorten the notice and grace times; without this line the next test
        // would run with them.
        worker_launch().timings = ai::WorkerTimings();
        {
            std::lock_guard lock(m_mutex);
            m_overlayCalls.clear();
            m_overlay = nullptr;
        }
        CaptureState& state = capture_state();
        // The batch state belongs to the process, not to the test. batchPressesFollowTheBatchState
        // leaves one image in the buffer, so it is emptied here under the same lock that the
        // flow's users take.
        std::lock_guard lock(state.buffer_lock);
        state.multi_mode_active = false;
        state.multi_end_pending = false;
        state.multi_auto_snapshot = Json();
        state.capture_buffer.clear();
        state.captures_in_flight = 0;
    }

    void cleanup()
    {
        // Work still running in the background may want to show a notice or copy text, so the
        // desktop is released after it has finished. If the wait fails, the return comes before
        // the release and init() replaces the desktop later.
        QVERIFY(background::wait_idle(30000));
        m_desktop.reset();
    }

    // The road of one capture: the relay gets exactly the selected pixels,
    // the answer lands on the clipboard with a final line break, both
    // history logs and the work record are written, the job completes and
    // the user is told. A late answer is delivered the same way, after the
    // delay notice, and says that it came late.
    void deliversTheSelection_data()
    {
        QTest::addColumn<int>("relayDelayMs");
        QTest::addColumn<bool>("overlayLine"); // the answer read from an overlay's line, decoded beside the Auto
        QTest::newRow("prompt answer") << 0 << false;
        QTest::newRow("late answer") << 2500 << false;
        QTest::newRow("overlay line") << 0 << true;
    }
    void deliversTheSelection()
    {
        QFETCH(int, relayDelayMs);
        QFETCH(bool, overlayLine);
        const bool late = relayDelayMs > 0;
        if (late) {
            // This entry sets a delay and no text, so the answer checked below is still kAnswer.
            m_server->script(Json{{"path", "/v1/ai/generate"}, {"default", true}, {"delay_ms", relayDelayMs}});
            // The relay answers after 2.5 s and the delay notice is due after 0.5 s, so the notice
            // has to come first. Its text speaks of 30 seconds whatever this value is.
            worker_launch().timings.noticeSeconds = 0.5;
        }
        // Left, top, width and height all differ and are not round numbers, so swapped axes or an
        // edge that is off by one gives another size or other pixels.
        const QRect area(37, 21, 211, 97);
        const CaptureAnswer answer = selection(area);
        bool deferred = false;
        if (overlayLine) {
            // The same picture as a child process would print it: encoded as text inside a JSON
            // object, with the rectangle beside it. Reading it back must lead to exactly the same
            // request as the direct answer.
            const Json line{{"status", "ok"},
                            {"image", child_io::encode_image(answer.image.pixels()).toStdString()},
                            {"rect", rect_to_json(answer.rect)}};
            useOverlay([line, &deferred](const QString&, const QString&) {
                // The function passed along supplies the answer when the line cannot be read. It
                // returns an empty one, so a reading error leaves deferred false and the
                // comparison below fails.
                CaptureAnswer read = answer_from_ok_line(line, [](const char*) { return CaptureAnswer{}; });
                deferred = read.decodeLater;
                return read;
            });
        } else {
            useOverlay([answer](const QString&, const QString&) { return answer; });
        }
        const QSet<QString> before = jobIds();

        // The call returns when the answer has been delivered, which is why the checks of request,
        // clipboard and job follow without a wait. Notices are waited for.
        QVERIFY(on_hotkey_triggered(std::nullopt));

        QCOMPARE(deferred, overlayLine);
        QCOMPARE(overlayCalls(), QStringList{QStringLiteral("Auto (자동 감지)|default")});
        const auto sent = generateRequests();
        QCOMPARE(sent.size(), 1);
        const QList<QImage> images = test::requestImages(sent.first().json());
        QCOMPARE(images.size(), 1);
        QCOMPARE(images.first().size(), area.size());
        // Compared with the screen itself and not with answer.image, so a mistake made while the
        // selection was cut or encoded would show as well.
        QVERIFY(test::samePixels(images.first(), m_screen.copy(area)));
        QCOMPARE(sent.first().header("Authorization"), QByteArray("Bearer ") + test::kRelayToken);

        QCOMPARE(copies(), QStringList{QString::fromUtf8(kAnswer) + u'\n'});
        // The rectangle is remembered in the exclusive form, here 37, 21, 248, 118.
        QCOMPARE(last_capture_rect(), answer.rect);

        const std::optional<Json> job = newJob(before);
        QVERIFY(job);
        QCOMPARE(jobStatus(*job), QStringLiteral("completed"));
        // The job keeps the bare answer; the final line break belongs to the clipboard copy alone.
        QCOMPARE(QString::fromStdString((*job)["text"].get<std::string>()), QString::fromUtf8(kAnswer));
        QCOMPARE((*job)["durable"], Json(true));
        QCOMPARE((*job)["attempts"].size(), 1u);
        QCOMPARE((*job)["attempts"][0]["status"], Json("ok"));
        QCOMPARE((*job)["history_written"], Json(true));
        const QString id = QString::fromStdString((*job)["id"].get<std::string>());

        const QString history = logText(jobs::HISTORY_FILE_KEY);
        QVERIFY2(history.contains(QStringLiteral("WBC 12.3 / CRP 5.1")), qPrintable(history));
        // The id ties the entry to this job. The answer text by itself could come from an earlier
        // row, as the log is shared.
        QVERIFY(history.contains(id));
        const QString input = logText(jobs::INPUT_HISTORY_FILE_KEY);
        QVERIFY2(input.contains(QStringLiteral("공통 시스템 규칙 (테스트).")), qPrintable(input));
        const QDir record(m_storage + QStringLiteral("/_history/work_records/") + id);
        QVERIFY(record.exists(QStringLiteral("capture_p1.png")));
        QVERIFY(record.exists(QStringLiteral("result.txt")));
        // The answer and its text are in the job's file.
        const Json stored = json::parse(test::readFile(record.filePath(QStringLiteral("task.json"))));
        // The file is compared with the job held by the store, so a state that changed in memory
        // but was not written out is noticed.
        QCOMPARE(stored["status"], Json("completed"));
        QCOMPARE(stored["attempts"][0]["status"], Json("ok"));
        QCOMPARE(stored["text"], (*job)["text"]);

        const QString title = late ? QStringLiteral("늦게 도착한 결과 · Auto (자동 감지)") : QStringLiteral("Auto (자동 감지)");
        // The title is the purpose's name, with a prefix when the answer was late.
        const auto notice = waitForNotice(title);
        QVERIFY2(notice, qPrintable(noticeTitles().join(u',')));
        QVERIFY(notice->message.contains(QStringLiteral("WBC 12.3 / CRP 5.1")));
        QCOMPARE(notice->actionLabel, QStringLiteral("클립보드에 복사됨"));
        if (late) {
            QVERIFY(waitForNotice(QStringLiteral("Quillorbit 응답 지연 · 30초 초과")));
            QVERIFY(notice->message.startsWith(QStringLiteral("30초를 넘겨 결과가 도착했습니다.")));
        }
        // The offer to try again belongs to failures and must not appear beside a delivered
        // answer.
        QVERIFY(!noticeTitles().contains(QStringLiteral("작업 기록에서 다시 시도할 수 있습니다.")));
        QCOMPARE(test::halfWrittenFiles(m_home->root()), QStringList());
    }

    // A non-covered medication opinion: the relay gets the researched
    // products with the document request, the clipboard gets the answer
    // alone and history.log the source block. Research the dialog verified
    // is used as it is; otherwise the names are researched again (a grounded
    // search, then its normalisation) before the document request.
    void noncoveredOpinion_data()
    {
        QTest::addColumn<bool>("dialogVerified");
        QTest::newRow("research verified in the dialog") << true;
        QTest::newRow("research run again in the job") << false;
    }
    void noncoveredOpinion()
    {
        QFETCH(bool, dialogVerified);
        MedicationServices medicationServices;
        install_pipeline_services(&medicationServices);
        // Declared after the services object and therefore run before its destruction, also when a
        // QVERIFY returns early. The pipeline is never left with a pointer to a dead object.
        const auto uninstall = qScopeGuard([] { install_pipeline_services(nullptr); });

        const Json products = Json::array({Json{{"input_name", "타이렉스"}, {"match_level", "product"},
                                                {"matched_product_name", "타이렉스정500밀리그램"}, {"manufacturer", "한빛"},
                                                {"ingredients", Json::array({"아세트아미노펜 500mg"})},
                                                {"official_basis", "해열·진통"}}});
        const Json dialogSources = Json::array({Json{{"title", "의약품안전나라"}, {"url", "https://nedrug.example/item/1"}},
                                                Json{{"url", "https://nedrug.example/item/1"}}});
        Json context{{"medications", Json::array({"타이렉스"})}, {"selection_source", "user_selected"}};
        if (dialogVerified) {
            // With products and sources already in the context no search is needed, so the
            // document request is the one request of this row.
            context["medication_research"] = Json{{"products", products}, {"grounding_sources", dialogSources}};
        } else {
            // The empty title is deliberate: the source must still be listed in the history, under
            // a default title.
            const Json annotation{{"type", "url_citation"}, {"url", "https://hira.example/drug/7"}, {"title", ""}};
            // The first scripted reply serves the grounded search. Its source address sits in the
            // annotations of the text, not in the text itself.
            m_server->script(Json{{"path", "/v1/ai/generate"},
                                  {"json", {{"data", {{"steps", Json::array({Json{{"type", "model_output"},
                                                                                  {"content", Json::array({Json{
                                                                                      {"type", "text"},
                                                                                      {"text", "타이렉스 보고서"},
                                                                                      {"annotations", Json::array({annotation})}}})}}})}}}}}});
            // The second reply serves the normalisation. The products are a JSON document packed
            // into a text string, hence the dump(). The third request finds no script left and
            // gets kAnswer.
            m_server->script(Json{{"path", "/v1/ai/generate"},
                                  {"json", {{"data", {{"candidates", Json::array({Json{{"content", {{"parts", Json::array({Json{
                                      {"text", Json{{"products", products}, {"unresolved", Json::array()}}.dump()}}})}}}}})}}}}}});
        }
        PipelineRun run;
        run.images = {m_screen.copy(0, 0, 120, 80)};
        run.prompt_mode_key = QStringLiteral("document_noncovered_medication_opinion");
        run.prompt_mode_name = QStringLiteral("비급여 약제 소견서");
        run.capture_source = QStringLiteral("document");
        run.document_context = context;
        Json pack = test::capturePromptPack();
        pack["document_noncovered_medication_opinion"] = {{"system", "소견서 시스템"}, {"user", "비급여 소견서를 쓰세요."}};
        pack["noncovered_medication_research"] = {{"user", "약제 조사 (테스트)"}};
        // The run carries its own pack. The opinion and its research prompt are added here and are
        // not part of the installed pack.
        run.capture_setup = Json{{"prompts", pack}};

        // Length of the log before the run, so that the check below reads what this run appended
        // and not the entry of the other row.
        const qsizetype historyBefore = logText(jobs::HISTORY_FILE_KEY).size();
        QVERIFY(process_images_through_ai(run));

        const auto sent = generateRequests();
        // One request with verified research; otherwise three, in the order search, normalisation,
        // document.
        QCOMPARE(sent.size(), dialogVerified ? 1 : 3);
        if (!dialogVerified) {
            QCOMPARE(QString::fromStdString(sent[0].json()["kind"].get<std::string>()), QStringLiteral("search"));
            const QString search = QString::fromStdString(sent[0].json()["payload"]["input"].get<std::string>());
            // The search prompt begins with the pack's own research text and the approval date
            // section follows after an empty line.
            QVERIFY(search.contains(QStringLiteral("약제 조사 (테스트)\n\n[CURRENT APPROVAL CHECK DATE]")));
            QVERIFY(search.contains(QStringLiteral("- 타이렉스: 타이렉스")));
        }
        const Json document = sent.last().json();
        QCOMPARE(test::requestImages(document).size(), 1);
        const QString text = QString::fromStdString(document["payload"]["contents"][0]["parts"][0]["text"].get<std::string>());
        QVERIFY2(text.contains(QStringLiteral("[환자정보 없이 별도 검색하여 확인한 공식 제품·성분 정보]\n[\n  {\n    "
                                              "\"input_name\": \"타이렉스\"")),
                 qPrintable(text));
        // The context came in with "user_selected"; the prompt has to name the source as the
        // clinician's input dialog.
        QVERIFY(text.contains(QStringLiteral("\"selection_source\": \"clinician_input_dialog\"")));
        // The document request must not search by itself. It passes without any tools or with
        // tools that do not include the search.
        QVERIFY(!document["payload"].contains("tools") || document["payload"]["tools"].dump().find("google_search") == std::string::npos);

        const QStringList clipboard = copies();
        // Up to three replies came back, but the clipboard was written once, with the last one.
        QCOMPARE(clipboard.size(), 1);
        QVERIFY2(clipboard.first().contains(QStringLiteral("WBC 12.3 / CRP 5.1")), qPrintable(clipboard.first()));
        QVERIFY(!clipboard.first().contains(QStringLiteral("http")));
        QVERIFY(!clipboard.first().contains(QStringLiteral("검색 근거")));

        // The search's untitled source carries the worker's default title.
        const QString history = logText(jobs::HISTORY_FILE_KEY).mid(historyBefore);
        const QString block = dialogVerified
                                  ? QStringLiteral("[검색 근거 URL]\n- 의약품안전나라: https://nedrug.example/item/1")
                                  : QStringLiteral("[검색 근거 URL]\n- official search source: https://hira.example/drug/7");
        QVERIFY2(history.contains(block), qPrintable(history));
        // Exactly one address in the new part of the log: the duplicate source is merged and none
        // is added from elsewhere.
        QCOMPARE(history.count(QStringLiteral("https://")), 1);
    }

    // A medication opinion the model marks for review, or one whose names
    // cannot be researched, is neither copied nor saved.
    void noncoveredOpinionRefused_data()
    {
        QTest::addColumn<Json>("context");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("message");
        const Json research{{"products", Json::array({Json{{"input_name", "타이렉스"}, {"ingredients", Json::array({"x"})}}})},
                            {"grounding_sources", Json::array({Json{{"url", "https://nedrug.example/item/1"}}})}};
        // The research is complete here, so the document request does go out; it is the marker in
        // the model's answer that stops the delivery.
        QTest::newRow("review marker")
            << Json{{"medications", Json::array({"타이렉스"})}, {"medication_research", research}}
            << "소견서 초안 [[NONCOVERED_OPINION_NEEDS_REVIEW]]" << "제품명·성분 확인 필요"
            << "정확한 제품 또는 공식 성분을 확인하지 못해 소견서를 복사·저장하지 않았습니다. D를 눌러 제품명을 수정해 주세요.";
        // The one name is a blank, which counts as no name at all, so the run ends with the
        // request to choose a medication.
        QTest::newRow("no names") << Json{{"medications", Json::array({" "})}} << "" << "비급여 약제 확인 실패"
                                  << "비급여 소견서에 포함할 약제를 선택해야 합니다.";
        // No search reply is scripted. The search gets the normal answer, and the run stops
        // because it yields no source address.
        QTest::newRow("search without sources")
            << Json{{"medications", Json::array({"타이렉스"})}} << "" << "비급여 약제 확인 실패"
            << "공식 검색 근거 URL을 확인하지 못했습니다.";
    }
    void noncoveredOpinionRefused()
    {
        QFETCH(Json, context);
        QFETCH(QString, answer);
        QFETCH(QString, title);
        QFETCH(QString, message);
        MedicationServices medicationServices;
        install_pipeline_services(&medicationServices);
        const auto uninstall = qScopeGuard([] { install_pipeline_services(nullptr); });
        // An empty column means that the relay keeps answering with kAnswer.
        if (!answer.isEmpty())
            m_server->patchState(Json{{"relay", {{"text", answer.toStdString()}}}});
        PipelineRun run;
        run.images = {m_screen.copy(0, 0, 64, 64)};
        run.prompt_mode_key = QStringLiteral("document_noncovered_medication_opinion");
        run.prompt_mode_name = QStringLiteral("비급여 약제 소견서");
        run.document_context = context;
        Json pack = test::capturePromptPack();
        pack["document_noncovered_medication_opinion"] = {{"user", "비급여 소견서를 쓰세요."}};
        run.capture_setup = Json{{"prompts", pack}};

        QVERIFY(!process_images_through_ai(run));
        const auto notice = waitForNotice(title);
        QVERIFY2(notice, qPrintable(noticeTitles().join(u',')));
        QCOMPARE(notice->message, message);
        QVERIFY(copies().isEmpty());
        // This text comes from the marked draft, and no other test uses it, so the whole log can
        // be searched.
        QVERIFY(!logText(jobs::HISTORY_FILE_KEY).contains(QStringLiteral("소견서 초안")));
    }

    // The Auto chosen on this PC is gone: the capture runs the default Auto,
    // says so, and the job detail keeps which Auto ran instead of which, and why.
    void fallbackAutoIsToldAndKeptInTheJob()
    {
        struct SignedIn : prompts::AccountSource {
            std::optional<QString> member_token() override { return QStringLiteral("member-token-1"); }
            std::optional<QString> update_base_url() override { return std::nullopt; }
            bool update_token_present() override { return true; }
        };
        // Needed for the choice of an own Auto below; with the signed-out account captures use the
        // installed prompts.
        auto previous = prompts::install_account_source(std::make_unique<SignedIn>());
        const QString customKey = QStringLiteral("auto_custom_0123456789abcdef");
        {
            prompts::PromptProfiles store;
            Json pack = store.snapshot()["effective"];
            pack[customKey.toStdString()] = {{"system", "요약 시스템 (테스트)"},
                                             {"user", "요약 사용자 지시 (테스트)"},
                                             {"auto", {{"version", 1}, {"name", "검사 요약"}}}};
            store.save_personal(pack);
            // The order makes the case: the entry is saved, chosen while it exists, and then saved
            // away. What remains is a choice that names an Auto which is no longer there.
            store.select_auto(customKey);
            pack.erase(customKey.toStdString());
            store.save_personal(pack);
        }
        const CaptureAnswer answer = selection(QRect(10, 10, 120, 80));
        useOverlay([answer](const QString&, const QString&) { return answer; });
        const QSet<QString> before = jobIds();
        QVERIFY(on_hotkey_triggered(std::nullopt));
        // Put back right after the capture, before the checks, so that a failing check cannot
        // leave later tests signed in.
        prompts::install_account_source(std::move(previous));

        const QString told = QStringLiteral("사용 중이던 Auto가 삭제되어 기본 Auto로 처리합니다. 프롬프트 화면에서 다시 선택할 수 있습니다.");
        const auto notice = waitForNotice(QStringLiteral("기본 Auto로 처리"));
        QVERIFY2(notice, qPrintable(noticeTitles().join(u',')));
        QCOMPARE(notice->message, told);
        const std::optional<Json> job = newJob(before);
        QVERIFY(job);
        // The job runs under the key that was really used, while auto_fallback keeps the key that
        // was chosen.
        QCOMPARE((*job)["options"]["prompt_mode_key"], Json("default"));
        const Json fallback = (*job)["options"]["auto_fallback"];
        QCOMPARE(fallback["key"], Json(customKey.toStdString()));
        QCOMPARE(fallback["reason"], Json("deleted"));
        QCOMPARE(fallback["message"], Json(told.toStdString()));
        const QString id = QString::fromStdString((*job)["id"].get<std::string>());
        // The view handed to the work history must carry the same details, not just the stored
        // job.
        QCOMPARE((*jobs::store().public_view(id))["options"]["auto_fallback"], fallback);
    }

    // Without a storage folder the answer still reaches the clipboard; no
    // history or work record is written, the job lives in memory only, and
    // the notice does not repeat the answer.
    void deliversWithoutAStorageFolder()
    {
        // Written directly, because settingsWith() always adds the storage folder. The two resets
        // it would have done follow by hand.
        test::writeFile(QDir(m_home->baseDir()).filePath(QStringLiteral("config.yaml")), "show_notification: true\n");
        storage::clear_config_cache();
        settings::reset_last_good_config();
        const CaptureAnswer answer = selection(QRect(3, 4, 70, 50));
        useOverlay([answer](const QString&, const QString&) { return answer; });
        const QSet<QString> before = jobIds();
        // Built from the old folder by hand: without a configured folder logText() returns an
        // empty text and could not show that the existing log stayed untouched.
        const QString history = QDir(m_storage).filePath(QStringLiteral("_history/history.log"));
        const QByteArray historyBefore = QFile::exists(history) ? test::readFile(history) : QByteArray();

        QVERIFY(on_hotkey_triggered(std::nullopt));

        QCOMPARE(copies(), QStringList{QString::fromUtf8(kAnswer) + u'\n'});
        const std::optional<Json> job = newJob(before);
        QVERIFY(job);
        QCOMPARE(jobStatus(*job), QStringLiteral("completed"));
        QCOMPARE((*job)["durable"], Json(false));
        // The title is the program's name and not the purpose's, unlike a delivery that was kept.
        const auto notice = waitForNotice(QStringLiteral("Quillorbit"));
        QVERIFY(notice);
        // The copy, and (first in the run) why nothing was kept; never the answer.
        QVERIFY2(notice->message.startsWith(QStringLiteral("결과를 클립보드에 복사했습니다.")), qPrintable(notice->message));
        QVERIFY2(!notice->message.contains(QStringLiteral("WBC")), qPrintable(notice->message));
        QCOMPARE(QFile::exists(history) ? test::readFile(history) : QByteArray(), historyBefore);
    }

    // A relay error or a worker that runs out of time: the failure notice,
    // the retry offer, a job that can be retried, nothing on the clipboard,
    // no history, no half-written file.
    void failedRequestLeavesARetryableJob_data()
    {
        QTest::addColumn<Json>("script");
        QTest::addColumn<QByteArray>("settings");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("title");
        // A refusal comes back at once; the slow-request notice is moved
        // early only where the answer is meant to be late, so that a slow
        // worker start on a loaded machine cannot turn a refusal "delayed".
        QTest::newRow("relay refuses")
            << Json{{"path", "/v1/ai/generate"}, {"status", 400}, {"json", {{"error", "invalid_request"}}}}
            << QByteArray() << QStringLiteral("failed") << QStringLiteral("AI 추출 실패");
        QTest::newRow("relay unauthorised")
            << Json{{"path", "/v1/ai/generate"}, {"status", 401}, {"json", {{"error", "registration_required"}}}}
            << QByteArray() << QStringLiteral("failed") << QStringLiteral("AI 추출 실패");
        // With a timeout of 1 s and a grace time of 4 s the worker gives up long before the 30 s
        // delay is over. The job ends as "unknown" rather than "failed", since the relay did
        // receive the request and its outcome was not seen.
        QTest::newRow("worker deadline")
            << Json{{"path", "/v1/ai/generate"}, {"default", true}, {"delay_ms", 30000}}
            << QByteArray("api:\n  timeout_seconds: 1\n") << QStringLiteral("unknown")
            << QStringLiteral("지연 요청 최종 실패");
    }
    void failedRequestLeavesARetryableJob()
    {
        QFETCH(Json, script);
        QFETCH(QByteArray, settings);
        QFETCH(QString, status);
        QFETCH(QString, title);
        m_server->script(script);
        settingsWith(settings);
        worker_launch().timings.graceSeconds = 4;
        if (script.contains("delay_ms"))
            worker_launch().timings.noticeSeconds = 1;
        const CaptureAnswer answer = selection(QRect(0, 0, 120, 80));
        useOverlay([answer](const QString&, const QString&) { return answer; });
        const QSet<QString> before = jobIds();
        const QString lastResult = QDir(m_home->baseDir()).filePath(QStringLiteral("last_clipboard.txt"));
        // An earlier test may have left this file, so its content is compared instead of its
        // absence.
        const QByteArray lastBefore = QFile::exists(lastResult) ? test::readFile(lastResult) : QByteArray();

        QVERIFY(on_hotkey_triggered(std::nullopt));

        // Proves that the request reached the relay, so the failure is the scripted one and not a
        // worker that did not start.
        QVERIFY(m_server->waitForRequests(1));
        const std::optional<Json> job = newJob(before);
        QVERIFY(job);
        QCOMPARE(jobStatus(*job), status);
        QCOMPARE((*job)["attempts"].size(), 1u);
        QCOMPARE((*job)["durable"], Json(true));
        QCOMPARE((*job)["text"], Json(""));
        const QString id = QString::fromStdString((*job)["id"].get<std::string>());
        const QString requestId = QString::fromStdString((*job)["attempts"][0]["request_id"].get<std::string>());

        const auto failure = waitForNotice(title);
        QVERIFY2(failure, qPrintable(noticeTitles().join(u',')));
        // The notice ends with the id of the attempt, which allows the message to be matched to
        // the entry in the job.
        QVERIFY2(failure->message.endsWith(QStringLiteral(" (요청 ") + requestId + u')'), qPrintable(failure->message));
        const auto retry = waitForNotice(QStringLiteral("작업 기록에서 다시 시도할 수 있습니다."));
        QVERIFY(retry);
        QCOMPARE(retry->message, QStringLiteral("실패 작업과 원본을 보관했습니다."));
        // A click on the offer leads to this very job.
        QVERIFY(retry->clickUrl.endsWith(id));

        QCOMPARE(copies(), QStringList());
        QCOMPARE(QFile::exists(lastResult) ? test::readFile(lastResult) : QByteArray(), lastBefore);
        // Searched by id, because the log may hold answers of earlier tests.
        QVERIFY(!logText(jobs::HISTORY_FILE_KEY).contains(id));
        // The picture must survive the failure, as the retry reads its images from the store.
        QVERIFY(QFile::exists(m_storage + QStringLiteral("/_history/work_records/") + id + QStringLiteral("/capture_p1.png")));
        QCOMPARE(test::halfWrittenFiles(m_home->root()), QStringList());
    }

    // No Secret Service to read the update token from (the session bus points
    // nowhere): the clinician is told that the system keyring cannot be
    // used and what to do, and nothing goes to the relay.
    void unreachableCredentialStoreIsTold()
    {
        const QByteArray token = qgetenv("QUILLORBIT_UPDATE_TOKEN");
        const QByteArray bus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
        // qgetenv returns an empty value both for an unset and for an empty variable, so the
        // difference is noted separately for the restore.
        const bool hadBus = qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS");
        // The variable would be used in place of the keyring; without it the token has to be
        // looked up over the session bus.
        qunsetenv("QUILLORBIT_UPDATE_TOKEN");
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + m_home->path(QStringLiteral("no-bus")).toUtf8());
        // Runs on each way out of the test. Without it a failed check would leave the following
        // tests with no token.
        const auto restore = qScopeGuard([&] {
            qputenv("QUILLORBIT_UPDATE_TOKEN", token);
            if (hadBus)
                qputenv("DBUS_SESSION_BUS_ADDRESS", bus);
            else
                qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        });
        const CaptureAnswer answer = selection(QRect(0, 0, 60, 40));
        useOverlay([answer](const QString&, const QString&) { return answer; });
        const QSet<QString> before = jobIds();

        QVERIFY(on_hotkey_triggered(std::nullopt));

        // Allows more than the usual 15 s for the notice to arrive.
        const auto failure = waitForNotice(QStringLiteral("AI 추출 실패"), 60000);
        QVERIFY2(failure, qPrintable(noticeTitles().join(u',')));
        QVERIFY2(failure->message.startsWith(relay::message_for_code(QStringLiteral("keyring_unavailable"))),
                 qPrintable(failure->message));
        const std::optional<Json> job = newJob(before);
        QVERIFY(job);
        QCOMPARE(jobStatus(*job), QStringLiteral("failed"));
        QCOMPARE(copies(), QStringList());
        // Counts requests to any path, so not even a preliminary one may have gone out.
        QCOMPARE(m_server->requests(false).size(), 0);
    }

    // The failed job keeps what a retry needs: run again inside the job with
    // its stored images and first-pass snapshot, the same prompt goes out
    // and the answer is delivered once; the job completes.
    void failedJobCanBeRetried()
    {
        // The refusal answers the first request; the retry then finds no script and receives
        // kAnswer.
        m_server->script(Json{{"path", "/v1/ai/generate"}, {"status", 400}, {"json", {{"error", "invalid_request"}}}});
        const CaptureAnswer answer = selection(QRect(30, 40, 160, 90));
        useOverlay([answer](const QString&, const QString&) { return answer; });
        const QSet<QString> before = jobIds();
        QVERIFY(on_hotkey_triggered(std::nullopt));
        const std::optional<Json> failed = newJob(before);
        QVERIFY(failed);
        QCOMPARE(jobStatus(*failed), QStringLiteral("failed"));
        const QString id = QString::fromStdString((*failed)["id"].get<std::string>());
        const Json snapshot = (*failed)["snapshots"]["prepare"];
        QVERIFY(snapshot.is_object());

        PipelineRun run;
        // Taken from the job store and not from the earlier answer, so the test also shows that
        // the stored pictures come back pixel for pixel.
        run.images = captured_images(jobs::store().images(id));
        QCOMPARE(run.images.size(), 1);
        QVERIFY(test::samePixels(run.images.first().pixels(), answer.image.pixels()));
        // Gives the second run the prepared prompt of the first one, which is why both requests
        // must begin with the same part.
        run.task_snapshot = snapshot;
        // As the work history's retry does: the job is marked retrying first.
        jobs::store().update(id, {.status = "retrying", .error_code = nullptr});
        {
            // The scope names the existing job for the calls inside it, so the attempt is added
            // there and no new job is opened. It must enclose finish_capture as well.
            jobs::JobContextScope scope(jobs::JobContext{id, true, false});
            QVERIFY(process_images_through_ai_in_job(run));
            finish_capture(true);
        }

        const auto sent = generateRequests();
        QCOMPARE(sent.size(), 2);
        // The first part of the request is the prompt text, which has to be identical in both
        // requests.
        QCOMPARE(sent[1].json()["payload"]["contents"][0]["parts"][0], sent[0].json()["payload"]["contents"][0]["parts"][0]);
        QCOMPARE(copies(), QStringList{QString::fromUtf8(kAnswer) + u'\n'});
        const std::optional<Json> done = jobs::store().get(id);
        QCOMPARE(jobStatus(*done), QStringLiteral("completed"));
        QCOMPARE((*done)["attempts"].size(), 2u);
        // One entry for two attempts: the failed run wrote nothing, and the successful one wrote
        // once.
        QCOMPARE(logText(jobs::HISTORY_FILE_KEY).count(id), 1);
    }

    // A purpose gone before the request: nothing is sent, the job waits for
    // input, and its file keeps the run's settings for the retry (they go
    // with the run's last write, not a write of their own).
    void vanishedPurposeKeepsTheSetupOnDisk()
    {
        PipelineRun run;
        run.images = captured_images({m_screen.copy(0, 0, 40, 30)});
        // The key is missing from the pack given below, which holds just "default". The run
        // therefore stops before it has anything to send.
        run.prompt_mode_key = QStringLiteral("custom_gone");
        run.prompt_mode_name = QStringLiteral("없는 용처");
        run.capture_setup = Json{{"prompts", {{"default", {{"system", "S"}, {"user", "U"}}}}}};
        const QSet<QString> before = jobIds();
        QVERIFY(!process_images_through_ai(run));
        QVERIFY(waitForNotice(QStringLiteral("프롬프트 확인 필요")));
        QCOMPARE(m_server->requests(false).size(), 0);
        const std::optional<Json> job = newJob(before);
        QVERIFY(job);
        QCOMPARE(jobStatus(*job), QStringLiteral("needs_input"));
        const QString id = QString::fromStdString((*job)["id"].get<std::string>());
        // Read from the disk, since the job in memory would look right even if the settings had
        // never been written.
        const Json stored = json::parse(
            test::readFile(m_storage + QStringLiteral("/_history/work_records/") + id + QStringLiteral("/task.json")));
        QCOMPARE(stored["status"], Json("needs_input"));
        QVERIFY(stored["snapshots"]["setup"]["config"].is_object());
        QCOMPARE(stored["snapshots"]["setup"], (*job)["snapshots"]["setup"]);
    }

    // A cut-off result table puts the re-capture warning on the clipboard
    // instead of the answer and writes no history.
    void incompleteCaptureWarnsInsteadOfDelivering()
    {
        // The marker follows ordinary result text, so it is found inside an answer that otherwise
        // looks usable.
        m_server->patchState(Json{{"relay", {{"text", std::string("PCR 결과 일부\n") + records::INCOMPLETE_CAPTURE_MARKER}}}});
        const CaptureAnswer answer = selection(QRect(10, 10, 90, 60));
        useOverlay([answer](const QString&, const QString&) { return answer; });
        const QSet<QString> before = jobIds();

        QVERIFY(on_hotkey_triggered(std::nullopt));

        QCOMPARE(copies(), QStringList{QString::fromUtf8(records::INCOMPLETE_CAPTURE_TEXT) + u'\n'});
        const auto notice = waitForNotice(QStringLiteral("⚠️ 캡처 불완전 - 재캡처 필요"));
        QVERIFY(notice);
        QCOMPARE(notice->message, QStringLiteral("→ 결과표의 첫 행부터 마지막 행까지 모두 포함해 다시 캡처하세요."));
        const std::optional<Json> job = newJob(before);
        QVERIFY(job);
        // Not "failed": the request itself succeeded, and what is needed is a better capture.
        QCOMPARE(jobStatus(*job), QStringLiteral("needs_input"));
        QCOMPARE((*job)["error_code"], Json("input_review_required"));
        QVERIFY(!logText(jobs::HISTORY_FILE_KEY).contains(QStringLiteral("PCR 결과 일부")));
    }

    // Escape or a tiny drag, an overlay error, an overlay child that prints
    // garbage or crashes: nothing is sent, no job, no clipboard; every
    // failure (never a cancel) is told as "캡처 시작 실패".
    void noSelectionOpensNoJob_data()
    {
        QTest::addColumn<QString>("child");
        QTest::addColumn<bool>("error");
        QTest::newRow("cancelled") << QString() << false;
        QTest::newRow("overlay error") << QString() << true;
        // The line is valid JSON and reports "ok", so it is the unusable image alone that must
        // turn it into an error. The next row does the same with valid base64.
        QTest::newRow("garbage") << QStringLiteral("echo '{\"status\": \"ok\", \"image\": \"not base64 png\"}'") << true;
        QTest::newRow("base64 that is no PNG") << QStringLiteral("echo '{\"status\": \"ok\", \"image\": \"iVBORw0KGgo=\"}'") << true;
        QTest::newRow("not json") << QStringLiteral("echo 'Segmentation fault'") << true;
        // $$ is the shell's own process id, so the child dies from the signal without printing
        // anything.
        QTest::newRow("crash") << QStringLiteral("kill -SEGV $$") << true;
    }
    void noSelectionOpensNoJob()
    {
        QFETCH(QString, child);
        QFETCH(bool, error);
        if (!child.isEmpty()) {
            useOverlay([child](const QString& name, const QString& key) {
                // Starts a real child process. The last argument becomes $0 of the script, as sh
                // -c takes the first word after the command for its name.
                return capture_screen_area_cold(name, key,
                                                {QStringLiteral("/bin/sh"), {QStringLiteral("-c"), child, QStringLiteral("sh")}});
            });
        } else {
            useOverlay([error](const QString&, const QString&) {
                CaptureAnswer answer;
                // The error text is what separates a failure from a cancel; the image is missing
                // in both.
                if (error)
                    answer.error = QStringLiteral("Capture failed");
                return answer;
            });
        }
        const QSet<QString> before = jobIds();

        // True also without a selection: the press was dealt with, even though nothing was
        // captured.
        QVERIFY(on_hotkey_triggered(std::nullopt));

        QCOMPARE(overlayCalls().size(), 1);
        QCOMPARE(jobIds(), before);
        // Background work must be over before absence can be checked, or a request or notice that
        // comes late would go unnoticed.
        QVERIFY(background::wait_idle(10000));
        QCOMPARE(generateRequests().size(), 0);
        QCOMPARE(copies(), QStringList());
        QCOMPARE(noticeTitles(), error ? QStringList{QStringLiteral("캡처 시작 실패")} : QStringList());
    }

    // The hotkey's action returns before the capture has even chosen its
    // region; the capture then runs to the end on its own thread.
    void triggerReturnsAtOnce()
    {
        // Starts at zero, so the overlay blocks until the test releases it.
        QSemaphore chosen;
        const CaptureAnswer answer = selection(QRect(5, 5, 50, 40));
        useOverlay([&chosen, answer](const QString&, const QString&) {
            chosen.acquire();
            return answer;
        });
        // Were this call to wait for the capture, it would never return, because the release comes
        // after it.
        trigger_capture_async();
        QCOMPARE(copies(), QStringList());
        chosen.release();
        // Polled, since the copy is made by the capture's own thread.
        QTRY_COMPARE_WITH_TIMEOUT(copies(), QStringList{QString::fromUtf8(kAnswer) + u'\n'}, kWait);
    }

    // A press while a document session collects pages adds a page; no
    // single capture opens.
    void documentSessionTakesThePress()
    {
        // The host is shared by all tests, so the counter starts again from zero here.
        m_host.pages = 0;
        m_host.takesPages = true;
        {
            std::lock_guard lock(capture_state().document_capture_lock);
            // The flow asks for this flag as well as for the host, and it has its own lock, apart
            // from the one of the batch buffer.
            capture_state().document_capture_active = true;
        }
        trigger_capture_async();
        QTRY_COMPARE_WITH_TIMEOUT(m_host.pages.load(), 1, qo::test::kWaitDeadlineMs);
        {
            std::lock_guard lock(capture_state().document_capture_lock);
            capture_state().document_capture_active = false;
        }
        // Neither this nor the flag above is touched by init(), so the test has to put both back
        // itself.
        m_host.takesPages = false;
        QCOMPARE(overlayCalls(), QStringList());
    }

    // Multi-capture: a press while the batch ends is refused without taking
    // a slot; a press during the batch buffers the image and gives its slot
    // back; an image whose batch ended meanwhile is dropped with a notice.
    void batchPressesFollowTheBatchState()
    {
        CaptureState& state = capture_state();
        {
            std::lock_guard lock(state.buffer_lock);
            // Both flags together mean that the batch has been told to end but still has to send
            // its pages.
            state.multi_mode_active = true;
            state.multi_end_pending = true;
        }
        QVERIFY(on_hotkey_triggered(std::nullopt));
        QVERIFY(waitForNotice(QStringLiteral("다중 캡처 종료 중")));
        // The press was refused before the overlay opened, so no selection is lost.
        QCOMPARE(overlayCalls(), QStringList());

        {
            std::lock_guard lock(state.buffer_lock);
            state.multi_end_pending = false;
        }
        const CaptureAnswer answer = selection(QRect(1, 2, 30, 20));
        useOverlay([&state, answer](const QString&, const QString&) {
            std::lock_guard lock(state.buffer_lock);
            // While the overlay is open the capture must hold exactly one slot. Any other number
            // gives an empty answer, and the notice about the buffered page, waited for below,
            // would not come.
            if (state.captures_in_flight != 1)
                return CaptureAnswer{};
            return answer;
        });
        QVERIFY(on_hotkey_triggered(std::nullopt));
        QCOMPARE(overlayCalls(), QStringList{QStringLiteral("다중 캡처|multi")});
        const auto buffered = waitForNotice(QStringLiteral("다중 캡처"));
        QVERIFY(buffered);
        QCOMPARE(buffered->message, QStringLiteral("1장 누적됨 — Ctrl + Alt + Shift + X 로 종료/전송"));
        {
            std::lock_guard lock(state.buffer_lock);
            QCOMPARE(state.capture_buffer.size(), 1);
            // The slot is returned once the image is in the buffer; a slot left behind would look
            // like a capture still under way.
            QCOMPARE(state.captures_in_flight, 0);
        }

        useOverlay([&state, answer](const QString&, const QString&) {
            std::lock_guard lock(state.buffer_lock);
            state.multi_mode_active = false; // the batch ended while the overlay was open
            return answer;
        });
        QVERIFY(on_hotkey_triggered(std::nullopt));
        QVERIFY(waitForNotice(QStringLiteral("캡처 유실")));
        {
            std::lock_guard lock(state.buffer_lock);
            // Still the page from before: the late image was not added to a batch that is over.
            QCOMPARE(state.capture_buffer.size(), 1);
        }
        // Pages of a batch are collected, not sent one by one, and the dropped one is not sent as
        // a single capture either.
        QCOMPARE(generateRequests().size(), 0);
    }
};

// The moc file has to be included below because the Q_OBJECT class is defined in this source file
// and not in a header.
QTEST_MAIN(TestCaptureFlow)
#include "test_capture_flow.moc"
