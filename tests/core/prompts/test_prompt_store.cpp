/*
 * Exercises a revisioned prompt store from outside: tests write pack files, open the store, act on
 * it, and check both the snapshots it returns and the rows left in its SQLite file. A test first
 * picks a mode: in a run from source the store needs no sign-in, while in a packaged run the
 * signed-in member has to be bound before an account store opens. Snapshots tie the pieces
 * together, since ids such as current, base and latest point at revisions and become the expected
 * values of later calls. Some tests start child processes on the same directory to check racing
 * saves. The last group goes through the free functions that requests use, which choose between
 * the member's store and the installed official pack.
 */
#include "core/prompts/auto_migration.h"
#include "core/prompts/custom_auto.h"
#include "core/prompts/prompt_profiles.h"
#include "core/prompts/store_binding.h"
#include "core/prompts/sync_wake.h"
#include "store_test_support.h"
#include "temp_home.h"

#include <QProcess>
#include <QRegularExpression>
#include <QtTest>
#include <memory>

using qo::Json;
using namespace qo::prompts;
using namespace qo::test;

namespace {

// Keep this plain ASCII: it is used directly as a Json key, and comparisons turn it into a QString
// with fromLatin1.
const char* const kCustomKey = "auto_custom_0123456789abcdef";

// Differs from officialPack() in exactly one field, document_discharge/system. The merge tests
// depend on that: a new official pack touching another field merges, one touching this field
// conflicts.
Json personalPack()
{
    Json pack = officialPack();
    pack["document_discharge"]["system"] = "퇴원 요약 시스템 (개인 수정)";
    return pack;
}

// One child process on the store; the caller drives its stdin.
std::unique_ptr<QProcess> startChild(const QStringList& args)
{
    auto p = std::make_unique<QProcess>();
    // Separate channels keep anything the child writes to stderr out of stdout, where the tests
    // expect the "ready" line and the JSON result.
    p->setProcessChannelMode(QProcess::SeparateChannels);
    // The program path comes from a macro that the build must define as a string literal, because
    // QStringLiteral accepts nothing else.
    p->start(QStringLiteral(QO_PROMPT_STORE_CHILD), args);
    // QVERIFY expands to a bare return and cannot be used in a function that returns a value, so a
    // failed start aborts the whole run instead.
    if (!p->waitForStarted(30000))
        qFatal("child did not start");
    return p;
}

// Drains stdout, so it works once per process and belongs after waitForFinished. Lines before the
// last are ignored. split() yields at least one element, so last() is valid even without output;
// the parser then gets an empty string.
Json lastJsonLine(QProcess& p)
{
    const QList<QByteArray> lines = p.readAllStandardOutput().trimmed().split('\n');
    return qo::json::parse(lines.last());
}

} // namespace

// Qt Test creates one object for the whole run and calls init and cleanup around each test
// function and each data row, so state must live in the two pointers that are rebuilt there. m_env
// is declared after m_home and so is also destroyed before it, the same order cleanup uses.
class TestPromptStore : public QObject {
    Q_OBJECT

    std::unique_ptr<TempHome> m_home;
    // Empty until a test calls useMode. account() and signIn() dereference it unchecked, so the
    // mode has to be chosen before either is used.
    std::unique_ptr<StoreEnvironment> m_env;

    // On a second call the new environment would be constructed before the old one is destroyed,
    // so call it once per test. devStoreWith already calls it.
    void useMode(bool packaged) { m_env = std::make_unique<StoreEnvironment>(packaged); }
    FakeAccountSource& account() { return *m_env->account; }

    // Signs a member in and binds the store to it.
    Json signIn(const QString& userId, const QString& token)
    {
        // The account source has to report the same token that the binding is made with; a bound
        // store is refused once the two differ.
        account().token = token;
        // The account id is derived from the user id, so "user-1" becomes "acc-user-1", which
        // firstOpenBound later finds in the sync state. The label is the same for each member.
        return bind_identity(Json{{"user_id", userId.toStdString()}, {"account_id", QString("acc-" + userId).toStdString()},
                                  {"label", "테스트 계정"}},
                             QString::fromLatin1(kEndpoint), token);
    }

    // A run from source whose store holds `pack` as its current personal revision.
    std::unique_ptr<PromptProfiles> devStoreWith(const Json& pack)
    {
        // Both packs are on disk before the store is built, so the import has an official base.
        // Passing officialPack() leaves one revision, passing personalPack() leaves two: the
        // official one and the import on top of it.
        useMode(false);
        writeInstalledPack(officialPack());
        writeLegacyPack(pack);
        return std::make_unique<PromptProfiles>();
    }

private Q_SLOTS:
    void init()
    {
        // The tests share one process, so a read cached under the previous home could otherwise
        // answer for the new one.
        m_home = std::make_unique<TempHome>();
        clear_read_cache();
    }
    void cleanup()
    {
        // The environment goes before the home it was set up in. A test that never called useMode
        // is fine here, since resetting an empty pointer does nothing.
        m_env.reset();
        m_home.reset();
    }

    // ---- first open ----------------------------------------------------------------

