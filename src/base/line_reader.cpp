/*
 * Reads lines from a device forwards or backwards within a cap per line and a cap on all bytes
 * read. Both readers pull chunks of up to 1 MiB into m_buf and cut lines at LF, CR or CR LF; a
 * line over its cap is counted and dropped, and reading goes on with the next. The forward reader
 * moves m_pos through the buffer, while in the reverse one m_pos is the device offset where the
 * held bytes begin, and lines are cut off the buffer's end.
 */
#include "base/line_reader.h"

#include "base/errors.h"

#include <algorithm>
#include <cstring>

namespace qo::lines {

namespace {

constexpr qint64 kChunk = 1 << 20;

// The first CR or LF in [from, to), or `to`.
qsizetype findBreak(const char* data, qsizetype from, qsizetype to)
{
    if (from >= to)
        return to;
    // CR is searched only before the LF found, so the nearer break wins: in "a\rb\n" the LF is at
    // 3 and the CR at 1 is returned.
    const auto* lf = static_cast<const char*>(std::memchr(data + from, '\n', static_cast<size_t>(to - from)));
    const qsizetype lfAt = lf ? lf - data : to;
    const auto* cr = static_cast<const char*>(std::memchr(data + from, '\r', static_cast<size_t>(lfAt - from)));
    return cr ? cr - data : lfAt;
}

// The last CR or LF in [0, before), or -1.
qsizetype findBreakBackward(const char* data, qsizetype before)
{
    qsizetype i = before - 1;
    while (i >= 0 && data[i] != '\n' && data[i] != '\r')
        --i;
    return i;
}

} // namespace

CappedLineReader::CappedLineReader(QIODevice& device, Limits limits) : m_device(device), m_limits(limits) {}

bool CappedLineReader::fill()
{
    // Drops the consumed bytes, which moves the rest to index 0. A caller must therefore turn its
    // scan position into an offset from m_pos before the call.
    m_buf.remove(0, m_pos);
    m_pos = 0;
    const qint64 room = m_limits.max_total_bytes - m_skipped.bytes_read;
    if (room <= 0) {
        // The total cap ends the reading just as the end of the device does; cut_short tells the
        // two apart when data was left.
        m_skipped.cut_short = !m_device.atEnd();
        m_eof = true;
        return false;
    }
    const qint64 want = std::min(kChunk, room);
    const qsizetype old = m_buf.size();
    m_buf.resize(old + want);
    const qint64 got = m_device.read(m_buf.data() + old, want);
    if (got < 0) {
        m_buf.resize(old);
        throw OsError(QStringLiteral("line read failed"));
    }
    m_buf.resize(old + got);
    if (got == 0) {
        m_eof = true;
        return false;
    }
    m_skipped.bytes_read += got;
    m_skipped.peak_held = std::max<qint64>(m_skipped.peak_held, m_buf.size());
    return true;
}

bool CappedLineReader::next(QByteArray& content, QByteArray& terminator)
{
    bool skipping = false; // inside a line over the cap: its bytes are dropped as they come
    qsizetype scan = m_pos;
    for (;;) {
        const char* data = m_buf.constData();
        const qsizetype size = m_buf.size();
        const qsizetype i = findBreak(data, scan, size);
        if (i < size) {
            if (data[i] == '\r' && i + 1 == size && !m_eof) {
                // A CR at the end of what is held: the next byte says whether it is CR LF.
                scan = i - m_pos;
                // If nothing follows, this sets m_eof, and the next round takes the CR as a whole
                // break.
                fill();
                continue;
            }
            const qsizetype breakLen = (data[i] == '\r' && i + 1 < size && data[i + 1] == '\n') ? 2 : 1;
            const qsizetype length = i - m_pos;
            // A line being skipped was counted when its first part was dropped, so it is not
            // counted again. This break ends it, and the search goes on behind it.
            if (skipping || length > m_limits.max_line_bytes) {
                if (!skipping)
                    ++m_skipped.overlong_lines;
                skipping = false;
                m_pos = i + breakLen;
                scan = m_pos;
                continue;
            }
            content = m_buf.mid(m_pos, length);
            terminator = m_buf.mid(i, breakLen);
            m_pos = i + breakLen;
            return true;
        }
        // No break is held and the line is already too long. Dropping it now keeps the buffer
        // bounded however long the line turns out to be.
        if (skipping || size - m_pos > m_limits.max_line_bytes) {
            if (!skipping)
                ++m_skipped.overlong_lines;
            skipping = true;
            m_buf.clear();
            m_pos = 0;
            scan = 0;
            if (m_eof || !fill())
                return false;
            continue;
        }
        if (!m_eof) {
            // The held bytes have no break, so the scan resumes at the first new byte.
            scan = size - m_pos;
            fill();
            scan += m_pos; // m_pos is 0 after a fill
            continue;
        }
        if (m_pos < size) {
            content = m_buf.mid(m_pos);
            terminator.clear();
            m_pos = size;
            return true;
        }
        return false;
    }
}

CappedReverseLineReader::CappedReverseLineReader(QIODevice& device, Limits limits)
    : m_device(device), m_limits(limits), m_pos(device.size())
{
}

qsizetype CappedReverseLineReader::load()
{
    if (m_pos == 0)
        return 0;
    const qint64 room = m_limits.max_total_bytes - m_skipped.bytes_read;
    if (room <= 0) {
        m_skipped.cut_short = true;
        m_stopped = true;
        return 0;
    }
    // The chunk ends where the held bytes begin: with m_pos at 1500000 and enough room, it covers
    // 451424 up to 1500000.
    const qint64 length = std::min({kChunk, room, m_pos});
    const qint64 start = m_pos - length;
    if (!m_device.seek(start))
        throw OsError(QStringLiteral("line read failed"));
    const QByteArray chunk = m_device.read(length);
    // A short read would leave a gap before the held bytes, so it counts as an error.
    if (chunk.size() != length)
        throw OsError(QStringLiteral("line read failed"));
    m_buf.prepend(chunk);
    m_pos = start;
    m_skipped.bytes_read += length;
    m_skipped.peak_held = std::max<qint64>(m_skipped.peak_held, m_buf.size());
    return chunk.size();
}

bool CappedReverseLineReader::skipToBreak()
{
    ++m_skipped.overlong_lines;
    m_buf.clear();
    for (;;) {
        if (load() == 0)
            return false;
        const qsizetype i = findBreakBackward(m_buf.constData(), m_buf.size());
        if (i >= 0) {
            m_buf.truncate(i + 1); // the break stays: it ends the line before
            return true;
        }
        m_buf.clear();
    }
}

bool CappedReverseLineReader::prev(QByteArray& content, bool& terminated)
{
    for (;;) {
        if (m_stopped)
            return false;
        if (m_buf.isEmpty() && load() == 0)
            return false;
        // The line's own break at the end of what is held.
        qsizetype breakLen = 0;
        const char last = m_buf.back();
        if (last == '\n') {
            if (m_buf.size() == 1 && m_pos > 0)
                load(); // a CR before it would make it CR LF
            breakLen = (m_buf.size() >= 2 && m_buf.at(m_buf.size() - 2) == '\r') ? 2 : 1;
        } else if (last == '\r') {
            breakLen = 1;
        }
        terminated = breakLen > 0;
        qsizetype end = m_buf.size() - breakLen;
        qsizetype searched = end; // [searched, end) holds no break
        bool skipped = false;
        for (;;) {
            const qsizetype i = findBreakBackward(m_buf.constData(), searched);
            if (i >= 0) {
                // For "ab\ncd\n", end is 5 and i is 2, so the length is 5 - 2 - 1 = 2 and "cd" is
                // returned; "ab\n" stays for the next call.
                if (end - i - 1 > m_limits.max_line_bytes) {
                    ++m_skipped.overlong_lines;
                    m_buf.truncate(i + 1);
                    skipped = true;
                    break;
                }
                content = m_buf.mid(i + 1, end - i - 1);
                m_buf.truncate(i + 1);
                return true;
            }
            if (end > m_limits.max_line_bytes) {
                if (!skipToBreak())
                    return false;
                skipped = true;
                break;
            }
            if (m_pos == 0) {
                content = m_buf.left(end);
                m_buf.clear();
                return true;
            }
            const qsizetype added = load();
            // The total cap was reached inside this line. Its held part is not returned, and
            // m_stopped ends later calls at once.
            if (added == 0)
                return false;
            // The new bytes went in front and moved the old ones up by added; only the new part
            // still needs a search.
            end += added;
            searched = added;
        }
        if (skipped)
            continue;
    }
}

} // namespace qo::lines
