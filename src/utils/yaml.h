#pragma once
// YAML through libyaml, read into and written from the one tree type.
// Plain scalars are typed as a YAML 1.1 safe loader types them.

#include "base/errors.h"
#include "utils/json.h"

#include <QByteArray>
#include <QString>

#include <string>
#include <vector>

namespace qo::yaml {

// What is wrong with a file that could not be read, in the kinds the
// clinician is told about (problem_words) and the log names (problem_name).
enum class Problem {
    Syntax,          // anything else the parser refused
    Brackets,        // a [ ] or { } left open or closed twice
    Quotes,          // a quoted text left open
    Layout,          // indentation, a stray ':' or '-'
    Encoding,        // not UTF-8, or a control character
    Aliases,         // anchors and aliases that would expand too far
    TooDeep,         // nested deeper than any file of ours
    UndefinedAlias,  // an alias without its anchor
    Tag,             // a tag the loader does not know
    Unreadable,      // too large, no permission (or not a regular file, where not told apart)
    NotMapping,      // a list or a single value where names and values belong
    Tab,             // a tab where YAML allows only spaces (indentation)
    Utf16,           // saved as UTF-16 (a byte order mark or every other byte NUL)
    Folder,          // a folder stands where the file belongs
    NotAFile,        // a FIFO, device or socket stands where the file belongs
    Last = NotAFile, // new kinds go last: the log keeps each kind's number
};

// A syntax error; line() is 1-based (0 when unknown). what() is the Korean
// cause with its line; detail() keeps the parser's own words for the log
// (never text of the document).
class YamlError : public InvalidValueError {
public:
    YamlError(const std::string& detail, int line);
    // A fault whose kind the loader found itself, not from the parser's words.
    YamlError(const std::string& detail, int line, Problem problem);
    // The same failure told as `message` (a file reader names its file).
    YamlError(const YamlError& cause, const QString& message);
    int line() const { return m_line; }
    Problem problem() const { return m_problem; }
    const std::string& detail() const { return m_detail; }
    const char* typeName() const override { return "YamlError"; }

private:
    int m_line;
    Problem m_problem;
    std::string m_detail;
};

// The kind of a parser's message ("while parsing a flow sequence: …" → Brackets).
Problem classify(const std::string& detail);
// Why a path that read_file refused is no file to read: Folder, NotAFile,
// else Unreadable (too large, no permission, gone meanwhile).
Problem unreadable_problem(const QString& path);
// Korean words for the kind, without the line ("괄호 [ ] 또는 { }의 짝이 맞지 않습니다").
QString problem_words(Problem problem);
// What someone with a text editor does about it, ending where "하면",
// "한 뒤" or "하세요" follows ("그 줄을 고쳐 저장", "파일을 UTF-8로 다시 저장").
QString edit_remedy(Problem problem, int line);
// A fixed English name for the log ("brackets").
const char* problem_name(Problem problem);

// A file that could not be read, told in full: the file's name, the line
// when known, what is wrong and `todo` (what to do about it).
QString unreadable_file_message(const QString& fileName, Problem problem, int line, const QString& todo);
// The same for a failure of read_file or load (a YamlError or a
// durable::ReadError; anything else is told as a syntax fault without line).
QString unreadable_file_message(const QString& fileName, const std::exception& error, const QString& todo);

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

// read_file and load for a file whose failure reaches the clinician: a
// YamlError or durable::ReadError whose what() is unreadable_file_message
// (the file's name, the line, `todo`).
Json load_file(const QString& path, const QString& todo);

// Types one plain scalar the way the loader does ("yes" → true, "0x1F" → 31, "~" → null).
Json resolvePlainScalar(const std::string& text);

// Block-style YAML, keys in tree order, non-ASCII kept as UTF-8, and strings
// quoted wherever a plain form would read back as another type.
QByteArray dump(const Json& value);

} // namespace qo::yaml