    void firstOpenRunFromSource_data()
    {
        // The revision counts follow from deduplication. A legacy pack equal to the official one
        // shares its revision (1), a personal one is added beside the official one (2), and
        // without an installed pack the import stands alone (1).
        QTest::addColumn<bool>("installed");
        QTest::addColumn<bool>("legacyIsOfficial");
        QTest::addColumn<int>("revisions");
        QTest::newRow("legacy equals official") << true << true << 1;
        QTest::newRow("personal legacy pack") << true << false << 2;
        QTest::newRow("no installed pack") << false << false << 1;
    }
    void firstOpenRunFromSource()
    {
        QFETCH(bool, installed);
        QFETCH(bool, legacyIsOfficial);
        QFETCH(int, revisions);
        // The mode comes before signIn because signIn writes the token into the environment's
        // account source.
        useMode(false);
        // A binding on disk does not matter to a run from source.
        signIn("user-1", "token-1");
        if (installed)
            writeInstalledPack(officialPack());
        const Json legacy = legacyIsOfficial ? officialPack() : personalPack();
        writeLegacyPack(legacy);

        PromptProfiles store;
        // The directory lies under the base directory and the identity is null although a binding
        // was just made, which shows that this mode ignores it.
        QCOMPARE(store.data_dir(), QDir(m_home->baseDir()).filePath(".prompt_profiles"));
        QVERIFY(store.identity().is_null());
        const Json snap = store.snapshot();
        QCOMPARE(revisionCount(store.db_path()), revisions);
        QCOMPARE(canonical(snap["effective"]), canonical(legacy));
        QCOMPARE(s(snap["legacy_hash"]), digest(legacy));
        // An empty object, not null: without an account there is nothing to track until the first
        // save adds its own keys.
        QCOMPARE(snap["sync"], Json::object());
        if (installed) {
            QCOMPARE(s(snap["base"]), official_revision_id(officialPack()));
            // At first open the three official pointers agree. They part later: bundled follows
            // the installed pack, latest may come from the server, and base moves once a pack is
            // merged or accepted.
            QCOMPARE(snap["bundled"], snap["base"]);
            QCOMPARE(snap["latest"], snap["base"]);
        } else {
            // With no official pack on disk there is nothing to base the import on, and the store
            // records that as null instead of treating the import as official.
            QVERIFY(snap["base"].is_null());
        }
        // This covers the row without an installed pack too: current is an id and base is null, so
        // they differ, matching legacyIsOfficial = false.
        QCOMPARE(snap["current"] == snap["base"], legacyIsOfficial);
        const auto rowsRead = rows(store.db_path(), "SELECT id, kind, base, created, reason FROM revisions WHERE id = '" +
                                                        s(snap["current"]) + "'");
        QCOMPARE(rowsRead.size(), 1);
        // Columns follow the SELECT: 0 id, 1 kind, 2 base, 3 created, 4 reason.
        const QVariantList row = rowsRead.first();
        QCOMPARE(row[1].toString(), legacyIsOfficial ? QStringLiteral("official") : QStringLiteral("personal"));
        QCOMPARE(row[4].toString(), QString::fromUtf8(legacyIsOfficial ? reasons::INSTALLED : reasons::LEGACY_IMPORT));
        // The time is stored as fixed-width UTC text, with six fractional digits and a literal
        // +00:00, so comparing the strings also orders them by time. Dropping a zero fraction
        // would break that.
        QVERIFY(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}\\+00:00$").match(row[3].toString()).hasMatch());
        // The base column is compared only for a personal revision that sits on an official one;
        // the other two rows have no such parent.
        if (!legacyIsOfficial && installed)
            QCOMPARE(row[2].toString(), s(snap["base"]));
    }

    void firstOpenBound()
    {
        // Both packs exist but differ, so the result shows which one a member's store starts from.
        useMode(true);
        writeInstalledPack(officialPack());
        writeLegacyPack(personalPack()); // the PC's unbound prompts are not inherited
        const Json identity = signIn("user-1", "token-1");

        PromptProfiles store;
        QCOMPARE(store.identity(), identity);
        QCOMPARE(store.data_dir(), account_directory(identity_root(), identity));
        // The path check pins the account folder to the user data directory, away from the base
        // directory that a run from source uses.
        QVERIFY(store.data_dir().startsWith(QDir(m_home->userDataDir()).filePath("prompt_profiles/accounts/")));
        const Json snap = store.snapshot();
        QCOMPARE(revisionCount(store.db_path()), 1);
        QCOMPARE(s(snap["current"]), official_revision_id(officialPack()));
        QCOMPARE(snap["base"], snap["current"]);
        // The hash is that of the official pack even though the legacy file holds the personal
        // one, a second sign that the legacy file was not imported.
        QCOMPARE(s(snap["legacy_hash"]), digest(officialPack()));
        const Json& sync = snap["sync"];
        QCOMPARE(s(sync["account_id"]), QStringLiteral("acc-user-1"));
        QCOMPARE(s(sync["label"]), QStringLiteral("테스트 계정"));
        // ack already equals current while initialized is still false: there is no local change to
        // send, yet the status says the account server's settings are still to be checked.
        QCOMPARE(sync["ack"], snap["current"]);
        QCOMPARE(sync["initialized"], Json(false));
        QCOMPARE(s(sync["status"]), QStringLiteral("계정 서버 설정 확인 대기"));
    }

    // Construction succeeds here and the refusal comes with the first read. It must leave nothing
    // half made: no revision and no state row.
    void firstOpenBoundWithoutInstalledPack()
    {
        useMode(true);
        writeLegacyPack(personalPack());
        signIn("user-1", "token-1");
        PromptProfiles store;
        QCOMPARE(errorOf([&] { store.snapshot(); }),
                 QStringLiteral("설치 공식 기준본이 없습니다. 기존 개인 설정은 자동으로 가져오지 않습니다."));
        // A capture is refused as well, with a type callers can tell apart from a missing
        // identity.
        QVERIFY(throwsType<PromptConflict>([&] { store.capture_auto_snapshot(); }));
        QCOMPARE(revisionCount(store.db_path()), 0);
        QVERIFY(storedState(store.db_path()).is_null());
    }

    void packagedStoreNeedsBinding()
    {
        useMode(true);
        writeInstalledPack(officialPack());
        const QString message = QStringLiteral(
            "현재 계정의 개인 프롬프트를 확인 중입니다. 잠시 후 다시 열어 주세요. 계속되면 내 계정에서 로그인 상태를 확인해 "
            "주세요.");
        // The constructor itself throws, so the lambda only needs to declare the store.
        QCOMPARE(errorOf([] { PromptProfiles store; }), message);
        account().token = "token-1"; // signed in, not yet bound
        QVERIFY(throwsType<PromptIdentityUnavailable>([] { PromptProfiles store; }));
        // Neither refused attempt may create an account folder, since no account was known at that
        // point.
        QVERIFY(!QFileInfo::exists(QDir(identity_root()).filePath("accounts")));
    }

    // ---- saving -----------------------------------------------------------------------

    void saveWithAndWithoutExpectedRevision()
    {
        // Revisions in this test run from 1 after the import to 2 after the first save and 3 after
        // the unconditional one. The refused save and the repeated one add none.
        auto store = devStoreWith(officialPack());
        const QString first = s(store->snapshot()["current"]);
        const int before = revisionCount(store->db_path());

        // Passing the id that was read makes the save conditional: it goes through only while that
        // revision is still the current one.
        const QString second = store->save_personal(personalPack(), first);
        // Personal ids carry the "U-" prefix. selectAutoChecks and
        // conflictingOfficialWaitsForChoices build stale ids in the same form.
        QVERIFY(second.startsWith("U-") && second != first);
        Json snap = store->snapshot();
        QCOMPARE(s(snap["current"]), second);
        QCOMPARE(canonical(snap["effective"]), canonical(personalPack()));
        QVERIFY(snap["personal_modified_at"].is_string());
        // A save marks the state dirty even in a run from source, where sync started as an empty
        // object.
        QCOMPARE(snap["sync"]["dirty"], Json(true));
        QCOMPARE(s(snap["sync"]["status"]), QStringLiteral("이 PC에 저장됨 · 서버 전송 대기"));
        const auto row = rows(store->db_path(), "SELECT kind, base, reason FROM revisions WHERE id = '" + second + "'");
        QCOMPARE(row.first()[0].toString(), QStringLiteral("personal"));
        QCOMPARE(row.first()[1].toString(), s(snap["base"]));
        QCOMPARE(row.first()[2].toString(), QStringLiteral("사용자 수정"));

        // A save built on the revision before is refused and changes nothing.
        Json third = personalPack();
        third["document_opinion"]["user"] = "소견서 사용자 (다른 창)";
        // current is now `second`, so the expected id `first` is stale. Without this check, a
        // window opened earlier would overwrite the newer text.
        QCOMPARE(errorOf([&] { store->save_personal(third, first); }),
                 QStringLiteral("다른 창 또는 PC의 변경이 반영되었습니다. 최신 내용을 다시 열어 수정하세요."));
        QCOMPARE(s(store->snapshot()["current"]), second);
        QCOMPARE(revisionCount(store->db_path()), before + 1);

        // Without an expected revision the save goes in on top.
        const QString fourth = store->save_personal(third);
        QCOMPARE(s(store->snapshot()["current"]), fourth);

        // The same pack again: no new revision, the same id.
        QCOMPARE(store->save_personal(third, fourth), fourth);
        QCOMPARE(revisionCount(store->db_path()), before + 2);
    }

