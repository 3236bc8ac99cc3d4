// The patient-record save in the running tray on a real X server: a capture
// through the real overlay and worker children whose first answer carries a
// save candidate, the second pass scripted on the loopback relay. Approved,
// the record files land in <storage>/<regnum>/; a different registration
// number leaves a review job and the clipboard warning; without a storage
// folder nothing on disk holds the answer.
#include "capture_flow_testing.h"
#include "core/inbox/command_inbox.h"
#include "desktop_harness.h"
#include "overlay_driver.h"
#include "temp_home.h"
#include "test_server_process.h"
#include "tray_e2e_harness.h"
#include "utils/state_file.h"

#include <QDir>
#include <QDirIterator>
#include <QScopeGuard>
#include <QtTest>

using namespace qo;
using namespace qo::test::e2e;

namespace {

// The clipboard gets this text with a newline added, the record's .txt and .json get it without,
// so the checks below differ by that newline.
constexpr const char* kFormatted = "객담 배양 (e2e): Staph. aureus MRSA 양성";

// Wraps the parts as the content of a single candidate. The parts must already be a JSON array,
// because they go in unchanged.
Json reply(const Json& parts)
{
    return Json{{"path", "/v1/ai/generate"},
                {"json", {{"data", {{"candidates", Json::array({Json{{"content", {{"parts", parts}}}}})}}}}}};
}

// The number has seven digits here, while folder, file names and record carry eight: 7654321 is
// expected back as 07654321.
Json firstPass()
{
    return reply(Json::array({Json{{"functionCall",
                                    {{"name", "prepare_specimen_result"},
                                     {"args", {{"regnum", "7654321"}, {"kind", "sputum"}, {"test", "culture"},
                                               {"save_target", "culture"}, {"culture_positive", true},
                                               {"formatted_text", kFormatted}}}}}}}));
}

// The number goes in as given. "7654321" agrees with the first pass; "07654322" still differs
// after padding, in its last digit.
Json approval(const char* regnum)
{
    return reply(Json::array(
        {Json{{"functionCall", {{"name", "approve_specimen_candidate"}, {"args", {{"verified_regnum", regnum}, {"visible_anchors", Json::array({"등록번호", "Culture"})}}}}}}}));
}

// Sorted, because directory order is not fixed and callers compare whole lists. Hidden files count
// too, and a folder that does not exist yet gives an empty list, so this can be polled before the
// first save.
QStringList filesBelow(const QString& root, const QStringList& filters)
{
    QStringList found;
    QDirIterator it(root, filters, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        found << it.next();
    found.sort();
    return found;
}

} // namespace

// The cases share one tray, one storage folder and one notification list, and Qt Test runs them in
// the order declared. What the first case saves is still there in the second, which therefore
// compares against lists taken before its capture. Each case scripts the server first, then
// captures, then waits for the result.
class TestSpecimenE2e : public QObject, protected test::e2e::TrayFixture {
    Q_OBJECT

    QString m_storage;
    // Kept so that a saved picture can be compared with the same rectangle cut from the screen the
    // tray was given.
    QImage m_screen;

    QString patientFolder() const { return m_storage + QStringLiteral("/07654321"); }
    // Lists jobs in whatever state they are: a saved capture leaves one just as a refused one
    // does.
    QStringList reviewJobs() const
    {
        return filesBelow(m_storage + QStringLiteral("/_history/quillorbit_dashboard/jobs"), {QStringLiteral("*.qojob")});
    }

    // A failed check in here returns only from this helper; the calling case goes on and meets the
    // failure again at its own waits.
    void captureArea(const QRect& area)
    {
        inbox::queue_streamdeck_command(QStringLiteral("capture"), inbox());
        QVERIFY2(test::spinUntil([] { return !overlayWindows().isEmpty(); }, kWait), qPrintable(trayLog()));
        // The drag ends at left plus width, top plus height, one pixel past QRect's bottomRight():
        // 401,233 with 217x141 ends at 618,374, not 617,373.
        QVERIFY(test::drag(area.topLeft(), area.topLeft() + QPoint(area.width(), area.height())));
    }

