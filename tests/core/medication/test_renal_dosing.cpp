// The dose reference's files as the viewer reads them: load failures and their
// messages, the change signature, the drug list, the renal table, the sources
// of a page, the page's view model and the copy texts. The files are the
// test-only fixture (invented content) copied into a temporary base folder.
#include "core/medication/dose_view.h"
#include "core/medication/renal_dosing.h"
#include "temp_home.h"
#include "utils/paths.h"
#include "utils/yaml.h"

#include <QDir>
#include <QFile>
#include <QtTest>

using namespace qo;
using namespace qo::medication;

namespace {

// The build supplies the folder as a string literal through a macro; the tests read from it and
// write their copies elsewhere.
const QString kFixture = QStringLiteral(QO_RENAL_FIXTURE);

QByteArray fixtureBytes(const QString& relative) { return test::readFile(QDir(kFixture).filePath(relative)); }

Json yamlTree(const char* text) { return yaml::load(QByteArray(text)); }

} // namespace

// Each test gets a fresh temporary home, copies the fixture into its clinical_rules folder and may
// then damage it. The loader finds its files through the cached base folder, so init() and
// cleanup() both have to drop that cache.
class TestRenalDosing : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;

    // An empty name gives the folder itself, which installFixture() uses to clear it.
    QString rules(const QString& name) const
    {
        return QDir(m_home->baseDir()).filePath(QStringLiteral("clinical_rules/") + name);
    }
    // Lays down the two required files, and the bundle file on request. In the fixture the bundle
    // lies outside clinical_rules, so copying that folder alone would not bring it along.
    void installFixture(bool withBundle)
    {
        // Starts from an empty folder. Without this, a bundle or a damaged file from an earlier
        // call in the same test would survive and installFixture(false) would not mean "no
        // bundle".
        QDir(rules(QString())).removeRecursively();
        test::writeFile(rules(QStringLiteral("renal_dosing.yaml")),
                        fixtureBytes(QStringLiteral("clinical_rules/renal_dosing.yaml")));
        test::writeFile(rules(QStringLiteral("antibiotic_mixing.yaml")),
                        fixtureBytes(QStringLiteral("clinical_rules/antibiotic_mixing.yaml")));
        if (withBundle)
            test::writeFile(rules(QStringLiteral("crab_treatment.yaml")), fixtureBytes(QStringLiteral("crab_treatment.yaml")));
    }
    Json loaded(bool withBundle)
    {
        installFixture(withBundle);
        return load_renal_dosing();
    }

