// The relay client against the loopback test server: headers, routes, error
// mapping, the single reconnect, time limits, diagnostics and outcomes.
#include "core/account/update_credentials.h"
#include "core/relay/connection_status.h"
#include "core/relay/relay_client.h"
#include "platform/fake/fake_credential_store.h"
#include "relay_testing.h"
#include "request_outcome_cases.h"
#include "temp_home.h"
#include "test_server_process.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QtTest>

#include <thread>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

using namespace qo;
using namespace qo::relay;
using qo::test::TestServerProcess;
using namespace qo::test::relay;

namespace {

// The text for codes without words of their own, such as not_found, service_unavailable and
// invalid_response.
const QString kGeneric = "중앙 API 서버에 연결하지 못했거나 응답이 올바르지 않습니다.";

// The prompt is Korean so that the body check also shows how non-ASCII text is sent. The explicit
// Json::array calls keep the nested braces from being read as objects.
Json payload() { return {{"contents", Json::array({{{"parts", Json::array({{{"text", "한글 프롬프트"}}})}}})}}; }

// What one call ended with, flattened for comparison. The code is what the user-facing message
// belongs to, while issue is the transport reason beneath it and stays empty when the relay gave a
// proper error reply. The defaults describe a call that did not throw.
struct Caught {
    bool thrown = false;
    QString code;
    QString message;
    std::optional<QString> requestId;
    bool connection = false;
    std::optional<QString> issue;
};

// Only RelayError is caught. InvalidValueError and MissingKeyError pass through, which is why
// tests expecting those use QVERIFY_THROWS_EXCEPTION or a catch of their own. A call that succeeds
// leaves the code empty, so comparing the code also notices a failure that did not happen.
template <class F>
Caught catchRelay(F&& call)
{
    Caught c;
    try {
        call();
    } catch (const RelayError& e) {
        c.thrown = true;
        c.code = e.code();
        c.message = e.message();
        c.requestId = e.requestId();
        c.connection = e.isConnectionError();
        c.issue = e.connectionIssue();
    }
    return c;
}

// A value that is not text gives an empty string, so a wrong type shows up as a failed comparison
// and not as an exception.
QString str(const Json& v) { return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString(); }

// The reconnect's time limit is the whole seconds left after the first
// attempt: the limit minus the first attempt's duration (and the few
// milliseconds around it), truncated.
bool remainingMatches(const QByteArray& header, int limit, const Json& diagnostic)
{
    // The duration comes from the client's own record of its first attempt, so the check follows
    // the real timing and not the delay the server was told to make.
    const double firstSeconds = double(diagnostic["connection_attempts"][0]["elapsed_ms"].get<qint64>()) / 1000.0;
    const int sent = header.toInt();
    // With a limit of 5 and a first attempt of 1300 ms, 5 - 1.3 = 3.7 is cut to 3, so the header
    // may say 3 or 2. The second value covers the few milliseconds that can push the rest below a
    // whole second.
    const int upper = int(limit - firstSeconds);
    // A missing or non-numeric header converts to 0, which the lower bound of 1 turns down.
    const bool ok = sent >= 1 && (sent == upper || sent == upper - 1);
    if (!ok)
        qWarning("reconnect limit %d after a first attempt of %.3f s (limit %d)", sent, firstSeconds, limit);
    return ok;
}

// A listening socket on a free loopback port with this backlog; -1 when
// it could not be made.
int loopbackListener(int backlog, sockaddr_in& address)
{
    // On success the caller owns the descriptor and has to close it; on failure it is closed here.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port asks the kernel for a free one. getsockname later writes the chosen port
    // back into address, where callers read it with ntohs.
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The chain stops at the first step that fails, so nothing is bound or listened on with an
    // invalid descriptor, and the address is only usable when the whole chain has passed.
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(listener, backlog) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listener >= 0)
            ::close(listener);
        return -1;
    }
    return listener;
}

} // namespace

// One server process serves the whole class, while the home directory and the credential store are
// new for each test. A typical test scripts an answer, makes a call through catchRelay, then
// compares three views of it: the requests the server saw, the client's last diagnostic and the
// outcome row in the status store.
class TestRelayClient : public QObject {
    Q_OBJECT

    std::unique_ptr<TestServerProcess> m_server;
    std::unique_ptr<test::TempHome> m_home;
    // Does not own the store. It points into the one handed to the platform in init and is invalid
    // once cleanup has put the previous store back.
    platform::fake::FakeCredentialStore* m_store = nullptr;
    // The store that was installed before the test, kept here so that cleanup can return it.
    std::unique_ptr<platform::CredentialStore> m_previousStore;

    // An empty endpoint means the shared test server; tests that need a dead port, a raw socket or
    // a TLS peer pass their own address.
    std::unique_ptr<RelayClient> client(const QString& endpoint = {})
    {
        return std::make_unique<RelayClient>(kToken, kDevice, endpoint.isEmpty() ? m_server->baseUrl() : endpoint);
    }

    // Looks the row up under the client's own scope, so a result recorded for another token or
    // endpoint is not found by mistake.
    std::optional<Json> outcome(const RelayClient& c, const QString& model = kModel)
    {
        return read_result(c.connection_scope(), model);
    }

private Q_SLOTS:
    // Starting a process is slow compared with the tests, so it happens once; init clears what it
    // remembers.
    void initTestCase() { m_server = std::make_unique<TestServerProcess>(); }
    void cleanupTestCase() { m_server.reset(); }

    void init()
    {
        // Scripts and recorded requests are dropped here. The exact request counts in the tests
        // rely on starting from zero.
        m_server->reset();
        m_home = std::make_unique<test::TempHome>();
        auto store = std::make_unique<platform::fake::FakeCredentialStore>();
        // The raw pointer has to be taken before the move, which leaves the unique_ptr empty.
        m_store = store.get();
        m_previousStore = platform::installCredentialStore(std::move(store));
        // Values from the shell that runs the tests must not supply a token or an endpoint in
        // place of the ones a test sets up.
        qunsetenv("QUILLORBIT_UPDATE_TOKEN");
        qunsetenv("QUILLORBIT_RELAY_ENDPOINT");
    }

    void cleanup()
    {
        // Reinstalling the earlier store takes the fake one out of use, so m_store must not be
        // read after this until the next init.
        platform::installCredentialStore(std::move(m_previousStore));
        m_home.reset();
        // endpointRuleApplies sets this variable, and cleanup also runs when a test stops
        // half-way, so it cannot reach the next one.
        qunsetenv("QUILLORBIT_RELAY_ENDPOINT");
    }

    // ---- what is sent ------------------------------------------------------