    // Pass as after the number of notices recorded before the capture, so that an older one with
    // the same summary is not taken for the new one. body is written only on a match.
    bool noticeShown(const QString& summary, int after, QString* body = nullptr)
    {
        return test::spinUntil(
            [&] {
                const auto calls = m_notifications->calls();
                for (qsizetype i = after; i < calls.size(); ++i)
                    if (calls[i].summary == summary) {
                        if (body)
                            *body = calls[i].body;
                        return true;
                    }
                return false;
            },
            kWait);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(setUpDesktop());
        QVERIFY(writeCaptureHome("save_specimen: true\n"));
        // canonicalFilePath() gives an empty string for a path that does not exist, so the folder
        // has to be there by now.
        m_storage = QFileInfo(storageFolder()).canonicalFilePath();
        m_screen = test::patternImage(displaySize());
        const QString screenPath = writeScreen(m_screen);
        QVERIFY(!screenPath.isEmpty());
        QVERIFY(startTray(captureEnvironment(screenPath)));
        // The cases start captures through the command inbox, so none may run before it is ready.
        QVERIFY(waitForInbox());
    }

    void cleanupTestCase()
    {
        tearDownDesktop();
    }

    // Runs before each case, so the request counts of 2 and 1 checked below cover that case alone.
    void init() { m_server->reset(); }

    // Approved by the second pass: the clipboard has the first answer at
    // once, and the record files appear with exactly the capture, the text
    // and the candidate; the review job says saved.
    void approvedCaptureIsSaved()
    {
        m_server->script(Json::array({firstPass(), approval("7654321")}));
        const QRect area(401, 233, 217, 141);
        captureArea(area);

        const QString expected = QString::fromUtf8(kFormatted) + u'\n';
        QVERIFY2(test::spinUntil([&] { return clipboardText() == expected; }, kWait), qPrintable(clipboardText()));
        // Only the .json is waited for, and the folder is listed right after. The .png and .txt
        // must therefore be in place by the time the .json appears.
        QVERIFY2(test::spinUntil([&] { return !filesBelow(patientFolder(), {QStringLiteral("*.json")}).isEmpty(); },
                                 kWait),
                 qPrintable(trayLog()));

        const auto sent = m_server->requests(true);
        QCOMPARE(sent.size(), 2);
        // The second request is the verification of the first answer's candidate.
        QVERIFY(sent[1].body.contains("You are a strict medical source-and-contract verifier"));
        QVERIFY(sent[1].body.contains("approve_specimen_candidate"));

        const QStringList jobsFound = reviewJobs();
        // Exactly one job holds because this is the first case to capture into the fresh storage
        // folder.
        QCOMPARE(jobsFound.size(), 1);
        const QString jobId = QFileInfo(jobsFound.first()).completeBaseName();
        const QString stem = QStringLiteral("07654321_") + jobId;
        // entryList() sorts by name, hence json, png, txt. Hidden files are listed so that a
        // leftover temporary file would fail the comparison.
        QCOMPARE(QDir(patientFolder()).entryList(QDir::Files | QDir::Hidden),
                 (QStringList{stem + ".json", stem + ".png", stem + ".txt"}));
        QCOMPARE(test::readFile(patientFolder() + u'/' + stem + ".txt"), QByteArray(kFormatted));
        QVERIFY(test::samePixels(QImage(patientFolder() + u'/' + stem + ".png", "PNG"), m_screen.copy(area)));
        const Json record = json::parse(test::readFile(patientFolder() + u'/' + stem + ".json"));
        QStringList keys;
        for (const auto& [key, value] : record.items())
            keys << QString::fromStdString(key);
        // The joined string checks the order of the keys as well as their names; a field added to
        // the record or moved has to be changed here too.
        QCOMPARE(keys.join(u','), QStringLiteral("regnum,kind,test,save_target,culture_positive,date,date_source,"
                                                 "formatted_text,organisms,resistance_genes,culture_phenotypes,"
                                                 "panel_coverages,excluded_no_accession,captured_at,images,batch_id,"
                                                 "source,processed,review_job_id"));
        QCOMPARE(record["regnum"], Json("07654321"));
        QCOMPARE(record["formatted_text"], Json(kFormatted));
        QCOMPARE(record["images"], Json::array({toStd(stem + ".png")}));
        QCOMPARE(record["review_job_id"], Json(toStd(jobId)));
        QCOMPARE(record["source"], Json("quillorbit"));
        // Polled, since the job may be marked saved only after the record appears; an unreadable
        // job file just means another try.
        QVERIFY2(test::spinUntil([&] {
            const auto job = json::readObjectFile(jobsFound.first());
            return job && json::stringValue(*job, "status") == QLatin1String("saved");
        }, kWait), qPrintable(QString::fromUtf8(test::readFile(jobsFound.first()))));
        QCOMPARE(test::halfWrittenFiles(m_storage), QStringList());
    }

