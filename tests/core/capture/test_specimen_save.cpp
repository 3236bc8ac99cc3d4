// The verification pass and what follows it, with the real AI worker child of
// the built program against the loopback relay (which scripts the second
// pass's answer), review jobs and records in a real storage folder, and the
// recording desktop fakes for notifications.
#include "capture_flow_testing.h"
#include "core/capture/ai_pipeline.h"
#include "core/capture/eval_archive.h"
#include "core/capture/specimen_save.h"
#include "core/jobs/task_store.h"
#include "core/records/panel_contracts.h"
#include "core/records/review_store.h"
#include "platform/fake/fake_desktop.h"
#include "temp_home.h"
#include "test_server_process.h"
#include "utils/background_tasks.h"
#include "utils/settings.h"
#include "utils/storage_policy.h"

#include <QDir>
#include <QDirIterator>
#include <QtTest>

using namespace qo;
using namespace qo::capture;
namespace rv = qo::records::review;

namespace {

constexpr const char* kText = "객담 배양: Staph. aureus (MRSA)";

// A culture candidate for patient 01234567 with defaults that a case can change. The keys of
// `extra` are set last, so they replace a default or add a field. The merge is one level deep, so
// a nested value is replaced whole. The PCR case uses this to exchange kind, test and save_target
// and to add panel_coverages.
Json cultureArgs(const Json& extra = Json::object())
{
    Json args{{"regnum", "01234567"}, {"kind", "sputum"}, {"test", "culture"}, {"save_target", "culture"},
              {"culture_positive", true}, {"formatted_text", kText}};
    for (const auto& [key, value] : extra.items())
        args[key] = value;
    return args;
}

Json call(const char* name, const Json& args) { return Json{{"functionCall", {{"name", name}, {"args", args}}}}; }

// The number goes in as text because a lost leading zero is one of the cases, and the anchors
// belong to a complete approval: the "malformed approval" row leaves them out, sends a JSON number
// instead, and ends as invalid_approval.
Json approve(const char* regnum)
{
    return call("approve_specimen_candidate",
                {{"verified_regnum", regnum}, {"visible_anchors", Json::array({"등록번호", "Culture"})}});
}

// The relay script for a model request: a single candidate whose content holds the given parts,
// which must come as an array even when there is only one.
Json reply(const Json& parts)
{
    return Json{{"path", "/v1/ai/generate"},
                {"json", {{"data", {{"candidates", Json::array({Json{{"content", {{"parts", parts}}}}})}}}}}};
}

QImage picture(int seed) { return test::patternScreen(64 + seed, 48); }

// Searches the whole tree, hidden files included, so a stray file in a subfolder is found too. The
// iterator promises no order; sorting makes two listings comparable, which the retry case needs. A
// folder that does not exist gives an empty list, not an error.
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

// The home folder and the relay process live for the whole class, while each case and each data
// row gets a storage folder and a fake desktop of its own from init(). A typical case scripts the
// relay's answer first, then runs verify() or another entry point, then reads the outcome from the
// job file, the record files, the relay's log and the notices. Work that runs in the background
// has to be waited for before its results are read.
class TestSpecimenSave : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;
    std::unique_ptr<test::TestServerProcess> m_server;
    std::unique_ptr<platform::fake::FakeDesktop> m_desktop;
    QString m_storage;

