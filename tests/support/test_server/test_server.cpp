/*
 * Answers HTTP/1.1 requests on a loopback socket, with scripted delays, broken framing and dropped
 * connections when a test asks for them. Each accepted socket gets a Connection, which buffers
 * bytes, cuts complete requests out of them and passes each to TestServer::handle(). That picks a
 * control route, the first matching scripted answer or the default routes, and returns an
 * HttpAnswer which the Connection then plays out step by step. Script, logs and route state have
 * no locks, because they are touched on the server's thread alone; plain connections on their own
 * threads make a blocking call over to it. useTls() has to come before listen(), since it replaces
 * the listening object.
 */
#include "test_server.h"

#include "realtime_endpoint.h"

#include <QCoreApplication>
#include <QFile>
#include <QSslKey>
#include <QSslServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUrlQuery>

#include <sys/socket.h>
#include <utility>

namespace qo::testserver {

namespace {

// Applies while the blank line that ends the head has not been seen, so a peer that never sends it
// cannot grow the buffer without end.
constexpr qint64 kMaxHeadBytes = 64 * 1024;
// Bounds both an announced Content-Length and the running total of a chunked body.
constexpr qint64 kMaxBodyBytes = 256LL * 1024 * 1024;

// A status outside the table still gets a well-formed status line, with a generic phrase, so
// scripts may use unusual codes.
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
    }
}

// One accepted socket: parses requests one after another (keep-alive) and
// writes each answer, with its scripted delays and faults, before reading
// the next request. A plain connection runs on a thread of its own, so that
// uploads on several connections are read at once as a real server would;
// only the server's handling of a complete request (script, log, routes)
// happens on the server's thread. A realtime connection moves back to the
// server's thread, which keeps its log.
class Connection : public QObject {
public:
    // With a thread, the connection is created without a parent, because Qt refuses to move an
    // object that has one to another thread. Without a thread it stays on the server's thread and
    // the server owns it.
    Connection(QTcpSocket* socket, TestServer* server, QThread* thread)
        : QObject(thread ? nullptr : server), m_socket(socket), m_server(server), m_thread(thread)
    {
        // As a child, the socket moves between threads together with the connection and is deleted
        // with it.
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this] { onData(); });
        connect(socket, &QTcpSocket::disconnected, this, [this] { deleteLater(); });
        // An error can leave the socket unconnected without a disconnected signal. If both
        // handlers run, the second deleteLater() has no further effect.
        connect(socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
            if (m_socket->state() == QAbstractSocket::UnconnectedState)
                deleteLater();
        });
    }

    ~Connection() override
    {
        // Ends the event loop of the connection's own thread, whose finished signal lets the
        // server drop the QThread. The pointer is null for TLS and realtime connections, which
        // live on the server's thread, and that loop has to go on.
        if (m_thread)
            m_thread->quit();
    }

    void onData()
    {
        // After an upgrade the bytes are no longer HTTP, so they bypass m_buffer and the parser.
        if (m_realtime)
            return m_realtime->onBytes(m_socket->readAll());
        // Read even while an answer is still being sent: the bytes wait in m_buffer and
        // processBuffer() leaves them alone until m_busy is cleared.
        appendAvailable();
        // A TLS handshake sent to the plain server: close at once, as a
        // server that does not speak TLS would.
        if (!m_haveHead && m_buffer.startsWith('\x16') && !m_socket->inherits("QSslSocket")) {
            m_closed = true;
            m_socket->abort();
            return;
        }
        processBuffer();
    }

