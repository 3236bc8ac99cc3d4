// Prompt synchronization and the prompt trash against the loopback prompt
// server: two stores on one account stand for two PCs. Every check reads
// what the server received and holds, or the store's database file.
#include "core/prompt_sync/prompt_deletion.h"
#include "core/prompt_sync/prompt_sync.h"
#include "request_outcome_cases.h"
#include "store_test_support.h"
#include "temp_home.h"
#include "test_server_process.h"

#include <QScopeGuard>
#include <QtTest>
#include <memory>

using qo::Json;
using namespace qo::prompts;
using namespace qo::test;

namespace {

constexpr const char* kMember = "member-token-tester-0123456789abcdef";
// The official check test relies on this value lying between its two minimum versions, 1.0.0 and
// 10.0.0. A comparison as plain text would sort "10.0.0" before "9.9.9" and accept the wrong row.
constexpr const char* kVersion = "9.9.9";
// The deletion tests search the raw text of stored revisions for this key, so it has to be
// distinctive enough not to turn up in unrelated content.
constexpr const char* kCustomKey = "auto_custom_0123456789abcdef";

// Returns a whole pack, since saving takes a full pack and not a patch. It differs from the
// official pack in one field, so that single text tells whose revision is in effect.
Json editedPack(const char* user)
{
    Json pack = officialPack();
    pack["document_discharge"]["user"] = user;
    return pack;
}

// Keeps the order of the log, so first and last mean earliest and latest sent. A pass also sends
// lookups such as the versions request, and counting by method separates the uploads from those.
QList<RecordedRequest> withMethod(const QList<RecordedRequest>& all, const QByteArray& method)
{
    QList<RecordedRequest> out;
    for (const auto& r : all)
        if (r.method == method)
            out << r;
    return out;
}

// A missing key falls back to null instead of throwing, and the tests read a store without a block
// as empty text.
QString syncText(PromptProfiles& store, const char* key) { return s(store.snapshot()["sync"].value(key, Json())); }

} // namespace

// Each test gets an empty server, a fresh home folder and a signed-in member from init(). Tests
// then build stores with store(), drive them with pass(), and compare the store's snapshot with
// the server's log and state. Nothing carries over from one test to the next except the server
// process.
class TestPromptSync : public QObject {
    Q_OBJECT

    std::unique_ptr<TempHome> m_home;
    // Declared after m_home, so it is also destroyed before it if cleanup() has not already
    // released both.
    std::unique_ptr<StoreEnvironment> m_env;
    std::unique_ptr<TestServerProcess> m_server;

    // Builds a new client for every use. Tests that damage the account's address or token change
    // it first and call this afterwards; the member switch test does the reverse, because there
    // the change must come while the client is in use.
    std::unique_ptr<PromptSyncClient> client() { return client_from_config(kVersion); }

    // The store of this PC, or of a second PC (its own database folder).
    std::unique_ptr<PromptProfiles> store(bool secondPc = false)
    {
        // The identity comes from the server, so this needs a reachable server and a usable token.
        // Both PCs ask with the same token and thus get the same account; only the database folder
        // differs. Tests that inspect the request log reset it after their stores exist.
        const auto c = client();
        const Json identity = ensure_identity(*c);
        if (secondPc)
            return std::make_unique<PromptProfiles>(std::nullopt, m_home->path("second-pc"), identity);
        return std::make_unique<PromptProfiles>(std::nullopt, std::nullopt, identity);
    }

    // Runs one pass with its own client; `receive` selects a receiving pass over one that just
    // uploads. Failures propagate, so callers expecting one wrap the call in throwsType. Passing
    // `now` fixes the clock, which lets retry times be compared exactly without waiting.
    void pass(PromptProfiles& s, bool receive, std::optional<double> now = std::nullopt)
    {
        const auto c = client();
        sync_once(s, *c, receive, now);
    }

private Q_SLOTS:
    // Qt Test runs this once before the first test. The server process is started a single time,
    // and init() clears its state for every test.
    void initTestCase() { m_server = std::make_unique<TestServerProcess>(); }

    void init()
    {
        // Without an argument the reset also drops the stored prompts. The tests pass true when
        // the stored revisions must survive and only the request log and scripted answers are to
        // go.
        m_server->reset();
        m_home = std::make_unique<TempHome>();
        m_env = std::make_unique<StoreEnvironment>(true);
        m_env->account->token = QString::fromLatin1(kMember);
        m_env->account->url = m_server->baseUrl();
        // Installs the same pack that editedPack() starts from, so an edited field is the one
        // difference between the personal and the official text.
        writeInstalledPack(officialPack());
    }
    void cleanup()
    {
        // Releases in the reverse order of init(). Left to the assignments there, the next test
        // would construct its new home folder before the old one was destroyed.
        m_env.reset();
        m_home.reset();
    }

