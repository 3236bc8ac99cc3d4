// Patient record files in a real storage folder: the layout and the JSON
// byte for byte, one write per review job, the custom-Auto file check, the
// storage folder's refusals, and a writer killed half-way (a real child
// process, SIGKILL) that must never leave a JSON file that counts as a
// finished record.
#include "base/durable_file.h"
#include "core/records/record_files.h"
#include "core/records/specimen_gate.h"
#include "core/records/panel_contracts.h"
#include "send_signal.h"
#include "temp_home.h"
#include "utils/storage_policy.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <QtTest>

#include <signal.h>

using namespace qo;
using namespace qo::records;

namespace {

constexpr const char* kText = "객담 배양: Staph. aureus (MRSA)\n보고일 2025-02-03";

Json candidateArgs()
{
    return Json{{"regnum", "1234567"}, {"kind", "sputum"}, {"test", "culture"}, {"save_target", "culture"},
                {"culture_positive", true}, {"formatted_text", kText}};
}

QImage picture(int width, int height, int seed)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgb((x * 7 + seed) & 0xff, (y * 5 + seed) & 0xff, (x + y) & 0xff));
    return image;
}

void writeConfig(const QString& baseDir, const QString& storage)
{
    test::writeFile(QDir(baseDir).filePath(QStringLiteral("config.yaml")),
                    "specimen_dir: \"" + storage.toUtf8() + "\"\n");
    storage::clear_config_cache();
}

// The record JSON exactly as it must be on disk, with the write's own time.
QByteArray expectedJson(const QString& capturedAt, const QStringList& images, const QString& batchId,
                        const QString& jobId)
{
    QByteArray out =
        "{\n"
        "  \"regnum\": \"01234567\",\n"
        "  \"kind\": \"sputum\",\n"
        "  \"test\": \"culture\",\n"
        "  \"save_target\": \"culture\",\n"
        "  \"culture_positive\": true,\n"
        "  \"date\": null,\n"
        "  \"date_source\": null,\n"
        "  \"formatted_text\": \"객담 배양: Staph. aureus (MRSA)\\n보고일 2025-02-03\",\n"
        "  \"organisms\": [],\n"
        "  \"resistance_genes\": [],\n"
        "  \"culture_phenotypes\": [],\n"
        "  \"panel_coverages\": [],\n"
        "  \"excluded_no_accession\": [],\n"
        "  \"captured_at\": \"" + capturedAt.toUtf8() + "\",\n"
        "  \"images\": [\n";
    for (qsizetype i = 0; i < images.size(); ++i)
        out += "    \"" + images.at(i).toUtf8() + (i + 1 < images.size() ? "\",\n" : "\"\n");
    out += "  ],\n"
           "  \"batch_id\": " + (batchId.isEmpty() ? QByteArray("null") : "\"" + batchId.toUtf8() + "\"") + ",\n"
           "  \"source\": \"quillorbit\",\n"
           "  \"processed\": false,\n"
           "  \"review_job_id\": " + (jobId.isEmpty() ? QByteArray("null") : "\"" + jobId.toUtf8() + "\"") + "\n"
           "}";
    return out;
}

QMap<QString, QDateTime> mtimes(const QString& root)
{
    QMap<QString, QDateTime> out;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        out.insert(path, QFileInfo(path).lastModified());
    }
    return out;
}

// Record files with their final names (no temporaries).
int finishedFiles(const QString& root)
{
    QDirIterator it(root, {QStringLiteral("capture_p*.png"), QStringLiteral("result.txt"), QStringLiteral("result.json")},
                    QDir::Files, QDirIterator::Subdirectories);
    int count = 0;
    while (it.hasNext()) {
        it.next();
        ++count;
    }
    return count;
}

