/*
 * Writes, reads and prunes the text logs of the extraction history. A block is a header line, "---
 * time | key=value | ... | lines=N ---", followed by N body lines; body lines that look like a
 * header get a backslash, so a reader can find block starts by shape alone. Writing goes from the
 * two block builders through buildBlock to append_history_block, which adds the bytes in one piece
 * or cuts the log back. Reading, forwards or from the end, splits lines, parses each header and
 * lets closeBlock turn the collected lines into an entry or count the block as damaged. Appending
 * and removing hold the history lock; reading does not take it, so a block still missing lines
 * must be expected and is passed over.
 */
#include "core/jobs/history_log.h"

#include "base/sha256_hex.h"
#include "core/jobs/history_lock.h"
#include "core/jobs/history_metadata.h"
#include "platform/platform.h"
#include "base/durable_file.h"
#include "base/errors.h"
#include "base/line_reader.h"
#include "utils/logging.h"

#include <QFile>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qo::jobs {

namespace {

// Also the marker history_block looks for to tell that a text already carries its sources.
const QString kSourcesHeading = QStringLiteral("[검색 근거 URL]");

constexpr lines::Limits kHistoryLimits{HISTORY_LINE_LIMIT_BYTES, HISTORY_READ_LIMIT_BYTES};

// Opens the log for reading only when a regular file stands at its name: a
// FIFO would hold the reader in its open until some writer came, a device
// could be read without end, and neither is a log.
bool openLog(QFile& file, const QString& path, HistoryReadReport* report)
{
    // The check is made on the open descriptor, not on the path, so the file examined is the very
    // file read. O_NONBLOCK lets the open of a FIFO return at once; it is taken off again below
    // for a regular file.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    const bool regular = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (regular)
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // With AutoCloseHandle the QFile owns the descriptor once its open succeeds; on the failure
    // path it is closed here. A folder opens for reading but is not a regular file, so it is
    // reported as not_a_file, while a missing permission leaves that flag false.
    if (!regular || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        if (fd >= 0)
            ::close(fd);
        if (report) {
            report->failed = true;
            report->not_a_file = fd >= 0 && !regular;
        }
        return false;
    }
    return true;
}

void noteSkipped(const lines::Skipped& skipped, HistoryReadReport* report)
{
    if (!report)
        return;
    // Adds to what the report already holds, so one report can be passed through several reads.
    report->overlong_lines += skipped.overlong_lines;
    report->cut_short = report->cut_short || skipped.cut_short;
    report->peak_held_bytes = std::max(report->peak_held_bytes, skipped.peak_held);
}

// The lines of one block as read, before they become an entry.
struct RawBlock {
    ParsedHistoryHeader header;
    QStringList lines;
    int terminated = 0; // lines that ended with a line break
};

bool isBlank(const QString& line)
{
    return line.trimmed().isEmpty();
}

bool isHeaderShaped(const QString& line)
{
    return history_header_payload(line).has_value();
}

// A line made of one or more backslashes followed by a header-shaped line.
bool isEscapedHeader(const QString& line)
{
    if (!line.startsWith(QLatin1Char('\\')))
        return false;
    qsizetype i = 0;
    while (i < line.size() && line.at(i) == QLatin1Char('\\'))
        ++i;
    return isHeaderShaped(line.mid(i));
}

// Adds exactly one backslash, and also to lines that already look escaped, so that removing one
// restores the original: "--- a ---" is stored as "\--- a ---", and a body line that really was
// "\--- a ---" is stored with two.
QString escapeBodyLine(const QString& line)
{
    if (isHeaderShaped(line) || isEscapedHeader(line))
        return QLatin1Char('\\') + line;
    return line;
}

QString unescapeBodyLine(const QString& line)
{
    return isEscapedHeader(line) ? line.mid(1) : line;
}

// Drops the blank line the writer puts after each body, along with trailing white space of the
// text itself, which is therefore not preserved by a write and a read.
void rstrip(QString& text)
{
    qsizetype end = text.size();
    while (end > 0 && text.at(end - 1).isSpace())
        --end;
    text.truncate(end);
}

// "\r\n" stands first in the pattern so that it counts as one break, not two. An empty text gives
// one empty line, not an empty list.
QStringList splitLines(const QString& text)
{
    static const QRegularExpression breaks(QStringLiteral("\r\n|\r|\n"));
    return text.split(breaks);
}

// Turns the collected lines into an entry, or into nothing if the block was cut. With lines=3, two
// terminated lines mean a cut write: the block is counted as damaged and dropped. With five lines,
// the first three are the body and the other two count as stray unless blank. A header without a
// line count takes every line up to the next header, and takes it as it stands, without removing
// backslashes.
std::optional<HistoryEntry> closeBlock(RawBlock& block, HistoryReadReport* report)
{
    QStringList body;
    const auto& frame = block.header.lines;
    if (frame) {
        if (block.terminated < *frame) {
            if (report)
                ++report->damaged_entries;
            return std::nullopt;
        }
        for (int i = 0; i < *frame; ++i)
            body << unescapeBodyLine(block.lines.at(i));
        for (qsizetype i = *frame; i < block.lines.size(); ++i) {
            if (report && !isBlank(block.lines.at(i)))
                ++report->stray_lines;
        }
    } else {
        body = block.lines;
    }
    HistoryEntry entry;
    entry.timestamp = block.header.timestamp;
    entry.text = body.join(QLatin1Char('\n'));
    rstrip(entry.text);
    entry.source = block.header.source;
    entry.mode_key = block.header.mode_key;
    entry.mode_name = block.header.mode_name;
    entry.image_count = block.header.image_count;
    entry.model = block.header.model;
    entry.response_seconds = block.header.response_seconds;
    entry.record = block.header.record;
    return entry;
}

// Relies on the header ending in " ---", as format_history_header builds it: "--- T | images=1
// ---" with 3 lines becomes "--- T | images=1 | lines=3 ---".
QString framedHeader(const QString& header, qsizetype lines)
{
    QString framed = header;
    framed.chop(4); // " ---"
    return framed + QStringLiteral(" | lines=") + QString::number(lines) + QStringLiteral(" ---");
}

// Expects body lines without line breaks, since the count in the header must equal the line
// endings written after it. The empty line added at the end is counted too: a body of two lines is
// written as lines=3. closeBlock compares this number with the terminated lines it finds.
QByteArray buildBlock(const QString& header, const QStringList& bodyLines)
{
    QStringList lines;
    lines.reserve(bodyLines.size() + 1);
    for (const QString& line : bodyLines)
        lines << escapeBodyLine(line);
    lines << QString();
    const QByteArray eol = history_line_ending();
    QByteArray out = framedHeader(header, lines.size()).toUtf8();
    out += eol;
    for (const QString& line : lines) {
        out += line.toUtf8();
        out += eol;
    }
    return out;
}

} // namespace

