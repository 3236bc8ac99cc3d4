#include "temp_home.h"
#include "base/errors.h"
#include "utils/settings.h"
#include "utils/storage_policy.h"
#include "utils/yaml.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <thread>

using namespace qo;

namespace {

QString configPath(const test::TempHome& home) { return QDir(home.baseDir()).filePath("config.yaml"); }

void writeConfig(const test::TempHome& home, const QByteArray& text) { test::writeFile(configPath(home), text); }

QByteArray folderSetting(const QString& folder) { return "specimen_dir: \"" + folder.toUtf8() + "\"\n"; }

// A folder that exists, with storage configured to it.
QString enableStorage(const test::TempHome& home)
{
    const QString folder = home.path("records");
    QDir().mkpath(folder);
    writeConfig(home, folderSetting(folder));
    return folder;
}

} // namespace

class TestStoragePolicy : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void decision_data()
    {
        QTest::addColumn<QByteArray>("config"); // "<records>" stands for an existing folder; "-" for no file
        QTest::addColumn<bool>("allowed");
        QTest::addColumn<bool>("setupRequired");
        QTest::newRow("no config.yaml") << QByteArray("-") << false << true;
        QTest::newRow("empty file") << QByteArray("") << false << true;
        QTest::newRow("top level is a list") << QByteArray("- specimen_dir\n- <records>\n") << false << true;
        QTest::newRow("broken YAML") << QByteArray("specimen_dir: [unclosed\n") << false << true;
        QTest::newRow("existing absolute folder") << QByteArray("specimen_dir: \"<records>\"\n") << true << false;
        QTest::newRow("blanks around the folder") << QByteArray("specimen_dir: \"  <records>  \"\n") << true << false;
        QTest::newRow("relative folder name is set but not valid") << QByteArray("specimen_dir: records\n") << false
                                                                   << false;
        QTest::newRow("names a file") << QByteArray("specimen_dir: \"<records>/note.txt\"\n") << false << false;
        QTest::newRow("folder missing") << QByteArray("specimen_dir: \"<records>/gone\"\n") << false << false;
        QTest::newRow("blank") << QByteArray("specimen_dir: \"   \"\n") << false << true;
        QTest::newRow("null") << QByteArray("specimen_dir:\n") << false << true;
        QTest::newRow("switches alone never allow") << QByteArray("save_specimen: true\nsave_history: true\n") << false
                                                    << true;
    }
    void decision()
    {
        QFETCH(QByteArray, config);
        QFETCH(bool, allowed);
        QFETCH(bool, setupRequired);
        test::TempHome home;
        const QString records = home.path("records");
        QDir().mkpath(records);
        test::writeFile(records + "/note.txt", "x");
        config.replace("<records>", records.toUtf8());
        if (config != "-")
            writeConfig(home, config);

        QCOMPARE(storage::storage_configured(), allowed);
        QCOMPARE(storage::storage_allowed(), allowed);
        QCOMPARE(storage::work_records_allowed(), allowed);
        if (config != "-") {
            Json parsed;
            try {
                parsed = yaml::load(config);
            } catch (const std::exception&) {
                parsed = Json::object();
            }
            if (parsed.is_object()) {
                QCOMPARE(storage::storage_setup_required(settings::parse(parsed)), setupRequired);
                QCOMPARE(storage::valid_storage_root(settings::parse(parsed)), allowed);
            }
        }
    }

    void effectiveConfigNarrowsOnlyContentFlags()
    {
        test::TempHome home;
        const Json settings = {{"save_specimen", true}, {"save_history", true}, {"save_eval_archive", true},
                               {"save_artifacts", true}, {"specimen_dir", "records"}, {"hotkey", "ctrl+alt+shift+c"}};
        const Json narrowed = storage::effective_config(settings::parse(settings)).tree();
        for (const char* flag : storage::CONTENT_FLAGS)
            QCOMPARE(narrowed.at(flag), Json(false));
        QCOMPARE(narrowed.at("specimen_dir"), Json("records"));
        QCOMPARE(narrowed.at("hotkey"), Json("ctrl+alt+shift+c"));
        QCOMPARE(settings.at("save_specimen"), Json(true)); // the input is unchanged

        enableStorage(home);
        QCOMPARE(storage::effective_config(settings::parse(settings)).tree(), settings);
    }

    void falsePinHoldsUntilTheOperationEnds()
    {
        test::TempHome home;
        {
            storage::ContentScope scope;
            QVERIFY(!scope.pinned());
            // The user chooses a folder while the capture runs.
            enableStorage(home);
            QVERIFY(storage::storage_configured());
            QVERIFY(!storage::storage_allowed());
            QVERIFY_THROWS_EXCEPTION(PermissionDeniedError, storage::require_storage());
            QCOMPARE(storage::effective_config(settings::parse(Json{{"save_history", true}})).tree().at("save_history"),
                     Json(false));
            {
                storage::ContentScope nested; // nested in a false scope: false
                QVERIFY(!nested.pinned());
            }
            QVERIFY(!storage::storage_allowed());
            // Work records do not follow the pin.
            QVERIFY(storage::work_records_allowed());
        }
        // The next capture stores.
        QVERIFY(!storage::current_pin().has_value());
        QVERIFY(storage::storage_allowed());
    }

    void truePinStillSeesTheFolderGo()
    {
        test::TempHome home;
        const QString folder = enableStorage(home);
        storage::ContentScope scope;
        QVERIFY(scope.pinned());
        QVERIFY(QDir(folder).removeRecursively());
        QVERIFY(!storage::storage_allowed());
        QDir().mkpath(folder);
        QVERIFY(storage::storage_allowed());
    }

    void pinBelongsToItsThread()
    {
        test::TempHome home;
        storage::ContentScope scope; // no folder: pinned false
        const std::optional<bool> pin = storage::current_pin();
        QCOMPARE(pin, std::optional<bool>(false));
        enableStorage(home);

        bool freshThread = false;
        bool adoptedThread = true;
        std::thread([&] {
            freshThread = storage::storage_allowed();
            storage::ContentScope carried(pin);
            adoptedThread = storage::storage_allowed();
        }).join();
        QVERIFY(freshThread);    // a thread started by the operation begins without a pin
        QVERIFY(!adoptedThread); // unless the operation hands its pin over
    }

    void pinRestoredWhenTheOperationThrows()
    {
        test::TempHome home;
        std::optional<bool> inside;
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, storage::content_scope([&]() -> int {
                                     inside = storage::current_pin();
                                     throw std::runtime_error("capture failed");
                                 }));
        QCOMPARE(inside, std::optional<bool>(false));
        QVERIFY(!storage::current_pin().has_value());
        QCOMPARE(storage::content_scope([] { return 7; }), 7);
    }

    void changedFileIsReadAgain()
    {
        test::TempHome home;
        const QString folder = enableStorage(home);
        QVERIFY(storage::storage_allowed());
        writeConfig(home, "specimen_dir: \"\"\n");
        QVERIFY(!storage::storage_allowed());
        writeConfig(home, folderSetting(folder));
        QVERIFY(storage::storage_allowed());
        QFile::remove(configPath(home));
        QVERIFY(!storage::storage_allowed());
    }

    // After a good reading the file turns unusable: the other settings go on
    // with the last good reading, storing stops until the file reads again.
    void unusableFileAfterAGoodOneStoresNothing_data()
    {
        QTest::addColumn<QByteArray>("config");
        QTest::newRow("broken YAML") << QByteArray("specimen_dir: [unclosed\n");
        QTest::newRow("empty file") << QByteArray("");
        QTest::newRow("top level is a list") << QByteArray("- specimen_dir\n");
    }

    void unusableFileAfterAGoodOneStoresNothing()
    {
        QFETCH(QByteArray, config);
        test::TempHome home;
        settings::reset_last_good_config();
        const QString folder = enableStorage(home);
        QCOMPARE(settings::load_config().storage_folder(), folder);
        QVERIFY(storage::storage_allowed());

        writeConfig(home, config);
        // Either reader may be first to read the new version.
        for (const bool storageFirst : {true, false}) {
            storage::clear_config_cache();
            if (storageFirst)
                QVERIFY(!storage::storage_configured());
            QCOMPARE(settings::load_config().storage_folder(), folder);
            QVERIFY(!storage::storage_configured());
            QVERIFY(!storage::storage_allowed());
            QVERIFY(!storage::work_records_allowed());
        }

        writeConfig(home, folderSetting(folder));
        storage::clear_config_cache();
        QVERIFY(storage::storage_allowed());
        settings::reset_last_good_config();
    }

    void failuresCarryTheFixedMessages()
    {
        test::TempHome home;
        try {
            storage::require_storage();
            QFAIL("no failure");
        } catch (const PermissionDeniedError& e) {
            QCOMPARE(e.message(), QString("내용 저장 권한과 저장 폴더를 설정 → 단축키·저장에서 확인하세요."));
        }
        try {
            storage::require_work_records(settings::parse(Json{{"specimen_dir", "relative"}}));
            QFAIL("no failure");
        } catch (const PermissionDeniedError& e) {
            QCOMPARE(e.message(), QString("로그인과 작업 기록 보관 폴더를 확인하세요."));
        }
        const QString folder = enableStorage(home);
        storage::require_storage();
        storage::require_work_records();
        storage::require_work_records(settings::parse(Json{{"specimen_dir", folder.toStdString()}}));
    }
};

QTEST_GUILESS_MAIN(TestStoragePolicy)
#include "test_storage_policy.moc"
