/*
 * Parses an HTTP/1.x response step by step from bytes that arrive in pieces of any size. feed
 * appends to a buffer and process takes from it what is complete: first the head, then a body
 * delimited by chunks, by Content-Length or by the end of the connection. The state moves from
 * Head to Body to Complete, or stops at Malformed or TooLarge, after which further bytes are only
 * buffered. The caller reports the end of the connection through closed, which is what completes a
 * body of undeclared length.
 */
#include "core/relay/http_response_parser.h"

#include <algorithm>

namespace qo::relay {

void ResponseParser::feed(const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return;
    m_received = true;
    m_buffer += bytes;
    process();
}

void ResponseParser::closed()
{
    // A chunked or counted body cut short stays in Body, and a missing head stays in Head, so a
    // truncated reply never becomes Complete.
    if (m_state == State::Body && m_untilClose) {
        takeBody(m_buffer.size());
        if (m_state == State::Body)
            m_state = State::Complete;
    }
}

void ResponseParser::process()
{
    // Loops because parseHead leaves the state at Head after an interim answer: a 100 and the 200
    // behind it may arrive in one feed.
    while (m_state == State::Head) {
        const qsizetype end = m_buffer.indexOf("\r\n\r\n");
        if (end < 0) {
            if (m_buffer.size() > MAX_HEAD_BYTES)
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

void ResponseParser::takeBody(qint64 count)
{
    // With a sink the bytes are handed on instead of stored, so MAX_REPLY_BYTES does not apply;
    // the sink ends the transfer by returning false.
    if (streaming()) {
        if (count > 0 && !(*m_sink)(m_buffer.left(count)))
            m_state = State::TooLarge;
        m_buffer.remove(0, count);
        return;
    }
    // Tested before appending, so the stored body never exceeds the limit; a body of exactly that
    // size passes.
    if (m_reply.body.size() + count > MAX_REPLY_BYTES) {
        m_state = State::TooLarge;
        return;
    }
    m_reply.body += m_buffer.left(count);
    m_buffer.remove(0, count);
}

bool ResponseParser::parseHead(const QByteArray& head)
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
    // Returns before m_reply is touched, so headers of an interim answer are dropped.
    if (status >= 100 && status < 200)
        return true; // an interim answer; the real one follows
    m_reply.status = status;
    m_reply.headers = headers;
    const QByteArray connection = m_reply.header("Connection").toLower();
    // HTTP/1.1 keeps the connection unless told to close; other versions close it unless
    // keep-alive is stated.
    m_keepAlive = statusLine[0] == "HTTP/1.1" ? !connection.contains("close") : connection.contains("keep-alive");
    // Chunked framing takes precedence, and a Content-Length beside it is ignored.
    if (m_reply.header("Transfer-Encoding").toLower().contains("chunked")) {
        m_chunked = true;
    } else if (!m_reply.header("Content-Length").isEmpty()) {
        m_remaining = m_reply.header("Content-Length").trimmed().toLongLong(&ok);
        if (!ok || m_remaining < 0)
            return false;
        if (m_remaining > MAX_REPLY_BYTES && !streaming()) {
            m_state = State::TooLarge; // refused before a byte of it is read
            // True although refused, since false would make process replace TooLarge with
            // Malformed.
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

void ResponseParser::processBody()
{
    if (m_untilClose) {
        takeBody(m_buffer.size());
        return;
    }
    if (!m_chunked) {
        // With 10 bytes announced and 4 buffered, 4 are taken and 6 remain for later feeds; bytes
        // beyond the announced length stay in the buffer.
        const qint64 take = std::min<qint64>(m_remaining, m_buffer.size());
        takeBody(take);
        m_remaining -= take;
        // The state is tested too, so that a TooLarge set by takeBody is not overwritten.
        if (m_remaining == 0 && m_state == State::Body)
            m_state = State::Complete;
        return;
    }
    for (;;) {
        if (m_chunk == Chunk::Size || m_chunk == Chunk::Trailer || m_chunk == Chunk::DataEnd) {
            const qsizetype lineEnd = m_buffer.indexOf("\r\n");
            // A line without its end yet stays buffered, and the next feed resumes in the same
            // chunk state.
            if (lineEnd < 0)
                return;
            const QByteArray line = m_buffer.left(lineEnd);
            m_buffer.remove(0, lineEnd + 2);
            if (m_chunk == Chunk::DataEnd) {
                // Only the line break may follow the data: a chunk of size 5 holding "hello!"
                // leaves "!" here and is malformed.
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
                // The size is hexadecimal and anything after a semicolon is dropped: "1a;x=y"
                // gives 26.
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
        // The chunk continues in the next feed; its data is passed on as it arrives, not collected
        // first.
        if (m_remaining > 0)
            return;
        m_chunk = Chunk::DataEnd;
    }
}

} // namespace qo::relay
