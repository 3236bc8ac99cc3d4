// Prompt synchronization inside the running tray under Xvfb, with the real
// keyring and the loopback prompt server. The member signs in through the
// account page's stand-in; the tray's monitor binds the account and checks
// the server; a save made in another process (this test, as the prompt
// window would) reaches the server through the wake file within seconds;
// an edit made on another PC in the meantime blocks the next upload, keeps
// both edits and is announced; the monitor ends with the tray.
#include "capture_flow_testing.h"
#include "core/prompts/prompt_profiles.h"
#include "core/prompts/store_binding.h"
#include "desktop_harness.h"
#include "member_tool_client.h"
#include "temp_home.h"
#include "test_server_process.h"
#include "tray_e2e_harness.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QtTest>

using namespace qo;
using namespace qo::test::e2e;

namespace {

constexpr const char* kMember = "member-token-tester-0123456789abcdef";

QList<test::RecordedRequest> promptRequests(test::TestServerProcess& server, const QByteArray& method,
                                            const QByteArray& path)
{
    QList<test::RecordedRequest> out;
    for (const auto& r : server.requests())
        if (r.method == method && r.path == path)
            out << r;
    return out;
}

Json editedPack(const Json& pack, const char* marker)
{
    Json edited = pack;
    for (auto it = edited.begin(); it != edited.end(); ++it)
        if (it.value().is_object() && it.value().contains("user") && it.key() != "default") {
            it.value()["user"] = it.value()["user"].get<std::string>() + "\n" + marker;
            break;
        }
    return edited;
}

} // namespace

class TestPromptSyncE2e : public QObject, protected test::e2e::TrayFixture {
    Q_OBJECT

    // The tray's store, opened from this process as a prompt window would.
    std::unique_ptr<prompts::PromptProfiles> openStore()
    {
        const Json identity = prompts::current_identity();
        if (!identity.is_object())
            return nullptr;
        return std::make_unique<prompts::PromptProfiles>(std::nullopt, std::nullopt, identity);
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") || qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("needs desktop_session.sh and keyring_session.sh");
        qunsetenv("QUILLORBIT_UPDATE_ADMIN_TOKEN");
        QVERIFY(setUpDesktop());
        QVERIFY(writeCaptureHome());

        // Both this process and the tray run synchronization against the loopback server.
        QVERIFY(test::signInTester(m_server->baseUrl()));

        m_server->reset(true);
        QVERIFY(startTray(captureEnvironment(m_home->path(QStringLiteral("screen.png")))));
    }

    void cleanupTestCase()
    {
        tearDownDesktop();
    }

    void theTrayBindsAndChecksAtStartUp()
    {
        QVERIFY2(test::spinUntil([&] { return !promptRequests(*m_server, "GET", "/v2/prompts/versions").isEmpty(); },
                                 kWait),
                 qPrintable(trayLog()));
        const auto account = promptRequests(*m_server, "GET", "/v2/prompts/account");
        QCOMPARE(account.size(), 1);
        QCOMPARE(account[0].header("Authorization"), QByteArray("Bearer ") + kMember);
        QVERIFY(prompts::current_identity().is_object());
        auto store = openStore();
        QVERIFY(store);
        QVERIFY(test::spinUntil([&] { return store->snapshot()["sync"].value("initialized", Json(false)) == Json(true); },
                                kWait));
    }

    void aSaveElsewhereIsUploadedAtOnce()
    {
        auto store = openStore();
        QVERIFY(store);
        m_server->reset(true);
        const Json pack = editedPack(store->snapshot()["effective"], "이 PC에서 수정");
        QElapsedTimer clock;
        clock.start();
        store->save_personal(pack); // wakes the tray's monitor through the wake file
        QVERIFY2(test::spinUntil([&] { return !promptRequests(*m_server, "PUT", "/v2/prompts/personal").isEmpty(); },
                                 15000),
                 qPrintable(trayLog()));
        qInfo("upload reached the server %lld ms after the save", static_cast<long long>(clock.elapsed()));
        const Json server = m_server->state()["prompts"]["personal"];
        QCOMPARE(prompts::canonical(server["prompts"]), prompts::canonical(pack));
        QVERIFY(test::spinUntil(
            [&] { return store->snapshot()["sync"].value("status", Json()) == Json("현재 수정본 서버 반영 완료"); }, 15000));
        QCOMPARE(store->snapshot()["sync"]["head"], server["id"]);
    }

    void anEditFromAnotherPcIsKeptAndAnnounced()
    {
        auto store = openStore();
        QVERIFY(store);
        // Another PC uploads on top of the same head.
        Json other = m_server->state()["prompts"]["personal"];
        const Json otherPack = editedPack(other["prompts"], "다른 PC에서 수정");
        m_server->patchState(Json{{"prompts", {{"personal", {{"id", "U-0000000000000000000000000000beef"},
                                                             {"prompts", otherPack},
                                                             {"baseline", other["baseline"]}}}}}});
        m_server->reset(true);
        const Json mine = editedPack(store->snapshot()["effective"], "이 PC에서 다시 수정");
        store->save_personal(mine);

        const auto notice = [&] {
            for (const auto& call : m_notifications->calls())
                if (call.summary == QStringLiteral("프롬프트 동기화"))
                    return true;
            return false;
        };
        QVERIFY2(test::spinUntil(notice, 20000), qPrintable(trayLog()));
        const Json snap = store->snapshot();
        QCOMPARE(snap["sync"]["blocked"], Json("conflict"));
        QCOMPARE(prompts::canonical(snap["effective"]), prompts::canonical(mine));
        QCOMPARE(prompts::canonical(snap["sync"]["remote"]["prompts"]), prompts::canonical(otherPack));
        QCOMPARE(prompts::canonical(m_server->state()["prompts"]["personal"]["prompts"]), prompts::canonical(otherPack));
        // Blocked: the monitor leaves the server alone until the user compares.
        m_server->reset(true);
        QTest::qWait(2500); // deliberate: longer than the monitor's turn, which must send nothing
        QVERIFY(promptRequests(*m_server, "PUT", "/v2/prompts/personal").isEmpty());
    }

    void theMonitorEndsWithTheTray()
    {
        stopTray();
        QCOMPARE(tray().exitStatus(), QProcess::NormalExit);
        QCOMPARE(tray().exitCode(), 0);
        QVERIFY(!trayLog().contains(QStringLiteral("Some tray threads did not end in time")));
    }
};

QTEST_GUILESS_MAIN(TestPromptSyncE2e)
#include "test_prompt_sync_e2e.moc"