    // Another patient's number in the second pass: no record, a review job
    // with the reason, and the warning that the copied text needs checking.
    void mismatchLeavesAReviewJob()
    {
        const QStringList recordsBefore = filesBelow(m_storage + QStringLiteral("/07654321"), {QStringLiteral("*")});
        const QStringList jobsBefore = reviewJobs();
        const int notices = int(m_notifications->calls().size());
        m_server->script(Json::array({firstPass(), approval("07654322")}));
        captureArea(QRect(800, 500, 160, 120));

        QString body;
        QVERIFY2(noticeShown(QStringLiteral("⚠️ 복사된 결과 확인 필요"), notices, &body), qPrintable(trayLog()));
        QCOMPARE(body, QStringLiteral("등록번호가 원본과 달라 저장하지 않았습니다.\n"
                                      "1차 후보와 이미지에서 재확인한 등록번호가 다릅니다.\n"
                                      "이미 붙여넣었다면 확인·수정하세요."));
        QCOMPARE(clipboardText(), QString::fromUtf8(kFormatted) + u'\n');
        // The first case's job is still in the folder, so the earlier paths are taken out and only
        // this capture's job remains.
        QStringList added = reviewJobs();
        for (const QString& path : jobsBefore)
            added.removeAll(path);
        QCOMPARE(added.size(), 1);
        const Json job = *json::readObjectFile(added.first());
        // Read once, without polling: the job must have its final state before the warning is
        // shown.
        QCOMPARE(job["status"], Json("review_required"));
        QCOMPARE(job["reason_code"], Json("registration_mismatch"));
        QCOMPARE(job["reason"], Json("등록번호 불일치로 저장하지 않았습니다. 1차 07654321 / 2차 확인 07654322"));
        // Compares the paths of all files in the patient's folder, so an extra picture or text
        // without a record would fail as well.
        QCOMPARE(filesBelow(m_storage + QStringLiteral("/07654321"), {QStringLiteral("*")}), recordsBefore);
        // The review job keeps the capture for the dashboard.
        QCOMPARE(job["image_paths"].size(), size_t(1));
        QVERIFY(QFileInfo::exists(QString::fromStdString(job["image_paths"][0].get<std::string>())));
    }

    // Without a storage folder the answer only reaches the clipboard: no
    // file anywhere below the home holds it, and no second pass runs.
    void storageOffWritesNothing()
    {
        const QString config = QDir(m_home->baseDir()).filePath(QStringLiteral("config.yaml"));
        const QByteArray withStorage = test::readFile(config);
        // save_specimen stays on, so the missing storage folder is the only setting that keeps the
        // answer off the disk. The tray is not restarted and has to pick the change up from the
        // file.
        test::writeFile(config, "show_notification: true\nsave_specimen: true\n");
        // Puts the settings back on every way out, including the early return of a failed QVERIFY.
        const auto restore = qScopeGuard([&] { test::writeFile(config, withStorage); });
        const char* answer = "객담 배양 (저장 꺼짐 e2e): 음성";
        m_server->script(reply(Json::array({Json{{"text", answer}}})));
        captureArea(QRect(300, 600, 190, 110));

        const QString expected = QString::fromUtf8(answer) + u'\n';
        QVERIFY2(test::spinUntil([&] { return clipboardText() == expected; }, kWait), qPrintable(clipboardText()));
        QVERIFY(test::spinUntil([&] { return trayLog().count(QStringLiteral("Content omitted")) > 0; }, kWait));
        QTest::qWait(3000); // deliberate: a second request, if one were sent, would arrive within this
        QCOMPARE(m_server->requests(false).size(), 1);
        const QByteArray needle = QByteArray(answer);
        QDirIterator it(m_home->root(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            // Links are passed over because they can lead outside the home, and files above 64 MiB
            // because each file is read whole into memory.
            if (QFileInfo(path).isSymLink() || QFileInfo(path).size() > 64 * 1024 * 1024)
                continue;
            QVERIFY2(!test::readFile(path).contains(needle), qPrintable(path));
        }
    }
};

QTEST_MAIN(TestSpecimenE2e)
#include "test_specimen_e2e.moc"
