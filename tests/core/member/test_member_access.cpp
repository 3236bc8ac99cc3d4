// The account client, the account page data and the sign-in state against
// the loopback account server and the in-memory credential store.
#include "core/member/account_view.h"
#include "core/account/auth_state.h"
#include "core/member/member_access.h"
#include "core/account/update_credentials.h"
#include "platform/fake/fake_credential_store.h"
#include "request_outcome_cases.h"
#include "temp_home.h"
#include "test_server_process.h"

#include <QtConcurrent>
#include <QtTest>

#include <sys/stat.h>

using namespace qo;
using qo::platform::fake::FakeCredentialStore;

namespace {

// The first two are the tokens the loopback server hands out when "tester" signs in; the third is
// the one it confirms as an administrator's. Changing one here without the server breaks the
// comparisons.
constexpr char kTesterToken[] = "member-token-tester-0123456789abcdef";
constexpr char kTesterUpdate[] = "update-token-tester-0123456789abcdef";
constexpr char kAdminToken[] = "admin-token-0123456789abcdef0123456789";
// The one message for every case without a usable answer: connection refused, timeout, dropped
// connection, HTML page, or a server error without a code.
const QString kUnavailable = QStringLiteral("인증 서버에 연결하지 못했습니다. 인터넷 연결을 확인하고 다시 시도하세요.");
const QString kLoginRequired = QStringLiteral("Quillorbit 계정으로 로그인하세요.");

// Compared as whole objects, so an additional or missing member in the access record fails the
// test as well.
Json adminRecord() { return {{"allowed", true}, {"status", "administrator"}}; }
Json signedOutAccess() { return {{"allowed", false}, {"status", "login_required"}}; }
Json memberAccess() { return {{"allowed", true}, {"status", "member"}}; }

} // namespace

// The tests run the account code inside this process, unlike the role tests. One server process
// serves the whole class, while home folder, credential store and server script are renewed for
// each test. State that the account code keeps in process memory survives between tests, which is
// why cleanup() signs out.
class TestMemberAccess : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;
    std::unique_ptr<test::TestServerProcess> m_server;
    // Does not own the store: init() hands ownership to the installed slot and keeps this pointer
    // to inspect entries and switch on failures. It is valid only until cleanup() puts the
    // previous store back.
    FakeCredentialStore* m_store = nullptr;
    std::unique_ptr<platform::CredentialStore> m_previous;

    // A missing entry gives an empty string, so comparing with QString() checks that a token is
    // not stored.
    QString stored(const char* target) const
    {
        const auto it = m_store->entries.constFind(QString::fromLatin1(target));
        return it == m_store->entries.constEnd() ? QString() : it->secret;
    }

    // The client takes the password by non-const reference and empties it, so this works on a copy
    // and lets tests pass literals.
    static Json login(account::MemberClient& client, const QString& user, const QString& password)
    {
        QString secret = password;
        return client.login(user, secret);
    }

    // The MemberError one call throws (nullopt when it throws none).
    template <typename Call>
    static std::optional<account::MemberError> memberError(Call call)
    {
        // Only MemberError is caught. An AuthLifecycleError or another type leaves the helper and
        // fails the test instead of passing for "no error".
        try {
            call();
        } catch (const account::MemberError& e) {
            return e;
        }
        return std::nullopt;
    }

    // Adds the path to an answer written as JSON text, so the data rows hold only the answer
    // itself.
    void scriptAt(const char* path, const QByteArray& answer)
    {
        Json scripted = json::parse(answer);
        scripted["path"] = path;
        m_server->script(scripted);
    }

