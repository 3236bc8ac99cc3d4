#include "core/relay/relay_http.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QMutex>
#include <QNetworkProxyFactory>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>

#include <malloc.h>

namespace qo::relay {

namespace {

constexpr qsizetype kMaxHeadBytes = 256 * 1024;
constexpr int kMaxProxyHandshakeRequests = 3;

FailureItem item(const char* type, std::optional<int> err = std::nullopt)
{
    FailureItem i;
    i.type = QString::fromLatin1(type);
    i.errnoValue = err;
    return i;
}

TransportFailure failure(QList<FailureItem> chain, bool connectionLost, bool timeout = false)
{
    TransportFailure f;
    f.chain = std::move(chain);
    f.connectionLost = connectionLost;
    f.timeout = timeout;
    return f;
}

// A line break in a name or value would end the header early and start one
// the caller never wrote; no header of ours needs any control character.
bool headersWritable(const HeaderList& headers)
{
    const auto clean = [](const QByteArray& text) {
        return std::none_of(text.begin(), text.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return (u < 0x20 && u != '\t') || u == 0x7f;
        });
    };
    return std::all_of(headers.begin(), headers.end(), [&](const auto& h) {
        return !h.first.isEmpty() && clean(h.first) && clean(h.second) && !h.first.contains(':');
    });
}

// OpenSSL's X509_V_ERR numbers for the certificate errors Qt reports.
std::optional<int> verifyCode(QSslError::SslError error)
{
    switch (error) {
    case QSslError::UnableToGetIssuerCertificate: return 2;
    case QSslError::UnableToDecryptCertificateSignature: return 4;
    case QSslError::UnableToDecodeIssuerPublicKey: return 6;
    case QSslError::CertificateSignatureFailed: return 7;
    case QSslError::CertificateNotYetValid: return 9;
    case QSslError::CertificateExpired: return 10;
    case QSslError::InvalidNotBeforeField: return 13;
    case QSslError::InvalidNotAfterField: return 14;
    case QSslError::SelfSignedCertificate: return 18;
    case QSslError::SelfSignedCertificateInChain: return 19;
    case QSslError::UnableToGetLocalIssuerCertificate: return 20;
    case QSslError::UnableToVerifyFirstCertificate: return 21;
    case QSslError::CertificateRevoked: return 23;
    case QSslError::InvalidCaCertificate: return 24;
    case QSslError::PathLengthExceeded: return 25;
    case QSslError::InvalidPurpose: return 26;
    case QSslError::CertificateUntrusted: return 27;
    case QSslError::CertificateRejected: return 28;
    case QSslError::HostNameMismatch: return 62;
    default: return std::nullopt;
    }
}

bool isProxyError(QAbstractSocket::SocketError e)
{
    switch (e) {
    case QAbstractSocket::ProxyAuthenticationRequiredError:
    case QAbstractSocket::ProxyConnectionRefusedError:
    case QAbstractSocket::ProxyConnectionClosedError:
    case QAbstractSocket::ProxyConnectionTimeoutError:
    case QAbstractSocket::ProxyNotFoundError:
    case QAbstractSocket::ProxyProtocolError: return true;
    default: return false;
    }
}

// A failure while connecting or during the TLS handshake.
TransportFailure connectFailure(QAbstractSocket& socket, bool handshake)
{
    const QAbstractSocket::SocketError e = socket.error();
    if (e == QAbstractSocket::SocketTimeoutError)
        return failure({item("ConnectTimeout")}, true, true);
    if (isProxyError(e))
        return failure({item("ProxyError")}, true);
    if (handshake) {
        if (auto* ssl = qobject_cast<QSslSocket*>(&socket); ssl && !ssl->sslHandshakeErrors().isEmpty()) {
            FailureItem cert = item("SSLCertVerificationError");
            cert.verifyCode = verifyCode(ssl->sslHandshakeErrors().first().error());
            return failure({item("SSLError"), cert}, true);
        }
        if (e == QAbstractSocket::RemoteHostClosedError)
            return failure({item("SSLError"), item("SSLEOFError")}, true);
        return failure({item("SSLError")}, true);
    }
    switch (e) {
    case QAbstractSocket::ConnectionRefusedError:
        return failure({item("ConnectionError"), item("NewConnectionError"), item("ConnectionRefusedError", ECONNREFUSED)},
                       true);
    case QAbstractSocket::HostNotFoundError:
        return failure({item("ConnectionError"), item("NameResolutionError")}, true);
    case QAbstractSocket::RemoteHostClosedError:
        return failure({item("ConnectionError"), item("ConnectionResetError", ECONNRESET)}, true);
    case QAbstractSocket::SslHandshakeFailedError:
        return failure({item("SSLError")}, true);
    default:
        return failure({item("ConnectionError"), item("NewConnectionError")}, true);
    }
}

// A failure before the proxy let us through: refused or unknown proxy, no
// answer, a refused tunnel, a 407 that could not be answered. Always the
// proxy's category, whatever the socket layer's own code says (a proxy's 404
// comes back as "host not found", its 503 as "connection refused").
TransportFailure proxyFailure(QAbstractSocket::SocketError e)
{
    switch (e) {
    case QAbstractSocket::SocketTimeoutError:
    case QAbstractSocket::ProxyConnectionTimeoutError:
        return failure({item("ProxyError"), item("ConnectTimeout")}, true, true);
    case QAbstractSocket::ProxyConnectionRefusedError:
    case QAbstractSocket::ConnectionRefusedError:
        return failure({item("ProxyError"), item("NewConnectionError"), item("ConnectionRefusedError", ECONNREFUSED)},
                       true);
    case QAbstractSocket::ProxyConnectionClosedError:
    case QAbstractSocket::RemoteHostClosedError:
        return failure({item("ProxyError"), item("RemoteDisconnected")}, true);
    case QAbstractSocket::ProxyNotFoundError:
    case QAbstractSocket::HostNotFoundError:
        return failure({item("ProxyError"), item("NewConnectionError")}, true);
    default:
        return failure({item("ProxyError")}, true);
    }
}

// The CA store that verifies the relay: the system's, which on Linux also
// takes OpenSSL's own override SSL_CERT_FILE (where an administrator without
// root, or a test, adds a root such as a TLS-inspecting proxy's). With that
// file Qt can no longer look roots up on demand and holds the whole system
// store, a few MB. A process that asks to (one whose requests are rare
// one-offs, such as the main window) lets it go once no request has run for a
// while; every other one keeps it, so that a resident sender does not parse it
// again on the way to each answer.
struct TlsStore {
    QMutex mutex;
    QByteArray builtFor;
    std::optional<QSslConfiguration> configuration;
    bool wholeStore = false;
    bool letGoWhenIdle = false;
    bool kept = false;
    bool releaseQueued = false;
    int inFlight = 0;
    QElapsedTimer lastEnded;
};

constexpr int kTlsStoreKeepMs = 3000;

TlsStore& tlsStore()
{
    static TlsStore store;
    return store;
}

// Under the store's mutex.
bool mayLetGo(const TlsStore& store) { return store.letGoWhenIdle && !store.kept && store.wholeStore; }

// Runs on the main thread's event loop.
void releaseIdleTlsStore()
{
    TlsStore& store = tlsStore();
    {
        QMutexLocker lock(&store.mutex);
        // A request still running queues the release again when it ends.
        if (!mayLetGo(store) || store.inFlight > 0) {
            store.releaseQueued = false;
            return;
        }
        const qint64 idle = store.lastEnded.elapsed();
        if (idle < kTlsStoreKeepMs) {
            QTimer::singleShot(int(kTlsStoreKeepMs - idle) + 10, QCoreApplication::instance(), releaseIdleTlsStore);
            return;
        }
        store.releaseQueued = false;
        store.configuration.reset();
        store.builtFor.clear();
        store.wholeStore = false;
    }
    // The certificates were parsed on a request's thread: hand its arena's pages back.
    ::malloc_trim(0);
}

// Marks one request running from construction to destruction; the idle time
// after which the store may go counts from the last one's end.
class TlsStoreUse {
public:
    TlsStoreUse()
    {
        QMutexLocker lock(&tlsStore().mutex);
        ++tlsStore().inFlight;
    }
    ~TlsStoreUse()
    {
        TlsStore& store = tlsStore();
        QMutexLocker lock(&store.mutex);
        --store.inFlight;
        store.lastEnded.start();
        if (store.inFlight > 0 || store.releaseQueued || !mayLetGo(store))
            return;
        if (QCoreApplication* app = QCoreApplication::instance()) {
            store.releaseQueued = true;
            QMetaObject::invokeMethod(
                app, [] { QTimer::singleShot(kTlsStoreKeepMs, QCoreApplication::instance(), releaseIdleTlsStore); },
                Qt::QueuedConnection);
        }
    }
    TlsStoreUse(const TlsStoreUse&) = delete;
    TlsStoreUse& operator=(const TlsStoreUse&) = delete;
};

QSslConfiguration tlsConfiguration()
{
    TlsStore& store = tlsStore();
    const QByteArray extraFile = qgetenv("SSL_CERT_FILE");
    QMutexLocker lock(&store.mutex);
    if (!store.configuration || store.builtFor != extraFile) {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        store.wholeStore = false;
        const QString path = QFile::decodeName(extraFile);
        if (!path.isEmpty() && QFileInfo(path).isFile()) {
            const QList<QSslCertificate> extra = QSslCertificate::fromPath(path, QSsl::Pem);
            if (!extra.isEmpty()) {
                configuration.setCaCertificates(QSslConfiguration::systemCaCertificates() + extra);
                store.wholeStore = true;
            }
        }
        store.configuration = configuration;
        store.builtFor = extraFile;
    }
    return *store.configuration;
}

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

// Reads one HTTP/1.x response as it arrives.
class ResponseParser {
public:
    enum class State { Head, Body, Complete, Malformed, TooLarge };