    void firstSyncThenSaveUploads()
    {
        auto a = store();
        pass(*a, true);
        QCOMPARE(a->snapshot()["sync"]["initialized"], Json(true));
        QCOMPARE(syncText(*a, "status"), QStringLiteral("서버 확인 완료 · 개인 수정 없음"));

        // Keeps the server's state but empties the log, so the count below covers the upload alone
        // and not the first pass.
        m_server->reset(true);
        a->save_personal(editedPack("첫 수정"));
        QCOMPARE(scheduled_action(a->snapshot(), sync_now(), false), QStringLiteral("upload"));
        pass(*a, false);

        const auto puts = withMethod(m_server->requests(), "PUT");
        // QCOMPARE leaves the test on a mismatch, so the indexing below is reached only with
        // exactly one entry.
        QCOMPARE(puts.size(), 1);
        QCOMPARE(puts[0].path, QByteArray("/v2/prompts/personal"));
        QCOMPARE(puts[0].header("Authorization"), QByteArray("Bearer ") + kMember);
        QCOMPARE(puts[0].header("X-Quillorbit-Prompt-Capabilities"), QByteArray("auto-modules-v1"));
        QCOMPARE(puts[0].header("x-quillorbit-prompt-account-id"), QByteArray("account-1"));
        const Json body = puts[0].json();
        // The server holds no personal revision yet, so the first upload names no parent.
        QVERIFY(body["parent"].is_null());
        QCOMPARE(body["prompts"]["document_discharge"]["user"], Json("첫 수정"));

        const Json server = m_server->state()["prompts"]["personal"];
        QCOMPARE(server["id"], body["id"]);
        const Json snap = a->snapshot();
        // Two different ids are tracked: `head` names the revision the server holds, `ack` the
        // local revision known to have reached it. With `ack` equal to `current` and `dirty`
        // false, there is nothing left to upload.
        QCOMPARE(snap["sync"]["head"], body["id"]);
        QCOMPARE(snap["sync"]["ack"], snap["current"]);
        QCOMPARE(snap["sync"]["dirty"], Json(false));
        QCOMPARE(s(snap["sync"]["status"]), QStringLiteral("현재 수정본 서버 반영 완료"));

        // The next upload builds on the acknowledged head.
        a->save_personal(editedPack("두 번째 수정"));
        pass(*a, false);
        QCOMPARE(withMethod(m_server->requests(), "PUT").last().json()["parent"], body["id"]);
    }

    void secondPcReceivesAndConflictsKeepBothEdits()
    {
        auto a = store();
        pass(*a, true);
        a->save_personal(editedPack("A의 수정"));
        pass(*a, false);

        // A second PC whose pack is still the official one receives A's revision.
        auto b = store(true);
        // B has no edits of its own, so the received revision takes effect directly and no
        // comparison is asked for.
        pass(*b, true);
        QCOMPARE(b->snapshot()["effective"]["document_discharge"]["user"], Json("A의 수정"));
        QCOMPARE(syncText(*b, "blocked"), QString());

        // Both edit the same prompt; A uploads first.
        a->save_personal(editedPack("A의 두 번째"));
        // This moves the server's head on, while B still builds on A's first revision. B's later
        // upload therefore names an outdated parent.
        pass(*a, false);
        b->save_personal(editedPack("B의 수정"));

        // B's upload is refused: the server revision is held for comparison.
        QVERIFY(throwsType<PromptConflict>([&] { pass(*b, false); }));
        Json snap = b->snapshot();
        QCOMPARE(s(snap["sync"]["blocked"]), QStringLiteral("conflict"));
        QCOMPARE(snap["sync"]["remote"]["prompts"]["document_discharge"]["user"], Json("A의 두 번째"));
        // The local edit stays in effect; the other PC's text is only stored beside it under
        // `remote` until the user chooses.
        QCOMPARE(snap["effective"]["document_discharge"]["user"], Json("B의 수정"));
        QCOMPARE(m_server->state()["prompts"]["personal"]["prompts"]["document_discharge"]["user"], Json("A의 두 번째"));
        // B's edit is still not uploaded, yet the block keeps the scheduler from starting a pass
        // that would be refused again.
        QCOMPARE(scheduled_action(snap, sync_now(), false), QString());

        // A save lifts the block, but the held revision blocks the next pass again.
        b->save_personal(editedPack("B의 다시 수정"));
        QVERIFY(throwsType<PromptConflict>([&] { pass(*b, true); }));
        QCOMPARE(syncText(*b, "status"), QStringLiteral("다른 기기 수정본과 비교한 뒤 적용할 내용을 선택하세요."));
        QCOMPARE(b->snapshot()["effective"]["document_discharge"]["user"], Json("B의 다시 수정"));
    }