    // Built from m_storage at the moment of the call and naming the same folder that init() writes
    // into the settings file, so code given these settings and code that loads the file agree on
    // where jobs and records go.
    Json settings() const
    {
        return Json{{"specimen_dir", toStd(m_storage)}, {"save_specimen", true}, {"show_notification", true}};
    }
    QStringList records() const
    {
        return filesBelow(m_storage + QStringLiteral("/01234567"), {QStringLiteral("*.json")});
    }
    QStringList jobFiles() const { return filesBelow(m_storage + QStringLiteral("/_history"), {QStringLiteral("*.qojob")}); }
    // Null unless exactly one job file exists. Cases that read a status or reason code after a run
    // therefore also notice a second job, instead of reading whichever file sorts first.
    Json onlyJob()
    {
        const QStringList files = jobFiles();
        if (files.size() != 1)
            return Json();
        return rv::read_job(files.first()).value_or(Json());
    }
    // Each notice becomes its title, '|' and its message, the form in which the tables below spell
    // the expected ones.
    QStringList notices() const
    {
        // Notices are shown from background tasks.
        background::wait_idle(15000);
        QStringList out;
        for (const auto& n : m_desktop->notifications->shown())
            out << n.title + u'|' + n.message;
        return out;
    }
    QList<test::RecordedRequest> generateRequests()
    {
        QList<test::RecordedRequest> out;
        for (const auto& r : m_server->requests(true))
            if (r.path == "/v1/ai/generate")
                out << r;
        return out;
    }
    // The verification run to its end on this thread.
    bool verify(const Json& candidateArgs, const QList<QImage>& images)
    {
        const records::SpecimenResult candidate = records::SpecimenResult::validate(candidateArgs);
        // An empty result does not prove that nothing was written: in gateAndPartialExclusion the
        // record is on disk and this still returns false, because the job is left for review. Look
        // at records() to learn whether a record exists.
        return start_background_specimen_save(images, Json{{"system", "s"}, {"user", "u"}}, settings::parse(settings()), candidate, true)
            .has_value();
    }

private Q_SLOTS:
    // The relay has to be up before its address can be put in the environment. The worker is a
    // child process and takes the token and the endpoint from there, so both are set before a case
    // launches one.
    void initTestCase()
    {
        m_home = std::make_unique<test::TempHome>();
        m_server = std::make_unique<test::TestServerProcess>();
        qputenv("QUILLORBIT_UPDATE_TOKEN", test::kRelayToken);
        qputenv("QUILLORBIT_RELAY_ENDPOINT", m_server->baseUrl().toUtf8());
        worker_launch().executable = test::quillorbitExe();
    }
    void cleanupTestCase()
    {
        worker_launch() = WorkerLaunch();
        qunsetenv("QUILLORBIT_UPDATE_TOKEN");
        qunsetenv("QUILLORBIT_RELAY_ENDPOINT");
        m_server.reset();
        m_home.reset();
    }
    void init()
    {
        m_server->reset();
        // The current time in milliseconds in the name keeps the jobs and records of an earlier
        // row out of this one; onlyJob() and the record counts depend on starting from nothing.
        m_storage = m_home->path(QStringLiteral("records-%1").arg(QDateTime::currentMSecsSinceEpoch()));
        QVERIFY(test::writeCaptureSettings(m_home->baseDir(), m_storage, "save_specimen: true\n"));
        // Only after the settings file has been rewritten: configuration still held from the row
        // before would name that row's folder.
        storage::clear_config_cache();
        settings::reset_last_good_config();
        m_desktop = std::make_unique<platform::fake::FakeDesktop>();
    }
    void cleanup()
    {
        // Background tasks show notices through the fake desktop, so they have to end before it is
        // destroyed.
        QVERIFY(background::wait_idle(30000));
        m_desktop.reset();
    }

