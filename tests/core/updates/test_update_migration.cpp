// The settings migration across updates: the three-way merge and the
// pending plan from preparation to the first start of the new release, and
// the record of the last update notice.
#include "core/updates/update_migration.h"
#include "core/updates/update_notice.h"
#include "temp_home.h"
#include "utils/yaml.h"

#include <QDir>
#include <QFileInfo>
#include <QtTest>

using namespace qo;
using namespace qo::updates;

namespace {

// Comparing parsed values instead of text lets an expectation ignore comments, quoting and
// spacing; tests that care about the exact bytes read the file directly.
Json y(const char* text) { return yaml::load(QByteArray(text)); }

} // namespace

// Tests either call three_way_merge() on values or go through files: they prepare a plan, let the
// new release's files land, then apply the plan with a running version and read back what is on
// disk.
class TestUpdateMigration : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;

    // Needs m_home, so it can be called only after init() has run.
    QString base(const QString& name) const { return QDir(m_home->baseDir()).filePath(name); }

    // The old release's defaults, the user's files under it, then the new
    // release's files in place (as an installer leaves them).
    void prepareUpdate(const QByteArray& oldDefault, const QByteArray& user, const QByteArray& newDefault,
                       const QString& target = QStringLiteral("0.2.155"))
    {
        test::writeFile(base("_defaults/config.yaml"), oldDefault);
        test::writeFile(base("config.yaml"), user);
        // Has to run between the two pairs of writes. It saves the old defaults and the user's
        // file, and the next two lines overwrite both, so from then on the user's values exist
        // only in the pending plan's folder.
        prepare_yaml_migration(target);
        // The live file now holds the new defaults, not the user's settings. Tests that go through
        // here therefore find the new release's text in config.yaml.pre-merge.
        test::writeFile(base("config.yaml"), newDefault);
        test::writeFile(base("_defaults/config.yaml"), newDefault);
    }

