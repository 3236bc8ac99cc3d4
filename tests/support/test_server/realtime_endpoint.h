#pragma once
// The scripted realtime speech endpoint (/v1/speech/realtime): a minimal
// WebSocket server side over the test server's connection. It records the
// handshake and every message with its arrival time and answers as the
// current script says (see test_server_process.h).

#include "http_message.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTcpSocket>

#include <functional>
#include <memory>

namespace qo::testserver {

class RealtimeEndpoint : public QObject {
public:
    // `log` is this connection's entry in the server's realtime log; it is
    // written as messages arrive.
    RealtimeEndpoint(QTcpSocket* socket, const HttpRequest& request, const Json& spec, std::shared_ptr<Json> log,
                     const QElapsedTimer* clock, QObject* parent);

    // Raw bytes after the handshake.
    void onBytes(const QByteArray& bytes);

    static bool isUpgrade(const HttpRequest& request);
    // The 101 answer for the handshake.
    static QByteArray handshakeAnswer(const HttpRequest& request);

private:
    void sendText(const QByteArray& text);
    void sendFrame(int opcode, const QByteArray& payload);
    void onText(const QByteArray& text);
    void closeNow();
    void after(int ms, std::function<void()> step);

    QTcpSocket* m_socket;
    Json m_spec;
    std::shared_ptr<Json> m_log;
    const QElapsedTimer* m_clock;
    QByteArray m_buffer;
    int m_audio = 0;
    int m_finals = 0;
    bool m_closed = false;
};

} // namespace qo::testserver
