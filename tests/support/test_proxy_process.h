#pragma once
// Starts the loopback forward proxy (qo_test_proxy) as a child process on a
// free port and reads what it logged. Link `qo_test_proxy_process`.
//
//   qo::test::TestProxyProcess proxy;                       // a passing proxy
//   qputenv("https_proxy", proxy.url().toUtf8());
//   ... call the client ...
//   QCOMPARE(proxy.requests().first().line, "CONNECT 127.0.0.1:4433 HTTP/1.1");
//
// Modes: Pass (tunnels CONNECT, forwards absolute-form requests), Refuse
// (403 to everything), Drop (closes after the request head), RequireBasic
// (407 unless the Basic credentials given to the constructor come),
// RequireNtlm (only connections that complete NTLMv2 for "user:password").

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>

namespace qo::test {

struct ProxyRequest {
    QByteArray line;               // the request line as sent
    QByteArray proxyAuthorization; // the Proxy-Authorization header, or empty
    QByteArray answer;             // tunnel, forward, refused, dropped, auth_required, auth_challenge, bad_gateway
};

class TestProxyProcess {
public:
    enum Mode { Pass, Refuse, Drop, RequireBasic, RequireNtlm };
    // Starts the proxy; one that does not start throws std::runtime_error.
    explicit TestProxyProcess(Mode mode = Pass, const QString& credentials = {});
    ~TestProxyProcess();
    TestProxyProcess(const TestProxyProcess&) = delete;
    TestProxyProcess& operator=(const TestProxyProcess&) = delete;

    QString url() const { return m_url; } // "http://127.0.0.1:<port>"
    quint16 port() const { return m_port; }

    // Every request logged so far (waits briefly for lines still in flight).
    QList<ProxyRequest> requests();

    static QString executable();

private:
    QProcess m_process;
    QString m_url;
    quint16 m_port = 0;
    QList<ProxyRequest> m_seen;
};

} // namespace qo::test