// Exactly 32 characters, digits or lower-case a to f; upper-case digits are refused. An accepted
// id therefore holds no blank, "=" or "|" that could upset a header.
bool is_job_id(const QString& id)
{
    if (id.size() != 32)
        return false;
    for (const QChar c : id) {
        const ushort u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f')))
            return false;
    }
    return true;
}

std::optional<QString> history_header_payload(const QString& line)
{
    // Most lines are body text: decide on the first and last visible characters before copying anything.
    qsizetype begin = 0;
    qsizetype end = line.size();
    while (begin < end && line.at(begin).isSpace())
        ++begin;
    while (end > begin && line.at(end - 1).isSpace())
        --end;
    // Seven is three dashes, at least one character and three dashes. A ruler of six dashes is
    // plain text, but one of seven is header-shaped with "-" as its payload, which is why body
    // lines must be escaped on writing.
    if (end - begin < 7 || line.at(begin) != QLatin1Char('-'))
        return std::nullopt;
    const QStringView trimmed = QStringView(line).mid(begin, end - begin);
    if (!trimmed.startsWith(QLatin1String("---")) || !trimmed.endsWith(QLatin1String("---")))
        return std::nullopt;
    const QStringView middle = trimmed.mid(3, trimmed.size() - 6);
    const QStringView payload = middle.trimmed();
    // An all-blank middle still is a payload of one blank character.
    return payload.isEmpty() ? middle.right(1).toString() : payload.toString();
}