private:
    // Straight into the buffer, which a body of known length has reserved
    // whole: a multi-megabyte upload is not copied again as it grows.
    void appendAvailable()
    {
        const qint64 available = m_socket->bytesAvailable();
        if (available <= 0)
            return;
        const qsizetype had = m_buffer.size();
        // Grow by what is available, read into the new tail, then trim to what was really read.
        // With 10 bytes held, 100 available and 60 read, the size goes 10, 110, 70. A failed read
        // returns -1, which qMax turns into 0, so the old content stays as it was.
        m_buffer.resize(had + available);
        const qint64 got = m_socket->read(m_buffer.data() + had, available);
        m_buffer.resize(had + qMax<qint64>(0, got));
    }

    // Takes at most one request from the buffer. It is called when bytes arrive and again when an
    // answer is complete, so pipelined requests are answered in the order they came.
    void processBuffer()
    {
        // m_busy keeps a second request from being answered into the middle of the first answer.
        // m_closed makes bytes that arrive after the decision to close have no effect.
        if (m_busy || m_closed)
            return;
        HttpRequest request;
        const int state = parse(request);
        if (state == 0)
            return;
        if (state < 0) {
            m_closed = true;
            m_socket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            m_socket->disconnectFromHost();
            return;
        }
        m_busy = true;
        if (RealtimeEndpoint::isUpgrade(request) && m_thread) {
            // Not from inside readyRead: the socket's own code still runs on
            // this thread once the handler returns. Bytes that come meanwhile
            // wait in m_buffer (m_busy holds them) and reach the endpoint as
            // the rest of the upgrade.
            QTimer::singleShot(0, this, [this, request] {
                // Clearing m_thread first marks the connection as belonging to the server's
                // thread, so the destructor will not quit a thread it has left.
                QThread* own = std::exchange(m_thread, nullptr);
                // Removes the link that deletes this connection when its thread finishes;
                // otherwise the quit() below would destroy the connection that has just been
                // moved.
                QObject::disconnect(own, &QThread::finished, this, nullptr);
                // Qt lets an object be pushed to another thread only from the thread it lives in,
                // so this runs here, before that thread is told to stop.
                moveToThread(m_server->thread());
                own->quit();
                // The connection now lives on the server's thread, so the queued call runs there.
                // setParent() needs that too, as parent and child must share a thread.
                QMetaObject::invokeMethod(
                    this,
                    [this, request] {
                        setParent(m_server);
                        upgrade(request);
                    },
                    Qt::QueuedConnection);
            });
            return;
        }
        // Without a thread of its own the connection is already on the server's thread, as with
        // TLS, and can be upgraded in place.
        if (RealtimeEndpoint::isUpgrade(request))
            return upgrade(request);
        if (m_thread) {
            HttpAnswer answer;
            // This thread sleeps until the lambda has run on the server's thread, which is why
            // capturing two locals by reference works. The same call from the server's own thread
            // would deadlock, hence the direct call below for connections without a thread.
            QMetaObject::invokeMethod(
                m_server, [this, &request, &answer] { answer = m_server->handle(request); },
                Qt::BlockingQueuedConnection);
            return send(answer);
        }
        send(m_server->handle(request));
    }

    // Runs on the server's thread. m_busy stays set after a successful upgrade, so the HTTP parser
    // never sees this connection's bytes again.
    void upgrade(const HttpRequest& request)
    {
        HttpAnswer refusal;
        m_realtime = m_server->openRealtime(request, m_socket, this, refusal);
        if (!m_realtime) {
            // A refused handshake is answered as plain HTTP and then closed, whatever the
            // request's Connection header said.
            m_closeAfter = true;
            return send(refusal);
        }
        // Bytes that followed the handshake in the same read already belong to the realtime
        // stream. They go first, before anything still unread in the socket, to keep the order.
        const QByteArray rest = m_buffer;
        m_buffer.clear();
        if (!rest.isEmpty())
            m_realtime->onBytes(rest);
        // readyRead is emitted for new data only, so bytes that came in during the move are
        // fetched here instead of waiting for the next arrival.
        if (m_socket->bytesAvailable() > 0)
            onData();
    }

    // 1: a request is complete, 0: more bytes needed, -1: malformed.
    int parse(HttpRequest& out)
    {
        if (!m_haveHead) {
            const qsizetype end = m_buffer.indexOf("\r\n\r\n");
            if (end < 0)
                return m_buffer.size() > kMaxHeadBytes ? -1 : 0;
            // Splitting at the line feed leaves a carriage return on each line, which trimmed()
            // removes.
            const QList<QByteArray> lines = m_buffer.left(end).split('\n');
            m_buffer.remove(0, end + 4);
            const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
            if (requestLine.size() != 3)
                return -1;
            m_request = HttpRequest{};
            m_request.method = requestLine[0];
            m_request.target = requestLine[1];
            // For the target "/a?b=1" the path becomes "/a" and the query "b=1"; without a
            // question mark the path is the whole target and the query is empty.
            const qsizetype q = m_request.target.indexOf('?');
            m_request.path = q < 0 ? m_request.target : m_request.target.left(q);
            m_request.query = q < 0 ? QByteArray() : m_request.target.mid(q + 1);
            for (int i = 1; i < lines.size(); ++i) {
                const QByteArray line = lines[i].trimmed();
                const qsizetype colon = line.indexOf(':');
                // Skips lines without a colon and lines with an empty name instead of rejecting
                // the request.
                if (colon <= 0)
                    continue;
                m_request.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
            }
            m_chunked = m_request.header("Transfer-Encoding").toLower().contains("chunked");
            bool ok = true;
            const QByteArray length = m_request.header("Content-Length");
            // Chunked framing wins over a Content-Length. -1 stands for no usable length, and ok
            // stays true in that case because nothing was converted.
            m_contentLength = m_chunked || length.isEmpty() ? -1 : length.toLongLong(&ok);
            if (!ok || m_contentLength > kMaxBodyBytes)
                return -1;
            m_closeAfter = m_request.header("Connection").toLower() == "close";
            m_haveHead = true;
            // Reserving the whole body here is what lets appendAvailable() grow the buffer without
            // moving it.
            if (m_contentLength > m_buffer.size())
                m_buffer.reserve(m_contentLength);
            // Sent inside the block that parses the head, so a client waiting for permission gets
            // it once per request, before its body is expected.
            if (m_request.header("Expect").toLower() == "100-continue")
                m_socket->write("HTTP/1.1 100 Continue\r\n\r\n");
        }
        // Decodes from the start of the buffer on each call and removes nothing until the last
        // chunk is in. For "4\r\nabcd\r\n0\r\n\r\n" pos goes 0, 3, 9, 12, 14, and those 14 bytes
        // are then removed, leaving a pipelined request at the front.
        if (m_chunked) {
            QByteArray body;
            qsizetype pos = 0;
            for (;;) {
                const qsizetype lineEnd = m_buffer.indexOf("\r\n", pos);
                if (lineEnd < 0)
                    return 0;
                bool ok = false;
                // The size is hexadecimal, and anything after a semicolon is a chunk extension,
                // which is ignored.
                const qint64 size = m_buffer.mid(pos, lineEnd - pos).split(';').value(0).trimmed().toLongLong(&ok, 16);
                if (!ok || size < 0 || body.size() + size > kMaxBodyBytes)
                    return -1;
                pos = lineEnd + 2;
                if (size == 0) {
                    const qsizetype trailerEnd = m_buffer.indexOf("\r\n", pos);
                    if (trailerEnd < 0)
                        return 0;
                    pos = trailerEnd + 2;
                    break;
                }
                // The extra 2 is the line break after the data; waiting for it as well keeps pos
                // from running past the end of the buffer.
                if (m_buffer.size() < pos + size + 2)
                    return 0;
                body += m_buffer.mid(pos, size);
                pos += size + 2;
            }
            m_request.body = body;
            m_buffer.remove(0, pos);
        } else {
            const qint64 length = qMax<qint64>(0, m_contentLength);
            if (m_buffer.size() < length)
                return 0;
            // When the buffer holds exactly this body it is handed over without a copy. Otherwise
            // the rest belongs to the next request and has to stay.
            if (m_buffer.size() == length) {
                m_request.body = std::exchange(m_buffer, QByteArray());
            } else {
                m_request.body = m_buffer.left(length);
                m_buffer.remove(0, length);
            }
        }
        // The next call starts with a new head.
        m_haveHead = false;
        out = m_request;
        return 1;
    }

    // Without a delay the step runs at once, inside this call, so an answer with no delays is
    // written before send() returns. With a delay, the timer has this connection as its context
    // and is dropped if the connection is deleted first.
    void later(int ms, std::function<void()> step)
    {
        if (ms <= 0)
            step();
        else
            QTimer::singleShot(ms, this, std::move(step));
    }

    void closeNow()
    {
        m_closed = true;
        m_socket->disconnectFromHost();
    }

    // Plays the answer in stages: delay, head, delay, first part of the body, delay, the rest.
    // Each stage copies the answer into its lambda, since the caller's object may be gone when a
    // timer fires, and checks that the client is still connected.
    void send(const HttpAnswer& a)
    {
        later(a.delayMs, [this, a] {
            if (m_socket->state() != QAbstractSocket::ConnectedState)
                return;
            if (a.drop == "before_response")
                return closeNow();
            if (a.drop == "reset") {
                // Linger 0 makes close() send RST instead of FIN.
                struct linger lg = {1, 0};
                ::setsockopt(int(m_socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
                // Set before abort(), so that no buffered request is taken up while the socket is
                // torn down.
                m_closed = true;
                m_socket->abort();
                return;
            }
            // Raw bytes replace status line, headers and body altogether. The connection closes
            // afterwards because the parser cannot know where such an answer ends for the client.
            // The first delay and the two drops above still apply.
            if (a.hasRaw) {
                m_socket->write(a.raw);
                return closeNow();
            }
            QByteArray head = "HTTP/1.1 " + QByteArray::number(a.status) + ' ' + reasonPhrase(a.status) + "\r\n";
            for (const auto& h : a.headers)
                head += h.first + ": " + h.second + "\r\n";
            // Chunked framing leaves out Content-Length. Otherwise a scripted length may differ
            // from the real one: a 10-byte body announced as 20 leaves the client waiting for 10
            // more bytes until the connection closes.
            if (a.chunked)
                head += "Transfer-Encoding: chunked\r\n";
            else
                head += "Content-Length: " +
                        QByteArray::number(a.announcedLength >= 0 ? a.announcedLength : a.body.size()) + "\r\n";
            head += m_closeAfter ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
            m_socket->write(head);
            if (a.drop == "after_headers")
                return closeNow();
            later(a.afterHeadersDelayMs, [this, a] {
                if (m_socket->state() != QAbstractSocket::ConnectedState)
                    return;
                // The body is halved only if something happens between the halves: "hello" goes
                // out as "he" and then "llo". Without a split, the first part is the whole body
                // and the second is empty, which writeBody() skips.
                const bool split = a.midBodyDelayMs > 0 || a.drop == "mid_body";
                const QByteArray first = split ? a.body.left(a.body.size() / 2) : a.body;
                writeBody(first, a.chunked);
                if (a.drop == "mid_body")
                    return closeNow();
                later(a.midBodyDelayMs, [this, a, first] {
                    if (m_socket->state() != QAbstractSocket::ConnectedState)
                        return;
                    writeBody(a.body.mid(first.size()), a.chunked);
                    if (a.chunked)
                        m_socket->write("0\r\n\r\n");
                    // A body shorter than announced can only end by closing.
                    if (m_closeAfter || (a.announcedLength >= 0 && a.announcedLength != a.body.size()))
                        return closeNow();
                    // Requests that arrived during the answer are taken up from the event loop,
                    // not by a direct call, so a long run of pipelined requests does not nest ever
                    // deeper on the stack.
                    m_busy = false;
                    QTimer::singleShot(0, this, [this] { processBuffer(); });
                });
            });
        });
    }

    void writeBody(const QByteArray& bytes, bool chunked)
    {
        // In chunked framing an empty piece would be written as a chunk of size 0, which is the
        // end marker, and would cut the body short.
        if (bytes.isEmpty())
            return;
        if (chunked)
            m_socket->write(QByteArray::number(bytes.size(), 16) + "\r\n" + bytes + "\r\n");
        else
            m_socket->write(bytes);
    }

    QTcpSocket* m_socket;
    TestServer* m_server;
    // Received bytes not yet used up by a request, including the start of later ones.
    QByteArray m_buffer;
    HttpRequest m_request;
    bool m_haveHead = false;
    bool m_chunked = false;
    qint64 m_contentLength = -1;
    // Set from each request's Connection header, or forced when an upgrade is refused; it decides
    // both the header sent and whether the socket closes after the answer.
    bool m_closeAfter = false;
    // True from the moment a request is complete until its answer has been written in full.
    bool m_busy = false;
    bool m_closed = false;
    // Non-null once the upgrade has succeeded; from then on all incoming bytes go to it.
    RealtimeEndpoint* m_realtime = nullptr;
    QThread* m_thread; // the connection's own thread, while it runs there
};

// The first usable key wins, in the order json, body, body_base64, body_size. The given flag tells
// a deliberately empty body from none at all, so fromScript() knows whether to replace the default
// one.
QByteArray bodyFromSpec(const Json& spec, bool& isJson, bool& given)
{
    given = true;
    isJson = false;
    if (spec.contains("json")) {
        isJson = true;
        return json::dumpsBytes(spec["json"], json::compact(false));
    }
    if (spec.contains("body") && spec["body"].is_string())
        return QByteArray::fromStdString(spec["body"].get<std::string>());
    if (spec.contains("body_base64") && spec["body_base64"].is_string())
        return QByteArray::fromBase64(QByteArray::fromStdString(spec["body_base64"].get<std::string>()));
    if (spec.contains("body_size") && spec["body_size"].is_number_integer()) {
        const qint64 size = spec["body_size"].get<qint64>();
        QByteArray fill = QByteArray::fromStdString(spec.value("body_fill", std::string("x")));
        // An empty fill would never make the output longer, and the loop below would not end.
        if (fill.isEmpty())
            fill = "x";
        QByteArray out;
        out.reserve(size);
        // Repeats the fill past the wanted size and then cuts it: size 5 with fill "ab" builds
        // "ababab" and returns "ababa".
        while (out.size() < size)
            out += fill;
        out.truncate(size);
        return out;
    }
    given = false;
    return {};
}

} // namespace