    void aLegacyAutoFromAnotherPcNeverReplacesAModularOne()
    {
        auto a = store();
        // Both stores finish a first pass before A edits, so B is initialized and clean. A clean
        // store would normally adopt a newer revision, which leaves the legacy format as the
        // reason it does not.
        auto b = store(true);
        pass(*a, true);
        pass(*b, true);
        Json legacy = officialPack();
        // A plain system and user text with the cases written as headings, which is_modular() does
        // not recognize. Adopting it would overwrite B's separate modules.
        legacy["default"] = entry("구형 시스템", "공통\n### CASE 1: PFT\nPFT 섹션.\n");
        a->save_personal(legacy);
        pass(*a, false);
        pass(*b, true);
        const Json snap = b->snapshot();
        QCOMPARE(s(snap["sync"]["status"]), QStringLiteral("다른 기기의 구형 Auto 수정본 · 모듈 원본 보존을 위해 비교 필요"));
        QCOMPARE(s(snap["sync"]["blocked"]), QStringLiteral("conflict"));
        QVERIFY(is_modular(snap["effective"]["default"]));
        QCOMPARE(snap["sync"]["remote"]["prompts"]["default"]["system"], Json("구형 시스템"));
    }

    void receivingPassWithLocalEditsBlocks()
    {
        auto a = store();
        auto b = store(true);
        pass(*a, true);
        pass(*b, true);
        a->save_personal(editedPack("A의 수정"));
        pass(*a, false);
        b->save_personal(editedPack("B의 수정"));
        // Clears A's upload from the log, so the final check can show that B's pass sent no PUT.
        m_server->reset(true);
        // The save set `dirty`, but a receiving pass sees the head moved first.
        pass(*b, true);
        const Json snap = b->snapshot();
        // The conflict is found before anything is uploaded, so this pass returns normally and
        // just records the block. In the test above, the upload itself is refused and the pass
        // throws.
        QCOMPARE(s(snap["sync"]["status"]), QStringLiteral("다른 기기 수정본과 비교 필요"));
        QCOMPARE(s(snap["sync"]["blocked"]), QStringLiteral("conflict"));
        QCOMPARE(snap["effective"]["document_discharge"]["user"], Json("B의 수정"));
        QVERIFY(withMethod(m_server->requests(), "PUT").isEmpty());
    }

    void offlineQueueAndLostAnswer()
    {
        auto a = store();
        pass(*a, true);
        a->save_personal(editedPack("오프라인 수정"));

        // The server is unreachable: the edit stays pending and a retry is planned.
        m_server->script({{"method", "PUT"}, {"path", "/v2/prompts/personal"}, {"drop", "before_response"}});
        // One fixed time serves the whole test. The first failure plans the retry for now + 60, so
        // now + 30 yields no action and now + 61 yields an upload.
        const double now = sync_now();
        QVERIFY(throwsType<PromptSyncError>([&] { pass(*a, false, now); }));
        Json snap = a->snapshot();
        QVERIFY(snap["sync"]["pending_upload"].is_object());
        QCOMPARE(qo::json::intValue(snap["sync"], "retry_count"), 1);
        QCOMPARE(snap["sync"]["retry_at"].get<double>(), now + 60);
        QCOMPARE(s(snap["sync"]["status"]), QStringLiteral("이 PC에 저장됨 · 서버 동기화 실패 · 재시도 예정"));
        QCOMPARE(scheduled_action(snap, now + 30, false), QString());
        QCOMPARE(scheduled_action(snap, now + 61, false), QStringLiteral("upload"));
        // The upload's id is stored before any answer arrives. It is what lets a later pass
        // recognize its own revision on the server.
        const Json pendingId = snap["sync"]["pending_upload"]["id"];

        // The server is back and stores the PUT, but its answer is lost.
        m_server->reset(true);
        // With `default` set the server handles the request normally and then drops the
        // connection; the script further up lacks it and stores nothing. The client sees the same
        // failure in both cases and cannot tell them apart.
        m_server->script({{"method", "PUT"}, {"path", "/v2/prompts/personal"}, {"default", true},
                          {"drop", "before_response"}});
        QVERIFY(throwsType<PromptSyncError>([&] { pass(*a, false, now + 61); }));
        // The retry sent the pending upload under its old id. A new id would leave the store
        // unable to match the server's revision to its own edit.
        QCOMPARE(m_server->state()["prompts"]["personal"]["id"], pendingId);

        // The next pass finds its upload on the server: acknowledged without a second PUT.
        m_server->reset(true);
        // The second failure, at now + 61, waits 300 seconds, so the retry falls due at now + 361
        // and now + 400 lies past it.
        pass(*a, false, now + 400);
        QVERIFY(withMethod(m_server->requests(), "PUT").isEmpty());
        snap = a->snapshot();
        QCOMPARE(snap["sync"]["head"], pendingId);
        QVERIFY(snap["sync"]["pending_upload"].is_null());
        QCOMPARE(snap["sync"]["ack"], snap["current"]);
    }