// Accepts whatever stands between the dashes: missing or odd values fall back to defaults instead
// of failing, and the timestamp is taken as text without a check. Keys may come in any order and
// any letter case, but the timestamp must be the first part.
ParsedHistoryHeader parse_history_header(const QString& payload)
{
    ParsedHistoryHeader header;
    const QStringList parts = payload.split(QStringLiteral(" | "));
    header.timestamp = parts.value(0).trimmed();
    QString bareLabel;
    // The keys this reader knows; a repeated key overwrites, others are ignored.
    QString source, images, mode, label, model, seconds, record, lines;
    bool hasSeconds = false;
    bool hasLines = false;
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QString part = parts.at(i).trimmed();
        const qsizetype eq = part.indexOf(QLatin1Char('='));
        // A part without "=" can serve as the label; the first such part wins, and it is used only
        // if no label= value is given.
        if (eq < 0) {
            if (!part.isEmpty() && bareLabel.isEmpty())
                bareLabel = part;
            continue;
        }
        // Splits at the first "=", so "label=a=b" keeps "a=b" as its value.
        const QString key = part.left(eq).trimmed().toLower();
        const QString value = part.mid(eq + 1).trimmed();
        if (key == QLatin1String("source"))
            source = value;
        else if (key == QLatin1String("images"))
            images = value;
        else if (key == QLatin1String("mode"))
            mode = value;
        else if (key == QLatin1String("label"))
            label = value;
        else if (key == QLatin1String("model"))
            model = value;
        else if (key == QLatin1String("response_seconds")) {
            seconds = value;
            hasSeconds = true;
        }
        else if (key == QLatin1String("record"))
            record = value;
        else if (key == QLatin1String("lines")) {
            lines = value;
            hasLines = true;
        }
    }
    source = source.toLower();
    if (source == QLatin1String("auto") || source == QLatin1String("multi") || source == QLatin1String("document")
        || source == QLatin1String("legacy"))
        header.source = source;
    else
        header.source = QStringLiteral("legacy");

    // An unreadable or missing count becomes 0, and so does a negative one.
    bool ok = false;
    const int count = images.toInt(&ok);
    header.image_count = ok ? std::max(0, count) : 0;

    header.mode_key = mode;
    if (label.isEmpty())
        label = bareLabel;
    if (label.isEmpty()) {
        if (header.source == QLatin1String("auto"))
            label = QStringLiteral("Auto (자동 감지)");
        else if (header.source == QLatin1String("multi"))
            label = QStringLiteral("다중 캡처");
        else if (header.source == QLatin1String("document"))
            label = QStringLiteral("기록지");
        else
            label = QStringLiteral("작업 기록");
    }
    header.mode_name = label;
    header.model = model_id(model);
    // The flag tells a key that is absent from one whose value is empty; without the key the field
    // is left untouched.
    if (hasSeconds)
        header.response_seconds = response_seconds(Json(toStd(seconds)));
    header.record = record;
    // A count that is not a number, or is below 1, is ignored, and closeBlock then treats the
    // block as one without a frame.
    if (hasLines) {
        const int n = lines.toInt(&ok);
        if (ok && n >= 1)
            header.lines = n;
    }
    return header;
}