    // A new revision is still made because the content differs, but the time of the last personal
    // edit is carried over, since added newlines do not count as an edit.
    void newlineOnlyChangeKeepsEditTime()
    {
        auto store = devStoreWith(personalPack());
        const Json before = store->snapshot();
        Json pack = personalPack();
        // Apart from the two newlines this has to match the text in officialPack(); with other
        // wording the edit time would move and the last check would fail.
        pack["document_discharge"]["user"] = "퇴원 요약 사용자 (테스트)\n\n";
        const QString id = store->save_personal(pack);
        const Json after = store->snapshot();
        QCOMPARE(s(after["current"]), id);
        QVERIFY(id != s(before["current"]));
        QCOMPARE(after["personal_modified_at"], before["personal_modified_at"]);
    }

    void savedPacksAreValidatedAndCleaned()
    {
        auto store = devStoreWith(personalPack());
        const int before = revisionCount(store->db_path());
        // Shared text alone does not make a pack: it needs a prompt entry with system and user
        // text. The refusal comes before any write, so the revision count stays put.
        Json invalid = Json::object();
        invalid["specimen_routing"] = "라우팅 (테스트)";
        QCOMPARE(errorOf([&] { store->save_personal(invalid); }), QStringLiteral("System/User 프롬프트가 필요합니다."));
        QCOMPARE(revisionCount(store->db_path()), before);

        Json withCopy = personalPack();
        withCopy["document_custom_auto_case_6b"] = entry("복사본 시스템", "복사본 사용자");
        // This purpose block marks the entry as a retired copy. Unlike the invalid pack above,
        // such an entry causes no error: the save succeeds and the entry is left out.
        withCopy["document_custom_auto_case_6b"]["purpose"] = {
            {"version", 1}, {"kind", "extraction"}, {"source_case", "6B"}, {"name", "흉수"}};
        store->save_personal(withCopy);
        QVERIFY(!store->snapshot()["effective"].contains("document_custom_auto_case_6b"));
    }

    void retiredCopiesAndSharingKeysGoOnRead()
    {
        Json legacy = personalPack();
        legacy["document_custom_auto_case_6b"] = entry("복사본 시스템", "복사본 사용자");
        legacy["document_custom_auto_case_6b"]["purpose"] = {
            {"version", 1}, {"kind", "extraction"}, {"source_case", "6B"}, {"name", "흉수"}};
        // The import takes the legacy pack as it is, copy included, and the cleaning follows as a
        // revision of its own, which is why current carries the AUTO_COPIES_RETIRED reason.
        auto store = devStoreWith(legacy);
        const Json snap = store->snapshot();
        QVERIFY(!snap["effective"].contains("document_custom_auto_case_6b"));
        QCOMPARE(rows(store->db_path(), "SELECT reason FROM revisions WHERE id = '" + s(snap["current"]) + "'")
                     .first()
                     .first()
                     .toString(),
                 QString::fromUtf8(reasons::AUTO_COPIES_RETIRED));
        // The hash describes the legacy pack as it was read, copy included, and not the cleaned
        // result.
        QCOMPARE(s(snap["legacy_hash"]), digest(legacy));

        // An older state's sharing keys are dropped and the state saved.
        Json old = storedState(store->db_path());
        old["sharing"] = {{"enabled", true}};
        old["sync"]["sharing_dirty"] = true;
        {
            const QString name = "sharing_writer";
            // A named connection leaves the default one alone. The block matters as well: db and q
            // must be destroyed before removeDatabase, or Qt warns that the connection is still in
            // use.
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", name);
            db.setDatabaseName(store->db_path());
            QVERIFY(db.open());
            QSqlQuery q(db);
            // The whole state is one canonical JSON text in the row with id 1, so replacing that
            // value replaces every pointer at once. That is why the edit starts from the stored
            // copy.
            q.prepare("UPDATE state SET value = ? WHERE id = 1");
            q.addBindValue(QString::fromUtf8(canonical(old)));
            QVERIFY(q.exec());
            db.close();
        }
        QSqlDatabase::removeDatabase("sharing_writer");
        const Json read = store->snapshot();
        QVERIFY(!read.contains("sharing") && !read["sync"].contains("sharing_dirty"));
        // The snapshot alone could have hidden the keys, so the row is read again from disk to
        // show that the cleaned state was written back.
        const Json stored = storedState(store->db_path());
        QVERIFY(!stored.contains("sharing") && !stored["sync"].contains("sharing_dirty"));
    }

    // ---- two processes on one store --------------------------------------------------

