// qo_test_proxy: a small HTTP forward proxy on loopback, standing in for a
// hospital's proxy.
//
//   qo_test_proxy [--port N] [--exit-on-stdin-eof]
//                 [--refuse | --drop | --require-basic USER:PASSWORD
//                  | --require-ntlm USER:PASSWORD]
//
// Prints its URL ("http://127.0.0.1:<port>") as the first line on standard
// output once it listens, then one JSON line per request it read:
//   {"line": "<request line>", "proxy_authorization": "<header or empty>",
//    "answer": "tunnel" | "forward" | "refused" | "dropped" | "auth_required" | "auth_challenge"
//              | "bad_gateway"}
// `CONNECT host:port` opens a tunnel (answer 200, then bytes both ways); an
// absolute-form request ("POST http://host:port/path") is passed on in
// origin form without the proxy's own headers, and so is every further
// request on that connection.
//   --refuse         answers 403 to every request (the tunnel is refused)
//   --drop           closes the connection after the request head, unanswered
//   --require-basic  answers 407 (Basic) unless the request carries these
//                    credentials
//   --require-ntlm   answers 407 (NTLM) and lets through only a connection
//                    that completes the NTLMv2 handshake for this user and
//                    password (the challenge answer is checked in full)
// With --exit-on-stdin-eof it ends when its standard input closes.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

#include <cstdio>
#include <unistd.h>

