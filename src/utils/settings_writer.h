#pragma once
// Line-level editing of config.yaml. The file is never re-emitted from a
// parsed tree: users edit it by hand and installers append blocks, so every
// writer changes single lines and swaps the whole file in one step.
//
// Every writer of the file (this area, the hub preferences writer, the
// settings migration) must hold a ConfigWriteLock from reading the old text
// until the new file is in place, or two writers can lose each other's change.

#include "base/errors.h"
#include "utils/json.h"

#include <QByteArray>
#include <QList>
#include <QLockFile>
#include <QString>
#include <memory>
#include <mutex>

namespace qo::settings {

// A write to the settings file failed; what() is the reason in Korean. The
// tray shows it after "config.yaml 저장 실패: " (see save_failure_message).
QO_DECLARE_ERROR(SettingsWriteError, OsError);

// "config.yaml 저장 실패: " followed by the failure's text.
QString save_failure_message(const std::exception& error);

// Serialises writers of one settings file: a process-wide mutex for the
// threads of this process and a lock file beside the target
// (".config.yaml.lock") for the tray, the main window and any other process.
// Throws SettingsWriteError when the lock cannot be taken in time.
class ConfigWriteLock {
public:
    explicit ConfigWriteLock(const QString& targetPath, int timeoutMs = 10000);
    ~ConfigWriteLock();
    ConfigWriteLock(const ConfigWriteLock&) = delete;
    ConfigWriteLock& operator=(const ConfigWriteLock&) = delete;

private:
    std::unique_lock<std::recursive_mutex> m_guard;
    std::unique_ptr<QLockFile> m_file;
    bool m_ownsFile = false;
};

// The file as lines that keep their own line breaks (CR LF, LF or CR), so
// that joining them gives the original bytes back exactly.
struct ConfigText {
    QByteArray bom;            // a leading UTF-8 byte order mark, kept apart so key matching sees column 0
    QList<QByteArray> lines;   // each with its own break; the last may lack one
    bool existed = false;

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

// A value of the file as text, the way every reader of it sees it: strings
// as written, booleans "true"/"false", floats in their shortest form,
// anything else as JSON.
QString value_text(const Json& value);

// One-line YAML form of any value (the JSON form, but with strings through
// yaml_quoted): true, 5, 1.5, null, "text", [1, "a"], {"k": "v"}.
QByteArray yaml_inline(const Json& value);

// Replaces the file in one step through a uniquely named temporary sibling;
// on failure the old file is untouched and the temporary file is removed.
// The caller holds the ConfigWriteLock. Throws SettingsWriteError.
void replace_config_file(const QString& path, const QByteArray& bytes);

// Parses text the way load_config does and returns the top-level mapping, or
// throws SettingsWriteError saying why the file would not be read. Writers use
// it to refuse a change that would not read back.
Json parse_config_for_check(const QByteArray& bytes);

} // namespace qo::settings