    void twoProcessesRacing_data()
    {
        // Whether the child passes the revision it read as the expected one ("expect") or saves
        // without it ("blind").
        QTest::addColumn<bool>("expect");
        QTest::newRow("with expected revision") << true;
        QTest::newRow("without expected revision") << false;
    }
    void twoProcessesRacing()
    {
        QFETCH(bool, expect);
        auto store = devStoreWith(officialPack());
        // This read finishes the import before the children start, so they race on saving and not
        // on creating the store, and `before` is a settled count.
        store->snapshot();
        const int before = revisionCount(store->db_path());
        const QString base = m_home->baseDir();
        const QString data = store->data_dir();
        const QString how = expect ? "expect" : "blind";
        // The distinct tags "aaaa" and "bbbb" give the two children different content; equal packs
        // would be deduplicated and spoil the counts.
        auto a = startChild({"once", base, data, "aaaa", how});
        auto b = startChild({"once", base, data, "bbbb", how});
        // Both have read the same current revision before either saves.
        for (QProcess* p : {a.get(), b.get()})
            while (!p->canReadLine())
                QVERIFY2(p->waitForReadyRead(60000), p->readAllStandardError().constData());
        // Both ready lines are awaited before either child gets "go". Reading them here also takes
        // them off the stream, so lastJsonLine later sees what follows.
        QCOMPARE(a->readLine().trimmed(), QByteArray("ready"));
        QCOMPARE(b->readLine().trimmed(), QByteArray("ready"));
        a->write("go\n");
        b->write("go\n");
        // Waiting for one child and then the other does not order their saves, as both were
        // released above.
        for (QProcess* p : {a.get(), b.get()}) {
            QVERIFY(p->waitForFinished(120000));
            QCOMPARE(p->exitCode(), 0);
        }
        const Json ra = lastJsonLine(*a);
        const Json rb = lastJsonLine(*b);
        const Json snap = store->snapshot();
        if (expect) {
            // One wins; the other is told, and its change never replaces the winner's.
            QCOMPARE(int(s(ra["status"]) == "saved") + int(s(rb["status"]) == "saved"), 1);
            // The count above proved that exactly one child saved, so one test on `ra` is enough
            // to name both sides.
            const Json& loser = s(ra["status"]) == "saved" ? rb : ra;
            const Json& winner = s(ra["status"]) == "saved" ? ra : rb;
            QCOMPARE(s(loser["status"]), QStringLiteral("conflict"));
            QCOMPARE(s(loser["message"]),
                     QStringLiteral("다른 창 또는 PC의 변경이 반영되었습니다. 최신 내용을 다시 열어 수정하세요."));
            QCOMPARE(snap["current"], winner["id"]);
            // Starting from one revision this gives 2: the loser's pack is not stored, not even as
            // history.
            QCOMPARE(revisionCount(store->db_path()), before + 1);
        } else {
            QCOMPARE(s(ra["status"]), QStringLiteral("saved"));
            QCOMPARE(s(rb["status"]), QStringLiteral("saved"));
            // Either child may commit last, so both ids are accepted as current. The row count
            // carries the real check, 1 + 2 = 3 revisions.
            QVERIFY(snap["current"] == ra["id"] || snap["current"] == rb["id"]);
            // Both revisions are kept, so neither change is lost from the history.
            QCOMPARE(revisionCount(store->db_path()), before + 2);
        }
    }

    // The children write distinct keys, document_custom_a_0 to _11 and the same for b. All 24 must
    // be in the final pack: one save built on a stale read would drop keys the other child had
    // added.
    void concurrentEditorsLoseNothing()
    {
        auto store = devStoreWith(officialPack());
        const QString base = m_home->baseDir();
        const QString data = store->data_dir();
        constexpr int kEach = 12;
        auto a = startChild({"loop", base, data, "a", QString::number(kEach)});
        auto b = startChild({"loop", base, data, "b", QString::number(kEach)});
        for (QProcess* p : {a.get(), b.get()}) {
            QVERIFY(p->waitForFinished(240000));
            QCOMPARE(p->exitCode(), 0);
        }
        QCOMPARE(s(lastJsonLine(*a)["status"]), QStringLiteral("done"));
        QCOMPARE(s(lastJsonLine(*b)["status"]), QStringLiteral("done"));
        const Json pack = store->snapshot()["effective"];
        for (const char* tag : {"a", "b"})
            for (int i = 0; i < kEach; ++i)
                QVERIFY2(pack.contains(QStringLiteral("document_custom_%1_%2").arg(tag).arg(i).toStdString()),
                         qPrintable(QStringLiteral("lost %1 %2").arg(tag).arg(i)));
    }

    // ---- capture snapshot -------------------------------------------------------------

    void captureSnapshotOfDefaultAuto()
    {
        // The personal pack keeps base and current apart, so the identity check below would notice
        // the two being swapped.
        auto store = devStoreWith(personalPack());
        const Json snap = store->snapshot();
        const Json pinned = store->capture_auto_snapshot();
        QCOMPARE(s(pinned["key"]), QStringLiteral("default"));
        QCOMPARE(s(pinned["name"]), QStringLiteral("Auto (자동 감지)"));
        QVERIFY(pinned["fallback"].is_null());
        const Json& prompts = pinned["prompts"];
        const Json& auto_ = prompts["default"];
        // Compiling replaces auto_modules with _auto_keys and _auto_module_hash. The tests use
        // these keys to tell a compiled Auto from a stored one.
        QVERIFY(!auto_.contains("auto_modules") && auto_.contains("_auto_keys") && auto_.contains("_auto_module_hash"));
        // The identity ties the prompt to the base, the current revision, a digest of the whole
        // effective pack and the mode, so any change to the pack gives a different identity.
        QCOMPARE(auto_["_prompt_identity"],
                 prompt_identity(s(snap["base"]), s(snap["current"]), digest(snap["effective"]), "default"));
        // Only the pinned Auto is compiled; the rest stays as stored.
        QCOMPARE(prompts["document_discharge"], snap["effective"]["document_discharge"]);
    }