private Q_SLOTS:
    void initTestCase() { m_server = std::make_unique<test::TestServerProcess>(); }

    void init()
    {
        m_home = std::make_unique<test::TempHome>();
        auto fake = std::make_unique<FakeCredentialStore>();
        // Taken before the move below, which leaves the local pointer null.
        m_store = fake.get();
        m_previous = platform::installCredentialStore(std::move(fake));
        // Tokens from the developer's environment must not stand in for what a test puts into the
        // store; the administrator token alone changes the access a snapshot reports.
        qunsetenv("QUILLORBIT_UPDATE_TOKEN");
        qunsetenv("QUILLORBIT_UPDATE_ADMIN_TOKEN");
        m_server->reset();
    }

    void cleanup()
    {
        // Drops a leftover script first, so that it cannot answer the sign-out that follows.
        m_server->reset();
        try {
            // Has to run while the fake store is still installed, so it never touches the previous
            // one. Errors are swallowed because some tests leave the store failing, and the
            // restoring steps below must still happen.
            account::MemberClient(m_server->baseUrl()).logout(); // forgets what this process kept
        } catch (const Error&) {
        }
        // The call returns the fake store, which is destroyed here because nobody keeps it;
        // m_store dangles until the next init().
        platform::installCredentialStore(std::move(m_previous));
        m_home.reset();
        qunsetenv("QUILLORBIT_UPDATE_ADMIN_TOKEN");
    }

    // The old update token takes part in the sign-in: it travels in the body as update_token and
    // is then replaced in the store by the one from the reply.
    void signInStoresBothTokensAndSendsTheForm()
    {
        m_store->entries["Quillorbit/Updater"] = {"old-update-token-0123456789abcdef", {}, {}};
        account::MemberClient client(m_server->baseUrl());
        QString password = QStringLiteral("correct-horse-battery");
        const Json reply = client.login("tester", password);
        // login() wipes the caller's password string, so the plain text does not linger in the
        // variable.
        QVERIFY(password.isEmpty());
        QCOMPARE(reply["token"], Json(kTesterToken));
        QCOMPARE(reply["account_profile"]["user"]["hospital"], Json("테스트병원"));
        QCOMPARE(stored("Quillorbit/Member"), QString(kTesterToken));
        QCOMPARE(stored("Quillorbit/Updater"), QString(kTesterUpdate));

        const auto sent = m_server->requests();
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent[0].method, QByteArray("POST"));
        QCOMPARE(sent[0].target, QByteArray("/v1/account/login"));
        QCOMPARE(sent[0].header("Accept"), QByteArray("application/json"));
        QCOMPARE(sent[0].header("x-quillorbit-device-id"), account::get_update_device_id().toUtf8());
        // A sign-in has no session yet and must not send a bearer token; the device is identified
        // by its header and again in the body.
        QVERIFY(!sent[0].hasHeader("Authorization"));
        const Json body = sent[0].json();
        QCOMPARE(body["username"], Json("tester"));
        QCOMPARE(body["password"], Json("correct-horse-battery"));
        QCOMPARE(body["client"], Json("app"));
        QCOMPARE(body["include_profile"], Json(true));
        QCOMPARE(body["device_id"], Json(account::get_update_device_id().toStdString()));
        QVERIFY(!body["device_name"].get<std::string>().empty());
        QCOMPARE(body["update_token"], Json("old-update-token-0123456789abcdef"));
    }

    // The server signed this PC in, but the system keyring would not keep
    // the tokens: the sign-in says why and what to do, not only that a
    // token was not stored.
    void signInKeyringOutcomes_data() { test::add_request_outcome_rows({"keyring unavailable", "keyring refused"}); }
    void signInKeyringOutcomes()
    {
        QFETCH(QString, outcome);
        // Reads still work and only writes fail, so the request goes through and the failure comes
        // when the tokens are to be kept.
        m_store->failWrites = true;
        m_store->writeFailure = outcome == u"keyring refused" ? platform::CredentialStatus::Refused
                                                               : platform::CredentialStatus::Unavailable;
        account::MemberClient client(m_server->baseUrl());
        QString message;
        try {
            login(client, "tester", "correct-horse-battery");
        } catch (const Error& e) {
            message = e.message();
        }
        // The message has three parts: what failed, the words for the particular keyring outcome,
        // and the advice to sign in again. Each part is checked on its own because the middle one
        // differs by row.
        QVERIFY(message.startsWith(QStringLiteral("업데이트 인증키를 저장하지 못했습니다. ")));
        QO_VERIFY_OUTCOME_WORDS(message);
        QVERIFY(message.endsWith(QStringLiteral("다시 로그인하세요.")));
        // A sign-in that failed to store its tokens must not leave a member token behind, or the
        // app would look signed in.
        QVERIFY(!m_store->entries.contains(QStringLiteral("Quillorbit/Member")));
    }

    // The account page's snapshot without a keyring: the page says the
    // keyring is what to fix (a sign-in would fail the same way).
    void snapshotKeyringOutcomes_data() { test::add_request_outcome_rows({"keyring unavailable", "keyring refused"}); }
    void snapshotKeyringOutcomes()
    {
        QFETCH(QString, outcome);
        (outcome == u"keyring refused" ? m_store->refused : m_store->unavailable) = true;
        account::MemberClient client(m_server->baseUrl());
        const Json snapshot = account::read_account_snapshot(client);
        // Reading with a default turns an absent credential_error into an empty text, which is
        // then checked, instead of throwing from the JSON lookup.
        QO_VERIFY_OUTCOME_WORDS(QString::fromStdString(snapshot.value("credential_error", std::string())));
    }

    // A refused password is definitive: the server has decided, unlike the throttled and
    // unreachable cases in errorMapping. Neither token entry may appear.
    void wrongPasswordStoresNothing()
    {
        account::MemberClient client(m_server->baseUrl());
        const auto error = memberError([&] { login(client, "tester", "wrong-secret"); });
        QVERIFY(error);
        QCOMPARE(error->code(), QString("invalid_credentials"));
        QCOMPARE(error->message(), QString("아이디 또는 비밀번호를 확인하세요."));
        QVERIFY(error->definitive());
        QVERIFY(m_store->entries.isEmpty());
    }

    // Each row is an answer to the sign-in request and the code, message and definitive flag it
    // must turn into. Only the login_required row is definitive; throttling, server errors and
    // malformed answers say nothing final about the account.
    void errorMapping_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("definitive");
        QTest::newRow("throttled") << QByteArray(R"({"status":429,"json":{"error":"too_many_requests"}})")
                                   << "too_many_requests" << "요청이 많습니다. 잠시 후 다시 시도하세요." << false;
        // Throttled by whatever stands in front: wait, not "(429)".
        QTest::newRow("throttled with another code")
            << QByteArray(R"({"status":429,"json":{"error":"rate_limited"}})") << "too_many_requests"
            << "요청이 많습니다. 잠시 후 다시 시도하세요." << false;
        // The status alone decides here: a 429 with an HTML body has no JSON code to read and
        // still becomes too_many_requests.
        QTest::newRow("throttled with a page")
            << QByteArray(R"({"status":429,"headers":{"Content-Type":"text/html"},"body":"<html>Too Many</html>"})")
            << "too_many_requests" << "요청이 많습니다. 잠시 후 다시 시도하세요." << false;
        // The code is taken from "status" when the answer has no "error" member.
        QTest::newRow("status member") << QByteArray(R"({"status":403,"json":{"status":"login_required"}})")
                                       << "login_required" << kLoginRequired << true;
        // An unknown code is kept for the caller, while the message falls back to a general text
        // with the HTTP status, here (409).
        QTest::newRow("code without a row") << QByteArray(R"({"status":409,"json":{"error":"seat_limit"}})")
                                            << "seat_limit" << "인증 요청을 처리하지 못했습니다. (409)" << false;
        QTest::newRow("no code") << QByteArray(R"({"status":500,"json":{}})") << "unavailable" << kUnavailable << false;
        // Valid JSON with status 200 is not enough: the answer has to be an object, so a list is
        // treated like no answer.
        QTest::newRow("success that is a list") << QByteArray(R"({"status":200,"json":[1,2]})") << "unavailable"
                                                << kUnavailable << false;
        QTest::newRow("html page")
            << QByteArray(R"({"status":502,"headers":{"Content-Type":"text/html"},"body":"<html>Bad gateway</html>"})")
            << "unavailable" << kUnavailable << false;
        QTest::newRow("dropped") << QByteArray(R"({"drop":"before_response"})") << "unavailable" << kUnavailable
                                 << false;
        // The raw string keeps \r\n as JSON escapes, so the parsed token contains a real line
        // break. Sent later in an Authorization header it would start a second header line, so the
        // sign-in fails despite status 200.
        QTest::newRow("token with a line break")
            << QByteArray(R"({"status":200,"json":{"token":"member-token-0123456789\r\nX-Injected: 1",)"
                          R"("update_token":"update-token-tester-0123456789abcdef"}})")
            << "invalid_token" << "인증 요청을 처리하지 못했습니다. (200)" << false;
        // The member token is fine in this row and only the update token is bad. Both are checked
        // before either is stored, so the store must stay empty.
        QTest::newRow("update token with a line break")
            << QByteArray(R"({"status":201,"json":{"token":"member-token-tester-0123456789abcdef",)"
                          R"("update_token":"update-token-0123456789\nX-Injected: 1"}})")
            << "invalid_token" << "인증 요청을 처리하지 못했습니다. (201)" << false;
    }

    void errorMapping()
    {
        QFETCH(QByteArray, answer);
        QFETCH(QString, code);
        QFETCH(QString, message);
        QFETCH(bool, definitive);
        scriptAt("/v1/account/login", answer);
        account::MemberClient client(m_server->baseUrl());
        const auto error = memberError([&] { login(client, "tester", "correct-horse-battery"); });
        QVERIFY(error);
        QCOMPARE(error->code(), code);
        QCOMPARE(error->message(), message);
        QCOMPARE(error->definitive(), definitive);
        // Holds for every row: a failed sign-in leaves no entry at all, not even one of the two
        // tokens.
        QVERIFY(m_store->entries.isEmpty());
    }

    // The endpoint rule's failure names the account server.
    void endpointRuleNamesTheServer()
    {
        // The constructor itself refuses the address, before any request could be made over plain
        // HTTP.
        try {
            account::MemberClient client("http://account.example");
            QFAIL("an http endpoint was taken");
        } catch (const InvalidValueError& e) {
            QCOMPARE(e.message(), QString("인증 서버 주소는 HTTPS여야 합니다."));
        }
    }

    // Covers a stored token that was damaged after sign-in, where errorMapping covers one arriving
    // from the server. Each row has a control character that must not get into a header.
    void aTokenWithALineBreakIsNeverSent_data()
    {
        QTest::addColumn<QString>("token");
        QTest::newRow("CR LF") << QStringLiteral("member-token\r\nX-Injected: yes");
        QTest::newRow("LF") << QStringLiteral("member-token\nX-Injected: yes");
        QTest::newRow("NUL") << QStringLiteral("member-token") + QChar(0) + QStringLiteral("X-Injected: yes");
    }

    void aTokenWithALineBreakIsNeverSent()
    {
        QFETCH(QString, token);
        account::MemberClient client(m_server->baseUrl());
        // The arguments are path, body and token; no body is given. The path is relative to the
        // account API, so the server sees /v1/account/public.
        const auto error = memberError([&] { client.request("/public", std::nullopt, token); });
        QVERIFY(error);
        QCOMPARE(error->code(), QString("credential_damaged"));
        QCOMPARE(error->message(), QString("저장된 로그인 정보가 손상되었습니다. 다시 로그인해 주세요."));
        // The token is checked before anything is sent, so the server has not seen even a request
        // without the header.
        QVERIFY(m_server->requests().isEmpty());
    }

    void unreachableAndHangingServers()
    {
        // Nothing listens on this port, so the connection is refused at once; this covers failure
        // to connect, the second half covers failure to answer.
        account::MemberClient refused(QStringLiteral("http://127.0.0.1:%1").arg(test::TestServerProcess::unusedPort()));
        auto error = memberError([&] { refused.request("/public"); });
        QVERIFY(error);
        QCOMPARE(error->message(), kUnavailable);

        // Silent for longer than the 12-second read limit.
        m_server->script(Json{{"path", "/v1/account/public"}, {"delay_ms", 16000}, {"default", true}});
        account::MemberClient client(m_server->baseUrl());
        QElapsedTimer clock;
        clock.start();
        error = memberError([&] { client.request("/public"); });
        QVERIFY(error);
        QCOMPARE(error->message(), kUnavailable);
        // The bound lies between the 12-second limit and the answer at 16 seconds. A client that
        // waited for the answer would need at least 16000 ms and fail, while a timeout has about
        // 3.5 seconds of slack.
        QVERIFY2(clock.elapsed() < 15500, qPrintable(QString::number(clock.elapsed())));
    }

    // With cleanup_pending set the sign-in is refused before the request, so no session is opened
    // on the server and no new token lands among credentials still to be removed.
    void signInRefusedWhileACleanUpIsPending()
    {
        account::write_state({"abc", true, true});
        account::MemberClient client(m_server->baseUrl());
        QString message;
        try {
            login(client, "tester", "correct-horse-battery");
        } catch (const account::AuthLifecycleError& e) {
            message = e.message();
        }
        QCOMPARE(message, QString("로그인 정보 정리가 완료되지 않았습니다. 앱을 다시 실행해 주세요."));
        QVERIFY(m_server->requests().isEmpty());
        QVERIFY(m_store->entries.isEmpty());
    }

    // Here the clean-up is done and only requires_login blocks. The sign-in clears that flag but
    // keeps the generation "gen-1", and the member token becomes readable again.
    void signInClearsTheRequirementOfAFinishedReset()
    {
        account::write_state({"gen-1", true, false});
        QVERIFY(account::blocked());
        account::MemberClient client(m_server->baseUrl());
        login(client, "tester", "correct-horse-battery");
        QCOMPARE(account::read_state(), (account::AuthState{"gen-1", false, false}));
        QCOMPARE(account::read_member_token(), std::optional<QString>(kTesterToken));
    }

    // Order of events: the request reaches the server, the reset begins, the answer arrives 1.5
    // seconds after the request. The sign-in then has to notice that the state changed and discard
    // tokens that were validly issued.
    void aResetDuringTheRequestWinsOverTheSignIn()
    {
        m_server->script(Json{{"path", "/v1/account/login"}, {"delay_ms", 1500}, {"default", true}});
        account::MemberClient client(m_server->baseUrl());
        // The lambda uses the client by reference, so the future is waited for before this
        // function ends. The error text is returned as the result because the comparison belongs
        // on the test's own thread.
        auto signIn = QtConcurrent::run([&] {
            try {
                login(client, "tester", "correct-horse-battery");
            } catch (const account::AuthLifecycleError& e) {
                return e.message();
            }
            return QString();
        });
        // Waits until the request has really arrived. Without this the reset could come first, and
        // the sign-in would be refused up front with the message for pending clean-up.
        QVERIFY(m_server->waitForRequests(1));
        account::begin_reset();
        signIn.waitForFinished();
        QCOMPARE(signIn.result(), QString("설치 또는 로그인 상태가 변경되었습니다. 다시 로그인해 주세요."));
        QVERIFY(m_store->entries.isEmpty());
        QVERIFY(account::blocked());
    }

    // A 401 counts as success, since the session to be ended no longer exists. A 503 is raised to
    // the caller, because the server may still hold the session.
    void signOut_data()
    {
        QTest::addColumn<QByteArray>("answer"); // scripted /logout answer; empty: the server's own
        QTest::addColumn<QString>("raised");
        QTest::newRow("accepted") << QByteArray() << QString();
        QTest::newRow("session already gone")
            << QByteArray(R"({"status":401,"json":{"error":"login_required"}})") << QString();
        QTest::newRow("server down") << QByteArray(R"({"status":503,"body":"down"})") << kUnavailable;
    }

    void signOut()
    {
        QFETCH(QByteArray, answer);
        QFETCH(QString, raised);
        account::MemberClient client(m_server->baseUrl());
        login(client, "tester", "correct-horse-battery");
        // Clears the recorded sign-in request, so that the count of one below is the sign-out
        // alone.
        m_server->reset(true);
        if (!answer.isEmpty())
            scriptAt("/v1/account/logout", answer);
        QString seen;
        // The error is caught and kept, so the checks below also run when the server failed; the
        // member token must be gone then too.
        try {
            client.logout();
        } catch (const account::MemberError& e) {
            seen = e.message();
        }
        QCOMPARE(seen, raised);
        const auto sent = m_server->requests();
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent[0].target, QByteArray("/v1/account/logout"));
        QCOMPARE(sent[0].header("Authorization"), QByteArray("Bearer ") + kTesterToken);
        QCOMPARE(sent[0].json(), Json::object());
        // Signed out locally in every case; the installation stays registered.
        QCOMPARE(stored("Quillorbit/Member"), QString());
        QCOMPARE(stored("Quillorbit/Updater"), QString(kTesterUpdate));
    }

    // Without a stored member token there is no session to end, so logout() returns without
    // contacting the server.
    void signOutWithoutASessionSendsNothing()
    {
        account::MemberClient(m_server->baseUrl()).logout();
        QVERIFY(m_server->requests().isEmpty());
    }

    // The snapshot combines the stored credentials, the profile and the public contact data. Null
    // in error and refresh_error means that the respective step had no failure.
    void memberSnapshot()
    {
        account::MemberClient client(m_server->baseUrl());
        login(client, "tester", "correct-horse-battery");
        const Json snapshot = account::read_account_snapshot(client);
        QCOMPARE(snapshot["has_token"], Json(true));
        QCOMPARE(snapshot["has_credentials"], Json(true));
        QCOMPARE(snapshot["logged_out"], Json(false));
        QCOMPARE(snapshot["reauth_required"], Json(false));
        QCOMPARE(snapshot["me"]["user"]["username"], Json("tester"));
        QCOMPARE(snapshot["error"], Json());
        QCOMPARE(snapshot["contact_code"], Json("QO-TEST"));
        QCOMPARE(snapshot["contact_unavailable"], Json(false));
        QCOMPARE(snapshot["refresh_error"], Json());
        // Signed in, not an administrator, and never "sign-in needed".
        QCOMPARE(snapshot["access"], memberAccess());
        QVERIFY(!account::is_administrator(snapshot["access"]));
    }

    // The sign-in reply of an administrator is remembered in process memory, tied to the member
    // token it came with. The test checks sharing between clients, the tie to the token and
    // forgetting at sign-out.
    void administratorFromTheSignInIsKeptUntilSignOut()
    {
        account::MemberClient client(m_server->baseUrl());
        login(client, "admin", "admin-password-123");
        QCOMPARE(client.administrator_access(), adminRecord());
        // Another client of the same process sees it as well: it belongs to the process.
        account::MemberClient other(m_server->baseUrl());
        QCOMPARE(account::read_account_snapshot(other)["access"], adminRecord());
        // A token swapped behind the process's back no longer carries it.
        m_store->entries["Quillorbit/Member"].secret = kTesterToken;
        // An empty object means that nothing is known, which differs from a record that denies
        // access.
        QCOMPARE(client.administrator_access(), Json::object());
        // Puts the administrator's own token back, so the sign-out ends the session the remembered
        // record belongs to.
        m_store->entries["Quillorbit/Member"].secret = "member-token-admin-0123456789abcdef";
        client.logout();
        QCOMPARE(client.administrator_access(), Json::object());
    }

    // An administrator token from the environment is enough to count as not logged out, even
    // though has_token stays false because no member signed in.
    void administratorTokenOnly()
    {
        qputenv("QUILLORBIT_UPDATE_ADMIN_TOKEN", kAdminToken);
        account::MemberClient client(m_server->baseUrl());
        const Json snapshot = account::read_account_snapshot(client);
        QCOMPARE(snapshot["logged_out"], Json(false));
        QCOMPARE(snapshot["has_token"], Json(false));
        QCOMPARE(snapshot["access"], adminRecord());
        const auto sent = m_server->requests();
        // The snapshot sends other requests too, so the check is found by its path and not by
        // position.
        const auto check = std::find_if(sent.begin(), sent.end(),
                                        [](const auto& r) { return r.path == "/admin/accounts/self-access"; });
        QVERIFY(check != sent.end());
        QCOMPARE(check->header("Authorization"), QByteArray("Bearer ") + kAdminToken);
        // This request identifies itself by the administrator token alone and does not carry the
        // device id.
        QVERIFY(!check->hasHeader("x-quillorbit-device-id"));

        // A token the server does not confirm is no administrator, and no failure.
        qputenv("QUILLORBIT_UPDATE_ADMIN_TOKEN", "someone-elses-token-0123456789abcdef");
        const Json refused = account::read_account_snapshot(client);
        QCOMPARE(refused["access"], signedOutAccess());
        QCOMPARE(refused["refresh_error"], Json());
    }

    void failedAdministratorCheckStillReadsTheProfile()
    {
        qputenv("QUILLORBIT_UPDATE_ADMIN_TOKEN", kAdminToken);
        account::MemberClient client(m_server->baseUrl());
        login(client, "tester", "correct-horse-battery");
        // The failing answer deliberately carries a record that would grant administrator access.
        // With status 503 its body must be ignored, so access below is the plain member's.
        m_server->script(Json{{"path", "/admin/accounts/self-access"}, {"status", 503}, {"json", adminRecord()}});
        const Json snapshot = account::read_account_snapshot(client);
        // The failed check is reported apart from the profile, which is still read and shown.
        QCOMPARE(snapshot["refresh_error"], Json(kUnavailable.toStdString()));
        QCOMPARE(snapshot["access"], memberAccess());
        QCOMPARE(snapshot["me"]["user"]["username"], Json("tester"));
    }

    void expiredSessionAsksForANewSignIn()
    {
        account::MemberClient client(m_server->baseUrl());
        login(client, "tester", "correct-horse-battery");
        // Revokes the token on the server only. The local store still holds it, so the client
        // learns of the end of the session from the server's refusal.
        m_server->patchState({{"account", {{"revoked", Json::array({kTesterToken})}}}});
        const Json snapshot = account::read_account_snapshot(client);
        QCOMPARE(snapshot["reauth_required"], Json(true));
        QCOMPARE(snapshot["error"], Json(kLoginRequired.toStdString()));
        QCOMPARE(snapshot["me"], Json());
        // A token is still stored, yet access reads as signed out, because the server's answer
        // counts and not the mere presence of a token.
        QCOMPARE(snapshot["access"], signedOutAccess());

        // Refused with another code: an error to show, not a sign-in request.
        m_server->script(Json{{"path", "/v1/account/me"}, {"status", 401}, {"json", {{"error", "token_expired"}}}});
        const Json other = account::read_account_profile(client, QString(kTesterToken));
        QCOMPARE(other["reauth_required"], Json(false));
        QCOMPARE(other["error"], Json("인증 요청을 처리하지 못했습니다. (401)"));
    }

    // The failing public request costs only the contact data. The snapshot is still complete, with
    // contact_unavailable set and an empty contact_url instead of a missing member.
    void signedOutSnapshot()
    {
        m_server->script(Json{{"path", "/v1/account/public"}, {"status", 500}, {"body", "oops"}});
        account::MemberClient client(m_server->baseUrl());
        const Json snapshot = account::read_account_snapshot(client);
        QCOMPARE(snapshot["has_token"], Json(false));
        QCOMPARE(snapshot["has_credentials"], Json(false));
        QCOMPARE(snapshot["logged_out"], Json(true));
        QCOMPARE(snapshot["reauth_required"], Json(false));
        QCOMPARE(snapshot["contact_unavailable"], Json(true));
        QCOMPARE(snapshot["contact_url"], Json(""));
        QCOMPARE(snapshot["access"], signedOutAccess());
    }

    // Rows give the file's content, whether read_state() accepts it and whether credentials are
    // blocked. Every unreadable file counts as blocked, so damage never opens access to a stored
    // token.
    void stateFile_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("readable");
        QTest::addColumn<bool>("blocked");
        // The longest generation accepted. The next rows use it as it is (128 characters,
        // readable) and with one more "a" (129, refused).
        const QByteArray g128(128, 'a');
        QTest::newRow("signed in")
            << QByteArray(R"({"v":1,"generation":"g","requires_login":false,"cleanup_pending":false})") << true
            << false;
        // cleanup_pending may be left out and then counts as false; it is the requires_login flag
        // that blocks in this row.
        QTest::newRow("no clean-up member")
            << QByteArray(R"({"v":1,"generation":"g","requires_login":true})") << true << true;
        QTest::newRow("128 characters")
            << QByteArray(R"({"v":1,"generation":")" + g128 + R"(","requires_login":false})") << true << false;
        QTest::newRow("129 characters")
            << QByteArray(R"({"v":1,"generation":")" + g128 + R"(a","requires_login":false})") << false << true;
        QTest::newRow("version 2") << QByteArray(R"({"v":2,"generation":"g","requires_login":false})") << false
                                   << true;
        QTest::newRow("empty generation") << QByteArray(R"({"v":1,"generation":"","requires_login":false})") << false
                                          << true;
        // The text "no" is not converted: a flag has to be a JSON boolean, otherwise the whole
        // file is refused.
        QTest::newRow("text flag") << QByteArray(R"({"v":1,"generation":"g","requires_login":"no"})") << false
                                   << true;
        QTest::newRow("not json") << QByteArray("v=1") << false << true;
    }

    void stateFile()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, readable);
        QFETCH(bool, blocked);
        const QString path = account::auth_state_path();
        // The file is written by hand here, so the folder that the account code would otherwise
        // create has to be made first.
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        // Closing flushes the content to disk; read_state() opens the file by its path and could
        // otherwise see it empty.
        file.close();
        // Put straight into the store, so that the only thing deciding whether the token can be
        // read is the state file.
        m_store->entries["Quillorbit/Member"] = {kTesterToken, {}, {}};
        bool threw = false;
        try {
            account::read_state();
        } catch (const account::AuthLifecycleError& e) {
            threw = true;
            QCOMPARE(e.message(), QString("인증 상태를 확인하지 못했습니다. 다시 설치해 주세요."));
        }
        QCOMPARE(threw, !readable);
        // blocked() answers true for an unreadable file and does not throw as read_state() does,
        // so callers need no handler of their own.
        QCOMPARE(account::blocked(), blocked);
        // While blocked the member token reads as absent; the reset still sees it.
        QCOMPARE(account::read_member_token().has_value(), !blocked);
        QVERIFY(account::read_member_token_unchecked().has_value());
    }

    // First checks the permissions of a state written normally, then replaces the file with a
    // symbolic link and expects both reading and writing to refuse it.
    void stateIsWrittenOwnerOnlyAndNeverThroughALink()
    {
        const account::AuthState state = account::begin_reset();
        // A reset begins with a generated name of 32 characters, well within the limit of 128 that
        // stateFile checks.
        QCOMPARE(state.generation.size(), 32);
        QVERIFY(state.requires_login && state.cleanup_pending);
        const QString path = account::auth_state_path();
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
        // The mask drops the file type bits and leaves the permissions: 0600 lets only the owner
        // read and write. The folder needs 0700, because its owner also has to enter it.
        QCOMPARE(info.st_mode & 0777, 0600u);
        QCOMPARE(::stat(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, 0700u);

        const QString elsewhere = m_home->path("elsewhere.json");
        QFile::remove(path);
        // The link's target does not exist. A plain existence check follows links and would report
        // no state at all, which does not block; the link itself has to be noticed.
        QVERIFY(QFile::link(elsewhere, path));
        QVERIFY(account::blocked());
        QVERIFY_THROWS_EXCEPTION(account::AuthLifecycleError, account::write_state({"g", false, false}));
        // Writing through the link would have created the target, so its absence shows that the
        // refused write had no effect elsewhere.
        QVERIFY(!QFile::exists(elsewhere));
    }
};

// No window is needed, but the event loop and the worker thread rely on the QCoreApplication this
// creates. The moc include that follows belongs to the Q_OBJECT class above.
QTEST_GUILESS_MAIN(TestMemberAccess)
#include "test_member_access.moc"
