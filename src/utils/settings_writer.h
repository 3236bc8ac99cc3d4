#pragma once
// Line-level editing of config.yaml. The file is never re-emitted from a
// parsed tree: users edit it by hand and installers append blocks, so every
// writer changes single lines and swaps the whole file in one step.
//
// Every writer of the file (this area, the settings windows' writer set(), the
// settings migration) must hold a ConfigWriteLock from reading the old text
// until the new file is in place, or two writers can lose each other's change.

#include "base/errors.h"
#include "utils/json.h"
#include "utils/settings_model.h"
#include "utils/yaml.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <memory>
#include <mutex>
#include <optional>

#include <sys/types.h>

namespace qo::settings {

// A write to the settings file failed; what() is the reason in Korean. The
// tray shows it after "config.yaml 저장 실패: " (see save_failure_message).
QO_DECLARE_ERROR(SettingsWriteError, OsError);

// "config.yaml 저장 실패: " followed by the failure's text.
QString save_failure_message(const std::exception& error);

// Why the config.yaml in place gives no settings of its own: it cannot be
// read, is empty or holds no mapping. Meanwhile load_config gives the last
// good reading and nothing is stored (load_config_exact gives nothing).
struct ConfigProblem {
    yaml::Problem problem = yaml::Problem::Syntax;
    int line = 0;       // 1-based; 0 when the fault has no line
    QString path;       // the file, as the clinician finds it
    // This run's last good reading still names a usable storage folder, so
    // work records go on there (at start there is none: nothing is kept).
    bool records_kept = false;
    // In Korean: the file, the line, what is wrong and what to do.
    QString message() const;
    // The same for a control whose change was not written.
    QString not_saved_message() const;
    // What a capture says of its records while the file stays so.
    QString records_not_kept_message() const;
    // One line for a status bar: the file, the line, that nothing is kept.
    QString short_message() const;
    bool operator==(const ConfigProblem&) const = default;
};

// Serialises writers of one settings file: a process-wide mutex for the
// threads of this process and an exclusive flock on a lock file beside the
// target (".config.yaml.lock") for the tray, the main window and any other
// process. The holder removes the file as it lets go; the kernel drops the
// lock of a process that ends, so a crash leaves no stale lock. Throws SettingsWriteError when
// the lock cannot be taken in time.
class ConfigWriteLock {
public:
    explicit ConfigWriteLock(const QString& targetPath, int timeoutMs = 10000);
    ~ConfigWriteLock();
    ConfigWriteLock(const ConfigWriteLock&) = delete;
    ConfigWriteLock& operator=(const ConfigWriteLock&) = delete;

private:
    std::unique_lock<std::recursive_mutex> m_guard;
    int m_fd = -1;
    QByteArray m_lockName;
};

// What tells one version of the file from another: writers replace it whole
// (a new inode), a hand edit changes its times.
struct ConfigStamp {
    QByteArray path;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    qint64 modifiedNs = 0;
    qint64 changedNs = 0;
    bool operator==(const ConfigStamp&) const = default;
};

// No line breaks but CR and LF (YAML also breaks at U+0085, U+2028, U+2029).
bool plain_line_breaks(const QByteArray& bytes);

// The version at the path now; nothing when it cannot be looked at.
std::optional<ConfigStamp> config_stamp(const QString& path);

// One version of the file parsed: its top-level mapping and where that
// mapping's entries stand.
struct ParsedConfig {
    Json tree;
    yaml::TopLevelIndex index;
    // The text breaks lines only at CR and LF, so the index's line numbers
    // are those of ConfigText (YAML also breaks at U+0085, U+2028, U+2029).
    bool plainBreaks = false;
};

// The readers' parse of exactly this version, when this process holds it
// (load_config keeps the last version it parsed or wrote), handed over to a
// writer that is about to replace that version.
std::optional<ParsedConfig> take_parsed_config_version(const ConfigStamp& stamp);

// Keeps a version's parse for the readers (load_config) and the next writer.
void remember_config_version(const ConfigStamp& stamp, ParsedConfig parsed);

// The file as lines that keep their own line breaks (CR LF, LF or CR), so
// that joining them gives the original bytes back exactly.
struct ConfigText {
    QByteArray bom;            // a leading UTF-8 byte order mark, kept apart so key matching sees column 0
    QList<QByteArray> lines;   // each with its own break; the last may lack one
    bool existed = false;
    // The version read, when the file did not change during the read.
    std::optional<ConfigStamp> stamp;

