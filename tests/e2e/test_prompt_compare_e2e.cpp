// A conflict choice made in the comparison window reaches the running tray:
// the member signs in, the tray binds the store; this process (as the main
// window would) edits a custom Auto, the comparison window checks the
// loopback server's official pack, which changed the same prompt, and the
// user takes the official side; the next capture the tray sends carries the
// chosen prompt text.
#include "capture_flow_testing.h"
#include "core/inbox/command_inbox.h"
#include "core/prompt_compare/comparison_model.h"
#include "core/prompts/prompt_profiles.h"
#include "core/prompts/store_binding.h"
#include "desktop_harness.h"
#include "member_tool_client.h"
#include "temp_home.h"
#include "test_server_process.h"
#include "tray_e2e_harness.h"
#include "ui/prompt_compare/prompt_comparison_dialog.h"
#include "ui/toolkit/hub_buttons.h"
#include "utils/yaml.h"
#include "wait_deadline.h"

#include <QApplication>
#include <QProcess>
#include <QtTest>

using namespace qo;
using namespace qo::test::e2e;

namespace {

constexpr const char* kCustomKey = "auto_custom_0123456789abcdef";
// ASCII markers: the relay body may escape other characters.
constexpr const char* kInstalled = "INSTALLED-INSTRUCTION";
constexpr const char* kMine = "MINE-INSTRUCTION-2ab";
constexpr const char* kOfficial = "OFFICIAL-INSTRUCTION-7f3";

Json withCustomAuto(Json pack, const char* user)
{
    pack[kCustomKey] = {{"system", "Custom Auto system (test)"}, {"user", user}, {"auto", {{"version", 1}, {"name", "흉부 Auto"}}}};
    return pack;
}

} // namespace

class TestPromptCompareE2e : public QObject, protected test::e2e::TrayFixture {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") || qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("needs desktop_session.sh and keyring_session.sh");
        qunsetenv("QUILLORBIT_UPDATE_ADMIN_TOKEN");
        QVERIFY(setUpDesktop());
        const QByteArray installed = yaml::dump(withCustomAuto(test::capturePromptPack(), kInstalled));
        QVERIFY(test::writeBytes(QDir(m_home->baseDir()).filePath("_defaults/prompts.yaml"), installed));
        QVERIFY(test::writeBytes(QDir(m_home->baseDir()).filePath("prompts.yaml"), installed));
        QVERIFY(test::writeCaptureSettings(m_home->baseDir(), storageFolder()));
        const QString screenPath = writeScreen();
        QVERIFY(!screenPath.isEmpty());

        QVERIFY(test::signInTester(m_server->baseUrl()));

        QVERIFY(startTray(captureEnvironment(screenPath)));
        QVERIFY2(test::spinUntil([] { return prompts::current_identity().is_object(); }, kWait), qPrintable(trayLog()));
    }

    void cleanupTestCase()
    {
        tearDownDesktop();
    }

    void theChosenPromptTravelsWithTheNextCapture()
    {
        // The store captures read: the signed-in account's in a packaged
        // build, the one store of a run from source here.
        auto store = std::make_shared<prompts::PromptProfiles>();
        // This PC edits the custom Auto and captures with it.
        Json mine = store->snapshot()["effective"];
        mine[kCustomKey]["user"] = kMine;
        store->save_personal(mine);
        store->select_auto(QString::fromLatin1(kCustomKey));

        // The official pack changes the same prompt.
        const Json official = withCustomAuto(test::capturePromptPack(), kOfficial);
        m_server->patchState(Json {{"prompts", {{"official", {{"schema_version", 1},
                                                              {"min_app_version", "0.0.1"},
                                                              {"id", prompts::official_revision_id(official).toStdString()},
                                                              {"prompts", official},
                                                              {"sequence", 3}}}}}});

        // Opened as the prompt editor opens it: the window finds the store itself.
        ui::prompts::PromptComparisonDialog* dialog = ui::prompts::open_prompt_comparison(nullptr, {});
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        dialog->check_button()->click();
        QTRY_VERIFY_WITH_TIMEOUT(dialog->pending() == 0, kWait);
        QTRY_VERIFY_WITH_TIMEOUT(!prompts::all_conflicts(dialog->last_snapshot()).isEmpty(), qo::test::kWaitDeadlineMs);
        dialog->set_axis(prompts::Axis::Official);
        dialog->select_row(QString::fromLatin1(kCustomKey));
        dialog->choose(QStringLiteral("official"));
        QVERIFY(dialog->apply_button()->isEnabled());
        dialog->apply_button()->click();
        QCOMPARE(store->snapshot()["effective"][kCustomKey]["user"], Json(kOfficial));
        dialog->close();
        const Json pinned = store->capture_auto_snapshot();
        QVERIFY2(pinned["key"] == Json(kCustomKey), pinned.dump().c_str());

        m_server->reset(true);
        inbox::queue_streamdeck_command(QStringLiteral("capture"), inbox());
        QVERIFY2(test::spinUntil([] { return !overlayWindows().isEmpty(); }, kWait), qPrintable(trayLog()));
        QVERIFY(test::drag(QPoint(200, 200), QPoint(420, 360)));
        QList<test::RecordedRequest> generate;
        QVERIFY2(test::spinUntil(
                     [&] {
                         generate.clear();
                         for (const auto& r : m_server->requests())
                             if (r.path == "/v1/ai/generate")
                                 generate << r;
                         return !generate.isEmpty();
                     },
                     kWait),
                 qPrintable(trayLog()));
        QVERIFY2(generate.first().body.contains(kOfficial), generate.first().body.left(3000).constData());
        QVERIFY(!generate.first().body.contains(kMine));
    }
};

QTEST_MAIN(TestPromptCompareE2e)
#include "test_prompt_compare_e2e.moc"
