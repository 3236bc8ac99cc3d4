// The main window's shell in this process against the scriptable `main`
// endpoint: navigation, page mounting, the job runner and the snapshot cycle.

#include "ui/main_window/main_window.h"

#include "core/hub/hub_actions.h"
#include "json_testing.h"
#include "main_test_server.h"
#include "temp_home.h"
#include "ui/toolkit/hub_buttons.h"
#include "wait_deadline.h"

#include <QApplication>
#include <QLayout>
#include <QScrollArea>
#include <QTest>

#include <stdexcept>
#include <unistd.h>

using namespace qo;
using namespace qo::ui::main_window;

namespace {

// A page of one label that counts its builds, or fails to build.
class SimplePage : public Page {
public:
    // The counter is optional and borrowed: the page writes through it but never frees it, and
    // null means the test does not count builds.
    explicit SimplePage(const QString& title, int* builds = nullptr, bool fails = false)
        : Page(title, QString()), m_builds(builds), m_fails(fails)
    {
    }
    // Called by the window's own mounting, not by the tests. The throw comes before the counter
    // and the label, so a failing build counts nothing and adds nothing to the body.
    void build(MainWindow& window, QWidget* body) override
    {
        if (m_fails)
            throw std::runtime_error("build failed");
        if (m_builds)
            ++*m_builds;
        body->layout()->addWidget(window.label(body, QStringLiteral("본문")));
    }

private:
    int* const m_builds;
    const bool m_fails;
};

// Has no way to ask for a failing build; a test that needs one constructs SimplePage itself.
std::unique_ptr<Page> simplePage(const QString& title, int* builds = nullptr)
{
    return std::make_unique<SimplePage>(title, builds);
}

// A well-formed reply. Its parent_pid is this process, the same pid the tests put into the
// window's options, so the window sees the tray it was told to watch.
Json snapshot(const QString& page, qint64 sequence)
{
    return Json{{"ok", true},         {"parent_pid", static_cast<qint64>(::getpid())},
                {"page", toStd(page)}, {"sequence", sequence},
                {"version", "1.2.3"},  {"storage_setup_sequence", 0},
                {"jobs", Json::object()}};
}

// Finds the sidebar button by its object name, "nav_" plus the page key. A missing button gives an
// empty string, so the comparison in the test fails instead of dereferencing null.
QString navStyle(MainWindow& window, const QString& key)
{
    auto* button = window.findChild<ui::hub::Button*>(QStringLiteral("nav_") + key);
    return button ? button->base_style() : QString();
}

} // namespace