HttpAnswer HttpAnswer::json(int status, const Json& value)
{
    HttpAnswer a;
    a.status = status;
    a.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    a.body = json::dumpsBytes(value, json::compact(false));
    return a;
}

// Names compare without regard to case and the first match wins. An absent header and an empty one
// both give an empty result; hasHeader() tells them apart.
QByteArray HttpRequest::header(const QByteArray& name) const
{
    for (const auto& h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    return {};
}

bool HttpRequest::hasHeader(const QByteArray& name) const
{
    for (const auto& h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

QByteArray HttpRequest::queryItem(const QByteArray& name) const
{
    const QUrlQuery q(QString::fromUtf8(query));
    // Percent escapes are decoded, so a value sent as "a%2Fb" comes back as "a/b".
    return q.queryItemValue(QString::fromUtf8(name), QUrl::FullyDecoded).toUtf8();
}

QByteArray HttpRequest::bearer() const
{
    const QByteArray value = header("Authorization");
    // The scheme has to be written exactly like this, with its space; those are the 7 characters
    // removed below.
    if (!value.startsWith("Bearer "))
        return {};
    return value.mid(7).trimmed();
}

TestServer::TestServer(QObject* parent) : QObject(parent), m_server(std::make_unique<QTcpServer>())
{
    // The times in both logs are milliseconds since this moment, so they can be compared with each
    // other.
    m_clock.start();
}

// Any failure returns before m_server is replaced, which leaves the plain server in place.
bool TestServer::useTls(const QString& certificatePath, const QString& keyPath)
{
    QFile certFile(certificatePath);
    QFile keyFile(keyPath);
    if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly))
        return false;
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(QSslCertificate(certFile.readAll(), QSsl::Pem));
    config.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Rsa, QSsl::Pem));
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    // Unreadable PEM data gives a null certificate or key, not an error, so it has to be checked
    // for here.
    if (config.localCertificate().isNull() || config.privateKey().isNull())
        return false;
    auto server = std::make_unique<QSslServer>();
    server->setSslConfiguration(config);
    m_server = std::move(server);
    m_tls = true;
    return true;
}