    void transientFailuresBackOff()
    {
        auto a = store();
        pass(*a, true);
        a->save_personal(editedPack("재시도"));
        // With `times` at 0 the scripted answer stays in force for all four passes.
        m_server->script({{"path", "/v2/prompts/versions"}, {"status", 503}, {"json", {{"error", "busy"}}}, {"times", 0}});
        const double t0 = sync_now();
        // The wait after the first, second, third and fourth failure in a row. The final 0 means
        // no further retry is planned, and the store then holds a `retry_at` of 0.
        const double delays[] = {60, 300, 1800, 0};
        double now = t0;
        for (int i = 0; i < 4; ++i) {
            QVERIFY(throwsType<PromptSyncError>([&] { pass(*a, false, now); }));
            const Json sync = a->snapshot()["sync"];
            QCOMPARE(qo::json::intValue(sync, "retry_count"), i + 1);
            QCOMPARE(sync["retry_at"].get<double>(), delays[i] > 0 ? now + delays[i] : 0.0);
            // Steps one second past the planned retry, so the passes run at t0, t0 + 61, t0 + 362
            // and t0 + 2163.
            now += delays[i] + 1;
        }
        const Json snap = a->snapshot();
        QCOMPARE(s(snap["sync"]["status"]), QStringLiteral("이 PC에 저장됨 · 서버 동기화 실패 · 수동 동기화 필요"));
        QCOMPARE(snap["sync"]["dirty"], Json(true)); // nothing lost
        QCOMPARE(snap["effective"]["document_discharge"]["user"], Json("재시도"));
        // Only the daily check is left.
        const double lastCheck = snap["sync"].value("last_check_attempt", Json(0)).get<double>();
        // The edit is still dirty, but after the fourth failure that alone no longer triggers an
        // upload.
        QCOMPARE(scheduled_action(snap, lastCheck + 100, false), QString());
        QCOMPARE(scheduled_action(snap, lastCheck + SYNC_DAY_SECONDS + 1, false), QStringLiteral("check"));
    }