namespace {

// Applies while the end of a head is still awaited: a buffer larger than this without a blank line
// is answered with 400.
constexpr qsizetype kMaxHeadBytes = 64 * 1024;

// Filled once in main and shared by every Connection. handleHead tests drop first, then refuse,
// then basic, then ntlmUser, so with several set the earliest one decides.
struct Options {
    bool refuse = false;
    bool drop = false;
    QByteArray basic; // "user:password" when Basic credentials are required
    QString ntlmUser; // set when NTLM is required
    QString ntlmPassword;
};

// ---- NTLM (the proxy's side: challenge, then check the NTLMv2 answer) ----

QByteArray le16(quint16 v)
{
    QByteArray out;
    // Low byte first: 0x0201 becomes the bytes 01 02.
    out.append(char(v & 0xff)).append(char(v >> 8));
    return out;
}
QByteArray le32(quint32 v) { return le16(quint16(v & 0xffff)) + le16(quint16(v >> 16)); }
quint32 readLe(const QByteArray& m, qsizetype at, int bytes)
{
    // Starts at the last byte and shifts left, so 01 02 gives 0x0201. There is no range check
    // here; callers have to make sure that at + bytes lies inside the message.
    quint32 v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | uchar(m.at(at + i));
    return v;
}
QByteArray utf16le(const QString& text)
{
    QByteArray out;
    for (QChar c : text)
        out += le16(c.unicode());
    return out;
}
QString fromUtf16le(const QByteArray& bytes)
{
    QString out;
    // An odd byte at the end is ignored, since the loop needs two bytes per character.
    for (qsizetype i = 0; i + 1 < bytes.size(); i += 2)
        out += QChar(char16_t(readLe(bytes, i, 2)));
    return out;
}
QByteArray hmacMd5(const QByteArray& key, const QByteArray& data)
{
    // Qt takes the message first and the key second, the reverse of this helper's parameters.
    return QMessageAuthenticationCode::hash(data, key, QCryptographicHash::Md5);
}

bool ntlmMessage(const QByteArray& message, quint32 type)
{
    // The signature is eight bytes because the literal's closing NUL counts. With the four-byte
    // type after it, 12 bytes are the least that can be read here.
    return message.size() >= 12 && message.startsWith(QByteArray("NTLMSSP", 8)) && readLe(message, 8, 4) == type;
}

// Builds the type 2 message: a fixed part of 48 bytes (8 signature, 4 type, 8 target field, 4
// flags, 8 challenge, 8 zero bytes, 8 info field), then the target name, then the info list. "QO"
// takes 4 bytes in UTF-16, so the info list starts at offset 52.
QByteArray ntlmChallengeMessage(const QByteArray& challenge)
{
    const QByteArray target = utf16le(QStringLiteral("QO"));
    QByteArray info;
    auto pair = [&](quint16 id, const QByteArray& value) { info += le16(id) + le16(quint16(value.size())) + value; };
    pair(2, utf16le(QStringLiteral("QO")));    // NetBIOS domain
    pair(1, utf16le(QStringLiteral("PROXY"))); // NetBIOS computer
    // A pair with id 0 and no value ends the list.
    pair(0, {});
    const quint32 flags = 0x00000001 | 0x00000004 | 0x00000200 | 0x00008000 | 0x00010000 | 0x00080000 | 0x00800000 |
                          0x20000000 | 0x80000000;
    QByteArray m("NTLMSSP", 8);
    m += le32(2);
    // A field is described by its length, its allocated length and its offset from the start of
    // the message; both lengths are the same here.
    m += le16(quint16(target.size())) + le16(quint16(target.size())) + le32(48);
    m += le32(flags);
    m += challenge;
    m += QByteArray(8, '\0');
    m += le16(quint16(info.size())) + le16(quint16(info.size())) + le32(48 + quint32(target.size()));
    return m + target + info;
}

// Recomputes the NTLMv2 proof from the configured password. The MD4 hash of the UTF-16 password
// keys an HMAC over the upper-cased user name plus domain; that result keys a second HMAC over the
// challenge and the client's own data. The domain is taken from the message, so any domain passes
// as long as the client used the same one in its proof.
bool ntlmAnswerMatches(const QByteArray& message, const QByteArray& challenge, const Options& options)
{
    // The 64 bytes cover the field descriptors read below, the last of which starts at 36 and ends
    // at 44.
    if (!ntlmMessage(message, 3) || message.size() < 64)
        return false;
    auto field = [&](qsizetype at) {
        const quint32 length = readLe(message, at, 2);
        const quint32 offset = readLe(message, at + 4, 4);
        // A field pointing past the end comes back empty; for the NT answer this then fails the
        // size test below.
        return offset + length <= quint32(message.size()) ? message.mid(offset, length) : QByteArray();
    };
    const QByteArray nt = field(20);
    const QString domain = fromUtf16le(field(28));
    const QString user = fromUtf16le(field(36));
    // The first 16 bytes are the proof and the rest is the client data it covers, so an answer of
    // 16 bytes or fewer can't be checked.
    if (user != options.ntlmUser || nt.size() <= 16)
        return false;
    const QByteArray ntHash = QCryptographicHash::hash(utf16le(options.ntlmPassword), QCryptographicHash::Md4);
    const QByteArray key = hmacMd5(ntHash, utf16le(user.toUpper() + domain));
    return hmacMd5(key, challenge + nt.mid(16)) == nt.left(16);
}

void logLine(const QByteArray& line, const QByteArray& authorization, const char* answer)
{
    auto quoted = [](const QByteArray& text) -> QByteArray {
        QByteArray out = "\"";
        for (char c : text) {
            // Keeps each log entry valid JSON on a single line: a"b is written as a\"b, and
            // control characters are dropped. Bytes from 0x80 up pass unchanged.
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
    // Standard output to a pipe is block buffered, so without the flush a reader would not see the
    // line while the proxy keeps running.
    std::fflush(stdout);
}

// One client connection: reads request heads, answers or forwards them.
class Connection : public QObject {
public:
    Connection(QTcpSocket* client, const Options& options) : m_client(client), m_options(options)
    {
        // The client socket becomes a child of this object, as each upstream socket does, so
        // deleting the Connection deletes them too.
        client->setParent(this);
        connect(client, &QTcpSocket::readyRead, this, [this] { onClientData(); });
        connect(client, &QTcpSocket::disconnected, this, [this] { finish(); });
    }

private:
    // A forwarded request goes from Head to Body and back to Head for the next one. CONNECT goes
    // from Head to Tunnel and stays there until the connection ends. Closed is final.
    enum class State { Head, Body, Tunnel, Closed };

    void finish()
    {
        if (m_state == State::Closed)
            return;
        // Set before the sockets are closed, because disconnectFromHost can emit disconnected at
        // once and lead back into finish.
        m_state = State::Closed;
        if (m_upstream)
            m_upstream->disconnectFromHost();
        m_client->disconnectFromHost();
        // Deletion is deferred because finish runs inside signal handlers of the sockets this
        // object owns.
        deleteLater();
    }

    // An answer after which the client goes on over the same connection.
    void answerAndKeep(const QByteArray& status, const QByteArray& extraHeaders)
    {
        m_client->write("HTTP/1.1 " + status + "\r\n" + extraHeaders + "Content-Length: 0\r\n\r\n");
    }

    // Sends a last, empty answer and closes. finish sets Closed, which also ends the loop in
    // onClientData when the call came from there.
    void answer(const QByteArray& status, const QByteArray& extraHeaders = {})
    {
        m_client->write("HTTP/1.1 " + status + "\r\n" + extraHeaders + "Content-Length: 0\r\nConnection: close\r\n\r\n");
        m_client->flush();
        finish();
    }

    // Splits the client's byte stream into heads and bodies. One read can bring half a head or
    // several requests in a row, so the loop goes on until the buffer holds nothing complete or
    // the state leaves Head and Body.
    void onClientData()
    {
        m_buffer += m_client->readAll();
        while (m_state == State::Head || m_state == State::Body) {
            if (m_state == State::Body) {
                // Takes no more than the current body: with 10 bytes left and 25 buffered, 10 go
                // upstream and the other 15 are read as the next head.
                const qint64 take = std::min<qint64>(m_bodyLeft, m_buffer.size());
                if (take > 0) {
                    m_upstream->write(m_buffer.left(take));
                    m_buffer.remove(0, take);
                    m_bodyLeft -= take;
                }
                // The rest of the body comes with a later readyRead. A request without a body has
                // 0 left and goes straight back to Head.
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
            // The head and its blank line are removed before handling, so that what stays in the
            // buffer is body, tunnel data or the next request.
            m_buffer.remove(0, end + 4);
            handleHead(head);
        }
        // Also passes on tunnel bytes that arrived in the same read as the CONNECT head.
        if (m_state == State::Tunnel && !m_buffer.isEmpty() && m_upstream) {
            m_upstream->write(m_buffer);
            m_buffer.clear();
        }
    }

    // Checks one request head, logs it with exactly one line and then answers it, opens a tunnel
    // or forwards it. The log line is written before any answer, which TestProxyProcess::requests
    // relies on.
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
            // Lines without a header name are neither evaluated nor forwarded.
            if (colon <= 0)
                continue;
            const QByteArray name = lines[i].left(colon).trimmed().toLower();
            const QByteArray value = lines[i].mid(colon + 1).trimmed();
            if (name == "proxy-authorization")
                authorization = value;
            else if (name == "content-length")
                contentLength = value.toLongLong();
            // Drops Proxy-Authorization and other headers meant for this hop, so the target server
            // doesn't see the proxy credentials.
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
        // Compares the whole header value and does so for each request, whereas NTLM is settled
        // once per connection.
        if (!m_options.basic.isEmpty() && authorization != "Basic " + m_options.basic.toBase64()) {
            logLine(requestLine, authorization, "auth_required");
            return answer("407 Proxy Authentication Required", "Proxy-Authenticate: Basic realm=\"qo-test\", charset=\"UTF-8\"\r\n");
        }
        // The handshake takes two requests on one connection: a type 1 message is answered with a
        // challenge, and the type 3 message after it has to match that challenge. Anything else
        // gets a plain NTLM offer and the connection is closed.
        if (!m_options.ntlmUser.isEmpty() && !m_ntlmDone) {
            const QByteArray message =
                authorization.startsWith("NTLM ") ? QByteArray::fromBase64(authorization.mid(5)) : QByteArray();
            if (ntlmMessage(message, 1)) {
                // Eight bytes, filled as two 32-bit random numbers. Another type 1 message
                // replaces the challenge.
                m_ntlmChallenge.resize(8);
                QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(m_ntlmChallenge.data()), 2);
                logLine(requestLine, authorization, "auth_challenge");
                // The connection stays open because the challenge is stored in this object and a
                // new connection would not know it.
                answerAndKeep("407 Proxy Authentication Required",
                              "Proxy-Authenticate: NTLM " + ntlmChallengeMessage(m_ntlmChallenge).toBase64() + "\r\n");
                return;
            }
            if (m_ntlmChallenge.isEmpty() || !ntlmAnswerMatches(message, m_ntlmChallenge, m_options)) {
                logLine(requestLine, authorization, "auth_required");
                return answer("407 Proxy Authentication Required", "Proxy-Authenticate: NTLM\r\n");
            }
            m_ntlmDone = true; // NTLM authenticates the connection
        }

        const bool tunnel = parts[0] == "CONNECT";
        QString host;
        int port = 0;
        QByteArray originTarget;
        if (tunnel) {
            // The scheme is added so that QUrl can split "host:443". Without a port the result is
            // -1, which ends in the 502 below.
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
            // Absolute-form requests are forwarded for plain http alone; clearing the host sends
            // other schemes to the 502 below.
            if (url.scheme() != u"http")
                host.clear();
        }
        if (host.isEmpty() || port <= 0) {
            logLine(requestLine, authorization, "bad_gateway");
            return answer("502 Bad Gateway");
        }
        // Written before the upstream connection is tried, so "tunnel" or "forward" says that the
        // request was accepted, not that the target was reached.
        logLine(requestLine, authorization, tunnel ? "tunnel" : "forward");

        const QString key = host + u':' + QString::number(port);
        // Requests to the same host and port share one upstream socket; another target replaces
        // it.
        if (!m_upstream || m_upstreamKey != key) {
            if (m_upstream)
                m_upstream->disconnectFromHost();
            m_upstream = new QTcpSocket(this);
            m_upstreamKey = key;
            // Each handler remembers the socket it was made for. A replaced socket can still emit
            // signals, and the comparison keeps its late data or its closing from touching the
            // client.
            connect(m_upstream, &QTcpSocket::readyRead, this, [this, u = m_upstream] {
                if (u == m_upstream)
                    m_client->write(u->readAll());
            });
            connect(m_upstream, &QTcpSocket::disconnected, this, [this, u = m_upstream] {
                if (u == m_upstream)
                    finish();
            });
            connect(m_upstream, &QTcpSocket::errorOccurred, this, [this, u = m_upstream] {
                // After an error on a socket that is still connected, the closing is left to the
                // disconnected handler.
                if (u != m_upstream || u->state() == QAbstractSocket::ConnectedState)
                    return;
                // Before the tunnel is open the client still waits for a status line, so it can
                // get a 502. Afterwards such a line would land inside the tunnelled data, so the
                // connection is just closed.
                if (m_state == State::Tunnel && !m_tunnelOpen)
                    return answer("502 Bad Gateway");
                finish();
            });
            if (tunnel) {
                // The 200 waits for the real upstream connection, so a client isn't told of a
                // tunnel that never opened.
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
        // Set after the head is written, so the loop in onClientData sends the body behind it.
        m_bodyLeft = contentLength;
        m_state = State::Body;
    }

    QTcpSocket* m_client;
    // Refers to the object in main, which has to outlive each connection.
    const Options& m_options;
    QTcpSocket* m_upstream = nullptr;
    QString m_upstreamKey;
    // Client bytes not yet used: a partial head, body data or requests sent ahead.
    QByteArray m_buffer;
    State m_state = State::Head;
    qint64 m_bodyLeft = 0;
    bool m_tunnelOpen = false;
    QByteArray m_ntlmChallenge;
    bool m_ntlmDone = false;
};

} // namespace

// Returns 2 for a bad port and 1 when listening fails; otherwise it prints the address and runs
// the event loop until the application quits.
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
    parser.addOption({"require-ntlm", "Let through only connections that pass NTLM for this user.", "user:password"});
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
    if (parser.isSet("require-ntlm")) {
        options.ntlmUser = parser.value("require-ntlm").section(u':', 0, 0);
        // Splits at the first colon, so the password may contain more of them: "user:a:b" gives
        // the user "user" and the password "a:b".
        options.ntlmPassword = parser.value("require-ntlm").section(u':', 1);
    }

    QTcpServer server;
    // One signal can stand for several waiting connections, hence the loop. Each Connection
    // deletes itself in finish.
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
        while (QTcpSocket* socket = server.nextPendingConnection())
            new Connection(socket, options);
    });
    if (!server.listen(QHostAddress::LocalHost, quint16(port))) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1:%u\n", port);
        return 1;
    }
    // Asks the server for its port because with --port 0 the system chose it. The parent process
    // waits for this line, so it is flushed at once.
    std::printf("http://127.0.0.1:%u\n", unsigned(server.serverPort()));
    std::fflush(stdout);

    // Declared outside the block so that the notifier lives as long as the event loop.
    std::unique_ptr<QSocketNotifier> stdinWatch;
    if (parser.isSet("exit-on-stdin-eof")) {
        stdinWatch = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
        QObject::connect(stdinWatch.get(), &QSocketNotifier::activated, &app, [&] {
            char buffer[256];
            // Input is read and thrown away; end of file or a read error quits. As the pipe also
            // closes when the parent dies, the proxy doesn't outlive it.
            if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
                app.quit();
        });
    }
    return app.exec();
}
