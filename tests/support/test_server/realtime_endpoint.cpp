/*
 * Plays the server side of one WebSocket connection from a JSON script, writing frames straight to
 * the socket and noting what arrives in a shared log. Scripted greetings go out from the
 * constructor or from timers. Incoming bytes collect in a buffer until a frame is complete, and
 * text or binary payloads are then logged and may trigger a scripted reply. A single closed flag
 * ends the conversation: once it is set, frames and pending timed steps are dropped.
 */
#include "realtime_endpoint.h"

#include <QCryptographicHash>
#include <QPointer>
#include <QTimer>
#include <QtEndian>

namespace qo::testserver {

RealtimeEndpoint::RealtimeEndpoint(QTcpSocket* socket, const HttpRequest&, const Json& spec, std::shared_ptr<Json> log,
                                   const QElapsedTimer* clock, QObject* parent)
    : QObject(parent), m_socket(socket), m_spec(spec), m_log(std::move(log)), m_clock(clock)
{
    // These frames are written during construction, so the 101 answer must already be on the
    // socket or the client would read them ahead of it. A string entry is sent verbatim, which
    // lets a script send malformed JSON; other values are serialised.
    for (const Json& frame : m_spec.value("before_ready", Json::array()))
        sendText(QByteArray::fromStdString(frame.is_string() ? frame.get<std::string>() : frame.dump()));
    const std::string ready = m_spec.value("ready", std::string("auto"));
    // With "never", the after_ready frames and the oversized message are skipped too, since they
    // belong to the same step.
    if (ready != "never") {
        after(m_spec.value("ready_delay_ms", 0), [this, ready] {
            sendText(R"({"type":"ready"})");
            if (ready == "twice")
                sendText(R"({"type":"ready"})");
            for (const Json& frame : m_spec.value("after_ready", Json::array()))
                sendText(QByteArray::fromStdString(frame.is_string() ? frame.get<std::string>() : frame.dump()));
            if (m_spec.contains("oversized_chars")) {
                const qint64 n = m_spec["oversized_chars"].get<qint64>();
                // Pads the message to exactly n bytes: the opening takes 26 and the closing quote
                // and brace 2, so n = 100 gives 72 filler letters. Below 28 there is no filler and
                // the frame stays at 28 bytes.
                QByteArray text = R"({"type":"partial","text":")";
                text += QByteArray(qMax<qint64>(0, n - text.size() - 2), 'a');
                text += "\"}";
                sendText(text);
            }
        });
    }
    if (m_spec.contains("close_after_ms"))
        after(m_spec["close_after_ms"].get<int>(), [this] { closeNow(); });
}

bool RealtimeEndpoint::isUpgrade(const HttpRequest& request)
{
    return request.method == "GET" && request.path == "/v1/speech/realtime" &&
           request.header("Upgrade").toLower() == "websocket";
}

QByteArray RealtimeEndpoint::handshakeAnswer(const HttpRequest& request)
{
    // The key is hashed as the text the client sent, without decoding it, and the raw digest is
    // what gets base64-encoded. Clients check this value and refuse the connection on a mismatch.
    const QByteArray accept = QCryptographicHash::hash(QByteArray(request.header("Sec-WebSocket-Key") +
                                                           "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"),
                                                       QCryptographicHash::Sha1)
                                  .toBase64();
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " + accept + "\r\n\r\n";
}

void RealtimeEndpoint::after(int ms, std::function<void()> step)
{
    QPointer<RealtimeEndpoint> self(this);
    // Even a delay of 0 runs from the event loop, not inside the caller. The closed flag is tested
    // when the timer fires, so a step scheduled before a close does nothing after it.
    QTimer::singleShot(qMax(0, ms), this, [self, step] {
        if (self && !self->m_closed)
            step();
    });
}

void RealtimeEndpoint::closeNow()
{
    if (m_closed)
        return;
    m_closed = true;
    (*m_log)["closed_by_server"] = true;
    // Data already written is still flushed before the socket disconnects, so a frame sent just
    // before closing gets out.
    m_socket->disconnectFromHost();
}

void RealtimeEndpoint::sendFrame(int opcode, const QByteArray& payload)
{
    if (m_closed || m_socket->state() != QAbstractSocket::ConnectedState)
        return;
    QByteArray head;
    head.append(char(0x80 | opcode));
    const qint64 n = payload.size();
    // Picks the shortest length form: 125 fits in the second byte, 200 becomes 126 followed by 00
    // C8, and 65536 needs 127 and eight bytes. The mask bit stays clear, as server frames are
    // unmasked.
    if (n < 126) {
        head.append(char(n));
    } else if (n < 65536) {
        head.append(char(126));
        char b[2];
        qToBigEndian(quint16(n), b);
        head.append(b, 2);
    } else {
        head.append(char(127));
        char b[8];
        qToBigEndian(quint64(n), b);
        head.append(b, 8);
    }
    m_socket->write(head + payload);
}