bool TestServer::listen(const QHostAddress& address, quint16 port)
{
    m_server->setMaxPendingConnections(1000);
    // Connected to the current m_server object, so a later replacement of it would not report
    // connections.
    connect(m_server.get(), &QTcpServer::pendingConnectionAvailable, this, &TestServer::onNewConnection);
    return m_server->listen(address, port);
}

QString TestServer::baseUrl() const
{
    // Asks the socket for its port, so that after listening on port 0 the URL carries the one the
    // system chose.
    return QStringLiteral("%1://127.0.0.1:%2").arg(m_tls ? "https" : "http").arg(m_server->serverPort());
}

TestServer::~TestServer()
{
    // A connection's thread may be waiting for this thread to handle its
    // request: keep handling until every thread has ended (a thread still
    // running when its QThread is destroyed aborts the process). Each
    // connection is deleted on its thread as that thread finishes.
    const std::set<QThread*> threads = std::exchange(m_threads, {});
    for (QThread* thread : threads) {
        // The finished handler is no longer wanted: the QThread objects are children of this
        // server and are deleted with it. All threads are told to quit before the first wait, so
        // they wind down side by side.
        thread->disconnect(this);
        thread->quit();
    }
    // While a thread still runs, wait(10) returns false and processEvents() then delivers the
    // blocking call it may be stuck in. The members that handle() uses are still alive, as they
    // are destroyed after this body.
    for (QThread* thread : threads) {
        while (!thread->wait(10))
            QCoreApplication::processEvents();
    }
}

