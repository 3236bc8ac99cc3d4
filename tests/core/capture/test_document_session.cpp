// Document sessions as the tray runs them, with a stand-in picker, overlay,
// medication dialog and pipeline: the collection and its pages, the finish
// during an open overlay, cancel, the retry queue, the one-shot purposes, the
// missing-registration question (yes, no, unanswerable) and the refusals.
#include "core/capture/capture_host.h"
#include "core/capture/document_purposes.h"
#include "core/capture/document_session.h"
#include "core/documents/document_catalog.h"
#include "core/prompts/prompt_pack.h"
#include "platform/fake/fake_desktop.h"
#include "utils/background_tasks.h"
#include "stand_in_overlay.h"
#include "temp_home.h"
#include "wait_deadline.h"

#include <QScopeGuard>
#include <QtTest>

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

using namespace qo;
using namespace qo::capture;

namespace {

// Purpose key passed both to the session and to the catalog, so it has to be one the catalog
// knows; a key it doesn't know is refused, as openingRefusals() shows with "document_gone".
constexpr const char* kOpinion = "document_opinion";

// Keeps the event loop running while it polls, so work queued to the test's thread can still
// happen. At the deadline it returns false and does not fail the test itself, which is why callers
// wrap it in QVERIFY.
bool spin(const std::function<bool()>& done, int ms = 10000)
{
    return QTest::qWaitFor(done, ms);
}

// An overlay answer that carries a picture, which the session counts as a page. The colour only
// tells pages apart when debugging: the checks look at page counts, not at pixels.
CaptureAnswer page(QRgb colour)
{
    CaptureAnswer answer;
    // RGB32 ignores alpha, so colours written without it, such as 0xff0000, still give an opaque
    // picture.
    QImage image(4, 3, QImage::Format_RGB32);
    image.fill(colour);
    answer.image = image;
    answer.rect = CaptureRect{10, 20, 110, 80};
    return answer;
}

// A default-built answer has no image, and that is how the session recognises an overlay closed
// without a selection.
CaptureAnswer cancelled() { return {}; }

using test::StandInOverlay;

// Picker whose outcome is scripted beforehand. Set hold, fail and choices before triggering the
// session, because choose() may run on a worker thread. With hold set, the test can act while the
// picker counts as open, then let it go with release().
class StandInPicker : public DocumentPickerService {
public:
    // Taken from the front, one for each choose() that gets that far. An exhausted queue and a
    // queued empty string both read as closing the picker without a choice.
    std::deque<QString> choices;
    // Stays in force for later calls too. It is looked at after the hold and before the choices,
    // so a failing picker leaves its queued choice untouched.
    enum class Fail { None, Timeout, Broken, Account } fail = Fail::None;
    QList<double> started;
    int focusCalls = 0;
    // Holds choose() open until released (the picker is on screen).
    bool hold = false;
    // Held by choose() from entry to return or throw, except while it is parked on the condition.
    // A test that changes or reads the members while a picker thread may be running takes it as
    // well.
    std::mutex mutex;
    std::condition_variable changed;
    // Stays true once set, so a later choose() passes straight through even with hold set. init()
    // builds a new picker for the next test.
    bool released = false;
    bool inside = false;

    // Records the call, parks if asked to, then either throws the scripted failure or hands out
    // the next choice.
    QString choose(double when) override
    {
        std::unique_lock lock(mutex);
        started << when;
        inside = true;
        changed.notify_all();
        // The wait gives up the mutex, which lets focus(), waitInside() and release() in from the
        // test's side. Its predicate also covers a release() that came before the wait.
        if (hold)
            changed.wait(lock, [this] { return released; });
        inside = false;
        // Three exception types because the session reacts differently to each: a timeout stays
        // silent, a broken picker shows a fixed notice, and an account problem shows the
        // exception's own text. The rows of refusals() check this.
        if (fail == Fail::Timeout)
            throw DocumentPickerTimeout(QStringLiteral("Document picker selection timed out"));
        if (fail == Fail::Broken)
            throw Error(QStringLiteral("Document picker closed unexpectedly"));
        if (fail == Fail::Account)
            throw prompts::PromptIdentityUnavailable(QStringLiteral("계정 확인이 필요합니다."));
        if (choices.empty())
            return {};
        QString key = choices.front();
        choices.pop_front();
        return key;
    }
    bool focus() override
    {
        std::lock_guard lock(mutex);
        ++focusCalls;
        return true;
    }
    // Useful only with hold set: otherwise inside turns true and false again under one lock and a
    // waiter never sees it. Gives up with false after ten seconds, so a session that never opens
    // the picker fails the test instead of hanging it.
    bool waitInside()
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [this] { return inside; });
    }
    // The flag changes under the mutex, so a choose() just about to sleep cannot miss the wake-up.
    // Calling it with nobody waiting does no harm, and cleanup() relies on that.
    void release()
    {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
};

// Plays both the medication input and the dose viewer. The input returns at once with the scripted
// answer; the viewer's start can be held open so that a test can press D in the meantime.
class StandInMedication : public DocumentMedicationService {
public:
    // Empty means the input was closed without medications. The value is not used up by a call, so
    // a test that needs the empty case again has to reset it.
    std::optional<Json> answer;
    QList<Json> asked;
    int viewerLaunches = 0;
    // Holds the viewer's start until released (it can take seconds).
    bool holdLaunch = false;
    std::mutex mutex;
    std::condition_variable changed;
    bool launching = false;
    // Like the picker's flag, it stays set once released; a second launch in the same test would
    // not be held.
    bool launchReleased = false;
    std::optional<Json> collect_medications(const Json& initial) override
    {
        asked << initial;
        return answer;
    }
    // Counts before it parks, so a launch still being held is already included in viewerLaunches.
    void launch_renal_dose_viewer() override
    {
        std::unique_lock lock(mutex);
        ++viewerLaunches;
        launching = true;
        changed.notify_all();
        if (holdLaunch)
            changed.wait(lock, [this] { return launchReleased; });
        launching = false;
    }
    // Needs holdLaunch; without it the launching flag rises and falls under a single lock and
    // cannot be observed.
    bool waitLaunching()
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [this] { return launching; });
    }
    void releaseLaunch()
    {
        std::lock_guard lock(mutex);
        launchReleased = true;
        changed.notify_all();
    }
};

