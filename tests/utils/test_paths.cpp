/*
 * Checks where the program keeps its data and how release files get there, along with window
 * titles and wheel steps. Tests that depend on the system or on being packaged install a
 * FakePlatform through installFake() and steer it by the returned pointer. The base folder is
 * cached, so a change of platform or of QUILLORBIT_BASE_DIR shows only after
 * reset_base_dir_cache(). Tests that touch files build their own TempHome, and cleanup() puts the
 * real platform back.
 */
#include "platform/fake/fake_platform.h"
#include "temp_home.h"
#include "utils/app_identity.h"
#include "base/errors.h"
#include "utils/paths.h"
#include "utils/seed_data.h"
#include "wait_deadline.h"

#include <QDir>
#include <QFileInfo>
#include <QtTest>

#include <atomic>
#include <sys/stat.h>
#include <utime.h>
#include <thread>

using namespace qo;
using qo::platform::System;
using qo::platform::fake::FakePlatform;

// m_real holds the platform that installFake() displaced and stays null in tests that do not call
// it; cleanup() relies on that to know whether there is something to restore.
class TestPaths : public QObject {
    Q_OBJECT

    std::unique_ptr<platform::Platform> m_real;

    // Call this at most once per test: a second call would store the first fake in m_real in place
    // of the real platform. The fake is owned by the platform layer after install(), so the
    // returned pointer is good only until cleanup() swaps it out.
    FakePlatform* installFake(const test::TempHome& home)
    {
        auto fake = std::make_unique<FakePlatform>();
        fake->home = home.home();
        fake->packagedBase = home.path("packaged-base");
        fake->bundleDir = home.path("bundle");
        FakePlatform* raw = fake.get();
        m_real = platform::install(std::move(fake));
        // A base folder worked out under the previous platform would otherwise still be returned.
        paths::reset_base_dir_cache();
        return raw;
    }

private Q_SLOTS:
    void cleanup()
    {
        if (m_real)
            platform::install(std::move(m_real));
        // Runs even when no fake was installed, since the cached path may lie in the finished
        // test's TempHome.
        paths::reset_base_dir_cache();
    }

    void userDataDirRules_data()
    {
        QTest::addColumn<QByteArray>("appData");
        QTest::addColumn<QByteArray>("localAppData");
        QTest::addColumn<QString>("expectedSuffix");
        QTest::newRow("APPDATA wins") << QByteArray("/x/roaming") << QByteArray("/x/local") << "/x/roaming/Quillorbit";
        // A variable that is set but empty counts as missing. The folder name differs too:
        // Quillorbit under APPDATA, Quillorbit-UserData under LOCALAPPDATA.
        QTest::newRow("empty APPDATA falls to LOCALAPPDATA") << QByteArray("") << QByteArray("/x/local") << "/x/local/Quillorbit-UserData";
        // The marker stands in for the base folder, which does not exist yet when the rows are
        // built. The test replaces it once it has a TempHome.
        QTest::newRow("neither: base/UserData") << QByteArray("") << QByteArray("") << "<base>/UserData";
    }
    void userDataDirRules()
    {
        QFETCH(QByteArray, appData);
        QFETCH(QByteArray, localAppData);
        QFETCH(QString, expectedSuffix);
        test::TempHome home;
        qputenv("APPDATA", appData);
        qputenv("LOCALAPPDATA", localAppData);
        expectedSuffix.replace("<base>", home.baseDir());
        QCOMPARE(paths::get_user_data_dir(), expectedSuffix);
        QVERIFY(!QFileInfo::exists(expectedSuffix)); // not created here
    }