void TestServer::onNewConnection()
{
    // Takes every waiting socket, since one signal may stand for several connections.
    while (QTcpSocket* socket = m_server->nextPendingConnection()) {
        // The TLS handshake has begun on this thread: such connections stay here.
        if (m_tls) {
            new Connection(socket, this, nullptr);
            continue;
        }
        auto* thread = new QThread(this);
        m_threads.insert(thread);
        // With the server as context, the handler runs on the server's thread, so m_threads needs
        // no lock.
        connect(thread, &QThread::finished, this, [this, thread] {
            // Not once the destructor has taken the set: it waits on them.
            if (m_threads.erase(thread))
                thread->deleteLater();
        });
        // The listening server is the socket's parent at first; it has to let go before the socket
        // can change threads with its connection.
        socket->setParent(nullptr);
        auto* connection = new Connection(socket, this, thread);
        connection->moveToThread(thread);
        // Runs on the thread as it ends, which then deletes the connection
        // and its socket there.
        connect(thread, &QThread::finished, connection, &QObject::deleteLater);
        thread->start();
        // Bytes that came before the move are read there.
        QMetaObject::invokeMethod(connection, [connection] { connection->onData(); }, Qt::QueuedConnection);
    }
}

RealtimeEndpoint* TestServer::openRealtime(const HttpRequest& request, QTcpSocket* socket, QObject* owner,
                                           HttpAnswer& refusal)
{
    // Comes first because it advances m_seq; the realtime entry below then carries the same number
    // as its line in the request log.
    logRequest(request, "realtime");
    Json headers = Json::array();
    for (const auto& h : request.headers)
        headers.push_back(Json::array({h.first.toStdString(), h.second.toStdString()}));
    auto entry = std::make_shared<Json>(Json{{"seq", m_seq},
                                             {"time_ms", m_clock.elapsed()},
                                             {"target", request.target.toStdString()},
                                             {"query", request.query.toStdString()},
                                             {"headers", headers},
                                             {"accepted", false},
                                             {"messages", Json::array()}});
    // Stored before the decision, so refused handshakes show up too, with accepted still false.
    // The entry is shared with the endpoint, not copied.
    m_realtimeLog.push_back(entry);
    // A status in the realtime script means refusal; the same script object is then read as an
    // ordinary scripted answer.
    if (m_realtimeSpec.contains("status")) {
        refusal = fromScript(m_realtimeSpec, request);
        return nullptr;
    }
    (*entry)["accepted"] = true;
    socket->write(RealtimeEndpoint::handshakeAnswer(request));
    return new RealtimeEndpoint(socket, request, m_realtimeSpec, entry, &m_clock, owner);
}