QString format_history_header(const QString& timestamp, const HistoryMetadata& metadata)
{
    QStringList parts;
    parts << header_text(timestamp);
    parts << QStringLiteral("source=") + header_text(metadata.source);
    parts << QStringLiteral("mode=") + header_text(metadata.mode);
    parts << QStringLiteral("label=") + header_text(metadata.label);
    // A count of zero or less is written as 1, while a header with no images= at all is read back
    // as 0.
    parts << QStringLiteral("images=") + QString::number(metadata.images > 0 ? metadata.images : 1);
    const QString model = model_id(metadata.model);
    if (!model.isEmpty())
        parts << QStringLiteral("model=") + model;
    if (metadata.response_seconds) {
        if (const auto seconds = response_seconds(Json(*metadata.response_seconds)))
            parts << QStringLiteral("response_seconds=") + format_response_seconds(*seconds);
    }
    // An id of another shape is left out without an error. remove_history_record insists on the
    // same shape, so a record written here can be found again.
    if (is_job_id(metadata.record))
        parts << QStringLiteral("record=") + metadata.record;
    return QStringLiteral("--- ") + parts.join(QStringLiteral(" | ")) + QStringLiteral(" ---");
}

// Chooses where an entry came from, then derives its label from that. The record id is not set
// here; the append fills it in once the work record is saved.
HistoryMetadata history_entry_metadata(const QString& promptModeKey, const QString& promptModeName,
                                       const QString& title, int imageCount, const QString& captureSource,
                                       const Json& model, const Json& responseSecondsValue,
                                       const std::vector<std::pair<QString, QString>>& documentModes)
{
    HistoryMetadata meta;
    meta.model = model_id(model);
    meta.response_seconds = response_seconds(responseSecondsValue);
    meta.images = imageCount;

    // The caller's list is searched first, so a name given there for the referral mode wins over
    // the built-in one.
    auto documentName = [&](const QString& key) -> std::optional<QString> {
        for (const auto& [k, name] : documentModes) {
            if (k == key)
                return name;
        }
        if (key == QLatin1String("document_referral"))
            return QStringLiteral("타병원 진료의뢰서");
        return std::nullopt;
    };

    // The order of the tests matters. A known capture source wins over everything, then a document
    // mode, then the title, then the image count. With no capture source, mode "default" and three
    // images the result is "multi"; with one image and an ordinary title it is "auto". An unknown
    // capture source is ignored and the guess goes on from the other values.
    const QString requested = captureSource.trimmed().toLower();
    QString source;
    if (requested == QLatin1String("auto") || requested == QLatin1String("multi")
        || requested == QLatin1String("document"))
        source = requested;
    else if (!promptModeKey.isEmpty() && documentName(promptModeKey))
        source = QStringLiteral("document");
    else if (title.startsWith(QStringLiteral("다중 캡처")))
        source = QStringLiteral("multi");
    else if (imageCount > 1 && promptModeKey == QLatin1String("default"))
        source = QStringLiteral("multi");
    else
        source = QStringLiteral("auto");
    meta.source = source;

    // A document entry can lack a listed name, because the capture source alone may have made it
    // one; the prompt's own name is then used, and a fixed label last.
    if (source == QLatin1String("document")) {
        const auto name = documentName(promptModeKey);
        if (name && !name->isEmpty())
            meta.label = *name;
        else if (!promptModeName.isEmpty())
            meta.label = promptModeName;
        else
            meta.label = QStringLiteral("기록지");
    } else if (source == QLatin1String("multi")) {
        meta.label = QStringLiteral("다중 캡처");
    } else {
        meta.label = promptModeName.isEmpty() ? QStringLiteral("Auto (자동 감지)") : promptModeName;
    }
    meta.mode = promptModeKey.isEmpty() ? QStringLiteral("default") : promptModeKey;
    return meta;
}