// Each test makes its own server and then its own window. The order matters: locals are destroyed
// in reverse, so the window is gone before the endpoint it polls. The temporary home is shared by
// the whole run, so files left there by one test are visible to the next.
class TestMainWindowShell : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { m_home = std::make_unique<test::TempHome>(); }
    void cleanupTestCase() { m_home.reset(); }

    void navigationBuildsOnceAndMapsSettings()
    {
        test::MainTestServer server;
        // The delay far outlasts the test, so no snapshot arrives to change the page while the
        // test navigates by hand.
        server.delay("snapshot", 60000);
        MainWindowOptions options;
        options.parent_pid = ::getpid();
        options.hidden = true;
        MainWindow window(options);
        int homeBuilds = 0;
        for (const QString& key : qo::hub::pages())
            window.register_page(key, simplePage(key, key == QLatin1String("home") ? &homeBuilds : nullptr));
        window.navigate(QStringLiteral("home"));
        window.navigate(QStringLiteral("records"));
        // The second visit to home must reuse the page already mounted, which is why the counter
        // stays at 1 after two navigations to it.
        window.navigate(QStringLiteral("home"));
        QCOMPARE(homeBuilds, 1);
        QCOMPARE(navStyle(window, QStringLiteral("home")), QStringLiteral("HubSelected.TButton"));
        // Without the administrator role the settings button opens the updates page.
        window.navigate(QStringLiteral("connection"));
        // The requested key and the shown page differ here: page() reports updates while the
        // highlight stays on the connection button. The mapping happens before mounting, so no
        // shell is ever made for connection.
        QCOMPARE(window.page(), QStringLiteral("updates"));
        QCOMPARE(navStyle(window, QStringLiteral("connection")), QStringLiteral("HubSelected.TButton"));
        QCOMPARE(navStyle(window, QStringLiteral("home")), QStringLiteral("HubNav.TButton"));
        QVERIFY(window.page_body(QStringLiteral("updates")));
        QVERIFY(!window.page_shell(QStringLiteral("connection")));
    }

    void failingPageKeepsThePreviousOne()
    {
        test::MainTestServer server;
        server.delay("snapshot", 60000);
        MainWindowOptions options;
        options.parent_pid = ::getpid();
        options.hidden = true;
        MainWindow window(options);
        window.register_page(QStringLiteral("home"), simplePage(QStringLiteral("홈")));
        window.register_page(QStringLiteral("records"), std::make_unique<SimplePage>(QStringLiteral("기록"), nullptr, true));
        window.navigate(QStringLiteral("home"));
        // The exception from build() passes through navigate() to its caller. Afterwards home is
        // still current and no shell remains for records, so a half-built page is not mistaken for
        // a mounted one.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, window.navigate(QStringLiteral("records")));
        QCOMPARE(window.page(), QStringLiteral("home"));
        QVERIFY(!window.page_shell(QStringLiteral("records")));
    }

    void jobRunnerReportsRefusalsAndDropsBusyKeys()
    {
        test::MainTestServer server;
        server.delay("snapshot", 60000);
        MainWindowOptions options;
        options.parent_pid = ::getpid();
        options.hidden = true;
        MainWindow window(options);
        QString refused, thrown;
        bool refusedDone = false, thrownDone = false;
        // Work that returns ok false reaches the handler as JOB_REFUSED, not as its own error text
        // "x". Work that throws reaches it with the exception's message unchanged, read as UTF-8.
        QVERIFY(window.job(QStringLiteral("a"), [] { return Json{{"ok", false}, {"error", "x"}}; },
                           [&](const Json&, const QString& error) { refused = error; refusedDone = true; }));
        QVERIFY(window.job(QStringLiteral("b"), []() -> Json { throw std::runtime_error("폴더가 없습니다"); },
                           [&](const Json&, const QString& error) { thrown = error; thrownDone = true; }));
        // Key "a" must still count as busy. The event loop has not run since the first call, so
        // this relies on a key being held until its result is delivered, even if the work itself
        // has already returned.
        QVERIFY(!window.job(QStringLiteral("a"), [] { return Json(); }));
        QTRY_VERIFY_WITH_TIMEOUT(refusedDone && thrownDone, qo::test::kWaitDeadlineMs);
        QCOMPARE(refused, QString::fromUtf8(JOB_REFUSED));
        QCOMPARE(thrown, QStringLiteral("폴더가 없습니다"));
        QVERIFY(!window.job_running(QStringLiteral("a")));
        // A failed job without a handler shows the failure notice.
        QVERIFY(window.job(QStringLiteral("c"), []() -> Json { throw std::runtime_error("x"); }));
        QTRY_COMPARE_WITH_TIMEOUT(window.notice_text(), QString::fromUtf8(NOTICE_JOB_FAILED), qo::test::kWaitDeadlineMs);
    }

    void snapshotShowsRequestedPageAndRepaintsOnlyOnChange()
    {
        test::MainTestServer server;
        server.reply("snapshot", snapshot(QStringLiteral("records"), 4));
        MainWindowOptions options;
        options.parent_pid = ::getpid();
        // Both intervals are equal and short, so the poll rate does not depend on visibility and
        // several polls fit into a quick test.
        options.shown_interval_ms = 50;
        options.hidden_interval_ms = 50;
        MainWindow window(options);
        mount_pages(window);
        window.show();
        QTRY_COMPARE_WITH_TIMEOUT(window.page(), QStringLiteral("records"), qo::test::kWaitDeadlineMs);
        QTRY_VERIFY_WITH_TIMEOUT(server.requests("snapshot").size() >= 2, qo::test::kWaitDeadlineMs);
        // The first snapshot also reads the account, which repaints once when it lands.
        QTRY_VERIFY_WITH_TIMEOUT(window.notice_text() != QString::fromUtf8(NOTICE_LOADING) &&
                                     !window.job_running(QStringLiteral("profile")), qo::test::kWaitDeadlineMs);
        // The baseline is only valid once the loading notice and the profile job are gone; taken
        // earlier, their repaint would look like one caused by an unchanged snapshot.
        const int repaints = window.repaint_count();
        const int seen = static_cast<int>(server.requests("snapshot").size());
        // The wait is on the total number of recorded requests, hence the offset: with 6 already
        // seen it waits for 10.
        QVERIFY(server.waitForRequests("snapshot", seen + 4));
        QCOMPARE(window.repaint_count(), repaints);
        // Both the page and the sequence change, 4 to 5, which makes this a new request to show a
        // page.
        server.reply("snapshot", snapshot(QStringLiteral("guide"), 5));
        QTRY_COMPARE_WITH_TIMEOUT(window.page(), QStringLiteral("guide"), qo::test::kWaitDeadlineMs);
        QVERIFY(window.repaint_count() > repaints);
    }

    void oddSnapshotsAreFailedSnapshots_data()
    {
        QTest::addColumn<Json>("reply");
        QTest::newRow("no parent pid") << Json{{"ok", true}, {"page", "home"}, {"sequence", 1}};
        QTest::newRow("parent pid as text") << Json{{"ok", true}, {"parent_pid", "1"}, {"sequence", 1}};
        QTest::newRow("ok false") << Json{{"ok", false}, {"error", "request_failed"}};
        // A null value is a marker: the test then sets no reply, and the server answers as it does
        // for a command it was not given.
        QTest::newRow("unknown command") << Json();
    }

    // The tray lives (this process), so an odd reply only shows the reconnect notice.
    void oddSnapshotsAreFailedSnapshots()
    {
        QFETCH(Json, reply);
        test::MainTestServer server;
        if (!reply.is_null())
            server.reply("snapshot", reply);
        MainWindowOptions options;
        options.parent_pid = ::getpid();
        options.shown_interval_ms = 40;
        MainWindow window(options);
        mount_pages(window);
        window.show();
        QVERIFY(server.waitForRequests("snapshot", 3));
        QTRY_COMPARE_WITH_TIMEOUT(window.notice_text(), QString::fromUtf8(NOTICE_RECONNECT), qo::test::kWaitDeadlineMs);
        QVERIFY(!window.has_snapshot());
        // The first row names home, yet no page opens: a rejected snapshot must not be applied in
        // part.
        QVERIFY(window.page().isEmpty());
        // The tray answers again: the whole display is painted.
        server.reply("snapshot", snapshot(QStringLiteral("records"), 1));
        QTRY_COMPARE_WITH_TIMEOUT(window.page(), QStringLiteral("records"), qo::test::kWaitDeadlineMs);
    }

    void snapshotWithoutSequenceStillShowsHome()
    {
        test::MainTestServer server;
        // The reply asks for records, but without a sequence that request does not count and the
        // window falls back to home. The malformed jobs value and the empty version must not make
        // the snapshot fail either.
        Json reply = snapshot(QStringLiteral("records"), 1);
        reply.erase("sequence");
        reply["jobs"] = "odd";
        reply["available_version"] = "";
        server.reply("snapshot", reply);
        MainWindowOptions options;
        options.parent_pid = ::getpid();
        options.shown_interval_ms = 40;
        MainWindow window(options);
        mount_pages(window);
        window.show();
        QTRY_COMPARE_WITH_TIMEOUT(window.page(), QStringLiteral("home"), qo::test::kWaitDeadlineMs);
        QVERIFY(window.has_snapshot());
    }

    void storageSetupOpensOnceForANewRequest_data()
    {
        QTest::addColumn<qint64>("first");
        QTest::addColumn<bool>("opensAtFirst");
        QTest::newRow("zero at the first snapshot") << qint64(0) << false;
        QTest::newRow("already requested") << qint64(3) << true;
    }

    void storageSetupOpensOnceForANewRequest()
    {
        QFETCH(qint64, first);
        QFETCH(bool, opensAtFirst);
        test::MainTestServer server;
        Json reply = snapshot(QStringLiteral("home"), 1);
        reply["storage_setup_sequence"] = first;
        server.reply("snapshot", reply);
        MainWindowOptions options;
        options.parent_pid = ::getpid();
        options.shown_interval_ms = 40;
        MainWindow window(options);
        mount_pages(window);
        window.show();
        QVERIFY(server.waitForRequests("snapshot", 4));
        QTRY_VERIFY_WITH_TIMEOUT(window.has_snapshot(), qo::test::kWaitDeadlineMs);
        QCOMPARE(window.page(), opensAtFirst ? QStringLiteral("settings") : QStringLiteral("home"));
        // Leaving settings by hand must stick: three more polls with the same
        // storage_setup_sequence may not reopen it.
        window.navigate(QStringLiteral("home"));
        const int seen = static_cast<int>(server.requests("snapshot").size());
        QVERIFY(server.waitForRequests("snapshot", seen + 3));
        QCOMPARE(window.page(), QStringLiteral("home"));
        // Only this number changes, 0 to 1 or 3 to 4, while page and sequence stay the same, so
        // the move to settings can come from nothing else.
        reply["storage_setup_sequence"] = first + 1;
        server.reply("snapshot", reply);
        QTRY_COMPARE_WITH_TIMEOUT(window.page(), QStringLiteral("settings"), qo::test::kWaitDeadlineMs);
    }

private:
    std::unique_ptr<test::TempHome> m_home;
};

QTEST_MAIN(TestMainWindowShell)
#include "test_main_window_shell.moc"