HttpAnswer TestServer::handle(const HttpRequest& request)
{
    // Control calls return before any logging or matching, so a test that polls the server does
    // not change what it observes or use up a scripted answer.
    if (request.path.startsWith("/__control/"))
        return control(request);
    // Queue order decides, not how specific an entry is. An empty method, path or prefix matches
    // everything, and those that are set must all match.
    for (auto it = m_script.begin(); it != m_script.end(); ++it) {
        const Scripted& s = *it;
        if (!s.method.isEmpty() && s.method != request.method)
            continue;
        if (!s.path.isEmpty() && s.path != request.path)
            continue;
        if (!s.pathPrefix.isEmpty() && !request.path.startsWith(s.pathPrefix))
            continue;
        // Copied because the erase below destroys the entry that s refers to.
        const Json spec = s.spec;
        // An entry with times 3 is counted down to 2, then 1, and removed on its third use. With 0
        // neither branch applies and it stays.
        if (s.times == 1)
            m_script.erase(it);
        else if (s.times > 1)
            --it->times;
        logRequest(request, "script");
        return fromScript(spec, request);
    }
    logRequest(request, "default");
    return m_routes.handle(request);
}

TestServer::Scripted TestServer::parseScripted(const Json& spec)
{
    Scripted s;
    s.method = QByteArray::fromStdString(spec.value("method", std::string()));
    s.path = QByteArray::fromStdString(spec.value("path", std::string()));
    s.pathPrefix = QByteArray::fromStdString(spec.value("path_prefix", std::string()));
    s.times = int(spec.value("times", 1));
    s.spec = spec;
    return s;
}

