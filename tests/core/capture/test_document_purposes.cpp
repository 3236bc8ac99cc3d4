// Document purposes, prompt shaping, draft shaping, the routing contract,
// the bronchoscopy form and the document preference.
#include "core/capture/document_purposes.h"
#include "platform/fake/fake_desktop.h"
#include "temp_home.h"
#include "utils/background_tasks.h"
#include "base/errors.h"
#include "utils/settings.h"
#include "utils/storage_policy.h"

#include <QDir>
#include <QtTest>

using namespace qo;
using namespace qo::capture;

// Every slot, and every data row, starts from a new temp home and a new fake desktop made by
// init() and removed by cleanup(). Tests change settings by rewriting config.yaml through
// writeConfig(), and read clipboard, notices and focus requests back from the fake desktop.
class TestDocumentPurposes : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<test::TempHome> m_home;
    std::unique_ptr<platform::fake::FakeDesktop> m_desktop;

    QString configPath() const { return m_home->baseDir() + QStringLiteral("/config.yaml"); }

    // Replaces the whole config file. With `storage` set it also creates a records folder and
    // appends a specimen_dir line, so `yaml` must end in a line feed or the two lines would run
    // together.
    void writeConfig(const QByteArray& yaml, bool storage)
    {
        QByteArray text = yaml;
        if (storage) {
            const QString folder = m_home->path(QStringLiteral("records"));
            QDir().mkpath(folder);
            text += "specimen_dir: \"" + folder.toUtf8() + "\"\n";
        }
        test::writeFile(configPath(), text);
        // Both resets are needed when a test rewrites the config midway: the next load must see
        // the new text and not a remembered one.
        storage::clear_config_cache();
        settings::reset_last_good_config();
    }

