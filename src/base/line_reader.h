#pragma once
// Line-wise reading of a file the program keeps (logs it appends to), with
// two caps: a line longer than the cap is passed over without being held
// (what a crash or a copy tool can leave: gigabytes of zeros without a line
// break), and the read stops after a total number of bytes. Either way the
// reader says so, so that the caller can name the file to the user while the
// lines it could read still count.
//
// Lines end at LF, CR LF or a lone CR, as text-mode readers split them.

#include <QByteArray>
#include <QIODevice>

namespace qo::lines {

struct Limits {
    qint64 max_line_bytes; // longer lines are skipped whole, never held
    qint64 max_total_bytes; // no more than this is read from the device
};

// What a read passed over.
struct Skipped {
    int overlong_lines = 0;  // lines over max_line_bytes, skipped
    bool cut_short = false;  // stopped at max_total_bytes before the end
    qint64 bytes_read = 0;   // read from the device so far
    qint64 peak_held = 0;    // the most bytes held at once (bounded by the caps)
};

// Forward, from the device's current position.
class CappedLineReader {
public:
    CappedLineReader(QIODevice& device, Limits limits);

    // One line without its break; `terminator` is empty for a last line
    // without one. False at the end (or at the total cap). Throws OsError
    // when the device fails.
    bool next(QByteArray& content, QByteArray& terminator);

    const Skipped& skipped() const { return m_skipped; }

private:
    bool fill();

    QIODevice& m_device;
    Limits m_limits;
    QByteArray m_buf;
    qsizetype m_pos = 0;
    bool m_eof = false;
    Skipped m_skipped;
};

// Backward, last line first, over a whole file of known size (seekable).
class CappedReverseLineReader {
public:
    CappedReverseLineReader(QIODevice& device, Limits limits);

    // The previous line without its break; `terminated` says whether it had
    // one. False at the start of the file (or at the total cap).
    bool prev(QByteArray& content, bool& terminated);

    const Skipped& skipped() const { return m_skipped; }

private:
    qsizetype load();
    bool skipToBreak(); // drops the rest of an over-long line; false at the start or the cap

    QIODevice& m_device;
    Limits m_limits;
    qint64 m_pos;
    QByteArray m_buf;
    Skipped m_skipped;
    bool m_stopped = false;
};

} // namespace qo::lines