// Builds the answer in layers: the default route's answer if asked for, then status, body and
// headers from the script on top, then timing and faults. A script can thus change one detail of a
// normal answer.
HttpAnswer TestServer::fromScript(const Json& spec, const HttpRequest& request)
{
    HttpAnswer a;
    if (spec.value("default", false))
        a = m_routes.handle(request);
    // What the relay later says about this request when asked for its status.
    const QByteArray requestId = request.header("X-Quillorbit-Request-ID");
    if (spec.contains("request_status") && spec["request_status"].is_string() && !requestId.isEmpty())
        m_routes.state()["relay"]["requests"][requestId.toStdString()] = spec["request_status"];
    if (spec.contains("status") && spec["status"].is_number_integer())
        a.status = spec["status"].get<int>();
    bool isJson = false;
    bool given = false;
    const QByteArray body = bodyFromSpec(spec, isJson, given);
    if (given) {
        a.body = body;
        // The old content type described the body just replaced.
        a.headers.removeIf([](const auto& h) { return h.first.compare("Content-Type", Qt::CaseInsensitive) == 0; });
        if (isJson)
            a.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    }
    // Applied after the body, so an explicit Content-Type wins over the one set for JSON. Any
    // header of the same name in whatever case is removed first, which avoids sending it twice.
    if (spec.contains("headers") && spec["headers"].is_object()) {
        for (auto it = spec["headers"].begin(); it != spec["headers"].end(); ++it) {
            const QByteArray name = QByteArray::fromStdString(it.key());
            a.headers.removeIf([&](const auto& h) { return h.first.compare(name, Qt::CaseInsensitive) == 0; });
            a.headers.append({name, QByteArray::fromStdString(it.value().get<std::string>())});
        }
    }
    // -1 makes send() announce the real body size.
    a.announcedLength = spec.value("content_length", qint64(-1));
    a.chunked = spec.value("chunked", false);
    a.delayMs = spec.value("delay_ms", 0);
    a.afterHeadersDelayMs = spec.value("after_headers_delay_ms", 0);
    a.midBodyDelayMs = spec.value("mid_body_delay_ms", 0);
    a.drop = QByteArray::fromStdString(spec.value("drop", std::string()));
    if (spec.contains("raw") && spec["raw"].is_string()) {
        a.hasRaw = true;
        a.raw = QByteArray::fromStdString(spec["raw"].get<std::string>());
    }
    return a;
}

void TestServer::logRequest(const HttpRequest& request, const char* answeredBy)
{
    Json headers = Json::array();
    for (const auto& h : request.headers)
        headers.push_back(Json::array({h.first.toStdString(), h.second.toStdString()}));
    Json entry = {
        {"seq", ++m_seq},
        {"time_ms", m_clock.elapsed()},
        {"method", request.method.toStdString()},
        {"target", request.target.toStdString()},
        {"path", request.path.toStdString()},
        {"query", request.query.toStdString()},
        {"headers", headers},
        {"body_size", request.body.size()},
        {"answered_by", answeredBy},
    };
    // m_log and m_bodies grow together, and the requests route pairs them by index, so both have
    // to be appended to and cleared as one.
    m_log.push_back(std::move(entry));
    m_bodies.push_back(request.body);
}

