// The connection and updates pages and the service status role under the
// desktop session: the relay cache, role loss, the support PC id on the real
// X clipboard, the install button, screenshots checked pixel by pixel, and
// `--internal-service-overview` as a child of the built executable.
#include "client_geometry.h"
#include "core/member/member_access.h"
#include "core/relay/connection_status.h"
#include "core/relay/relay_client.h"
#include "main_test_server.h"
#include "platform/fake/fake_credential_store.h"
#include "send_signal.h"
#include "settled_frame.h"
#include "temp_home.h"
#include "test_server_process.h"
#include "ui/service_pages/account_page.h"
#include "ui/service_pages/connection_card.h"
#include "ui/service_pages/connection_page.h"
#include "ui/service_pages/updates_page.h"
#include "ui/toolkit/hub_buttons.h"
#include "ui/toolkit/hub_theme.h"
#include "ui/toolkit/smooth_spinner.h"

#include <QDir>
#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QLineEdit>
#include <QProcess>
#include <QScreen>
#include <QtTest>

#include <signal.h>

using namespace qo;
using namespace qo::ui::service_pages;
using qo::platform::fake::FakeCredentialStore;

namespace {

// One token value plays three parts: the relay client's credential, the stored update token behind
// the updates page, and the environment of the child process in serviceOverviewRole.
const char kToken[] = "update-token-tester-0123456789abcdef";
const char kAdminToken[] = "admin-token-0123456789abcdef0123456789";

// Counts by path over the requests the server has recorded. The server process is shared by the
// whole class, so the exact counts the tests expect rest on the reset in init().
int capabilityRequests(test::TestServerProcess& server)
{
    int n = 0;
    for (const auto& r : server.requests(false))
        n += r.path == "/v1/capabilities";
    return n;
}

// Blocks this thread until the tool ends, so it suits only tools that need no answer from this
// process. A tool that cannot start or overruns the time-out gives an empty array, and the exit
// code is not looked at.
QByteArray runTool(const QString& program, const QStringList& arguments, int timeoutMs = 10000)
{
    QProcess p;
    p.start(program, arguments);
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        // Waiting again after the kill lets the child be reaped before QProcess is destroyed.
        p.waitForFinished();
        return {};
    }
    return p.readAllStandardOutput();
}

// Like runTool, with this process's event loop running meanwhile (it may own the selection asked for).
QByteArray runToolServing(const QString& program, const QStringList& arguments, int timeoutMs = 10000)
{
    QProcess p;
    p.start(program, arguments);
    // A tool that fails to start also reaches NotRunning, so that case leaves the wait at once and
    // returns whatever was read, which is nothing.
    if (!QTest::qWaitFor([&] { return p.state() == QProcess::NotRunning; }, timeoutMs)) {
        p.kill();
        p.waitForFinished();
        return {};
    }
    return p.readAllStandardOutput();
}

// The widget as the X server shows it.
QImage screenshot(QWidget* widget, const QString& name)
{
    const QPoint origin = widget->mapToGlobal(QPoint(0, 0));
    // The X server's copy of the window lags its last paint.
    QImage image = test::settledPicture([&] {
        // Window id 0 grabs from the root window, so the area is cut out by global coordinates and
        // anything lying over the widget would be in the picture as well.
        return widget->screen()->grabWindow(0, origin.x(), origin.y(), widget->width(), widget->height()).toImage();
    });
    const QString folder = QDir(QCoreApplication::applicationDirPath()).filePath("screenshots");
    QDir().mkpath(folder);
    image.save(QDir(folder).filePath(name + ".png"));
    // The saved file keeps the grabbed format; the caller gets RGB32, so the pixel counts compare
    // plain colours without an alpha channel.
    return image.convertToFormat(QImage::Format_RGB32);
}

// Pixels of the colour (within a small tolerance) inside `area` of the image.
int countColor(const QImage& image, const QColor& color, QRect area = {})
{
    // A null area means the whole image. The intersection after it keeps pixelColor() inside the
    // image, and an area wholly outside ends up empty and counts 0.
    if (area.isNull())
        area = image.rect();
    area &= image.rect();
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            // Each channel is compared on its own: a red of 200 in the wanted colour accepts 194
            // to 206, and one channel out of range rejects the pixel.
            const QColor c = image.pixelColor(x, y);
            if (std::abs(c.red() - color.red()) <= 6 && std::abs(c.green() - color.green()) <= 6 &&
                std::abs(c.blue() - color.blue()) <= 6)
                ++n;
        }
    }
    return n;
}