    explicit ResponseParser(const BodySink* sink = nullptr) : m_sink(sink) {}

    State state() const { return m_state; }
    bool headDone() const { return m_state == State::Body || m_state == State::Complete; }
    bool receivedAnything() const { return m_received; }
    bool keepAlive() const { return m_keepAlive && !m_untilClose; }
    HttpReply& reply() { return m_reply; }

    void feed(const QByteArray& bytes)
    {
        if (bytes.isEmpty())
            return;
        m_received = true;
        m_buffer += bytes;
        process();
    }

    // The peer closed: a body that runs until the close is now complete.
    void closed()
    {
        if (m_state == State::Body && m_untilClose) {
            takeBody(m_buffer.size());
            if (m_state == State::Body)
                m_state = State::Complete;
        }
    }

private:
    enum class Chunk { Size, Data, DataEnd, Trailer };

    void process()
    {
        while (m_state == State::Head) {
            const qsizetype end = m_buffer.indexOf("\r\n\r\n");
            if (end < 0) {
                if (m_buffer.size() > kMaxHeadBytes)
                    m_state = State::Malformed;
                return;
            }
            const QByteArray head = m_buffer.left(end);
            m_buffer.remove(0, end + 4);
            if (!parseHead(head)) {
                m_state = State::Malformed;
                return;
            }
        }
        if (m_state == State::Body)
            processBody();
    }

