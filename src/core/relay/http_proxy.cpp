// The proxy decision per URL (relay_http.h) and the tunnel through a proxy.

#include "core/relay/http_proxy.h"

#include "core/relay/http_failure.h"
#include "core/relay/http_response_parser.h"
#include "core/relay/relay_http.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkProxyFactory>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

namespace qo::relay {

namespace {

constexpr int kMaxProxyHandshakeRequests = 3;

// no_proxy entries the platform lookup does not apply on its own: "*" for
// every host, and a domain ("hospital.example", ".hospital.example") for its
// subdomains too, as most command-line tools read the variable.
bool exemptByEnvironment(const QString& host)
{
    QByteArray list = qgetenv("no_proxy");
    if (list.trimmed().isEmpty())
        list = qgetenv("NO_PROXY");
    const QString name = host.toLower();
    for (QByteArray entry : list.replace(' ', ',').split(',')) {
        QString token = QString::fromLatin1(entry.trimmed()).toLower();
        if (token == u"*")
            return true;
        if (token.startsWith(u"*."))
            token.remove(0, 1);
        if (token.startsWith(u'.'))
            token.remove(0, 1);
        if (token.endsWith(u'.'))
            token.chop(1);
        if (!token.isEmpty() && (name == token || name.endsWith(u'.' + token)))
            return true;
    }
    return false;
}

// The system's answer for one URL, before any preparation is looked at.
QNetworkProxy lookUpProxy(const QUrl& url)
{
    if (exemptByEnvironment(url.host()))
        return QNetworkProxy(QNetworkProxy::NoProxy);
    // Only the first answer counts. A "direct" fallback after it is not
    // taken: going round a proxy the hospital requires would only turn the
    // proxy's failure into a misleading name-resolution error.
    const QList<QNetworkProxy> found = QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(url));
    if (found.isEmpty())
        return QNetworkProxy(QNetworkProxy::NoProxy);
    QNetworkProxy proxy = found.first();
    switch (proxy.type()) {
    case QNetworkProxy::HttpProxy:
    case QNetworkProxy::HttpCachingProxy:
        proxy.setType(QNetworkProxy::HttpProxy);
        return proxy;
    case QNetworkProxy::Socks5Proxy:
        return proxy;
    default:
        return QNetworkProxy(QNetworkProxy::NoProxy);
    }
}

// Decisions taken ahead, by exact URL. Only a process that prepares has any.
struct PreparedProxy {
    bool ready = false;
    QNetworkProxy proxy;
    std::chrono::steady_clock::time_point takenAt;
};

std::mutex g_preparedMutex;
std::condition_variable g_preparedDone;
std::map<QString, PreparedProxy> g_prepared;

} // namespace

QByteArray basic_credentials(const QNetworkProxy& proxy)
{
    return "Basic " + (proxy.user() + u':' + proxy.password()).toUtf8().toBase64();
}

// Our own handshake rather than Qt's, so that a refusal is sent once and
// read here, and credentials go as UTF-8.
Tunnel open_tunnel(QSslSocket& socket, const QNetworkProxy& proxy, const QUrl& url, int connectMs,
                   const QElapsedTimer& clock, TransportFailure& failed)
{
    socket.setProxy(QNetworkProxy::NoProxy);
    socket.connectToHost(proxy.hostName(), proxy.port());
    if (!socket.waitForConnected(connectMs)) {
        failed = proxy_failure(socket.error());
        return Tunnel::Failed;
    }
    QByteArray authority = url.host(QUrl::FullyEncoded).toLatin1();
    if (authority.contains(':'))
        authority = '[' + authority + ']';
    authority += ':' + QByteArray::number(url.port(443));
    QByteArray request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (!proxy.user().isEmpty())
        request += "Proxy-Authorization: " + basic_credentials(proxy) + "\r\n";
    socket.write(request + "\r\n");

    QByteArray head;
    qsizetype end = -1;
    while ((end = head.indexOf("\r\n\r\n")) < 0) {
        const qint64 left = connectMs - clock.elapsed();
        if (left <= 0) {
            failed = proxy_failure(QAbstractSocket::SocketTimeoutError);
            return Tunnel::Failed;
        }
        if (!socket.waitForReadyRead(int(left))) {
            const bool timedOut = socket.error() == QAbstractSocket::SocketTimeoutError &&
                                  socket.state() == QAbstractSocket::ConnectedState;
            failed = proxy_failure(timedOut ? QAbstractSocket::SocketTimeoutError
                                            : QAbstractSocket::ProxyConnectionClosedError);
            return Tunnel::Failed;
        }
        head += socket.readAll();
        if (head.size() > MAX_HEAD_BYTES) {
            failed = proxy_failure(QAbstractSocket::ProxyProtocolError);
            return Tunnel::Failed;
        }
    }
    const QList<QByteArray> lines = head.left(end).split('\n');
    const QList<QByteArray> statusLine = lines.value(0).trimmed().split(' ');
    const int status = statusLine.size() >= 2 && statusLine[0].startsWith("HTTP/1.") ? statusLine[1].toInt() : 0;
    if (status >= 200 && status < 300 && head.size() == end + 4)
        return Tunnel::Open;
    if (status == 407) {
        for (int i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed().toLower();
            if (line.startsWith("proxy-authenticate:")) {
                const QByteArray scheme = line.mid(19).trimmed();
                if (scheme.startsWith("ntlm") || scheme.startsWith("negotiate"))
                    return Tunnel::NeedsChallengeAuth;
            }
        }
        failed = proxy_failure(QAbstractSocket::ProxyAuthenticationRequiredError);
        return Tunnel::Failed;
    }
    failed = proxy_failure(QAbstractSocket::ProxyProtocolError); // the tunnel was refused
    return Tunnel::Failed;
}

