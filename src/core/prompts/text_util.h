#pragma once
// Small text and value rules shared by the prompt library. The server and
// every other PC compute the same digests, ids and compiled prompts from the
// same packs, so stripping, line splitting and equality follow one fixed
// definition here (the one the server uses) rather than Qt's defaults.

#include "utils/json.h"

#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <optional>

namespace qo::prompts {

// Equality as the server's data model has it: mappings compare regardless of
// key order, lists element-wise, numbers by value (true == 1), strings exactly.
bool values_equal(const Json& left, const Json& right);

// True when the entry's `field` is a string that is not blank.
bool has_text(const Json& entry, const char* field);

// The trimmed name in an entry's metadata mapping under `block`
// ({version: 1, name: ...}): a string that is not blank, at most maxLength
// characters before trimming and with no character below code 32; else nothing.
std::optional<QString> versioned_name(const Json& entry, const char* block, qsizetype maxLength);

namespace text {

// The string of a JSON value (empty for anything else).
QString str(const Json& value);
inline Json json(const QString& value) { return Json(value.toStdString()); }
QStringList strings(const Json& list); // the string items of a list; non-strings skipped

bool isSpace(char16_t c);
QString strip(const QString& s);
QString rstrip(const QString& s);
bool isBlank(const QString& s);
// Any character below code 32 (names are a single line of plain text).
bool hasControlCharacter(const QString& s);
// Text limits count Unicode code points, not UTF-16 units.
qsizetype length(const QString& s);
// Lines without their breaks; \r\n, \r, \n, \v, \f, \x1c-\x1e, \x85, U+2028 and U+2029 all break.
QStringList splitLines(const QString& s);
bool hasLineBreak(const QString& s);
// Non-overlapping occurrences.
qsizetype count(const QString& haystack, const QString& needle);

// Unicode-aware pattern (\w, \d, \b, \s over all scripts).
QRegularExpression pattern(const QString& re, bool caseInsensitive = false, bool multiline = false);

// The integer value of a run of (possibly non-ASCII) decimal digits, saturating.
qint64 digitsValue(const QString& digits);

} // namespace text
} // namespace qo::prompts
