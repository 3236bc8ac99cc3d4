/*
 * Checks when results may be stored in the folder that specimen_dir in config.yaml names, and what
 * the user is told when one is not kept. Most tests write a config into a temporary home and ask
 * the policy again after each change to the file or the folder. Three things outlive a single call
 * and are steered by the tests: the pin a ContentScope sets for its thread, the cached reading of
 * the file, and the last good config that load_config() falls back on. The keep tests go one step
 * further and compare the cause and the wording of a decision, first for a config as it stands and
 * then for a write that failed.
 */
#include "temp_home.h"
#include "base/errors.h"
#include "utils/settings.h"
#include "utils/storage_policy.h"
#include "utils/yaml.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <thread>

#include <cerrno>
#include <unistd.h>

using namespace qo;

namespace {

QString configPath(const test::TempHome& home) { return QDir(home.baseDir()).filePath("config.yaml"); }

void writeConfig(const test::TempHome& home, const QByteArray& text) { test::writeFile(configPath(home), text); }

// The quotes make YAML take the path as one string, blanks included. The path itself must hold no
// double quote or backslash, which YAML would read as the end of the string or as an escape.
QByteArray folderSetting(const QString& folder) { return "specimen_dir: \"" + folder.toUtf8() + "\"\n"; }

// A folder that exists, with storage configured to it.
QString enableStorage(const test::TempHome& home)
{
    // The folder is made before the config names it, so the setting is valid from the moment it
    // can be read. The path is returned for tests that remove the folder or compare it.
    const QString folder = home.path("records");
    QDir().mkpath(folder);
    writeConfig(home, folderSetting(folder));
    return folder;
}

} // namespace