private Q_SLOTS:
    // The cache is reset after the new home exists; otherwise the loader could go on using the
    // folder of the previous test.
    void init()
    {
        m_home = std::make_unique<test::TempHome>();
        paths::reset_base_dir_cache();
    }
    // The home is gone at this point, so a cached path to it must not outlive it.
    void cleanup()
    {
        m_home.reset();
        paths::reset_base_dir_cache();
    }

    void loadFailures_data()
    {
        // Besides a plain file name, two forms are special: "*" removes both required files, and a
        // trailing slash puts a folder where the file belongs.
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("content"); // empty: the file is removed
        QTest::addColumn<QString>("message");
        // %1: the folder the deployer puts the files into.
        const QString missing = QStringLiteral("용량표 파일이 없습니다: %2\n배포 담당자가 renal_dosing.yaml과 "
                                               "antibiotic_mixing.yaml(CRAB 병합 요법에는 crab_treatment.yaml도)을 "
                                               "아래 폴더에 넣으면 항생제 용량표를 열 수 있습니다.\n%1");
        // Both placeholders are filled in one pass, so the "%1" given for the first one stays in
        // the text as it is. The real folder is known only once init() has made the home, and
        // loadFailures() fills it in then.
        QTest::newRow("renal file missing") << "renal_dosing.yaml" << QByteArray() << missing.arg("%1", "renal_dosing.yaml");
        QTest::newRow("mixing file missing")
            << "antibiotic_mixing.yaml" << QByteArray() << missing.arg("%1", "antibiotic_mixing.yaml");
        // Both names stand in one message: the loader gathers the absent files before it complains
        // instead of stopping at the first.
        QTest::newRow("both missing") << "*" << QByteArray()
                                      << missing.arg("%1", "renal_dosing.yaml, antibiotic_mixing.yaml");
        QTest::newRow("renal file unreadable") << "renal_dosing.yaml/" << QByteArray() << "일반 파일이 아니어서 읽지 않았습니다";
        // The YAML is valid and the key is there, but the drugs have to be a mapping from key to
        // entry.
        QTest::newRow("renal drugs a list") << "renal_dosing.yaml" << QByteArray("drugs: [a, b]\n")
                                            << "renal_dosing.yaml의 drugs 항목이 올바르지 않습니다.";
        // A damaged file is named with its line and whom to ask.
        const QString ask = QStringLiteral("배포 담당자에게 알려 이 파일을 고치거나 배포된 원본으로 되돌려 달라고 하세요. 파일: ");
        // The quote opens on the second line and the text ends before it is closed, hence the line
        // number 2. The message ends in "파일: " because the path after it differs from run to run;
        // the comparison looks for this part only.
        QTest::newRow("renal half written") << "renal_dosing.yaml" << QByteArray("drugs:\n  a: {display_name: \"x\n")
                                            << QStringLiteral("renal_dosing.yaml 파일의 2번째 줄을 읽을 수 없습니다: "
                                                              "따옴표가 닫히지 않았습니다. ") + ask;
        // A quote left open is told where it opened, not at the next quote below.
        QTest::newRow("renal quote left open")
            << "renal_dosing.yaml"
            << fixtureBytes(QStringLiteral("clinical_rules/renal_dosing.yaml"))
                   .replace("base_regimen: \"1 unit q8h (fake)\"", "base_regimen: \"1 unit q8h (fake)")
            << QStringLiteral("renal_dosing.yaml 파일의 10번째 줄을 읽을 수 없습니다: 따옴표가 닫히지 않았습니다. ") + ask;
        // A list at the top has no drugs entry to look up, so it gets the same message as drugs of
        // the wrong kind.
        QTest::newRow("renal not a mapping") << "renal_dosing.yaml" << QByteArray("- just\n- a list\n")
                                             << "renal_dosing.yaml의 drugs 항목이 올바르지 않습니다.";
        QTest::newRow("mixing without drugs") << "antibiotic_mixing.yaml" << QByteArray("version: 2\n")
                                              << "antibiotic_mixing.yaml의 drugs 항목이 올바르지 않습니다.";
        // Starts in the middle of the sentence: the words before it are left open, and the match
        // is made on this fragment.
        const QString aliasRefused =
            QStringLiteral("을 읽을 수 없습니다: 앵커(&)와 별칭(*)이 지나치게 많이 펼쳐지는 내용이어서 읽지 않았습니다. ") + ask;
        // A megabyte of text aliased over and over: refused as a damaged file is.
        QByteArray aliased = "reviewed_at: &long \"" + QByteArray(1024 * 1024, 'r') + "\"\ndrugs:\n";
        // Twenty aliases of one mebibyte each would expand to about 20 MiB, from a file of little
        // more than one.
        for (int i = 0; i < 20; ++i)
            aliased += "  d" + QByteArray::number(i) + ": {display_name: *long}\n";
        QTest::newRow("renal text aliased") << "renal_dosing.yaml" << aliased << aliasRefused;
        // No alias: each of the nested anchors keeps its own copy of the text.
        QByteArray anchored = "version: 2\ndrugs: {d: {display_name: ", close;
        // Opens twenty nested lists and collects as many closing brackets, so the text is balanced
        // and the refusal is due to its size, not to its syntax.
        for (int i = 0; i < 20; ++i) {
            anchored += "&n" + QByteArray::number(i) + " [";
            close += ']';
        }
        QTest::newRow("renal text under nested anchors")
            << "renal_dosing.yaml" << anchored + '"' + QByteArray(1024 * 1024, 'r') + '"' + close + "}}\n"
            << aliasRefused;
        const QByteArray crab = fixtureBytes(QStringLiteral("crab_treatment.yaml"));
        // Works on a copy, so each row starts from the intact bundle. A search text that is not in
        // the fixture changes nothing; the file then loads and the row fails with "loaded".
        auto edited = [&](const char* from, const char* to) { return QByteArray(crab).replace(from, to); };
        QTest::newRow("crab version") << "crab_treatment.yaml" << edited("schema_version: 1", "schema_version: 2")
                                      << "CRAB 참고표 형식이 올바르지 않습니다.";
        QTest::newRow("crab not a mapping") << "crab_treatment.yaml" << QByteArray("[1, 2]\n")
                                            << "CRAB 참고표 형식이 올바르지 않습니다.";
        // Cuts the file off just before the inhalation component, which leaves two where three are
        // required.
        QTest::newRow("crab two components")
            << "crab_treatment.yaml" << crab.left(crab.indexOf("  - route: inhalation"))
            << "CRAB 참고표의 구성 약제 3개를 확인하세요.";
        // After both replacements the first route reads TMP and the second IV. The number of
        // components is still right, so it is the check of the routes that has to object.
        QTest::newRow("crab routes swapped")
            << "crab_treatment.yaml" << edited("route: IV", "route: TMP").replace("route: PO", "route: IV")
            << "CRAB 참고표의 IV / PO / 흡입 경로를 확인하세요.";
        // An empty value counts as missing, just like the absent key in the next row.
        QTest::newRow("crab name empty") << "crab_treatment.yaml" << edited("name: \"CRAB TEST 번들\"", "name: \"\"")
                                         << "CRAB 참고표 필수 항목 누락: name";
        QTest::newRow("crab summary missing") << "crab_treatment.yaml" << edited("summary:\n", "other:\n")
                                              << "CRAB 참고표 필수 항목 누락: summary";
        QTest::newRow("crab notes empty") << "crab_treatment.yaml" << edited("notes: [\"PO 메모\"]", "notes: []")
                                          << "CRAB 용량·조건·출처 누락";
        // A dose row needs exactly three cells; this one loses its condition.
        QTest::newRow("crab row of two") << "crab_treatment.yaml" << edited("[\"모두\", \"2 unit\", \"qd\"]", "[\"모두\", \"2 unit\"]")
                                         << "CRAB 용량표 행 형식 오류";
        // The row has its three cells, but one is blank. That gives the same message as a row that
        // is too short.
        QTest::newRow("crab empty cell") << "crab_treatment.yaml" << edited("\"3 unit\"", "\"\"")
                                         << "CRAB 용량표 행 형식 오류";
        // The component points to a source key that the bundle does not define, so the page could
        // not show where the dose comes from.
        QTest::newRow("crab unknown source") << "crab_treatment.yaml" << edited("references: [ref_b]", "references: [ref_x]")
                                             << "CRAB 출처 연결 오류";
    }
    void loadFailures()
    {
        QFETCH(QString, file);
        QFETCH(QByteArray, content);
        QFETCH(QString, message);
        // Begins with the full, valid set, so the one change made below is the only reason for the
        // failure.
        installFixture(true);
        if (file == u"*") {
            QVERIFY(QFile::remove(rules(QStringLiteral("renal_dosing.yaml"))));
            QVERIFY(QFile::remove(rules(QStringLiteral("antibiotic_mixing.yaml"))));
        } else if (file.endsWith(u'/')) {
            // A folder where the file belongs: it exists but cannot be read as one.
            file.chop(1);
            QVERIFY(QFile::remove(rules(file)));
            QVERIFY(QDir().mkpath(rules(file)));
        } else if (content.isEmpty()) {
            QVERIFY(QFile::remove(rules(file)));
        } else {
            test::writeFile(rules(file), content);
        }
        // Fills in the folder left open in the table. This also works for "*", since only the
        // parent folder of the path is used. The check avoids Qt's warning about an argument
        // without a placeholder.
        if (message.contains(u"%1"))
            message = message.arg(QFileInfo(rules(file)).absolutePath());
        try {
            load_renal_dosing();
            QFAIL("loaded");
        } catch (const RenalDoseError& error) {
            // The loader's own complaints are compared whole. Errors of other types are searched
            // for a fragment only, which is why some rows hold just part of a message.
            QCOMPARE(error.message(), message);
        } catch (const Error& error) {
            // Unreadable files and YAML syntax carry the reader's own text.
            QVERIFY2(error.message().contains(message), qPrintable(error.message()));
            QVERIFY(!error.message().isEmpty());
        }
    }

    void loadedData()
    {
        const Json data = loaded(false);
        // The absent bundle is stored as null under its key and is no error; the two other files
        // are required.
        QVERIFY(data["_crab"].is_null());
        QCOMPARE(data["_mixing"]["version"], Json("test"));
        QVERIFY(load_renal_dosing()["_crab"].is_null());
        installFixture(true);
        // The bundle appears on the next load with no reset in between, so the loader reads the
        // files again and does not hold on to its first result.
        QCOMPARE(load_renal_dosing()["_crab"]["name"], Json("CRAB TEST 번들"));
    }

    void signature()
    {
        installFixture(false);
        const SourceSignature before = dosing_source_signature();
        // Slot 2 belongs to the optional bundle. An absent file is the pair of zeros, so its later
        // arrival changes the signature, as the comparison below shows.
        QCOMPARE(before[2], (std::pair<qint64, qint64>{0, 0}));
        // The second number of a pair is the file size in bytes.
        QCOMPARE(before[0].second, QFileInfo(rules(QStringLiteral("renal_dosing.yaml"))).size());
        test::writeFile(rules(QStringLiteral("crab_treatment.yaml")), fixtureBytes(QStringLiteral("crab_treatment.yaml")));
        const SourceSignature after = dosing_source_signature();
        QVERIFY(after != before);
        QVERIFY(after[2].second > 0);
        QVERIFY(QFile::remove(rules(QStringLiteral("antibiotic_mixing.yaml"))));
        // An absent required file is not turned into zeros: the call throws, and a caller that
        // compares signatures has to expect that.
        QVERIFY_THROWS_EXCEPTION(OsError, dosing_source_signature());
    }

    void choices()
    {
        const Json data = loaded(true);
        // The order ignores case: by plain character codes "Twin" and "Zeta" would stand before
        // "alpha". A status is added in square brackets, and a drug without a display name is
        // shown by its key.
        const QList<DrugChoice> expected{
            {QStringLiteral("alpha TEST"), QStringLiteral("alpha_test")},
            {QStringLiteral("no_profile_test [비가용]"), QStringLiteral("no_profile_test")},
            // One label, two drugs: each entry names its own.
            {QStringLiteral("Twin TEST (twin_one)"), QStringLiteral("twin_one")},
            {QStringLiteral("Twin TEST (twin_two)"), QStringLiteral("twin_two")},
            {QStringLiteral("Zeta TEST [도입 예정]"), QStringLiteral("zeta_test")},
        };
        QCOMPARE(drug_choices(data), expected);
        // The bundle stays last although its name sorts first.
        QCOMPARE(viewer_choices(data), (expected + QList<DrugChoice>{{QStringLiteral("CRAB TEST 번들"), CRAB_KEY}}));
        QCOMPARE(available_profiles(data, QStringLiteral("zeta_test")),
                 (QStringList{QStringLiteral("hap_vap"), QStringLiteral("urinary_tract")}));
        // A drug with no profile still has its place in the list above, so whoever uses the list
        // has to cope with an empty set of sites.
        QVERIFY(available_profiles(data, QStringLiteral("no_profile_test")).isEmpty());
    }

    void renalRows_data()
    {
        // A renal row is one text, "criterion: dose". The maximum column is worked out from up to
        // three other fields of the profile, and the rows below fix which of them wins.
        QTest::addColumn<QByteArray>("profile");
        QTest::addColumn<QStringList>("rows"); // criterion|dose|maximum
        QTest::addColumn<QStringList>("notes");
        // Without a max_regimen there is no maximum to adjust, so the column shows a dash instead
        // of repeating the dose.
        QTest::newRow("no maximum anywhere")
            << QByteArray("renal_rows: [\"A: 1\", \"B: 2\"]") << QStringList{"A|1|—", "B|2|—"} << QStringList{};
        // B has its own entry and shows "2 max". A has none and falls back to its normal dose 1,
        // because the profile does have a maximum regimen.
        QTest::newRow("row's own dose under a max regimen")
            << QByteArray("max_regimen: M\nrenal_rows: [\"A: 1\", \"B: 2\"]\nmax_renal_rows: {B: \"2 max\"}")
            << QStringList{"A|1|1", "B|2|2 max"} << QStringList{};
        // A profile-wide default comes before the fallback to the row's dose: A shows D and not 1.
        QTest::newRow("default before own dose")
            << QByteArray("max_regimen: M\nmax_renal_default: D\nrenal_rows: [\"A: 1\"]") << QStringList{"A|1|D"}
            << QStringList{};
        // "A: 1: later" splits once, into A and "1: later". "memo" has no colon and "B:" has
        // nothing behind it, so both become notes, the latter without its colon. They come ahead
        // of n1 and n2 from renal_notes.
        QTest::newRow("first colon only, notes after rows")
            << QByteArray("renal_rows: [\"A: 1: later\", \"memo\", \"B:\", \"C: 3\"]\nrenal_notes: [n1, n2]")
            << QStringList{"A|1: later|—", "C|3|—"} << QStringList{"memo", "B", "n1", "n2"};
        // A single text is accepted in place of a list and becomes one note; it is not taken apart
        // into characters.
        QTest::newRow("single note text, no rows") << QByteArray("renal_notes: only") << QStringList{}
                                                   << QStringList{"only"};
    }
    void renalRows()
    {
        QFETCH(QByteArray, profile);
        QFETCH(QStringList, rows);
        QFETCH(QStringList, notes);
        const RenalDisplay display = renal_display_rows(yaml::load(profile));
        QStringList got;
        for (const RenalRow& row : display.rows)
            got << row.criterion + u'|' + row.dose + u'|' + row.maximum;
        QCOMPARE(got, rows);
        QCOMPARE(display.notes, notes);
    }

    void referenceKinds_data()
    {
        // The kind is guessed from words in the title, so a title with words of two kinds needs a
        // fixed order: "FDA consensus" counts as a society guideline, and "원내 지침서" as an in-house
        // source although it contains 지침. A title without a known word, or an empty one, gets the
        // last label.
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("kind");
        QTest::newRow("guideline") << "IDSA Guidance 2024" << "전문학회 지침";
        QTest::newRow("consensus before fda") << "FDA consensus" << "전문학회 지침";
        QTest::newRow("label") << "DailyMed label" << "공식 허가자료";
        QTest::newRow("ward sheet") << "MICU sheet" << "원내 참고자료";
        QTest::newRow("korean local") << "원내 지침서" << "원내 참고자료";
        QTest::newRow("other") << "Review article" << "검토 근거";
        QTest::newRow("empty") << "" << "검토 근거";
    }
    void referenceKinds()
    {
        QFETCH(QString, title);
        QFETCH(QString, kind);
        QCOMPARE(reference_kind(Json{{"title", title.toStdString()}}), kind);
    }

    void pageReferences()
    {
        const Json data = loaded(true);
        // Web addresses only (no file: or javascript:), each address once with its first title.
        const QList<PageReference> drug = page_references(data, QStringLiteral("zeta_test"), QStringLiteral("hap_vap"));
        QCOMPARE(drug.size(), 2);
        // The display text is the kind in brackets, two spaces and the title.
        QCOMPARE(drug[0].display, QStringLiteral("[전문학회 지침]  Fake IDSA Guideline (test-only)"));
        QCOMPARE(drug[1].url, QStringLiteral("https://example.org/fake-mix"));
        QCOMPARE(drug[1].kind, QStringLiteral("원내 참고자료"));
        // A drug without sources gives an empty list, not an error.
        QVERIFY(page_references(data, QStringLiteral("alpha_test"), QStringLiteral("candidemia")).isEmpty());
        // The bundle is a page of its own without infection sites, hence the empty profile.
        const QList<PageReference> bundle = page_references(data, CRAB_KEY, QString());
        QCOMPARE(bundle.size(), 2);
        QCOMPARE(bundle[1].display, QStringLiteral("[검토 근거]  Fake label B"));
    }

    void copyTexts_data()
    {
        QTest::addColumn<QString>("drug");
        QTest::addColumn<QString>("profile");
        QTest::addColumn<QString>("text");
        // The whole text is pinned, tabs included, since it is meant for pasting. The first two
        // renal rows have no maximum of their own and repeat their dose, while HD has one. The
        // dose "1 unit q12h: then recheck" keeps its second part, as the split is made at the
        // first colon.
        QTest::newRow("with mix") << "zeta_test" << "hap_vap"
                                  << QStringLiteral(
                                         "Zeta TEST\n"
                                         "\n[폐렴 용량]\n구분\t용량\n일반 폐렴용량\t1 unit q8h (fake)\n최대 폐렴용량\t2 unit q8h (fake)\n"
                                         "\n[주입시간]\n30 min (fake)\n"
                                         "\n[Mix]\n• 표준 1회 Mix: 1 unit → 100 mL / 2 unit → 250 mL\n• 최대 농축 Mix: 2 unit → 50 mL\n"
                                         "• 농축 조건: 중심정맥 (fake)\n• 최대: 20 unit/mL (fake)\n• 희석액: NS, D5W\n• 투여: 30 min (fake)\n"
                                         "\n[신기능별 폐렴 용량]\n신기능\t일반 폐렴용량\t최대 폐렴용량\n"
                                         "CrCl >50\t1 unit q8h (fake)\t1 unit q8h (fake)\n"
                                         "CrCl 10-50\t1 unit q12h: then recheck\t1 unit q12h: then recheck\n"
                                         "HD\t1 unit q24h (fake)\t1 unit q24h max (fake)\n"
                                         "※ 용량 조절 가짜 메모\n※ 투석 후 투여 (fake)\n"
                                         "\n[CRAB 주의]\n가짜 CRAB 경고\n\n[단위 확인]\n• unit = fake\n"
                                         "\n[약제 주의사항]\n• 가짜 주의 1\n"
                                         "\n※ 실제 처방은 감염 중증도, 감수성/MIC, 신기능 및 원내 프로토콜을 함께 확인하십시오.\n"
                                         "자료 검토일: 2000-01-01 test-only");
        // The mix, the maximum and the renal table are replaced by a sentence when there is no
        // data, so the reader sees that nothing is registered. Infusion time, CRAB warning, units
        // and cautions are left out with their headings. The headings also lose the word for
        // pneumonia, as the site is another one.
        QTest::newRow("no mix, no renal rows") << "alpha_test" << "candidemia"
                                               << QStringLiteral(
                                                      "alpha TEST\n"
                                                      "\n[용량]\n구분\t용량\n일반 용량\t3 unit qd (fake)\n최대 용량\t별도 최대용량 없음\n"
                                                      "\n[Mix]\n• 등록된 간편 조제 정보 없음\n"
                                                      "\n[신기능별 용량]\n등록된 용량표 없음 — 약제부/원내 프로토콜 확인\n"
                                                      "\n※ 실제 처방은 감염 중증도, 감수성/MIC, 신기능 및 원내 프로토콜을 함께 확인하십시오.\n"
                                                      "자료 검토일: 2000-01-01 test-only");
        // The profile is a name that does not exist, which shows that it is not looked up for the
        // bundle.
        QTest::newRow("bundle") << CRAB_KEY << "ignored"
                                << QStringLiteral(
                                       "CRAB TEST 번들\n가짜 적용 범위\n가짜 경고문\n"
                                       "\n[적용 조건]\n가짜 조건 1\n가짜 조건 2\n"
                                       "\n[IV 약 (fake)]\nIV 요약\n신기능\t용량\t조건\nCrCl >50\t1 unit\tq8h\n※ IV 메모\n"
                                       "\n[PO 약 (fake)]\nPO 요약\n신기능\t용량\t조건\n모두\t2 unit\tqd\n※ PO 메모\n"
                                       "\n[흡입 약 (fake)]\n흡입 요약\n신기능\t용량\t조건\n모두\t3 unit\tq12h\n※ 흡입 메모\n"
                                       "\n[근거 자료]\nFake consensus A\nhttps://example.org/crab-a\nFake label B\nhttps://example.org/crab-b\n"
                                       "자료 검토일: 2000-02-02");
    }
    void copyTexts()
    {
        QFETCH(QString, drug);
        QFETCH(QString, profile);
        QFETCH(QString, text);
        QCOMPARE(format_dose_table(loaded(true), drug, profile), text);
    }

    void lookupErrors()
    {
        const Json data = loaded(false);
        try {
            format_dose_table(data, QStringLiteral("not_a_drug"), QStringLiteral("hap_vap"));
            QFAIL("formatted");
        } catch (const RenalDoseError& error) {
            QCOMPARE(error.message(), QStringLiteral("등록되지 않은 항생제: not_a_drug"));
        }
        // The drug exists, but its sites are hap_vap and urinary_tract, so the error is about the
        // site and names the requested key.
        try {
            format_dose_table(data, QStringLiteral("zeta_test"), QStringLiteral("candidemia"));
            QFAIL("formatted");
        } catch (const RenalDoseError& error) {
            QCOMPARE(error.message(), QStringLiteral("해당 감염 부위 용량표가 없습니다: candidemia"));
        }
    }

    void drugView()
    {
        const DoseView view = profile_view(loaded(false), QStringLiteral("zeta_test"), QStringLiteral("hap_vap"));
        QCOMPARE(view.alert, QStringLiteral("CRAB 주의: 가짜 CRAB 경고"));
        // The summary cards have fixed places: the usual dose first, the maximum second.
        QCOMPARE(view.summary.at(1), (QPair<QString, QString>{QStringLiteral("최대 폐렴용량"), QStringLiteral("2 unit q8h (fake)")}));
        QCOMPARE(view.rows.size(), 3);
        QCOMPARE(view.note_groups.size(), 1);
        // One group gathers notes from several fields in a set order: the renal notes, then the
        // unit check, then the cautions. The copy text gives these their own sections.
        QCOMPARE(view.note_groups[0],
                 (NoteGroup{QStringLiteral("Zeta TEST 메모"),
                            {QStringLiteral("용량 조절 가짜 메모"), QStringLiteral("투석 후 투여 (fake)"),
                             QStringLiteral("단위 확인: unit = fake"), QStringLiteral("가짜 주의 1")}}));
        QCOMPARE(view.mixing.size(), 3);
        // The card joins the diluents with " / ", whereas the copy text writes "NS, D5W" for the
        // same data.
        QCOMPARE(view.mixing[0].label, QStringLiteral("표준 1회 Mix · NS / D5W"));
        QCOMPARE(view.mixing[0].items, (QStringList{QStringLiteral("1 unit → 100 mL"), QStringLiteral("2 unit → 250 mL")}));
        QCOMPARE(view.mixing[1].note, QStringLiteral("중심정맥 (fake)"));
        QCOMPARE(view.mixing[2].details.size(), 3);
        QCOMPARE(view.mixing[2].details[1].first, QStringLiteral("주입시간"));

        // Loads the fixture that the first line of this test installed. This drug has neither mix
        // nor notes and shows the other end of the view.
        const DoseView plain = profile_view(load_renal_dosing(), QStringLiteral("alpha_test"), QStringLiteral("candidemia"));
        QVERIFY(plain.alert.isEmpty());
        // The group is there even with no lines in it, so index 0 can be read without a check.
        QVERIFY(plain.note_groups[0].lines.isEmpty());
        QCOMPARE(plain.mixing.size(), 1);
        // Without mix data the view holds one card with the placeholder text, not an empty list.
        QCOMPARE(plain.mixing[0].items, QStringList{no_mix_text()});
    }

    void bundleView()
    {
        const DoseView view = profile_view(loaded(true), CRAB_KEY, QString());
        QCOMPARE(view.sections.size(), 3);
        // Six rows for three components: each gives a heading row and, in this fixture, one dose
        // row. The heading row puts name and summary into the first two cells and leaves the third
        // empty, so it fits the same three columns.
        QCOMPARE(view.rows.size(), 6);
        QCOMPARE(view.rows[0], (QStringList{QStringLiteral("IV 약 (fake)"), QStringLiteral("IV 요약"), QString()}));
        QCOMPARE(view.note_groups.size(), 4);
        QCOMPARE(view.note_groups.last().name, QStringLiteral("적용 조건"));
        QCOMPARE(view.summary[0].first, QStringLiteral("요약 A"));
        // A summary of one pair, or one that is not a pair, leaves the other card empty.
        Json bundle = load_renal_dosing()["_crab"];
        bundle["summary"] = Json::array({Json{{"a", "mapping"}}});
        // Neither drugs nor mixing data are given: the bundle page is built from the _crab entry
        // alone.
        Json data = Json{{"_crab", bundle}};
        const DoseView odd = profile_view(data, CRAB_KEY, QString());
        // The mapping is flattened to "a: mapping" and fills the first card. The second stays an
        // empty pair, so there are two cards however short the summary is.
        QCOMPARE(odd.summary.size(), 2);
        QCOMPARE(odd.summary[0].first, QStringLiteral("a: mapping"));
        QCOMPARE(odd.summary[1], (QPair<QString, QString>{}));
    }

    void chipSpans_data()
    {
        // The rows stand on both sides of each switch: 26 is the last length for one column, 27
        // the first for two, 44 the last for two and 45 the first for three.
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("span");
        QTest::newRow("26") << 26 << 1;
        QTest::newRow("27") << 27 << 2;
        QTest::newRow("44") << 44 << 2;
        QTest::newRow("45") << 45 << 3;
    }
    void chipSpans()
    {
        QFETCH(int, length);
        QFETCH(int, span);
        // Builds a label of the wanted length from one repeated Hangul syllable, so the number of
        // characters is what counts here, not the number of UTF-8 bytes.
        QCOMPARE(chip_span(QString(length, QChar(0xAC00))), span);
    }

    void unexpectedShapes()
    {
        // A mapping where a text belongs, warnings as one text: shown, never dropped or crashing.
        const Json data = yamlTree("drugs:\n  d:\n    warnings: 한 줄\n    profiles:\n      hap_vap:\n"
                                   "        base_regimen: {a: 1}\n        renal_rows: [{x: y}, 7]\n");
        Json full = data;
        // The tree did not come from load_renal_dosing(), so the mixing part that the loader would
        // attach is added by hand, with no drugs in it.
        full["_mixing"] = Json{{"drugs", Json::object()}};
        const QString text = format_dose_table(full, QStringLiteral("d"), QStringLiteral("hap_vap"));
        // The mapping {a: 1} is written out as "a: 1" in the place of the dose.
        QVERIFY2(text.contains(QStringLiteral("일반 폐렴용량\ta: 1")), qPrintable(text));
        QVERIFY(text.contains(QStringLiteral("[약제 주의사항]\n한 줄")));
        // The mapping {x: y} first becomes the text "x: y" and is then split like any other row.
        // The dash follows from the lack of a maximum regimen.
        QVERIFY(text.contains(QStringLiteral("x\ty\t—")));
        const DoseView view = profile_view(full, QStringLiteral("d"), QStringLiteral("hap_vap"));
        // The number 7 has no colon and so lands among the notes, ahead of the warning. The
        // warning is one text and stays one line.
        QCOMPARE(view.note_groups[0].lines, (QStringList{QStringLiteral("7"), QStringLiteral("한 줄")}));
    }
};

QTEST_GUILESS_MAIN(TestRenalDosing)
#include "test_renal_dosing.moc"