// Qt restarts a refused handshake without end, which would flood the proxy
// with CONNECTs until the connect limit; so its connection to the proxy is
// watched: one request without credentials, one starting the handshake and
// one answer are all a handshake takes, and a further request or connection
// means the answer was refused. The challenge is answered once per attempt.
// Run in a local event loop so that the socket is never closed from inside
// its own signals.
std::optional<TransportFailure> await_proxied_tunnel(QSslSocket& ssl, bool challengeAuth, int waitMs)
{
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    bool refused = false;
    int sent = 0;
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(&ssl, &QAbstractSocket::connected, &loop, &QEventLoop::quit);
    QObject::connect(&ssl, &QAbstractSocket::errorOccurred, &loop, &QEventLoop::quit);
    for (QTcpSocket* toProxy : ssl.findChildren<QTcpSocket*>()) {
        if (!challengeAuth || toProxy->parent() == &ssl)
            continue; // the socket's own plain layer, not its connection to the proxy
        const auto giveUp = [&] {
            refused = true;
            loop.quit();
        };
        QObject::connect(toProxy, &QIODevice::bytesWritten, &loop, [&, giveUp] {
            if (ssl.state() != QAbstractSocket::ConnectedState && ++sent > kMaxProxyHandshakeRequests)
                giveUp();
        });
        // A proxy that closes after refusing the answer: stop before Qt's
        // new connection sends anything.
        QObject::connect(toProxy, &QAbstractSocket::stateChanged, &loop, [&, giveUp](QAbstractSocket::SocketState s) {
            if (sent >= kMaxProxyHandshakeRequests &&
                (s == QAbstractSocket::HostLookupState || s == QAbstractSocket::ConnectingState))
                giveUp();
        });
    }
    deadline.start(waitMs);
    if (ssl.state() != QAbstractSocket::ConnectedState && ssl.state() != QAbstractSocket::UnconnectedState)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    if (ssl.state() == QAbstractSocket::ConnectedState && !refused)
        return std::nullopt;
    const QAbstractSocket::SocketError error = refused ? QAbstractSocket::ProxyAuthenticationRequiredError
                                               : !deadline.isActive() ? QAbstractSocket::SocketTimeoutError
                                                                      : ssl.error();
    ssl.abort();
    return proxy_failure(error);
}

void prepare_proxy_for_url(const QUrl& url)
{
    const QString key = url.toString(QUrl::FullyEncoded);
    {
        std::lock_guard lock(g_preparedMutex);
        if (auto it = g_prepared.find(key); it != g_prepared.end() && !it->second.ready)
            return; // another preparation is already asking
        g_prepared[key] = PreparedProxy{};
    }
    std::optional<QNetworkProxy> proxy;
    try {
        proxy = lookUpProxy(url);
    } catch (...) {
    }
    {
        std::lock_guard lock(g_preparedMutex);
        if (proxy)
            g_prepared[key] = PreparedProxy{true, *proxy, std::chrono::steady_clock::now()};
        else
            g_prepared.erase(key); // a request waiting for it asks for itself
    }
    g_preparedDone.notify_all();
}

void forget_prepared_proxies()
{
    std::lock_guard lock(g_preparedMutex);
    std::erase_if(g_prepared, [](const auto& entry) { return entry.second.ready; });
}

QNetworkProxy proxy_for_url(const QUrl& url)
{
    {
        std::unique_lock lock(g_preparedMutex);
        if (!g_prepared.empty()) {
            const QString key = url.toString(QUrl::FullyEncoded);
            auto it = g_prepared.find(key);
            // The same lookup is under way: its answer is ours too.
            while (it != g_prepared.end() && !it->second.ready) {
                g_preparedDone.wait(lock);
                it = g_prepared.find(key);
            }
            if (it != g_prepared.end() &&
                std::chrono::steady_clock::now() - it->second.takenAt < std::chrono::seconds(PREPARED_PROXY_SECONDS))
                return it->second.proxy;
        }
    }
    return lookUpProxy(url);
}

} // namespace qo::relay