// One coverage of a contract's rows (all of them, or the first `rows`), on image 1.
Json coverageOf(const QString& contractKey, const QString& panelType, int rows = -1, const Json& indices = Json::array({1}))
{
    const PanelContract* contract = find_panel_contract(contractKey);
    Json results = Json::array();
    Json sections = Json::array();
    int taken = 0;
    for (const PanelSection& section : contract->sections) {
        sections.push_back(toStd(section.label));
        for (const QString& row : section.rows) {
            if (rows >= 0 && taken >= rows)
                break;
            results.push_back(Json{{"section", toStd(section.label)}, {"analyte", toStd(row)},
                                   {"status", "not_detected"}, {"result_text", "Not Detected"},
                                   {"source_image_index", 1}});
            ++taken;
        }
    }
    return Json{{"panel_type", toStd(panelType)},
                {"metadata_visible", Json::array({"accession_date", "specimen"})},
                {"observed_sections", sections},
                {"analyte_results", results},
                {"result_image_indices", indices}};
}

Json pcrCandidate(const QString& test, const Json& coverages)
{
    Json args = candidateArgs();
    args["kind"] = "nasal_swab";
    args["test"] = toStd(test);
    args["save_target"] = toStd(test);
    args["culture_positive"] = false;
    args["panel_coverages"] = coverages;
    return args;
}

// The child side of the crash test: saves big records for one review job
// over and over until it is killed.
int crashChild()
{
    const QList<QImage> images = {picture(1600, 1200, 3), picture(1600, 1200, 9)};
    const SpecimenResult candidate = SpecimenResult::validate(candidateArgs());
    const Json settings = {{"specimen_dir", qEnvironmentVariable("QO_RECORD_CHILD_STORAGE").toStdString()}};
    for (int i = 0;; ++i)
        save_specimen_capture(candidate, images, settings::parse(settings), QStringLiteral("20250203_141502_%1").arg(i, 8, 10, QLatin1Char('0')));
}

} // namespace

class TestRecordFiles : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;
    QString m_storage;
    settings::Settings m_settings;