private Q_SLOTS:
    void init()
    {
        // Destroys the previous home before the next is built. Assigning the new one directly
        // would run its constructor first and the old destructor after it.
        m_home.reset();
        m_home = std::make_unique<test::TempHome>();
        QDir().mkpath(m_home->baseDir());
    }

    // In each row the old default decides who wins: a value that differs from it is the user's
    // choice and stays, a value equal to it follows the new release.
    void merge_data()
    {
        QTest::addColumn<QByteArray>("oldDefault");
        QTest::addColumn<QByteArray>("user");
        QTest::addColumn<QByteArray>("newDefault");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("user change kept") << QByteArray("show_notification: true") << QByteArray("show_notification: false")
                                          << QByteArray("show_notification: true") << QByteArray("show_notification: false");
        // The user's 30 equals the old default 30, so it counts as never chosen and moves to 60.
        QTest::newRow("untouched default follows") << QByteArray("timeout: 30") << QByteArray("timeout: 30")
                                                   << QByteArray("timeout: 60") << QByteArray("timeout: 60");
        // The new release has neither key. a was changed from 1 to 2 and survives; b still has its
        // old default 1 and goes away with the release's key.
        QTest::newRow("removed key, user changed") << QByteArray("a: 1\nb: 1") << QByteArray("a: 2\nb: 1")
                                                   << QByteArray("{}") << QByteArray("a: 2");
        // A key missing from the user's file is not kept as a deletion: a comes back, with the new
        // default 5.
        QTest::newRow("user deleted, release keeps") << QByteArray("a: 1\nb: 1") << QByteArray("b: 1")
                                                     << QByteArray("a: 5\nb: 1") << QByteArray("a: 5\nb: 1");
        // mine is in neither set of defaults and is carried over, while a, untouched at 1, follows
        // to 2.
        QTest::newRow("user added") << QByteArray("a: 1") << QByteArray("a: 1\nmine: x") << QByteArray("a: 2")
                                    << QByteArray("a: 2\nmine: x");
        // Maps are merged per key, so enabled keeps the user's true while check_on_startup arrives
        // from the new release inside the same map.
        QTest::newRow("nested key by key")
            << QByteArray("updates:\n  enabled: false\n  channel: stable")
            << QByteArray("updates:\n  enabled: true\n  channel: stable")
            << QByteArray("updates:\n  enabled: false\n  channel: stable\n  check_on_startup: true")
            << QByteArray("updates:\n  enabled: true\n  channel: stable\n  check_on_startup: true");
        // Lists are one value. [3] differs from the old [1, 2], so it stays as it is and the
        // release's new 4 is not added to it.
        QTest::newRow("list replaced whole") << QByteArray("l: [1, 2]") << QByteArray("l: [3]") << QByteArray("l: [1, 2, 4]")
                                             << QByteArray("l: [3]");
        QTest::newRow("list untouched follows") << QByteArray("l: [1, 2]") << QByteArray("l: [1, 2]")
                                                << QByteArray("l: [1, 2, 4]") << QByteArray("l: [1, 2, 4]");
        // With text on one side and maps on the other there are no keys to merge one by one; the
        // user's changed value wins whole.
        QTest::newRow("mixed types") << QByteArray("a: {x: 1}") << QByteArray("a: text") << QByteArray("a: {x: 2}")
                                     << QByteArray("a: text");
        // Swapping x and y is not a change by the user: y still has its old default 2 and moves to
        // 3.
        QTest::newRow("key order ignored") << QByteArray("m: {x: 1, y: 2}") << QByteArray("m: {y: 2, x: 1}")
                                           << QByteArray("m: {x: 1, y: 3}") << QByteArray("m: {x: 1, y: 3}");
        // 30.0 loads as a real and 30 as an integer. If the two counted as different, the setting
        // would stay at 30.0 instead of following to 60.
        QTest::newRow("integer equals real") << QByteArray("t: 30") << QByteArray("t: 30.0") << QByteArray("t: 60")
                                             << QByteArray("t: 60");
    }

    void merge()
    {
        QFETCH(QByteArray, oldDefault);
        QFETCH(QByteArray, user);
        QFETCH(QByteArray, newDefault);
        QFETCH(QByteArray, expected);
        const Json merged = three_way_merge(y(oldDefault), y(user), y(newDefault));
        QVERIFY2(same_value(merged, y(expected)), merged.dump().c_str());
    }

    void mergeKeepsTheNewReleaseOrder()
    {
        // The new release's keys lead in its own order, a, c, b, and z, which only the user has,
        // goes last. Following the old or the user's file would put b first.
        const Json merged = three_way_merge(y("b: 1\na: 1"), y("b: 1\na: 1\nz: 0"), y("a: 2\nc: 3\nb: 1"));
        std::vector<std::string> keys;
        for (auto it = merged.begin(); it != merged.end(); ++it)
            keys.push_back(it.key());
        QCOMPARE(keys, (std::vector<std::string>{"a", "c", "b", "z"}));
    }

    void mergeAtTheTargetVersion()
    {
        // The user changed show_notification to false, so that stays; timeout is still 30 and
        // follows to 60; new_key comes from the release; old_only is in neither the user's file
        // nor the new one and disappears.
        prepareUpdate("show_notification: true\ntimeout: 30\nold_only: 1\n", "show_notification: false\ntimeout: 30\n# 내 설정\n",
                      "show_notification: true\ntimeout: 60\nnew_key: 새 값\n");
        const Json plan = json::parse(test::readFile(QDir(pending_migration_dir()).filePath("plan.json")));
        QCOMPARE(plan["target_version"], Json("0.2.155"));
        QCOMPARE(plan["files"], Json::array({"config.yaml"}));

        // Another version runs (a failed install restarted the old one): nothing yet.
        QCOMPARE(apply_pending_yaml_migration(QStringLiteral("0.2.154")), QStringList());
        // The plan has to survive a start of the wrong version. The live file already holds the
        // new defaults, so dropping the plan here would lose the user's changes.
        QVERIFY(QFileInfo::exists(pending_migration_dir()));

        // The result lists the files that were rewritten, not merely those named in the plan.
        QCOMPARE(apply_pending_yaml_migration(QStringLiteral("0.2.155")), QStringList{"config.yaml"});
        QVERIFY(same_value(y(test::readFile(base("config.yaml"))),
                           y("show_notification: false\ntimeout: 60\nnew_key: 새 값")));
        // The backup is the live file as it stood just before the merge, byte for byte, which here
        // is the new default that prepareUpdate() put in place.
        QCOMPARE(test::readFile(base("config.yaml.pre-merge")), QByteArray("show_notification: true\ntimeout: 60\nnew_key: 새 값\n"));
        QVERIFY(!QFileInfo::exists(pending_migration_dir()));
        // An applied plan is moved out of the pending folder into the archive, under a name that
        // begins with its target version. That move is also what makes a second call find nothing.
        const QStringList archived = QDir(QDir(m_home->userDataDir()).filePath("updates/migrations")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        QCOMPARE(archived.size(), 1);
        QVERIFY(archived[0].startsWith("0.2.155-"));
        // Applied once.
        QCOMPARE(apply_pending_yaml_migration(QStringLiteral("0.2.155")), QStringList());
    }

    void nothingToMergeStillArchives()
    {
        // The user's a: 1 equals the old default, so the merge gives a: 2, which the live file
        // already says. Nothing is rewritten and no backup is made, but the plan must still leave
        // the pending folder.
        prepareUpdate("a: 1\n", "a: 1\n", "a: 2\n");
        QCOMPARE(apply_pending_yaml_migration(QStringLiteral("0.2.155")), QStringList());
        QCOMPARE(test::readFile(base("config.yaml")), QByteArray("a: 2\n"));
        QVERIFY(!QFileInfo::exists(base("config.yaml.pre-merge")));
        QVERIFY(!QFileInfo::exists(pending_migration_dir()));
    }

    void storageKeysFollowTheUserWithAFolder()
    {
        // By the plain rule save_history, still at its old default false, would follow the release
        // to true. Because the user has set specimen_dir, it keeps false instead; other is an
        // ordinary key and moves to 2.
        prepareUpdate("specimen_dir: ''\nsave_history: false\nother: 1\n",
                      "specimen_dir: /srv/records\nsave_history: false\nother: 1\n",
                      "specimen_dir: ''\nsave_history: true\nother: 2\n");
        QCOMPARE(apply_pending_yaml_migration(QStringLiteral("0.2.155")), QStringList{"config.yaml"});
        QVERIFY(same_value(y(test::readFile(base("config.yaml"))),
                           y("specimen_dir: /srv/records\nsave_history: false\nother: 2")));
    }

    void separateReleaseDefaults()
    {
        // An update that leaves the user's folder alone: the new values come
        // from the new release's defaults, the user's live file is rewritten.
        const QString oldTree = m_home->path("old/_defaults");
        const QString newTree = m_home->path("new/_defaults");
        test::writeFile(oldTree + "/config.yaml", "a: 1\nb: 1\n");
        // An empty file in both trees gives nothing to merge, so prompts.yaml must not appear in
        // the result list.
        test::writeFile(oldTree + "/prompts.yaml", "");
        test::writeFile(newTree + "/config.yaml", "a: 1\nb: 2\nc: 3\n");
        test::writeFile(newTree + "/prompts.yaml", "");
        test::writeFile(base("config.yaml"), "a: 9\nb: 1\n");
        // The last argument is the defaults folder to read: the old release's tree when preparing,
        // the new release's when applying.
        prepare_yaml_migration("1.0.0", std::nullopt, oldTree);
        QCOMPARE(apply_pending_yaml_migration("1.0.0", std::nullopt, newTree), QStringList{"config.yaml"});
        // a was changed from 1 to 9 and stays, b is still 1 and follows to 2, and c is added with
        // 3.
        QVERIFY(same_value(y(test::readFile(base("config.yaml"))), y("a: 9\nb: 2\nc: 3")));
        // Nothing replaced the live file between the two calls, so here the backup is the user's
        // own text.
        QCOMPARE(test::readFile(base("config.yaml.pre-merge")), QByteArray("a: 9\nb: 1\n"));
    }

    // The comments are the clinician's documentation of the settings: each
    // stays with the key it stands above, the user's own notes first, the new
    // release's for the keys it adds; a block scalar's "#" lines are content.
    void commentsStayWithTheirKeys()
    {
        prepareUpdate("# 퀼오빗 설정\n\n# 캡처 알림\nshow_notification: true\ntimeout: 30\n",
                      "# 퀼오빗 설정\n\n# 캡처 알림\nshow_notification: false\n# 내 메모: 느린 망\ntimeout: 90\n"
                      "hotkeys:\n  # 주 캡처\n  capture: <ctrl>+<alt>+x\nnote: |\n  # 본문의 줄\n  끝\n# 마지막 줄\n",
                      "# 퀼오빗 설정\n\n# 캡처 알림\nshow_notification: true\ntimeout: 60\n# 새 기능\nnew_key: 1\n");
        QCOMPARE(apply_pending_yaml_migration(QStringLiteral("0.2.155")), QStringList{"config.yaml"});
        const QByteArray text = test::readFile(base("config.yaml"));
        // The doubled backslashes reach the YAML parser as \n escapes, so the expected note is the
        // two-line text with its "#" kept as content.
        QVERIFY(same_value(y(text), y("show_notification: false\ntimeout: 90\nnew_key: 1\n"
                                       "hotkeys:\n  capture: <ctrl>+<alt>+x\nnote: \"# 본문의 줄\\n끝\\n\"")));
        const QList<QByteArray> lines = text.split('\n');
        const auto above = [&](const QByteArray& keyLine) {
            for (qsizetype i = 1; i < lines.size(); ++i)
                if (lines[i].startsWith(keyLine))
                    return lines[i - 1];
            return QByteArray("(no such line)");
        };
        // The blank line is part of the check: without it the file's heading would run into the
        // comment of the first key.
        QVERIFY2(text.startsWith("# 퀼오빗 설정\n\n"), text.constData());
        QCOMPARE(above("show_notification:"), QByteArray("# 캡처 알림"));
        QCOMPARE(above("timeout:"), QByteArray("# 내 메모: 느린 망"));
        QCOMPARE(above("new_key:"), QByteArray("# 새 기능"));
        QCOMPARE(above("  capture:"), QByteArray("  # 주 캡처"));
        // This comment stands above no key, so it has to stay at the end, after the keys that only
        // the user has.
        QVERIFY2(text.trimmed().endsWith("# 마지막 줄"), text.constData());
        // Two matches would mean the block's line was also copied out as a comment.
        QCOMPARE(text.count("# 본문의 줄"), 1);
    }

    // List items: each item's comment stays with that item only, and a
    // block text inside an item is never mistaken for keys or comments.
    void listItemsKeepTheirOwnComments()
    {
        // The second rule's comment is indented less than the block text before it, which ends
        // that block. "Dose: 5 mg" looks like a key and the last item is a bare block, yet both
        // are plain text.
        prepareUpdate("a: 1\n", "a: 2\nrules:\n- text: |\n    # 본문\n    Dose: 5 mg\n  # 둘째 규칙\n- text: b\n- |\n  # 목록 본문\n  c\n",
                      "a: 1\nb: 1\n");
        QCOMPARE(apply_pending_yaml_migration(QStringLiteral("0.2.155")), QStringList{"config.yaml"});
        const QByteArray text = test::readFile(base("config.yaml"));
        QVERIFY2(same_value(y(text), y("a: 2\nb: 1\nrules:\n- text: \"# 본문\\nDose: 5 mg\\n\"\n- text: b\n- \"# 목록 본문\\nc\\n\"\n")),
                 text.constData());
        QCOMPARE(text.count("# 둘째 규칙"), 1);
        // The comment is expected directly above its item and at the item's own indentation, not
        // at the deeper one the user gave it.
        QVERIFY2(text.contains("# 둘째 규칙\n- text: b"), text.constData());
    }

    // Records an earlier run left behind, missing a member: read as absent,
    // never as whatever lies past the record's end.
    void recordsMissingAMember()
    {
        prepareUpdate("a: 1\n", "a: 3\n", "a: 2\n");
        const QString plan = QDir(pending_migration_dir()).filePath("plan.json");
        test::writeFile(plan, R"({"files": ["config.yaml"]})");
        QCOMPARE(apply_pending_yaml_migration(QStringLiteral("0.2.155")), QStringList());
        // Adding schema_version is not enough: without target_version the plan matches no running
        // version, so a stays at 2 although the user had 3.
        test::writeFile(plan, R"({"schema_version": 1, "files": ["config.yaml"]})");
        QCOMPARE(apply_pending_yaml_migration(QStringLiteral("0.2.155")), QStringList());
        QCOMPARE(test::readFile(base("config.yaml")), QByteArray("a: 2\n"));

        test::writeFile(notice_state_path(), R"({"shown": true})");
        // The record says shown but names no version, so the notice is due. This call also records
        // 1.2.3, which is why the same question on the next line gets the opposite answer; the
        // order of the two matters.
        QVERIFY(should_show_update_notice(QStringLiteral("1.2.3")));
        QVERIFY(!should_show_update_notice(QStringLiteral("1.2.3")));
    }

    void brokenFileIsSkipped()
    {
        // The user's file does not parse, so there is nothing to merge from. The call must return
        // normally with an empty list and leave the new defaults in place.
        prepareUpdate("a: 1\n", "a: [unclosed\n", "a: 2\n");
        QCOMPARE(apply_pending_yaml_migration(QStringLiteral("0.2.155")), QStringList());
        QCOMPARE(test::readFile(base("config.yaml")), QByteArray("a: 2\n"));
    }
};

// A QCoreApplication is enough, since no test here needs a GUI. The class is declared in this
// .cpp, so its moc output has to be included after it.
QTEST_GUILESS_MAIN(TestUpdateMigration)
#include "test_update_migration.moc"