    void generationHeadersAndBody()
    {
        auto c = client();
        const Json data = c->generate(kModel, payload(), "generate", 60, kRequestId);
        // generate returns the content of the reply's data member, so candidates is at the top
        // here. request() returns the whole reply, as the routes test shows.
        QCOMPARE(str(data["candidates"][0]["content"]["parts"][0]["text"]), QString("테스트 응답입니다."));

        const auto sent = m_server->requests();
        QCOMPARE(sent.size(), 1);
        const auto& r = sent[0];
        QCOMPARE(r.method, QByteArray("POST"));
        QCOMPARE(r.path, QByteArray("/v1/ai/generate"));
        QCOMPARE(r.header("Authorization"), "Bearer " + kToken.toUtf8());
        QCOMPARE(r.header("X-Quillorbit-Device-ID"), kDevice.toUtf8());
        QCOMPARE(r.header("X-Quillorbit-Version"), QByteArray("0.2.98"));
        QCOMPARE(r.header("User-Agent"), QByteArray("Quillorbit/0.2.98"));
        QCOMPARE(r.header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(r.header("X-Quillorbit-Request-ID"), kRequestId.toUtf8());
        QCOMPARE(r.header("X-Quillorbit-Run-ID"), kRequestId.toUtf8()); // no operation scope: the request id
        // Without an operation scope the stage falls back to capture, the same default
        // operationScopeSetsRunAndStage finds once its scopes have ended.
        QCOMPARE(r.header("X-Quillorbit-Stage"), QByteArray("capture"));
        QCOMPARE(r.header("X-Quillorbit-Timeout"), QByteArray("60"));
        // Keys in order, non-ASCII kept as UTF-8, no route unless given.
        QCOMPARE(r.body, QByteArray(R"({"model": "gemini-3.7-flash", "kind": "generate", "payload": {"contents": [{"parts": [{"text": "한글 프롬프트"}]}]}})"));

        // The fraction is cut off, not rounded: 90.9 goes out as 90, so the header never names
        // more time than the caller allowed. No request id is given either, so the client has to
        // make one.
        c->generate(kModel, payload(), "generate", 90.9, std::nullopt, QString("vertex"));
        const auto second = m_server->requests().last();
        QCOMPARE(second.json()["route"], Json("vertex"));
        QCOMPARE(second.header("X-Quillorbit-Timeout"), QByteArray("90"));
        // The pattern asks for a random version 4 UUID in lower case: the third group starts with
        // 4 and the fourth with 8, 9, a or b.
        QVERIFY(QRegularExpression("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
                    .match(QString::fromLatin1(second.header("X-Quillorbit-Request-ID")))
                    .hasMatch());
    }

    // Texts handed beside the payload go out exactly where their markers
    // stand, byte for byte as if they had been in the tree.
    void inlinedTextsAreSplicedIn()
    {
        // The first text is large, and the second is full of slashes, which JSON allows to be
        // escaped. Both have to come out the same by either route.
        const QByteArray first = QByteArray(200000, 'A') + "iVBORw0KGgo=";
        const QByteArray second = QByteArray("R0lGODlh") + QByteArray(5000, '/');
        const auto withImages = [](const std::string& a, const std::string& b) {
            return Json{{"contents", Json::array({{{"parts", Json::array({{{"text", "한글 프롬프트"}},
                                                                          {{"inline_data", {{"data", a}}}},
                                                                          {{"inline_data", {{"data", b}}}}})}}})}};
        };
        auto c = client();
        // The first call carries the images inside the tree, and its body becomes the reference
        // for the spliced one. Both use the same request id and time limit, so only the way the
        // texts travel differs.
        c->generate(kModel, withImages(first.toStdString(), second.toStdString()), "generate", 60, kRequestId);
        const QByteArray expected = m_server->requests().last().body;
        m_server->reset();
        // The texts are listed in the opposite order to their markers in the payload, so they must
        // be matched by name and not by position.
        c->generate(kModel, withImages("qo-inline-x-0", "qo-inline-x-1"), "generate", 60, kRequestId, std::nullopt,
                    {{"qo-inline-x-1", second}, {"qo-inline-x-0", first}});
        QCOMPARE(m_server->requests().last().body, expected);

        // A marker the payload does not hold sends nothing.
        m_server->reset();
        // The payload holds "a" and "b" but not the marker, so the text would have no place to go.
        // The call fails before a connection is used, which the request count confirms.
        QVERIFY_THROWS_EXCEPTION(InvalidValueError,
                                 c->generate(kModel, withImages("a", "b"), "generate", 60, kRequestId, std::nullopt,
                                             {{"qo-inline-x-0", first}}));
        QCOMPARE(m_server->requests(false).size(), 0);
    }

    void getCarriesNoBodyHeaders()
    {
        auto c = client();
        const Json caps = c->capabilities();
        QCOMPARE(caps["enabled"], Json(true));
        const auto r = m_server->requests().last();
        QCOMPARE(r.method, QByteArray("GET"));
        QVERIFY(r.body.isEmpty());
        // These headers describe a request with a body, so a GET must go out without them. The
        // header name is passed as the failure text to show which one slipped in.
        for (const char* h : {"X-Quillorbit-Request-ID", "X-Quillorbit-Run-ID", "X-Quillorbit-Stage",
                              "X-Quillorbit-Timeout", "Content-Type"})
            QVERIFY2(!r.hasHeader(h), h);
        QVERIFY(r.hasHeader("Authorization"));
        // No request id is made for a GET, so the diagnostic must not show one either.
        QVERIFY(!safe_diagnostic(c->last_diagnostic()).contains("request_id"));
        QCOMPARE(c->last_diagnostic()["http_status"], Json(200));
    }

    void storedCredentialsAndDeviceId()
    {
        m_store->entries["Quillorbit/Updater"].secret = "stored-token-0123456789abcdef";
        // Leaving out the token and the device id makes the client look them up: the token from
        // the credential store, the device id from the account code.
        RelayClient c(std::nullopt, std::nullopt, m_server->baseUrl());
        c.capabilities();
        const auto r = m_server->requests().last();
        QCOMPARE(r.header("Authorization"), QByteArray("Bearer stored-token-0123456789abcdef"));
        QCOMPARE(QString::fromLatin1(r.header("X-Quillorbit-Device-ID")), account::get_update_device_id());
        // An empty text means that nothing stands in the way of a connection. With no token
        // stored, the same function returns the registration message, as the next test checks.
        QCOMPARE(RelayClient::connection_error("elevenlabs"), QString());
    }

    void noTokenSendsNothing()
    {
        RelayClient c(std::nullopt, kDevice, m_server->baseUrl());
        // No request id is passed and the refusal comes before one is made, so the error carries
        // none.
        const Caught caught = catchRelay([&] { c.generate(kModel, payload()); });
        QCOMPARE(caught.code, QString("registration_required"));
        QCOMPARE(caught.message, QString("Quillorbit 이용 등록을 확인하세요. 메인 창의 내 계정에서 다시 로그인하면 연결됩니다."));
        QCOMPARE(caught.requestId, std::nullopt);
        // The diagnostic describes attempts, and there was no attempt here.
        QVERIFY(c.last_diagnostic().empty());
        QCOMPARE(m_server->requests(false).size(), 0);
        QVERIFY(!QFileInfo::exists(status_path())); // nothing recorded
        QCOMPARE(RelayClient::connection_error("google_cloud"), caught.message);
        // An explicitly empty token ends in the same code as one that is not there, and this holds
        // for a GET as well.
        RelayClient empty(QString(""), kDevice, m_server->baseUrl());
        QCOMPARE(catchRelay([&] { empty.capabilities(); }).code, QString("registration_required"));
        // A token that cannot go into a header: damaged, said so, nothing sent.
        RelayClient damaged(QStringLiteral("relay-token\nX-Injected: 1"), kDevice, m_server->baseUrl());
        // The line break would end the Authorization header and begin another one, so the token is
        // refused as damaged before anything is sent. The code differs from the one for a missing
        // token because signing in again replaces a stored value here.
        const Caught broken = catchRelay([&] { damaged.generate(kModel, payload()); });
        QCOMPARE(broken.code, QString("credential_damaged"));
        QCOMPARE(broken.message,
                 QString("저장된 로그인 정보가 손상되어 요청을 보내지 않았습니다. 메인 창의 내 계정에서 다시 로그인하세요."));
        QVERIFY(request_never_sent(broken.code));
        QCOMPARE(m_server->requests(false).size(), 0);
    }

    // The relay's callers as the worker meets them: a stored token the
    // keyring will not hand out, or one the relay refuses with a code of its
    // own. Each is told with its cause and the step that helps.
    void credentialOutcomes_data()
    {
        // The rows are picked by name from a shared table, and the same names choose the branch in
        // the test below, so a row renamed there has to be renamed here too.
        test::add_request_outcome_rows({"keyring unavailable", "keyring refused", "sign-in refused"});
    }
    void credentialOutcomes()
    {
        QFETCH(QString, outcome);
        if (outcome == u"sign-in refused") {
            // A 401 and a 403, each with a code the relay made up.
            const QList<QPair<int, const char*>> refusals = {{401, "token_revoked"}, {403, "device_blocked"}};
            // Both refusals run within one data row, so the server is reset on each pass to keep
            // the expected count at one request.
            for (const auto& [status, code] : refusals) {
                m_server->reset();
                m_server->script(Json{{"path", "/v1/ai/generate"}, {"status", status}, {"json", {{"error", code}}}});
                RelayClient c(kToken, kDevice, m_server->baseUrl());
                const Caught caught = catchRelay([&] { c.generate(kModel, payload()); });
                QO_VERIFY_OUTCOME_WORDS(caught.message);
                // Codes the client has no words for, sent with a 401 or 403, are folded into one
                // code about signing in. Known codes keep their own even with these statuses, as
                // registration_required and provider_permission do in errorReplies.
                QCOMPARE(caught.code, QString("sign_in_refused"));
                // The relay did receive this request, unlike in the two keyring cases, and callers
                // can tell the difference by the code alone.
                QVERIFY(!request_never_sent(caught.code));
                QCOMPARE(m_server->requests(false).size(), 1);
            }
            return;
        }
        (outcome == u"keyring refused" ? m_store->refused : m_store->unavailable) = true;
        // With no token given the client has to ask the store, which fails in the way set just
        // above.
        RelayClient c(std::nullopt, kDevice, m_server->baseUrl());
        const Caught caught = catchRelay([&] { c.generate(kModel, payload()); });
        QO_VERIFY_OUTCOME_WORDS(caught.message);
        QVERIFY(request_never_sent(caught.code));
        QCOMPARE(m_server->requests(false).size(), 0);
        // The check made without a client has to explain the problem in the same words as a failed
        // call.
        QO_VERIFY_OUTCOME_WORDS(RelayClient::connection_error("google_cloud"));
    }

    void operationScopeSetsRunAndStage()
    {
        auto c = client();
        {
            // The scope applies from here to the end of the block, and requests made meanwhile
            // pick it up without being passed anything.
            OperationScope scope("baseline", QString("run-1"));
            c->request("POST", "/v1/medications/query", Json{{"operation", "lookup"}, {"params", Json::object()}});
            QCOMPARE(m_server->requests().last().header("X-Quillorbit-Run-ID"), QByteArray("run-1"));
            QCOMPARE(m_server->requests().last().header("X-Quillorbit-Stage"), QByteArray("baseline"));
            {
                // No run is named, so the inner scope changes the stage only and stays in run-1.
                // Its end brings baseline back.
                OperationScope inner("save");
                QCOMPARE(current_run(), std::optional<QString>("run-1")); // kept
                QCOMPARE(current_stage(), QString("save"));
            }
            QCOMPARE(current_stage(), QString("baseline"));
            // Another thread starts with the defaults.
            QString otherStage;
            // Starts with a value so that finding nullopt later proves the thread really wrote it.
            std::optional<QString> otherRun = QString("x");
            QThread* t = QThread::create([&] {
                otherStage = current_stage();
                otherRun = current_run();
            });
            t->start();
            // The results are written by the other thread, so they may be read only after it has
            // finished.
            t->wait();
            delete t;
            QCOMPARE(otherStage, QString("capture"));
            QCOMPARE(otherRun, std::nullopt);
        }
        QCOMPARE(current_stage(), QString("capture"));
        QCOMPARE(current_run(), std::nullopt);
        {
            // With no outer run to keep, a scope without a run id makes one of its own: 32 hex
            // digits and 4 hyphens, 36 characters.
            OperationScope fresh("document");
            QVERIFY(current_run().has_value() && current_run()->size() == 36);
        }
    }

    // ---- routes ------------------------------------------------------------

    void routes()
    {
        auto c = client();
        const Json search = c->generate(kModel, {{"input", "검색"}}, "search");
        QCOMPARE(str(search["steps"][0]["type"]), QString("google_search_call"));

        c->generate(kModel, payload(), "generate", 60, kRequestId);
        // An upper-case id is accepted, but the path is built from its lower-case form, so one
        // request is asked for under one path however the caller writes it.
        QCOMPARE(str(c->status(kRequestId.toUpper())["status"]), QString("completed"));
        QCOMPARE(m_server->requests().last().path, "/v1/requests/" + kRequestId.toUtf8()); // canonical form

        // A well-formed id that the server does not know travels normally and comes back as a 404.
        const Caught unknown = catchRelay([&] { c->status("11111111-2222-4333-8444-555555555555"); });
        QCOMPARE(unknown.code, QString("not_found"));
        QCOMPARE(unknown.message, kGeneric);

        // The client has already made several requests in this test, so the check compares with
        // the count so far and not with zero.
        const int before = m_server->requests(false).size();
        // The id becomes part of the path, so anything that is not a UUID is turned down before
        // the path is built.
        QVERIFY_THROWS_EXCEPTION(InvalidValueError, c->status("../../admin"));
        QCOMPARE(m_server->requests(false).size(), before);

        // The last argument is the time limit in seconds, and it applies to this route in the same
        // way as to a generation.
        const Json med = c->request("POST", "/v1/medications/query", Json{{"operation", "permit"}, {"params", {{"name", "세프트리악손"}}}}, 25);
        QCOMPARE(str(med["data"]["operation"]), QString("permit"));
        QCOMPARE(m_server->requests().last().header("X-Quillorbit-Timeout"), QByteArray("25"));
    }

    void invalidPathsSendNothing_data()
    {
        QTest::addColumn<QString>("path");
        // Together the rows show that the /v1/ prefix is needed but not enough: the last two have
        // it and are still refused, one for its query and one for its dot segments.
        QTest::newRow("outside /v1/") << "/v2/prompts/account";
        QTest::newRow("admin") << "/admin/accounts/self-access";
        QTest::newRow("query") << "/v1/requests/x?y=1";
        QTest::newRow("climbing") << "/v1/../admin";
    }
    void invalidPathsSendNothing()
    {
        QFETCH(QString, path);
        auto c = client();
        try {
            c->request("GET", path);
            QFAIL("sent");
        } catch (const InvalidValueError& e) {
            QCOMPARE(e.message(), QString("Invalid relay path"));
        }
        QCOMPARE(m_server->requests(false).size(), 0);
    }

    void endpointRuleApplies()
    {
        // The constructor itself refuses the address, so no client exists that could use it. Plain
        // HTTP fails for a named host but passes for the loopback addresses the other tests use.
        QVERIFY_THROWS_EXCEPTION(InvalidValueError, RelayClient(kToken, kDevice, "http://relay.example"));
        // The failure names the relay, not the update server.
        try {
            RelayClient(kToken, kDevice, "http://relay.example");
        } catch (const InvalidValueError& e) {
            QCOMPARE(e.message(), QString("중앙 API 서버 주소는 HTTPS여야 합니다."));
        }
        try {
            RelayClient(kToken, kDevice, "https://relay.example/?a=1");
        } catch (const InvalidValueError& e) {
            QCOMPARE(e.message(), QString("중앙 API 서버 주소 형식이 올바르지 않습니다."));
        }
        // The variable is read when no endpoint is passed, so it must be set before the client is
        // made. The added slash must be gone from endpoint(), or paths joined to it would contain
        // two.
        qputenv("QUILLORBIT_RELAY_ENDPOINT", (m_server->baseUrl() + "/").toUtf8());
        RelayClient c(kToken, kDevice);
        QCOMPARE(c.endpoint(), m_server->baseUrl());
        c.capabilities();
        QCOMPARE(m_server->requests(false).size(), 1);
    }

    // ---- error replies -----------------------------------------------------

    void errorReplies_data()
    {
        // The answer is JSON text that the test parses and completes with a path before handing it
        // to the server.
        QTest::addColumn<QByteArray>("answer"); // scripted answer for the request
        QTest::addColumn<bool>("withBody");     // POST with a body, else GET
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        // Separates two kinds of failure: false when the relay's reply could be read as JSON, true
        // when there was no usable reply. It decides the issue and which diagnostic fields are
        // expected.
        QTest::addColumn<bool>("transport");    // took the transport path

        const QString busy = "AI 제공자의 요청 한도에 도달했습니다. 잠시 후 다시 시도하세요.";
        const QString transient = "AI 제공자에 일시 오류가 발생했습니다. 잠시 후 다시 시도하세요.";
        const QString provider = "AI 제공자가 요청을 처리하지 못했습니다. 관리자에게 문의하세요.";
        const QString unknown = "서버 처리 결과를 확인할 수 없습니다. 추가 자동 시도는 중단했습니다. 상태를 확인하거나 새 시도를 시작하세요.";
        QTest::newRow("401") << QByteArray(R"({"status": 401, "json": {"error": "registration_required"}})") << true
                             << "registration_required"
                             << "Quillorbit 이용 등록을 확인하세요. 메인 창의 내 계정에서 다시 로그인하면 연결됩니다." << false;
        QTest::newRow("403") << QByteArray(R"({"status": 403, "json": {"error": "provider_permission"}})") << true
                             << "provider_permission" << "공급자 계정의 API 이용 권한을 확인해야 합니다. 관리자에게 알려주세요." << false;
        QTest::newRow("404") << QByteArray(R"({"status": 404, "json": {"error": "not_found"}})") << false << "not_found"
                             << kGeneric << false;
        QTest::newRow("409") << QByteArray(R"({"status": 409, "json": {"error": "request_conflict"}})") << true
                             << "request_conflict" << "요청 식별자가 다른 작업과 충돌했습니다. 새 시도를 시작하세요." << false;
        QTest::newRow("413") << QByteArray(R"({"status": 413, "json": {"error": "request_too_large"}})") << true
                             << "request_too_large" << "전송 크기가 너무 큽니다. 이미지 해상도나 녹음 구간을 줄여 주세요." << false;
        QTest::newRow("429") << QByteArray(R"({"status": 429, "json": {"error": "provider_busy"}})") << true
                             << "provider_busy" << busy << false;
        // The relay answers 502 here and the provider's status is inside the code. The message
        // follows the code, not the HTTP status.
        QTest::newRow("provider 503") << QByteArray(R"({"status": 502, "json": {"error": "provider_http_503"}})") << true
                                      << "provider_http_503" << transient << false;
        // A provider 429 in this form gets the general provider message, not the one for
        // provider_busy.
        QTest::newRow("provider 429") << QByteArray(R"({"status": 502, "json": {"error": "provider_http_429"}})") << true
                                      << "provider_http_429" << provider << false;
        // Without a readable code in the reply the client uses service_unavailable, whatever the
        // status was. The rows below reach the same result through a list, wrong characters, too
        // much length and a code that is not text.
        QTest::newRow("500 without code") << QByteArray(R"({"status": 500, "json": {"detail": "x"}})") << true
                                          << "service_unavailable" << kGeneric << false;
        QTest::newRow("503 list") << QByteArray(R"({"status": 503, "json": ["provider_busy"]})") << true
                                  << "service_unavailable" << kGeneric << false;
        QTest::newRow("upper-case code") << QByteArray(R"({"status": 400, "json": {"error": "Provider_busy"}})") << true
                                         << "service_unavailable" << kGeneric << false;
        QTest::newRow("code with blank") << QByteArray(R"({"status": 400, "json": {"error": "provider busy"}})") << true
                                         << "service_unavailable" << kGeneric << false;
        // One a and 80 b make 81 characters. All of them are allowed ones, so only the length can
        // turn this code down.
        QTest::newRow("81-character code")
            << QByteArray::fromStdString(Json{{"status", 400}, {"json", {{"error", "a" + std::string(80, 'b')}}}}.dump()) << true
            << "service_unavailable" << kGeneric << false;
        QTest::newRow("code not text") << QByteArray(R"({"status": 400, "json": {"error": {"code": "x"}}})") << true
                                       << "service_unavailable" << kGeneric << false;
        // Following the redirect would bring a second request and a successful reply, so both the
        // code and the request count would give it away.
        QTest::newRow("redirect not followed")
            << QByteArray(R"({"status": 302, "headers": {"Location": "/v1/capabilities"}, "json": {"error": "moved"}})")
            << true << "moved" << kGeneric << false;
        // Valid JSON that is not an object was still received whole, so it counts as an invalid
        // reply and not as a transport failure.
        QTest::newRow("200 list") << QByteArray(R"({"status": 200, "json": [1, 2]})") << true << "invalid_response"
                                  << kGeneric << false;
        QTest::newRow("200 text json") << QByteArray(R"({"status": 200, "json": "ok"})") << false << "invalid_response"
                                       << kGeneric << false;
        // The same unreadable page gives two codes. A POST may have been carried out, so its
        // outcome is unknown; for a GET there is nothing to be unsure about, and the service
        // simply counts as unavailable.
        QTest::newRow("502 html, body") << QByteArray(R"({"status": 502, "body": "<html>Bad gateway</html>"})") << true
                                        << "outcome_unknown" << unknown << true;
        QTest::newRow("502 html, get") << QByteArray(R"({"status": 502, "body": "<html>Bad gateway</html>"})") << false
                                       << "service_unavailable" << kGeneric << true;
        QTest::newRow("200 not json") << QByteArray(R"({"status": 200, "body": "not json at all"})") << true
                                      << "outcome_unknown" << unknown << true;
        QTest::newRow("empty body") << QByteArray(R"({"status": 200})") << false << "service_unavailable" << kGeneric
                                    << true;
        // The header promises 4000 bytes and the server sends far fewer, so the body ends early
        // even though what did arrive is complete JSON.
        QTest::newRow("truncated body")
            << QByteArray(R"({"status": 200, "json": {"data": {"a": 1}}, "content_length": 4000})") << true
            << "outcome_unknown" << unknown << true;
        QTest::newRow("closed mid-body") << QByteArray(R"({"default": true, "drop": "mid_body"})") << false
                                         << "service_unavailable" << kGeneric << true;
        // The bytes are no HTTP status line at all. Something answered, though, so this must not
        // be treated as a failure to connect.
        QTest::newRow("not http") << QByteArray(R"({"raw": "SSH-2.0-OpenSSH\r\n\r\n"})") << true << "outcome_unknown"
                                  << unknown << true;
    }
    void errorReplies()
    {
        QFETCH(QByteArray, answer);
        QFETCH(bool, withBody);
        QFETCH(QString, code);
        QFETCH(QString, message);
        QFETCH(bool, transport);
        Json spec = Json::parse(answer.toStdString());
        spec["path"] = withBody ? "/v1/medications/query" : "/v1/capabilities";
        m_server->script(spec);
        auto c = client();
        // Only the POST is given a request id, which is why the id expected in the error depends
        // on withBody.
        const Caught caught = catchRelay([&] {
            if (withBody)
                c->request("POST", "/v1/medications/query", Json{{"operation", "lookup"}}, 25, kRequestId);
            else
                c->request("GET", "/v1/capabilities", std::nullopt, 10);
        });
        QVERIFY(caught.thrown);
        QCOMPARE(caught.code, code);
        QCOMPARE(caught.message, message);
        QCOMPARE(caught.requestId, withBody ? std::optional<QString>(kRequestId) : std::nullopt);
        QVERIFY(!caught.connection); // the server answered: never a reconnect case
        // One request in all: neither an error reply nor a broken one leads to a repeat.
        QCOMPARE(m_server->requests(false).size(), 1);
        const Json diag = safe_diagnostic(c->last_diagnostic());
        // The two kinds leave different diagnostics: a transport failure has a category and an
        // exception chain, while a readable error reply has its HTTP status and code.
        if (transport) {
            QCOMPARE(caught.issue, std::optional<QString>("transport_network_error"));
            QCOMPARE(str(diag["error_code"]), QString("transport_network_error"));
            QVERIFY(diag.contains("category") && diag.contains("exception_chain") && diag.contains("exception"));
        } else {
            QCOMPARE(caught.issue, std::nullopt);
            QVERIFY(diag.contains("http_status"));
            QVERIFY(diag.contains("error_code"));
            QVERIFY(!diag.contains("category"));
        }
        QVERIFY(diag.contains("elapsed_ms"));
    }

    void chunkedAndKeptConnections()
    {
        // The script covers the first reply only: chunked, with a pause in its middle. The calls
        // after it get ordinary replies.
        m_server->script({{"path", "/v1/capabilities"}, {"default", true}, {"chunked", true}, {"mid_body_delay_ms", 50}});
        auto c = client();
        QCOMPARE(c->capabilities()["enabled"], Json(true));
        // The same client goes on asking, so bytes of the chunked reply left unread would spoil
        // the next answer. One call before the loop and five in it make six.
        for (int i = 0; i < 5; ++i)
            c->capabilities();
        QCOMPARE(m_server->requests(false).size(), 6);
    }

    void requestTooLarge()
    {
        auto c = client();
        // Exactly 16 MiB of UTF-8 JSON is still sent; one byte more is not.
        const std::string prefix = std::string("{\"operation\": \"x\", \"params\": \"");
        // Two more bytes are needed for the closing quote and brace. The prefix has 30, so the
        // fill is 16,777,216 - 30 - 2 = 16,777,184 characters long.
        const std::string fill(size_t(MAX_BODY_BYTES) - prefix.size() - 2, 'a');
        Json body = {{"operation", "x"}, {"params", fill}};
        c->request("POST", "/v1/medications/query", body);
        QCOMPARE(m_server->requests(false).last().bodySize, MAX_BODY_BYTES);

        m_server->reset();
        // Adds the single byte that takes the encoded body over the limit.
        body["params"] = fill + "a";
        const Caught caught = catchRelay([&] { c->request("POST", "/v1/medications/query", body, 60, kRequestId); });
        QCOMPARE(caught.code, QString("request_too_large"));
        QCOMPARE(caught.message, QString("전송 크기가 너무 큽니다. 이미지 해상도나 녹음 구간을 줄여 주세요."));
        // The caller's id is reported although the request never left, so the failure can still be
        // matched to the work it belongs to.
        QCOMPARE(caught.requestId, std::optional<QString>(kRequestId));
        QVERIFY(c->last_diagnostic().empty());
        QCOMPARE(m_server->requests(false).size(), 0);

        // Non-ASCII counts in UTF-8 bytes: 5,592,406 three-byte characters exceed the limit.
        const QString korean(5592406, QChar(u'가'));
        // 5,592,406 × 3 = 16,777,218 bytes, two over the limit even before the JSON around the
        // text. Counting characters would let it through.
        const Caught wide = catchRelay([&] {
            c->generate(kModel, Json{{"text", korean.toStdString()}}, "generate", 60, kRequestId);
        });
        QCOMPARE(wide.code, QString("request_too_large"));
        QCOMPARE(m_server->requests(false).size(), 0);
    }

    // The reply body is read up to 64 MiB; past that it is a broken body,
    // found without holding (or waiting for) the rest.
    void replyBodyLimit_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<bool>("beforeTheBody"); // refused on its headers, long before the body would come
        const std::string prefix = "{\"data\": \"";
        // Built like the request above: 67,108,864 - 10 for the prefix - 2 for the ending leaves
        // 67,108,852 characters of text.
        const std::string atLimit = prefix + std::string(size_t(MAX_REPLY_BYTES) - prefix.size() - 2, 'x') + "\"}";
        QTest::newRow("exactly the limit, chunked")
            << QByteArray::fromStdString(Json{{"body", atLimit}, {"chunked", true}}.dump()) << true << false;
        // A chunked reply announces no length, so the excess can only be noticed by counting while
        // reading.
        QTest::newRow("one byte more, chunked")
            << QByteArray::fromStdString(Json{{"body_size", MAX_REPLY_BYTES + 1}, {"chunked", true}}.dump()) << false << false;
        // The length in the headers is already too large. The body would follow after 20 seconds,
        // so an answer within 15 shows that the client did not wait for it.
        QTest::newRow("64 GiB announced")
            << QByteArray(R"({"body": "{}", "content_length": 68719476736, "after_headers_delay_ms": 20000})") << false << true;
    }
    void replyBodyLimit()
    {
        QFETCH(QByteArray, answer);
        QFETCH(bool, accepted);
        QFETCH(bool, beforeTheBody);
        Json spec = Json::parse(answer.toStdString());
        spec["path"] = "/v1/medications/query";
        m_server->script(spec);
        auto c = client();
        QElapsedTimer timer;
        timer.start();
        const Caught caught = catchRelay([&] {
            c->request("POST", "/v1/medications/query", Json{{"operation", "lookup"}}, 25, kRequestId);
        });
        // 64 MiB take their time on a loaded machine; only the early refusal is timed.
        if (beforeTheBody)
            QVERIFY2(timer.elapsed() < 15000, qPrintable(QString::number(timer.elapsed())));
        // At the limit the call simply has to succeed; the checks below are about the refusal.
        if (accepted) {
            QVERIFY(!caught.thrown);
            return;
        }
        // The POST had reached the relay before its reply was given up, so its outcome counts as
        // unknown.
        QCOMPARE(caught.code, QString("outcome_unknown"));
        QCOMPARE(caught.issue, std::optional<QString>("transport_network_error"));
        QVERIFY(!caught.connection); // the relay answered: never a reconnect case
        const Json diag = safe_diagnostic(c->last_diagnostic());
        QCOMPARE(str(diag["category"]), QString("transport"));
        QCOMPARE(str(diag["exception"]), QString("ChunkedEncodingError"));
        QCOMPARE(m_server->requests(false).size(), 1);
    }

    void edgeTraceId()
    {
        m_server->script(Json::array({{{"path", "/v1/capabilities"}, {"default", true}, {"headers", {{"CF-Ray", "8a3b2c1d4e5f6a7b-ICN"}}}},
                                      {{"path", "/v1/capabilities"}, {"default", true}, {"headers", {{"CF-Ray", "not-a-trace"}}}}}));
        auto c = client();
        c->capabilities();
        QCOMPARE(str(c->last_diagnostic()["edge_trace_id"]), QString("8a3b2c1d4e5f6a7b-ICN"));
        c->capabilities();
        // A value that does not look like a trace id is left out, and the one from the call before
        // must not remain.
        QVERIFY(!c->last_diagnostic().contains("edge_trace_id"));
    }

    // ---- connection failures and the single reconnect ----------------------

    void refusedGenerationReconnectsOnce()
    {
        // Nothing listens on this port, so each attempt is refused at once and the test needs no
        // waiting.
        const QString dead = QStringLiteral("http://127.0.0.1:%1").arg(TestServerProcess::unusedPort());
        auto c = client(dead);
        const Caught caught = catchRelay([&] { c->generate(kModel, payload(), "generate", 60, kRequestId); });
        QCOMPARE(caught.code, QString("relay_unreachable")); // refused: nothing reached the relay
        QVERIFY(caught.connection);
        QCOMPARE(caught.issue, std::optional<QString>("transport_network_error"));
        const Json diag = safe_diagnostic(c->last_diagnostic());
        QCOMPARE(str(diag["connection_recovery"]), QString("failed"));
        // The first attempt and one reconnect, both under the caller's request id, so the relay
        // could recognise them as the same request.
        QCOMPARE(diag["connection_attempts"].size(), size_t(2));
        for (const Json& attempt : diag["connection_attempts"]) {
            QCOMPARE(str(attempt["category"]), QString("connection_refused"));
            QCOMPARE(str(attempt["request_id"]), kRequestId);
        }
        // The user-facing summary ends with the result of the recovery.
        QCOMPARE(diagnostic_lines(c->last_diagnostic()).last(), QString("동일 요청 연결 복구: 실패"));
        // The outcome keeps the transport issue, not the user-facing code.
        const auto row = outcome(*c);
        QVERIFY(row.has_value());
        QCOMPARE(str((*row)["error_code"]), QString("transport_network_error"));
        QCOMPARE(str((*row)["request_id"]), kRequestId);
        QVERIFY((*row)["last_success"].is_null());

        // A GET is never reconnected.
        const Caught get = catchRelay([&] { c->capabilities(); });
        // The GET keeps the general code where the generation has relay_unreachable, yet both are
        // marked as connection errors.
        QCOMPARE(get.code, QString("service_unavailable"));
        QVERIFY(get.connection);
        QVERIFY(!c->last_diagnostic().contains("connection_recovery"));
    }

    // A first attempt that went out whole and lost its connection may have
    // reached the relay: a reconnect refused afterwards does not make the
    // outcome known, so the words stay "can't confirm".
    void refusedReconnectAfterASentRequestStaysUnknown()
    {
        sockaddr_in address{};
        const int listener = loopbackListener(1, address);
        QVERIFY(listener >= 0);
        // Takes the whole request, stops listening, then closes unanswered.
        std::thread peer([listener] {
            // A failed accept gives -1, which skips the read loop and the close below.
            const int connection = ::accept(listener, nullptr, nullptr);
            QByteArray got;
            char buffer[65536];
            qsizetype expected = -1;
            while (connection >= 0) {
                const ssize_t n = ::read(connection, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                got.append(buffer, n);
                // The blank line ends the headers. Until it has arrived, the length of the whole
                // request is not known.
                const qsizetype head = got.indexOf("\r\n\r\n");
                if (head >= 0 && expected < 0) {
                    static const QRegularExpression lengthHeader(QStringLiteral("Content-Length: (\\d+)"),
                                                                 QRegularExpression::CaseInsensitiveOption);
                    const auto match = lengthHeader.match(QString::fromLatin1(got.left(head)));
                    // The whole request is the headers, the four bytes of the blank line and the
                    // body: a head of 300 bytes with Content-Length 90 gives 394.
                    expected = head + 4 + (match.hasMatch() ? match.captured(1).toLongLong() : 0);
                }
                // The request must be read to its end, since the test is about one that went out
                // whole.
                if (expected >= 0 && got.size() >= expected)
                    break;
            }
            ::close(listener);
            // The listener is already closed by now. In the other order the reconnect could still
            // find the port open and would not be refused.
            if (connection >= 0)
                ::close(connection);
        });
        auto c = client(QStringLiteral("http://127.0.0.1:%1").arg(ntohs(address.sin_port)));
        const Caught caught = catchRelay([&] { c->generate(kModel, payload(), "generate", 60, kRequestId); });
        // Joined before the first comparison, because a failing one returns from the test, and
        // destroying a thread that is still joinable ends the program.
        peer.join();
        QCOMPARE(caught.code, QString("outcome_unknown"));
        QCOMPARE(caught.message, message_for_code("outcome_unknown"));
        const Json diag = safe_diagnostic(c->last_diagnostic());
        QCOMPARE(str(diag["connection_recovery"]), QString("failed"));
        // The second attempt was refused, which alone would give relay_unreachable; the first one,
        // sent in full, keeps the outcome unknown.
        QCOMPARE(str(diag["connection_attempts"][1]["category"]), QString("connection_refused"));
    }

    void droppedGenerationRecoversWithSameRequestId_data()
    {
        QTest::addColumn<QString>("drop");
        // Both rows lose the connection before a byte of the answer, once by an ordinary close and
        // once by a reset. The client has to treat them alike.
        QTest::newRow("closed without answer") << "before_response";
        QTest::newRow("reset") << "reset";
    }
    void droppedGenerationRecoversWithSameRequestId()
    {
        QFETCH(QString, drop);
        m_server->script({{"path", "/v1/ai/generate"}, {"drop", drop.toStdString()}});
        auto c = client();
        // The caller sees an ordinary success; the lost first attempt shows only in the
        // diagnostic.
        const Json data = c->generate(kModel, payload(), "generate", 60, kRequestId);
        QVERIFY(data.contains("candidates"));
        const auto sent = m_server->requests();
        QCOMPARE(sent.size(), 2);
        // The same id and an identical body let the relay recognise the second request as a repeat
        // of the first and not as new work.
        QCOMPARE(sent[0].header("X-Quillorbit-Request-ID"), kRequestId.toUtf8());
        QCOMPARE(sent[1].header("X-Quillorbit-Request-ID"), kRequestId.toUtf8());
        QCOMPARE(sent[1].body, sent[0].body);
        QCOMPARE(sent[0].header("X-Quillorbit-Timeout"), QByteArray("60"));
        const Json diag = safe_diagnostic(c->last_diagnostic());
        // Only the time limit differs between the two requests, since the first attempt has used
        // up part of it.
        QVERIFY(remainingMatches(sent[1].header("X-Quillorbit-Timeout"), 60, diag));
        QCOMPARE(str(diag["connection_recovery"]), QString("succeeded"));
        QCOMPARE(diag["http_status"], Json(200));
        QCOMPARE(str(diag["connection_attempts"][0]["category"]), QString("connection_reset"));
        QCOMPARE(diag["connection_attempts"][1]["http_status"], Json(200));
        const auto row = outcome(*c);
        // The row holds the final result, so the failed first attempt leaves no error behind.
        QVERIFY((*row)["error_code"].is_null());
        QVERIFY(!(*row)["last_success"].is_null());
    }

    // A caller with its own retry plan: what reached the relay is never sent
    // again; a request that never got through still reconnects once.
    void withoutReconnectAfterSending()
    {
        m_server->script({{"path", "/v1/ai/generate"}, {"drop", "before_response"}});
        auto c = client();
        // Has to be set before the call it is meant for.
        c->set_reconnect_after_sending(false);
        const Caught dropped = catchRelay([&] { c->generate(kModel, payload(), "generate", 60, kRequestId); });
        QCOMPARE(dropped.code, QString("outcome_unknown"));
        QCOMPARE(m_server->requests(false).size(), 1);
        // No recovery was tried, so the diagnostic has no entry for one, unlike a recovery that
        // failed.
        QVERIFY(!c->last_diagnostic().contains("connection_recovery"));

        auto refused = client(QStringLiteral("http://127.0.0.1:%1").arg(TestServerProcess::unusedPort()));
        refused->set_reconnect_after_sending(false);
        // The error itself is not looked at; only the diagnostic it leaves behind matters.
        catchRelay([&] { refused->generate(kModel, payload(), "generate", 60, kRequestId); });
        const Json diag = safe_diagnostic(refused->last_diagnostic());
        QCOMPARE(str(diag["connection_recovery"]), QString("failed"));
        // A refused connection sent nothing, so the setting does not apply and the second attempt
        // is still made.
        QCOMPARE(diag["connection_attempts"].size(), size_t(2));
    }

    void reconnectGetsTheRemainingTime()
    {
        m_server->script({{"path", "/v1/ai/generate"}, {"delay_ms", 1300}, {"drop", "reset"}});
        auto c = client();
        c->generate(kModel, payload(), "generate", 5, kRequestId); // about 3.7 s left
        const auto sent = m_server->requests();
        QCOMPARE(sent.size(), 2);
        QCOMPARE(sent[0].header("X-Quillorbit-Timeout"), QByteArray("5"));
        QVERIFY(remainingMatches(sent[1].header("X-Quillorbit-Timeout"), 5, safe_diagnostic(c->last_diagnostic())));
        // remainingMatches uses the client's own measurement. This bound uses the scripted delay:
        // 5 - 1.3 = 3.7 leaves at most 3 whole seconds.
        QVERIFY(sent[1].header("X-Quillorbit-Timeout").toInt() <= 3);
    }

    void exhaustedDeadlineDoesNotReconnect()
    {
        m_server->script({{"path", "/v1/ai/generate"}, {"delay_ms", 1300}, {"drop", "reset"}});
        auto c = client();
        // Of 2 seconds about 0.7 remain after the delay. Cut to whole seconds that is 0, so there
        // is no time limit left to send a reconnect with.
        const Caught caught = catchRelay([&] { c->generate(kModel, payload(), "generate", 2, kRequestId); });
        QCOMPARE(caught.code, QString("outcome_unknown"));
        QCOMPARE(m_server->requests(false).size(), 1);
        const Json diag = safe_diagnostic(c->last_diagnostic());
        // Tells a reconnect skipped for lack of time apart from one that was tried and failed;
        // only one attempt is listed.
        QCOMPARE(str(diag["connection_recovery"]), QString("deadline_exhausted"));
        QCOMPARE(diag["connection_attempts"].size(), size_t(1));
        // The server waits 1300 ms before the reset; 100 ms of slack allow for differences in
        // measuring.
        QVERIFY(diag["elapsed_ms"].get<qint64>() >= 1200);
    }

    void errorRepliesAndBrokenBodiesAreNeverRepeated_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QString>("code");
        // In all four rows something came back from the relay, which is what rules out a
        // reconnect, whether or not the reply could be read.
        QTest::newRow("provider error") << QByteArray(R"({"status": 503, "json": {"error": "provider_http_503"}})") << "provider_http_503";
        QTest::newRow("html 502") << QByteArray(R"({"status": 502, "body": "<html></html>"})") << "outcome_unknown";
        QTest::newRow("broken body") << QByteArray(R"({"default": true, "drop": "mid_body"})") << "outcome_unknown";
        QTest::newRow("duplicate") << QByteArray(R"({"status": 409, "json": {"error": "request_in_progress"}})") << "request_in_progress";
    }
    void errorRepliesAndBrokenBodiesAreNeverRepeated()
    {
        QFETCH(QByteArray, answer);
        QFETCH(QString, code);
        Json spec = Json::parse(answer.toStdString());
        spec["path"] = "/v1/ai/generate";
        m_server->script(spec);
        auto c = client();
        const Caught caught = catchRelay([&] { c->generate(kModel, payload(), "generate", 60, kRequestId); });
        QCOMPARE(caught.code, code);
        QVERIFY(!caught.connection);
        QCOMPARE(m_server->requests(false).size(), 1);
        QVERIFY(!c->last_diagnostic().contains("connection_recovery"));
        // The row prefers the transport issue when there is one. The HTML 502 is stored as
        // transport_network_error although the caller sees outcome_unknown, while the provider
        // error is stored under its own code.
        QCOMPARE(str((*outcome(*c))["error_code"]), caught.issue ? *caught.issue : code);
    }

    void tlsFailures_data()
    {
        QTest::addColumn<bool>("selfSigned");
        QTest::addColumn<QString>("category");
        QTest::newRow("certificate not trusted") << true << "tls_certificate";
        QTest::newRow("server does not speak TLS") << false << "tls";
    }
    void tlsFailures()
    {
        QFETCH(bool, selfSigned);
        QFETCH(QString, category);
        std::unique_ptr<TestServerProcess> tls;
        // The shared server speaks plain HTTP, so an https address on its port gives a peer that
        // cannot complete a handshake.
        QString endpoint = "https://127.0.0.1:" + QString::number(m_server->port());
        if (selfSigned) {
            tls = std::make_unique<TestServerProcess>(TestServerProcess::Tls);
            endpoint = tls->baseUrl();
        }
        auto c = client(endpoint);
        const Caught caught = catchRelay([&] { c->generate(kModel, payload(), "generate", 60, kRequestId); });
        QCOMPARE(caught.code, QString("relay_tls_failed")); // no handshake, nothing sent
        QVERIFY(caught.connection);
        const Json diag = safe_diagnostic(c->last_diagnostic());
        // Nothing was sent without a handshake, so the single reconnect is allowed here; it meets
        // the same peer and fails too.
        QCOMPARE(str(diag["connection_recovery"]), QString("failed"));
        QCOMPARE(str(diag["category"]), category);
        QCOMPARE(str(diag["exception"]), QString("SSLError"));
        if (selfSigned) {
            // The first link of the chain is the SSLError itself; the one below it holds the
            // result of the certificate check, which exists only in this row.
            QCOMPARE(diag["exception_chain"][1]["verify_code"], Json(18));
            QCOMPARE(tls->requests(false).size(), 0); // nothing got through
        }
    }

    // ---- time limits ---------------------------------------------------------

    void readTimeouts_data()
    {
        QTest::addColumn<QByteArray>("answer");
        // One row stalls before the headers and the other after them. The limit has to cover both
        // waits.
        QTest::newRow("before headers") << QByteArray(R"({"default": true, "delay_ms": 4000})");
        QTest::newRow("after headers") << QByteArray(R"({"default": true, "after_headers_delay_ms": 4000})");
    }
    void readTimeouts()
    {
        QFETCH(QByteArray, answer);
        Json spec = Json::parse(answer.toStdString());
        spec["path"] = "/v1/capabilities";
        m_server->script(spec);
        auto c = client();
        QElapsedTimer timer;
        timer.start();
        const Caught caught = catchRelay([&] { c->request("GET", "/v1/capabilities", std::nullopt, 1); });
        // The limit is 1 second, with a little slack below it. The upper bound stays under the
        // server's 4 seconds, so the client must have stopped waiting by itself.
        QVERIFY(timer.elapsed() >= 900);
        QVERIFY(timer.elapsed() < 3500);
        QCOMPARE(caught.code, QString("service_unavailable"));
        QCOMPARE(caught.issue, std::optional<QString>("transport_timeout"));
        // The connection had been made before the time ran out, so this is not a connection error.
        QVERIFY(!caught.connection);
        const Json diag = safe_diagnostic(c->last_diagnostic());
        QCOMPARE(str(diag["category"]), QString("read_timeout"));
        QCOMPARE(str(diag["error_code"]), QString("transport_timeout"));
    }

    void generationReadTimeoutHasGraceAndIsNotRetried()
    {
        // Time limit 1 s: the read limit is 16 s, and a reply at 3 s still counts.
        m_server->script({{"path", "/v1/ai/generate"}, {"default", true}, {"delay_ms", 3000}});
        auto c = client();
        c->generate(kModel, payload(), "generate", 1, kRequestId);
        // The 15 seconds of grace are the client's own: the relay is still told 1, so it can give
        // up and answer while the client is listening.
        QCOMPARE(m_server->requests().last().header("X-Quillorbit-Timeout"), QByteArray("1"));

        m_server->reset();
        m_server->script({{"path", "/v1/ai/generate"}, {"default", true}, {"delay_ms", 25000}});
        QElapsedTimer timer;
        timer.start();
        const Caught caught = catchRelay([&] { c->generate(kModel, payload(), "generate", 1, kRequestId); });
        // The read limit is 1 + 15 = 16 seconds, well short of the 25 the server would take. The
        // window leaves room for a slow machine.
        QVERIFY2(timer.elapsed() >= 15500 && timer.elapsed() < 22000, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(caught.code, QString("outcome_unknown"));
        QCOMPARE(caught.issue, std::optional<QString>("transport_timeout"));
        // The relay may still be working on the first request, so a time-out while reading does
        // not lead to a second one.
        QCOMPARE(m_server->requests(false).size(), 1);
        QCOMPARE(str((*outcome(*c))["error_code"]), QString("transport_timeout"));
    }

    void connectTimeout()
    {
        // A listening socket whose accept queue is full never completes new
        // connections: the client's 5-second connect limit decides.
        sockaddr_in address{};
        // The smallest backlog, so that a few connections are enough to fill the queue.
        const int listener = loopbackListener(0, address);
        QVERIFY(listener >= 0);
        QList<int> fillers;
        for (int i = 0; i < 4; ++i) {
            // Non-blocking, because those that no longer fit in the queue would otherwise hold up
            // the test itself.
            const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
            fillers << s;
        }
        auto c = client(QStringLiteral("http://127.0.0.1:%1").arg(ntohs(address.sin_port)));
        QElapsedTimer timer;
        timer.start();
        const Caught caught = catchRelay([&] { c->capabilities(); });
        // Taken before the sockets are closed, so that tidying up does not count as waiting.
        const qint64 elapsed = timer.elapsed();
        // The sockets are closed before the comparisons, since a failing one would return and
        // leave them open.
        for (int s : fillers)
            ::close(s);
        ::close(listener);
        QCOMPARE(caught.code, QString("service_unavailable"));
        QCOMPARE(caught.issue, std::optional<QString>("transport_timeout"));
        // The issue is the same as for a read time-out, but here no connection came about, and
        // this flag is what tells the two apart.
        QVERIFY(caught.connection);
        QCOMPARE(str(safe_diagnostic(c->last_diagnostic())["category"]), QString("connect_timeout"));
        // One attempt takes about 5 seconds. The upper bound lies below the 10 that two would
        // need, so a GET that reconnected would fail here.
        QVERIFY2(elapsed >= 4500 && elapsed < 9000, qPrintable(QString::number(elapsed)));
    }

    // ---- outcomes ------------------------------------------------------------

    void outcomesOfGenerations()
    {
        auto c = client();
        c->generate(kModel, payload(), "generate", 60, kRequestId);
        auto row = outcome(*c);
        QVERIFY(row.has_value());
        QVERIFY((*row)["error_code"].is_null());
        QCOMPARE(str((*row)["request_id"]), kRequestId);
        // For a success both columns come from the same moment, so the texts must be equal.
        QCOMPARE(str((*row)["last_success"]), str((*row)["checked_at"]));

        // A search records nothing.
        m_server->script({{"path", "/v1/ai/generate"}, {"status", 429}, {"json", {{"error", "provider_busy"}}}});
        // A second model is used because the generation above has already left a row for the
        // first. The failure is expected and only the missing row is checked.
        catchRelay([&] { c->generate("gemini-3.8-flash", payload(), "search"); });
        QCOMPARE(outcome(*c, "gemini-3.8-flash"), std::nullopt);

        // A reply without data fails without recording.
        m_server->script({{"path", "/v1/ai/generate"}, {"json", {{"result", 1}}}});
        // The reply is a valid object without the data member that generate returns. That is
        // neither a success nor a relay error, so no outcome is stored.
        QVERIFY_THROWS_EXCEPTION(MissingKeyError, c->generate("gemini-3.8-flash", payload()));
        QCOMPARE(outcome(*c, "gemini-3.8-flash"), std::nullopt);

        // Another token is another scope.
        RelayClient other(QString("other-token-0123456789abcdef"), kDevice, m_server->baseUrl());
        QVERIFY(other.connection_scope() != c->connection_scope());
        QCOMPARE(read_result(other.connection_scope(), kModel), std::nullopt);
    }

    void brokenOutcomeStoreNeverChangesTheResult()
    {
        // Writing an outcome to such a file throws OsError, as the status store's own tests show.
        // The client has to keep that from its caller.
        test::writeFile(status_path(), "not a database");
        auto c = client();
        const Json data = c->generate(kModel, payload());
        QVERIFY(data.contains("candidates"));
        m_server->script({{"path", "/v1/ai/generate"}, {"status", 429}, {"json", {{"error", "provider_busy"}}}});
        // The failing call must also report the relay's error and not the one from the store.
        QCOMPARE(catchRelay([&] { c->generate(kModel, payload()); }).code, QString("provider_busy"));
    }
};

QTEST_GUILESS_MAIN(TestRelayClient)
#include "test_relay_client.moc"
