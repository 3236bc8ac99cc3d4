#pragma once
// One HTTP/1.1 request over its own loopback connection, written byte for
// byte (so a test can leave out or forge the Host header) and read to the
// end of its body.

#include "utils/json.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QTcpSocket>

namespace qo::test {

struct Reply {
    int status = 0;
    QMap<QByteArray, QByteArray> headers; // lower-case names
    QByteArray body;
    Json json() const { return json::tryParse(body).value_or(Json()); }
    QString error() const { return json::stringValue(json(), "error"); }
};

// A deadline, not a guess of how long an answer takes: a server beside a
// whole test suite can be slow, and a refused connection still fails at once.
constexpr int kReplyDeadlineMs = 60000;

// One request on its own connection, read to the end of its body.
// `waitMs` bounds the connect and each wait for more of the answer; a
// request that got no whole answer has status 0.
inline Reply send(quint16 port, const QByteArray& method, const QByteArray& target, const QList<QByteArray>& headers = {},
           const QByteArray& body = {}, bool withHost = true, int waitMs = kReplyDeadlineMs)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!socket.waitForConnected(waitMs))
        return {};
    QByteArray request = method + ' ' + target + " HTTP/1.1\r\n";
    bool hostGiven = false;
    for (const QByteArray& header : headers) {
        request += header + "\r\n";
        hostGiven = hostGiven || header.toLower().startsWith("host:");
    }
    if (withHost && !hostGiven)
        request += "Host: 127.0.0.1:" + QByteArray::number(port) + "\r\n";
    if (method == "POST")
        request += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    request += "Connection: close\r\n\r\n" + body;
    socket.write(request);
    QByteArray data;
    Reply reply;
    while (socket.state() == QAbstractSocket::ConnectedState || socket.bytesAvailable()) {
        if (!socket.bytesAvailable() && !socket.waitForReadyRead(waitMs))
            break;
        data += socket.readAll();
        const qsizetype end = data.indexOf("\r\n\r\n");
        if (end < 0)
            continue;
        const QList<QByteArray> lines = data.left(end).split('\n');
        reply.status = lines.first().split(' ').value(1).toInt();
        reply.headers.clear();
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon > 0)
                reply.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
        }
        const qint64 length = reply.headers.value("content-length", "-1").toLongLong();
        if (length >= 0 && data.size() - end - 4 >= length) {
            reply.body = data.mid(end + 4, length);
            return reply;
        }
    }
    return reply;
}

} // namespace qo::test