// The rectangle of `child` in the coordinates of `top`, which are also the pixel coordinates of a
// screenshot of `top` when the display is not scaled. `child` must be a descendant of `top`, as
// mapTo() requires.
QRect areaOf(QWidget* child, QWidget* top)
{
    return QRect(child->mapTo(top, QPoint(0, 0)), child->size());
}

// Stands in for the stored token, device.json, the tray and the clipboard
// where a test sets it; the rest stays the program's own.
class TestUpdateSources : public UpdateSources {
public:
    // Empty stands for a PC that has no update token stored.
    std::optional<QString> token;
    QString device;       // empty: the real device.json
    bool failing = false; // the device id, the update command and the clipboard throw
    // Passes the update command on to the program's own implementation, which talks to the `main`
    // endpoint. `failing` is tested first and wins over it.
    bool realTray = false;
    // Neither a failing nor a real-tray command is added here. The tests read the list after
    // settle(), when the update job is over.
    QList<bool> sent;     // the update commands answered ok

    std::optional<QString> update_token() override { return token; }
    QString device_id() override
    {
        if (failing)
            throw OsError(QStringLiteral("device.json unreadable"));
        return device.isEmpty() ? UpdateSources::device_id() : device;
    }
    // Three outcomes in a fixed order: throw, hand over to the real tray command, or note the flag
    // and answer ok. The flag is false for a check and true for an install.
    Json send_update(bool install) override
    {
        if (failing)
            throw OsError(QStringLiteral("no tray"));
        if (realTray)
            return UpdateSources::send_update(install);
        sent << install;
        return Json{{"ok", true}};
    }
    void copy(const QString& text) override
    {
        if (failing)
            throw OsError(QStringLiteral("clipboard refused"));
        // The base class writes to the real clipboard, which lets updatesPageIdCopyAndInstallRules
        // read the id back through xclip.
        UpdateSources::copy(text);
    }
};

// Has the 36 characters of a real id, with distinct first and last groups of four, so the
// shortened "abcd…wxyz" on the page shows that both ends were taken from the right places.
const QString kDeviceId = QStringLiteral("abcd0000-1111-4222-8333-44445555wxyz");

} // namespace

// Each test gets a fresh home directory, credential store, job runner and account controller from
// init(), while one server process lives through the whole class and is only reset. Pages and
// controllers start jobs on m_jobs; a test then calls settle() and looks at the widgets, the
// controller or the server's request log.
class TestServicePagesDesktop : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;
    std::unique_ptr<test::TestServerProcess> m_server;
    // Not owned: it points into the store handed to installCredentialStore() and is valid only
    // from init() until cleanup() puts the previous store back.
    FakeCredentialStore* m_store = nullptr;
    std::unique_ptr<platform::CredentialStore> m_previous;
    std::unique_ptr<ThreadJobs> m_jobs;
    // Built on *m_jobs, so it has to be destroyed before m_jobs. cleanup() does so explicitly, and
    // the declaration order gives the same result.
    std::unique_ptr<AccountController> m_account;
    // Read through TestConnectionSources on each config() call, so a test changes the model in the
    // settings by assigning here.
    QString m_model = QStringLiteral("gemini-3.7-flash");
    // The clock the connection controller sees. It stands still unless a test advances it, which
    // makes the cache age exact without real waiting.
    QDateTime m_now;

    // Runs the event loop until none of the five named jobs is running, so that finished jobs can
    // also deliver their results to the widgets. It returns false on time-out, and a job under
    // another key would not be waited for.
    bool settle(int timeoutMs = 30000)
    {
        return QTest::qWaitFor([&] {
            for (const char* key : {"member", "profile", "connection", "registration", "update"})
                if (m_jobs->running(key))
                    return false;
            return true;
        }, timeoutMs);
    }

    // Gains the role from a stored admin token and an account refresh, without a password sign-in.
    // A failed check in here returns only from this helper; the calling test goes on, already
    // marked as failed.
    void signInAdministrator()
    {
        m_store->entries["Quillorbit/UpdateAdmin"] = {kAdminToken, {}, {}};
        m_account->refresh_account();
        QVERIFY(settle());
        QVERIFY(m_account->can_view_diagnostics());
    }

    // The test server's relay, the test's model and clock; the relay records stay the real ones.
    class TestConnectionSources : public ConnectionSources {
    public:
        // Copies the server's address once but keeps a reference to the test object, so later
        // changes of m_model and m_now are seen by a controller that already exists.
        explicit TestConnectionSources(TestServicePagesDesktop& test) : m_test(test), m_base(test.m_server->baseUrl()) {}
        std::unique_ptr<relay::RelayClient> client() override
        {
            return std::make_unique<relay::RelayClient>(QString(kToken), QString("device-1"), m_base);
        }
        settings::Settings config() override
        {
            return settings::parse(Json{{"api", {{"model", m_test.m_model.toStdString()}}}});
        }
        dictation::SpeechPreferences speech() override
        {
            return dictation::preferences_from_json(Json{{"compare_enabled", false}});
        }
        QDateTime now() override { return m_test.m_now; }

    private:
        TestServicePagesDesktop& m_test;
        const QString m_base;
    };

    // Every call gives a controller with its own sources and an empty cache, on the job runner and
    // account shared within the test.
    std::unique_ptr<ConnectionController> connection()
    {
        return std::make_unique<ConnectionController>(*m_jobs, *m_account, std::make_shared<TestConnectionSources>(*this));
    }