    // Moves `count` buffered bytes into the body, unless that passes the limit.
    void takeBody(qint64 count)
    {
        if (streaming()) {
            if (count > 0 && !(*m_sink)(m_buffer.left(count)))
                m_state = State::TooLarge;
            m_buffer.remove(0, count);
            return;
        }
        if (m_reply.body.size() + count > MAX_REPLY_BYTES) {
            m_state = State::TooLarge;
            return;
        }
        m_reply.body += m_buffer.left(count);
        m_buffer.remove(0, count);
    }

    bool parseHead(const QByteArray& head)
    {
        const QList<QByteArray> lines = head.split('\n');
        const QList<QByteArray> statusLine = lines.value(0).trimmed().split(' ');
        if (statusLine.size() < 2 || !statusLine[0].startsWith("HTTP/1."))
            return false;
        bool ok = false;
        const int status = statusLine[1].toInt(&ok);
        if (!ok || status < 100 || status > 999)
            return false;
        HeaderList headers;
        for (int i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0)
                return false;
            headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
        }
        if (status >= 100 && status < 200)
            return true; // an interim answer; the real one follows
        m_reply.status = status;
        m_reply.headers = headers;
        const QByteArray connection = m_reply.header("Connection").toLower();
        m_keepAlive = statusLine[0] == "HTTP/1.1" ? !connection.contains("close") : connection.contains("keep-alive");
        if (m_reply.header("Transfer-Encoding").toLower().contains("chunked")) {
            m_chunked = true;
        } else if (!m_reply.header("Content-Length").isEmpty()) {
            m_remaining = m_reply.header("Content-Length").trimmed().toLongLong(&ok);
            if (!ok || m_remaining < 0)
                return false;
            if (m_remaining > MAX_REPLY_BYTES && !streaming()) {
                m_state = State::TooLarge; // refused before a byte of it is read
                return true;
            }
        } else if (status == 204 || status == 304) {
            m_remaining = 0;
        } else {
            m_untilClose = true;
        }
        m_state = State::Body;
        return true;
    }