    void authFailureBlocks_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("401") << 401;
        QTest::newRow("403") << 403;
    }
    void authFailureBlocks()
    {
        QFETCH(int, status);
        auto a = store();
        pass(*a, true);
        a->save_personal(editedPack("인증 실패 중 수정"));
        m_server->script({{"path", "/v2/prompts/versions"}, {"status", status}, {"json", {{"error", "denied"}}}});
        QVERIFY(throwsType<UpdateAuthError>([&] { pass(*a, false); }));
        const Json snap = a->snapshot();
        // Unlike a 503, a refused sign-in plans no retry: the store is blocked, because repeating
        // the request with the same token cannot help.
        QCOMPARE(s(snap["sync"]["blocked"]), QStringLiteral("auth"));
        QVERIFY(s(snap["sync"]["status"]).contains(QStringLiteral("이 PC에 보관")));
        QVERIFY(s(snap["sync"]["status"]).contains(QStringLiteral("다시 로그인")));
        QCOMPARE(snap["effective"]["document_discharge"]["user"], Json("인증 실패 중 수정"));
        QCOMPARE(scheduled_action(snap, sync_now(), false), QString());
        // Neither a start-up nor an overdue daily check gets past the block.
        QCOMPARE(scheduled_action(snap, sync_now() + 2 * SYNC_DAY_SECONDS, true), QString());
    }

    // The prompt server refuses connections: nothing was sent, and the
    // words say so and what to check, with the edits kept on this PC.
    void refusedConnectionSaysWhatToDo_data() { add_request_outcome_rows({"server refused the connection"}); }
    void refusedConnectionSaysWhatToDo()
    {
        // Nothing listens on this port, so the connection is refused at once. The test asks for
        // the identity directly, since store() would do so outside the try block.
        m_env->account->url = QStringLiteral("http://127.0.0.1:%1").arg(TestServerProcess::unusedPort());
        const auto c = client();
        // Stays empty if nothing is thrown, and the checks on the words then fail. An exception of
        // another type is not caught here and fails the test as well.
        QString message;
        try {
            ensure_identity(*c);
        } catch (const PromptServerUnreachable& e) {
            message = e.message();
        }
        QO_VERIFY_OUTCOME_WORDS(message);
        QVERIFY(message.contains(QStringLiteral("이 PC의 수정본은 보관됩니다.")));
    }

    // A stored member sign-in no request can carry, as the prompt window and
    // the sync pass meet it (the account's prompt identity is asked first):
    // nothing is sent, and the words say so and ask for a new sign-in
    // instead of a connection failure.
    void damagedSignInIsNoConnectionFailure_data() { add_request_outcome_rows({"damaged sign-in"}); }
    void damagedSignInIsNoConnectionFailure()
    {
        const QString token = QString::fromLatin1(kMember);
        // Puts a line break after the twelfth character. An HTTP header value cannot contain one,
        // so the Authorization header cannot be formed.
        m_env->account->token = token.left(12) + u'\n' + token.mid(12);
        const auto c = client();
        QString message;
        try {
            ensure_identity(*c);
        } catch (const UpdateAuthError& e) {
            message = e.message();
        }
        QO_VERIFY_OUTCOME_WORDS(message);
        QVERIFY(message.contains(QStringLiteral("이 PC에 보관")));
        QVERIFY(m_server->requests(false).isEmpty());
    }

    void officialCheckNeverFailsThePersonalPass_data()
    {
        QTest::addColumn<QString>("minVersion");
        QTest::addColumn<bool>("rightId");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("accepted") << "1.0.0" << true << true;
        QTest::newRow("needs a newer app") << "10.0.0" << true << false;
        QTest::newRow("id does not match") << "1.0.0" << false << false;
    }
    void officialCheckNeverFailsThePersonalPass()
    {
        QFETCH(QString, minVersion);
        QFETCH(bool, rightId);
        QFETCH(bool, accepted);
        auto a = store();
        Json official = officialPack();
        official["document_opinion"]["user"] = "서버 공식 소견서";
        // The id is derived from the pack's content, so the store can recompute and compare it.
        // "P-0" stands for an id that does not belong to the prompts sent with it.
        const std::string id = rightId ? official_revision_id(official).toStdString() : "P-0";
        m_server->patchState(Json{{"prompts", {{"official", {{"schema_version", 1},
                                                             {"min_app_version", minVersion.toStdString()},
                                                             {"id", id},
                                                             {"prompts", official},
                                                             {"sequence", 4}}}}}});
        // No row expects an exception here. A rejected official pack is recorded in
        // `official_error`, and the personal side still ends up initialized.
        pass(*a, true);
        const Json snap = a->snapshot();
        QCOMPARE(snap["sync"]["initialized"], Json(true));
        if (accepted) {
            QVERIFY(snap["sync"].value("official_error", Json()).is_null());
            QCOMPARE(snap["effective"]["document_opinion"]["user"], Json("서버 공식 소견서"));
        } else {
            QCOMPARE(s(snap["sync"]["official_error"]), QStringLiteral("공식 업데이트 확인 실패 · 개인 동기화와 별도"));
            // A rejected pack is not applied even in part; the installed official text stays in
            // effect.
            QCOMPARE(snap["effective"]["document_opinion"]["user"], officialPack()["document_opinion"]["user"]);
        }
    }

    void administratorInboxAnnouncesNewRowsOnce()
    {
        auto a = store();
        const QByteArray adminToken = "admin-token-0123456789abcdef0123456789";
        qputenv("QUILLORBIT_UPDATE_ADMIN_TOKEN", adminToken);
        // A failing QCOMPARE returns from the test early, so only a scope guard ensures the
        // variable is unset for the tests that follow.
        const auto restore = qScopeGuard([] { qunsetenv("QUILLORBIT_UPDATE_ADMIN_TOKEN"); });
        m_server->patchState(Json{{"admin", {{"prompt_changes", Json::array({{{"id", "c1"}}, {{"id", "c2"}}})}}}});
        QStringList notices;
        const SyncNotify notify = [&](const QString& title, const QString& message) { notices << title + "|" + message; };
        notify_admin_changes(*a, m_server->baseUrl(), notify);
        QCOMPARE(notices, QStringList{"사용자 프롬프트 변경|새 변경 2건 · 사용자 관리에서 확인하세요."});
        // The store remembers which rows it has announced. Calling again with c1 and c2 gives no
        // notice, and once c3 joins them the next notice counts 1, not 3.
        notify_admin_changes(*a, m_server->baseUrl(), notify);
        QCOMPARE(notices.size(), 1);
        m_server->patchState(Json{{"admin", {{"prompt_changes", Json::array({{{"id", "c1"}}, {{"id", "c2"}}, {{"id", "c3"}}})}}}});
        notify_admin_changes(*a, m_server->baseUrl(), notify);
        QCOMPARE(notices.last(), QStringLiteral("사용자 프롬프트 변경|새 변경 1건 · 사용자 관리에서 확인하세요."));
        // The inbox is read with the administrator's token from the environment, not with the
        // signed-in member's.
        QCOMPARE(m_server->requests(false).last().header("Authorization"), QByteArray("Bearer ") + adminToken);
    }

    void scheduleTable_data()
    {
        QTest::addColumn<QByteArray>("sync");
        QTest::addColumn<bool>("startup");
        QTest::addColumn<QString>("action");
        const QByteArray now = "1000000";
        QTest::newRow("clean, checked today") << QByteArray(R"({"initialized": true, "last_check_attempt": 999000})") << false << "";
        QTest::newRow("never initialized") << QByteArray(R"({"initialized": false, "last_check_attempt": 999000})") << false << "check";
        // The last check lies 100000 seconds back, more than the 86400 of a day. The rows with
        // 999000 were checked 1000 seconds ago and are not due.
        QTest::newRow("daily due") << QByteArray(R"({"initialized": true, "last_check_attempt": 900000})") << false << "check";
        QTest::newRow("dirty") << QByteArray(R"({"initialized": true, "last_check_attempt": 999000, "dirty": true})") << false << "upload";
        QTest::newRow("lease held") << QByteArray(R"({"dirty": true, "lock_until": 1000100})") << false << "";
        // Even an empty object counts as a pending operation; what matters is that the value is
        // not null.
        QTest::newRow("management pending") << QByteArray(R"({"dirty": true, "pending_management": {}})") << false << "";
        QTest::newRow("blocked conflict") << QByteArray(R"({"dirty": true, "blocked": "conflict"})") << true << "";
        // The retry fell due one second ago. As `retry_check` is set, the check is repeated first
        // although an edit is waiting.
        QTest::newRow("retry of a check due") << QByteArray(R"({"initialized": true, "last_check_attempt": 999000, "retry_at": 999999, "retry_check": true, "dirty": true})") << false << "check";
        QTest::newRow("retry not due") << QByteArray(R"({"initialized": true, "retry_at": 1000001, "dirty": true})") << false << "";
        // The same state as the row above except for the start-up flag, which lets the upload go
        // ahead one second before its retry is due.
        QTest::newRow("start-up uploads before a retry") << QByteArray(R"({"initialized": true, "retry_at": 1000001, "dirty": true})") << true << "upload";
    }
    void scheduleTable()
    {
        QFETCH(QByteArray, sync);
        QFETCH(bool, startup);
        QFETCH(QString, action);
        // The decision depends only on the arguments, so a bare `sync` object is enough and
        // neither a store nor the server takes part.
        QCOMPARE(scheduled_action(Json{{"sync", qo::json::parse(sync)}}, 1000000, startup), action);
    }

    void leaseIsSharedByEveryOpenerOfTheStore()
    {
        auto first = store();
        // Opens the same default database as the first store, so the lease must live in the
        // database and not in the object.
        PromptProfiles second(std::nullopt, std::nullopt, first->identity());
        QVERIFY(first->claim_sync("one", 1000));
        // Only 299 seconds after the first claim, the lease is still valid.
        QVERIFY(!second.claim_sync("two", 1299));
        second.release_sync("two"); // not the owner: nothing changes
        QVERIFY(!second.claim_sync("two", 1299));
        first->release_sync("one");
        // Succeeds at the very time that was refused above, which shows that the owner's release
        // freed the lease and not its expiry.
        QVERIFY(second.claim_sync("two", 1299));
        // An expired lease can be taken over.
        QVERIFY(first->claim_sync("three", 1299 + SYNC_LEASE_SECONDS + 1));
    }

    void deletionToTrashAndRestore()
    {
        auto a = store();
        pass(*a, true);
        Json pack = editedPack("개인 퇴원 요약");
        pack[kCustomKey] = customAutoEntry("내 요약");
        a->save_personal(pack);
        pass(*a, false);

        auto reviewed = review(kVersion);
        // The review records the server head the user looked at, and operate() is given that
        // review along with the chosen keys.
        QCOMPARE(reviewed.review["head"], m_server->state()["prompts"]["personal"]["id"]);
        const Json answer =
            operate(kVersion, reviewed.identity, reviewed.review, {kCustomKey}, false, {}, Json::object(), a.get());
        QCOMPARE(answer["account_id"], Json("account-1"));

        // Gone from the store and from every revision of its history.
        Json snap = a->snapshot();
        QVERIFY(!snap["effective"].contains(kCustomKey));
        QCOMPARE(snap["effective"]["document_discharge"]["user"], Json("개인 퇴원 요약"));
        // Reads the rows directly, since the snapshot shows only the current state and would not
        // reveal a copy left in an older revision.
        for (const auto& row : rows(a->db_path(), "SELECT content FROM revisions"))
            QVERIFY(!row.first().toString().contains(kCustomKey));
        QCOMPARE(s(snap["sync"]["status"]), QStringLiteral("서버 삭제·복원 반영 완료"));
        QVERIFY(snap["sync"]["pending_management"].is_null());
        // The generation counts applied deletions and restores: 1 after this deletion, 2 after the
        // restore below. Ordinary uploads do not raise it.
        QCOMPARE(qo::json::intValue(snap["sync"], "generation"), 1);

        // Restored from the trash.
        reviewed = review(kVersion);
        QCOMPARE(reviewed.review["trash"].size(), size_t(1));
        const QString trashId = s(reviewed.review["trash"][0]["trash_id"]);
        QCOMPARE(details(kVersion, reviewed.identity, QString(), trashId)["key"], Json(kCustomKey));
        operate(kVersion, reviewed.identity, reviewed.review, {}, false, {trashId}, Json::object(), a.get());
        snap = a->snapshot();
        QCOMPARE(snap["effective"][kCustomKey]["auto"]["name"], Json("내 요약"));
        QCOMPARE(qo::json::intValue(snap["sync"], "generation"), 2);
        // And the store syncs on normally.
        pass(*a, true);
        QCOMPARE(syncText(*a, "blocked"), QString());
    }

    void interruptedDeletionIsConfirmedNotRepeated()
    {
        auto a = store();
        pass(*a, true);
        Json pack = editedPack("삭제 대상 포함");
        pack[kCustomKey] = customAutoEntry("지울 Auto");
        a->save_personal(pack);
        pass(*a, false);
        const auto reviewed = review(kVersion);

        // The server applies the deletion but its answer is lost.
        m_server->script({{"method", "DELETE"}, {"default", true}, {"drop", "before_response"}});
        QVERIFY(throwsType<PromptSyncError>(
            [&] { operate(kVersion, reviewed.identity, reviewed.review, {kCustomKey}, false, {}, Json::object(), a.get()); }));
        // The request is kept in the store, because after a lost answer the client cannot know
        // whether the server applied it.
        QVERIFY(a->snapshot()["sync"]["pending_management"].is_object());
        QCOMPARE(has_pending(reviewed.identity, a.get()), std::optional<bool>(true));

        // Nothing else until it is confirmed.
        QVERIFY(throwsType<PromptConflict>(
            [&] { operate(kVersion, reviewed.identity, reviewed.review, {"document_discharge"}, false, {}, Json::object(), a.get()); }));
        QVERIFY(throwsType<PromptConflict>([&] { pass(*a, true); }));
        QCOMPARE(scheduled_action(a->snapshot(), sync_now() + 2 * SYNC_DAY_SECONDS, true), QString());

        // Sends the stored request again with its original operation id. The server recognizes it,
        // so two DELETE requests arrive but the generation rises only to 1.
        resolve_pending(kVersion, reviewed.identity, a.get());
        const auto deletes = withMethod(m_server->requests(), "DELETE");
        QCOMPARE(deletes.size(), 2);
        QCOMPARE(deletes[0].json()["operation_id"], deletes[1].json()["operation_id"]);
        QCOMPARE(deletes[0].json()["operation_id"].get<std::string>().size(), size_t(36));
        QCOMPARE(qo::json::intValue(m_server->state()["prompts"], "generation"), 1);
        QVERIFY(!a->snapshot()["effective"].contains(kCustomKey));
        QCOMPARE(has_pending(reviewed.identity, a.get()), std::optional<bool>(false));
    }

    void storedRequestMustBeAManagementRequest()
    {
        auto a = store();
        pass(*a, true);
        m_server->reset(true);
        // Plants a stored request aimed at an administrator path. resolve_pending() replays what
        // the database holds, so it has to check method and path before sending.
        a->set_sync({{"pending_management",
                      {{"method", "POST"}, {"path", "/admin/prompts/changes"}, {"body", {{"x", 1}}}}}});
        const Json identity = a->identity();
        QVERIFY(throwsType<PromptConflict>([&] { resolve_pending(kVersion, identity, a.get()); }));
        QVERIFY(m_server->requests().isEmpty());
        // The rejected entry is also removed; left in place, it would keep blocking every later
        // pass.
        QVERIFY(a->snapshot()["sync"]["pending_management"].is_null());
    }

    void pathParametersAreEncoded()
    {
        auto a = store();
        m_server->reset(true);
        details(kVersion, a->identity(), QStringLiteral("a/b c?d"));
        // No such trash row: the server's 404 is a sync failure.
        QVERIFY(throwsType<PromptSyncError>([&] { details(kVersion, a->identity(), QString(), QStringLiteral("../x")); }));
        const auto sent = m_server->requests(false);
        // Slash, space and question mark become %2F, %20 and %3F. Unencoded, the question mark and
        // space would not reach the server as part of the key.
        QCOMPARE(sent[0].target, QByteArray("/v2/prompts/personal/history?key=a%2Fb%20c%3Fd"));
        // Dots need no encoding, but the encoded slash keeps "../x" a single path segment, so it
        // cannot lead out of the trash path.
        QCOMPARE(sent[1].target, QByteArray("/v2/prompts/personal/trash/..%2Fx"));
    }

    void lifecycleScrubsHistory()
    {
        auto a = store();
        Json pack = editedPack("개인 수정");
        pack[kCustomKey] = customAutoEntry("개인 Auto");
        a->save_personal(pack);
        const Json official = officialPack();
        // A handmade server answer, so no pass is needed. One event deletes a personal key and an
        // official one, the other restores a key.
        const Json response = {{"revision", {{"id", "U-00000000000000000000000000000001"}, {"prompts", official},
                                             {"baseline", official}}},
                               {"generation", 3},
                               {"events", Json::array({{{"action", "delete"}, {"keys", {kCustomKey, "document_opinion"}}},
                                                       {{"action", "restore"}, {"keys", {"document_discharge"}}}})}};
        a->apply_lifecycle(response);
        Json snap = a->snapshot();
        QVERIFY(!snap["effective"].contains(kCustomKey));
        // Deleting an official key returns it to the official text, whereas a purely personal key
        // disappears altogether.
        QCOMPARE(canonical(snap["effective"]["document_opinion"]), canonical(official["document_opinion"]));
        for (const auto& row : rows(a->db_path(), "SELECT content FROM revisions WHERE kind = 'personal'"))
            QVERIFY(!row.first().toString().contains(kCustomKey));
        QCOMPARE(qo::json::intValue(snap["sync"], "generation"), 3);

        // The same generation again changes nothing.
        const int before = revisionCount(a->db_path());
        // Generation 3 is already applied, so the repeated answer must add no revision. This keeps
        // a confirmation that arrives twice harmless.
        a->apply_lifecycle(response);
        QCOMPARE(revisionCount(a->db_path()), before);
        QCOMPARE(a->snapshot()["current"], snap["current"]);

        // A response without a revision is refused.
        QVERIFY(throwsType<PromptConflict>([&] { a->apply_lifecycle(Json{{"generation", 4}}); }));
    }

    void scrubbedPackThatNoLongerValidatesGivesWayToTheServer()
    {
        // Every prompt of the local pack is a deleted personal one: scrubbed,
        // it is empty and no valid pack (the server's too). The official
        // reference takes its place, the history is scrubbed all the same,
        // and synchronization goes on.
        auto a = store();
        pass(*a, true);
        // Starts from an empty object and not from the official pack, so removing the one key
        // leaves nothing behind.
        Json only = Json::object();
        only["document_custom_mine"] = entry("내 시스템", "내 사용자");
        a->save_personal(only);
        pass(*a, false);
        auto reviewed = review(kVersion);
        operate(kVersion, reviewed.identity, reviewed.review, {"document_custom_mine"}, true, {}, Json::object(), a.get());
        Json snap = a->snapshot();
        QCOMPARE(s(snap["sync"]["status"]), QStringLiteral("서버 삭제·복원 반영 완료"));
        QCOMPARE(canonical(snap["effective"]), canonical(officialPack()));
        for (const auto& row : rows(a->db_path(), "SELECT content FROM revisions WHERE kind = 'personal'"))
            QVERIFY(!row.first().toString().contains("document_custom_mine"));
        pass(*a, true);
        QCOMPARE(syncText(*a, "blocked"), QString());
    }

    void memberChangedDuringPassTouchesNothing()
    {
        auto a = store();
        pass(*a, true);
        a->save_personal(editedPack("다른 회원 로그인 전"));
        // Created before the switch is armed, so account reads made while building it do not use
        // up the three allowed below.
        const auto c = client();
        // Lets three more reads return the first member and then switches to `nextToken`, which
        // places the change in the middle of the pass.
        m_env->account->switchAfterReads = m_env->account->reads + 3;
        m_env->account->nextToken = QStringLiteral("member-token-admin-0123456789abcdef");
        QVERIFY(throwsType<std::exception>([&] { sync_once(*a, *c, false); }));
        QVERIFY(withMethod(m_server->requests(), "PUT").isEmpty());
        // The edit was made under the first member, so neither account may receive it once the
        // sign-in has changed.
        QVERIFY(m_server->state()["prompts"]["personal"].is_null());
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The class with Q_OBJECT is
// defined in a source file, which is why the generated moc code has to be included after it.
QTEST_GUILESS_MAIN(TestPromptSync)
#include "test_prompt_sync.moc"
