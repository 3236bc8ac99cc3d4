/*
 * Reads typed fields out of JSON and gathers the problems it finds instead of stopping at the
 * first. A reader method looks its key up and, on a missing or badly typed value, adds an issue
 * with the dotted path and hands back a fallback, an empty optional or a shorter list. A returned
 * value alone therefore does not tell whether the input was good; the collected issues do.
 * RecordValidationError turns such a list into one exception whose text is built at construction.
 */
#include "core/records/record_validation.h"

#include "core/records/record_enums.h"
#include "core/records/record_reader_p.h"

#include <cmath>

namespace qo::records {

namespace {
// A hostile argument list can hold thousands of bad entries; the message names
// the first ones and counts the rest.
constexpr int kShownIssues = 20;

std::string describe(const QString& record, const QList<ValidationIssue>& issues)
{
    // With 25 issues the head still says 25 errors, 20 lines follow and the last reads "... and 5
    // more"; an issue with no location shows its message alone.
    QStringList lines;
    for (int i = 0; i < issues.size() && i < kShownIssues; ++i) {
        const ValidationIssue& issue = issues.at(i);
        lines.append(issue.location.isEmpty() ? issue.message : issue.location + QStringLiteral(": ") + issue.message);
    }
    if (issues.size() > kShownIssues)
        lines.append(QStringLiteral("... and %1 more").arg(issues.size() - kShownIssues));
    QString head = QStringLiteral("%1 validation error%2 for %3")
                       .arg(issues.size())
                       .arg(issues.size() == 1 ? QString() : QStringLiteral("s"))
                       .arg(record);
    return QString(head + QStringLiteral("\n") + lines.join(QLatin1Char('\n'))).toStdString();
}
} // namespace

RecordValidationError::RecordValidationError(const QString& record, const QList<ValidationIssue>& issues)
    : InvalidValueError(describe(record, issues)), m_record(record), m_issues(issues)
{
}

QStringList RecordValidationError::messages() const
{
    QStringList out;
    for (const ValidationIssue& issue : m_issues)
        out.append(issue.message);
    return out;
}

namespace detail {

QStringList splitEnumNames(const char* stringified)
{
    // Splits at each comma and trims, so "Low, High" gives Low and High; an empty text gives one
    // empty name.
    QStringList out;
    for (const QString& part : QString::fromLatin1(stringified).split(QLatin1Char(',')))
        out.append(part.trimmed());
    return out;
}

QString quotedValue(const QString& value)
{
    constexpr int kMaxShown = 100;
    // Counted in code points, not UTF-16 units, so the cut at 100 cannot split a surrogate pair.
    QList<uint> cps = value.toUcs4();
    bool cut = cps.size() > kMaxShown;
    if (cut)
        cps.resize(kMaxShown);
    bool hasSingle = false, hasDouble = false;
    for (uint c : cps) {
        hasSingle |= c == '\'';
        hasDouble |= c == '"';
    }
    // Double quotes are used only when the shown text has a single quote and no double one; with
    // both kinds present it stays in single quotes and the inner single ones are escaped.
    const char quote = (hasSingle && !hasDouble) ? '"' : '\'';
    QString out{QLatin1Char(quote)};
    for (uint c : cps) {
        if (c == '\\') {
            out += QStringLiteral("\\\\");
        } else if (c == static_cast<uint>(quote)) {
            out += QLatin1Char('\\') + QLatin1Char(quote);
        } else if (c == '\n') {
            out += QStringLiteral("\\n");
        } else if (c == '\r') {
            out += QStringLiteral("\\r");
        } else if (c == '\t') {
            out += QStringLiteral("\\t");
        } else {
            const auto cat = QChar::category(char32_t(c));
            const bool printable = c == ' '
                || !(cat == QChar::Other_Control || cat == QChar::Other_Format || cat == QChar::Other_Surrogate
                     || cat == QChar::Other_PrivateUse || cat == QChar::Other_NotAssigned
                     || cat == QChar::Separator_Line || cat == QChar::Separator_Paragraph
                     || cat == QChar::Separator_Space);
            if (printable)
                out += QString::fromUcs4(reinterpret_cast<const char32_t*>(&c), 1);
            else if (c < 0x100)
                out += QStringLiteral("\\x%1").arg(c, 2, 16, QLatin1Char('0'));
            else if (c < 0x10000)
                out += QStringLiteral("\\u%1").arg(c, 4, 16, QLatin1Char('0'));
            else
                out += QStringLiteral("\\U%1").arg(c, 8, 16, QLatin1Char('0'));
        }
    }
    out += QLatin1Char(quote);
    if (cut)
        out += QStringLiteral("...");
    return out;
}

FieldReader::FieldReader(const Json& object, QString location, Issues& issues)
    : m_location(std::move(location)), m_issues(issues)
{
    // Only the address is kept, so the JSON must outlive the reader. For anything but an object
    // one issue is added here, and later lookups find nothing.
    if (object.is_object())
        m_object = &object;
    else
        m_issues.add(m_location, QStringLiteral("Input should be a valid dictionary"));
}

QString FieldReader::at(const char* key) const
{
    const QString k = QString::fromLatin1(key);
    // Location "items.2" with key "name" gives "items.2.name"; at the top level the key stands
    // alone, without a leading dot.
    return m_location.isEmpty() ? k : m_location + QLatin1Char('.') + k;
}

QString FieldReader::at(const char* key, size_t index) const
{
    return at(key) + QLatin1Char('.') + QString::number(index);
}

const Json* FieldReader::field(const char* key) const
{
    if (!m_object)
        return nullptr;
    auto it = m_object->find(key);
    // A key present with null still gives a pointer, so callers can tell null from absent.
    return it == m_object->end() ? nullptr : &*it;
}

void FieldReader::missing(const char* key)
{
    // Silent when the input was no object, since the constructor has reported that once for the
    // whole record.
    if (m_object)
        m_issues.add(at(key), QStringLiteral("Field required"));
}

void FieldReader::wrongType(const QString& location, const char* expected)
{
    m_issues.add(location, QStringLiteral("Input should be a valid ") + QString::fromLatin1(expected));
}

bool FieldReader::stringValue(const Json& v, const QString& location, QString& out)
{
    if (!v.is_string()) {
        wrongType(location, "string");
        return false;
    }
    out = QString::fromStdString(v.get_ref<const std::string&>());
    return true;
}

std::optional<QString> FieldReader::requiredString(const char* key)
{
    // An explicit null is present but no string, so it is reported as a wrong type, not as
    // missing.
    const Json* v = field(key);
    if (!v) {
        missing(key);
        return std::nullopt;
    }
    QString out;
    if (!stringValue(*v, at(key), out))
        return std::nullopt;
    return out;
}

QString FieldReader::stringOr(const char* key, const QString& fallback)
{
    // An absent key takes the fallback without an issue; a wrong type, null included, takes it too
    // but is reported.
    const Json* v = field(key);
    if (!v)
        return fallback;
    QString out;
    return stringValue(*v, at(key), out) ? out : fallback;
}

std::optional<QString> FieldReader::optionalString(const char* key)
{
    const Json* v = field(key);
    // Here null counts as absent and is not reported, unlike in requiredString and stringOr.
    if (!v || v->is_null())
        return std::nullopt;
    QString out;
    if (!stringValue(*v, at(key), out))
        return std::nullopt;
    return out;
}

bool FieldReader::boolOr(const char* key, bool fallback)
{
    const Json* v = field(key);
    if (!v)
        return fallback;
    // Only a JSON true or false passes; 1 or "true" is reported and the fallback returned.
    if (!v->is_boolean()) {
        wrongType(at(key), "boolean");
        return fallback;
    }
    return v->get<bool>();
}

namespace {
// Function-call arguments arrive as a protobuf Struct on the relay's side, so
// whole numbers may come back as 1.0; only those count as integers.
std::optional<qint64> integerOf(const Json& v)
{
    if (v.is_number_integer()) {
        // is_number_integer also holds for unsigned values, and one above INT64_MAX would turn
        // negative in the signed read below.
        if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            return std::nullopt;
        return v.get<std::int64_t>();
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        // Below 9.0e15 a double still holds each whole number exactly, so the cast loses nothing:
        // 3.0 gives 3, while 2.5, infinity and 1e16 are refused.
        if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.0e15)
            return static_cast<qint64>(d);
    }
    return std::nullopt;
}
} // namespace

std::optional<qint64> FieldReader::requiredInt(const char* key)
{
    const Json* v = field(key);
    if (!v) {
        missing(key);
        return std::nullopt;
    }
    auto n = integerOf(*v);
    if (!n)
        wrongType(at(key), "integer");
    return n;
}

const Json* FieldReader::listField(const char* key)
{
    const Json* v = field(key);
    if (!v)
        return nullptr;
    if (!v->is_array()) {
        wrongType(at(key), "list");
        return nullptr;
    }
    return v;
}

QStringList FieldReader::stringList(const char* key, int minItems)
{
    QStringList out;
    const Json* v = listField(key);
    if (!v) {
        // listField gives null both for an absent key and for a non-list it has already reported;
        // the second lookup keeps the latter from being called missing as well.
        if (minItems > 0 && !field(key))
            missing(key);
        return out;
    }
    for (size_t i = 0; i < v->size(); ++i) {
        QString s;
        if (stringValue((*v)[i], at(key, i), s))
            out.append(s);
    }
    // Counts the entries given, not those accepted: ["a", 3] with a minimum of 2 yields one issue,
    // at index 1, and none about the length.
    if (static_cast<int>(v->size()) < minItems)
        m_issues.add(at(key), QStringLiteral("List should have at least %1 item after validation, not %2")
                                  .arg(minItems)
                                  .arg(v->size()));
    return out;
}

QList<qint64> FieldReader::intList(const char* key)
{
    QList<qint64> out;
    const Json* v = listField(key);
    if (!v)
        return out;
    for (size_t i = 0; i < v->size(); ++i) {
        // Bad entries are reported and left out, so positions can shift: [1, 2.5, 3.0] gives 1 and
        // 3, with an issue at index 1.
        if (auto n = integerOf((*v)[i]))
            out.append(*n);
        else
            wrongType(at(key, i), "integer");
    }
    return out;
}

bool expectObject(const Json& value, const QString& location, const char* record, Issues& issues)
{
    if (value.is_object())
        return true;
    issues.add(location, QStringLiteral("Input should be a valid dictionary or instance of ") + QString::fromLatin1(record));
    return false;
}

} // namespace detail
} // namespace qo::records
