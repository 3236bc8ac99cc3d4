// qo_test_proxy: a small HTTP forward proxy on loopback, standing in for a
// hospital's proxy.
//
//   qo_test_proxy [--port N] [--exit-on-stdin-eof]
//                 [--refuse | --drop | --require-basic USER:PASSWORD]
//
// Prints its URL ("http://127.0.0.1:<port>") as the first line on standard
// output once it listens, then one JSON line per request it read:
//   {"line": "<request line>", "proxy_authorization": "<header or empty>",
//    "answer": "tunnel" | "forward" | "refused" | "dropped" | "auth_required"
//              | "bad_gateway"}
// `CONNECT host:port` opens a tunnel (answer 200, then bytes both ways); an
// absolute-form request ("POST http://host:port/path") is passed on in
// origin form without the proxy's own headers, and so is every further
// request on that connection.
//   --refuse         answers 403 to every request (the tunnel is refused)
//   --drop           closes the connection after the request head, unanswered
//   --require-basic  answers 407 (Basic) unless the request carries these
//                    credentials
// With --exit-on-stdin-eof it ends when its standard input closes.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

#include <cstdio>
#include <unistd.h>

namespace {

constexpr qsizetype kMaxHeadBytes = 64 * 1024;

struct Options {
    bool refuse = false;
    bool drop = false;
    QByteArray basic; // "user:password" when credentials are required
};

void logLine(const QByteArray& line, const QByteArray& authorization, const char* answer)
{
    auto quoted = [](const QByteArray& text) -> QByteArray {
        QByteArray out = "\"";
        for (char c : text) {
            if (c == '"' || c == '\\')
                out += '\\';
            if (uchar(c) >= 0x20)
                out += c;
        }
        return out + '"';
    };
    const QByteArray json = "{\"line\": " + quoted(line) + ", \"proxy_authorization\": " + quoted(authorization) +
                            ", \"answer\": \"" + answer + "\"}\n";
    std::fwrite(json.constData(), 1, size_t(json.size()), stdout);
    std::fflush(stdout);
}

// One client connection: reads request heads, answers or forwards them.
class Connection : public QObject {
public:
    Connection(QTcpSocket* client, const Options& options) : m_client(client), m_options(options)
    {
        client->setParent(this);
        connect(client, &QTcpSocket::readyRead, this, [this] { onClientData(); });
        connect(client, &QTcpSocket::disconnected, this, [this] { finish(); });
    }

private:
    enum class State { Head, Body, Tunnel, Closed };

    void finish()
    {
        if (m_state == State::Closed)
            return;
        m_state = State::Closed;
        if (m_upstream)
            m_upstream->disconnectFromHost();
        m_client->disconnectFromHost();
        deleteLater();
    }

    void answer(const QByteArray& status, const QByteArray& extraHeaders = {})
    {
        m_client->write("HTTP/1.1 " + status + "\r\n" + extraHeaders + "Content-Length: 0\r\nConnection: close\r\n\r\n");
        m_client->flush();
        finish();
    }

    void onClientData()
    {
        m_buffer += m_client->readAll();
        while (m_state == State::Head || m_state == State::Body) {
            if (m_state == State::Body) {
                const qint64 take = std::min<qint64>(m_bodyLeft, m_buffer.size());
                if (take > 0) {
                    m_upstream->write(m_buffer.left(take));
                    m_buffer.remove(0, take);
                    m_bodyLeft -= take;
                }
                if (m_bodyLeft > 0)
                    return;
                m_state = State::Head;
                continue;
            }
            const qsizetype end = m_buffer.indexOf("\r\n\r\n");
            if (end < 0) {
                if (m_buffer.size() > kMaxHeadBytes)
                    answer("400 Bad Request");
                return;
            }
            const QByteArray head = m_buffer.left(end);
            m_buffer.remove(0, end + 4);
            handleHead(head);
        }
        if (m_state == State::Tunnel && !m_buffer.isEmpty() && m_upstream) {
            m_upstream->write(m_buffer);
            m_buffer.clear();
        }
    }

    void handleHead(const QByteArray& head)
    {
        QList<QByteArray> lines = head.split('\n');
        for (QByteArray& l : lines)
            l = l.trimmed();
        const QByteArray requestLine = lines.value(0);
        QByteArray authorization;
        qint64 contentLength = 0;
        QByteArray forwarded;
        for (int i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon <= 0)
                continue;
            const QByteArray name = lines[i].left(colon).trimmed().toLower();
            const QByteArray value = lines[i].mid(colon + 1).trimmed();
            if (name == "proxy-authorization")
                authorization = value;
            else if (name == "content-length")
                contentLength = value.toLongLong();
            if (!name.startsWith("proxy-"))
                forwarded += lines[i] + "\r\n";
        }
        const QList<QByteArray> parts = requestLine.split(' ');
        if (parts.size() != 3) {
            logLine(requestLine, authorization, "refused");
            return answer("400 Bad Request");
        }
        if (m_options.drop) {
            logLine(requestLine, authorization, "dropped");
            return finish();
        }
        if (m_options.refuse) {
            logLine(requestLine, authorization, "refused");
            return answer("403 Forbidden");
        }
        if (!m_options.basic.isEmpty() && authorization != "Basic " + m_options.basic.toBase64()) {
            logLine(requestLine, authorization, "auth_required");
            return answer("407 Proxy Authentication Required", "Proxy-Authenticate: Basic realm=\"qo-test\", charset=\"UTF-8\"\r\n");
        }

