// The non-covered medication opinion in the running tray on a real X server:
// the document key opens the picker, row 1 (the medication opinion by the
// saved order) is chosen, a page is dragged, and the medication dialog child
// asks for the names; its verifier researches them at the loopback relay and
// the submitted research becomes the document request's verified context,
// with no research of its own in the document job. With document saving on
// the pages form a collection, and a cancelled dialog keeps them as a retry;
// with it off the page is a one-shot job, and a cancelled dialog drops it
// with the cancel notice.
#include "accessible_desktop.h"
#include "capture_flow_testing.h"
#include "client_geometry.h"
#include "core/hub/hub_ipc.h"
#include "desktop_harness.h"
#include "overlay_driver.h"
#include "medication_replies.h"
#include "temp_home.h"
#include "test_server_process.h"
#include "tray_e2e_harness.h"
#include "utils/yaml.h"

#include <QDir>
#include <QProcess>
#include <QtTest>

#include <algorithm>

using namespace qo;
using namespace qo::test::e2e;

namespace {

constexpr const char* kPickerTitle = "Quillorbit - 문서 작성";
constexpr const char* kDialogTitle = "비급여 약제 검증";

Json generate(const std::string& text)
{
    return Json{{"path", "/v1/ai/generate"},
                {"json", {{"data", {{"candidates", Json::array({Json{{"content", {{"parts", Json::array({Json{{"text", text}}})}}}}})}}}}}};
}

Json reply(const Json& parts)
{
    return Json{{"path", "/v1/ai/generate"},
                {"json", {{"data", {{"candidates", Json::array({Json{{"content", {{"parts", parts}}}}})}}}}}};
}

// The document's first pass with a save candidate, and the approving second pass.
Json documentPass()
{
    return reply(Json::array({Json{{"functionCall",
                                    {{"name", "prepare_specimen_result"},
                                     {"args", {{"regnum", "7654321"}, {"kind", "other"},
                                               {"test", "document_noncovered_medication_opinion"},
                                               {"save_target", "medical_opinion"},
                                               {"formatted_text", "비급여 약제 소견서 초안입니다."}}}}}}}));
}

Json approval()
{
    return reply(Json::array({Json{{"functionCall",
                                    {{"name", "approve_specimen_candidate"},
                                     {"args", {{"verified_regnum", "7654321"},
                                               {"visible_anchors", Json::array({"등록번호", "소견서"})}}}}}}}));
}

Json normalizeReply(const char* name)
{
    const Json products = Json::array({Json{{"input_name", name},
                                            {"matched_product_name", std::string(name) + " Tab"},
                                            {"manufacturer", "Hanbit"},
                                            {"match_level", "product"},
                                            {"ingredients", Json::array({std::string(name) + "-ingredient 500 mg"})},
                                            {"official_basis", "MFDS permit"}}});
    return generate(Json{{"products", products}, {"unresolved", Json::array()}}.dump());
}

QStringList visibleWindows(const char* title)
{
    QByteArray output;
    test::runTool(QStringLiteral("xdotool"), {"search", "--onlyvisible", "--name", QString::fromUtf8(title)}, &output,
                  10000);
    return QString::fromLatin1(output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

} // namespace

class TestMedicationE2e : public QObject, protected test::e2e::TrayFixture {
    Q_OBJECT

    QString m_storage;
    int m_choices = 0;

    void setSaving(bool on)
    {
        QVERIFY(test::writeCaptureSettings(m_home->baseDir(), m_storage,
                                           QByteArray("content_storage_enabled: true\nsave_specimen: true\n"
                                                      "document_patient_record_save: ")
                                               + (on ? "true" : "false")
                                               + "\napi:\n  model: gemini-3.7-flash\nmedication_lookup:\n  mfds_direct_api: false\n"));
    }

    // The tray's lines about the picker and its key, the last 30: what a
    // failed choice is told with (the last lines of the log are often a job's).
    void choosePurpose()
    {
        QVERIFY(test::xdotool({"key", "ctrl+alt+shift+d"}));
        QVERIFY(test::spinUntil([] { return !visibleWindows(kPickerTitle).isEmpty(); }, kWait));
        const int chosen = ++m_choices;
        const auto selected = [&] {
            return trayLog().count(QStringLiteral("Document picker selected: document_noncovered_medication_opinion"))
                   == chosen;
        };
        const bool chose = clickPickerUntil(QString::fromUtf8(kPickerTitle), QPoint(300, 192), selected);
        if (!chose)
            printPickerLines(trayLog());
        QVERIFY(chose);
    }

    void dragPage(const QRect& area)
    {
        QVERIFY2(test::spinUntil([] { return !overlayWindows().isEmpty(); }, kWait), qPrintable(trayLog().right(4000)));
        QVERIFY(test::drag(area.topLeft(), area.bottomRight()));
        QVERIFY(test::spinUntil([] { return overlayWindows().isEmpty(); }, kWait));
    }

    QString dialogWindow()
    {
        QString window;
        const bool shown = test::spinUntil(
            [&] { return !(window = visibleWindows(kDialogTitle).value(0)).isEmpty(); }, kWait);
        return shown ? window : QString();
    }

    // Types the names into the dialog and presses submit until the document
    // request reaches the relay.
    void enterAndSubmit(const QString& window, const QString& names)
    {
        QVERIFY(test::xdotool({"windowfocus", "--sync", window}));
        // The names are typed once the dialog's entry has the keyboard focus as the dialog sees it.
        test::AccessibleDesktop a11y;
        QVERIFY(a11y.connected());
        QVERIFY(test::spinUntil([&] { return a11y.editableTextFocused(QString::fromUtf8(kDialogTitle)); }, kWait));
        QVERIFY(test::xdotool({"type", "--delay", "30", names}));
        QVERIFY(test::xdotool({"key", "Return"}));
        const QRect frame = test::clientGeometry(window);
        const QPoint submit(frame.right() - 26 - 40, frame.bottom() - 18 - 14);
        QVERIFY2(test::spinUntil(
                     [&] {
                         if (!visibleWindows(kDialogTitle).isEmpty())
                             test::xdotool({"mousemove", QString::number(submit.x()), QString::number(submit.y()),
                                            "click", "1"});
                         test::spinUntil([] { return false; }, 400);
                         return documentRequest().is_object();
                     },
                     kWait),
                 qPrintable(trayLog().right(4000)));
    }

    // The request that carried a page image, if any.
    Json documentRequest()
    {
        for (const auto& r : m_server->requests(true))
            if (r.path == "/v1/ai/generate" && !test::requestImages(r.json()).isEmpty())
                return r.json();
        return Json();
    }

    void expectVerifiedDocument(const char* name)
    {
        const Json body = documentRequest();
        const QString dumped = QString::fromStdString(body.dump());
        QVERIFY2(dumped.contains(QStringLiteral("clinician_input_dialog")), qPrintable(dumped.left(3000)));
        QVERIFY(dumped.contains(QString::fromLatin1(name) + QStringLiteral("-ingredient 500 mg")));
        // Nothing researched again: no permit query, and only the dialog's
        // verifier (search, normalisation) asked the relay before the document.
        const auto sent = m_server->requests(true);
        int before = 0;
        for (const auto& r : sent) {
            QVERIFY(r.path != "/v1/medications/query");
            if (!test::requestImages(r.json()).isEmpty())
                break;
            ++before;
        }
        QCOMPARE(before, 2);
        QVERIFY(trayLog().contains(QStringLiteral("Using medication research verified in the input dialog")));
    }

    Json snapshot() { return ask(Json{{"command", "snapshot"}}); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(setUpDesktop());
        m_storage = storageFolder();
        Json pack = test::capturePromptPack();
        pack["document_noncovered_medication_opinion"] = {{"system", "약제 소견서 시스템 (테스트)"},
                                                          {"user", "약제 소견서 사용자 (테스트)"}};
        const QByteArray packText = yaml::dump(pack);
        QVERIFY(test::writeBytes(QDir(m_home->baseDir()).filePath(QStringLiteral("_defaults/prompts.yaml")), packText));
        QVERIFY(test::writeBytes(QDir(m_home->baseDir()).filePath(QStringLiteral("prompts.yaml")), packText));
        setSaving(true);
        QVERIFY(test::writeBytes(QDir(m_home->userDataDir()).filePath(QStringLiteral("document_order.json")),
                                 "{\"version\": 2, \"order\": [\"document_noncovered_medication_opinion\"]}\n"));
        const QString screenPath = writeScreen();
        QVERIFY(!screenPath.isEmpty());
        QProcessEnvironment environment = captureEnvironment(screenPath);
        // The medication dialog it starts shows its keyboard focus to an assistive technology.
        environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        QVERIFY(startTray(environment));
        QVERIFY(waitForLog(QStringLiteral("<ctrl>+<alt>+<shift>+d → document")));
    }

    void init() { m_server->reset(); }

    void cleanupTestCase()
    {
        tearDownDesktop();
    }

    // Saving on: a cancelled dialog keeps the page as the collection; the
    // document key again asks once more, and the names go into the job.
    void collectionCancelThenSubmit()
    {
        setSaving(true);
        choosePurpose();
        if (QTest::currentTestFailed())
            return;
        dragPage(QRect(300, 200, 240, 130));
        QVERIFY(test::xdotool({"key", "ctrl+alt+shift+d"}));
        QString window = dialogWindow();
        QVERIFY2(!window.isEmpty(), qPrintable(trayLog().right(4000)));
        QVERIFY(test::xdotool({"windowfocus", "--sync", window}));
        QVERIFY(test::xdotool({"key", "Escape"}));
        QVERIFY(test::spinUntil([] { return visibleWindows(kDialogTitle).isEmpty(); }, kWait));
        QVERIFY2(test::spinUntil(
                     [&] {
                         const Json state = snapshot();
                         return json::member(state, "document_active") == Json(true)
                                && json::member(state, "document_count") == Json(1);
                     },
                     kWait),
                 qPrintable(trayLog().right(4000)));
        QCOMPARE(m_server->requests(false).size(), 0);

        m_server->script(Json::array({test::searchReply(QStringLiteral("확인됨")), normalizeReply("Tylenol"), documentPass(), approval()}));
        QVERIFY(test::xdotool({"key", "ctrl+alt+shift+d"}));
        window = dialogWindow();
        QVERIFY2(!window.isEmpty(), qPrintable(trayLog().right(4000)));
        enterAndSubmit(window, QStringLiteral("Tylenol"));
        if (QTest::currentTestFailed())
            return;
        expectVerifiedDocument("Tylenol");
        // The job ends without asking anything.
        QVERIFY2(test::spinUntil(
                     [&] {
                         const Json listed = ask(Json{{"command", "tasks"}, {"action", "list"}});
                         const Json& jobs = json::member(listed, "jobs");
                         return jobs.is_array() && jobs.size() == 1
                                && jobs[0].value("status", std::string()) == "completed";
                     },
                     kWait),
                 qPrintable(QString::fromStdString(ask(Json{{"command", "tasks"}, {"action", "list"}}).dump())));
        QVERIFY(test::spinUntil([&] { return json::member(snapshot(), "document_active") == Json(false); }, kWait));
    }

    // Saving off: the one-shot page; a cancelled dialog drops it with the
    // notice, a submitted one sends it with the verified research.
    void oneShotCancelThenSubmit()
    {
        setSaving(false);
        const int before = int(m_notifications->calls().size());
        choosePurpose();
        if (QTest::currentTestFailed())
            return;
        dragPage(QRect(500, 300, 200, 120));
        QString window = dialogWindow();
        QVERIFY2(!window.isEmpty(), qPrintable(trayLog().right(4000)));
        QVERIFY(test::xdotool({"windowfocus", "--sync", window}));
        QVERIFY(test::xdotool({"key", "Escape"}));
        QVERIFY2(test::spinUntil(
                     [&] {
                         const auto calls = m_notifications->calls();
                         for (int i = before; i < calls.size(); ++i)
                             if (calls[i].summary == QStringLiteral("비급여 약제 문서 취소"))
                                 return true;
                         return false;
                     },
                     kWait),
                 qPrintable(trayLog().right(4000)));
        QCOMPARE(m_server->requests(false).size(), 0);

        m_server->script(Json::array({test::searchReply(QStringLiteral("확인됨")), normalizeReply("Aspirin"), generate("약제 소견서 초안")}));
        choosePurpose();
        if (QTest::currentTestFailed())
            return;
        dragPage(QRect(700, 400, 220, 140));
        window = dialogWindow();
        QVERIFY2(!window.isEmpty(), qPrintable(trayLog().right(4000)));
        enterAndSubmit(window, QStringLiteral("Aspirin"));
        if (QTest::currentTestFailed())
            return;
        expectVerifiedDocument("Aspirin");
    }
};

QTEST_MAIN(TestMedicationE2e)
#include "test_medication_e2e.moc"
