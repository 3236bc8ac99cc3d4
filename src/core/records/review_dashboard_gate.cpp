#include "core/records/review_dashboard_gate_p.h"

#include "platform/socket_owner.h"
#include "utils/json.h"
#include "utils/logging.h"

#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <unistd.h>

#include <deque>
#include <functional>
#include <optional>

namespace qo::records::review {

bool same_secret(const QByteArray& given, const QByteArray& expected)
{
    if (given.size() != expected.size())
        return false;
    unsigned char difference = 0;
    for (qsizetype i = 0; i < given.size(); ++i)
        difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
    return difference == 0;
}

namespace {

// Limits every connection meets before the request reader keeps anything:
// the request line and headers, a body (the page's largest is a comment),
// connections served at once (the rest wait in the system's backlog, a few
// of them accepted already, so the tray keeps its descriptors), the time one request may take to arrive
// whole (counted from its first byte, or from the connection's start for
// the first one, so a byte now and then does not stretch it), and the time
// a connection may sit without traffic between requests.
constexpr qsizetype HEAD_LIMIT = 16 * 1024;
constexpr qint64 BODY_LIMIT = 64 * 1024;
constexpr int CONNECTION_LIMIT = 16;
constexpr int WAITING_LIMIT = 8;
constexpr int REQUEST_DEADLINE_MS = 5000;
constexpr int IDLE_MS = 10000;
constexpr qint64 READ_BUFFER = 256 * 1024;

// The request line and headers of one request, as far as the gate needs them.
struct RequestHead {
    QByteArray method;
    QByteArray path;
    QList<QPair<QByteArray, QByteArray>> queryItems;
    QByteArray host;
    QByteArray token;
    std::optional<qint64> length;
    bool chunked = false;
    bool valid = false;
};

RequestHead parseHead(const QByteArray& head)
{
    RequestHead out;
    const QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> start = lines.value(0).trimmed().split(' ');
    if (start.size() != 3)
        return out;
    out.method = start[0];
    const QByteArray target = start[1];
    const qsizetype mark = target.indexOf('?');
    out.path = QByteArray::fromPercentEncoding(mark < 0 ? target : target.left(mark));
    const QUrlQuery query(QString::fromLatin1(mark < 0 ? QByteArray() : target.mid(mark + 1)));
    out.token = query.queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded).toUtf8();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "host") {
            out.host = value.toLower();
        } else if (name == "x-quillorbit-token") {
            out.token = value;
        } else if (name == "transfer-encoding") {
            out.chunked = true;
        } else if (name == "content-length") {
            bool ok = false;
            const qint64 length = value.toLongLong(&ok);
            if (!ok || length < 0 || (out.length && *out.length != length))
                return out;
            out.length = length;
        }
    }
    out.valid = true;
    return out;
}