    void captureSnapshotOfCustomAuto_data()
    {
        // `change` is the damage done after the Auto was selected, and an empty `reason` means no
        // fallback is expected. The name survives only if the entry still exists and its name is
        // not blank, so the "deleted" and "blank name" rows expect null.
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<bool>("nameKept");
        QTest::newRow("usable") << "" << "" << true;
        QTest::newRow("deleted") << "delete" << "deleted" << false;
        QTest::newRow("blank prompt") << "blank user" << "invalid" << true;
        QTest::newRow("blank name") << "blank name" << "invalid" << false;
    }
    void captureSnapshotOfCustomAuto()
    {
        QFETCH(QString, change);
        QFETCH(QString, reason);
        QFETCH(bool, nameKept);
        Json pack = personalPack();
        pack[kCustomKey] = customAutoEntry("검사 요약");
        auto store = devStoreWith(pack);
        // The choice has to be made while the entry is intact, because select_auto refuses a
        // missing or nameless Auto.
        store->select_auto(kCustomKey);
        QCOMPARE(store->active_auto(), QString::fromLatin1(kCustomKey));

        if (change == "delete")
            pack.erase(kCustomKey);
        else if (change == "blank user")
            pack[kCustomKey]["user"] = "  ";
        else if (change == "blank name")
            pack[kCustomKey]["auto"]["name"] = " ";
        // In the "usable" row nothing is saved, so the capture sees the same revision the choice
        // was made on.
        if (!change.isEmpty())
            store->save_personal(pack);

        const Json pinned = store->capture_auto_snapshot();
        if (reason.isEmpty()) {
            QCOMPARE(s(pinned["key"]), QString::fromLatin1(kCustomKey));
            QCOMPARE(s(pinned["name"]), QStringLiteral("검사 요약"));
            QVERIFY(pinned["fallback"].is_null());
            const Json& runtime = pinned["prompts"][kCustomKey];
            // A custom Auto is compiled into a different form from the default one, and
            // _auto_storage is the sign that this happened.
            QCOMPARE(s(runtime["_auto_storage"]), QStringLiteral("patient-storage-v1"));
            QCOMPARE(s(runtime["_prompt_identity"]["mode"]), QString::fromLatin1(kCustomKey));
            QVERIFY(pinned["prompts"]["default"].contains("auto_modules")); // the default Auto stays as stored
            QCOMPARE(store->active_auto(), QString::fromLatin1(kCustomKey));
            // The rest of the function checks the fallback, which the usable row must not reach.
            return;
        }
        QCOMPARE(s(pinned["key"]), QStringLiteral("default"));
        QCOMPARE(s(pinned["fallback"]["key"]), QString::fromLatin1(kCustomKey));
        QCOMPARE(s(pinned["fallback"]["reason"]), reason);
        // A default-constructed Json is null, which is how the capture reports a name it cannot
        // give.
        QCOMPARE(pinned["fallback"]["name"], nameKept ? Json("검사 요약") : Json());
        QVERIFY(pinned["prompts"]["default"].contains("_prompt_identity"));
        // The fallback happens once: the choice is back on the default Auto.
        QCOMPARE(store->active_auto(), QStringLiteral("default"));
        // The first capture already reported the fallback and reset the choice, so the second
        // finds the default Auto selected and has nothing to report.
        QVERIFY(store->capture_auto_snapshot()["fallback"].is_null());
    }

    // The chosen Auto is gone, so the capture turns to the default Auto, and that fails as well.
    // The choice may be reset only once a capture has succeeded, or the user would lose it without
    // ever seeing the fallback.
    void captureFailureKeepsTheChoice()
    {
        Json pack = personalPack();
        // A default Auto in the old text form, with no modules. The store accepts and keeps it;
        // only the capture demands a migration.
        pack["default"] = entry("구형 Auto 시스템", "### CASE 1: PFT\n구형 규칙\n");
        pack[kCustomKey] = customAutoEntry("검사 요약");
        auto store = devStoreWith(pack);
        store->select_auto(kCustomKey);
        pack.erase(kCustomKey);
        store->save_personal(pack);
        QVERIFY(throwsType<AutoMigrationRequired>([&] { store->capture_auto_snapshot(); }));
        QCOMPARE(store->active_auto(), QString::fromLatin1(kCustomKey));

        // With no default entry at all the error is a different one, asking the user to load the
        // prompts again.
        pack.erase("default");
        store->save_personal(pack);
        QCOMPARE(errorOf([&] { store->capture_auto_snapshot(); }),
                 QStringLiteral("기본 Auto를 찾을 수 없습니다. 프롬프트 화면에서 다시 불러오세요."));
    }

    void selectAutoChecks()
    {
        Json pack = personalPack();
        pack[kCustomKey] = customAutoEntry("검사 요약");
        // The store takes in an Auto with an empty name; the check happens when it is selected.
        pack["auto_custom_fedcba9876543210"] = customAutoEntry("");
        auto store = devStoreWith(pack);
        const QString current = s(store->snapshot()["current"]);
        // The key is valid here and only the expected revision is wrong, so the error can only
        // come from the revision check. The next two calls give no revision and so reach the
        // checks on the entry itself.
        QCOMPARE(errorOf([&] { store->select_auto(kCustomKey, "U-00000000000000000000000000000000"); }),
                 QStringLiteral("Auto가 변경되었습니다. 최신 내용을 확인한 뒤 다시 선택하세요."));
        QCOMPARE(errorOf([&] { store->select_auto("auto_custom_1111111111111111"); }),
                 QStringLiteral("선택한 Auto가 없습니다. 다시 선택하세요."));
        QCOMPARE(errorOf([&] { store->select_auto("auto_custom_fedcba9876543210"); }),
                 QStringLiteral("Auto 이름과 프롬프트를 확인하세요."));
        // None of the three refusals may touch the choice.
        QCOMPARE(store->active_auto(), QStringLiteral("default"));
        store->select_auto(kCustomKey, current);
        // The choice is per PC and not part of the pack.
        QCOMPARE(PromptProfiles().active_auto(), QString::fromLatin1(kCustomKey));
        // Selecting creates no revision: current is the same id as before.
        QCOMPARE(s(store->snapshot()["current"]), current);
        store->select_auto("default");
        QCOMPARE(store->active_auto(), QStringLiteral("default"));
    }

    // ---- official packs ---------------------------------------------------------------

    void installedOfficialMergesIntoPersonal()
    {
        // The personal pack changed document_discharge/system and the new official one changes
        // document_opinion/system. The fields do not overlap, so a three-way merge against the old
        // base settles both without asking.
        auto store = devStoreWith(personalPack());
        const Json before = store->snapshot();
        Json official = officialPack();
        official["document_opinion"]["system"] = "소견서 시스템 (새 공식본)";
        writeInstalledPack(official);
        // Unlike the plain snapshot() used above, this call first looks at the installed pack, so
        // it is what picks up the one just written.
        const Json snap = store->runtime_snapshot();
        const QString rid = official_revision_id(official);
        QCOMPARE(s(snap["bundled"]), rid);
        QCOMPARE(s(snap["latest"]), rid);
        QCOMPARE(snap["official_previous"], before["latest"]);
        // The base moves to the new official pack even though current is a personal revision, so
        // the next merge compares against the right ancestor.
        QCOMPARE(s(snap["base"]), rid);
        QCOMPARE(snap["conflicts"], Json::array());
        // The merged pack is a new personal revision made on this PC, so it counts as unsent.
        QCOMPARE(snap["sync"]["dirty"], Json(true));
        // Both changes survive: the official one and the personal one.
        QCOMPARE(s(snap["effective"]["document_opinion"]["system"]), QStringLiteral("소견서 시스템 (새 공식본)"));
        QCOMPARE(s(snap["effective"]["document_discharge"]["system"]), QStringLiteral("퇴원 요약 시스템 (개인 수정)"));
        QCOMPARE(rows(store->db_path(), "SELECT reason, base FROM revisions WHERE id = '" + s(snap["current"]) + "'")
                     .first()
                     .first()
                     .toString(),
                 QString::fromUtf8(reasons::OFFICIAL_MERGE));
    }