    void processBody()
    {
        if (m_untilClose) {
            takeBody(m_buffer.size());
            return;
        }
        if (!m_chunked) {
            const qint64 take = std::min<qint64>(m_remaining, m_buffer.size());
            takeBody(take);
            m_remaining -= take;
            if (m_remaining == 0 && m_state == State::Body)
                m_state = State::Complete;
            return;
        }
        for (;;) {
            if (m_chunk == Chunk::Size || m_chunk == Chunk::Trailer || m_chunk == Chunk::DataEnd) {
                const qsizetype lineEnd = m_buffer.indexOf("\r\n");
                if (lineEnd < 0)
                    return;
                const QByteArray line = m_buffer.left(lineEnd);
                m_buffer.remove(0, lineEnd + 2);
                if (m_chunk == Chunk::DataEnd) {
                    if (!line.isEmpty()) {
                        m_state = State::Malformed;
                        return;
                    }
                    m_chunk = Chunk::Size;
                } else if (m_chunk == Chunk::Trailer) {
                    if (line.isEmpty()) {
                        m_state = State::Complete;
                        return;
                    }
                } else {
                    bool ok = false;
                    const qint64 size = line.split(';').value(0).trimmed().toLongLong(&ok, 16);
                    if (!ok || size < 0) {
                        m_state = State::Malformed;
                        return;
                    }
                    m_remaining = size;
                    m_chunk = size == 0 ? Chunk::Trailer : Chunk::Data;
                }
                continue;
            }
            // Chunk::Data
            const qint64 take = std::min<qint64>(m_remaining, m_buffer.size());
            takeBody(take);
            if (m_state == State::TooLarge)
                return;
            m_remaining -= take;
            if (m_remaining > 0)
                return;
            m_chunk = Chunk::DataEnd;
        }
    }

    bool streaming() const { return m_sink && *m_sink && m_reply.status == 200; }

    const BodySink* m_sink = nullptr;
    State m_state = State::Head;
    QByteArray m_buffer;
    HttpReply m_reply;
    bool m_received = false;
    bool m_keepAlive = true;
    bool m_chunked = false;
    bool m_untilClose = false;
    qint64 m_remaining = 0;
    Chunk m_chunk = Chunk::Size;
};

QByteArray hostHeader(const QUrl& url)
{
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    if (host.contains(':'))
        host = '[' + host + ']';
    const bool tls = url.scheme() == u"https";
    const int port = url.port(tls ? 443 : 80);
    if (port != (tls ? 443 : 80))
        host += ':' + QByteArray::number(port);
    return host;
}

QByteArray basicCredentials(const QNetworkProxy& proxy)
{
    return "Basic " + (proxy.user() + u':' + proxy.password()).toUtf8().toBase64();
}

enum class Tunnel { Open, Failed, NeedsChallengeAuth };