QByteArray refusal(int status, const char* reason, const char* error)
{
    const QByteArray body = QByteArray::fromStdString(Json{{"error", error}}.dump());
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason +
           "\r\nContent-Type: application/json; charset=utf-8\r\nCache-Control: no-store\r\nServer: " + SERVER_NAME +
           "\r\nConnection: close\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// Watches one connection ahead of the request reader: each request's head is
// checked (size, Host, token, body length) as soon as it is complete, before
// any body is taken, and the connection is handed to the reader only after
// its first request passed. A refused connection gets its answer and ends.
class ConnectionGate final : public QObject {
public:
    ConnectionGate(QTcpSocket* socket, GatedListener* listener, QByteArray token, quint16 port,
                   std::function<void()> ended)
        : QObject(socket), m_socket(socket), m_listener(listener), m_token(std::move(token)), m_port(port),
          m_ended(std::move(ended))
    {
        socket->setReadBufferSize(READ_BUFFER);
        m_idle.setSingleShot(true);
        m_idle.setInterval(IDLE_MS);
        connect(&m_idle, &QTimer::timeout, this, [this] { m_socket->abort(); });
        m_deadline.setSingleShot(true);
        m_deadline.setInterval(REQUEST_DEADLINE_MS);
        connect(&m_deadline, &QTimer::timeout, this, [this] { m_socket->abort(); });
        connect(socket, &QIODevice::readyRead, this, [this] { onData(); });
        connect(socket, &QIODevice::bytesWritten, this, [this] { m_idle.start(); });
        connect(socket, &QAbstractSocket::disconnected, this, [this] { end(); });
        m_idle.start();
        m_deadline.start();
    }
    ~ConnectionGate() override
    {
        // A listener being destroyed takes its connections with it.
        if (!m_done && m_listener && m_ended)
            m_ended();
    }

private:
    void end()
    {
        if (m_done)
            return;
        m_done = true;
        m_idle.stop();
        m_deadline.stop();
        m_socket->deleteLater();
        if (m_listener && m_ended)
            m_ended();
    }

    void onData()
    {
        m_idle.start();
        // Before the hand-over nothing takes bytes out of the buffer; after
        // it, the reader's own handler (which runs after this one) takes all.
        const qint64 available = m_socket->bytesAvailable();
        const QByteArray fresh = m_socket->peek(available).mid(m_seenAhead);
        m_seenAhead = m_handedOver ? 0 : available;
        qsizetype at = 0;
        while (at < fresh.size()) {
            if (m_bodyLeft > 0) {
                const qint64 taken = std::min<qint64>(m_bodyLeft, fresh.size() - at);
                m_bodyLeft -= taken;
                at += taken;
                if (m_bodyLeft == 0)
                    requestArrived();
                continue;
            }
            if (!m_inRequest) {
                // The next request's first byte: its time starts now.
                m_inRequest = true;
                m_deadline.start();
            }
            const qsizetype before = m_head.size();
            m_head += fresh.mid(at);
            // Blank lines between requests are no head.
            while (m_head.startsWith("\r\n"))
                m_head.remove(0, 2);
            const qsizetype end = m_head.indexOf("\r\n\r\n");
            if (end < 0) {
                if (m_head.size() > HEAD_LIMIT)
                    return refuse(431, "Request Header Fields Too Large", "request too large");
                return;
            }
            if (end + 4 > HEAD_LIMIT)
                return refuse(431, "Request Header Fields Too Large", "request too large");
            const qsizetype consumed = std::max<qsizetype>(0, end + 4 - before);
            at += std::min<qsizetype>(consumed, fresh.size() - at);
            const RequestHead head = parseHead(m_head.left(end));
            m_head.clear();
            if (!checkHead(head))
                return;
            m_bodyLeft = head.length.value_or(0);
            if (m_bodyLeft == 0)
                requestArrived();
            if (!m_handedOver)
                handOver();
        }
    }

    // The whole request is in: what follows is the reader's answer, which
    // the idle limit watches.
    void requestArrived()
    {
        m_inRequest = false;
        m_deadline.stop();
    }

    bool checkHead(const RequestHead& head)
    {
        const QByteArray suffix = ':' + QByteArray::number(m_port);
        if (!head.valid) {
            refuse(400, "Bad Request", "bad request");
            return false;
        }
        // A foreign host name (DNS rebinding) or a missing token ends here,
        // before a single byte of body is kept.
        if (head.host != "127.0.0.1" + suffix && head.host != "localhost" + suffix) {
            refuse(403, "Forbidden", "forbidden");
            return false;
        }
        // The page itself, and the trade of a one-time code (checked there).
        const bool open = (head.method == "GET" && head.path == "/") ||
                          (head.method == "POST" && head.path == SESSION_PATH);
        if (!open && !same_secret(head.token, m_token)) {
            refuse(403, "Forbidden", "forbidden");
            return false;
        }
        if (head.chunked) {
            refuse(411, "Length Required", "length required");
            return false;
        }
        if (head.length.value_or(0) > BODY_LIMIT) {
            refuse(413, "Payload Too Large", "request too large");
            return false;
        }
        return true;
    }

    void handOver()
    {
        m_handedOver = true;
        if (m_listener)
            m_listener->handOver(m_socket);
        // The reader starts from what is already buffered.
        QMetaObject::invokeMethod(m_socket, [socket = m_socket] {
            if (socket->bytesAvailable() > 0)
                Q_EMIT socket->readyRead();
        }, Qt::QueuedConnection);
    }

    void refuse(int status, const char* reason, const char* error)
    {
        m_idle.stop();
        m_deadline.stop();
        if (m_handedOver) {
            // The reader holds the connection: it just ends.
            m_socket->abort();
            return;
        }
        m_socket->setReadBufferSize(1); // takes in no more of what follows
        m_socket->write(refusal(status, reason, error));
        m_socket->disconnectFromHost();
        // A peer that never reads its answer does not keep the connection.
        m_idle.start();
        disconnect(m_socket, &QIODevice::readyRead, this, nullptr);
    }

    QTcpSocket* m_socket;
    QPointer<GatedListener> m_listener;
    QByteArray m_token;
    quint16 m_port;
    std::function<void()> m_ended;
    QTimer m_idle;
    QTimer m_deadline;
    bool m_inRequest = true; // the first request is awaited from the start
    QByteArray m_head;
    qint64 m_bodyLeft = 0;
    qint64 m_seenAhead = 0;
    bool m_handedOver = false;
    bool m_done = false;
};

} // namespace

void GatedListener::incomingConnection(qintptr descriptor)
{
    // Every local account can reach a loopback port: only this user's own
    // programs (the browser above all) are served, and nobody else holds a
    // connection slot, or a place in line, even for a moment.
    if (!platform::tcp_peer_is_this_user(int(descriptor))) {
        ::close(int(descriptor));
        if (!m_toldForeign) {
            m_toldForeign = true;
            QO_LOG_WARNING(QStringLiteral("Review dashboard refused a connection from another user's program"));
        }
        return;
    }
    // Pausing stops the next round of accepts, but a round under way takes
    // in everything the system holds: those wait here, a bounded few, for a
    // slot (the browser's request must not be dropped for being late).
    if (m_open >= CONNECTION_LIMIT) {
        if (m_waiting.size() < size_t(WAITING_LIMIT))
            m_waiting.push_back(descriptor);
        else
            ::close(int(descriptor));
        return;
    }
    serve(descriptor);
}

void GatedListener::slotFreed()
{
    while (m_open < CONNECTION_LIMIT && !m_waiting.empty()) {
        const qintptr next = m_waiting.front();
        m_waiting.pop_front();
        serve(next);
    }
    if (m_open < CONNECTION_LIMIT)
        resumeAccepting();
}

void GatedListener::serve(qintptr descriptor)
{
    auto* socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        ::close(int(descriptor));
        return;
    }
    if (++m_open >= CONNECTION_LIMIT)
        pauseAccepting();
    new ConnectionGate(socket, this, m_token, serverPort(), [this] {
        --m_open;
        slotFreed();
    });
}

} // namespace qo::records::review