    void baseDirChoices()
    {
        test::TempHome home;
        FakePlatform* fake = installFake(home);
        // The override beats every other rule, as the end of this test shows, so it must be gone
        // before the rules can be seen.
        qunsetenv("QUILLORBIT_BASE_DIR");
        // Development run: the source tree's data folder.
        QVERIFY(paths::get_base_dir().endsWith("/data"));
        // Installed on Linux: the XDG data folder, created.
        fake->packaged = true;
        // Without a reset after each switch, the path from the step before would come back and the
        // new rule would go untested.
        paths::reset_base_dir_cache();
        QCOMPARE(paths::get_base_dir(), home.path("packaged-base"));
        QVERIFY(QFileInfo(home.path("packaged-base")).isDir());
        // Installed on macOS: Application Support.
        fake->systemValue = System::MacOS;
        paths::reset_base_dir_cache();
        QCOMPARE(paths::get_base_dir(), home.home() + "/Library/Application Support/Quillorbit");
        // Installed on Windows: the executable's folder.
        fake->systemValue = System::Windows;
        paths::reset_base_dir_cache();
        QCOMPARE(paths::get_base_dir(), home.path("bundle"));
        // The override wins over all of them.
        qputenv("QUILLORBIT_BASE_DIR", QFile::encodeName(home.path("elsewhere")));
        paths::reset_base_dir_cache();
        QCOMPARE(paths::get_base_dir(), home.path("elsewhere"));
    }

    void resolveUserDataFile()
    {
        test::TempHome home;
        test::writeFile(home.baseDir() + "/document_order.json", "legacy");
        // Folder parts are dropped; the legacy copy is taken once.
        const QString target = paths::resolve_user_data_file("some/dir/document_order.json");
        QCOMPARE(target, home.userDataDir() + "/document_order.json");
        QCOMPARE(test::readFile(target), QByteArray("legacy"));
        // Once the target exists, it wins.
        test::writeFile(target, "newer");
        // The legacy file is changed again to show that it is not copied over a target that
        // already exists.
        test::writeFile(home.baseDir() + "/document_order.json", "reinstalled");
        paths::resolve_user_data_file("document_order.json");
        QCOMPARE(test::readFile(target), QByteArray("newer"));
        // Windows-style separators count as folder parts too.
        QCOMPARE(paths::resolve_user_data_file("a\\b\\x.json"), home.userDataDir() + "/x.json");
        QVERIFY_THROWS_EXCEPTION(InvalidValueError, paths::resolve_user_data_file(""));
        // Nothing is left after the last separator, so this is refused just like an empty name.
        QVERIFY_THROWS_EXCEPTION(InvalidValueError, paths::resolve_user_data_file("folder/"));
    }

    void resolveWhenUserDataIsBase()
    {
        test::TempHome home;
        // With both variables empty the user data folder is UserData under the base folder, the
        // same folder that is passed as the legacy one below. Source and target are then one file.
        qputenv("APPDATA", "");
        qputenv("LOCALAPPDATA", "");
        // The legacy folder and the user data folder coincide: nothing is copied, nothing fails.
        test::writeFile(home.baseDir() + "/UserData/prefs.json", "kept");
        const QString target = paths::resolve_user_data_file("prefs.json", home.baseDir() + "/UserData");
        QCOMPARE(test::readFile(target), QByteArray("kept"));
    }