// Asks the HTTP proxy for a tunnel to the relay on a plain connection of
// `socket`, Basic credentials from the proxy URL sent with the request. Our
// own handshake rather than Qt's, so that a refusal is sent once and read
// here, and credentials go as UTF-8. Only a proxy that answers 407 with NTLM
// or Negotiate is left to Qt's socket layer (NeedsChallengeAuth), which
// answers those challenges through QAuthenticator.
Tunnel openTunnel(QSslSocket& socket, const QNetworkProxy& proxy, const QUrl& url, int connectMs,
                  const QElapsedTimer& clock, TransportFailure& failed)
{
    socket.setProxy(QNetworkProxy::NoProxy);
    socket.connectToHost(proxy.hostName(), proxy.port());
    if (!socket.waitForConnected(connectMs)) {
        failed = proxyFailure(socket.error());
        return Tunnel::Failed;
    }
    QByteArray authority = url.host(QUrl::FullyEncoded).toLatin1();
    if (authority.contains(':'))
        authority = '[' + authority + ']';
    authority += ':' + QByteArray::number(url.port(443));
    QByteArray request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (!proxy.user().isEmpty())
        request += "Proxy-Authorization: " + basicCredentials(proxy) + "\r\n";
    socket.write(request + "\r\n");

    QByteArray head;
    qsizetype end = -1;
    while ((end = head.indexOf("\r\n\r\n")) < 0) {
        const qint64 left = connectMs - clock.elapsed();
        if (left <= 0) {
            failed = proxyFailure(QAbstractSocket::SocketTimeoutError);
            return Tunnel::Failed;
        }
        if (!socket.waitForReadyRead(int(left))) {
            const bool timedOut = socket.error() == QAbstractSocket::SocketTimeoutError &&
                                  socket.state() == QAbstractSocket::ConnectedState;
            failed = proxyFailure(timedOut ? QAbstractSocket::SocketTimeoutError
                                           : QAbstractSocket::ProxyConnectionClosedError);
            return Tunnel::Failed;
        }
        head += socket.readAll();
        if (head.size() > kMaxHeadBytes) {
            failed = proxyFailure(QAbstractSocket::ProxyProtocolError);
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
        failed = proxyFailure(QAbstractSocket::ProxyAuthenticationRequiredError);
        return Tunnel::Failed;
    }
    failed = proxyFailure(QAbstractSocket::ProxyProtocolError); // the tunnel was refused
    return Tunnel::Failed;
}

// Waits for the tunnel Qt's socket layer opens through a proxy (SOCKS5, or an
// HTTP proxy that asked for NTLM or Negotiate). Qt restarts a refused handshake without end, which would
// flood the proxy with CONNECTs until the connect limit; so its connection to
// the proxy is watched: one request without credentials, one starting the
// handshake and one answer are all a handshake takes, and a further request
// or connection means the answer was refused. The challenge is answered once per attempt.
// Run in a local event loop so that the socket is never closed from inside
// its own signals.
std::optional<TransportFailure> awaitProxiedTunnel(QSslSocket& ssl, bool challengeAuth, int waitMs)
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
    return proxyFailure(error);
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

void prepare_tls()
{
    if (!QSslSocket::supportsSsl())
        return;
    {
        QMutexLocker lock(&tlsStore().mutex);
        tlsStore().kept = true;
    }
    tlsConfiguration();
}

void let_go_tls_store_when_idle()
{
    QMutexLocker lock(&tlsStore().mutex);
    tlsStore().letGoWhenIdle = true;
}

bool tls_store_held()
{
    QMutexLocker lock(&tlsStore().mutex);
    return tlsStore().wholeStore;
}

QSslConfiguration tls_configuration()
{
    return tlsConfiguration();
}

// A kept connection belongs to no thread while it waits (its notifiers are
// off): any thread may close it, and the thread that used it takes it back
// for the next request. A socket left to the thread that made it could only
// be deleted there, and a worker thread without an event loop never would.
struct HttpSession::Pooled {
    QString key;
    QThread* thread = nullptr;
    std::unique_ptr<QTcpSocket> socket;
};

namespace {

std::unique_ptr<QTcpSocket> takeBack(std::unique_ptr<QTcpSocket> socket)
{
    socket->moveToThread(QThread::currentThread());
    return socket;
}

} // namespace

QByteArray HttpReply::header(const QByteArray& name) const
{
    for (const auto& h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    return {};
}

HttpSession::HttpSession() = default;

HttpSession::~HttpSession() { close(); }

void HttpSession::close()
{
    if (!m_pooled)
        return;
    takeBack(std::move(m_pooled->socket))->abort();
    m_pooled.reset();
}

HttpOutcome HttpSession::send(const QByteArray& method, const QUrl& url, const HeaderList& headers,
                              const std::optional<QByteArray>& body, int connectMs, qint64 readMs,
                              const BodySink& sink)
{
    if (!body)
        return sendBody(method, url, headers, nullptr, connectMs, readMs, sink);
    const QList<QByteArray> pieces{*body};
    return sendBody(method, url, headers, &pieces, connectMs, readMs, sink);
}

HttpOutcome HttpSession::sendPieces(const QByteArray& method, const QUrl& url, const HeaderList& headers,
                                    const QList<QByteArray>& bodyPieces, int connectMs, qint64 readMs)
{
    return sendBody(method, url, headers, &bodyPieces, connectMs, readMs, {});
}

namespace {

// Where one request goes: straight to the relay, through a tunnel of the
// proxy, or (plain http through an HTTP proxy) to the proxy itself.
struct Route {
    QUrl url;
    bool tls = false;
    QString host;
    quint16 port = 0;
    QNetworkProxy proxy;
    bool proxied = false;
    // The request itself goes to the proxy, naming the whole URL.
    bool absoluteForm = false;
    // Which kept connection the request may reuse.
    QString key;
};

Route routeFor(const QUrl& url)
{
    Route route;
    route.url = url;
    route.tls = url.scheme() == u"https";
    route.host = url.host();
    route.port = quint16(url.port(route.tls ? 443 : 80));
    route.proxy = proxy_for_url(url);
    route.proxied = route.proxy.type() != QNetworkProxy::NoProxy;
    // Plain http through an HTTP proxy: the request itself goes to the proxy,
    // naming the whole URL. Everything else is a connection to the relay,
    // tunnelled through the proxy when there is one.
    route.absoluteForm = !route.tls && route.proxy.type() == QNetworkProxy::HttpProxy;
    route.key = url.scheme() + u"://" + route.host + u':' + QString::number(route.port);
    if (route.proxied)
        route.key += u" via " + QString::number(int(route.proxy.type())) + u':' + route.proxy.user() + u'@' +
                     route.proxy.hostName() + u':' + QString::number(route.proxy.port());
    return route;
}

// A TLS connection to the relay: direct, through our own CONNECT tunnel, or
// through the tunnel Qt's socket layer opens. Null when it failed (`failed`).
std::unique_ptr<QSslSocket> openTls(const Route& route, int connectMs, const QElapsedTimer& connecting,
                                    TransportFailure& failed)
{
    auto fresh = [&] {
        auto ssl = std::make_unique<QSslSocket>();
        ssl->setSslConfiguration(tlsConfiguration());
        ssl->setPeerVerifyName(route.host);
        return ssl;
    };
    std::unique_ptr<QSslSocket> ssl = fresh();
    Tunnel tunnel = Tunnel::NeedsChallengeAuth; // what Qt's socket layer does for us
    if (route.proxy.type() == QNetworkProxy::HttpProxy) {
        tunnel = openTunnel(*ssl, route.proxy, route.url, connectMs, connecting, failed);
        if (tunnel == Tunnel::Failed)
            return nullptr;
        if (tunnel == Tunnel::NeedsChallengeAuth)
            ssl = fresh();
    }
    if (tunnel == Tunnel::Open) {
        ssl->startClientEncryption();
    } else {
        // Direct, or a proxy Qt talks to: through a proxy,
        // "connected" means the tunnel is open.
        ssl->setProxy(route.proxy);
        ssl->connectToHostEncrypted(route.host, route.port);
        const int left = int(std::max<qint64>(1, connectMs - connecting.elapsed()));
        if (!route.proxied) {
            if (!ssl->waitForConnected(left)) {
                failed = connectFailure(*ssl, false);
                return nullptr;
            }
        } else if (std::optional<TransportFailure> refused =
                       awaitProxiedTunnel(*ssl, route.proxy.type() == QNetworkProxy::HttpProxy, left)) {
            failed = *refused;
            return nullptr;
        }
    }
    const int left = int(std::max<qint64>(1, connectMs - connecting.elapsed()));
    if (!ssl->waitForEncrypted(left)) {
        failed = connectFailure(*ssl, true);
        return nullptr;
    }
    return ssl;
}

// A new connection for the request. Null when it failed (`failed`).
std::unique_ptr<QTcpSocket> openConnection(const Route& route, int connectMs, TransportFailure& failed)
{
    QElapsedTimer connecting;
    connecting.start();
    if (route.tls)
        return openTls(route, connectMs, connecting, failed);
    auto socket = std::make_unique<QTcpSocket>();
    if (route.absoluteForm) {
        socket->setProxy(QNetworkProxy::NoProxy);
        socket->connectToHost(route.proxy.hostName(), route.proxy.port());
    } else {
        socket->setProxy(route.proxy);
        socket->connectToHost(route.host, route.port);
    }
    if (!socket->waitForConnected(connectMs)) {
        failed = route.proxied ? proxyFailure(socket->error()) : connectFailure(*socket, false);
        return nullptr;
    }
    return socket;
}

QByteArray requestHead(const Route& route, const QByteArray& method, const HeaderList& headers,
                       const QList<QByteArray>* body)
{
    const QUrl& url = route.url;
    QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
    if (route.absoluteForm)
        target = url.scheme().toLatin1() + "://" + hostHeader(url) + target;
    QByteArray request = method + ' ' + target + " HTTP/1.1\r\nHost: " + hostHeader(url) + "\r\n";
    if (route.absoluteForm && !route.proxy.user().isEmpty())
        request += "Proxy-Authorization: " + basicCredentials(route.proxy) + "\r\n";
    for (const auto& h : headers)
        request += h.first + ": " + h.second + "\r\n";
    request += "Accept: */*\r\nConnection: keep-alive\r\n";
    qint64 bodySize = 0;
    if (body)
        for (const QByteArray& piece : *body)
            bodySize += piece.size();
    if (body)
        request += "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(bodySize) + "\r\n";
    request += "\r\n";
    return request;
}

// Sends the request once, head and body.
std::optional<TransportFailure> writeRequest(QTcpSocket& socket, const Route& route, const QByteArray& head,
                                             const QList<QByteArray>* body, int readWait)
{
    // The body goes to the socket a slice at a time, each slice once the
    // one before has mostly left: the socket's own buffer never holds a
    // second copy of a multi-megabyte body.
    const auto drainTo = [&](qint64 limit) -> std::optional<TransportFailure> {
        while (socket.bytesToWrite() > limit) {
            if (!socket.waitForBytesWritten(readWait)) {
                if (socket.error() == QAbstractSocket::SocketTimeoutError)
                    return failure({item("ReadTimeout")}, false, true);
                if (route.absoluteForm)
                    return proxyFailure(QAbstractSocket::RemoteHostClosedError);
                return failure({item("ConnectionError"), item("ConnectionResetError", ECONNRESET)}, true);
            }
        }
        return std::nullopt;
    };
    constexpr qint64 kSlice = 256 * 1024;
    socket.write(head);
    if (body) {
        for (const QByteArray& piece : *body) {
            for (qint64 at = 0; at < piece.size(); at += kSlice) {
                socket.write(piece.constData() + at, std::min<qint64>(kSlice, piece.size() - at));
                if (std::optional<TransportFailure> failed = drainTo(kSlice))
                    return failed;
            }
        }
    }
    return drainTo(0);
}

// Reads the reply to the end. `reusable` tells whether the connection may
// carry the next request.
HttpOutcome readReply(QTcpSocket& socket, const Route& route, const BodySink& sink, int readWait, bool& reusable)
{
    ResponseParser parser(&sink);
    bool peerClosed = false;
    for (;;) {
        if (socket.bytesAvailable() > 0)
            parser.feed(socket.readAll());
        if (parser.state() == ResponseParser::State::Complete || parser.state() == ResponseParser::State::Malformed ||
            parser.state() == ResponseParser::State::TooLarge)
            break;
        if (!socket.waitForReadyRead(readWait)) {
            if (socket.error() == QAbstractSocket::SocketTimeoutError &&
                socket.state() == QAbstractSocket::ConnectedState)
                return {std::nullopt, failure({item("ReadTimeout")}, false, true)};
            parser.feed(socket.readAll());
            parser.closed();
            peerClosed = true;
            break;
        }
    }

    switch (parser.state()) {
    case ResponseParser::State::Complete: {
        HttpReply reply = std::move(parser.reply());
        // The proxy's own refusal of a request it was to pass on; the relay
        // never saw it.
        if (route.absoluteForm && reply.status == 407)
            return {std::nullopt, proxyFailure(QAbstractSocket::ProxyAuthenticationRequiredError)};
        reusable = !peerClosed && parser.keepAlive() && socket.state() == QAbstractSocket::ConnectedState &&
                   socket.bytesAvailable() == 0;
        return {std::move(reply), std::nullopt};
    }
    case ResponseParser::State::TooLarge:
        // More than any answer of the relay: read no further.
        return {std::nullopt, failure({item("ChunkedEncodingError"), item("ProtocolError")}, false)};
    case ResponseParser::State::Malformed:
        return {std::nullopt, parser.headDone() ? failure({item("ChunkedEncodingError"), item("ProtocolError")}, false)
                                                : failure({item("ProtocolError")}, false)};
    case ResponseParser::State::Body:
        // The reply started and then broke off.
        return {std::nullopt, failure({item("ChunkedEncodingError"), item("ProtocolError"), item("IncompleteRead")}, false)};
    case ResponseParser::State::Head:
    default:
    {
        // The peer closed (or reset) without answering, after the whole
        // request went out: it may be acting on it. In absolute form that
        // peer is the proxy.
        TransportFailure lost = route.absoluteForm
                                    ? proxyFailure(QAbstractSocket::RemoteHostClosedError)
                                    : failure({item("ConnectionError"), item("ProtocolError"), item("RemoteDisconnected")}, true);
        lost.requestSent = true;
        return {std::nullopt, lost};
    }
    }
}

} // namespace

HttpOutcome HttpSession::sendBody(const QByteArray& method, const QUrl& url, const HeaderList& headers,
                                  const QList<QByteArray>* body, int connectMs, qint64 readMs, const BodySink& sink)
{
    if (!headersWritable(headers))
        return {std::nullopt, failure({item("InvalidHeader")}, false)};
    const int readWait = int(std::clamp<qint64>(readMs, 1, std::numeric_limits<int>::max()));
    const Route route = routeFor(url);
    const TlsStoreUse use;

    // Reuse the kept connection only while it is idle and still open; one the
    // server closed meanwhile would look like a lost connection.
    std::unique_ptr<QTcpSocket> socket;
    if (m_pooled && m_pooled->key == route.key && m_pooled->thread == QThread::currentThread()) {
        socket = takeBack(std::move(m_pooled->socket));
        m_pooled.reset();
        if (socket->state() == QAbstractSocket::ConnectedState && socket->bytesAvailable() == 0)
            socket->waitForReadyRead(0);
        if (socket->state() != QAbstractSocket::ConnectedState || socket->bytesAvailable() > 0)
            socket.reset();
    } else {
        close();
    }
    if (!socket) {
        TransportFailure failed;
        socket = openConnection(route, connectMs, failed);
        if (!socket)
            return {std::nullopt, failed};
        // The request is written whole before the reply is awaited: its last
        // partial segment must not wait for the peer's delayed ACK (Nagle).
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    }

    if (std::optional<TransportFailure> failed =
            writeRequest(*socket, route, requestHead(route, method, headers, body), body, readWait))
        return {std::nullopt, *failed};

    bool reusable = false;
    HttpOutcome outcome = readReply(*socket, route, sink, readWait, reusable);
    if (reusable) {
        socket->moveToThread(nullptr);
        m_pooled = std::make_unique<Pooled>();
        m_pooled->key = route.key;
        m_pooled->thread = QThread::currentThread();
        m_pooled->socket = std::move(socket);
    }
    return outcome;
}

} // namespace qo::relay