    // The break new lines get: the file's first break, else LF.
    QByteArray newline() const;
    QByteArray join() const;
};

ConfigText split_config_text(const QByteArray& bytes);

// Reads the file. A missing file gives no lines when missingOk, else throws
// SettingsWriteError; any other read failure throws SettingsWriteError.
ConfigText read_config_text(const QString& path, bool missingOk);

// The break at the end of a line ("\r\n", "\n", "\r" or empty).
QByteArray line_break_of(const QByteArray& line);
QByteArray without_break(const QByteArray& line);

// True for a line that starts at column 0 with the key, optional blanks and
// a colon. Comment lines and indented lines never match.
bool is_top_level_key_line(const QByteArray& line, const QByteArray& key);

// Where the value of the top-level key line at `keyLine` ends: the index
// after its last line. A value may go on below its key (a block list or
// mapping, a flow list or a quoted text continued on indented lines); a
// writer that replaces the key's line replaces those lines with it. Blank
// and comment lines count only where more of the value follows them.
qsizetype value_end(const QList<QByteArray>& lines, qsizetype keyLine);

// A double-quoted YAML scalar that reads back as exactly this text:
// backslash, quote and control characters escaped, every other character
// (including those above U+FFFF) written as itself in UTF-8. Never emits
// \u surrogate pairs, which libyaml refuses.
QByteArray yaml_quoted(const QString& text);
QByteArray yaml_quoted(const std::string& utf8);

// A double-quoted scalar that JSON and YAML both read back as this text,
// in pure ASCII: quote, backslash and control characters escaped, every
// other non-ASCII character as \uXXXX, and characters above U+FFFF as
// \UXXXXXXXX (YAML's long form: libyaml refuses surrogate pairs).
QByteArray ascii_quoted(const QString& text);

// One-line YAML form of any value (the JSON form, but with strings through
// yaml_quoted): true, 5, 1.5, null, "text", [1, "a"], {"k": "v"}.
QByteArray yaml_inline(const Json& value);

// Replaces the file in one step through a uniquely named temporary sibling;
// on failure the old file is untouched and the temporary file is removed.
// The caller holds the ConfigWriteLock. Throws SettingsWriteError.
void replace_config_file(const QString& path, const QByteArray& bytes);

// The same for text whose parse the caller holds: the new version's parse
// is kept for the readers, so the change is not parsed a second time.
void replace_config_file(const QString& path, const QByteArray& bytes, ParsedConfig parsed);

// The one way config.yaml comes to be: when no file is at `path`, a new one
// with `bytes`, through the durable writer and under the ConfigWriteLock (a
// link to nothing in its place is replaced, never written through). Returns
// false, writing nothing, when the file exists. Throws SettingsWriteError.
bool create_config_file(const QString& path, const QByteArray& bytes);

// The same with the content of a shipped default (`release`, a regular file
// of at most yaml::MAX_FILE_BYTES), its permissions plus the owner's write,
// and its access and modification times.
bool seed_config_file(const QString& path, const QString& release);

// The parse of `edited` (the text as read, then the given lines replaced),
// taken from the parse of the version it was read from instead of parsing
// the whole text again: each edited line was a one-line top-level entry and
// is again one of the same key on its own. Nothing when that does not hold
// or this process holds no parse of that version; the caller then parses.
std::optional<ParsedConfig> parse_after_line_edits(const ConfigText& edited, const QList<qsizetype>& lines);

// The same for one line replaced in place inside a top-level block entry
// (`api:` and its indented lines): only that entry's lines are parsed again.
// Nothing when the entry is not the last of its key, holds an anchor, or does
// not read alone as that one key; the caller then parses.
std::optional<ParsedConfig> parse_after_block_edit(const ConfigText& edited, qsizetype line);

// The settings windows' writer, for the caller that holds the
// ConfigWriteLock and read `original` under it: every top-level line of each
// changed key becomes "key: value" (a switch true or false, a text
// ASCII-quoted), a key the file lacks gets a line of its own at the end, and
// every line end is written as LF. Top-level keys only. Returns false and
// writes nothing when the new text would not read back with the values (a
// key inside a block the line scan cannot see); replaces the file only when
// the text changed. Throws SettingsWriteError when the new text does not
// parse or the write fails.
bool set(const QString& path, const ConfigText& original, const Changes& changes);

// The model setter's writer, for a key inside a top-level block
// (Key::ApiModel: model in api). In the last block of that name the block's
// own line of the key becomes `key: "text"` (its indent and line break
// kept), or one is added at the block's indent at its end; without a block,
// one is appended. A one-line block (`api: {…}`) takes no line: a block
// appended after it carries its other entries. Every other byte stays. Takes
// the ConfigWriteLock; a missing file throws SettingsWriteError, as does a
// failed write. Returns false, writing nothing, when the text would not read
// back with the value.
bool set_block_text(const QString& path, Key key, const QString& text);

// Parses text the way load_config does and returns the top-level mapping, or
// throws SettingsWriteError saying why the file would not be read. Writers use
// it to refuse a change that would not read back.
Json parse_config_for_check(const QByteArray& bytes);

// The same, with where the entries stand (for replace_config_file).
ParsedConfig parse_config_with_index(const QByteArray& bytes);

// parse_config_with_index of a writer's `edited` text for the file at
// `path` (the caller holds its ConfigWriteLock); when it does not parse and
// the file itself does not either, the failure names the file's own fault
// and line.
ParsedConfig parse_config_edit(const QString& path, const QByteArray& edited);

} // namespace qo::settings