void RealtimeEndpoint::sendText(const QByteArray& text)
{
    sendFrame(1, text);
}

void RealtimeEndpoint::onBytes(const QByteArray& bytes)
{
    m_buffer += bytes;
    // One read may hold several frames or only part of one. An incomplete frame stays in the
    // buffer untouched and is parsed again from its start on the next call.
    for (;;) {
        if (m_buffer.size() < 2)
            return;
        const auto* b = reinterpret_cast<const uchar*>(m_buffer.constData());
        const int opcode = b[0] & 0x0f;
        const bool masked = b[1] & 0x80;
        qint64 length = b[1] & 0x7f;
        qsizetype at = 2;
        if (length == 126) {
            if (m_buffer.size() < 4)
                return;
            length = qFromBigEndian<quint16>(b + 2);
            at = 4;
        } else if (length == 127) {
            if (m_buffer.size() < 10)
                return;
            length = qint64(qFromBigEndian<quint64>(b + 2));
            at = 10;
        }
        const qsizetype maskAt = at;
        if (masked)
            at += 4;
        if (m_buffer.size() < at + length)
            return;
        QByteArray payload = m_buffer.mid(at, length);
        if (masked) {
            for (qsizetype i = 0; i < payload.size(); ++i)
                payload[i] = char(payload[i] ^ m_buffer[maskAt + (i % 4)]);
        }
        // The payload was copied and unmasked first, because this invalidates the header pointer
        // and shifts the mask bytes away.
        m_buffer.remove(0, at + length);
        if (opcode == 1 || opcode == 2) {
            onText(payload);
        } else if (opcode == 8) {
            (*m_log)["client_closed"] = true;
            // Echoes the two-byte status code, if there is one. It must precede closeNow(), after
            // which sendFrame() sends nothing.
            sendFrame(8, payload.left(2));
            closeNow();
            return;
        } else if (opcode == 9) {
            sendFrame(10, payload);
        }
    }
}

void RealtimeEndpoint::onText(const QByteArray& text)
{
    Json entry{{"time_ms", m_clock->elapsed()}};
    const std::optional<Json> parsed = json::tryParse(text);
    if (!parsed || !parsed->is_object()) {
        entry["raw"] = text.toStdString();
        (*m_log)["messages"].push_back(entry);
        return;
    }
    Json message = *parsed;
    const std::string type = message.value("type", std::string());
    if (type == "audio" && message.contains("audio") && message["audio"].is_string()) {
        const QByteArray pcm = QByteArray::fromBase64(QByteArray::fromStdString(message["audio"].get<std::string>()));
        message["audio_size"] = pcm.size();
        // An empty payload also counts as silent, since 0 equals 0.
        message["silent"] = pcm.count('\0') == pcm.size();
        if (!m_spec.value("keep_audio", false))
            message.erase("audio");
    }
    entry["message"] = message;
    (*m_log)["messages"].push_back(entry);

    if (type == "audio") {
        ++m_audio;
        const int partialEvery = m_spec.value("partial_every", 0);
        const int finalEvery = m_spec.value("final_every", 0);
        // The zero test turns the replies off and also guards the modulo. With partial_every 2 and
        // final_every 3, the sixth audio message yields a partial numbered 6, then a final
        // numbered 2.
        if (partialEvery > 0 && m_audio % partialEvery == 0)
            sendText(Json{{"type", "partial"}, {"text", "부분 " + std::to_string(m_audio)}}.dump().c_str());
        if (finalEvery > 0 && m_audio % finalEvery == 0)
            sendText(Json{{"type", "final"}, {"text", "문장 " + std::to_string(++m_finals)}}.dump().c_str());
    } else if (type == "finish") {
        // Any value other than the three handled here leaves the finish unanswered.
        const std::string onFinish = m_spec.value("on_finish", std::string("done"));
        if (onFinish == "done")
            after(m_spec.value("done_delay_ms", 0), [this] { sendText(R"({"type":"done"})"); });
        else if (onFinish == "close")
            closeNow();
        else if (onFinish == "error")
            sendText(Json{{"type", "error"}, {"code", m_spec.value("error_code", std::string("provider_busy"))}}.dump().c_str());
    }
}

} // namespace qo::testserver
