// Readying the relay client before its request is known (the AI worker does
// it while the user still selects a region): a prepared process sends the
// very same request and records the very same outcome as one that is not,
// the proxy decision taken at preparation is the one used, and preparing
// alone writes and sends nothing.
#include "core/account/update_credentials.h"
#include "core/relay/connection_status.h"
#include "core/relay/relay_client.h"
#include "core/relay/relay_http.h"
#include "core/relay/transport_diagnostics.h"
#include "platform/fake/fake_credential_store.h"
#include "relay_testing.h"
#include "temp_home.h"
#include "test_proxy_process.h"
#include "test_server_process.h"

#include <QDirIterator>
#include <QtTest>

#include <thread>

using namespace qo;
using namespace qo::relay;
using qo::test::TestProxyProcess;
using qo::test::TestServerProcess;
using namespace qo::test::relay;

namespace {

// NAME=value pairs; "{proxy}" stands for the test proxy's URL.
void setEnvironment(const QStringList& pairs, const QString& proxyUrl)
{
    for (QString pair : pairs) {
        pair.replace("{proxy}", proxyUrl);
        const qsizetype eq = pair.indexOf('=');
        qputenv(pair.left(eq).toLatin1().constData(), pair.mid(eq + 1).toUtf8());
    }
}

Json payload() { return {{"contents", Json::array({{{"parts", Json::array({{{"text", "한글 프롬프트"}}})}}})}}; }

// The worker prepares on a thread of its own while its main thread waits.
void prepareOnAnotherThread(const QString& endpoint)
{
    std::thread preparing([endpoint] { prepare_generation(endpoint); });
    preparing.join();
}

// A diagnostic without its timings, which differ from run to run.
Json withoutTimes(Json diagnostic)
{
    diagnostic.erase("elapsed_ms");
    if (diagnostic.contains("connection_attempts"))
        for (Json& attempt : diagnostic["connection_attempts"])
            attempt.erase("elapsed_ms");
    return diagnostic;
}

// Everything a generation leaves behind that the relay, the user or a later
// reader can see.
struct Seen {
    bool thrown = false;
    QString code;
    QString message;
    bool connectionError = false;
    std::optional<QString> issue;
    Json data;
    Json diagnostic;
    QList<QByteArray> sent;     // each request as the relay got it
    QList<QByteArray> proxied;  // each request line the proxy got
    Json outcome;               // the stored row without its times, or null
    bool lastSuccessIsCheckedAt = false;
    QStringList files;          // below the user data folder
};

QStringList filesBelow(const QString& root)
{
    QStringList files;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next().mid(root.size());
    files.sort();
    return files;
}

} // namespace

class TestRelayPrepare : public QObject {
    Q_OBJECT

    std::unique_ptr<TestServerProcess> m_server;
    std::unique_ptr<test::TempHome> m_home;
    platform::fake::FakeCredentialStore* m_store = nullptr;
    std::unique_ptr<platform::CredentialStore> m_previousStore;

    void freshHome()
    {
        if (m_previousStore)
            platform::installCredentialStore(std::move(m_previousStore));
        m_home.reset();
        m_home = std::make_unique<test::TempHome>();
        auto store = std::make_unique<platform::fake::FakeCredentialStore>();
        m_store = store.get();
        m_previousStore = platform::installCredentialStore(std::move(store));
    }