// One line per distinct address, in the order given. For a repeated address the first title is
// kept. Entries without an address are skipped, and if none is left the result is empty, so no
// heading stands alone.
QString grounding_sources_block(const Json& sources)
{
    if (!sources.is_array())
        return {};
    QStringList lines;
    QSet<QString> seen;
    for (const Json& source : sources) {
        if (!source.is_object())
            continue;
        const QString url = json::stringValue(source, "url").trimmed();
        if (url.isEmpty() || seen.contains(url))
            continue;
        seen.insert(url);
        QString title = json::stringValue(source, "title").trimmed();
        if (title.isEmpty())
            title = QStringLiteral("공식 검색 근거");
        lines << QStringLiteral("- ") + title + QStringLiteral(": ") + url;
    }
    if (lines.isEmpty())
        return {};
    return kSourcesHeading + QLatin1Char('\n') + lines.join(QLatin1Char('\n'));
}

QByteArray history_line_ending()
{
    return platform::current().lineEnding().toLatin1();
}

QByteArray history_block(const QString& timestamp, const HistoryMetadata& metadata, const QString& text,
                         const Json& sources)
{
    QStringList body = splitLines(text);
    const QString sourcesBlock = grounding_sources_block(sources);
    // A text that already holds the heading is left as it is, so the sources are not listed twice.
    // Otherwise an empty line sets them apart from the text.
    if (!sourcesBlock.isEmpty() && !text.contains(kSourcesHeading)) {
        body << QString();
        body << splitLines(sourcesBlock);
    }
    return buildBlock(format_history_header(timestamp, metadata), body);
}

QByteArray input_history_block(const QString& timestamp, const HistoryMetadata& metadata, int images,
                               const QString& systemPrompt, const QString& userPrompt)
{
    QStringList body;
    body << QStringLiteral("[Submission] ") + QString::number(images)
                + (images == 1 ? QStringLiteral(" image") : QStringLiteral(" images"));
    body << QStringLiteral("[System Instruction]");
    body << splitLines(systemPrompt);
    body << QString();
    body << QStringLiteral("[User Prompt]");
    body << splitLines(userPrompt);
    return buildBlock(format_history_header(timestamp, metadata), body);
}

void append_history_block(const QString& path, const QByteArray& block, const QString& root)
{
    // What the reader would pass over is not written: refused here, it is told as not kept.
    for (qsizetype start = 0; start < block.size();) {
        qsizetype end = start;
        while (end < block.size() && block.at(end) != '\n' && block.at(end) != '\r')
            ++end;
        // Measured in encoded bytes and over the finished block, so the header and added
        // backslashes count as well. The throw comes before the log is opened, which leaves the
        // file untouched.
        if (end - start > HISTORY_LINE_LIMIT_BYTES)
            throw durable::WriteError(QStringLiteral("작업 기록에 저장하지 못했습니다 (%1): 줄바꿈 없이 %2 MB가 넘는 "
                                                     "결과는 기록 파일에서 다시 읽을 수 없습니다.")
                                          .arg(QFileInfo(path).fileName())
                                          .arg(HISTORY_LINE_LIMIT_BYTES / (1024 * 1024)),
                                      EFBIG);
        start = end + 1;
    }
    // The lock is re-entrant, so append_history_entry may already hold it. It is declared before
    // the closer, so the descriptor is closed before the lock is released.
    HistoryLocker locker(history_lock());
    const int fd = durable::open_for_append(path, durable::patient(root));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    QByteArray data;
    // The size read here serves twice: to find the last byte and as the length to return to after
    // a failed write. Both need the lock to be held from here to the end, or another process's
    // block could be cut off.
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw OsError(QStringLiteral("history append failed"), errno);
    if (st.st_size > 0) {
        char last = 0;
        // pread reads at a given offset without moving the file position. Without the line break
        // added below, the new header would be glued to the cut line and not be recognised as a
        // header.
        if (::pread(fd, &last, 1, st.st_size - 1) != 1)
            throw OsError(QStringLiteral("history append failed"), errno);
        // A write cut short left no final line break: end that line first.
        if (last != '\n' && last != '\r')
            data = history_line_ending();
    }
    data += block;
    try {
        // One write, so that no other writer's bytes can land inside the block.
        durable::append_all(fd, data, path);
        // Flushed before returning, so the caller marks a job as written only after this. EINVAL
        // is let through because fsync gives it for files that do not support syncing.
        if (::fsync(fd) != 0 && errno != EINVAL)
            throw durable::WriteError(QStringLiteral("history append failed: ") + durable::cause_text(errno), errno);
    } catch (...) {
        // A full disk may have taken part of the block: the log goes back to
        // what it was, so no half entry is left behind.
        if (::ftruncate(fd, st.st_size) != 0)
            QO_LOG_WARNING(QStringLiteral("History append could not be undone"));
        throw;
    }
}