    void conflictingOfficialWaitsForChoices()
    {
        auto store = devStoreWith(personalPack());
        const Json before = store->snapshot();
        // Both sides now changed the same field, document_discharge/system, which no merge can
        // settle by itself.
        Json official = officialPack();
        official["document_discharge"]["system"] = "퇴원 요약 시스템 (새 공식본)";
        writeInstalledPack(official);
        store->refresh_bundled();
        Json snap = store->snapshot();
        // A conflict is named as "entry/field", and accept_official takes its choices under the
        // same names. Until they are given, current and base stay where they were.
        QCOMPARE(snap["conflicts"], Json::array({"document_discharge/system"}));
        QCOMPARE(snap["current"], before["current"]);
        QCOMPARE(snap["base"], before["base"]);

        QCOMPARE(errorOf([&] { store->accept_official(official, std::nullopt, "U-00000000000000000000000000000000"); }),
                 QStringLiteral("적용본이 변경되었습니다. 다시 비교하세요."));
        // The single conflict is settled in favour of the official text. That was the only
        // personal difference, so nothing personal remains and current becomes the official
        // revision itself instead of a merged one.
        store->accept_official(official, std::nullopt, s(snap["current"]),
                               Json{{"document_discharge/system", "official"}});
        snap = store->snapshot();
        QCOMPARE(snap["conflicts"], Json::array());
        QCOMPARE(s(snap["current"]), official_revision_id(official));
        QCOMPARE(snap["base"], snap["current"]);
    }

    void serverOfficialSequence()
    {
        auto store = devStoreWith(officialPack());
        Json first = officialPack();
        first["document_opinion"]["user"] = "소견서 사용자 (서버 5)";
        // The second argument is the server's sequence number. There are no personal edits here,
        // so current moves straight to the accepted pack.
        store->accept_official(first, 5);
        Json snap = store->snapshot();
        QCOMPARE(s(snap["server_latest"]), official_revision_id(first));
        QCOMPARE(snap["server_sequence"], Json(5));
        QCOMPARE(s(snap["current"]), official_revision_id(first));

        Json other = officialPack();
        other["document_opinion"]["user"] = "소견서 사용자 (다른 내용)";
        // With 5 accepted, 4 is refused as older. Sending 5 again with other content is refused
        // too, because one sequence number must keep naming one pack.
        QCOMPARE(errorOf([&] { store->accept_official(other, 4); }),
                 QStringLiteral("이전 서버 공식본은 자동 적용하지 않습니다."));
        QCOMPARE(errorOf([&] { store->accept_official(other, 5); }), QStringLiteral("공식 버전 내용이 일치하지 않습니다."));
        QCOMPARE(store->snapshot()["current"], snap["current"]);

        // After a server official pack, a new installed pack is stored but not offered.
        writeInstalledPack(other);
        snap = store->runtime_snapshot();
        // bundled still records what is installed, while latest stays with the server's pack, so
        // an app update cannot pull a member back to an older official text.
        QCOMPARE(s(snap["bundled"]), official_revision_id(other));
        QCOMPARE(s(snap["latest"]), official_revision_id(first));
    }

    // An installed app whose store was created before its official pack was
    // there: an untouched import becomes its own base, real edits are kept.
    void installedStoreWithoutBase_data()
    {
        QTest::addColumn<bool>("edited");
        QTest::newRow("untouched import") << false;
        QTest::newRow("edited since") << true;
    }
    void installedStoreWithoutBase()
    {
        QFETCH(bool, edited);
        useMode(true);
        writeLegacyPack(officialPack());
        // An explicit data directory opens without a binding even in a packaged run. With a legacy
        // pack but no installed one, the import has no base.
        PromptProfiles store(std::nullopt, m_home->path("unbound"));
        QVERIFY(store.snapshot()["base"].is_null());
        if (edited)
            store.save_personal(personalPack());
        Json official = officialPack();
        official["document_opinion"]["system"] = "소견서 시스템 (새 공식본)";
        writeInstalledPack(official);
        const Json snap = store.runtime_snapshot();
        // A repair leaves a revision with its own reason, so looking for that reason tells whether
        // one took place.
        const auto repaired = rows(store.db_path(), QStringLiteral("SELECT id FROM revisions WHERE reason = '%1'")
                                                        .arg(QString::fromUtf8(reasons::INSTALLED_REPAIR)));
        if (edited) {
            QVERIFY(repaired.isEmpty());
            QVERIFY(snap["base"].is_null());
            // Without a base there is no ancestor to merge from, so the store keeps the personal
            // text. The conflict list then holds a message instead of an "entry/field" path.
            QCOMPARE(snap["conflicts"], Json::array({"기반 공식본 불명: 현재 설정을 유지합니다."}));
            QCOMPARE(canonical(snap["effective"]), canonical(personalPack()));
        } else {
            QCOMPARE(repaired.size(), 1);
            QCOMPARE(s(snap["base"]), official_revision_id(official));
            QCOMPARE(s(snap["current"]), official_revision_id(official));
            // The untouched import equalled officialPack(), so it became the base and, with no
            // personal differences, the new pack replaced it. The old id is still there as the
            // previous official one.
            QCOMPARE(s(snap["official_previous"]), official_revision_id(officialPack()));
            QCOMPARE(snap["conflicts"], Json::array());
        }
    }

    void seedFromUpdateMigration()
    {
        useMode(false);
        const QString data = m_home->path("seeded");
        PromptProfiles store(std::nullopt, data);
        // Takes the personal pack first and the official pack it was based on second; with both,
        // the store can start with a known base.
        store.seed_legacy(personalPack(), officialPack());
        const Json snap = store.snapshot();
        QCOMPARE(s(snap["base"]), official_revision_id(officialPack()));
        QCOMPARE(canonical(snap["effective"]), canonical(personalPack()));
        // Seeding is not an edit: nothing is marked dirty.
        QCOMPARE(snap["sync"], Json::object());
        // Sorting by kind puts "official" before "personal", so row 0 is the official revision.
        const auto reasonRows = rows(store.db_path(), "SELECT reason FROM revisions ORDER BY kind");
        QCOMPARE(reasonRows.size(), 2);
        QCOMPARE(reasonRows[0][0].toString(), QString::fromUtf8(reasons::PRE_UPDATE_OFFICIAL));
        QCOMPARE(reasonRows[1][0].toString(), QString::fromUtf8(reasons::PRE_UPDATE_PERSONAL));
        store.seed_legacy(officialPack(), std::nullopt); // an existing store is left alone
        QCOMPARE(store.snapshot()["current"], snap["current"]);

        // Equal packs collapse into one revision that is both current and base, just as at a first
        // open.
        PromptProfiles same(std::nullopt, m_home->path("seeded-same"));
        same.seed_legacy(officialPack(), officialPack());
        const Json sameSnap = same.snapshot();
        QCOMPARE(sameSnap["current"], sameSnap["base"]);
        QCOMPARE(revisionCount(same.db_path()), 1);
    }

