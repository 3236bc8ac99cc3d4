// The relay client behind a forward proxy: discovery from the environment,
// the CONNECT tunnel for https and absolute form for http, credentials from
// the proxy URL, no_proxy, and the proxy's failures told from the relay's.
#include "core/relay/relay_client.h"
#include "platform/fake/fake_credential_store.h"
#include "relay_testing.h"
#include "temp_home.h"
#include "test_proxy_process.h"
#include "test_server_process.h"
#include "wait_deadline.h"

#include <QtTest>

#include <atomic>
#include <thread>

using namespace qo;
using namespace qo::relay;
using qo::test::TestProxyProcess;
using qo::test::TestServerProcess;
using namespace qo::test::relay;

namespace {

Json payload() { return {{"contents", Json::array({{{"parts", Json::array({{{"text", "한글 프롬프트"}}})}}})}}; }

QString str(const Json& v) { return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString(); }

// "http://user:password@127.0.0.1:<port>" from the proxy's URL.
QString withCredentials(const QString& proxyUrl, const QString& user, const QString& password)
{
    QUrl url(proxyUrl);
    url.setUserName(user);
    url.setPassword(password);
    return url.toString(QUrl::FullyEncoded);
}

} // namespace

class TestRelayProxy : public QObject {
    Q_OBJECT

    std::unique_ptr<TestServerProcess> m_plain;
    std::unique_ptr<TestServerProcess> m_tls;
    std::unique_ptr<test::TempHome> m_home;
    std::unique_ptr<platform::CredentialStore> m_previousStore;

    TestServerProcess& relay(bool tls) { return tls ? *m_tls : *m_plain; }

    std::unique_ptr<RelayClient> client(bool tls)
    {
        return std::make_unique<RelayClient>(kToken, kDevice, relay(tls).baseUrl());
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_plain = std::make_unique<TestServerProcess>();
        m_tls = std::make_unique<TestServerProcess>(TestServerProcess::Tls);
    }
    void cleanupTestCase()
    {
        m_tls.reset();
        m_plain.reset();
    }

    void init()
    {
        clearProxyEnvironment();
        // The TLS test relay's self-signed root, as an administrator would add it.
        qputenv("SSL_CERT_FILE", QO_TEST_TLS_CERT);
        m_plain->reset();
        m_tls->reset();
        m_home = std::make_unique<test::TempHome>();
        m_previousStore = platform::installCredentialStore(std::make_unique<platform::fake::FakeCredentialStore>());
    }

    void cleanup()
    {
        clearProxyEnvironment();
        qunsetenv("SSL_CERT_FILE");
        platform::installCredentialStore(std::move(m_previousStore));
        m_home.reset();
    }

    // ---- discovery -----------------------------------------------------------

    void discovery_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QStringList>("environment"); // NAME=value
        QTest::addColumn<QString>("expected");        // host:port, user:password@host:port, or "direct"