// Calls the visitor with each whole entry, oldest first. A missing log is an empty history and
// returns true, as does a visitor that stops by returning false. False means the log could not be
// opened or an exception came up while reading or visiting; entries handed over before that stay
// with the visitor.
bool for_each_history_entry(const QString& path, const std::function<bool(HistoryEntry&&)>& visit,
                            HistoryReadReport* report)
{
    if (!QFileInfo::exists(path))
        return true;
    QFile file;
    if (!openLog(file, path, report))
        return false;
    try {
        lines::CappedLineReader reader(file, kHistoryLimits);
        // Whatever the visitor decides, what the reader passed over is reported.
        struct Note {
            const lines::CappedLineReader& reader;
            HistoryReadReport* report;
            // The note is declared after the reader and so is destroyed first, while its reference
            // to the reader is still valid.
            ~Note() { noteSkipped(reader.skipped(), report); }
        } note{reader, report};
        QByteArray content;
        QByteArray terminator;
        std::optional<RawBlock> open;
        while (reader.next(content, terminator)) {
            QString line = QString::fromUtf8(content);
            if (const auto payload = history_header_payload(line)) {
                if (open) {
                    // A block has no end mark, so it is closed when the next header turns up; the
                    // last one is closed after the loop.
                    if (auto entry = closeBlock(*open, report); entry && !visit(std::move(*entry)))
                        return true;
                }
                open.emplace();
                open->header = parse_history_header(*payload);
            } else if (open) {
                // Lines before the first header belong to no block and are dropped. A last line
                // without a break is kept but not counted as terminated, which lets closeBlock see
                // that the write was cut.
                open->lines << line;
                if (!terminator.isEmpty())
                    ++open->terminated;
            }
        }
        if (open) {
            if (auto entry = closeBlock(*open, report))
                visit(std::move(*entry));
        }
    } catch (const std::exception&) {
        if (report)
            report->failed = true;
        return false;
    }
    return true;
}

// Gives either the complete reading or nothing: entries gathered before a failure are thrown away.
// An empty result therefore does not tell an empty log from an unreadable one; the report's failed
// flag does.
std::vector<HistoryEntry> read_history_entries(const QString& path, HistoryReadReport* report)
{
    std::vector<HistoryEntry> entries;
    const bool ok = for_each_history_entry(
        path,
        [&](HistoryEntry&& entry) {
            entries.push_back(std::move(entry));
            return true;
        },
        report);
    if (!ok) {
        QO_LOG_WARNING(QStringLiteral("History file could not be read: %1").arg(path));
        return {};
    }
    if (report && (report->damaged_entries || report->stray_lines || report->overlong_lines || report->cut_short))
        QO_LOG_WARNING(QStringLiteral("History file has damaged parts (%1 cut entries, %2 stray lines, %3 over-long "
                                      "lines, read to its end: %4): %5")
                           .arg(report->damaged_entries)
                           .arg(report->stray_lines)
                           .arg(report->overlong_lines)
                           .arg(report->cut_short ? QStringLiteral("no") : QStringLiteral("yes"))
                           .arg(path));
    return entries;
}