    void seedingInstalledData()
    {
        test::TempHome home;
        FakePlatform* fake = installFake(home);
        // The override would win over packaged-base, which is where this test expects the seeded
        // files.
        qunsetenv("QUILLORBIT_BASE_DIR");
        fake->packaged = true;
        test::writeFile(home.path("bundle/config.yaml"), "release: 1\n");
        test::writeFile(home.path("bundle/prompts.yaml"), "prompts: v2\n");
        test::writeFile(home.path("bundle/assets/icon.png"), "png");
        test::writeFile(home.path("bundle/clinical_rules/antibiotics.yaml"), "rules: 1\n");
        test::writeFile(home.path("packaged-base/config.yaml"), "user: edited\n");
        test::writeFile(home.path("packaged-base/prompts.yaml"), "prompts: old\n");
        test::writeFile(home.path("packaged-base/assets/extra.png"), "mine");
        paths::seed_packaged_data();
        // The files follow different rules. An existing config.yaml is kept, prompts.yaml is
        // replaced and also stored under _defaults, and a file in assets that the bundle lacks
        // stays. config.yaml gets no copy under _defaults.
        QCOMPARE(test::readFile(home.path("packaged-base/config.yaml")), QByteArray("user: edited\n"));
        QCOMPARE(test::readFile(home.path("packaged-base/prompts.yaml")), QByteArray("prompts: v2\n"));
        QCOMPARE(test::readFile(home.path("packaged-base/_defaults/prompts.yaml")), QByteArray("prompts: v2\n"));
        QCOMPARE(test::readFile(home.path("packaged-base/clinical_rules/antibiotics.yaml")), QByteArray("rules: 1\n"));
        QCOMPARE(test::readFile(home.path("packaged-base/assets/extra.png")), QByteArray("mine"));
        QVERIFY(!QFileInfo::exists(home.path("packaged-base/_defaults/config.yaml")));
        // A fresh install takes the release config.
        QFile::remove(home.path("packaged-base/config.yaml"));
        paths::seed_packaged_data();
        QCOMPARE(test::readFile(home.path("packaged-base/config.yaml")), QByteArray("release: 1\n"));
    }