private Q_SLOTS:
    void init()
    {
        m_home = std::make_unique<test::TempHome>();
        m_desktop = std::make_unique<platform::fake::FakeDesktop>();
        // An empty provider leaves document_modes() reading user purposes from the prompt pack,
        // which userPurposesFromThePromptPack() depends on.
        set_user_purpose_provider({});
        writeConfig("show_notification: true\n", false);
    }

    void cleanup()
    {
        // Background work may still use the temp home or the fake desktop, so it has to run out
        // before either is destroyed.
        QVERIFY(background::wait_idle(10000));
        // purposes() installs a lambda that refers to a local list; dropping it here keeps later
        // slots from calling it after that list is gone.
        set_user_purpose_provider({});
        m_desktop.reset();
        m_home.reset();
        storage::clear_config_cache();
    }

    void purposes()
    {
        // Pins the count and both ends of the list, so adding, removing or moving a built-in
        // purpose at either end shows up here.
        QCOMPARE(builtin_document_modes().size(), 9);
        QCOMPARE(builtin_document_modes().first(), (DocumentMode{"document_admission_history", "입원기록지 현병력"}));
        QCOMPARE(builtin_document_modes().last(), (DocumentMode{"document_antibiotic", "항생제 적절성 리뷰"}));
        QCOMPARE(document_modes(), builtin_document_modes());

        // User purposes follow the built-in ones and are read on every use.
        QList<DocumentMode> user = {{"document_custom_0123456789abcdef", "수술 전 평가"}};
        // Captures `user` by reference: the append further down is visible to the provider without
        // setting it again, and the count goes from 10 to 11 only if document_modes() does not
        // cache.
        set_user_purpose_provider([&] { return user; });
        QCOMPARE(document_modes().size(), 10);
        QCOMPARE(document_modes().last(), user[0]);
        user << DocumentMode{"document_custom_1111111111111111", "전원 요약"};
        QCOMPARE(document_modes().size(), 11);
        QVERIFY(is_document_mode(QStringLiteral("document_custom_1111111111111111")));
        QVERIFY(is_document_mode(QStringLiteral("document_referral")));
        QCOMPARE(document_mode_name(QStringLiteral("document_referral")), QStringLiteral("타병원 진료의뢰서"));
        QVERIFY(!is_document_mode(QStringLiteral("default")));

        // A broken provider leaves the built-in purposes usable.
        set_user_purpose_provider([]() -> QList<DocumentMode> { throw InvalidValueError("broken pack"); });
        QCOMPARE(document_modes(), builtin_document_modes());

        QCOMPARE(document_date_context_modes().size(), 4);
        // Of the nine built-in purposes, the antibiotic review is the one that is not a draft.
        QCOMPARE(document_draft_modes().size(), 8);
        QVERIFY(!document_draft_modes().contains(QString::fromLatin1(ANTIBIOTIC_MODE_KEY)));
    }

    void userPurposesFromThePromptPack()
    {
        // The pack holds two entries, but only the one with a `purpose` block becomes a document
        // purpose, named after the block's `name`. `default` is left out, so the total is 9 + 1 =
        // 10.
        test::writeFile(m_home->baseDir() + QStringLiteral("/prompts.yaml"),
                        "default:\n"
                        "  system: \"시스템\"\n"
                        "  user: \"사용자\"\n"
                        "document_custom_0123456789abcdef:\n"
                        "  system: \"S\"\n"
                        "  user: \"수술 전 평가를 작성한다.\"\n"
                        "  purpose: {version: 1, name: \"수술 전 평가\", description: \"평가\", kind: document}\n");
        const QList<DocumentMode> modes = document_modes();
        QCOMPARE(modes.size(), 10);
        QCOMPARE(modes.last(), (DocumentMode{"document_custom_0123456789abcdef", "수술 전 평가"}));
    }

    void storageTargets_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("testType");
        QTest::addColumn<QString>("saveTarget");
        // For built-in purposes the test type is the key itself, while the save target is a
        // separate name that cannot be derived by one rule: document_discharge, for example, maps
        // to discharge_summary.
        QTest::newRow("admission") << "document_admission_history" << "document_admission_history" << "admission_history";
        QTest::newRow("upper") << "document_referral_upper" << "document_referral_upper" << "referral_upper";
        QTest::newRow("lower") << "document_referral_lower" << "document_referral_lower" << "referral_lower";
        QTest::newRow("discharge") << "document_discharge" << "document_discharge" << "discharge_summary";
        QTest::newRow("opinion") << "document_opinion" << "document_opinion" << "medical_opinion";
        QTest::newRow("inpatient") << "document_certificate_inpatient" << "document_certificate_inpatient" << "inpatient_certificate";
        QTest::newRow("outpatient") << "document_certificate_outpatient" << "document_certificate_outpatient" << "outpatient_certificate";
        QTest::newRow("noncovered") << "document_noncovered_medication_opinion" << "document_noncovered_medication_opinion" << "noncovered_medication_opinion";
        QTest::newRow("antibiotic") << "document_antibiotic" << "document_antibiotic" << "antibiotic_review";
        // The unique suffix is dropped, so user purposes share one test type and one save target.
        // routingContract() expects the same pair for document_custom_abc.
        QTest::newRow("user purpose") << "document_custom_0123456789abcdef" << "document_custom" << "custom_document";
    }
    void storageTargets()
    {
        QFETCH(QString, key);
        QFETCH(QString, testType);
        QFETCH(QString, saveTarget);
        QCOMPARE(storage_target(key), (StorageTarget{testType, saveTarget}));
    }

    void promptShaping()
    {
        Json prompt = Json::object();
        prompt["system"] = "S";
        prompt["user"] = "소견서를 작성하라.";
        // The date is passed in, which keeps the expected text independent of the day the test
        // runs. March 5th shows both spellings: 2026-03-05 padded, 3/5 not.
        const Json dated = with_document_date_context(prompt, QDate(2026, 3, 5));
        const QString dateBlock = QStringLiteral(
            "[작성 기준일]\n"
            "- 오늘 날짜: 2026-03-05 (3/5)\n"
            "- 연도가 없는 월/일은 문서에 다른 근거가 없으면 오늘보다 미래가 되지 않는 가장 가까운 날짜로 해석한다.\n"
            "- 시작일만 있는 현재 투약은 시작일과 오늘을 모두 포함해 투여일수를 계산한다.\n"
            "- 명시된 종료일·중단일이 있으면 오늘 대신 해당 날짜까지 계산한다.\n"
            "\n");
        QCOMPARE(toQ(dated["user"]), dateBlock + QStringLiteral("소견서를 작성하라."));
        QCOMPARE(toQ(dated["system"]), QStringLiteral("S"));
        QCOMPARE(toQ(prompt["user"]), QStringLiteral("소견서를 작성하라.")); // the input entry is untouched

        // A draft purpose with a date context: format block, date block, own text.
        const Json shaped = with_document_format_context(dated);
        const QString formatBlock = QStringLiteral(
            "[모든 문서에 적용하는 최종 서식 규칙]\n"
            "- 출력 직전에 한국어 맞춤법과 띄어쓰기를 교정한다. 의학적 사실과 의미는 바꾸지 않는다.\n"
            "- 쉼표와 마침표 뒤의 띄어쓰기를 확인하고, 단어가 붙어서 읽히지 않게 한다.\n"
            "- 완결된 문장마다 반드시 줄을 바꾼다. 여러 문장을 한 줄에 이어 쓰지 않는다.\n"
            "- 문장 중간, 영문 의학용어, 약제명, 날짜, 용량 및 괄호 안에서는 임의로 줄을 바꾸지 않는다.\n"
            "- 빈 줄을 반복하거나 제목·번호·불릿을 새로 추가하지 않는다.\n"
            "\n");
        QCOMPARE(toQ(shaped["user"]), formatBlock + dateBlock + QStringLiteral("소견서를 작성하라."));

        // December 31st, no leading zeros in the parentheses; an entry without User text.
        const Json bare = with_document_date_context(Json::object(), QDate(2025, 12, 31));
        QVERIFY(toQ(bare["user"]).startsWith(QStringLiteral("[작성 기준일]\n- 오늘 날짜: 2025-12-31 (12/31)\n")));
    }

    void draftShaping_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("output");
        QTest::newRow("empty stays empty") << "" << "";
        // A sentence end splits even with no blank after it, provided Hangul follows.
        QTest::newRow("period before Hangul") << "발열이 있었다.이후 항생제를 투여함." << "발열이 있었다.\n이후 항생제를 투여함.";
        // A period after a digit never splits here, which protects both 38.5 and the item number
        // in "1. 폐렴". Periods after a letter do split, even when a digit follows, as before "2.5
        // mg" and "1.".
        QTest::newRow("decimals and numbered items stay")
            << "체온 38.5도로 측정됨. 2.5 mg 투여. 1. 폐렴 2. 요로감염" << "체온 38.5도로 측정됨.\n2.5 mg 투여.\n1. 폐렴 2. 요로감염";
        // A blank is added only between letters; the next row shows that a digit on either side of
        // the comma is enough to leave it alone, so 1,000 stays one number.
        QTest::newRow("comma between letters") << "Lt,Rt 병변,호전" << "Lt, Rt 병변, 호전";
        QTest::newRow("commas next to digits stay") << "1,000 mg,5,mg" << "1,000 mg,5,mg";
        QTest::newRow("semicolon") << "a;b; c" << "a; b; c";
        QTest::newRow("blanks and tabs") << "  여러   공백\t\t탭  " << "여러 공백 탭";
        // CRLF, lone CR and LF all count as line ends. Runs of them collapse to one break, and the
        // final one is removed.
        QTest::newRow("blank lines vanish") << "첫 줄\r\n\r\n\n둘째 줄\r셋째 줄\n" << "첫 줄\n둘째 줄\n셋째 줄";
        QTest::newRow("question and exclamation") << "정말?네!좋아요" << "정말?\n네!\n좋아요";
        // A capital letter or an opening bracket also counts as the start of a sentence. An
        // existing blank is replaced by the break, so no line begins with one.
        QTest::newRow("capital and bracket") << "Dx: pneumonia. Plan: abx.[첨부] 확인" << "Dx: pneumonia.\nPlan: abx.\n[첨부] 확인";
        // Abbreviations survive because a lowercase letter after the period does not start a new
        // line.
        QTest::newRow("lowercase does not split") << "e.g. test" << "e.g. test";
        // The break comes after the last of the three periods; none is placed between them.
        QTest::newRow("ellipsis splits once") << "그렇다... 다음" << "그렇다...\n다음";
    }
    void draftShaping()
    {
        QFETCH(QString, input);
        QFETCH(QString, output);
        QCOMPARE(format_document_draft(input), output);
    }

    void routingContract()
    {
        const QString routing = document_specimen_routing(QStringLiteral("document_discharge"), QStringLiteral("퇴원요약지"));
        QVERIFY(routing.endsWith(QLatin1Char('\n')));
        // The closing line feed is cut off first, since split() would otherwise add an empty
        // nineteenth element.
        const QStringList lines = routing.chopped(1).split(QLatin1Char('\n'));
        QCOMPARE(lines.size(), 18);
        QCOMPARE(lines[0], QStringLiteral("[문서 환자별 저장 — 최종 문구 작성 후 반드시 적용]"));
        QCOMPARE(lines[1], QStringLiteral("- 첨부된 모든 이미지는 한 환자의 퇴원요약지 근거 자료이다. 여러 화면의 사실을 함께 보되 화면에 없는 사실은 만들지 않는다."));
        QCOMPARE(lines[4], QStringLiteral("- regnum은 화면에서 읽은 등록번호, kind는 other, test는 document_discharge,"));
        QCOMPARE(lines[5], QStringLiteral("  save_target은 discharge_summary, culture_positive는 false로 둔다."));
        QCOMPARE(lines[14], QStringLiteral("  kind=other, test=document_discharge, save_target=discharge_summary, reason=not_found,"));

        // This key is not registered as a purpose: the name in the text comes from the second
        // argument, and the prefix alone selects the custom target.
        const QString custom = document_specimen_routing(QStringLiteral("document_custom_abc"), QStringLiteral("수술 전 평가"));
        QVERIFY(custom.contains(QStringLiteral("test는 document_custom,\n  save_target은 custom_document,")));
        QVERIFY(custom.contains(QStringLiteral("한 환자의 수술 전 평가 근거 자료이다.")));
    }

    void bronchoscopyForm()
    {
        const QString form = bronchoscopy_report_template();
        const QStringList lines = form.split(QLatin1Char('\n'));
        QCOMPARE(lines.size(), 30);
        QVERIFY(!form.endsWith(QLatin1Char('\n')));
        QCOMPARE(lines[8], QStringLiteral("  BAL         : Lt. lingular inferior segment,  ( cc→ cc )"));
        QCOMPARE(lines[29].left(38), QStringLiteral("Image: VC (#1), Carina (#2), Lt main ("));

        // Clipboard sync stays on with a pulse of 0 ms; the request to bring window 42 forward is
        // still expected at the end of this test.
        writeConfig("remote_clipboard_sync: true\nremote_clipboard_sync_focus_pulse_ms: 0\n", true);
        platform::WindowState editor;
        editor.visible = true;
        editor.className = QStringLiteral("EMR");
        // The snapshot below repeats this handle and class name, so it describes a window the fake
        // desktop really has.
        m_desktop->focus->addWindow(42, editor);
        platform::WindowSnapshot restore;
        restore.handle = 42;
        restore.className = QStringLiteral("EMR");
        copy_bronchoscopy_report_template(restore);
        // The clipboard text gains one closing line feed, while last_clipboard.txt holds the form
        // without it.
        QCOMPARE(m_desktop->clipboard->text(), form + QLatin1Char('\n'));
        QCOMPARE(test::readFile(m_home->baseDir() + QStringLiteral("/last_clipboard.txt")), form.toUtf8());
        // The notice and the focus request are waited for rather than read at once, so the test
        // does not depend on their being finished when the copy call returns.
        QVERIFY(m_desktop->notifications->waitForShown(1));
        const auto notice = m_desktop->notifications->shown()[0];
        QCOMPARE(notice.title, QStringLiteral("기관지내시경 기록지 양식"));
        QCOMPARE(notice.message, QStringLiteral("클립보드에 복사되었습니다."));
        QCOMPARE(notice.duration, QStringLiteral("short"));
        QVERIFY(m_desktop->focus->waitForEvent(QStringLiteral("foreground:42:restore=0")));
    }

    void preferenceSources_data()
    {
        QTest::addColumn<QByteArray>("config");
        QTest::addColumn<QByteArray>("file"); // empty: no preference file
        QTest::addColumn<bool>("enabled");
        // The file says false and the config says true: once content_storage_enabled is present,
        // the config wins over the file.
        QTest::newRow("config decides when storage was set up there")
            << QByteArray("content_storage_enabled: true\ndocument_patient_record_save: true\n") << QByteArray("{\"capture_log_enabled\": false}") << true;
        // The presence of content_storage_enabled decides, not its value: it is false here, yet
        // the config remains the source. The older document_collection_sessions switch is not
        // consulted then, so the result is off.
        QTest::newRow("config switch absent is off")
            << QByteArray("content_storage_enabled: false\ndocument_collection_sessions: true\n") << QByteArray() << false;
        // Without content_storage_enabled the order is reversed, and the file's true beats the
        // config's false.
        QTest::newRow("preference file") << QByteArray("document_patient_record_save: false\n") << QByteArray("{\"capture_log_enabled\": true}") << true;
        QTest::newRow("no file: the record switch") << QByteArray("document_patient_record_save: true\n") << QByteArray() << true;
        QTest::newRow("no file: the older switch") << QByteArray("document_collection_sessions: true\n") << QByteArray() << true;
        // Broken JSON counts as no file at all, so the search goes on to the config switches
        // instead of failing or reporting off.
        QTest::newRow("unreadable file is skipped") << QByteArray("document_collection_sessions: true\n") << QByteArray("{broken") << true;
        QTest::newRow("nothing set") << QByteArray("show_notification: true\n") << QByteArray() << false;
    }
    void preferenceSources()
    {
        QFETCH(QByteArray, config);
        QFETCH(QByteArray, file);
        QFETCH(bool, enabled);
        // No storage folder is set in any row: reading the preference does not depend on one.
        writeConfig(config, false);
        if (!file.isEmpty())
            test::writeFile(m_home->userDataDir() + QStringLiteral("/document_preferences.json"), file);
        QCOMPARE(get_document_capture_log_enabled(settings::load_config()), enabled);
    }

    void preferenceWrites()
    {
        // Switching on needs a storage folder.
        QVERIFY_THROWS_EXCEPTION(PermissionDeniedError, set_document_capture_log_enabled(true));
        // The setter returns the resulting state, hence the negation. Switching off works without
        // a storage folder, unlike switching on.
        QVERIFY(!set_document_capture_log_enabled(false));

        writeConfig("show_notification: true\n", true);
        const QString prefs = m_home->userDataDir() + QStringLiteral("/document_preferences.json");
        // Holds an unrelated key to show that the write changes only its own value and keeps the
        // other content and the key order.
        test::writeFile(prefs, "{\"order\": [\"a\"], \"capture_log_enabled\": false}");
        QVERIFY(set_document_capture_log_enabled(true));
        QCOMPARE(test::readFile(prefs),
                 QByteArray("{\n  \"order\": [\n    \"a\"\n  ],\n  \"capture_log_enabled\": true\n}\n"));
        QVERIFY(document_capture_log_active(settings::load_config()));

        // Valid JSON that is not an object has nowhere to store the key, so it is replaced by a
        // new object rather than refused.
        test::writeFile(prefs, "[1, 2]");
        QVERIFY(set_document_capture_log_enabled(true));
        QCOMPARE(test::readFile(prefs), QByteArray("{\n  \"capture_log_enabled\": true\n}\n"));

        // Storage set up through the settings: the config line is written instead.
        writeConfig("content_storage_enabled: true\n# keep me\n", true);
        QVERIFY(set_document_capture_log_enabled(true));
        const QByteArray config = test::readFile(configPath());
        QVERIFY(config.contains("document_patient_record_save: true"));
        // A YAML comment is lost when a file is parsed and written out again, so the switch has to
        // be added to the existing text.
        QVERIFY(config.contains("# keep me"));
        QVERIFY(get_document_capture_log_enabled(settings::load_config()));

        // Without storage the preference may be on, but saving is not active.
        writeConfig("document_patient_record_save: true\n", false);
        // The preference file written earlier in this test still says true, and so does the
        // config. Only the missing specimen_dir makes the next check come out false: active means
        // preference on and storage available.
        QVERIFY(get_document_capture_log_enabled(settings::load_config()));
        QVERIFY(!document_capture_log_active(settings::load_config()));
    }
};

// No display is needed, since the desktop services used here are fakes.
QTEST_GUILESS_MAIN(TestDocumentPurposes)
#include "test_document_purposes.moc"