// Copy of the parts of a pipeline run that the tests compare, kept because the run itself is only
// lent to process() for the call. process() fills it by position, so a reordered or inserted field
// must be matched there.
struct Run {
    // Number of images in the run, not the images themselves.
    int pages = 0;
    QString key;
    QString name;
    bool requireCandidate = false;
    QString source;
    // Carries the caller's own values plus "_task_id" when the pages belong to a stored job;
    // retriesRestoreOrQueue() reads both back.
    Json context;
};

// What the stand-in pipeline does with one run.
struct Outcome {
    // Result of process(), unless missingRegistration is set; then the answer to the question
    // decides. The tests fill this struct by position: ok, taskId, missingRegistration,
    // routingNotice.
    bool ok = true;
    // Written to the retry state when not empty. Left empty, it plays a run that failed before a
    // job was stored.
    QString taskId;
    bool missingRegistration = false; // asks the question the way the pipeline does
    bool routingNotice = false;
};

} // namespace

// Runs each test against a fresh session, with the nested Host as its tray. By default
// start_thread() runs the work on the spot, so one trigger call goes through picker, overlay and
// pipeline before it returns, and answers must be queued first. Tests that need something held
// open switch on m_asyncThreads or start a thread of their own.
class TestDocumentSession : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;
    // Its recorded notifications are the source for notices() and for the registration questions.
    std::unique_ptr<platform::fake::FakeDesktop> m_desktop;
    std::unique_ptr<CaptureState> m_state;
    std::unique_ptr<StandInOverlay> m_overlay;
    std::unique_ptr<StandInPicker> m_picker;
    std::unique_ptr<StandInMedication> m_medication;
    // Declared after the state, picker and medication it is built from, so it would also be
    // destroyed before them.
    std::unique_ptr<DocumentSession> m_session;

    // Guards what the host callbacks record or take from worker threads: badges, thread names,
    // runs, outcomes and the thread list. It is not recursive, so no callback may call into the
    // session while holding it.
    std::mutex m_mutex;
    QStringList m_badges;
    QStringList m_threadNames;
    QList<Run> m_runs;
    // One entry is used per process() call, oldest first. With none left the run succeeds without
    // a task id, which is why simple tests queue nothing.
    std::deque<Outcome> m_outcomes;
    // Status by task id, as the session asks for it after a run. It decides whether pages come
    // back: "needs_input" keeps them, "failed" and "unknown" let them go.
    QHash<QString, QString> m_jobStatus;
    // Kept in start order, which pickerFreeWhileTheViewerStarts() depends on to pick out the
    // viewer's thread. They must be joined before the session goes away.
    std::list<std::thread> m_threads;
    // False runs the work inside start_thread(); true gives it a real thread. Needed where the
    // test must go on while the picker, overlay or viewer is still open.
    bool m_asyncThreads = false;
    // False makes start_thread() report failure without running the work; the name is recorded all
    // the same.
    bool m_threadsStart = true;
    // True makes a chosen purpose open a collection of pages; false makes it a one-shot run with a
    // single page.
    bool m_saving = true;
    int m_bronchoscopy = 0;
    int m_refreshes = 0;

    // The test's side of what a session asks of the tray.
    class Host : public CaptureHost {
    public:
        explicit Host(TestDocumentSession& test) : t(test) {}

        // Blocks the calling thread until the test supplies an answer, so an inline call with no
        // answer queued would hang the test.
        CaptureAnswer capture_screen(const QString& name, const QString& key) override
        {
            return t.m_overlay->capture(name, key);
        }
        // Records the name, then refuses, starts a real thread or runs the work inline, depending
        // on the two flags.
        bool start_thread(const QString& name, std::function<void()> work) override
        {
            {
                // The scope ends before the inline call below. That work comes back through
                // process(), show_badge() and job_status(), which take the same mutex and would
                // deadlock if it were still held.
                std::lock_guard lock(t.m_mutex);
                t.m_threadNames << name;
                if (!t.m_threadsStart)
                    return false;
                if (t.m_asyncThreads) {
                    // Added under the lock, so the list order is the order in which the threads
                    // were started.
                    t.m_threads.emplace_back(std::move(work));
                    return true;
                }
            }
            work();
            return true;
        }
        // Stands for the pipeline in three steps: record the run, take the next outcome, and write
        // that outcome into the retry state the session reads afterwards.
        bool process(const PipelineRun& run) override
        {
            Outcome outcome;
            {
                // Released before the registration question, which goes back into the session and
                // may reach this host again.
                std::lock_guard lock(t.m_mutex);
                t.m_runs.append({static_cast<int>(run.images.size()), run.prompt_mode_key, run.prompt_mode_name,
                                 run.require_storage_candidate, run.capture_source, run.document_context});
                if (!t.m_outcomes.empty()) {
                    outcome = t.m_outcomes.front();
                    t.m_outcomes.pop_front();
                }
            }
            // Can be null, so every write below checks it first.
            DocumentRetryState* state = run.document_retry_state;
            if (state && !outcome.taskId.isEmpty())
                state->task_id = outcome.taskId;
            if (state && outcome.routingNotice)
                state->routing_notice = true;
            if (outcome.missingRegistration) {
                // Asked through the session from inside the run, so the answer is known before
                // process() returns.
                const bool retry = t.m_session->ask_missing_registration_retry(run.prompt_mode_name);
                if (state)
                    state->prompted = true;
                // Yes means the document is not finished, so the run reports false and its pages
                // can be kept. No ends the document and reports true, although
                // missingRegistrationQuestion() then expects document_cancel as the last badge.
                return !retry;
            }
            return outcome.ok;
        }
        std::optional<platform::WindowSnapshot> remember_window(const QString&) override { return std::nullopt; }
        void refresh_tray() override
        {
            std::lock_guard lock(t.m_mutex);
            ++t.m_refreshes;
        }
        QString badge_backend() override { return QString::fromLatin1(BADGE_BACKEND_SUBPROCESS); }
        void show_badge(const BadgeRequest& request) override
        {
            std::lock_guard lock(t.m_mutex);
            // Gives "state:count:name", for example "document_add:2:" followed by the purpose
            // name. The name goes in last, so a percent sign in it cannot be taken for a
            // placeholder.
            t.m_badges << QStringLiteral("%1:%2:%3").arg(request.state).arg(request.count).arg(request.document_name);
        }
        bool document_saving_active() override { return t.m_saving; }
        void copy_bronchoscopy_form(const std::optional<platform::WindowSnapshot>&) override { ++t.m_bronchoscopy; }
        QString job_status(const QString& id) override
        {
            std::lock_guard lock(t.m_mutex);
            // An id without an entry gives an empty string, the same as having no status at all.
            return t.m_jobStatus.value(id);
        }
        // A fixed clock, so collectionSubmitsEveryPage() can check that exactly this value reaches
        // the picker's choose().
        double monotonic_seconds() override { return 1234.5; }
        int choice_pause_ms() override { return 0; }

    private:
        TestDocumentSession& t;
    };
    // Lives as long as the test object and so outlasts every session. It only stores the
    // reference, so handing it *this during construction is fine.
    Host m_host{*this};

    // Installs the host before building the session, so the session has a host from its first
    // moment. The state, picker and medication must already exist.
    void make()
    {
        install_capture_host(&m_host);
        m_session = std::make_unique<DocumentSession>(*m_state, *m_picker, *m_medication);
    }

    // A multi-capture batch running beside the sessions.
    void setMulti(bool on)
    {
        // The session looks at the same state, possibly from another thread, so the flag changes
        // under the lock that belongs to it.
        std::lock_guard lock(m_state->buffer_lock);
        m_state->multi_mode_active = on;
    }
    // Returns a copy made under the lock, so a test can compare it while a worker is still adding
    // badges.
    QStringList badges()
    {
        std::lock_guard lock(m_mutex);
        return m_badges;
    }
    QList<Run> runs()
    {
        std::lock_guard lock(m_mutex);
        return m_runs;
    }
    // Takes threads out one at a time until the list is empty. A thread that starts another adds
    // it before ending itself, so the next round finds the new one too.
    void joinThreads()
    {
        for (;;) {
            std::thread t;
            {
                std::lock_guard lock(m_mutex);
                if (m_threads.empty())
                    return;
                t = std::move(m_threads.front());
                m_threads.pop_front();
            }
            // Joined with the mutex free: the thread may still need it to record a badge or a run,
            // and would otherwise never end.
            t.join();
        }
    }
    // The notices shown so far, as "title|message".
    QStringList notices()
    {
        // Notices can still be on their way in background tasks. Without this wait a check for a
        // missing notice could pass too early, and a check for a present one could fail.
        background::wait_idle(5000);
        QStringList out;
        for (const platform::NotificationRequest& r : m_desktop->notifications->shown())
            out << r.title + QLatin1Char('|') + r.message;
        return out;
    }
    // Includes the separator in the comparison, so the whole title has to match and not just its
    // beginning.
    bool noticeTitled(const QString& title)
    {
        for (const QString& n : notices())
            if (n.startsWith(title + QLatin1Char('|')))
                return true;
        return false;
    }
    // Opens a collection for the medical opinion with one page in it.
    void openWithOnePage()
    {
        // Choice and page are queued before the trigger, because with inline threads the trigger
        // runs through the picker and the first overlay before it returns.
        m_picker->choices.push_back(QString::fromLatin1(kOpinion));
        m_overlay->answer(page(0xff0000));
        QVERIFY(m_session->trigger_document_picker_async());
        // An open collection is not enough; the count reaches 1 once the first page has been
        // stored.
        QTRY_VERIFY_WITH_TIMEOUT(m_session->state().active && m_session->state().count == 1, qo::test::kWaitDeadlineMs);
    }
    // Taken from the catalog, so the expected badges and notices follow the purpose's display name
    // if it changes.
    QString opinionName() const { return document_mode_name(QString::fromLatin1(kOpinion)); }