HttpAnswer TestServer::control(const HttpRequest& request)
{
    const QByteArray what = request.path.mid(int(qstrlen("/__control/")));
    Json body;
    // The body is parsed before the route is looked at, so invalid JSON gives 400 on every control
    // route. With no body, the value stays null.
    if (!request.body.isEmpty()) {
        auto parsed = json::tryParse(request.body);
        if (!parsed)
            return HttpAnswer::json(400, {{"error", "control body is not JSON"}});
        body = *parsed;
    }
    if (what == "script" && request.method == "POST") {
        // Accepts a list, a single answer object, or either of them under "answers".
        Json answers = body.is_object() && body.contains("answers") ? body["answers"] : body;
        if (answers.is_object())
            answers = Json::array({answers});
        if (!answers.is_array())
            return HttpAnswer::json(400, {{"error", "answers must be a list"}});
        for (const Json& spec : answers) {
            if (!spec.is_object())
                return HttpAnswer::json(400, {{"error", "each answer must be an object"}});
            m_script.push_back(parseScripted(spec));
        }
        return HttpAnswer::json(200, {{"queued", m_script.size()}});
    }
    if (what == "script" && request.method == "DELETE") {
        m_script.clear();
        return HttpAnswer::json(200, {{"queued", 0}});
    }
    if (what == "pending") {
        int count = 0;
        // An unlimited entry counts as one: entries with times 1, 3 and 0 give 5. It therefore
        // keeps the total above zero until the script is cleared.
        for (const Scripted& s : m_script)
            count += s.times == 0 ? 1 : s.times;
        return HttpAnswer::json(200, {{"pending", count}});
    }
    if (what == "requests") {
        // Numbers start at 1 and a missing parameter reads as 0, so leaving it out returns
        // everything. Passing the last_seq of one reply as the next since returns only newer
        // requests.
        const qint64 since = request.queryItem("since").toLongLong();
        const bool bodies = request.queryItem("bodies") != "0";
        Json out = Json::array();
        for (size_t i = 0; i < m_log.size(); ++i) {
            const Json& entry = m_log[i];
            if (entry["seq"].get<qint64>() <= since)
                continue;
            Json copy = entry;
            if (bodies)
                copy["body_base64"] = m_bodies[i].toBase64().toStdString();
            out.push_back(std::move(copy));
        }
        return HttpAnswer::json(200, {{"requests", out}, {"last_seq", m_seq}});
    }
    if (what == "realtime") {
        // POST replaces the script for later handshakes; both methods return the sessions so far.
        if (request.method == "POST") {
            if (!body.is_object())
                return HttpAnswer::json(400, {{"error", "realtime script must be an object"}});
            m_realtimeSpec = body;
        }
        Json sessions = Json::array();
        for (const auto& entry : m_realtimeLog)
            sessions.push_back(*entry);
        return HttpAnswer::json(200, {{"sessions", sessions}});
    }
    // m_seq and the clock keep running, so sequence numbers stay unique across resets. With
    // keep_state the routes keep their data, while scripts and logs are cleared all the same.
    if (what == "reset" && request.method == "POST") {
        m_script.clear();
        m_log = Json::array();
        m_bodies.clear();
        m_realtimeLog.clear();
        m_realtimeSpec = Json::object();
        if (!(body.is_object() && body.value("keep_state", false)))
            m_routes.reset();
        return HttpAnswer::json(200, Json::object());
    }
    if (what == "state") {
        if (request.method == "POST") {
            if (!body.is_object())
                return HttpAnswer::json(400, {{"error", "state patch must be an object"}});
            // A JSON merge patch: objects merge key by key, null removes a key and any other
            // value, lists included, replaces the old one whole.
            m_routes.state().merge_patch(body);
        }
        return HttpAnswer::json(200, m_routes.state());
    }
    return HttpAnswer::json(404, {{"error", "unknown control route"}});
}

} // namespace qo::testserver
