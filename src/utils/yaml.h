#pragma once
// YAML through libyaml, read into and written from the one tree type.
// Plain scalars are typed as a YAML 1.1 safe loader types them.

#include "base/errors.h"
#include "utils/json.h"

#include <QByteArray>

#include <string>
#include <vector>

namespace qo::yaml {

// A syntax error; line() is 1-based (0 when unknown).
class YamlError : public InvalidValueError {
public:
    YamlError(const std::string& message, int line) : InvalidValueError(message), m_line(line) {}
    int line() const { return m_line; }
    const char* typeName() const override { return "YamlError"; }

private:
    int m_line;
};

// The largest settings file or prompt pack read; anything larger is damaged.
inline constexpr qint64 MAX_FILE_BYTES = 4 * 1024 * 1024;

// Loads the first document. An empty document is null. Throws YamlError,
// also when aliases would expand into more than a million nodes.
Json load(const QByteArray& text);

// Where the entries of a top-level block mapping stand, so that a writer can
// change one line without parsing the file again.
struct TopLevelEntry {
    std::string key;
    int line = 0; // 0-based, as libyaml counts lines
    // The key is a plain scalar at column 0 and its value a scalar without
    // anchor or tag that starts and ends on the key's line: replacing that
    // line by another one-line entry changes nothing else in the document.
    bool oneLine = false;
};
struct TopLevelIndex {
    std::vector<TopLevelEntry> entries; // in file order
};

// load(), also filling `index` when the document is a block mapping (else
// it is left empty).
Json load(const QByteArray& text, TopLevelIndex& index);

// The bytes of a YAML file to load: a regular file of at most MAX_FILE_BYTES
// (a FIFO is refused without waiting). Throws durable::ReadError.
QByteArray read_file(const QString& path);

// Types one plain scalar the way the loader does ("yes" → true, "0x1F" → 31, "~" → null).
Json resolvePlainScalar(const std::string& text);

// Block-style YAML, keys in tree order, non-ASCII kept as UTF-8, and strings
// quoted wherever a plain form would read back as another type.
QByteArray dump(const Json& value);

} // namespace qo::yaml