    // One generation in a fresh home, prepared first or not.
    Seen run(const QString& scenario, bool prepared)
    {
        freshHome();
        forget_prepared_proxies();
        clearProxyEnvironment();
        m_server->reset();
        if (scenario != "no token")
            m_store->entries[account::UPDATE_TOKEN_TARGET] = {kToken, {}, {}};
        if (scenario != "no device id file")
            test::writeFile(account::device_id_path(), R"({"device_id": ")" + kDevice.toUtf8() + R"("})");
        QString endpoint = m_server->baseUrl();
        if (scenario == "refused, reconnected once")
            endpoint = QStringLiteral("http://127.0.0.1:%1").arg(TestServerProcess::unusedPort());
        if (scenario == "error reply")
            m_server->script({{"path", "/v1/ai/generate"}, {"status", 429}, {"json", {{"error", "provider_busy"}}}});
        if (scenario == "reply that is not JSON")
            m_server->script({{"path", "/v1/ai/generate"}, {"status", 502}, {"body", "<html>bad gateway</html>"}});
        std::unique_ptr<TestProxyProcess> proxy;
        if (scenario.startsWith("through a proxy") || scenario.startsWith("no_proxy")) {
            proxy = std::make_unique<TestProxyProcess>();
            setEnvironment({"http_proxy={proxy}"}, proxy->url());
            if (scenario.startsWith("no_proxy"))
                setEnvironment({"no_proxy=localhost,127.0.0.1"}, {});
        }

        if (prepared)
            prepareOnAnotherThread(endpoint);

        Seen seen;
        RelayClient client(std::nullopt, std::nullopt, endpoint);
        try {
            seen.data = client.generate(kModel, payload(), "generate", 60, kRequestId);
        } catch (const RelayError& e) {
            seen.thrown = true;
            seen.code = e.code();
            seen.message = e.message();
            seen.connectionError = e.isConnectionError();
            seen.issue = e.connectionIssue();
        }
        seen.diagnostic = withoutTimes(client.last_diagnostic());
        if (scenario != "refused, reconnected once")
            for (const auto& r : m_server->requests()) {
                QByteArray text = r.method + ' ' + r.target + '\n';
                for (const auto& [name, value] : r.headers)
                    text += name + ": " + value + '\n';
                seen.sent << text + '\n' + r.body;
            }
        if (proxy)
            for (const auto& r : proxy->requests())
                seen.proxied << r.line + ' ' + r.answer;
        if (scenario != "no token") {
            if (std::optional<Json> row = read_result(client.connection_scope(), kModel)) {
                seen.lastSuccessIsCheckedAt = (*row)["last_success"] == (*row)["checked_at"];
                row->erase("checked_at");
                row->erase("last_success");
                seen.outcome = *row;
            }
        }
        seen.files = filesBelow(m_home->userDataDir());
        return seen;
    }

private Q_SLOTS:
    void initTestCase() { m_server = std::make_unique<TestServerProcess>(); }
    void cleanupTestCase() { m_server.reset(); }

    void init()
    {
        qunsetenv("QUILLORBIT_UPDATE_TOKEN");
        qunsetenv("QUILLORBIT_RELAY_ENDPOINT");
        clearProxyEnvironment();
        forget_prepared_proxies();
    }

    void cleanup()
    {
        clearProxyEnvironment();
        forget_prepared_proxies();
        if (m_previousStore)
            platform::installCredentialStore(std::move(m_previousStore));
        m_home.reset();
    }

