// A document session in the running tray on a real X server: the document
// hotkey opens the one-shot picker child, a click chooses the medical
// opinion, page 1 is captured at once, the capture hotkey adds page 2 and
// the document hotkey sends both crops in one relay request with the
// purpose's prompt. The first pass carries the save candidate, the scripted
// second pass approves it: the drafted text is on the clipboard, the record
// is saved and the work job ends `completed`.
#include "capture_flow_testing.h"
#include "client_geometry.h"
#include "core/capture/document_purposes.h"
#include "core/hub/hub_ipc.h"
#include "desktop_harness.h"
#include "overlay_driver.h"
#include "temp_home.h"
#include "test_server_process.h"
#include "tray_e2e_harness.h"

#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QtTest>

using namespace qo;
using namespace qo::test::e2e;

namespace {

constexpr const char* kPickerTitle = "Quillorbit - 문서 작성";
constexpr const char* kDraft = "환자는 기관지 확장증으로 외래 추적 중입니다.\n현재 상태는 안정적입니다.";

Json reply(const Json& parts)
{
    return Json{{"path", "/v1/ai/generate"},
                {"json", {{"data", {{"candidates", Json::array({Json{{"content", {{"parts", parts}}}}})}}}}}};
}

Json firstPass()
{
    return reply(Json::array({Json{{"functionCall",
                                    {{"name", "prepare_specimen_result"},
                                     {"args", {{"regnum", "7654321"}, {"kind", "other"}, {"test", "document_opinion"},
                                               {"save_target", "medical_opinion"}, {"formatted_text", kDraft}}}}}}}));
}

Json approval()
{
    return reply(Json::array({Json{{"functionCall",
                                    {{"name", "approve_specimen_candidate"},
                                     {"args", {{"verified_regnum", "7654321"},
                                               {"visible_anchors", Json::array({"등록번호", "소견서"})}}}}}}}));
}

QStringList visibleWindows(const char* title)
{
    QByteArray output;
    test::runTool(QStringLiteral("xdotool"), {"search", "--onlyvisible", "--name", QString::fromUtf8(title)}, &output,
                  10000);
    return QString::fromLatin1(output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

} // namespace

class TestDocumentE2e : public QObject, protected test::e2e::TrayFixture {
    Q_OBJECT

    QString m_storage;
    QImage m_screen;
    int m_choices = 0;

    void dragPage(const QRect& area, int pagesAfter)
    {
        const QString line = QStringLiteral("Document capture: %1 page(s) collected").arg(pagesAfter);
        const qsizetype before = trayLog().count(line);
        QVERIFY2(test::spinUntil([] { return !overlayWindows().isEmpty(); }, kWait), qPrintable(trayLog()));
        QVERIFY(test::drag(area.topLeft(), area.topLeft() + QPoint(area.width(), area.height())));
        QVERIFY(test::spinUntil([] { return overlayWindows().isEmpty(); }, kWait));
        QVERIFY2(test::spinUntil(
                     [&] {
                         return trayLog().count(line) > before;
                     },
                     kWait),
                 qPrintable(trayLog()));
    }

    // The document key opens the picker; a click on the first row (the
    // opinion, by the saved order) chooses it.
    void choosePurpose(bool raiseAgain)
    {
        QVERIFY(test::xdotool({"key", "ctrl+alt+shift+d"}));
        QVERIFY2(test::spinUntil([] { return !visibleWindows(kPickerTitle).isEmpty(); }, kWait), qPrintable(trayLog()));
        // The tray's one resident picker child showed it (started at the tray's start, kept between sessions).
        QCOMPARE(trayLog().count(QStringLiteral("Document picker prewarm started PID=")), 1);
        if (raiseAgain) {
            // The key again while the picker is open only brings it to the front.
            QVERIFY(test::xdotool({"key", "ctrl+alt+shift+d"}));
            QVERIFY2(test::spinUntil(
                         [&] { return trayLog().contains(QStringLiteral("Document picker brought to the front")); }, kWait),
                     qPrintable(trayLog()));
            QCOMPARE(visibleWindows(kPickerTitle).size(), 1);
        }
        const int chosen = ++m_choices;
        const bool chose = clickPickerUntil(QString::fromUtf8(kPickerTitle), QPoint(300, 192), [&] {
            return trayLog().count(QStringLiteral("Document picker selected: document_opinion")) == chosen;
        });
        if (!chose)
            printPickerLines(trayLog());
        QVERIFY(chose);
        QVERIFY(test::spinUntil([] { return visibleWindows(kPickerTitle).isEmpty(); }, kWait));
    }

    QString waitingJob()
    {
        const Json listed = ask(Json{{"command", "tasks"}, {"action", "list"}});
        for (const Json& job : json::member(listed, "jobs")) {
            if (job.value("status", std::string()) == "needs_input")
                return QString::fromStdString(job.value("id", std::string()));
        }
        return {};
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(setUpDesktop());
        QVERIFY(writeCaptureHome("save_specimen: true\ndocument_patient_record_save: true\n"));
        m_storage = QFileInfo(storageFolder()).canonicalFilePath();
        // The medical opinion first in the picker.
        QVERIFY(test::writeBytes(QDir(m_home->userDataDir()).filePath(QStringLiteral("document_order.json")),
                                 "{\"version\": 2, \"order\": [\"document_opinion\"]}\n"));
        m_screen = test::patternImage(displaySize());
        const QString screenPath = writeScreen(m_screen);
        QVERIFY(!screenPath.isEmpty());
        QVERIFY(startTray(captureEnvironment(screenPath)));
        QVERIFY(waitForLog(QStringLiteral("<ctrl>+<alt>+<shift>+d → document")));
    }

    void init() { m_server->reset(); }

    void cleanupTestCase()
    {
        tearDownDesktop();
    }

    void twoPagesBecomeOneDocument()
    {
        m_server->script(Json::array({firstPass(), approval()}));
        QVERIFY(setClipboardText(QStringLiteral("이전 클립보드")));

        // The document key opens the picker; one click chooses the opinion.
        choosePurpose(true);
        if (QTest::currentTestFailed())
            return;

        // Page 1 at once, page 2 with the capture key; nothing is sent yet.
        const QRect first(300, 200, 240, 130);
        dragPage(first, 1);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(test::xdotool({"key", "ctrl+alt+shift+c"}));
        const QRect second(1000, 560, 310, 150);
        dragPage(second, 2);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(m_server->requests(false).size(), 0);
        // The hub reports the open collection (its snapshot is rebuilt once a second).
        QVERIFY(test::spinUntil(
            [] {
                const Json during = ask(Json{{"command", "snapshot"}});
                return json::member(during, "document_active") == Json(true)
                       && json::member(during, "document_count") == Json(2);
            },
            kWait));

        // The document key again sends both pages with the opinion's prompt.
        QVERIFY(test::xdotool({"key", "ctrl+alt+shift+d"}));
        QVERIFY2(m_server->waitForRequests(2, kWait), qPrintable(trayLog()));
        const auto sent = m_server->requests(true);
        const Json body = sent.first().json();
        const QList<QImage> images = test::requestImages(body);
        QCOMPARE(images.size(), 2);
        QVERIFY(test::samePixels(images[0], m_screen.copy(first)));
        QVERIFY(test::samePixels(images[1], m_screen.copy(second)));
        const QString dumped = QString::fromStdString(body.dump());
        QVERIFY2(dumped.contains(QStringLiteral("소견서 사용자 (테스트)")), qPrintable(dumped.left(2000)));
        QVERIFY(dumped.contains(QStringLiteral("소견서 시스템 (테스트)")));

        // The draft on the clipboard, the record saved, the job completed.
        const QString expected = capture::format_document_draft(QString::fromUtf8(kDraft)) + u'\n';
        QVERIFY2(test::spinUntil([&] { return clipboardText() == expected; }, kWait), qPrintable(clipboardText()));
        QString id;
        QVERIFY2(test::spinUntil(
                     [&] {
                         const Json listed = ask(Json{{"command", "tasks"}, {"action", "list"}});
                         if (!listed.is_object() || !listed.contains("jobs") || listed["jobs"].size() != 1)
                             return false;
                         id = QString::fromStdString(listed["jobs"][0].value("id", std::string()));
                         return listed["jobs"][0].value("status", std::string()) == "completed";
                     },
                     kWait),
                 qPrintable(QString::fromStdString(ask(Json{{"command", "tasks"}, {"action", "list"}}).dump())));
        QVERIFY2(test::spinUntil([&] { return QFileInfo(m_storage + QStringLiteral("/07654321")).isDir(); }, kWait),
                 qPrintable(trayLog()));
        QVERIFY(test::spinUntil(
            [] { return json::member(ask(Json{{"command", "snapshot"}}), "document_active") == Json(false); }, kWait));
    }

    // No registration number on the pages: the real question asks; yes
    // brings the pages back as the collection, a third page (the one with
    // the number) is added and the same job is sent again with all three.
    void missingRegistrationWaitsForAPage()
    {
        Json missing = reply(Json::array({Json{{"functionCall",
                                                {{"name", "report_missing_registration"},
                                                 {"args", {{"test", "document_opinion"}, {"save_target", "medical_opinion"},
                                                           {"reason", "not_found"}, {"formatted_text", kDraft}}}}}}}));
        m_server->script(Json::array({missing, firstPass(), approval()}));
        choosePurpose(false);
        if (QTest::currentTestFailed())
            return;
        const QRect first(200, 150, 200, 120);
        const QRect second(900, 500, 260, 140);
        dragPage(first, 1);
        QVERIFY(test::xdotool({"key", "ctrl+alt+shift+c"}));
        dragPage(second, 2);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(test::xdotool({"key", "ctrl+alt+shift+d"}));
        QVERIFY2(m_server->waitForRequests(1, kWait), qPrintable(trayLog()));

        // The question, titled with the purpose; Return answers its default, yes.
        const QByteArray title = (capture::document_mode_name(QStringLiteral("document_opinion")) + QStringLiteral(" 저장")).toUtf8();
        QVERIFY2(test::spinUntil([&] { return !visibleWindows(title.constData()).isEmpty(); }, kWait), qPrintable(trayLog()));
        const QString question = visibleWindows(title.constData()).first();
        QVERIFY(test::xdotool({"windowfocus", "--sync", question}));
        QVERIFY(test::xdotool({"key", "Return"}));
        QVERIFY(test::spinUntil([&] { return visibleWindows(title.constData()).isEmpty(); }, kWait));

        // The pages are the collection again; the job waits for input.
        QVERIFY2(test::spinUntil(
                     [] {
                         const Json state = ask(Json{{"command", "snapshot"}});
                         return json::member(state, "document_active") == Json(true)
                                && json::member(state, "document_count") == Json(2);
                     },
                     kWait),
                 qPrintable(trayLog()));
        QString id;
        QVERIFY(test::spinUntil([&] { return !(id = waitingJob()).isEmpty(); }, kWait));

        // The page with the number, then the document key: one more request with all three.
        QVERIFY(test::xdotool({"key", "ctrl+alt+shift+c"}));
        const QRect third(600, 640, 180, 90);
        dragPage(third, 3);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(test::xdotool({"key", "ctrl+alt+shift+d"}));
        QVERIFY2(m_server->waitForRequests(3, kWait), qPrintable(trayLog()));
        const auto sent = m_server->requests(true);
        const QList<QImage> again = test::requestImages(sent[1].json());
        QCOMPARE(again.size(), 3);
        QVERIFY(test::samePixels(again[0], m_screen.copy(first)));
        QVERIFY(test::samePixels(again[1], m_screen.copy(second)));
        QVERIFY(test::samePixels(again[2], m_screen.copy(third)));

        // The same job ends completed.
        QVERIFY2(test::spinUntil(
                     [&] {
                         const Json text = ask(Json{{"command", "tasks"}, {"action", "list"}});
                         for (const Json& job : json::member(text, "jobs"))
                             if (job.value("id", std::string()) == id.toStdString())
                                 return job.value("status", std::string()) == "completed";
                         return false;
                     },
                     kWait),
                 qPrintable(QString::fromStdString(ask(Json{{"command", "tasks"}, {"action", "list"}}).dump())));
        QVERIFY(waitingJob().isEmpty());
    }
};

QTEST_MAIN(TestDocumentE2e)
#include "test_document_e2e.moc"
