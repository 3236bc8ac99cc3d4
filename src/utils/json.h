#pragma once
// The one tree type for structured data (JSON and YAML alike), and the
// serialiser whose output matches what our servers and files expect byte for
// byte: Python-style separators, ASCII escaping and shortest float repr.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace qo {

using Json = nlohmann::ordered_json;

inline std::string toStd(const QString& s) { return s.toStdString(); }
inline QString toQ(const std::string& s) { return QString::fromStdString(s); }

namespace json {

struct DumpOptions {
    bool ensureAscii = true;      // \uXXXX for every non-ASCII code point (surrogate pairs above U+FFFF)
    bool sortKeys = false;
    int indent = -1;              // < 0: one line
    const char* itemSeparator = ", ";
    const char* keySeparator = ": ";
};

// Compact form: "," and ":" with no spaces.
DumpOptions compact(bool ensureAscii = true, bool sortKeys = false);

// Serialises with the options: separators as given (", " and ": " by default),
// non-ASCII escaped as \uXXXX when asked, keys sorted by code point when asked,
// floats as formatDouble writes them. NaN and infinities are refused with
// InvalidValueError.
std::string dumps(const Json& value, const DumpOptions& options = {});
QByteArray dumpsBytes(const Json& value, const DumpOptions& options = {});
// The same text appended to `out` (a megabyte payload is written once, not copied).
void dumpInto(QByteArray& out, const Json& value, const DumpOptions& options = {});
// The same text as consecutive pieces, where every string of at least
// `referenceFrom` bytes that needs no escaping is a piece of its own that
// points into `value` (no copy): `value` must outlive the pieces.
QList<QByteArray> dumpPieces(const Json& value, const DumpOptions& options, qsizetype referenceFrom);

// A float in its shortest round-trip digits, always marked as a float
// ("1.0", "1e-05", "1e+16").
std::string formatDouble(double value);

// Deepest nesting of arrays and objects any parse accepts. Deeper text is
// refused before the tree is built: copying or freeing such a tree recurses
// once per level and would overflow the stack.
inline constexpr int MAX_NESTING = 512;

// Parses JSON text. Throws InvalidValueError with the parser's position on bad
// input, and for text nested deeper than MAX_NESTING.
Json parse(const QByteArray& text);
Json parse(const std::string& text);
std::optional<Json> tryParse(const QByteArray& text);
// A JSON array of the strings.
Json stringArray(const QStringList& list);

// Small readers that never throw on a wrong type.
QString stringValue(const Json& object, const char* key, const QString& fallback = {});
bool boolValue(const Json& object, const char* key, bool fallback = false);
qint64 intValue(const Json& object, const char* key, qint64 fallback = 0);

// The member at key, or a null value when object is no mapping or lacks it.
const Json& member(const Json& object, const char* key);

// Truth as settings and model answers mean it: a true boolean, a non-zero
// number, a non-empty text, list or mapping.
bool truthy(const Json& value);

// base with top's keys laid over it (top level only); a base that is no
// mapping starts empty, a top that is no mapping changes nothing.
Json overlaid(Json base, const Json& top);

} // namespace json
} // namespace qo