private Q_SLOTS:
    // Qt Test calls this before every test function and every data row on the same object, so
    // queues, flags and counters left by the previous one have to be put back by hand.
    void init()
    {
        m_home = std::make_unique<test::TempHome>();
        m_desktop = std::make_unique<platform::fake::FakeDesktop>();
        // Provides a user-defined purpose beside the built-in ones; several tests use
        // "custom_course" as the second, clearly different document. The provider is global, so
        // cleanup() removes it.
        set_user_purpose_provider([] { return QList<DocumentMode>{{"custom_course", "경과 요약"}}; });
        m_state = std::make_unique<CaptureState>();
        m_overlay = std::make_unique<StandInOverlay>();
        m_picker = std::make_unique<StandInPicker>();
        m_medication = std::make_unique<StandInMedication>();
        m_badges.clear();
        m_threadNames.clear();
        m_runs.clear();
        m_outcomes.clear();
        m_jobStatus.clear();
        m_asyncThreads = false;
        m_threadsStart = true;
        m_saving = true;
        m_bronchoscopy = 0;
        m_refreshes = 0;
        // Last, because the session is built on the state, picker and medication created above.
        make();
    }

    // Also runs after a failed check, when threads may still be parked. The order matters: let
    // everything go, join, wait for background tasks, and only then take the session, host and
    // desktop away.
    void cleanup()
    {
        m_picker->release();
        // Ends overlays that a failed test left open. Answers nobody takes vanish when init()
        // replaces the overlay.
        for (int i = 0; i < 8; ++i)
            m_overlay->answer(cancelled());
        // The threads use the session and the host, so both must still be there until the last one
        // has ended.
        joinThreads();
        background::wait_idle(5000);
        // Has to be gone before the next init(), which replaces the objects this session was built
        // on.
        m_session.reset();
        install_capture_host(nullptr);
        set_user_purpose_provider({});
        m_desktop.reset();
        m_home.reset();
    }

    // D, a choice, page 1 at once, C for page 2, D again: one detached job
    // with both pages, the purpose's key and name, a save candidate required.
    void collectionSubmitsEveryPage()
    {
        openWithOnePage();
        QCOMPARE(m_picker->started, QList<double>{1234.5});
        QCOMPARE(m_overlay->calls(), QStringList{opinionName() + QStringLiteral("|document_opinion")});
        QVERIFY(m_state->document_capture_active);

        // Queued first, since the capture on the next line runs on the test's own thread and would
        // wait for an answer nobody could give.
        m_overlay->answer(page(0x00ff00));
        m_session->capture_document_page(std::nullopt);
        QCOMPARE(m_session->state().count, 2);
        QVERIFY(runs().isEmpty());

        // The same call that opened the picker now finishes the collection, because one is open.
        // The submission runs inline, so its run is already recorded when the call returns.
        QVERIFY(m_session->trigger_document_picker_async());
        const QList<Run> sent = runs();
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent[0].pages, 2);
        QCOMPARE(sent[0].key, QString::fromLatin1(kOpinion));
        QCOMPARE(sent[0].name, opinionName());
        QVERIFY(sent[0].requireCandidate);
        QCOMPARE(sent[0].source, QStringLiteral("document"));
        QVERIFY(!m_session->state().active);
        QVERIFY(!m_state->document_capture_active);
        QVERIFY(!m_session->picker_active());
        QVERIFY(m_threadNames.contains(QStringLiteral("QuillorbitDocumentSubmit")));
        // One add badge per stored page with the running count, then send and done with the total
        // of 2.
        QCOMPARE(badges(), (QStringList{"document_add:1:" + opinionName(), "document_add:2:" + opinionName(),
                                        "document_send:2:" + opinionName(), "document_done:2:" + opinionName()}));
    }

    // The first page's overlay cancelled closes the collection; a later one keeps the pages.
    void cancelledPages()
    {
        m_picker->choices.push_back(QString::fromLatin1(kOpinion));
        m_overlay->answer(cancelled());
        m_session->trigger_document_picker_async();
        QVERIFY(!m_session->state().active);
        // The count is 0 because the collection closed before it held a page.
        QCOMPARE(badges(), QStringList{"document_cancel:0:" + opinionName()});

        m_badges.clear();
        openWithOnePage();
        m_overlay->answer(cancelled());
        m_session->capture_document_page(std::nullopt);
        QVERIFY(m_session->state().active);
        QCOMPARE(m_session->state().count, 1);
        QCOMPARE(badges().last(), "document_add:1:" + opinionName());
        QVERIFY(runs().isEmpty());
    }

    // C pressed again while a page overlay is open only repeats the badge.
    void secondPressWhileAPageIsOpen()
    {
        openWithOnePage();
        m_badges.clear();
        // The overlay blocks whoever opens it, so the first press gets its own thread and leaves
        // the test free to press again.
        std::thread first([this] { m_session->capture_document_page(std::nullopt); });
        QVERIFY(m_overlay->waitOpen());
        QCOMPARE(m_session->state().in_flight, 1);
        // Returns at once: no answer is queued yet, so opening a second overlay here would block
        // the test.
        m_session->capture_document_page(std::nullopt);
        QCOMPARE(badges(), QStringList{"document_add:1:" + opinionName()});
        m_overlay->answer(page(0x0000ff));
        first.join();
        QCOMPARE(m_session->state().count, 2);
        // One overlay from opening the collection and one from the first press; the second press
        // added none.
        QCOMPARE(m_overlay->calls().size(), 2);
        QCOMPARE(badges().last(), "document_add:2:" + opinionName());
    }

    // D while page 1's overlay is open: sent as soon as it returns with an
    // image; cancelled instead, the empty collection closes.
    void finishDuringTheFirstPage_data()
    {
        QTest::addColumn<bool>("image");
        QTest::newRow("page returned") << true;
        QTest::newRow("overlay cancelled") << false;
    }
    void finishDuringTheFirstPage()
    {
        QFETCH(bool, image);
        // Inline, the first trigger would sit in the overlay and the second press could never
        // happen.
        m_asyncThreads = true;
        m_picker->choices.push_back(QString::fromLatin1(kOpinion));
        QVERIFY(m_session->trigger_document_picker_async());
        QVERIFY(m_overlay->waitOpen());
        // Accepted, but there is nothing to send yet; the session remembers it until the overlay
        // returns.
        QVERIFY(m_session->trigger_document_picker_async()); // finish pending
        QVERIFY(m_session->state().active);
        QVERIFY(runs().isEmpty());
        m_overlay->answer(image ? page(0xff00ff) : cancelled());
        QVERIFY(spin([&] { return !m_session->state().active; }));
        // The collection can be inactive before the last badge has been shown, so the badges are
        // waited for separately: send and done with an image, a single cancel without.
        QVERIFY(spin([&] { return badges().size() >= (image ? 2 : 1); }));
        joinThreads();
        if (image) {
            QCOMPARE(runs().size(), 1);
            QCOMPARE(runs()[0].pages, 1);
            // No document_add badge here: with the finish already pending, the returned page goes
            // straight to sending.
            QCOMPARE(badges(), (QStringList{"document_send:1:" + opinionName(), "document_done:1:" + opinionName()}));
        } else {
            QVERIFY(runs().isEmpty());
            QCOMPARE(badges(), QStringList{"document_cancel:0:" + opinionName()});
        }
    }

    // Cancel while a page overlay is open: the pages go at once, D is refused
    // until the overlay closes, and the page it returns is dropped silently.
    void cancelWhileAnOverlayIsOpen()
    {
        openWithOnePage();
        m_badges.clear();
        std::thread pageThread([this] { m_session->capture_document_page(std::nullopt); });
        QVERIFY(m_overlay->waitOpen());
        QVERIFY(m_session->cancel_document_capture_session());
        QVERIFY(!m_session->state().active);
        // The number covers the one stored page, not the one still being selected.
        QVERIFY(notices().contains(opinionName() + QStringLiteral(" 작업 취소|저장되지 않은 캡처 1장을 삭제했습니다.")));

        QVERIFY(!m_session->trigger_document_picker_async());
        QVERIFY(notices().contains(
            QStringLiteral("문서 캡처 진행 중|현재 화면 선택이나 입력을 마친 뒤 D를 다시 눌러주세요.")));
        // Still the one start from opening the collection, so the refused press never reached the
        // picker.
        QCOMPARE(m_picker->started.size(), 1);

        // Arrives after its collection is gone. The count staying at 0 and the absence of a
        // further badge show that it is not added anywhere.
        m_overlay->answer(page(0x123456));
        pageThread.join();
        QVERIFY(!m_session->state().active);
        QCOMPARE(m_session->state().count, 0);
        QCOMPARE(badges(), QStringList{"document_cancel:1:" + opinionName()});
        // Nothing is left to cancel, which the session reports with false.
        QVERIFY(!m_session->cancel_document_capture_session());
        QVERIFY(runs().isEmpty());
    }

    // A job that waits for pages comes back as the collection when nothing is
    // open; behind an open collection it queues, and queued jobs return oldest
    // first, one at a time, each naming its stored job.
    void retriesRestoreOrQueue()
    {
        const QList<QImage> one{page(1).image.pixels()};
        // Two pages, so the restored collection can be recognised later by its count as well as by
        // its id.
        const QList<QImage> two{page(2).image.pixels(), page(3).image.pixels()};
        m_outcomes.push_back({false, QStringLiteral("a1"), false, false});
        m_jobStatus.insert(QStringLiteral("a1"), QStringLiteral("needs_input"));
        // Called directly, the submission runs on this thread and returns after the retry has been
        // set up. The extra "k" value is there to show below that the context survives being
        // restored and sent again.
        QVERIFY(!m_session->submit_document_buffer(one, kOpinion, opinionName(), std::nullopt, Json{{"k", 1}}));
        QVERIFY(m_session->state().active);
        QCOMPARE(m_session->state().task_id, QStringLiteral("a1"));
        QCOMPARE(badges().last(), "document_retry:1:" + opinionName());
        QVERIFY(noticeTitled(opinionName() + QStringLiteral(" 저장 보완 필요")));

        // Two more fail while that collection is open: both queue.
        m_outcomes.push_back({false, QStringLiteral("b2"), false, false});
        m_outcomes.push_back({false, QStringLiteral("c3"), false, false});
        m_jobStatus.insert(QStringLiteral("b2"), QStringLiteral("needs_input"));
        m_jobStatus.insert(QStringLiteral("c3"), QStringLiteral("needs_input"));
        QVERIFY(!m_session->submit_document_buffer(two, QStringLiteral("custom_course"), QStringLiteral("경과 요약"),
                                                   std::nullopt, Json::object()));
        QVERIFY(!m_session->submit_document_buffer(one, kOpinion, opinionName(), std::nullopt, Json::object()));
        // The open collection is untouched: neither failed job has replaced it or added its pages
        // to it.
        QCOMPARE(m_session->state().task_id, QStringLiteral("a1"));
        QCOMPARE(m_session->state().count, 1);
        {
            // The functions ending in _locked expect the caller to hold this lock. The block
            // releases it before the next ordinary call into the session.
            std::lock_guard lock(m_session->document_capture_lock());
            QCOMPARE(m_session->retry_task_ids_locked(), (QStringList{"b2", "c3"}));
            QVERIFY(m_session->state_locked().retry_pending);
        }
        // The number in each notice is the queue length at that moment, hence 1 for the first job
        // and 2 for the second.
        QVERIFY(notices().contains(QStringLiteral(
            "경과 요약 저장 보완 대기|현재 문서 수집을 보호하기 위해 이전 캡처를 대기열에 보존했습니다. (대기 1건)")));
        QVERIFY(notices().contains(opinionName() + QStringLiteral(
            " 저장 보완 대기|현재 문서 수집을 보호하기 위해 이전 캡처를 대기열에 보존했습니다. (대기 2건)")));

        // Finishing the restored collection sends its pages with the job id;
        // the oldest queued job takes its place.
        m_outcomes.push_back({true, QStringLiteral("a1"), false, false});
        // Finishes a1 inline and, once that run has succeeded, brings back b2, so the checks below
        // already see the next collection.
        QVERIFY(m_session->trigger_document_picker_async());
        QCOMPARE(runs().last().context.value("_task_id", std::string()), std::string("a1"));
        QCOMPARE(runs().last().context.value("k", 0), 1);
        QCOMPARE(m_session->state().task_id, QStringLiteral("b2"));
        QCOMPARE(m_session->state().count, 2);
        QCOMPARE(m_session->state().name, QStringLiteral("경과 요약"));

        // Cancelled: the next one.
        QVERIFY(m_session->cancel_document_capture_session());
        QCOMPARE(m_session->state().task_id, QStringLiteral("c3"));
        QVERIFY(m_session->cancel_document_capture_session());
        QVERIFY(!m_session->state().active);
    }

    // A failed or doubtful job is retried from the work history, not by adding pages.
    void failuresThatKeepOrReleaseThePages_data()
    {
        // Each row gives a job status and whether the pages should come back as an open
        // collection. The last row has neither job nor status and still keeps them, since nothing
        // else holds those pages.
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("taskId");
        QTest::addColumn<bool>("kept");
        QTest::newRow("failed") << "failed" << "f1" << false;
        QTest::newRow("unknown") << "unknown" << "u1" << false;
        QTest::newRow("needs input") << "needs_input" << "n1" << true;
        QTest::newRow("no job") << "" << "" << true;
    }
    void failuresThatKeepOrReleaseThePages()
    {
        QFETCH(QString, status);
        QFETCH(QString, taskId);
        QFETCH(bool, kept);
        m_outcomes.push_back({false, taskId, false, false});
        if (!taskId.isEmpty())
            m_jobStatus.insert(taskId, status);
        QVERIFY(!m_session->submit_document_buffer({page(9).image.pixels()}, kOpinion, opinionName(), std::nullopt,
                                                   Json::object()));
        QCOMPARE(m_session->state().active, kept);
        if (kept)
            QCOMPARE(m_session->state().task_id, taskId);
    }

    // The registration question: yes waits for a page (restored without the
    // ready notice), no ends the document (badge document_cancel), a question
    // that cannot be shown counts as yes.
    void missingRegistrationQuestion_data()
    {
        QTest::addColumn<bool>("yes");
        QTest::addColumn<bool>("throws");
        QTest::addColumn<bool>("restored");
        QTest::newRow("yes") << true << false << true;
        QTest::newRow("no") << false << false << false;
        QTest::newRow("cannot ask") << false << true << true;
    }
    void missingRegistrationQuestion()
    {
        QFETCH(bool, yes);
        QFETCH(bool, throws);
        QFETCH(bool, restored);
        m_desktop->notifications->yesAnswer = yes;
        // Makes the question itself fail; the session is expected to treat that as yes, whatever
        // yesAnswer says.
        m_desktop->notifications->askThrows = throws;
        m_outcomes.push_back({false, QStringLiteral("r1"), true, false});
        // The stored status has to fit the answer: a job that waits for a page needs input, one
        // ended with no is completed.
        m_jobStatus.insert(QStringLiteral("r1"), restored ? QStringLiteral("needs_input") : QStringLiteral("completed"));
        openWithOnePage();
        m_badges.clear();
        m_session->trigger_document_picker_async();

        const auto questions = m_desktop->notifications->questions();
        QCOMPARE(questions.size(), 1);
        QCOMPARE(questions[0].title, opinionName() + QStringLiteral(" 저장"));
        QCOMPARE(questions[0].message,
                 QStringLiteral("등록번호가 없어 저장하지 못했습니다.\n\n등록번호 화면을 추가해 다시 시도할까요?"));
        QCOMPARE(m_session->state().active, restored);
        // The user has just answered a question about this very problem, so the usual notice would
        // only repeat it.
        QVERIFY(!noticeTitled(opinionName() + QStringLiteral(" 저장 보완 필요")));
        if (restored) {
            QCOMPARE(m_session->state().task_id, QStringLiteral("r1"));
            QCOMPARE(badges().last(), "document_retry:1:" + opinionName());
        } else {
            QCOMPARE(badges().last(), "document_cancel:1:" + opinionName());
        }
        // The question with no purpose name.
        QVERIFY(m_session->ask_missing_registration_retry(QString()) == (throws || yes));
        // With no purpose name to put in the title, a general one is used.
        QCOMPARE(m_desktop->notifications->questions().last().title, QStringLiteral("문서 저장"));
    }

    // A purpose notice delivered instead of a document ends with document_cancel.
    void routingNoticeEndsWithCancelBadge()
    {
        // The run reports success, yet the routing notice flag must turn the final badge from
        // document_done into document_cancel.
        m_outcomes.push_back({true, QStringLiteral("x1"), false, true});
        QVERIFY(m_session->submit_document_buffer({page(5).image.pixels()}, kOpinion, opinionName(), std::nullopt,
                                                  Json::object()));
        QCOMPARE(badges(), QStringList{"document_cancel:1:" + opinionName()});
    }

    // Without patient-linked saving a purpose runs once: one page, clipboard only.
    void oneShotPurposes()
    {
        m_saving = false;
        m_picker->choices.push_back(QStringLiteral("custom_course"));
        m_overlay->answer(page(0xabcdef));
        QVERIFY(m_session->trigger_document_picker_async());
        // The thread name ends in the purpose key, unlike the fixed name used when a collection is
        // submitted.
        QVERIFY(m_threadNames.contains(QStringLiteral("QuillorbitDocument-custom_course")));
        QVERIFY(!m_session->state().active);
        QCOMPARE(runs().size(), 1);
        QCOMPARE(runs()[0].pages, 1);
        // Nothing is saved to a patient here, so the run must not insist on a storage candidate as
        // a collection's run does.
        QVERIFY(!runs()[0].requireCandidate);
        QCOMPARE(runs()[0].name, QStringLiteral("경과 요약"));
        QCOMPARE(runs()[0].source, QStringLiteral("document"));

        // A cancelled overlay sends nothing.
        m_picker->choices.push_back(QStringLiteral("custom_course"));
        m_overlay->answer(cancelled());
        m_session->trigger_document_picker_async();
        // Still the one run from the first part of the test.
        QCOMPARE(runs().size(), 1);

        // The thread cannot start: the notice, nothing captured.
        m_threadsStart = false;
        QVERIFY(!m_session->start_one_shot_document_job(QStringLiteral("custom_course"), QStringLiteral("경과 요약"),
                                                        std::nullopt));
        QVERIFY(notices().contains(QStringLiteral("문서 작업 시작 오류|경과 요약 작업을 시작하지 못했습니다.")));
    }

    // The non-covered medication opinion asks for the medications first.
    void medicationOpinion()
    {
        const QString key = QString::fromLatin1(NONCOVERED_MEDICATION_MODE_KEY);
        const QString name = document_mode_name(key);
        // One-shot, nothing given: the cancellation notice, no job.
        m_saving = false;
        m_picker->choices.push_back(key);
        m_overlay->answer(page(0x111111));
        m_session->trigger_document_picker_async();
        QVERIFY(runs().isEmpty());
        QVERIFY(notices().contains(
            QStringLiteral("비급여 약제 문서 취소|약제 입력을 완료하지 않아 문서를 작성하지 않았습니다.")));

        // One-shot with medications: they go with the page.
        const Json given{{"medications", Json::array({"약제A"})}, {"selection_source", "user_selected"}};
        m_medication->answer = given;
        m_picker->choices.push_back(key);
        m_overlay->answer(page(0x222222));
        m_session->trigger_document_picker_async();
        QCOMPARE(runs().size(), 1);
        // Compared as a whole: the medications arrive unchanged and nothing, such as a task id, is
        // added.
        QCOMPARE(runs()[0].context, given);

        // Detached, nothing given: the pages wait as a retry with their context.
        m_medication->answer.reset();
        QVERIFY(!m_session->collect_noncovered_medications_and_submit({page(3).image.pixels()}, key, name, std::nullopt,
                                                                       Json{{"_task_id", "m1"}}));
        QCOMPARE(runs().size(), 1);
        QVERIFY(m_session->state().active);
        QCOMPARE(m_session->state().task_id, QStringLiteral("m1"));
        // Clears the restored collection, so the next submission starts with none open.
        QVERIFY(m_session->cancel_document_capture_session());

        // Detached with medications: submitted, the stored job still named.
        m_medication->answer = given;
        QVERIFY(m_session->collect_noncovered_medications_and_submit({page(4).image.pixels()}, key, name, std::nullopt,
                                                                      Json{{"_task_id", "m1"}}));
        // The new medications are added to the context that came in and do not replace it, so the
        // run still names job m1.
        QCOMPARE(runs().last().context.value("_task_id", std::string()), std::string("m1"));
        QCOMPARE(runs().last().context["medications"], given["medications"]);
        QVERIFY(runs().last().requireCandidate);
    }

    // The picker's two local tools.
    void localTools()
    {
        // The tools come back from the picker as ordinary choices. The session has to catch their
        // keys before treating them as purposes, or an overlay would open.
        m_picker->choices.push_back(QString::fromLatin1(BRONCHOSCOPY_TEMPLATE_ACTION));
        m_session->trigger_document_picker_async();
        QCOMPARE(m_bronchoscopy, 1);
        m_picker->choices.push_back(QString::fromLatin1(RENAL_DOSE_VIEWER_ACTION));
        m_session->trigger_document_picker_async();
        QCOMPARE(m_medication->viewerLaunches, 1);
        QVERIFY(m_overlay->calls().isEmpty());
        QVERIFY(!m_session->picker_active());
    }

    // Refusals and picker failures, each with its notice (or none).
    void refusals_data()
    {
        QTest::addColumn<QString>("choice");
        // The failure kind travels as an int and is cast back in refusals().
        QTest::addColumn<int>("fail");
        QTest::addColumn<bool>("multi");
        QTest::addColumn<QString>("notice");
        QTest::newRow("closed without a choice") << "" << int(StandInPicker::Fail::None) << false << "";
        QTest::newRow("purpose no longer exists") << "document_gone" << int(StandInPicker::Fail::None) << false << "";
        QTest::newRow("selection time limit") << "" << int(StandInPicker::Fail::Timeout) << false << "";
        QTest::newRow("picker broke") << "" << int(StandInPicker::Fail::Broken) << false
                                      << "문서 선택창 오류|문서 선택창을 열지 못했습니다.";
        QTest::newRow("prompt account") << "" << int(StandInPicker::Fail::Account) << false
                                        << "프롬프트 계정 확인|계정 확인이 필요합니다.";
        QTest::newRow("multi-capture on")
            << kOpinion << int(StandInPicker::Fail::None) << true
            << "문서 캡처 시작 불가|다중 캡처와 캡처 단축키(C)가 겹칩니다. X로 다중 캡처를 종료한 뒤 다시 선택하세요.";
    }
    void refusals()
    {
        QFETCH(QString, choice);
        QFETCH(int, fail);
        QFETCH(bool, multi);
        QFETCH(QString, notice);
        m_picker->fail = static_cast<StandInPicker::Fail>(fail);
        // Queued in every row, but the rows with a failure never take it, because the picker
        // throws first.
        m_picker->choices.push_back(choice);
        setMulti(multi);
        m_session->trigger_document_picker_async();
        QVERIFY(!m_session->state().active);
        QVERIFY(!m_session->picker_active());
        QVERIFY(m_overlay->calls().isEmpty());
        QVERIFY(runs().isEmpty());
        // The whole list is compared, so a second or unexpected notice fails the row too.
        const QStringList shown = notices();
        if (notice.isEmpty())
            QVERIFY2(shown.isEmpty(), qPrintable(shown.join(u'\n')));
        else
            QCOMPARE(shown, QStringList{notice});
    }

    // Opening a collection directly: an unknown purpose, a batch in progress, one already open.
    void openingRefusals()
    {
        QVERIFY(!m_session->start_document_capture_session(QStringLiteral("document_gone"), std::nullopt));
        setMulti(true);
        QVERIFY(!m_session->start_document_capture_session(kOpinion, std::nullopt));
        QVERIFY(notices().contains(QStringLiteral("문서 캡처 시작 불가|X 다중 캡처를 먼저 종료한 뒤 다시 시도하세요.")));
        setMulti(false);
        // Opening a collection also captures its first page on this thread, so the answer must be
        // ready.
        m_overlay->answer(page(1));
        QVERIFY(m_session->start_document_capture_session(kOpinion, std::nullopt));
        QVERIFY(!m_session->start_document_capture_session(QStringLiteral("custom_course"), std::nullopt));
        QCOMPARE(m_session->state().name, opinionName());
        // The refused second opening left the first collection's name alone and showed no further
        // overlay.
        QCOMPARE(m_overlay->calls().size(), 1);
    }

    // D while the picker is open brings it to the front; no second picker.
    // A retry that fails meanwhile waits until the picker closes.
    void pickerOpenAgain()
    {
        m_asyncThreads = true;
        m_picker->hold = true;
        QVERIFY(m_session->trigger_document_picker_async());
        // Makes sure the picker is really open before D is pressed again; otherwise the second
        // press could come too early to need focusing.
        QVERIFY(m_picker->waitInside());
        QVERIFY(m_session->picker_active());
        QVERIFY(m_session->trigger_document_picker_async());
        // The focus request may come from another thread, so it is polled, and the counter is read
        // under the picker's own lock.
        QVERIFY(spin([&] {
            std::lock_guard lock(m_picker->mutex);
            return m_picker->focusCalls == 1;
        }));
        QCOMPARE(m_picker->started.size(), 1);

        // No collection is open, yet the pages are not restored at once: with the picker on screen
        // they wait as job p1.
        QVERIFY(!m_session->preserve_document_retry({page(7).image.pixels()}, kOpinion, opinionName(), std::nullopt,
                                                    Json{{"_task_id", "p1"}}, true));
        QVERIFY(!m_session->state().active);
        m_picker->release(); // closed without a choice
        QVERIFY(spin([&] { return !m_session->picker_active(); }));
        // Joining guarantees that the picker's thread has finished restoring p1 before the state
        // is read.
        joinThreads();
        QVERIFY(m_session->state().active);
        QCOMPARE(m_session->state().task_id, QStringLiteral("p1"));
    }

    // The dose viewer chosen: the picker is closed, so D opens it again while
    // the viewer is still starting, and that start's end leaves the new
    // picker's turn alone.
    void pickerFreeWhileTheViewerStarts()
    {
        m_asyncThreads = true;
        m_medication->holdLaunch = true;
        // A failed check lets both held threads go, so the clean-up can join them.
        const auto releaseBoth = qScopeGuard([this] {
            m_medication->releaseLaunch();
            m_picker->release();
        });
        m_picker->choices.push_back(QString::fromLatin1(RENAL_DOSE_VIEWER_ACTION));
        QVERIFY(m_session->trigger_document_picker_async());
        QVERIFY(m_medication->waitLaunching());
        // The choice has been made, so the picker's turn is over even though the thread that ran
        // it is still inside the launch.
        QVERIFY(!m_session->picker_active());

        {
            // Set only now, so the first picker could return its choice freely and just the second
            // one is held.
            std::lock_guard lock(m_picker->mutex);
            m_picker->hold = true;
        }
        QVERIFY(m_session->trigger_document_picker_async());
        QVERIFY(m_picker->waitInside());
        m_medication->releaseLaunch();
        std::thread first; // the viewer's, started first
        {
            // joinThreads() would also wait for the held second picker and never finish, so the
            // viewer's thread is taken out by itself.
            std::lock_guard lock(m_mutex);
            first = std::move(m_threads.front());
            m_threads.pop_front();
        }
        first.join();
        // The viewer's thread has ended while the second picker is open; had it cleared the flag
        // on its way out, this would be false.
        QVERIFY(m_session->picker_active());
        {
            std::lock_guard lock(m_picker->mutex);
            QCOMPARE(m_picker->started.size(), 2);
            // D opened a new picker and did not try to focus the one already closed.
            QCOMPARE(m_picker->focusCalls, 0);
        }
        m_picker->release(); // closed without a choice
        joinThreads();
        QVERIFY(!m_session->picker_active());
        QCOMPARE(m_medication->viewerLaunches, 1);
    }

    // The picker's thread cannot start: the flag is freed and the user told.
    void pickerThreadRefused()
    {
        m_threadsStart = false;
        QVERIFY(!m_session->trigger_document_picker_async());
        // Without this a refused start would leave the session believing a picker is open, and
        // later presses of D would only try to focus it.
        QVERIFY(!m_session->picker_active());
        QCOMPARE(notices(), QStringList{QStringLiteral("문서 선택창 오류|문서 선택창을 열지 못했습니다.")});
    }

    // A collection that cannot be handed to its thread keeps its pages.
    void submissionThreadRefused()
    {
        openWithOnePage();
        // Switched off only after the collection is open, since opening it needs a thread as well.
        m_threadsStart = false;
        // The press counts as handled although the submission's thread was refused; the kept pages
        // can be sent with another D.
        QVERIFY(m_session->trigger_document_picker_async());
        QVERIFY(runs().isEmpty());
        QVERIFY(m_session->state().active);
        QCOMPARE(m_session->state().count, 1);
    }
};

// Provides the application object and main(). The moc include that follows is needed because the
// Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestDocumentSession)
#include "test_document_session.moc"