// An empty text means there is nothing to tell the user. A failed read is answered first and hides
// the other counts. Stray lines are not mentioned here, so a report with nothing else yields an
// empty text.
QString history_read_notice(const QString& path, const HistoryReadReport& report)
{
    const QString name = QDir::toNativeSeparators(path);
    if (report.failed && report.not_a_file)
        return QStringLiteral("작업 기록 파일 자리에 일반 파일이 아닌 것(폴더, 파이프나 장치 파일)이 있어 기록을 읽지 "
                              "않았습니다 (%1). 그것을 다른 곳으로 옮기거나 이름을 바꾼 뒤 이 창을 다시 열어 주세요.")
            .arg(name);
    if (report.failed)
        return QStringLiteral("작업 기록 파일을 읽을 수 없어 기록을 보여 드리지 못했습니다 (%1). 파일의 권한과 "
                              "저장 위치가 연결되어 있는지 확인한 뒤 이 창을 다시 열어 주세요.")
            .arg(name);
    QStringList faults;
    if (report.overlong_lines > 0)
        faults << QStringLiteral("줄바꿈 없이 지나치게 긴 부분 %1곳").arg(report.overlong_lines);
    if (report.cut_short)
        faults << QStringLiteral("읽을 수 있는 크기(%1 GB)를 넘는 뒷부분")
                      .arg(HISTORY_READ_LIMIT_BYTES / (1024LL * 1024 * 1024));
    if (report.damaged_entries > 0)
        faults << QStringLiteral("중간에 끊긴 기록 %1건").arg(report.damaged_entries);
    if (faults.isEmpty())
        return {};
    return QStringLiteral("작업 기록 파일이 손상되어 일부를 읽지 못했습니다 (%1: %2). 읽을 수 있는 기록은 "
                          "아래에 모두 표시합니다. 이 파일을 그대로 보관한 채 다른 곳에 복사해 두고, 전산 "
                          "담당자에게 파일 복구를 요청해 주세요.")
        .arg(name, faults.join(QStringLiteral(", ")));
}

// Reads from the end of the log and stops once enough entries are found, so older blocks are not
// parsed. With blocks A, B, C and a count of 2 it meets C, then B, and returns B, C. A damaged
// block does not use up the count. A failure while reading gives an empty list, even if some
// entries had been found.
std::vector<HistoryEntry> read_newest_history_entries(const QString& path, int count, HistoryReadReport* report)
{
    std::vector<HistoryEntry> newestFirst;
    if (count <= 0 || !QFileInfo::exists(path))
        return newestFirst;
    QFile file;
    if (!openLog(file, path, report))
        return newestFirst;
    try {
        lines::CappedReverseLineReader reader(file, kHistoryLimits);
        struct Note {
            const lines::CappedReverseLineReader& reader;
            HistoryReadReport* report;
            ~Note() { noteSkipped(reader.skipped(), report); }
        } note{reader, report};
        QByteArray content;
        bool terminated = false;
        QStringList tail; // lines after the header being looked for, last first
        int tailTerminated = 0;
        while (static_cast<int>(newestFirst.size()) < count && reader.prev(content, terminated)) {
            QString line = QString::fromUtf8(content);
            if (const auto payload = history_header_payload(line)) {
                // Read backwards, a header comes after its own lines, so at this point the tail is
                // the complete body and has to be turned round.
                RawBlock block;
                block.header = parse_history_header(*payload);
                block.lines.reserve(tail.size());
                for (auto it = tail.crbegin(); it != tail.crend(); ++it)
                    block.lines << *it;
                block.terminated = tailTerminated;
                tail.clear();
                tailTerminated = 0;
                if (auto entry = closeBlock(block, report))
                    newestFirst.push_back(std::move(*entry));
            } else {
                tail << line;
                if (terminated)
                    ++tailTerminated;
            }
        }
    } catch (const std::exception&) {
        if (report)
            report->failed = true;
        return {};
    }
    std::reverse(newestFirst.begin(), newestFirst.end());
    return newestFirst;
}