    // Seeding runs at every start while other processes read the base copy:
    // a reader sees the old or the new file whole, never a gap; a file whose
    // content is unchanged is left as it is; clinical rules a release does
    // not ship stay the deployer's.
    void seedingReplacesInPlace()
    {
        test::TempHome home;
        FakePlatform* fake = installFake(home);
        qunsetenv("QUILLORBIT_BASE_DIR");
        fake->packaged = true;
        // The two versions differ in filler and in length, 262157 and 307213 bytes, so a
        // half-written or mixed file matches neither.
        const QByteArray first = QByteArray("prompts: one\n") + QByteArray(256 * 1024, 'a');
        const QByteArray second = QByteArray("prompts: two\n") + QByteArray(300 * 1024, 'b');
        const QString shipped = home.path("bundle/prompts.yaml");
        const QString shippedRules = home.path("bundle/clinical_rules/renal_dosing.yaml");
        test::writeFile(shipped, first);
        test::writeFile(shippedRules, first);
        paths::seed_packaged_data();
        const QString prompts = home.path("packaged-base/prompts.yaml");
        const QString rules = home.path("packaged-base/clinical_rules/renal_dosing.yaml");

        struct stat before {};
        QCOMPARE(::stat(QFile::encodeName(rules).constData(), &before), 0);
        paths::seed_packaged_data();
        struct stat after {};
        QCOMPARE(::stat(QFile::encodeName(rules).constData(), &after), 0);
        // The same inode shows that the file was not swapped for a new one, and the same
        // modification time, down to nanoseconds, that it was not rewritten.
        QCOMPARE(after.st_ino, before.st_ino);
        QCOMPARE(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        QCOMPARE(after.st_mtim.tv_sec, before.st_mtim.tv_sec);

        std::atomic<bool> stop{false};
        std::atomic<int> reads{0};
        std::atomic<int> bad{0};
        // Reads the seeded copies, not the bundle files that the loop below rewrites. It starts
        // after the first seeding, so both files exist, and one that cannot be opened counts as
        // bad.
        std::thread reader([&] {
            while (!stop) {
                for (const QString& path : {prompts, rules}) {
                    QFile file(path);
                    const QByteArray read = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("missing");
                    if (read != first && read != second)
                        ++bad;
                    ++reads;
                }
            }
        });
        for (int round = 0; round < 40; ++round) {
            // Round 0 ships the second version while the first is in place, and the rounds
            // alternate from there, so every seeding has a real change to make.
            test::writeFile(shipped, round % 2 ? first : second);
            test::writeFile(shippedRules, round % 2 ? first : second);
            paths::seed_packaged_data();
        }
        // The 40 rounds may end before the reader has done much. Waiting for more than 100 reads
        // keeps the test from passing on almost no evidence.
        QTRY_VERIFY_WITH_TIMEOUT(reads > 100, qo::test::kWaitDeadlineMs);
        stop = true;
        reader.join();
        // Checked after the join, so the reader's last reads are counted as well.
        QCOMPARE(bad.load(), 0);

        // A release without clinical rules leaves the deployer's edit alone.
        QVERIFY(QDir(home.path("bundle/clinical_rules")).removeRecursively());
        test::writeFile(rules, "drugs: {}  # deployer\n");
        paths::seed_packaged_data();
        QCOMPARE(test::readFile(rules), QByteArray("drugs: {}  # deployer\n"));
    }

    // A run from source: the release settings and prompts fill only what is
    // missing, never a user's file, never through a link, never in a package.
    void seedingSourceRunDefaults()
    {
        test::TempHome home;
        FakePlatform* fake = installFake(home);
        // QUILLORBIT_BASE_DIR is left as it is here, unlike in the tests of a packaged run, and
        // the files are expected in the home's base folder.
        const QString base = home.baseDir();
        test::writeFile(base + "/_defaults/config.yaml", "release: 1\n");
        test::writeFile(base + "/_defaults/prompts.yaml", "prompts: v2\n");

        // In a package this call must do nothing, even though the defaults are there and
        // config.yaml is missing.
        fake->packaged = true;
        paths::seed_source_run_defaults();
        QVERIFY(!QFileInfo::exists(base + "/config.yaml"));
        fake->packaged = false;

        test::writeFile(base + "/prompts.yaml", "prompts: mine\n");
        paths::seed_source_run_defaults();
        QCOMPARE(test::readFile(base + "/config.yaml"), QByteArray("release: 1\n"));
        QCOMPARE(test::readFile(base + "/prompts.yaml"), QByteArray("prompts: mine\n"));
        QVERIFY(QFileInfo(base + "/config.yaml").isWritable());

        // A user's edit survives the next start.
        test::writeFile(base + "/config.yaml", "user: edited\n");
        paths::seed_source_run_defaults();
        QCOMPARE(test::readFile(base + "/config.yaml"), QByteArray("user: edited\n"));

        // A dangling link is left alone rather than written through.
        QFile::remove(base + "/prompts.yaml");
        // QFileInfo::exists() follows links, so a dangling one looks like a missing file. Seeding
        // has to notice the link itself, or it would create the file at the far end.
        QVERIFY(QFile::link(home.path("elsewhere/prompts.yaml"), base + "/prompts.yaml"));
        paths::seed_source_run_defaults();
        QVERIFY(!QFileInfo::exists(home.path("elsewhere/prompts.yaml")));
    }

    // config.yaml made from a release keeps the release's content and
    // modification time and is ours to edit; a link to nothing in its place
    // is replaced in a package, left alone in a run from source, and never
    // written through.
    void seededConfigFollowsTheRelease_data()
    {
        QTest::addColumn<bool>("packaged");
        QTest::newRow("package") << true;
        QTest::newRow("run from source") << false;
    }
    void seededConfigFollowsTheRelease()
    {
        QFETCH(bool, packaged);
        test::TempHome home;
        FakePlatform* fake = installFake(home);
        fake->packaged = packaged;
        if (packaged)
            qunsetenv("QUILLORBIT_BASE_DIR");
        const QString release = packaged ? home.path("bundle/config.yaml") : home.baseDir() + "/_defaults/config.yaml";
        const QString target = packaged ? home.path("packaged-base/config.yaml") : home.baseDir() + "/config.yaml";
        test::writeFile(release, "release: 1\n");
        // A fixed time in the past, so the target can match it only if the time was carried over
        // and not set by a fresh write.
        const struct utimbuf old {1000000000, 1000000000};
        QCOMPARE(::utime(QFile::encodeName(release).constData(), &old), 0);
        // The release file is made read-only for everyone. The target must still come out as 0644
        // below, so its permissions cannot simply be copied.
        QVERIFY(QFile::setPermissions(release, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
        const auto seed = [packaged] { packaged ? paths::seed_packaged_data() : paths::seed_source_run_defaults(); };

        const QString elsewhere = home.path("elsewhere/config.yaml");
        // The folder behind the link exists, so a write through the link would succeed and be
        // caught by the check after seeding.
        QVERIFY(QDir().mkpath(QFileInfo(elsewhere).path()));
        QVERIFY(QDir().mkpath(QFileInfo(target).path()));
        QVERIFY(QFile::link(elsewhere, target));
        seed();
        QVERIFY(!QFileInfo::exists(elsewhere));
        // In a package the link has become a regular file; in a run from source it is still a
        // link.
        QCOMPARE(QFileInfo(target).isSymLink(), !packaged);

        // Removes the file or the link itself, so the second seeding starts with nothing in place
        // in both modes.
        QFile::remove(target);
        seed();
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(target).constData(), &st), 0);
        // The mask drops the file type bits from st_mode and leaves the permission bits.
        QCOMPARE(st.st_mode & 07777, mode_t(0644));
        QCOMPARE(qint64(st.st_mtime), qint64(1000000000));
        QCOMPARE(test::readFile(target), QByteArray("release: 1\n"));
        // Hidden files are included, so a temporary copy left beside config.yaml would show up
        // here.
        QCOMPARE(QDir(QFileInfo(target).path()).entryList(QDir::Files | QDir::Hidden).filter("config"), QStringList{"config.yaml"});
    }

    void windowTitles_data()
    {
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("expected");
        // The section is trimmed first. Blanks alone leave nothing, so the title is the bare name
        // without a dash.
        QTest::newRow("blank") << "   " << "Quillorbit";
        QTest::newRow("started") << " 시작됨 " << "Quillorbit - 시작됨";
    }
    void windowTitles()
    {
        QFETCH(QString, section);
        QFETCH(QString, expected);
        QCOMPARE(identity::window_title(section), expected);
        QCOMPARE(identity::productDescription(), QStringLiteral("Quillorbit - AI 화면 캡처 도구"));
    }

    void wheelSteps_data()
    {
        QTest::addColumn<int>("system");
        QTest::addColumn<int>("delta");
        QTest::addColumn<int>("steps");
        QTest::newRow("win zero") << int(System::Windows) << 0 << 0;
        QTest::newRow("win 60") << int(System::Windows) << 60 << 0;
        // On Windows 120 units make one step and the sign is turned round: 120 gives -1 and -240
        // gives 2.
        QTest::newRow("win 120") << int(System::Windows) << 120 << -1;
        QTest::newRow("win -240") << int(System::Windows) << -240 << 2;
        // Part steps are cut towards zero. Rounding down would turn -119 into one whole step
        // instead of 0.
        QTest::newRow("win -119") << int(System::Windows) << -119 << 0;
        QTest::newRow("linux -119") << int(System::Linux) << -119 << 0;
        // macOS does not divide by 120: the delta is passed on with its sign turned round, so -119
        // gives 119 and 3 gives -3.
        QTest::newRow("mac -119") << int(System::MacOS) << -119 << 119;
        QTest::newRow("mac 3") << int(System::MacOS) << 3 << -3;
    }
    void wheelSteps()
    {
        QFETCH(int, system);
        QFETCH(int, delta);
        QFETCH(int, steps);
        test::TempHome home;
        installFake(home)->systemValue = static_cast<System>(system);
        QCOMPARE(paths::wheel_scroll_steps(delta), steps);
    }
};

// The .moc file has to be included below because the Q_OBJECT class is declared in a .cpp file,
// not in a header.
QTEST_MAIN(TestPaths)
#include "test_paths.moc"