// There is no init() or cleanup() here. The tests that call load_config() reset the last good
// config at their start and end themselves, because it outlives their TempHome.
class TestStoragePolicy : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The two flags tell three states apart: allowed (true, false), no folder set (false, true),
    // and a folder set that cannot be used (false, false). The last one must not ask for a first
    // setup, since the user has already chosen something.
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
        // The save switches decide nothing by themselves: without a folder there is no place to
        // store, so the answer is the same as for an unset one.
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
        // Gives the "names a file" row a path that exists but is no folder, so that it tests
        // something other than the missing path of the next row.
        test::writeFile(records + "/note.txt", "x");
        config.replace("<records>", records.toUtf8());
        // Only a config that is exactly "-" means no file; the list row also begins with a dash
        // but is written out.
        if (config != "-")
            writeConfig(home, config);

        // No ContentScope is open in this test, so the three questions have the same answer. They
        // part once a pin is set, as falsePinHoldsUntilTheOperationEnds shows.
        QCOMPARE(storage::storage_configured(), allowed);
        QCOMPARE(storage::storage_allowed(), allowed);
        QCOMPARE(storage::work_records_allowed(), allowed);
        if (config != "-") {
            Json parsed;
            try {
                parsed = yaml::load(config);
            } catch (const std::exception&) {
                // Broken YAML counts as settings with nothing in them, which is why its row
                // expects that setup is required.
                parsed = Json::object();
            }
            // A top level that is no mapping, as in the list row, cannot be parsed into settings,
            // so for it only the three checks above apply.
            if (parsed.is_object()) {
                QCOMPARE(storage::storage_setup_required(settings::parse(parsed)), setupRequired);
                QCOMPARE(storage::valid_storage_root(settings::parse(parsed)), allowed);
            }
        }
    }

    void effectiveConfigNarrowsOnlyContentFlags()
    {
        // The home has no config.yaml yet, so storage is not allowed and the flags must be forced
        // off although the settings passed in turn them on.
        test::TempHome home;
        const Json settings = {{"save_specimen", true}, {"save_history", true}, {"save_eval_archive", true},
                               {"save_artifacts", true}, {"specimen_dir", "records"}, {"hotkey", "ctrl+alt+shift+c"}};
        const Json narrowed = storage::effective_config(settings::parse(settings)).tree();
        for (const settings::Key flag : storage::CONTENT_FLAGS)
            QCOMPARE(narrowed.at(settings::key_info(flag).name), Json(false));
        QCOMPARE(narrowed.at("specimen_dir"), Json("records"));
        QCOMPARE(narrowed.at("hotkey"), Json("ctrl+alt+shift+c"));
        QCOMPARE(settings.at("save_specimen"), Json(true)); // the input is unchanged

        // The settings passed in still name the relative folder "records", yet now they come back
        // unchanged. What allows storage here is the config.yaml on disk, not the specimen_dir in
        // the argument.
        enableStorage(home);
        QCOMPARE(storage::effective_config(settings::parse(settings)).tree(), settings);
    }

    // A capture that began without a folder must not start storing halfway, even if the user picks
    // one meanwhile. The scope fixes the answer when it is opened, and the pin goes when the scope
    // closes.
    void falsePinHoldsUntilTheOperationEnds()
    {
        test::TempHome home;
        {
            storage::ContentScope scope;
            QVERIFY(!scope.pinned());
            // The user chooses a folder while the capture runs.
            enableStorage(home);
            // The two answers differ on purpose: storage_configured() looks at the file and the
            // folder, storage_allowed() respects the pin as well.
            QVERIFY(storage::storage_configured());
            QVERIFY(!storage::storage_allowed());
            QVERIFY_THROWS_EXCEPTION(PermissionDeniedError, storage::require_storage());
            QCOMPARE(storage::effective_config(settings::parse(Json{{"save_history", true}})).tree().at("save_history"),
                     Json(false));
            {
                // The folder is valid by now, so a nested scope that decided afresh would be
                // pinned true and let the inner step store.
                storage::ContentScope nested; // nested in a false scope: false
                QVERIFY(!nested.pinned());
            }
            // Closing the nested scope has to bring back the outer false, not clear the pin
            // altogether.
            QVERIFY(!storage::storage_allowed());
            // Work records do not follow the pin.
            QVERIFY(storage::work_records_allowed());
        }
        // The next capture stores.
        QVERIFY(!storage::current_pin().has_value());
        QVERIFY(storage::storage_allowed());
    }

    // A true pin is no promise. It permits storing, but the folder must still be there each time
    // someone asks.
    void truePinStillSeesTheFolderGo()
    {
        test::TempHome home;
        const QString folder = enableStorage(home);
        storage::ContentScope scope;
        QVERIFY(scope.pinned());
        // config.yaml stays as it is, so the answer can change only if the folder itself is looked
        // at again and not just the cached text.
        QVERIFY(QDir(folder).removeRecursively());
        QVERIFY(!storage::storage_allowed());
        QDir().mkpath(folder);
        // Losing the folder does not lower the pin: once the folder is back, the same scope may
        // store again.
        QVERIFY(storage::storage_allowed());
    }

    void pinBelongsToItsThread()
    {
        test::TempHome home;
        storage::ContentScope scope; // no folder: pinned false
        // Read on the thread that owns the pin, since a new thread could not see it. An empty
        // optional would mean that no pin is set, which differs from a pin of false.
        const std::optional<bool> pin = storage::current_pin();
        QCOMPARE(pin, std::optional<bool>(false));
        enableStorage(home);

        // Both start with the opposite of the expected value, so a thread that never reached the
        // assignments would fail the test.
        bool freshThread = false;
        bool adoptedThread = true;
        // The first question is asked without a pin and finds the folder just enabled, so it gives
        // true. The second is asked inside a scope opened with the handed-over false. join() comes
        // before the checks, so plain bools are enough.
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
        // The lambda needs its "-> int" because a body that only throws would be deduced as void.
        // Recording the pin inside proves that it was set before the exception removed it.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, storage::content_scope([&]() -> int {
                                     inside = storage::current_pin();
                                     throw std::runtime_error("capture failed");
                                 }));
        QCOMPARE(inside, std::optional<bool>(false));
        QVERIFY(!storage::current_pin().has_value());
        // On the normal path content_scope() passes the callable's result through.
        QCOMPARE(storage::content_scope([] { return 7; }), 7);
    }

    // clear_config_cache() is not called here on purpose: the policy has to notice a rewritten or
    // removed file by itself. The writes follow one another at once, so comparing times in whole
    // seconds would not be enough.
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
        // Otherwise a good config read by an earlier test could be the one that load_config()
        // falls back on.
        settings::reset_last_good_config();
        const QString folder = enableStorage(home);
        // This call is needed for more than its check: it is the good reading that load_config()
        // returns to once the file is broken.
        QCOMPARE(settings::load_config().storage_folder(), folder);
        QVERIFY(storage::storage_allowed());

        writeConfig(home, config);
        // Either reader may be first to read the new version.
        for (const bool storageFirst : {true, false}) {
            // Makes the second round read the file anew; without it the answer could come from
            // what the first round had read.
            storage::clear_config_cache();
            if (storageFirst)
                QVERIFY(!storage::storage_configured());
            // load_config() goes on naming the old folder while the policy says no. So a folder in
            // the loaded settings does not prove that storing is allowed.
            QCOMPARE(settings::load_config().storage_folder(), folder);
            QVERIFY(!storage::storage_configured());
            QVERIFY(!storage::storage_allowed());
            QVERIFY(!storage::work_records_allowed());
        }

        // A readable file is enough to allow storing again; nothing else has to be reset.
        writeConfig(home, folderSetting(folder));
        storage::clear_config_cache();
        QVERIFY(storage::storage_allowed());
        settings::reset_last_good_config();
    }

    // Every cause that keeps a result out of the work records, with the words
    // that capture's notice carries. The run's settings are what a capture
    // takes: load_config() as the file stands, after `before` was read by
    // this process (a good reading earlier in the same run) when given.
    void keepDecision_data()
    {
        QTest::addColumn<QByteArray>("config");  // "<records>": an existing folder; "-": no file; "@link": a link to nothing
        QTest::addColumn<bool>("afterFirstRun"); // the first start was made before
        QTest::addColumn<QByteArray>("before");  // read by this run first (empty: a fresh start)
        QTest::addColumn<int>("cause");
        QTest::addColumn<QString>("words");      // "<records>" and "<config>" stand for the paths

        using C = storage::KeepCause;
        // Reused by rows that add more lines, so that the folder is valid and only the added line
        // causes the result.
        const QByteArray folder = "specimen_dir: \"<records>\"\n";
        QTest::newRow("kept") << folder << true << QByteArray() << int(C::Kept) << QString();
        // The same text as in "two-line file broken after a first run" below. Only the good
        // reading made before it differs, and that turns ConfigUnreadable into Kept.
        QTest::newRow("kept: broken after a good reading in this run")
            << QByteArray(folder + "hotkey: [x\n") << true << folder << int(C::Kept) << QString();
        // Unlike a broken file, a missing one is not covered by the earlier good reading: the
        // result is not kept.
        QTest::newRow("deleted while the tray runs, after a good reading")
            << QByteArray("-") << true << folder << int(C::ConfigMissing)
            << QString("설정 파일 config.yaml이 없어(지워졌거나 옮겨졌습니다) 이 결과를 작업 기록에 남기지 않았습니다. 파일을 "
                       "제자리에 되돌리거나, 설정 → 단축키·저장에서 저장 폴더를 다시 고르면 다음 작업부터 남깁니다. 파일: "
                       "<config>");
        // A missing file has two meanings. Before the first run no folder has been chosen yet
        // (NoFolder); in "deleted before a start" the same absence after a first run means that
        // the file was lost (ConfigMissing).
        QTest::newRow("new install: no file") << QByteArray("-") << false << QByteArray() << int(C::NoFolder)
                                              << QString("저장 폴더를 고르지 않아 이 결과를 작업 기록에 남기지 않았습니다.");
        QTest::newRow("new install: 0 bytes") << QByteArray("") << false << QByteArray() << int(C::NoFolder)
                                              << QString("저장 폴더를 고르지 않아");
        // The file can be read and just names no folder, so this is the user's choice and not a
        // fault of the file, even after a first run.
        QTest::newRow("folder declined") << QByteArray("show_notification: true\n") << true << QByteArray()
                                         << int(C::NoFolder) << QString("실행마다 한 번만");
        QTest::newRow("deleted before a start") << QByteArray("-") << true << QByteArray() << int(C::ConfigMissing)
                                                << QString("config.yaml이 없어(지워졌거나 옮겨졌습니다)");
        // The message has to name the target that is gone, since the link itself is still in its
        // place.
        QTest::newRow("a link whose target is gone")
            << QByteArray("@link") << true << QByteArray() << int(C::ConfigMissing)
            << QString("config.yaml 링크가 가리키는 파일(<records>/share/config.yaml)이 없어");
        QTest::newRow("0 bytes after a first run") << QByteArray("") << true << QByteArray() << int(C::ConfigEmpty)
                                                   << QString("config.yaml이 비어 있어(저장 폴더 설정이 없습니다) 이 결과를");
        QTest::newRow("blank lines after a first run") << QByteArray("\n  \n\n") << true << QByteArray()
                                                       << int(C::ConfigEmpty) << QString("파일: <config>");
        QTest::newRow("comments only after a first run") << QByteArray("# saved\n# by hand\n") << true << QByteArray()
                                                         << int(C::ConfigEmpty) << QString("비어 있어");
        QTest::newRow("folder gone") << QByteArray("specimen_dir: \"<records>/unplugged\"\n") << true << QByteArray()
                                     << int(C::FolderGone)
                                     << QString("저장 폴더(<records>/unplugged)가 없어 이 결과를 작업 기록에 남기지 않았습니다. "
                                                "드라이브나 공유 폴더를 다시 연결하거나, 설정 → 단축키·저장에서 저장 폴더를 "
                                                "다시 고르면 다음 작업부터 남깁니다.");
        // When a key is given twice the later one counts. The first names the existing folder, the
        // second a "share" folder that was never made, so the cause is FolderGone.
        QTest::newRow("later duplicate names a missing folder")
            << QByteArray(folder + "specimen_dir: \"<records>/share\"\n") << true << QByteArray() << int(C::FolderGone)
            << QString("저장 폴더(<records>/share)가 없어");
        QTest::newRow("a list") << QByteArray("specimen_dir: [\"<records>\"]\n") << true << QByteArray()
                                << int(C::FolderValueWrong) << QString("specimen_dir이 폴더 경로가 아니어서(목록)");
        QTest::newRow("a number") << QByteArray("specimen_dir: 5\n") << true << QByteArray() << int(C::FolderValueWrong)
                                  << QString("폴더 경로가 아니어서(숫자)");
        QTest::newRow("a relative path") << QByteArray("specimen_dir: records\n") << true << QByteArray()
                                         << int(C::FolderValueWrong) << QString("(records: 전체 경로가 아닙니다)");
        // The same fault is told alike in a two-line file and a longer one.
        QTest::newRow("two-line file broken after a first run")
            << QByteArray(folder + "hotkey: [x\n") << true << QByteArray() << int(C::ConfigUnreadable)
            << QString("config.yaml 파일의 2번째 줄을 읽을 수 없어 이 결과를 작업 기록에 남기지 않았습니다(괄호 [ ] 또는 "
                       "{ }의 짝이 맞지 않습니다). 그 줄을 고쳐 저장하면 다음 작업부터 다시 남깁니다.");
        QTest::newRow("longer file broken after a first run")
            << QByteArray(folder + "show_notification: true\nnotification_sound: false\nhotkey: [x\n") << true
            << QByteArray() << int(C::ConfigUnreadable)
            << QString("config.yaml 파일의 4번째 줄을 읽을 수 없어 이 결과를 작업 기록에 남기지 않았습니다(괄호 [ ] 또는 "
                       "{ }의 짝이 맞지 않습니다). 그 줄을 고쳐 저장하면 다음 작업부터 다시 남깁니다.");
        // Root may write regardless of permission bits, so for root the locked folder would not
        // give the expected cause.
        if (::geteuid() != 0) {
            QTest::newRow("folder not writable") << QByteArray("specimen_dir: \"<records>/locked\"\n") << true
                                                 << QByteArray() << int(C::FolderNotWritable)
                                                 << QString("저장 폴더(<records>/locked)에 쓸 수 없어");
        }
    }

    void keepDecision()
    {
        QFETCH(QByteArray, config);
        QFETCH(bool, afterFirstRun);
        QFETCH(QByteArray, before);
        QFETCH(int, cause);
        QFETCH(QString, words);
        test::TempHome home;
        // The rows run in one process; without this, a good config read for one row could decide
        // the next.
        settings::reset_last_good_config();
        const QString records = home.path("records");
        QDir().mkpath(records);
        QDir().mkpath(records + "/locked");
        // The owner may list and enter the folder but not write to it, so it exists and is still
        // unusable. The write bit is put back at the end of the test.
        QFile::setPermissions(records + "/locked", QFile::ReadOwner | QFile::ExeOwner);
        // This marker in the user data folder is what makes the home look as if a first start had
        // been made.
        if (afterFirstRun)
            test::writeFile(QDir(home.userDataDir()).filePath("main_hub_seen_v1"), "1");
        // Takes the text by value, so the replacement works on a copy and the row's own data stays
        // as it was.
        const auto placed = [&](QByteArray text) { return text.replace("<records>", records.toUtf8()); };
        if (!before.isEmpty()) {
            writeConfig(home, placed(before));
            // Loads the earlier config as the running program would and makes sure it was good;
            // otherwise the row would not test a fallback at all.
            QVERIFY(storage::keep_decision(settings::load_config()).kept());
        }
        // The old file has to go in every case: "-" needs it absent, and QFile::link() does not
        // overwrite an existing file.
        QFile::remove(configPath(home));
        if (config == "@link")
            QVERIFY(QFile::link(records + "/share/config.yaml", configPath(home)));
        else if (config != "-")
            writeConfig(home, placed(config));
        // The file was just swapped, so the decision must not rest on the reading of the earlier
        // one.
        storage::clear_config_cache();

        const storage::KeepDecision decision = storage::keep_decision(settings::load_config());
        QCOMPARE(int(decision.cause), cause);
        QCOMPARE(decision.kept(), cause == int(storage::KeepCause::Kept));
        words.replace("<records>", records).replace("<config>", configPath(home));
        // An empty expectation needs a check of its own, because contains() is true of any text
        // when asked for an empty string.
        if (words.isEmpty())
            QVERIFY(decision.words().isEmpty());
        else
            QVERIFY2(decision.words().contains(words), qPrintable(decision.words()));
        // Every "no" says that this result was not kept.
        if (!decision.kept())
            QVERIFY2(decision.words().contains("이 결과를 작업 기록에 남기지 않았습니다"), qPrintable(decision.words()));
        QFile::setPermissions(records + "/locked", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        settings::reset_last_good_config();
    }

    // A write that fails on the way: the system's cause is the result's cause.
    void keepFailure_data()
    {
        // Each row pairs an errno with the cause the user is told. Several may share one: ENOSPC
        // and EDQUOT both give DiskFull, EACCES and EROFS both give FolderNotWritable and differ
        // only in the reason within the message.
        QTest::addColumn<int>("error");
        QTest::addColumn<bool>("folderThere");
        QTest::addColumn<int>("cause");
        QTest::addColumn<QString>("words");
        using C = storage::KeepCause;
        QTest::newRow("full disk") << ENOSPC << true << int(C::DiskFull)
                                   << QString("저장 폴더(<records>)의 디스크 공간이 부족해 이 결과를 작업 기록에 남기지 "
                                              "않았습니다. 공간을 비운 뒤 작업 기록에서 다시 시도하세요.");
        QTest::newRow("quota") << EDQUOT << true << int(C::DiskFull) << QString("디스크 공간이 부족해");
        QTest::newRow("result too large") << EFBIG << true << int(C::TooLarge) << QString("결과가 파일 크기 제한을 넘어");
        QTest::newRow("no permission") << EACCES << true << int(C::FolderNotWritable)
                                       << QString("저장 폴더(<records>)에 쓸 수 없어(쓰기 권한이 없습니다.)");
        QTest::newRow("read-only") << EROFS << true << int(C::FolderNotWritable) << QString("읽기 전용 위치입니다.");
        // The only row whose folder does not exist, as when a drive is unplugged between the
        // decision and the write.
        QTest::newRow("folder gone meanwhile") << ENOENT << false << int(C::FolderGone) << QString("가 없어");
        QTest::newRow("disk error") << EIO << true << int(C::WriteFailed)
                                    << QString("에 기록하지 못해(디스크 입출력 오류가 발생했습니다.)");
        // With an errno of 0 there is no system reason to quote, so the general cause is used,
        // with the advice to check the folder.
        QTest::newRow("no errno") << 0 << true << int(C::WriteFailed) << QString("폴더를 확인한 뒤 작업 기록에서 다시 시도하세요.");
    }

    void keepFailure()
    {
        QFETCH(int, error);
        QFETCH(bool, folderThere);
        QFETCH(int, cause);
        QFETCH(QString, words);
        test::TempHome home;
        // The missing folder gets a name of its own that is never created, so nothing has to be
        // removed first.
        const QString records = home.path(folderThere ? "records" : "records-gone");
        if (folderThere)
            QDir().mkpath(records);
        // No write takes place. The error is built by hand, which lets a full disk or an I/O fault
        // be tested without causing one.
        const storage::KeepDecision decision = storage::keep_failure(OsError("write failed", error), records);
        QCOMPARE(int(decision.cause), cause);
        QVERIFY(!decision.kept());
        words.replace("<records>", records);
        QVERIFY2(decision.words().contains(words), qPrintable(decision.words()));
        QVERIFY2(decision.words().contains("이 결과를 작업 기록에 남기지 않았습니다"), qPrintable(decision.words()));
    }

    void failuresCarryTheFixedMessages()
    {
        test::TempHome home;
        try {
            // No config exists yet, so this has to throw. If it returned, QFAIL would end the test
            // there.
            storage::require_storage();
            QFAIL("no failure");
        } catch (const PermissionDeniedError& e) {
            QCOMPARE(e.message(), QString("내용 저장 권한과 저장 폴더를 설정 → 단축키·저장에서 확인하세요."));
        }
        try {
            // Here the decision is made on the settings handed in: a relative folder is refused
            // with the message for work records, which differs from the one above.
            storage::require_work_records(settings::parse(Json{{"specimen_dir", "relative"}}));
            QFAIL("no failure");
        } catch (const PermissionDeniedError& e) {
            QCOMPARE(e.message(), QString("로그인과 작업 기록 보관 폴더를 확인하세요."));
        }
        const QString folder = enableStorage(home);
        // From here on a valid folder is set and the checks are the calls themselves: they pass by
        // returning, and an exception would fail the test.
        storage::require_storage();
        storage::require_work_records();
        storage::require_work_records(settings::parse(Json{{"specimen_dir", folder.toStdString()}}));
    }
};

QTEST_GUILESS_MAIN(TestStoragePolicy)
#include "test_storage_policy.moc"
