#pragma once
// The HTTP session's reader of one HTTP/1.x response as it arrives: the
// head, then a body by length, in chunks or up to the close, kept in the
// reply or handed to a sink. Internal to the relay area.

#include "core/relay/relay_http.h"

#include <QByteArray>

namespace qo::relay {

// Largest response head read (a proxy's answer to CONNECT too); a longer
// one is malformed.
inline constexpr qsizetype MAX_HEAD_BYTES = 256 * 1024;

class ResponseParser {
public:
    enum class State { Head, Body, Complete, Malformed, TooLarge };

    // `sink`, when set and not empty, takes the body of a 200 reply.
    explicit ResponseParser(const BodySink* sink = nullptr) : m_sink(sink) {}

    State state() const { return m_state; }
    bool headDone() const { return m_state == State::Body || m_state == State::Complete; }
    bool receivedAnything() const { return m_received; }
    bool keepAlive() const { return m_keepAlive && !m_untilClose; }
    HttpReply& reply() { return m_reply; }

    void feed(const QByteArray& bytes);

    // The peer closed: a body that runs until the close is now complete.
    void closed();

private:
    enum class Chunk { Size, Data, DataEnd, Trailer };

    void process();
    // Moves `count` buffered bytes into the body, unless that passes the limit.
    void takeBody(qint64 count);
    bool parseHead(const QByteArray& head);
    void processBody();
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

} // namespace qo::relay