        const bool tunnel = parts[0] == "CONNECT";
        QString host;
        int port = 0;
        QByteArray originTarget;
        if (tunnel) {
            const QUrl authority(QStringLiteral("tcp://") + QString::fromLatin1(parts[1]));
            host = authority.host();
            port = authority.port(-1);
        } else {
            const QUrl url(QString::fromLatin1(parts[1]));
            host = url.host();
            port = url.port(80);
            originTarget = url.path(QUrl::FullyEncoded).toLatin1();
            if (originTarget.isEmpty())
                originTarget = "/";
            if (url.hasQuery())
                originTarget += '?' + url.query(QUrl::FullyEncoded).toLatin1();
            if (url.scheme() != u"http")
                host.clear();
        }
        if (host.isEmpty() || port <= 0) {
            logLine(requestLine, authorization, "bad_gateway");
            return answer("502 Bad Gateway");
        }
        logLine(requestLine, authorization, tunnel ? "tunnel" : "forward");

        const QString key = host + u':' + QString::number(port);
        if (!m_upstream || m_upstreamKey != key) {
            if (m_upstream)
                m_upstream->disconnectFromHost();
            m_upstream = new QTcpSocket(this);
            m_upstreamKey = key;
            connect(m_upstream, &QTcpSocket::readyRead, this, [this, u = m_upstream] {
                if (u == m_upstream)
                    m_client->write(u->readAll());
            });
            connect(m_upstream, &QTcpSocket::disconnected, this, [this, u = m_upstream] {
                if (u == m_upstream)
                    finish();
            });
            connect(m_upstream, &QTcpSocket::errorOccurred, this, [this, u = m_upstream] {
                if (u != m_upstream || u->state() == QAbstractSocket::ConnectedState)
                    return;
                if (m_state == State::Tunnel && !m_tunnelOpen)
                    return answer("502 Bad Gateway");
                finish();
            });
            if (tunnel) {
                connect(m_upstream, &QTcpSocket::connected, this, [this] {
                    m_tunnelOpen = true;
                    m_client->write("HTTP/1.1 200 Connection established\r\n\r\n");
                    if (!m_buffer.isEmpty()) {
                        m_upstream->write(m_buffer);
                        m_buffer.clear();
                    }
                });
            }
            m_upstream->connectToHost(host, quint16(port));
        }
        if (tunnel) {
            m_state = State::Tunnel;
            return;
        }
        // QTcpSocket buffers what is written before it is connected.
        m_upstream->write(parts[0] + ' ' + originTarget + ' ' + parts[2] + "\r\n" + forwarded + "\r\n");
        m_bodyLeft = contentLength;
        m_state = State::Body;
    }

    QTcpSocket* m_client;
    const Options& m_options;
    QTcpSocket* m_upstream = nullptr;
    QString m_upstreamKey;
    QByteArray m_buffer;
    State m_state = State::Head;
    qint64 m_bodyLeft = 0;
    bool m_tunnelOpen = false;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({"port", "Port to listen on (0 picks a free one).", "port", "0"});
    parser.addOption({"exit-on-stdin-eof", "Quit when standard input closes."});
    parser.addOption({"refuse", "Answer 403 to every request."});
    parser.addOption({"drop", "Close every connection after the request head."});
    parser.addOption({"require-basic", "Answer 407 unless these Basic credentials come.", "user:password"});
    parser.process(app);

    bool ok = false;
    const uint port = parser.value("port").toUInt(&ok);
    if (!ok || port > 65535) {
        std::fprintf(stderr, "invalid --port\n");
        return 2;
    }
    Options options;
    options.refuse = parser.isSet("refuse");
    options.drop = parser.isSet("drop");
    options.basic = parser.value("require-basic").toUtf8();

    QTcpServer server;
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
        while (QTcpSocket* socket = server.nextPendingConnection())
            new Connection(socket, options);
    });
    if (!server.listen(QHostAddress::LocalHost, quint16(port))) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1:%u\n", port);
        return 1;
    }
    std::printf("http://127.0.0.1:%u\n", unsigned(server.serverPort()));
    std::fflush(stdout);

    std::unique_ptr<QSocketNotifier> stdinWatch;
    if (parser.isSet("exit-on-stdin-eof")) {
        stdinWatch = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
        QObject::connect(stdinWatch.get(), &QSocketNotifier::activated, &app, [&] {
            char buffer[256];
            if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
                app.quit();
        });
    }
    return app.exec();
}