    void preparedRequestIsTheSame_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("code"); // expected failure code, empty for a success
        QTest::newRow("success") << "success" << "";
        QTest::newRow("error reply") << "error reply" << "provider_busy";
        QTest::newRow("reply that is not JSON") << "reply that is not JSON" << "outcome_unknown";
        QTest::newRow("refused, reconnected once") << "refused, reconnected once" << "relay_unreachable";
        QTest::newRow("no token") << "no token" << "registration_required";
        QTest::newRow("no device id file") << "no device id file" << "";
        QTest::newRow("through a proxy") << "through a proxy" << "";
        QTest::newRow("no_proxy exempts the relay") << "no_proxy exempts the relay" << "";
    }

    void preparedRequestIsTheSame()
    {
        QFETCH(QString, scenario);
        QFETCH(QString, code);
        const Seen plain = run(scenario, false);
        const Seen prepared = run(scenario, true);

        // The scenario did what it says.
        QCOMPARE(plain.thrown, !code.isEmpty());
        QCOMPARE(plain.code, code);
        if (scenario == "through a proxy")
            QCOMPARE(plain.proxied.size(), 1);
        if (scenario.startsWith("no_proxy"))
            QCOMPARE(plain.proxied.size(), 0);
        if (scenario == "refused, reconnected once")
            QCOMPARE(plain.diagnostic["connection_recovery"], Json("failed"));

        QCOMPARE(prepared.thrown, plain.thrown);
        QCOMPARE(prepared.code, plain.code);
        QCOMPARE(prepared.message, plain.message);
        QCOMPARE(prepared.connectionError, plain.connectionError);
        QCOMPARE(prepared.issue, plain.issue);
        QCOMPARE(prepared.data, plain.data);
        QCOMPARE(prepared.diagnostic, plain.diagnostic);
        QCOMPARE(prepared.proxied, plain.proxied);
        QCOMPARE(prepared.outcome, plain.outcome);
        QCOMPARE(prepared.lastSuccessIsCheckedAt, plain.lastSuccessIsCheckedAt);
        QCOMPARE(prepared.files, plain.files);
        if (scenario == "no device id file") {
            // A new id each time: the same request but for that header.
            QCOMPARE(prepared.sent.size(), 1);
            QVERIFY(prepared.sent[0] != plain.sent[0]);
            QCOMPARE(QString(prepared.sent[0]).remove(QRegularExpression("X-Quillorbit-Device-ID: [^\n]*")),
                     QString(plain.sent[0]).remove(QRegularExpression("X-Quillorbit-Device-ID: [^\n]*")));
        } else {
            QCOMPARE(prepared.sent, plain.sent);
        }
    }

    // The worker's environment does not change after it starts, so the
    // proxy decision is taken once, at preparation, for its relay URL.
    void proxyDecisionOfThePreparationIsUsed_data()
    {
        QTest::addColumn<QStringList>("atPreparation");
        QTest::addColumn<QStringList>("atRequest");
        QTest::addColumn<bool>("viaProxy");
        QTest::newRow("proxy at preparation") << QStringList{"http_proxy={proxy}"} << QStringList{} << true;
        QTest::newRow("none at preparation") << QStringList{} << QStringList{"http_proxy={proxy}"} << false;
        QTest::newRow("no_proxy at preparation")
            << QStringList{"http_proxy={proxy}", "no_proxy=127.0.0.1"} << QStringList{"http_proxy={proxy}"} << false;
        QTest::newRow("NO_PROXY at preparation, gone at request")
            << QStringList{"HTTP_PROXY={proxy}", "NO_PROXY=localhost,127.0.0.1"} << QStringList{"HTTP_PROXY={proxy}"}
            << false;
    }

    void proxyDecisionOfThePreparationIsUsed()
    {
        QFETCH(QStringList, atPreparation);
        QFETCH(QStringList, atRequest);
        QFETCH(bool, viaProxy);
        freshHome();
        m_server->reset();
        TestProxyProcess proxy;
        setEnvironment(atPreparation, proxy.url());
        prepareOnAnotherThread(m_server->baseUrl());
        clearProxyEnvironment();
        setEnvironment(atRequest, proxy.url());

        RelayClient client(kToken, kDevice, m_server->baseUrl());
        client.generate(kModel, payload(), "generate", 60, kRequestId);
        // A second client of the same process (the reconnect's fresh session
        // asks the same way) keeps the decision too.
        RelayClient again(kToken, kDevice, m_server->baseUrl());
        again.generate(kModel, payload(), "generate", 60, kRequestId);
        QCOMPARE(proxy.requests().size(), viaProxy ? 2 : 0);
        QCOMPARE(m_server->requests().size(), 2);

        // Another URL of the relay was not prepared: the request asks.
        client.capabilities();
        QCOMPARE(proxy.requests().size(), (viaProxy ? 2 : 0) + (atRequest.isEmpty() ? 0 : 1));

        // Forgotten, the environment of the request decides again.
        forget_prepared_proxies();
        RelayClient after(kToken, kDevice, m_server->baseUrl());
        after.generate(kModel, payload(), "generate", 60, kRequestId);
        const bool requestProxied = !atRequest.isEmpty();
        QCOMPARE(proxy.requests().size(),
                 (viaProxy ? 2 : 0) + (requestProxied ? 1 : 0) + (requestProxied ? 1 : 0));
    }

    // Called and never followed by a request: no file, no request, no
    // credential read (the credential store could ask the user to unlock it).
    void preparationAloneWritesAndSendsNothing()
    {
        freshHome();
        m_server->reset();
        TestProxyProcess proxy;
        setEnvironment({"http_proxy={proxy}"}, proxy.url());
        m_store->entries[account::UPDATE_TOKEN_TARGET] = {kToken, {}, {}};
        const QStringList before = filesBelow(m_home->root());
        prepareOnAnotherThread(m_server->baseUrl());
        prepare_generation(m_server->baseUrl()); // again, on this thread: harmless
        prepare_generation("ftp://relay.example"); // refused by the endpoint rule: nothing
        QCOMPARE(filesBelow(m_home->root()), before);
        QVERIFY(!QFileInfo::exists(status_path()));
        QVERIFY(!QFileInfo::exists(account::device_id_path()));
        QCOMPARE(m_server->requests().size(), 0);
        QCOMPARE(proxy.requests().size(), 0);
        QCOMPARE(m_store->calls, QStringList{});
    }
};

QTEST_GUILESS_MAIN(TestRelayPrepare)
#include "test_relay_prepare.moc"
