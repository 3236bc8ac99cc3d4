// The HTTP session: its connections and their reuse, the TLS store, and one
// request written once and its reply read. The reply's parser, the proxy
// tunnel and the failure chains are files of their own (http_*.cpp).

#include "core/relay/relay_http.h"

#include "core/relay/http_failure.h"
#include "core/relay/http_proxy.h"
#include "core/relay/http_response_parser.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMutex>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <malloc.h>

namespace qo::relay {

namespace {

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

} // namespace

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
        tunnel = open_tunnel(*ssl, route.proxy, route.url, connectMs, connecting, failed);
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
                failed = connect_failure(*ssl, false);
                return nullptr;
            }
        } else if (std::optional<TransportFailure> refused =
                       await_proxied_tunnel(*ssl, route.proxy.type() == QNetworkProxy::HttpProxy, left)) {
            failed = *refused;
            return nullptr;
        }
    }
    const int left = int(std::max<qint64>(1, connectMs - connecting.elapsed()));
    if (!ssl->waitForEncrypted(left)) {
        failed = connect_failure(*ssl, true);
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
        failed = route.proxied ? proxy_failure(socket->error()) : connect_failure(*socket, false);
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
        request += "Proxy-Authorization: " + basic_credentials(route.proxy) + "\r\n";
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
                    return transport_failure({failure_item("ReadTimeout")}, false, true);
                if (route.absoluteForm)
                    return proxy_failure(QAbstractSocket::RemoteHostClosedError);
                return transport_failure(
                    {failure_item("ConnectionError"), failure_item("ConnectionResetError", ECONNRESET)}, true);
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
                return {std::nullopt, transport_failure({failure_item("ReadTimeout")}, false, true)};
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
        if (route.absoluteForm && reply.status == 407) {
            TransportFailure refused = proxy_failure(QAbstractSocket::ProxyAuthenticationRequiredError);
            refused.notSent = true;
            return {std::nullopt, refused};
        }
        reusable = !peerClosed && parser.keepAlive() && socket.state() == QAbstractSocket::ConnectedState &&
                   socket.bytesAvailable() == 0;
        return {std::move(reply), std::nullopt};
    }
    case ResponseParser::State::TooLarge:
        // More than any answer of the relay: read no further.
        return {std::nullopt,
                transport_failure({failure_item("ChunkedEncodingError"), failure_item("ProtocolError")}, false)};
    case ResponseParser::State::Malformed:
        return {std::nullopt,
                parser.headDone()
                    ? transport_failure({failure_item("ChunkedEncodingError"), failure_item("ProtocolError")}, false)
                    : transport_failure({failure_item("ProtocolError")}, false)};
    case ResponseParser::State::Body:
        // The reply started and then broke off.
        return {std::nullopt, transport_failure({failure_item("ChunkedEncodingError"), failure_item("ProtocolError"),
                                                 failure_item("IncompleteRead")},
                                                false)};
    case ResponseParser::State::Head:
    default:
    {
        // The peer closed (or reset) without answering, after the whole
        // request went out: it may be acting on it. In absolute form that
        // peer is the proxy.
        TransportFailure lost = route.absoluteForm
                                    ? proxy_failure(QAbstractSocket::RemoteHostClosedError)
                                    : transport_failure({failure_item("ConnectionError"), failure_item("ProtocolError"),
                                                         failure_item("RemoteDisconnected")},
                                                        true);
        lost.requestSent = true;
        return {std::nullopt, lost};
    }
    }
}

} // namespace

HttpOutcome HttpSession::sendBody(const QByteArray& method, const QUrl& url, const HeaderList& headers,
                                  const QList<QByteArray>* body, int connectMs, qint64 readMs, const BodySink& sink)
{
    if (!headersWritable(headers)) {
        TransportFailure unwritable = transport_failure({failure_item("InvalidHeader")}, false);
        unwritable.notSent = true;
        return {std::nullopt, unwritable};
    }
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
        if (!socket) {
            failed.notSent = true;
            return {std::nullopt, failed};
        }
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
