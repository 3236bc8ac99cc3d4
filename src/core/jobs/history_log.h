#pragma once
// The extraction history: history.log (what the user received) and
// input_history.log (what was sent for it). Each entry is a block that starts
// with a header line "--- <timestamp> | key=value | ... ---".
//
// Two things keep a block whole when read back:
//  - a body line that, trimmed, has the shape of a header (or is such a line
//    already escaped) is written with one leading backslash, which the reader
//    removes; model text can therefore never start a new entry or be taken for
//    another job's block;
//  - the writer adds the field `lines=<n>` (the lines after the header,
//    closing empty line included), so that a block cut short by a crash or a
//    full disk is recognised and skipped instead of being shown shortened.
// Logs written before these rules (no `lines` field) read as they always did.

#include "utils/json.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace qo::jobs {

// Values of one header as the writer builds them.
struct HistoryMetadata {
    QString source = QStringLiteral("auto"); // auto, multi or document
    QString mode = QStringLiteral("default");
    QString label;
    int images = 1;
    QString model;                           // empty: left out
    std::optional<double> response_seconds;  // empty: left out
    QString record;                          // written only as 32 lowercase hex digits
};

// One entry as read from a log.
struct HistoryEntry {
    QString timestamp;
    QString text;
    QString source = QStringLiteral("legacy");
    QString mode_key;
    QString mode_name = QStringLiteral("작업 기록");
    int image_count = 0;
    QString model;
    std::optional<double> response_seconds;
    QString record;
    QString task_id;
    QString task_status = QStringLiteral("completed");
    QString notice;

    // The model's display label (catalogueLabel maps an id to its catalogue
    // label; the id itself when none is given), or "모델 기록 없음".
    QString model_text(const std::function<QString(const QString&)>& catalogueLabel = {}) const;
    QString response_text() const;
    QString provenance_text(const std::function<QString(const QString&)>& catalogueLabel = {}) const;
    QString badge_text() const;
};

// A parsed header payload (the text between the dashes).
struct ParsedHistoryHeader {
    QString timestamp;
    QString source;
    QString mode_key;
    QString mode_name;
    int image_count = 0;
    QString model;
    std::optional<double> response_seconds;
    QString record;
    std::optional<int> lines; // the block frame, when written by a framing writer
};

// What a reader of the logs holds at most: a line longer than this (no
// answer is near it; a crash can leave gigabytes without a line break) is
// passed over, and no more than the second is read in all.
inline constexpr qint64 HISTORY_LINE_LIMIT_BYTES = 64LL * 1024 * 1024;
inline constexpr qint64 HISTORY_READ_LIMIT_BYTES = 4LL * 1024 * 1024 * 1024;

// What a read skipped.
struct HistoryReadReport {
    int damaged_entries = 0; // blocks cut short: skipped
    int stray_lines = 0;     // non-empty lines after a whole block that belong to no entry
    int overlong_lines = 0;  // lines over HISTORY_LINE_LIMIT_BYTES: passed over
    bool cut_short = false;  // the file goes on past HISTORY_READ_LIMIT_BYTES: the rest is not read
    bool failed = false;     // the file could not be read; no entries returned
    bool not_a_file = false; // with failed: a folder, FIFO or device stands at its name
    qint64 peak_held_bytes = 0; // the most file bytes held at once while reading
};

// The words for the user when a read lost something (the file named, what
// was passed over, what to do); empty when the whole file was read.
QString history_read_notice(const QString& path, const HistoryReadReport& report);

// Exactly 32 lowercase hexadecimal digits (job, work-record and history record ids).
bool is_job_id(const QString& id);

// The header payload of a line, when the line (trimmed) is a header:
// "---", optional white space, a non-empty payload, optional white space, "---".
std::optional<QString> history_header_payload(const QString& line);

ParsedHistoryHeader parse_history_header(const QString& payload);

// The header line without a line ending, values normalised.
QString format_history_header(const QString& timestamp, const HistoryMetadata& metadata);

// Source, mode and label of an entry. documentModes: the active document
// purposes (built-in table, then the user's), key → name, in order.
HistoryMetadata history_entry_metadata(const QString& promptModeKey, const QString& promptModeName,
                                       const QString& title, int imageCount, const QString& captureSource,
                                       const Json& model, const Json& responseSeconds,
                                       const std::vector<std::pair<QString, QString>>& documentModes);

// "[검색 근거 URL]" and one "- title: url" line per distinct URL; empty when none.
QString grounding_sources_block(const Json& sources);

// The platform's text line ending.
QByteArray history_line_ending();

// Whole blocks, ready to append.
QByteArray history_block(const QString& timestamp, const HistoryMetadata& metadata, const QString& text,
                         const Json& sources = Json());
QByteArray input_history_block(const QString& timestamp, const HistoryMetadata& metadata, int images,
                               const QString& systemPrompt, const QString& userPrompt);

// Appends one block under history_lock() in a single write. A file left without
// a final line break (a cut write) gets one first, so the new header starts
// its own line. No path component below root may be a link; a new log is
// created owner-only. Throws OsError on failure.
void append_history_block(const QString& path, const QByteArray& block, const QString& root = {});

// Every entry, oldest first. A missing file is empty; an unreadable one is
// empty (never partial). Cut blocks are skipped and counted in the report.
std::vector<HistoryEntry> read_history_entries(const QString& path, HistoryReadReport* report = nullptr);

// Streams the entries in file order; the visitor returns false to stop.
// Returns false when the file could not be read.
bool for_each_history_entry(const QString& path, const std::function<bool(HistoryEntry&&)>& visit,
                            HistoryReadReport* report = nullptr);

// The newest `count` entries in file order (the tail of read_history_entries),
// reading the file backwards from its end only as far as needed.
std::vector<HistoryEntry> read_newest_history_entries(const QString& path, int count,
                                                      HistoryReadReport* report = nullptr);

// The entry id: the first 24 hex digits of SHA-256 over timestamp, source,
// mode key and text joined by NUL characters.
QString record_id(const HistoryEntry& entry);

// Removes every block whose header holds `record=<recordId>` (and nothing
// else) by rewriting the log through a temporary sibling. Returns whether a
// block was removed; a missing file removes nothing. Throws OsError for a
// symbolic link ("Unexpected history link") or a failed rewrite; the log is
// then left as it was.
bool remove_history_record(const QString& path, const QString& recordId, const QString& root = {});

} // namespace qo::jobs