    // ---- the binding guards every operation -------------------------------------------

    void boundStoreFollowsTheSignedInMember()
    {
        useMode(true);
        writeInstalledPack(officialPack());
        signIn("user-1", "token-1");
        PromptProfiles store;
        const QString first = s(store.snapshot()["current"]);
        const int before = revisionCount(store.db_path());

        // A sign-in as someone else in the middle of a save: refused at the commit, nothing written.
        account().reads = 0;
        // The account source gives out token-1 for one read and token-2 after that. The save's
        // opening check passes and the one at the commit sees a different member.
        account().switchAfterReads = 1;
        account().nextToken = "token-2";
        QCOMPARE(errorOf([&] { store.save_personal(personalPack()); }),
                 QStringLiteral("로그인 계정이 변경되었습니다. 창을 다시 열어 주세요."));
        QCOMPARE(revisionCount(store.db_path()), before);
        // Read directly from the file, because the store's own reads are checked against the
        // signed-in account too.
        QCOMPARE(s(storedState(store.db_path())["current"]), first);
        // Turns the switch off, so the signIn below fully controls which token is reported.
        account().switchAfterReads = -1;

        // Another member binds: this window's store fails before touching its database.
        signIn("user-2", "token-2");
        const QFileInfo db(store.db_path());
        const QDateTime modified = db.lastModified();
        QVERIFY(throwsType<PromptIdentityUnavailable>([&] { store.snapshot(); }));
        // QFileInfo caches what it has read, so a fresh object is needed to see the file's present
        // time; asking `db` again would prove nothing.
        QCOMPARE(QFileInfo(store.db_path()).lastModified(), modified);
        PromptProfiles second;
        QVERIFY(second.data_dir() != store.data_dir());

        // Signing the first member in again finds the same account folder with a new binding.
        const Json again = signIn("user-1", "token-3");
        PromptProfiles reopened;
        // The folder depends on the account and not on the token, so token-3 leads back to the
        // revisions made under token-1.
        QCOMPARE(reopened.data_dir(), store.data_dir());
        QCOMPARE(s(reopened.snapshot()["current"]), first);
        // `store` points at the right folder but still holds the binding it was opened with.
        // Binding again does not revive it; the window has to open a new store.
        QVERIFY(throwsType<PromptIdentityUnavailable>([&] { store.active_auto(); })); // old generation
        account().token.reset(); // sign-out
        QVERIFY(throwsType<PromptIdentityUnavailable>([&] { reopened.snapshot(); }));
        Q_UNUSED(again);
    }

    void savesWakeTheSyncMonitor()
    {
        useMode(true);
        writeInstalledPack(officialPack());
        signIn("user-1", "token-1");
        PromptProfiles store;
        // There are two signals, a flag in this process and the time of a file. Both are cleared,
        // so a positive file time shows that the save created the file anew.
        clear_wake_request();
        QFile::remove(wake_file_path());
        store.save_personal(personalPack());
        QVERIFY(wake_requested());
        QVERIFY(wake_file_time_ns() > 0);

        const qint64 touched = wake_file_time_ns();
        clear_wake_request();
        QTest::qWait(20); // the file clock moves on, so the next touch shows
        Json official = officialPack();
        official["document_opinion"]["user"] = "소견서 사용자 (서버)";
        store.accept_official(official, 1);
        // A zero timeout does not wait, so this passes only if accept_official had already raised
        // the wake by the time it returned.
        QVERIFY(wait_for_wake(std::chrono::milliseconds(0)));
        QVERIFY(wake_file_time_ns() > touched);

        // Selecting an Auto is per PC and wakes nothing.
        clear_wake_request();
        store.select_auto("default");
        QVERIFY(!wake_requested());
    }

    // ---- reading for requests ----------------------------------------------------------

    void runtimePromptsCompileEveryMode()
    {
        Json pack = personalPack();
        pack[kCustomKey] = customAutoEntry("검사 요약");
        // The second argument leaves this Auto's prompt blank, so it cannot be compiled.
        pack["auto_custom_fedcba9876543210"] = customAutoEntry("고장 난 Auto", " ");
        pack["specimen_routing"] = "공용 라우팅 (테스트)";
        auto store = devStoreWith(pack);
        const Json snap = store->snapshot();
        const Json prompts = runtime_prompts();
        // The mode "x" is a placeholder: the loop below copies this identity and sets the mode to
        // each key, the one part that differs between entries.
        const Json identity = prompt_identity(s(snap["base"]), s(snap["current"]), digest(snap["effective"]), "x");
        QVERIFY(prompts["default"].contains("_auto_keys") && !prompts["default"].contains("auto_modules"));
        QCOMPARE(s(prompts[kCustomKey]["_auto_storage"]), QStringLiteral("patient-storage-v1"));
        // A broken Auto is passed through as stored, without _auto_storage, so that one bad entry
        // does not keep the other prompts from being read.
        QCOMPARE(s(prompts["auto_custom_fedcba9876543210"]["user"]), QStringLiteral(" "));
        QVERIFY(!prompts["auto_custom_fedcba9876543210"].contains("_auto_storage"));
        for (const char* key : {"default", "document_discharge", kCustomKey, "auto_custom_fedcba9876543210"}) {
            Json expected = identity;
            expected["mode"] = key;
            QCOMPARE(prompts[key]["_prompt_identity"], expected);
        }
        // A plain text entry has no fields to hold an identity and comes back unchanged.
        QCOMPARE(prompts["specimen_routing"], Json("공용 라우팅 (테스트)"));

        pack["default"] = entry("구형 Auto 시스템", "### CASE 1: PFT\n구형 규칙\n");
        store->save_personal(pack);
        // An old-form default Auto is left out of the result here, where capture_auto_snapshot
        // throws. The other prompts remain usable.
        QVERIFY(!runtime_prompts().contains("default"));
    }