private Q_SLOTS:
    void initTestCase() { m_server = std::make_unique<test::TestServerProcess>(); }

    void init()
    {
        m_home = std::make_unique<test::TempHome>();
        auto fake = std::make_unique<FakeCredentialStore>();
        // The raw pointer has to be taken before the move, since ownership passes to the platform
        // layer on the next line.
        m_store = fake.get();
        m_previous = platform::installCredentialStore(std::move(fake));
        m_server->reset();
        m_jobs = std::make_unique<ThreadJobs>();
        const QString base = m_server->baseUrl();
        // The factory captures the address by value, so it does not depend on the local `base`
        // outliving init().
        m_account = std::make_unique<AccountController>(*m_jobs, [base] { return std::make_unique<account::MemberClient>(base); });
        m_now = QDateTime::currentDateTime();
        m_model = QStringLiteral("gemini-3.7-flash");
    }

    void cleanup()
    {
        // A test that stopped at a failed check may have left jobs running. They are waited for
        // first because their results go to the account controller destroyed next.
        settle();
        m_account.reset();
        m_jobs.reset();
        // Putting the previous store back also drops the fake one, after which m_store must not be
        // used until the next init().
        platform::installCredentialStore(std::move(m_previous));
        m_home.reset();
    }

    void connectionCacheAndForcedRefresh()
    {
        signInAdministrator();
        auto controller = connection();
        // The first sync after the sign-in reports the gain of the role. The tests make this call
        // before they ask the controller to refresh.
        QCOMPARE(controller->sync_diagnostic_access(), ConnectionController::RoleChange::Gained);
        // The card knows nothing of the controller; its button only runs this callback, and `true`
        // makes the refresh skip the cache.
        ConnectionCard card(nullptr, [&] { controller->refresh_connection(true); });
        controller->set_card(&card);
        controller->refresh_connection();
        // Checked before the event loop runs again, so the button has to change within
        // refresh_connection() itself and not when the answer arrives.
        QVERIFY(card.refresh_button()->text() == QString("조회 중…"));
        QVERIFY(settle());
        QCOMPARE(capabilityRequests(*m_server), 1);
        QVERIFY(controller->summary().has_value());
        QCOMPARE(card.model_text(), QString("Gemini 3.7 Flash"));
        QVERIFY(card.query_text() != QString("마지막 조회 성공: 없음"));
        QCOMPARE(controller->scope().size(), 64);

        // A second visit within 60 s repaints from the cache.
        m_now = m_now.addSecs(59);
        // 59 s after the first answer the cache still holds, so the request count stays at 1.
        controller->refresh_connection();
        QVERIFY(settle());
        QCOMPARE(capabilityRequests(*m_server), 1);
        // The card's button always asks the relay.
        card.refresh_button()->click();
        QVERIFY(settle());
        // The clock has not moved since the cached visit, so the second request comes from the
        // forced refresh alone.
        QCOMPARE(capabilityRequests(*m_server), 2);
        // Another model in the settings: a new request at the next poll.
        m_model = QStringLiteral("hospital/qwen3.8-27b");
        // The cache is still young here, so what makes this poll ask is the changed model.
        controller->poll_connection(true, true);
        QVERIFY(settle());
        QCOMPARE(capabilityRequests(*m_server), 3);
        QCOMPARE(card.model_text(), QString("Qwen 3.8"));
        // The poll asks nothing while the window is withdrawn or another page is shown.
        m_now = m_now.addSecs(120);
        // The clock is now 120 s past the last query, so the cache is stale and only the `false`
        // arguments hold these two polls back.
        controller->poll_connection(false, true);
        controller->poll_connection(true, false);
        QVERIFY(settle());
        QCOMPARE(capabilityRequests(*m_server), 3);
        m_now = m_now.addSecs(61);
        // 181 s after the last query and with both conditions true, the poll asks again, once.
        controller->poll_connection(true, true);
        QVERIFY(settle());
        QCOMPARE(capabilityRequests(*m_server), 4);
    }

    // Each row holds the server's scripted answer and the title the summary must then show. The
    // path is left out because the test adds it to every answer.
    void relayFailuresKeepTheLastSuccess_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("title");
        // The answer itself would be a normal one; the delay of 11.5 s is there to outlast the
        // client's patience.
        QTest::newRow("timeout") << "{\"delay_ms\": 11500, \"default\": true}" << "상태 조회 실패 · 응답 시간 초과";
        QTest::newRow("5xx") << "{\"status\": 503, \"json\": {\"error\": \"service_unavailable\"}}"
                             << "상태 조회 실패 · 서버 통신 실패";
        // Differs from the 503 row in having a body that is not JSON, which moves the failure from
        // the server title to the network title.
        QTest::newRow("5xx not json") << "{\"status\": 502, \"body\": \"<html>down</html>\"}"
                                      << "상태 조회 실패 · 네트워크 통신 실패";
        // The body is valid JSON with a success status, but an array where the client wants an
        // object.
        QTest::newRow("malformed success") << "{\"body\": \"[1, 2]\"}" << "상태 조회 실패 · 서버 응답 오류";
        QTest::newRow("401") << "{\"status\": 401, \"json\": {\"error\": \"registration_required\"}}"
                             << "상태 조회 실패 · 등록 인증 필요";
    }
    void relayFailuresKeepTheLastSuccess()
    {
        QFETCH(QString, answer);
        QFETCH(QString, title);
        // Five minutes in the past, so the time shown as the last success can be told apart from
        // the time of the query itself.
        const QString checkedAt = QDateTime::currentDateTimeUtc().addSecs(-300).toString(Qt::ISODate);
        m_server->patchState({{"relay", {{"capabilities", {{"enabled", true}, {"services", Json::array({{{"configured", true},
            {"checks", Json::array({{{"id", "gemini/gemini-3.7-flash/generate"}, {"ok", true},
                                     {"checked_at", checkedAt.toStdString()}}})}}})}}}}}});
        // A corrupt outcome store never stops the page.
        test::writeFile(relay::status_path(), "this is not a database");
        signInAdministrator();
        auto controller = connection();
        controller->sync_diagnostic_access();
        ConnectionCard card(nullptr, {});
        controller->set_card(&card);
        controller->refresh_connection(true);
        QVERIFY(settle());
        // Taken from a first, successful query, and equal to the check time the server was given.
        // The failure that follows must leave exactly this value in place.
        const Json lastSuccess = (*controller->summary())["last_success"];
        QCOMPARE(lastSuccess, Json(checkedAt.toStdString()));
        Json scripted = json::parse(answer.toStdString());
        scripted["path"] = "/v1/capabilities";
        m_server->script(scripted);
        // The clock has not moved, so an unforced refresh would be answered from the cache and
        // never meet the scripted failure.
        controller->refresh_connection(true);
        // Longer than the default wait, to leave room for the row that runs into the client's
        // time-out.
        QVERIFY(settle(40000));
        QCOMPARE(toQ((*controller->summary())["title"].get<std::string>()), title);
        QCOMPARE((*controller->summary())["last_success"], lastSuccess);
        // A failed query keeps the old success time but drops the old capabilities, so the card
        // shows no service state it could not confirm.
        QVERIFY(!controller->capabilities().has_value());
        QCOMPARE(card.services_summary(), QString("조회 실패"));
        QCOMPARE(card.row_texts(), QStringList{"서비스 검사 기록을 확인하지 못했습니다."});
    }

    void lockedOutcomeStoreStillSummarises()
    {
        signInAdministrator();
        auto controller = connection();
        controller->sync_diagnostic_access();
        controller->refresh_connection(true);
        QVERIFY(settle());
        // The outcome is stored under the controller's scope and the model, so a first refresh has
        // to come before it can be recorded.
        const QString scope = controller->scope();
        relay::record_result(scope, QStringLiteral("gemini-3.7-flash"), QStringLiteral("provider_busy"), QStringLiteral("req-7"));
        QVERIFY(relay::read_result(scope, QStringLiteral("gemini-3.7-flash")).has_value());
        {
            // Another process holds the store locked: the read gives up after its busy time-out.
            QSqlDatabase lock = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("locker"));
            lock.setDatabaseName(relay::status_path());
            QVERIFY(lock.open());
            QSqlQuery query(lock);
            QVERIFY(query.exec(QStringLiteral("BEGIN EXCLUSIVE")));
            QElapsedTimer clock;
            clock.start();
            controller->refresh_connection(true);
            QVERIFY(settle());
            // Bounds how long the page may hang on the locked store; the refresh has to finish
            // with the lock still held.
            QVERIFY(clock.elapsed() < 8000);
            // The stored failure cannot be read now, so the summary falls back to "unchecked" and
            // does not become an error.
            QCOMPARE((*controller->summary())["state"], Json("unchecked"));
            query.exec(QStringLiteral("ROLLBACK"));
            lock.close();
        }
        // Done outside the block because Qt wants no QSqlDatabase or QSqlQuery object left on a
        // connection when it is removed.
        QSqlDatabase::removeDatabase(QStringLiteral("locker"));
        // Unlocked, the stored failure of the last real request decides.
        controller->refresh_connection(true);
        QVERIFY(settle());
        QCOMPARE((*controller->summary())["state"], Json("failed"));
        QVERIFY(toQ((*controller->summary())["primary_detail"].get<std::string>()).contains("실제 AI 요청 · 제공자 요청 제한"));
    }

    void roleLossDropsResultsAndForgetsTheCache()
    {
        signInAdministrator();
        auto controller = connection();
        QCOMPARE(controller->sync_diagnostic_access(), ConnectionController::RoleChange::Gained);
        controller->refresh_connection(true);
        QVERIFY(settle());
        QVERIFY(controller->summary().has_value());
        // A slow query whose answer arrives after the role was lost paints nothing.
        m_server->script({{"path", "/v1/capabilities"}, {"default", true}, {"delay_ms", 1500}});
        // Forced, as the cached result from the query above would otherwise be used and no answer
        // would be on its way when the role goes.
        controller->refresh_connection(true);
        // The stored admin token goes first, so that the logout leaves nothing from which the role
        // could be gained again.
        m_store->entries.remove("Quillorbit/UpdateAdmin");
        m_account->logout();
        // Also waits out the delayed answer, so the checks below look at the state after it has
        // arrived.
        QVERIFY(settle());
        QVERIFY(!m_account->can_view_diagnostics());
        QCOMPARE(controller->sync_diagnostic_access(), ConnectionController::RoleChange::Lost);
        QVERIFY(!controller->summary().has_value());
        // The loss is reported once; a second sync without a change in the role says Unchanged.
        QCOMPARE(controller->sync_diagnostic_access(), ConnectionController::RoleChange::Unchanged);
        // Without the role nothing is sent.
        const int before = capabilityRequests(*m_server);
        // Even the forced form, which passes over the cache, must not reach the relay without the
        // role.
        controller->refresh_connection(true);
        QVERIFY(settle());
        QCOMPARE(capabilityRequests(*m_server), before);
    }

    void updatesPageIdCopyAndInstallRules()
    {
        auto sources = std::make_shared<TestUpdateSources>();
        sources->token = QString(kToken);
        sources->device = kDeviceId;
        UpdatesPage page(*m_jobs, sources);
        page.resize(720, 620);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QVERIFY(settle());
        QCOMPARE(page.registration_text(), QString("이 PC의 자동 업데이트 등록 정보가 저장되어 있습니다."));
        QCOMPARE(page.id_text(), QString("abcd…wxyz"));
        QVERIFY(!page.info_shown());
        page.info_button()->click();
        QVERIFY(page.info_shown());
        QVERIFY(page.copy_button()->isEnabled());
        page.copy_button()->click();
        QCOMPARE(page.hint_text(), QString("전체 PC ID를 복사했습니다. 관리자에게 전달하세요."));
        QString copied;
        QVERIFY(QTest::qWaitFor([&] {
            // The X clipboard is served by the process that owns the selection, here this one.
            // xclip therefore needs the event loop running while it waits; a blocking runTool()
            // would leave it unanswered.
            copied = QString::fromUtf8(runToolServing("xclip", {"-o", "-selection", "clipboard"})).trimmed();
            return copied == page.full_id();
        }, 10000));
        QCOMPARE(copied.size(), 36);

        // The install button: absent without a version, disabled while the check runs.
        page.paint(Json{{"version", "1.2.3"}, {"update", {{"message", "현재 최신 버전입니다."}, {"busy", false},
                                                          {"checked_at", "2026-12-14 09:00"}}}, {"available_version", ""}});
        QCOMPARE(page.version_text(), QString("현재 버전 1.2.3"));
        QCOMPARE(page.status_text(), QString("현재 최신 버전입니다.\n마지막 확인: 2026-12-14 09:00"));
        // An empty available_version leaves the install button out of the layout altogether.
        QVERIFY(!page.install_placed());
        page.paint(Json{{"version", "1.2.3"}, {"update", {{"message", "새 버전 1.3.0 사용 가능"}, {"busy", true}}},
                        {"available_version", "1.3.0"}});
        QVERIFY(page.install_placed());
        QVERIFY(!page.install_button()->isEnabled());
        // This state has no checked_at, and the page then writes "없음" for the last check.
        QCOMPARE(page.status_text(), QString("새 버전 1.3.0 사용 가능\n마지막 확인: 없음"));
        page.paint(Json{{"version", "1.2.3"}, {"update", {{"message", "새 버전 1.3.0 사용 가능"}, {"busy", false}}},
                        {"available_version", "1.3.0"}});
        QVERIFY(page.install_button()->isEnabled());
        // A null state stands for "nothing known yet": the version and status texts go back to
        // their defaults.
        page.paint(nullptr);
        QCOMPARE(page.version_text(), QString("현재 버전 확인 중"));
        QCOMPARE(page.status_text(), QString("아직 확인하지 않았습니다\n마지막 확인: 없음"));
        page.paint(Json{{"available_version", "1.3.0"}, {"update", {{"busy", false}}}});
        page.check_button()->click();
        // Settling between the two clicks ends the check before the install starts, so the
        // commands arrive in the order compared below.
        QVERIFY(settle());
        page.install_button()->click();
        QVERIFY(settle());
        QCOMPARE(sources->sent, (QList<bool>{false, true}));
    }

    void updatesPageFailures()
    {
        auto sources = std::make_shared<TestUpdateSources>();
        sources->failing = true;
        UpdatesPage page(*m_jobs, sources);
        QSignalSpy failed(&page, &UpdatesPage::failed);
        // The page starts reading its registration when it is constructed; it need not be shown
        // for that.
        QVERIFY(settle());
        QCOMPARE(page.registration_text(), QString("등록 상태 확인 실패 · 다시 시도하세요."));
        QCOMPARE(page.id_text(), QString("확인할 수 없음"));
        QVERIFY(!page.copy_button()->isEnabled());
        // Called directly because the button is disabled. The hint keeps its first text, so a copy
        // that did not happen is never announced as done.
        page.copy_id();
        QCOMPARE(page.hint_text(), QString("업데이트 문의 시 관리자에게 전달하세요."));
        page.update(false);
        QVERIFY(settle());
        // The spy has been listening since before the registration result came in, so the single
        // signal belongs to the update command; the failed registration and copy raise none.
        QCOMPARE(failed.size(), 1);

        // No token stored yet, a device id read from the real device.json.
        UpdatesPage fresh(*m_jobs, std::make_shared<TestUpdateSources>());
        QVERIFY(settle());
        QCOMPARE(fresh.registration_text(), QString("아직 등록되지 않았습니다. 로그인하면 이 PC가 자동 등록됩니다."));
        // With `device` empty the id comes from the program's own device.json code, working in the
        // temporary home.
        QCOMPARE(fresh.full_id().size(), 36);
    }

    void updateCommandReachesTheMainEndpoint()
    {
        test::MainTestServer hub;
        hub.reply("update", Json{{"ok", true}});
        auto sources = std::make_shared<TestUpdateSources>();
        sources->device = kDeviceId;
        sources->realTray = true;
        UpdatesPage page(*m_jobs, sources);
        QSignalSpy failed(&page, &UpdatesPage::failed);
        page.update(true);
        // Proves that the command reached the endpoint; settle() then waits until the page has
        // taken in the reply.
        QVERIFY(hub.waitForRequests("update", 1));
        QVERIFY(settle());
        QCOMPARE(hub.requests("update").first(), (Json{{"command", "update"}, {"install", true}}));
        QCOMPARE(failed.size(), 0);
        hub.reply("update", Json{{"ok", false}, {"error", "request_failed"}});
        page.update(false);
        QVERIFY(settle());
        // A reply with ok false counts as a failure just like an exception, while the accepted
        // command before it raised no signal.
        QCOMPARE(failed.size(), 1);
    }

    void screenshots()
    {
        // Sign-in with the spinner turning.
        // Long enough that the spinner still turns however slow the first paint.
        m_server->script({{"path", "/v1/account/login"}, {"default", true}, {"delay_ms", 8000}});
        AccountPage account(*m_account);
        ui::hub::initialize_window(&account);
        account.resize(640, 520);
        account.setStyleSheet(QStringLiteral("#AccountPage { background: %1; }").arg(ui::hub::BG));
        account.show();
        QVERIFY(QTest::qWaitForWindowExposed(&account));
        account.username_entry()->setText("tester");
        account.password_entry()->setText("correct-horse-battery");
        account.submit();
        auto* spinner = account.busy_overlay()->spinner();
        // The picture under test is the spinner once painted: its accent arc
        // over its track.
        QImage signIn;
        // Grabs directly, without settledPicture(), because a turning spinner never gives two
        // equal frames to settle on. The 7 s limit stays below the 8 s login delay, so the overlay
        // is still up while it looks.
        const bool turning = QTest::qWaitFor([&] {
            const QRect ring = areaOf(spinner, &account);
            const QPoint origin = account.mapToGlobal(QPoint(0, 0));
            signIn = account.screen()->grabWindow(0, origin.x(), origin.y(), account.width(), account.height())
                         .toImage().convertToFormat(QImage::Format_RGB32);
            // Both colours have to be in the same grab: the accent alone or the track alone would
            // not show an arc over its track.
            return countColor(signIn, ui::hub::qcolor(ui::hub::PURPLE), ring) > 20
                   && countColor(signIn, ui::hub::qcolor(ui::hub::SOFT), ring) > 20;
        }, 7000);
        QVERIFY2(turning, "accent arc over its track");
        const QString shots = QDir(QCoreApplication::applicationDirPath()).filePath("screenshots");
        QDir().mkpath(shots);
        signIn.save(QDir(shots).filePath("sign_in_spinner.png"));
        // The overlay covers the form: white everywhere outside the column.
        QVERIFY(countColor(signIn, QColor(Qt::white)) > signIn.width() * signIn.height() / 2);
        // The delayed login is still running; it has to end here, before the later pages use the
        // same job runner.
        QVERIFY(settle(60000));

        // The connection card with a connected, a failed and an unchecked service.
        ConnectionCard card(nullptr, {});
        ui::hub::initialize_window(&card);
        card.resize(640, 520);
        // Renders a hand-made summary without a controller, which gives one service in each of the
        // three states and therefore one badge of each colour.
        card.render(Json{{"model", "Gemini 3.7 Flash"},
                         {"primary_detail", "Gemini 3.7 Flash · 화면 분석·문서·저장 검증\n연결 검사 성공 · 12/14 11:30"},
                         {"last_success_label", "12/14 11:30"},
                         {"services", Json::array({{{"name", "약제 조회"}, {"state", "connected"}, {"label", "마지막 검사 성공 · 방금"}, {"action", ""}},
                                                   {{"name", "웹 검색"}, {"state", "failed"}, {"label", "제공자 인증 실패"},
                                                    {"action", "관리자가 제공자 API 인증 정보를 확인해야 합니다."}},
                                                   {{"name", "MAI 음성"}, {"state", "unchecked"}, {"label", "검사 기록 없음"}, {"action", ""}}})},
                         {"service_note", ""}},
                    false, QDateTime::currentDateTime());
        card.show();
        QVERIFY(QTest::qWaitForWindowExposed(&card));
        const QImage cardImage = screenshot(&card, "connection_card");
        const auto badges = card.findChildren<QLabel*>("ServiceBadge");
        QCOMPARE(badges.size(), 3);
        // The badges are matched by position, so this relies on findChildren() giving them in the
        // order of the services above.
        QVERIFY(countColor(cardImage, ui::hub::qcolor(ui::hub::SUCCESS_BG), areaOf(badges[0], &card)) > 50);
        QVERIFY(countColor(cardImage, ui::hub::qcolor(ui::hub::ERROR_BG), areaOf(badges[1], &card)) > 50);
        QVERIFY(countColor(cardImage, ui::hub::qcolor(ui::hub::TINT), areaOf(badges[2], &card)) > 50);

        // The updates page with a version to install.
        auto sources = std::make_shared<TestUpdateSources>();
        sources->token = QString(kToken);
        sources->device = kDeviceId;
        UpdatesPage updates(*m_jobs, sources);
        ui::hub::initialize_window(&updates);
        // A plain QWidget subclass does not paint a style sheet background by itself; without this
        // attribute the BG count at the end would have nothing to find.
        updates.setAttribute(Qt::WA_StyledBackground, true);
        updates.setStyleSheet(QStringLiteral("#UpdatesPage { background: %1; }").arg(ui::hub::BG));
        updates.resize(640, 520);
        updates.paint(Json{{"version", "1.2.3"}, {"update", {{"message", "새 버전 1.3.0 사용 가능"}, {"busy", false},
                                                             {"checked_at", "2026-12-14 09:00"}}},
                           {"available_version", "1.3.0"}});
        updates.show();
        QVERIFY(QTest::qWaitForWindowExposed(&updates));
        // Lets the registration read finish, so its late result does not alter the page between
        // the paint and the screenshot.
        QVERIFY(settle());
        updates.info_button()->click();
        const QImage updatesImage = screenshot(&updates, "updates_page");
        QVERIFY2(countColor(updatesImage, ui::hub::qcolor(ui::hub::PURPLE), areaOf(updates.install_button(), &updates)) > 200,
                 "primary install button");
        QVERIFY(countColor(updatesImage, ui::hub::qcolor(ui::hub::BG)) > 1000);
    }

    void serviceOverviewRole()
    {
        // A tray that answers: the process asks for the page and ends at once, windowless.
        {
            test::MainTestServer hub;
            hub.reply("show", Json{{"ok", true}});
            QProcess child;
            child.start(test::quillorbitExe(), {"--internal-service-overview"});
            QVERIFY(child.waitForFinished(20000));
            QCOMPARE(child.exitStatus(), QProcess::NormalExit);
            QCOMPARE(child.exitCode(), 0);
            // Exactly one "show" request, naming the connection page, proves that the child handed
            // over to the tray. The block then ends and takes the endpoint away, so the second
            // child finds no tray.
            QCOMPARE(hub.requests("show").size(), 1);
            QCOMPARE(hub.requests("show").first()["page"], Json("connection"));
        }
        // No tray: the window opens on the loopback relay's summary.
        m_server->patchState({{"relay", {{"capabilities", {{"enabled", true}, {"services", Json::array({{{"configured", true},
            {"checks", Json::array({{{"id", "gemini/gemini-3.7-flash/generate"}, {"ok", true},
                                     {"checked_at", QDateTime::currentDateTimeUtc().addSecs(-60).toString(Qt::ISODate).toStdString()}}})}}})}}}}}});
        // The child is a separate process and cannot see the fake store or TestConnectionSources,
        // so the relay address and the token reach it through the environment.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QUILLORBIT_RELAY_ENDPOINT", m_server->baseUrl());
        environment.insert("QUILLORBIT_UPDATE_TOKEN", kToken);
        QProcess child;
        child.setProcessEnvironment(environment);
        child.start(test::quillorbitExe(), {"--internal-service-overview"});
        QVERIFY(child.waitForStarted(10000));
        QVERIFY(m_server->waitForRequests(1, 30000));
        QByteArray window;
        QVERIFY(QTest::qWaitFor([&] {
            // xdotool prints one window id per line and nothing until a visible window with this
            // title exists, hence the polling. The first id is the one used from here on.
            window = runTool("xdotool", {"search", "--onlyvisible", "--name", "Quillorbit - 연결 상태"}).trimmed();
            return !window.isEmpty();
        }, 30000));
        QVERIFY(test::waitForSettledFrame(QString::fromLatin1(window.split('\n').first())));
        const QString folder = QDir(QCoreApplication::applicationDirPath()).filePath("screenshots");
        QDir().mkpath(folder);
        const QString shot = QDir(folder).filePath("service_overview.png");
        runTool("import", {"-window", QString::fromLatin1(window.split('\n').first()), shot}, 20000);
        QImage image(shot);
        QVERIFY(!image.isNull());
        // The state panel in SOFT under the title.
        QVERIFY(countColor(image.convertToFormat(QImage::Format_RGB32), ui::hub::qcolor(ui::hub::SOFT)) > 5000);
        // Opening the window costs a single relay request, even with the time spent on finding it
        // and taking its picture.
        QCOMPARE(capabilityRequests(*m_server), 1);
        // "닫기" at the bottom right ends the process with status 0.
        const QString id = QString::fromLatin1(window.split('\n').first());
        const QRect client = test::clientGeometry(id);
        const int x = client.x(), y = client.y(), w = client.width(), h = client.height();
        QVERIFY(w > 0 && h > 0);
        // The click lands 48 px left of the right edge and 36 px above the bottom edge. For a
        // client area of 800×600 at (100, 50) that is (852, 614). A change to the window's margins
        // or button size has to be followed here.
        runTool("xdotool", {"mousemove", QString::number(x + w - 28 - 20), QString::number(y + h - 24 - 12), "click", "1"});
        if (!child.waitForFinished(15000)) {
            // QFAIL returns from the test at once, so the child is ended first and does not
            // outlive it.
            test::sendSignal(child.processId(), SIGTERM);
            child.waitForFinished(15000);
            QFAIL("the close button did not end the window");
        }
        QCOMPARE(child.exitCode(), 0);
    }
};

QTEST_MAIN(TestServicePagesDesktop)
#include "test_service_pages_desktop.moc"