// Identifies an entry by its content, so two entries with equal fields share an id. The NUL
// between fields keeps "ab" + "c" apart from "a" + "bc". At 24 characters this is not a job id and
// cannot be given to remove_history_record, which wants the 32-character id from the header.
QString record_id(const HistoryEntry& entry)
{
    const QChar nul(u'\0');
    const QString joined = entry.timestamp + nul + entry.source + nul + entry.mode_key + nul + entry.text;
    return sha256_hex(joined).left(24);
}

// Copies the log without the blocks of one record and then puts the copy in its place. The lock is
// held throughout, since a block appended by another process after the copy began would be lost.
// False means there was nothing to remove; trouble is thrown.
bool remove_history_record(const QString& path, const QString& recordId, const QString& root)
{
    HistoryLocker locker(history_lock());
    const QFileInfo info(path);
    // Tested before existence, because a link whose target is gone counts as not existing and
    // would otherwise end as a plain false.
    if (info.isSymLink())
        throw OsError(QStringLiteral("Unexpected history link"));
    if (!info.exists() || !is_job_id(recordId))
        return false;
    QFile in;
    HistoryReadReport opened;
    if (!openLog(in, path, &opened))
        throw OsError(opened.not_a_file ? QStringLiteral("history cleanup failed: not a regular file")
                                        : QStringLiteral("history cleanup failed: %1").arg(durable::cause_text(errno)));
    durable::Writer out(path, durable::patient(root));
    const QString wanted = QStringLiteral("record=") + recordId;
    bool dropping = false;
    bool dropped = false;
    lines::CappedLineReader reader(in, kHistoryLimits);
    QByteArray content;
    QByteArray terminator;
    while (reader.next(content, terminator)) {
        if (const auto payload = history_header_payload(QString::fromUtf8(content))) {
            // Each header decides anew, so dropping runs from a matching header up to the next
            // one, stray lines included, and several blocks with the same record all go. Body
            // lines cannot match because escaped ones are not headers. The comparison is exact,
            // unlike the parser, which ignores the case of keys.
            dropping = false;
            for (const QString& part : payload->split(QStringLiteral(" | "))) {
                if (part.trimmed() == wanted) {
                    dropping = true;
                    break;
                }
            }
        }
        if (dropping) {
            dropped = true;
            continue;
        }
        // Kept lines are copied byte for byte, line breaks and undecodable bytes included.
        out.write(content + terminator);
    }
    // A line the reader passed over would be lost by the rewrite: the log stays as it is.
    if (reader.skipped().overlong_lines > 0 || reader.skipped().cut_short) {
        out.cancel();
        throw OsError(QStringLiteral("history cleanup refused: the log holds a line or a tail it cannot read"));
    }
    // Nothing matched, so the copy is discarded and the log is not rewritten.
    if (!dropped) {
        out.cancel();
        return false;
    }
    out.commit();
    return true;
}

// The catalogue may be absent or give an empty label for a model; the stored id is shown then.
QString HistoryEntry::model_text(const std::function<QString(const QString&)>& catalogueLabel) const
{
    if (model.isEmpty())
        return QStringLiteral("모델 기록 없음");
    if (catalogueLabel) {
        const QString label = catalogueLabel(model);
        if (!label.isEmpty())
            return label;
    }
    return model;
}

QString HistoryEntry::response_text() const
{
    return response_label(response_seconds);
}

QString HistoryEntry::provenance_text(const std::function<QString(const QString&)>& catalogueLabel) const
{
    return model_text(catalogueLabel) + QStringLiteral(" · ") + response_text();
}

QString HistoryEntry::badge_text() const
{
    if (source == QLatin1String("auto"))
        return QStringLiteral("AUTO");
    if (source == QLatin1String("multi"))
        return QStringLiteral("다중");
    if (source == QLatin1String("document"))
        return QStringLiteral("기록지");
    // Reached for "legacy", which the header parser also assigns to sources it does not know.
    return QStringLiteral("기록");
}

} // namespace qo::jobs