    // A signed-in member whose binding keeps failing still captures, with
    // the installed official pack, while the bind back-off lasts.
    void installedPackWhileBindingIsUnavailable()
    {
        useMode(true);
        writeInstalledPack(officialPack());
        writeLegacyPack(personalPack());
        // The legacy file holds the personal pack, so finding this id in the captures below shows
        // that the official text was used.
        const QString installedId = official_revision_id(officialPack());

        // Nobody signed in: the installed pack, and no store is opened.
        Json pinned = capture_auto_setup();
        QCOMPARE(s(pinned["key"]), QStringLiteral("default"));
        QVERIFY(pinned["identity"].is_null());
        QCOMPARE(s(pinned["prompts"]["default"]["_prompt_identity"]["revision"]), installedId);
        const Json snap = runtime_snapshot();
        QCOMPARE(s(snap["current"]), installedId);
        QCOMPARE(snap["base"], snap["current"]);
        QVERIFY(!QFileInfo::exists(QDir(identity_root()).filePath("accounts")));

        // Signed in, binding not yet tried: the store is awaited (a short wait after sign-in).
        account().token = "token-1";
        // False means the member's own store is expected shortly. The capture therefore throws,
        // instead of quietly running the official prompts for someone who may have personal ones.
        QVERIFY(!uses_installed_pack());
        QVERIFY(throwsType<PromptIdentityUnavailable>([] { capture_auto_setup(); }));

        // Binding failed and backs off, up to a day: captures go on with the installed pack.
        for (int i = 0; i < 4; ++i)
            record_bootstrap_failure(QString::fromLatin1(kEndpoint), QStringLiteral("token-1"),
                                     double(QDateTime::currentSecsSinceEpoch()));
        // Four failures in a row push the next attempt more than 86000 seconds ahead. A full day
        // is 86400, so the check leaves 400 seconds of slack for time passing during the test.
        QVERIFY(bootstrap_deadline(QString::fromLatin1(kEndpoint), QStringLiteral("token-1")) >
                QDateTime::currentSecsSinceEpoch() + 86000);
        QVERIFY(uses_installed_pack());
        pinned = capture_auto_setup();
        QCOMPARE(s(pinned["key"]), QStringLiteral("default"));
        QVERIFY(pinned["identity"].is_null());
        // Plain prompt reads follow the same rule as captures: this is the official text, without
        // the personal change.
        QCOMPARE(s(runtime_prompts()["document_discharge"]["system"]), QStringLiteral("퇴원 요약 시스템 (테스트)"));
        // Personal prompts still need the binding.
        QVERIFY(throwsType<PromptIdentityUnavailable>([] { PromptProfiles store; }));

        // A failure recorded for another token does not count; no usable update server or update token does.
        account().token = "token-2";
        // Failures are kept per endpoint and token, so a fresh sign-in gets its own waiting
        // period.
        QVERIFY(!uses_installed_pack());
        account().url.reset();
        // Without a server address, or below without an update token, no bind can be attempted, so
        // waiting would be pointless and the installed pack is used at once.
        QVERIFY(uses_installed_pack());
        account().url = QString::fromLatin1(kEndpoint);
        account().updateToken = false;
        QVERIFY(uses_installed_pack());
        account().updateToken = true;

        // Once bound, captures use the member's store.
        const Json identity = signIn("user-1", "token-2");
        QVERIFY(!uses_installed_pack());
        pinned = capture_auto_setup();
        QCOMPARE(pinned["identity"], identity);
        // The revision is the same as before because a new member's store starts from the
        // installed official pack. The identity is what tells the two sources apart.
        QCOMPARE(s(pinned["prompts"]["default"]["_prompt_identity"]["revision"]), installedId);
    }

    // While the store falls back to the installed pack, a capture this PC
    // set to a custom Auto says which Auto ran instead, and why.
    void fallbackToTheInstalledPackNamesTheChosenAuto()
    {
        useMode(true);
        writeInstalledPack(officialPack());
        Json pack = personalPack();
        pack[kCustomKey] = customAutoEntry("검사 요약");
        writeLegacyPack(pack);
        signIn("user-1", "token-1");
        {
            PromptProfiles store;
            // A bound store does not inherit the legacy file, so the custom Auto must be saved
            // into the member's store before it can be selected.
            store.save_personal(pack);
            store.select_auto(kCustomKey);
        }
        // A new sign-in whose binding cannot be made yet (no update token), then fails.
        account().token = "token-2";
        account().updateToken = false;
        QVERIFY(uses_installed_pack());
        // The default Auto runs, but the capture can still name the Auto chosen in the store bound
        // earlier on this PC.
        Json pinned = capture_auto_setup();
        QCOMPARE(s(pinned["key"]), QStringLiteral("default"));
        // The extra parentheses keep the commas inside the braces from being read as separate
        // macro arguments.
        QCOMPARE(pinned["fallback"], (Json{{"key", kCustomKey}, {"name", "검사 요약"}, {"reason", "unbound"}}));
        QCOMPARE(fallback_message(pinned["fallback"]),
                 QStringLiteral("계정 프롬프트를 아직 불러오지 못해 사용 중이던 Auto(검사 요약) 대신 기본 Auto로 처리합니다."));

        account().updateToken = true;
        // One recorded failure is enough to change the reason from "unbound" to the failed one,
        // and the message to the user changes with it.
        record_bootstrap_failure(QString::fromLatin1(kEndpoint), QStringLiteral("token-2"),
                                 double(QDateTime::currentSecsSinceEpoch()));
        pinned = capture_auto_setup();
        QCOMPARE(s(pinned["fallback"]["reason"]), QString::fromLatin1(FALLBACK_BIND_FAILED));
        QVERIFY(fallback_message(pinned["fallback"]).startsWith(QStringLiteral("계정 프롬프트 연결에 실패해 사용 중이던 Auto(검사 요약)")));

        // Signed out, or the default Auto chosen: nothing ran in place of anything.
        account().token.reset();
        // Signed out, the earlier member's choice is not reported, although it is still stored.
        QVERIFY(capture_auto_setup()["fallback"].is_null());
        signIn("user-1", "token-3");
        // Changing the choice needs a bound store, hence the sign-in just above. The next token is
        // unbound again, so the capture falls back with the default already chosen.
        PromptProfiles(std::nullopt).select_auto(QStringLiteral("default"));
        account().token = "token-4";
        account().updateToken = false;
        QVERIFY(uses_installed_pack());
        QVERIFY(capture_auto_setup()["fallback"].is_null());
    }

    void runFromSourceCapturesFromItsStore()
    {
        Json pack = personalPack();
        pack[kCustomKey] = customAutoEntry("검사 요약");
        auto store = devStoreWith(pack);
        store->select_auto(kCustomKey);
        // In a packaged run a token without a binding would make the capture throw. Here it makes
        // no difference, and the identity stays null.
        account().token = "token-1"; // a member token: the store's own choice is pinned
        const Json pinned = capture_auto_setup();
        QCOMPARE(s(pinned["key"]), QString::fromLatin1(kCustomKey));
        QVERIFY(pinned["identity"].is_null());
        QVERIFY(pinned["prompts"]["default"].contains("auto_modules")); // only the pinned Auto is compiled
    }
};

// Runs with a QCoreApplication and no display, which is enough for QProcess and qWait. The class
// is declared in a .cpp file, so its moc output has to be included below it.
QTEST_GUILESS_MAIN(TestPromptStore)
#include "test_prompt_store.moc"