    // The clipboard warning: the headline of the code, the first issue
    // detail that is not blank (else the detail) on one line, cut to 119
    // characters and "…" past 120, and the closing line.
    void clipboardWarningBodies_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<Json>("issues");
        QTest::addColumn<QString>("body");
        const QString tail = QStringLiteral("\n이미 붙여넣었다면 확인·수정하세요.");
        const QString long130 = QString(130, u'가');
        // The first issue is two blanks and is passed over; the second supplies the evidence, with
        // its line break, tab and double blank each becoming one blank. The detail of the whole
        // answer is not used because an issue had one.
        QTest::newRow("issue detail first, blanks collapsed")
            << "negation_mismatch" << "전체 사유"
            << Json::array({Json{{"detail", "  "}}, Json{{"detail", "MRSA\n  양성이\t음성으로"}}})
            << QStringLiteral("양성·음성 판정이 원본과 달라 저장하지 않았습니다.\nMRSA 양성이 음성으로") + tail;
        QTest::newRow("130 characters cut") << "no_result_table" << long130 << Json::array()
                                            << QStringLiteral("원본에서 결과를 확인하지 못해 저장하지 않았습니다.\n")
                                                   + QString(119, u'가') + QStringLiteral("…") + tail;
        QTest::newRow("120 characters kept") << "value_mismatch" << QString(120, u'나') << Json::array()
                                             << QStringLiteral("원본과 다른 값이 확인되어 저장하지 않았습니다.\n")
                                                    + QString(120, u'나') + tail;
        // A code without a headline of its own gets the general one. With a blank detail and no
        // issues the evidence line is dropped altogether, so the closing line follows the headline
        // directly.
        QTest::newRow("unknown code, no evidence") << "something_else" << "  " << Json::array()
                                                   << QStringLiteral("2차 검증에서 원본과 맞지 않는 부분이 있어 저장하지 않았습니다.")
                                                          + tail;
    }
    void clipboardWarningBodies()
    {
        QFETCH(QString, code);
        QFETCH(QString, detail);
        QFETCH(Json, issues);
        QFETCH(QString, body);
        const auto [title, text] = clipboard_warning_notice(code, detail, issues);
        QCOMPARE(title, QStringLiteral("⚠️ 복사된 결과 확인 필요"));
        QCOMPARE(text, body);
    }

    // Every kind of second-pass answer: only an approval with the same
    // registration number (and a passing gate) writes the record; every
    // other answer leaves the review job with its reason code and a notice,
    // the clipboard warning where the copied content itself was rejected.
    void verdictTable_data()
    {
        // The notice column is compared as a beginning, so a row may leave off text it does not
        // want to fix. It is empty for the saved rows, which must show no notice at all.
        QTest::addColumn<Json>("answer");
        QTest::addColumn<bool>("saved");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("reasonCode");
        QTest::addColumn<QString>("notice");

        const QString warning = QStringLiteral("⚠️ 복사된 결과 확인 필요|");
        QTest::newRow("approve, same number")
            << reply(Json::array({approve("01234567")})) << true
            << "saved" << "" << "";
        // The numbers are compared with the lost zero made up: 1234567 counts as 01234567, and the
        // record still goes under the eight-digit number.
        QTest::newRow("approve, leading zero dropped")
            << reply(Json::array({approve("1234567")})) << true
            << "saved" << "" << "";
        QTest::newRow("approve, another patient")
            << reply(Json::array({approve("01234568")})) << false
            << "review_required" << "registration_mismatch"
            << warning + "등록번호가 원본과 달라 저장하지 않았습니다.\n1차 후보와 이미지에서 재확인한 등록번호가 다릅니다.\n"
                         "이미 붙여넣었다면 확인·수정하세요.";
        QTest::newRow("no call") << reply(Json::array({Json{{"text", "확인했습니다."}}})) << false << "review_required"
                                 << "missing_verdict"
                                 << "검체 저장 검토 필요|2차 검증이 승인 또는 거절 판정을 반환하지 않았습니다.";
        // A function that serves to propose a candidate is not taken as a verdict, even with
        // complete arguments; its name is quoted in the notice.
        QTest::newRow("unknown verdict")
            << reply(Json::array({call("prepare_specimen_result", cultureArgs())})) << false << "review_required"
            << "unknown_verdict" << "검체 저장 검토 필요|알 수 없는 2차 검증 결과입니다: prepare_specimen_result";
        QTest::newRow("relay error")
            << Json{{"path", "/v1/ai/generate"}, {"status", 400}, {"json", {{"error", "invalid_request"}}}} << false
            << "review_required" << "verification_error" << "검체 저장 확인 실패|";
        // The number is a JSON number instead of text and the anchors are absent. Its digits are
        // those of the accepted 1234567 above, so it is the form of the evidence that fails here,
        // not the patient.
        QTest::newRow("malformed approval")
            << reply(Json::array({call("approve_specimen_candidate", {{"verified_regnum", 1234567}})})) << false
            << "review_required" << "invalid_approval" << "검체 저장 검토 필요|2차 승인 근거가 불완전합니다: ";
        // The detail of the issue is preferred to the outer detail, and its three blanks shrink to
        // one on the way into the notice.
        QTest::newRow("rejected value")
            << reply(Json::array({call("review_specimen_candidate",
                                       {{"reason_code", "value_mismatch"},
                                        {"detail", "MRSA 아님"},
                                        {"issues", Json::array({Json{{"field", "organisms"},
                                                                     {"issue_type", "value_mismatch"},
                                                                     {"detail", "원본은   MSSA"}}})}})}))
            << false << "review_required" << "value_mismatch"
            << warning + "원본과 다른 값이 확인되어 저장하지 않았습니다.\n원본은 MSSA\n이미 붙여넣었다면 확인·수정하세요.";
        // A missing number ends as not_saved instead of review_required, and without the clipboard
        // warning, since the copied content itself was not found wrong. The model's own detail
        // becomes the message.
        QTest::newRow("rejected: no number")
            << reply(Json::array({call("review_specimen_candidate",
                                       {{"reason_code", "registration_missing"}, {"detail", "번호 없음"}})}))
            << false << "not_saved" << "registration_missing" << "검체 저장 검토 필요|번호 없음";
        // The separate function for a missing number leads to the same status and code as the row
        // above, but to another title and a fixed sentence in place of the reason word not_found.
        QTest::newRow("missing registration")
            << reply(Json::array({call("report_missing_registration", {{"reason", "not_found"}})})) << false
            << "not_saved" << "registration_missing" << "등록번호 없어 저장 안 됨|원본 이미지에서 등록번호를 확인할 수 없습니다.";
        // The marker inside plain text is enough, with no function call. It is cut off and the
        // remaining words serve as the evidence line. Without the marker such an answer would
        // count as missing_verdict, as in the "no call" row.
        QTest::newRow("cut-off table")
            << reply(Json::array({Json{{"text", "[[INCOMPLETE_CAPTURE]] 표가 잘렸습니다"}}})) << false
            << "review_required" << "incomplete_capture"
            << warning + "캡처가 잘려 결과가 빠졌을 수 있어 저장하지 않았습니다.\n표가 잘렸습니다\n이미 붙여넣었다면 확인·수정하세요.";
    }
    void verdictTable()
    {
        QFETCH(Json, answer);
        QFETCH(bool, saved);
        QFETCH(QString, status);
        QFETCH(QString, reasonCode);
        QFETCH(QString, notice);
        m_server->script(answer);

        QCOMPARE(verify(cultureArgs(), {picture(1)}), saved);

        // One question per row, whatever the answer: neither an error nor an unusable verdict
        // makes the program ask again.
        QCOMPARE(generateRequests().size(), 1);
        const Json job = onlyJob();
        QCOMPARE(json::stringValue(job, "status"), status);
        QCOMPARE(json::stringValue(job, "reason_code"), reasonCode);
        QCOMPARE(records().size(), saved ? 1 : 0);
        QCOMPARE(filesBelow(m_storage, {QStringLiteral("*.tmp")}), QStringList());
        if (saved) {
            const QString stem = QStringLiteral("01234567_") + json::stringValue(job, "job_id");
            QCOMPARE(records().first(), m_storage + QStringLiteral("/01234567/") + stem + QStringLiteral(".json"));
            // saved_path names the patient's folder, not the record file, and in canonical form,
            // so the expected path is resolved the same way.
            QCOMPARE(json::stringValue(job, "saved_path"), QFileInfo(m_storage + QStringLiteral("/01234567")).canonicalFilePath());
            // The private image copies go once the record holds the images.
            QCOMPARE(job["image_paths"], Json::array());
            QVERIFY(!QFileInfo::exists(rv::review_image_dir(settings::parse(settings()), json::stringValue(job, "job_id"))));
            QCOMPARE(notices(), QStringList());
        } else {
            QCOMPARE(job["image_paths"].size(), size_t(1));
            const QStringList shown = notices();
            QCOMPARE(shown.size(), 1);
            QVERIFY2(shown.first().startsWith(notice), qPrintable(shown.first()));
        }
    }

    // The verification prompt carries the candidate's promoted review rules
    // byte for byte, after the verification gate and before the candidate.
    void verificationPromptCarriesReviewRules()
    {
        // rule_1 matches the candidate in scope, test and kind, and its comment is padded with
        // blanks that must be gone in the prompt. rule_2 belongs to the pft scope and also lacks
        // the active flag, so it must stay out.
        test::writeFile(QDir(rv::dashboard_dir(settings::parse(settings()))).filePath(QStringLiteral("review_feedback.qofeedback")),
                        R"({"schema_version": 1, "rules": [
                              {"rule_id": "rule_1", "active": true, "reason_code": "value_mismatch", "test": "culture",
                               "kind": "sputum", "scope": "culture", "comment": "  MRSA는 mecA 근거가 있어야 한다  "},
                              {"rule_id": "rule_2", "reason_code": "date_mismatch", "scope": "pft", "comment": "다른 범위"}]})");
        m_server->script(reply(Json::array({approve("01234567")})));
        QVERIFY(verify(cultureArgs(), {picture(1)}));
        const QString prompt = QString::fromStdString(json::dumps(generateRequests().first().json()["payload"]));
        // The expected text ends with an empty line and the opening brace of the candidate's JSON,
        // which pins the place of the rules as well as their wording: anything put between them
        // and the candidate breaks the match.
        const QString block = QStringLiteral(
            "[사용자가 명시적으로 승인한 재발 방지 규칙]\n"
            "아래 항목은 일반 판독/검증 규칙일 뿐 원본 이미지의 임상 근거가 아니다.\n"
            "개별 환자 사실을 복사하거나 원본과 충돌하는 내용을 적용하지 말고, 해당 범위에만 적용한다.\n"
            "각 규칙은 현재 출력 유형이 scope와 일치할 때만 적용하며 다른 CASE로 전파하지 않는다.\n"
            "'추정 가능', '문제없음'처럼 넓은 표현도 현재 CASE의 명시적 계산·정규화·고정 템플릿 범위에서만 적용하며 새로운 환자 "
            "사실을 만들지 않는다.\n"
            "PCR 처음·마지막 행과 날짜·검체·이미지 근거 검증 같은 코드 기반 안전 게이트는 코멘트로 해제하지 않는다.\n"
            "1. [scope=culture, reason_code=value_mismatch, test=culture, kind=sputum] MRSA는 mecA 근거가 있어야 한다\n\n{");
        const Json payload = generateRequests().first().json()["payload"];
        QString user;
        for (const Json& content : payload["contents"])
            for (const Json& part : content["parts"])
                if (part.contains("text"))
                    user += QString::fromStdString(part["text"].get<std::string>());
        QVERIFY2(user.contains(block), qPrintable(user.right(1500)));
        QVERIFY(!user.contains(QStringLiteral("다른 범위")));
        Q_UNUSED(prompt);
    }

    // The PCR gate holds even against an approval; excluded items save but
    // still ask for review with the saved path.
    void gateAndPartialExclusion()
    {
        const QString multiplex = QStringLiteral("respiratory_virus_qualitative");
        const records::PanelContract* contract = records::find_panel_contract(multiplex);
        Json rows = Json::array();
        // Takes the contract's rows from the first up to and including Influenza B; the + 1 keeps
        // that row itself. The rows after it are then missing from the candidate, which is what
        // the gate has to notice.
        for (const QString& row : contract->rows().mid(0, contract->rows().indexOf(QStringLiteral("Influenza B")) + 1))
            rows.push_back(Json{{"section", "VIRUS"}, {"analyte", toStd(row)}, {"status", "not_detected"},
                                {"result_text", "Not Detected"}, {"source_image_index", 1}});
        const Json pcr = cultureArgs({{"kind", "nasal_swab"},
                                      {"test", "respiratory_pcr_panel"},
                                      {"save_target", "respiratory_pcr_panel"},
                                      {"culture_positive", false},
                                      {"panel_coverages", Json::array({Json{{"panel_type", toStd(multiplex)},
                                                                           {"metadata_visible", {"accession_date", "specimen"}},
                                                                           {"analyte_results", rows},
                                                                           {"result_image_indices", {1}}}})}});
        // The second pass approves with the right number, so the refusal below can come only from
        // the gate.
        m_server->script(reply(Json::array({approve("01234567")})));
        QVERIFY(!verify(pcr, {picture(1)}));
        QCOMPARE(json::stringValue(onlyJob(), "reason_code"), QStringLiteral("panel_incomplete"));
        QCOMPARE(json::stringValue(onlyJob(), "reason"), QStringLiteral("행 누락: Mycoplasma pneumo"));
        QCOMPARE(records(), QStringList());
        QVERIFY(notices().value(0).startsWith(QStringLiteral("⚠️ 복사된 결과 확인 필요|PCR 패널 일부를 확인하지 못해")));

        // Both halves share one storage folder. The first job has to go, or onlyJob() would find
        // two files and return null.
        QFile::remove(jobFiles().first());
        m_server->script(reply(Json::array({approve("01234567")})));
        // The result is false although the record is written: an excluded item leaves the job open
        // for review. The record count of 1 and the saved path below show that the save itself
        // took place.
        QVERIFY(!verify(cultureArgs({{"excluded_no_accession", {"AFB smear"}}}), {picture(1)}));
        const Json job = onlyJob();
        QCOMPARE(json::stringValue(job, "reason_code"), QStringLiteral("partial_exclusion"));
        QCOMPARE(json::stringValue(job, "reason"),
                 QStringLiteral("일부 항목은 접수일·검사일·보고일을 모두 확인할 수 없어 제외되었습니다: AFB smear"));
        QVERIFY(!json::stringValue(job, "saved_path").isEmpty());
        QCOMPARE(records().size(), 1);
    }

    // A storage folder that cannot take the record (the patient folder is a
    // file) is an io_error with nothing half-written; one that vanished
    // stops the save before any job or request.
    void brokenStorage()
    {
        // A file with the name of the patient's folder makes it impossible to create that folder,
        // while the job files beside it can still be written.
        test::writeFile(m_storage + QStringLiteral("/01234567"), "not a folder");
        m_server->script(reply(Json::array({approve("01234567")})));
        QVERIFY(!verify(cultureArgs(), {picture(1)}));
        QCOMPARE(json::stringValue(onlyJob(), "reason_code"), QStringLiteral("io_error"));
        QVERIFY(notices().value(0).startsWith(QStringLiteral("검체 저장 실패|파일 저장 오류: ")));
        QCOMPARE(filesBelow(m_storage, {QStringLiteral("*.tmp"), QStringLiteral("*.json")}), QStringList());

        QVERIFY(QDir(m_storage).removeRecursively());
        storage::clear_config_cache();
        QVERIFY(!verify(cultureArgs(), {picture(1)}));
        // Still the one request from the first half: the second run sent nothing. The missing
        // storage folder is not created again either.
        QCOMPARE(generateRequests().size(), 1);
        QVERIFY(!QFileInfo::exists(m_storage));
    }

    // A review job that cannot be written stops the save before any
    // request: the work job fails with save_tracking_failed and the user is told.
    void trackingFailureStopsTheSave()
    {
        // A review job needs a folder of this name, so with a file there none can be created. Only
        // that part of the storage is blocked: the work job itself is still stored, and the error
        // is recorded in it.
        test::writeFile(m_storage + QStringLiteral("/_history/quillorbit_dashboard"), "not a folder");
        const QString id = jobs::store().create({picture(1)}, settings::parse(settings()), Json::object());
        {
            jobs::JobContextScope scope(jobs::JobContext{id, false, false});
            QVERIFY(!verify(cultureArgs(), {picture(1)}));
        }
        QCOMPARE(generateRequests().size(), 0);
        QCOMPARE(json::stringValue(*jobs::store().get(id), "error_code"), QStringLiteral("save_tracking_failed"));
        QCOMPARE(json::stringValue(*jobs::store().get(id), "status"), QStringLiteral("failed"));
        QCOMPARE(notices(), QStringList{QStringLiteral(
                                "저장 추적 시작 실패|저장 검증 기록을 만들지 못했습니다. 이번 결과는 자동 저장하지 않습니다.")});
        QCOMPARE(records(), QStringList());
    }

    // Inside a work job: the review job links both ways, and a review_job
    // path in task.json that is not a job file of this store is never
    // followed: a new job is made and the named file stays untouched.
    void workJobLinkRefusesForeignPaths()
    {
        const QString decoy = m_home->path(QStringLiteral("decoy.qojob"));
        test::writeFile(decoy, "{\"status\": \"verifying\"}");
        const QString id = jobs::store().create({picture(1)}, settings::parse(settings()), Json::object());
        jobs::store().update(id, {.review_job = decoy});
        m_server->script(reply(Json::array({approve("01234567")})));
        {
            jobs::JobContextScope scope(jobs::JobContext{id, false, false});
            QVERIFY(verify(cultureArgs(), {picture(1)}));
        }
        QCOMPARE(test::readFile(decoy), QByteArray("{\"status\": \"verifying\"}"));
        const Json job = onlyJob();
        QCOMPARE(json::stringValue(job, "task_id"), id);
        QCOMPARE(json::stringValue(*jobs::store().get(id), "review_job"), json::stringValue(job, "_job_path"));
        QCOMPARE(json::stringValue(*jobs::store().get(id), "status"), QStringLiteral("completed"));
        // Durable originals of the work job serve as the job's images: nothing copied.
        QCOMPARE(job["image_paths"].size(), size_t(1));
        QVERIFY(QString::fromStdString(job["image_paths"][0].get<std::string>())
                    .endsWith(QStringLiteral("/work_records/") + id + QStringLiteral("/capture_p1.png")));
        QVERIFY(!QFileInfo::exists(rv::review_image_dir(settings::parse(settings()), json::stringValue(job, "job_id"))));
    }

    // A retried work job reuses its review job and record stem: no second
    // job, the record's files untouched.
    void retriedWorkJobReusesItsReviewJob()
    {
        const QString id = jobs::store().create({picture(1)}, settings::parse(settings()), Json::object());
        m_server->script(reply(Json::array({approve("01234567")})));
        {
            jobs::JobContextScope scope(jobs::JobContext{id, false, false});
            QVERIFY(verify(cultureArgs(), {picture(1)}));
        }
        const QStringList recordFiles = filesBelow(m_storage + QStringLiteral("/01234567"), {QStringLiteral("*")});
        QMap<QString, QDateTime> before;
        for (const QString& path : recordFiles)
            before.insert(path, QFileInfo(path).lastModified());
        jobs::store().update(id, {.status = "retrying"});
        m_server->script(reply(Json::array({approve("01234567")})));
        QTest::qWait(20); // time passes so a rewrite would show in the file times
        {
            // The second member is true here, unlike in the first run's context: this run is the
            // retry.
            jobs::JobContextScope scope(jobs::JobContext{id, true, false});
            QVERIFY(verify(cultureArgs(), {picture(1)}));
        }
        QCOMPARE(jobFiles().size(), 1);
        // The count stays at 1: reusing the job from a retried work job adds no attempt, whereas
        // the direct retry_review_job() in the next case ends at 2.
        QCOMPARE(json::intValue(onlyJob(), "attempt_count"), 1);
        QCOMPARE(filesBelow(m_storage + QStringLiteral("/01234567"), {QStringLiteral("*")}), recordFiles);
        for (const QString& path : recordFiles)
            QCOMPARE(QFileInfo(path).lastModified(), before.value(path));
        QCOMPARE(json::stringValue(*jobs::store().get(id), "status"), QStringLiteral("completed"));
    }

    // A stored job whose image paths were tampered with: only its own
    // capture_p<N>.png files count, so nothing is opened or sent.
    void retryRefusesTamperedImages()
    {
        // An answer without a verdict leaves a job that can be retried, with its image still on
        // disk.
        m_server->script(reply(Json::array({Json{{"text", "판정 없음"}}})));
        QVERIFY(!verify(cultureArgs(), {picture(1)}));
        const QString path = jobFiles().first();
        const QString outside = m_home->path(QStringLiteral("capture_p1.png"));
        QVERIFY(picture(2).save(outside, "PNG"));
        // The second trap lies inside the job's own image folder under a proper name, but is a
        // link to the outside file. A check of folder and name that did not look at links would
        // let it through.
        const QString linked = rv::review_image_dir(settings::parse(settings()), rv::job_id_of(path)) + QStringLiteral("/capture_p2.png");
        QVERIFY(QFile::link(outside, linked));
        rv::update_job(path, {{"image_paths", Json::array({toStd(outside), toStd(linked), "../capture_p1.png"})}});
        // Empties the request log, so the zero below speaks of the retry alone and not of the
        // verification before it.
        m_server->reset();
        QVERIFY(!retry_review_job(*rv::read_job(path)));
        QVERIFY(background::wait_idle(30000));
        QCOMPARE(generateRequests().size(), 0);

        // Its own image again: the re-verification runs and saves.
        rv::update_job(path, {{"image_paths", Json::array({toStd(rv::review_image_dir(settings::parse(settings()), rv::job_id_of(path))
                                                                 + QStringLiteral("/capture_p1.png"))})}});
        m_server->script(reply(Json::array({approve("01234567")})));
        // A true result says that the retry has started; its outcome is in the job file once the
        // background work is done.
        QVERIFY(retry_review_job(*rv::read_job(path)));
        QVERIFY(background::wait_idle(60000));
        QCOMPARE(json::stringValue(*rv::read_job(path), "status"), QStringLiteral("saved"));
        // The verification that made the job was the first attempt and this one the second; the
        // refused retry in between did not count.
        QCOMPARE(json::intValue(*rv::read_job(path), "attempt_count"), 2);
        QCOMPARE(records().size(), 1);
    }

    // The patient link of a custom Auto: a registration read, then a
    // registration-only verification; the delivered answer is stored as it
    // is, and a no-save reason becomes an issue job tagged with the Auto.
    void customAutoPatientLink_data()
    {
        QTest::addColumn<Json>("answers");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("reasonCode");
        // The number comes with seven digits. The saved text is looked for below 01234567, so the
        // missing zero has to be made up.
        const Json registration =
            reply(Json::array({call("prepare_specimen_result", {{"regnum", "1234567"}})}));
        // The script is a list in order of use: the first answer serves the registration read, the
        // second the verification.
        QTest::newRow("linked") << Json::array({registration,
                                                reply(Json::array({call("approve_specimen_candidate",
                                                                        {{"verified_regnum", "1234567"},
                                                                         {"visible_anchors", {"등록번호 1234567"}}})}))})
                                << "saved" << "";
        QTest::newRow("another patient on verification")
            << Json::array({registration, reply(Json::array({call("approve_specimen_candidate",
                                                                  {{"verified_regnum", "7654321"},
                                                                   {"visible_anchors", {"등록번호 7654321"}}})}))})
            << "review_required" << "registration_mismatch";
        // One answer is enough: without a number there is nothing to verify, and the request count
        // in customAutoPatientLink confirms that no second question follows.
        QTest::newRow("no number")
            << Json::array({reply(Json::array({call("report_missing_registration", {{"reason", "not_found"}})}))})
            << "not_saved" << "registration_missing";
    }
    void customAutoPatientLink()
    {
        QFETCH(Json, answers);
        QFETCH(QString, status);
        QFETCH(QString, reasonCode);
        m_server->script(answers);
        const Json entry = {{"system", "내 Auto 시스템"}, {"user", "내 Auto"}, {"_auto_storage", "patient-storage-v1"},
                            {"_prompt_identity", {{"mode", "auto_custom_abc"}}}};
        const QString delivered = QStringLiteral("외래 경과 요약 (자유 형식)");
        QVERIFY(start_basic_auto_save({picture(3)}, entry, settings::parse(settings()), delivered));
        QVERIFY(background::wait_idle(60000));

        QCOMPARE(generateRequests().size(), int(answers.size()));
        const Json job = onlyJob();
        QCOMPARE(json::stringValue(job, "status"), status);
        QCOMPARE(json::stringValue(job, "reason_code"), reasonCode);
        QCOMPARE(json::stringValue(job["source_auto"], "key"), QStringLiteral("auto_custom_abc"));
        // The delivered text is kept in the job whatever the outcome, so it can still be found
        // there after a refused link.
        QCOMPARE(json::stringValue(job, "clipboard_text"), delivered);
        const QStringList texts = filesBelow(m_storage + QStringLiteral("/01234567"), {QStringLiteral("*.txt")});
        QCOMPARE(texts.size(), status == QLatin1String("saved") ? 1 : 0);
        if (!texts.isEmpty())
            QCOMPARE(QString::fromUtf8(test::readFile(texts.first())), delivered);
    }

    // The evaluation archive: only outside a work job and only when switched on.
    void evaluationArchive_data()
    {
        QTest::addColumn<Json>("switches");
        QTest::addColumn<bool>("inWorkJob");
        QTest::addColumn<bool>("written");
        QTest::newRow("save_artifacts alone") << Json{{"save_artifacts", true}} << false << true;
        // save_artifacts turns the archive on by itself, but an explicit save_eval_archive decides
        // when both are present.
        QTest::newRow("save_eval_archive off wins")
            << Json{{"save_artifacts", true}, {"save_eval_archive", false}} << false << false;
        QTest::newRow("inside a work job") << Json{{"save_eval_archive", true}} << true << false;
        // A relative folder is resolved against the home's base folder, not against the working
        // directory.
        QTest::newRow("relative folder") << Json{{"save_eval_archive", true}, {"eval_archive_dir", "ea"}} << false << true;
    }
    void evaluationArchive()
    {
        QFETCH(Json, switches);
        QFETCH(bool, inWorkJob);
        QFETCH(bool, written);
        Json config = settings();
        for (const auto& [key, value] : switches.items())
            config[key] = value;
        const QString root = eval_archive_dir(settings::parse(config));
        if (switches.contains("eval_archive_dir"))
            QCOMPARE(root, QDir(m_home->baseDir()).filePath(QStringLiteral("ea")));
        else
            QCOMPARE(root, QDir(qEnvironmentVariable("LOCALAPPDATA")).filePath(QStringLiteral("Quillorbit-EvalArchive")));
        // The default archive folder lies outside m_storage and is shared by the rows. A record
        // left by the first row would make the second find 1 folder where it expects 0.
        QDir(root).removeRecursively();
        const Json result = {{"status", "ok"}, {"text", "답"}, {"diagnostics", {{"specimen_stage", "save"}}},
                             {"function_call", {{"name", "approve_specimen_candidate"}}},
                             {"function_calls", Json::array({Json{{"name", "approve_specimen_candidate"}}})}};
        {
            // Optional, so that the scope can be opened conditionally and still last until the end
            // of the block, over the call being tested. Left empty, the call runs outside a work
            // job.
            std::optional<jobs::JobContextScope> scope;
            if (inWorkJob)
                scope.emplace(jobs::JobContext{QStringLiteral("0123456789abcdef0123456789abcdef"), false, false});
            save_debug_artifacts({picture(1), picture(2)}, Json{{"system", "시스템"}}, QStringLiteral("답"), result,
                                     settings::parse(config));
        }
        const QStringList folders = QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        QCOMPARE(folders.size(), written ? 1 : 0);
        if (!written)
            return;
        const QDir record(QDir(root).filePath(folders.first()));
        QVERIFY(QRegularExpression(QStringLiteral("^EA-\\d{8}_\\d{6}-\\d{9}-[0-9a-f]{6}$")).match(folders.first()).hasMatch());
        QCOMPARE(filesBelow(record.path(), {QStringLiteral("*")}).size(), 6);
        QCOMPARE(test::readFile(record.filePath(QStringLiteral("output.txt"))), QByteArray("답"));
        QCOMPARE(test::readFile(record.filePath(QStringLiteral("prompt.yaml"))), QByteArray("system: 시스템\n"));
        const Json manifest = json::parse(test::readFile(record.filePath(QStringLiteral("manifest.json"))));
        QStringList keys;
        // The keys are joined in the order they stand in the file, so the order is fixed too: a
        // new field or a moved one has to be entered here.
        for (const auto& [key, value] : manifest.items())
            keys << QString::fromStdString(key);
        QCOMPARE(keys.join(u','), QStringLiteral("schema_version,record_id,archive_purpose,contains_sensitive_medical_data,"
                                                 "external_api_replay_requires_confirmation,captured_at,app_version,model,"
                                                 "specimen_stage,prompt_mode,prompt_sha256,prompt_identity,image_count,status,"
                                                 "error,request_id,error_code,response_delayed,selected_function_call,"
                                                 "function_calls,files"));
        QCOMPARE(manifest["record_id"], Json(toStd(folders.first())));
        QCOMPARE(manifest["image_count"], Json(2));
        QCOMPARE(manifest["selected_function_call"], Json("approve_specimen_candidate"));
        QCOMPARE(manifest["files"]["images"], Json::array({"input/p1.png", "input/p2.png"}));
    }
};

QTEST_MAIN(TestSpecimenSave)
#include "test_specimen_save.moc"