private Q_SLOTS:
    void init()
    {
        m_home = std::make_unique<test::TempHome>();
        m_storage = m_home->path(QStringLiteral("records"));
        QVERIFY(QDir().mkpath(m_storage));
        writeConfig(m_home->baseDir(), m_storage);
        m_settings = settings::parse(Json{{"specimen_dir", toStd(m_storage)}});
    }
    void cleanup()
    {
        m_home.reset();
        storage::clear_config_cache();
    }

    // One image: three files in the patient folder; several: a folder of
    // their own. The JSON carries the candidate in its order, then the
    // provenance fields, byte for byte.
    void writesTheLayout_data()
    {
        QTest::addColumn<int>("imageCount");
        QTest::addColumn<QString>("jobId");
        QTest::newRow("one image, review job") << 1 << "20250203_141502_9f3a1c2b";
        QTest::newRow("two images, review job") << 2 << "20250203_141502_9f3a1c2b";
        QTest::newRow("one image, no review job") << 1 << "";
    }
    void writesTheLayout()
    {
        QFETCH(int, imageCount);
        QFETCH(QString, jobId);
        QList<QImage> images;
        for (int i = 0; i < imageCount; ++i)
            images << picture(40 + i, 30, i);
        const SpecimenResult candidate = SpecimenResult::validate(candidateArgs());
        const QString folder = save_specimen_capture(candidate, images, m_settings, jobId);

        const QString patient = QDir(QFileInfo(m_storage).canonicalFilePath()).filePath(QStringLiteral("01234567"));
        QString stem;
        if (!jobId.isEmpty()) {
            stem = QStringLiteral("01234567_") + jobId;
        } else {
            const QStringList txt = QDir(patient).entryList({QStringLiteral("*.txt")});
            QCOMPARE(txt.size(), 1);
            stem = QFileInfo(txt.first()).completeBaseName();
            QVERIFY2(QRegularExpression(QStringLiteral("^01234567_\\d{8}_\\d{6}_[0-9a-f]{6}$")).match(stem).hasMatch(),
                     qPrintable(stem));
        }
        QStringList imageNames;
        QString text, jsonFile;
        if (imageCount == 1) {
            QCOMPARE(folder, patient);
            imageNames << stem + QStringLiteral(".png");
            text = stem + QStringLiteral(".txt");
            jsonFile = stem + QStringLiteral(".json");
            QCOMPARE(QDir(patient).entryList(QDir::Files | QDir::Hidden),
                     (QStringList{jsonFile, imageNames.first(), text}));
        } else {
            QCOMPARE(folder, QDir(patient).filePath(stem));
            imageNames << QStringLiteral("capture_p1.png") << QStringLiteral("capture_p2.png");
            text = QStringLiteral("result.txt");
            jsonFile = QStringLiteral("result.json");
            QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden),
                     (QStringList{"capture_p1.png", "capture_p2.png", "result.json", "result.txt"}));
        }
        QCOMPARE(test::readFile(QDir(folder).filePath(text)), QByteArray(kText));
        for (int i = 0; i < imageCount; ++i) {
            QImage stored(QDir(folder).filePath(imageNames.at(i)), "PNG");
            QCOMPARE(stored.convertToFormat(QImage::Format_RGB32), images.at(i).convertToFormat(QImage::Format_RGB32));
        }
        const QByteArray stored = test::readFile(QDir(folder).filePath(jsonFile));
        const QString capturedAt = QString::fromStdString(json::parse(stored)["captured_at"].get<std::string>());
        QVERIFY(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d$")).match(capturedAt).hasMatch());
        QCOMPARE(QString::fromUtf8(stored),
                 QString::fromUtf8(expectedJson(capturedAt, imageNames, imageCount > 1 ? stem : QString(), jobId)));
        // Patient content is owner-only.
        QCOMPARE(QFileInfo(QDir(folder).filePath(jsonFile)).permissions() & 0x0077, QFileDevice::Permissions());
    }

    // A second save for the same review job writes nothing.
    void savesOncePerReviewJob()
    {
        const SpecimenResult candidate = SpecimenResult::validate(candidateArgs());
        const QList<QImage> images = {picture(30, 20, 1), picture(30, 20, 2)};
        save_specimen_capture(candidate, images, m_settings, QStringLiteral("20250203_141502_9f3a1c2b"));
        const auto before = mtimes(m_storage);
        QThread::msleep(20); // time passes so a rewrite would show in the file times
        save_specimen_capture(candidate, {picture(30, 20, 7), picture(30, 20, 8)}, m_settings,
                              QStringLiteral("20250203_141502_9f3a1c2b"));
        QCOMPARE(mtimes(m_storage), before);
    }

    // With the file check a stored record that still matches stays; one whose
    // image differs is written again.
    void verifiedRecordKeptOrRewritten()
    {
        const SpecimenResult candidate = SpecimenResult::validate(candidateArgs());
        const QString jobId = QStringLiteral("20250203_141502_00000001");
        const QString folder = save_specimen_capture(candidate, {picture(30, 20, 1)}, m_settings, jobId, true);
        const QString json = QDir(folder).filePath(QStringLiteral("01234567_") + jobId + QStringLiteral(".json"));
        const auto before = mtimes(m_storage);
        QThread::msleep(20); // time passes so a rewrite would show in the file times
        save_specimen_capture(candidate, {picture(30, 20, 1)}, m_settings, jobId, true);
        QCOMPARE(mtimes(m_storage), before);

        QThread::msleep(1100); // past the one-second resolution of the saved times
        save_specimen_capture(candidate, {picture(30, 20, 5)}, m_settings, jobId, true);
        QVERIFY(QFileInfo(json).lastModified() > before.value(json));
        QImage stored(QDir(folder).filePath(QStringLiteral("01234567_") + jobId + QStringLiteral(".png")), "PNG");
        QCOMPARE(stored.convertToFormat(QImage::Format_RGB32), picture(30, 20, 5));
    }

    // A record larger than its own check reads back is refused before any
    // file of it is written, in words that say why.
    void recordTooLargeToReadBackIsRefused()
    {
        Json args = candidateArgs();
        args["formatted_text"] = std::string(17 * 1024 * 1024, 'x');
        const SpecimenResult candidate = SpecimenResult::validate(args);
        try {
            save_specimen_capture(candidate, {picture(10, 10, 1)}, m_settings, QStringLiteral("20250203_141502_00000009"),
                                  true);
            QFAIL("saved");
        } catch (const durable::WriteError& e) {
            QVERIFY2(e.message().startsWith(QStringLiteral("저장 기록이 너무 큽니다 (")), qPrintable(e.message()));
            QCOMPARE(e.errnoValue(), EFBIG);
        }
        QCOMPARE(QDir(m_storage).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    }

    // An unusable storage folder or storage not allowed: nothing written, the user's message.
    void refusesUnusableStorage_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<bool>("configured");
        QTest::addColumn<QString>("message");
        const QString unusable = QString::fromUtf8(STORAGE_ROOT_UNUSABLE);
        QTest::newRow("empty") << "" << true << unusable;
        QTest::newRow("relative") << "records" << true << unusable;
        QTest::newRow("vanished") << "/nonexistent/records" << true << unusable;
        QTest::newRow("storage not allowed") << "records" << false << storage::storage_required_message();
    }
    void refusesUnusableStorage()
    {
        QFETCH(QString, folder);
        QFETCH(bool, configured);
        QFETCH(QString, message);
        if (!configured) {
            QFile::remove(QDir(m_home->baseDir()).filePath(QStringLiteral("config.yaml")));
            storage::clear_config_cache();
        }
        const QString given = folder == QLatin1String("records") && !configured ? m_storage : folder;
        const SpecimenResult candidate = SpecimenResult::validate(candidateArgs());
        try {
            save_specimen_capture(candidate, {picture(10, 10, 1)}, settings::parse(Json{{"specimen_dir", toStd(given)}}),
                                  QStringLiteral("x1"));
            QFAIL("saved");
        } catch (const Error& e) {
            QCOMPARE(e.message(), message);
        }
        QCOMPARE(QDir(m_storage).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    }

    // A writer killed at any moment leaves no finished-looking JSON: every
    // *.json present is complete, and the next save of that job completes it.
    void killedWriterLeavesNoFalseRecord()
    {
        int unfinishedSeen = 0;
        for (int round = 0; round < 4; ++round) {
            QProcess child;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("QO_RECORD_CHILD_STORAGE"), m_storage);
            child.setProcessEnvironment(env);
            child.start(QCoreApplication::applicationFilePath(), QStringList());
            QVERIFY(child.waitForStarted(10000));
            // Kill it inside a record: once the first image of record N+1 is
            // written, while the second (a slow PNG) is being encoded.
            QElapsedTimer timer;
            timer.start();
            while (finishedFiles(m_storage) < 1 + round * 4 && timer.elapsed() < 60000)
                QThread::msleep(1); // a tight poll: the kill must land while one PNG is encoded
            test::sendSignal(child.processId(), SIGKILL);
            QVERIFY(child.waitForFinished(10000));

            const QString patient = QDir(m_storage).filePath(QStringLiteral("01234567"));
            const QStringList folders = QDir(patient).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
            QVERIFY(!folders.isEmpty());
            bool unfinished = false;
            for (const QString& name : folders) {
                const QString json = QDir(patient).filePath(name + QStringLiteral("/result.json"));
                if (!QFileInfo::exists(json)) {
                    unfinished = true;
                    // The next save for that job finishes the record.
                    const QString jobId = name.mid(9);
                    save_specimen_capture(SpecimenResult::validate(candidateArgs()),
                                          {picture(1600, 1200, 3), picture(1600, 1200, 9)}, m_settings, jobId);
                    QVERIFY(QFileInfo::exists(json));
                }
                const Json record = json::parse(test::readFile(json));
                QCOMPARE(record["review_job_id"], Json(toStd(name.mid(9))));
                QCOMPARE(record["images"].size(), size_t(2));
                QCOMPARE(test::readFile(QDir(patient).filePath(name + QStringLiteral("/result.txt"))), QByteArray(kText));
            }
            unfinishedSeen += unfinished ? 1 : 0;
            QDir(patient).removeRecursively();
        }
        QVERIFY2(unfinishedSeen > 0, "no kill landed inside a record");
    }

    // The PCR gate: a table cut before its last row, image numbers out of
    // range, no coverage at all; a non-PCR candidate needs none.
    void pcrGate_data()
    {
        QTest::addColumn<Json>("args");
        QTest::addColumn<int>("imageCount");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("detail");
        const QString multiplex = QStringLiteral("respiratory_virus_qualitative");
        // The 24-virus rows up to and including "Influenza B".
        const PanelContract* contract = find_panel_contract(multiplex);
        const int untilInfluenzaB = int(contract->rows().indexOf(QStringLiteral("Influenza B"))) + 1;
        QTest::newRow("24-virus table stops at Influenza B")
            << pcrCandidate("respiratory_pcr_panel", Json::array({coverageOf(multiplex, multiplex, untilInfluenzaB)}))
            << 1 << "panel_incomplete" << "행 누락: Mycoplasma pneumo";
        QTest::newRow("rows cite image 3 of two")
            << pcrCandidate("respiratory_pcr_panel",
                            Json::array({coverageOf(multiplex, multiplex, -1, Json::array({1, 3}))}))
            << 2 << "panel_incomplete" << "결과표 이미지 번호 누락/범위 오류";
        QTest::newRow("no coverage") << pcrCandidate("respiratory_pcr_panel", Json::array()) << 1
                                     << "panel_coverage_missing"
                                     << "PCR 결과표 처음·마지막 행 확인 근거가 없어 저장하지 않았습니다.";
        QTest::newRow("complete 24-virus table")
            << pcrCandidate("respiratory_pcr_panel", Json::array({coverageOf(multiplex, multiplex)})) << 1 << ""
            << "";
        QTest::newRow("culture needs no coverage") << candidateArgs() << 1 << "" << "";
    }
    void pcrGate()
    {
        QFETCH(Json, args);
        QFETCH(int, imageCount);
        QFETCH(QString, reason);
        QFETCH(QString, detail);
        const Json failure = panel_coverage_failure(SpecimenResult::validate(args), imageCount);
        QCOMPARE(json::stringValue(failure, "reason"), reason);
        QCOMPARE(json::stringValue(failure, "detail"), detail);
    }

    // Exactly the 19 rows of the separate virus PCR filed as the 24-virus
    // panel become that PCR; a truncated 19-row table stays as it was.
    void separateVirusPcrUpgrade()
    {
        const QString separate = QStringLiteral("respiratory_virus_pcr");
        const QString multiplex = QStringLiteral("respiratory_virus_qualitative");
        const SpecimenResult whole = normalize_separate_virus_pcr_candidate(SpecimenResult::validate(
            pcrCandidate("respiratory_pcr_panel", Json::array({coverageOf(separate, multiplex)}))));
        QCOMPARE(enumName(whole.test()), separate);
        QCOMPARE(enumName(whole.save_target()), separate);
        QCOMPARE(enumName(whole.kind()), QStringLiteral("nasal_swab"));
        QCOMPARE(enumName(whole.panel_coverages().first().panel_type), separate);
        QVERIFY(panel_coverage_failure(whole, 1).is_null());

        const Json cut = pcrCandidate("respiratory_pcr_panel", Json::array({coverageOf(separate, multiplex, 18)}));
        const SpecimenResult kept = normalize_separate_virus_pcr_candidate(SpecimenResult::validate(cut));
        QCOMPARE(kept.toJson(), SpecimenResult::validate(cut).toJson());
        QVERIFY(!panel_coverage_failure(kept, 1).is_null());
    }
};

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsSet("QO_RECORD_CHILD_STORAGE")) {
        QCoreApplication app(argc, argv);
        storage::ContentScope allowed;
        return crashChild();
    }
    QCoreApplication app(argc, argv);
    TestRecordFiles test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_record_files.moc"