        const QString relay = "https://relay.hospital.example/v1/ai/generate";
        QTest::newRow("nothing set") << relay << QStringList{} << "direct";
        QTest::newRow("https_proxy") << relay << QStringList{"https_proxy=http://proxy.hospital.example:3128"}
                                     << "proxy.hospital.example:3128";
        QTest::newRow("HTTPS_PROXY") << relay << QStringList{"HTTPS_PROXY=http://proxy.hospital.example:8080"}
                                     << "proxy.hospital.example:8080";
        QTest::newRow("credentials, percent-encoded")
            << relay << QStringList{"https_proxy=http://dr.kim:p%40ss%3Aword@proxy.hospital.example:3128"}
            << "dr.kim:p@ss:word@proxy.hospital.example:3128";
        QTest::newRow("http_proxy for http") << "http://127.0.0.1:9/v1/capabilities"
                                             << QStringList{"http_proxy=http://127.0.0.1:3128"} << "127.0.0.1:3128";
        QTest::newRow("https_proxy is not for http")
            << "http://127.0.0.1:9/v1/capabilities" << QStringList{"https_proxy=http://127.0.0.1:3128"} << "direct";
        QTest::newRow("no_proxy names the host")
            << relay << QStringList{"https_proxy=http://proxy:3128", "no_proxy=localhost,relay.hospital.example"}
            << "direct";
        QTest::newRow("no_proxy domain covers subdomains")
            << relay << QStringList{"https_proxy=http://proxy:3128", "no_proxy=hospital.example"} << "direct";
        QTest::newRow("no_proxy dotted domain") << relay
                                                << QStringList{"https_proxy=http://proxy:3128", "no_proxy=.hospital.example"}
                                                << "direct";
        QTest::newRow("NO_PROXY") << relay << QStringList{"https_proxy=http://proxy:3128", "NO_PROXY=hospital.example"}
                                  << "direct";
        QTest::newRow("no_proxy star") << relay << QStringList{"https_proxy=http://proxy:3128", "no_proxy=*"} << "direct";
        QTest::newRow("no_proxy other domain")
            << relay << QStringList{"https_proxy=http://proxy:3128", "no_proxy=example.org,ample.example"} << "proxy:3128";
        QTest::newRow("no_proxy address range") << "http://127.0.0.1:9/v1/capabilities"
                                                << QStringList{"http_proxy=http://proxy:3128", "no_proxy=127.0.0.0/8"}
                                                << "direct";
    }
    void discovery()
    {
        QFETCH(QString, url);
        QFETCH(QStringList, environment);
        QFETCH(QString, expected);
        for (const QString& pair : environment)
            qputenv(pair.section(u'=', 0, 0).toLatin1().constData(), pair.section(u'=', 1).toUtf8());
        const QNetworkProxy proxy = proxy_for_url(QUrl(url));
        if (expected == u"direct") {
            QCOMPARE(proxy.type(), QNetworkProxy::NoProxy);
            return;
        }
        QCOMPARE(proxy.type(), QNetworkProxy::HttpProxy);
        QString found = proxy.hostName() + u':' + QString::number(proxy.port());
        if (!proxy.user().isEmpty())
            found = proxy.user() + u':' + proxy.password() + u'@' + found;
        QCOMPARE(found, expected);
    }

    // ---- through the proxy ---------------------------------------------------

    void httpsGoesThroughTheTunnel_data()
    {
        QTest::addColumn<QByteArray>("variable");
        QTest::newRow("https_proxy") << QByteArray("https_proxy");
        QTest::newRow("HTTPS_PROXY") << QByteArray("HTTPS_PROXY");
    }
    void httpsGoesThroughTheTunnel()
    {
        QFETCH(QByteArray, variable);
        TestProxyProcess proxy;
        qputenv(variable.constData(), proxy.url().toUtf8());
        auto c = client(true);
        const Json data = c->generate(kModel, payload(), "generate", 60, kRequestId);
        QVERIFY(data.contains("candidates"));
        c->capabilities(); // over the same tunnel

        const auto seen = proxy.requests();
        QCOMPARE(seen.size(), 1);
        QCOMPARE(seen[0].line, "CONNECT 127.0.0.1:" + QByteArray::number(m_tls->port()) + " HTTP/1.1");
        QCOMPARE(seen[0].answer, QByteArray("tunnel"));
        const auto sent = m_tls->requests(false);
        QCOMPARE(sent.size(), 2);
        QCOMPARE(sent[0].path, QByteArray("/v1/ai/generate"));
        QCOMPARE(sent[0].header("X-Quillorbit-Request-ID"), kRequestId.toUtf8());
        QCOMPARE(c->last_diagnostic()["http_status"], Json(200));
    }

    // An extra root file makes the process hold the whole system store: a
    // process that asked to lets it go once idle, never while a request runs
    // (here one answered after the keep time, with this thread's event loop
    // running meanwhile), and its next connection still verifies the relay
    // against the file's root.
    void caStoreLetGoWhenIdle()
    {
        let_go_tls_store_when_idle();
        m_tls->script({{"path", "/v1/ai/generate"}, {"default", true}, {"delay_ms", 4000}});
        std::atomic<bool> answered = false;
        std::thread slow([&] {
            answered = client(true)->generate(kModel, payload(), "generate", 60, kRequestId).contains("candidates");
        });
        QTRY_VERIFY_WITH_TIMEOUT(m_tls->requests(false).size() == 1, qo::test::kWaitDeadlineMs);
        QTRY_VERIFY_WITH_TIMEOUT(answered, qo::test::kWaitDeadlineMs);
        QVERIFY(tls_store_held());
        slow.join();
        QTRY_VERIFY_WITH_TIMEOUT(!tls_store_held(), qo::test::kWaitDeadlineMs);
        QVERIFY(client(true)->generate(kModel, payload(), "generate", 60, kRequestId).contains("candidates"));
        QCOMPARE(m_tls->requests(false).size(), 2);
    }

    void httpGoesInAbsoluteForm()
    {
        TestProxyProcess proxy;
        qputenv("http_proxy", proxy.url().toUtf8());
        auto c = client(false);
        c->generate(kModel, payload(), "generate", 60, kRequestId);
        c->capabilities(); // the kept connection to the proxy

        const QByteArray origin = "http://127.0.0.1:" + QByteArray::number(m_plain->port());
        const auto seen = proxy.requests();
        QCOMPARE(seen.size(), 2);
        QCOMPARE(seen[0].line, "POST " + origin + "/v1/ai/generate HTTP/1.1");
        QCOMPARE(seen[1].line, "GET " + origin + "/v1/capabilities HTTP/1.1");
        const auto sent = m_plain->requests();
        QCOMPARE(sent.size(), 2);
        QCOMPARE(sent[0].target, QByteArray("/v1/ai/generate"));
        QCOMPARE(sent[0].header("X-Quillorbit-Request-ID"), kRequestId.toUtf8());
        QCOMPARE(sent[0].json()["model"], Json(kModel.toStdString()));
    }

    void credentialsInTheUrlReachTheProxy_data()
    {
        QTest::addColumn<bool>("tls");
        QTest::newRow("https, CONNECT") << true;
        QTest::newRow("http, absolute form") << false;
    }
    void credentialsInTheUrlReachTheProxy()
    {
        QFETCH(bool, tls);
        TestProxyProcess proxy(TestProxyProcess::RequireBasic, "dr.kim:p@ss:병원");
        qputenv(tls ? "https_proxy" : "http_proxy", withCredentials(proxy.url(), "dr.kim", "p@ss:병원").toUtf8());
        auto c = client(tls);
        c->generate(kModel, payload(), "generate", 60, kRequestId);

        const QByteArray expected = "Basic " + QByteArray("dr.kim:p@ss:병원").toBase64(); // UTF-8
        const auto seen = proxy.requests();
        QCOMPARE(seen.size(), 1); // sent with the first request, not after a 407
        QCOMPARE(seen.last().proxyAuthorization, expected);
        QCOMPARE(seen.last().answer, tls ? QByteArray("tunnel") : QByteArray("forward"));
        QCOMPARE(relay(tls).requests(false).size(), 1);
        // The relay never sees the proxy's credentials.
        QVERIFY(!relay(tls).requests(false).first().hasHeader("Proxy-Authorization"));
    }

    // A proxy that asks for NTLM: the tunnel is left to Qt's socket layer,
    // whose QAuthenticator answers the challenge with the URL's credentials
    // (the proxy checks the NTLMv2 answer against the password).
    void ntlmChallengeIsAnswered()
    {
        TestProxyProcess proxy(TestProxyProcess::RequireNtlm, "dr.kim:p@ss:w0rd");
        qputenv("https_proxy", withCredentials(proxy.url(), "dr.kim", "p@ss:w0rd").toUtf8());
        auto c = client(true);
        c->generate(kModel, payload(), "generate", 60, kRequestId);
        QList<QByteArray> answers;
        for (const auto& r : proxy.requests())
            answers << r.answer;
        QVERIFY2(answers.contains("auth_challenge"), answers.join(' ').constData());
        QCOMPARE(answers.last(), QByteArray("tunnel"));
        QVERIFY(proxy.requests().last().proxyAuthorization.startsWith("NTLM "));
        QCOMPARE(m_tls->requests(false).size(), 1);
    }

    void noProxyBypasses_data()
    {
        QTest::addColumn<QByteArray>("variable");
        QTest::addColumn<QByteArray>("value");
        QTest::newRow("no_proxy address") << QByteArray("no_proxy") << QByteArray("localhost,127.0.0.1");
        QTest::newRow("NO_PROXY range") << QByteArray("NO_PROXY") << QByteArray("127.0.0.0/8");
        QTest::newRow("no_proxy star") << QByteArray("no_proxy") << QByteArray("*");
    }
    void noProxyBypasses()
    {
        QFETCH(QByteArray, variable);
        QFETCH(QByteArray, value);
        TestProxyProcess proxy;
        qputenv("https_proxy", proxy.url().toUtf8());
        qputenv("http_proxy", proxy.url().toUtf8());
        qputenv(variable.constData(), value);
        client(true)->capabilities();
        client(false)->capabilities();
        QCOMPARE(proxy.requests().size(), 0);
        QCOMPARE(m_tls->requests(false).size(), 1);
        QCOMPARE(m_plain->requests(false).size(), 1);
    }

    // ---- the proxy's failures ------------------------------------------------

    void proxyFailures_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("tls");
        QTest::newRow("proxy refuses connections") << "closed port" << true;
        QTest::newRow("proxy name unknown") << "unknown host" << true;
        QTest::newRow("407 without credentials") << "auth" << true;
        QTest::newRow("407 with wrong credentials") << "wrong auth" << true;
        QTest::newRow("NTLM with wrong password") << "wrong ntlm" << true;
        QTest::newRow("NTLM without credentials") << "ntlm" << true;
        QTest::newRow("tunnel refused") << "refuse" << true;
        QTest::newRow("tunnel dropped") << "drop" << true;
        QTest::newRow("http: 407 without credentials") << "auth" << false;
        QTest::newRow("http: dropped") << "drop" << false;
    }
    void proxyFailures()
    {
        QFETCH(QString, kind);
        QFETCH(bool, tls);
        std::unique_ptr<TestProxyProcess> proxy;
        QString proxyUrl;
        if (kind == u"closed port") {
            proxyUrl = QStringLiteral("http://127.0.0.1:%1").arg(TestServerProcess::unusedPort());
        } else if (kind == u"unknown host") {
            proxyUrl = QStringLiteral("http://proxy.quillorbit.invalid:3128");
        } else if (kind == u"auth" || kind == u"wrong auth") {
            proxy = std::make_unique<TestProxyProcess>(TestProxyProcess::RequireBasic, "dr.kim:secret");
            proxyUrl = kind == u"auth" ? proxy->url() : withCredentials(proxy->url(), "dr.kim", "guess");
        } else if (kind == u"ntlm" || kind == u"wrong ntlm") {
            proxy = std::make_unique<TestProxyProcess>(TestProxyProcess::RequireNtlm, "dr.kim:secret");
            proxyUrl = kind == u"ntlm" ? proxy->url() : withCredentials(proxy->url(), "dr.kim", "guess");
        } else {
            proxy = std::make_unique<TestProxyProcess>(kind == u"refuse" ? TestProxyProcess::Refuse
                                                                         : TestProxyProcess::Drop);
            proxyUrl = proxy->url();
        }
        qputenv(tls ? "https_proxy" : "http_proxy", proxyUrl.toUtf8());

        auto c = client(tls);
        std::optional<RelayError> caught;
        try {
            c->generate(kModel, payload(), "generate", 60, kRequestId);
        } catch (const RelayError& e) {
            caught = e;
        }
        QVERIFY(caught);
        // Refused before the relay: nothing can have been processed. A proxy
        // that drops an http request after taking it whole may have passed
        // it on.
        QCOMPARE(caught->code(), kind == u"drop" && !tls ? QString("outcome_unknown") : QString("proxy_refused"));
        QCOMPARE(caught->requestId(), std::optional<QString>(kRequestId));
        QVERIFY(caught->isConnectionError());
        QCOMPARE(relay(tls).requests(false).size(), 0); // nothing delivered

        const Json diag = safe_diagnostic(c->last_diagnostic());
        QCOMPARE(str(diag["category"]), QString("proxy_connection"));
        QCOMPARE(str(diag["exception"]), QString("ProxyError"));
        QCOMPARE(str(diag["request_id"]), kRequestId);
        // The one reconnect of a generation met the same proxy.
        QCOMPARE(str(diag["connection_recovery"]), QString("failed"));
        QCOMPARE(str(diag["connection_attempts"][0]["category"]), QString("proxy_connection"));
        QVERIFY(diagnostic_lines(diag).first().contains(QStringLiteral("프록시 연결 오류")));
        // One request to the proxy per attempt: nothing repeated on the side.
        // NTLM is left to Qt's socket layer, which asks once more without
        // credentials, then negotiates and answers: four CONNECTs an attempt.
        // A refused answer is not tried again (Qt alone would restart the
        // handshake until the connect limit, thousands of CONNECTs).
        if (kind.contains(u"ntlm"))
            QCOMPARE(str(diag["error_code"]), QString("transport_network_error")); // not the connect limit
        if (proxy && kind.contains(u"ntlm"))
            QVERIFY2(proxy->requests().size() <= 8, QByteArray::number(proxy->requests().size()).constData());
        else if (proxy)
            QCOMPARE(proxy->requests().size(), 2);
    }
};

QTEST_GUILESS_MAIN(TestRelayProxy)
#include "test_relay_proxy.moc"
