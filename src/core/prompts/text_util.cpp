/*
 * Compares JSON values by meaning and applies one fixed set of rules for whitespace, line breaks,
 * length and digits to Unicode text. values_equal sends numbers and booleans to numbersEqual and
 * recurses through arrays and objects; versioned_name uses it for the version check and the text
 * helpers for the name. strip, rstrip and isBlank all rest on isSpace, and splitLines and
 * hasLineBreak on isLineBreak, so a change to either table reaches its whole group. No state is
 * kept between calls.
 */
#include "core/prompts/text_util.h"

#include <limits>

namespace qo::prompts {

namespace {

bool isNumber(const Json& v) { return v.is_number() || v.is_boolean(); }

// Exact comparison of two numbers of any JSON number kind (bools count as 0/1).
bool numbersEqual(const Json& a, const Json& b)
{
    // Sorts a value into signed, unsigned or floating and writes just the matching output; the
    // others keep the zero they start with below.
    auto asInt = [](const Json& v, bool& isInt, long double& ld, std::int64_t& i, std::uint64_t& u, bool& isUnsigned) {
        isUnsigned = false;
        isInt = true;
        if (v.is_boolean()) {
            i = v.get<bool>() ? 1 : 0;
        } else if (v.is_number_unsigned()) {
            u = v.get<std::uint64_t>();
            isUnsigned = true;
        } else if (v.is_number_integer()) {
            i = v.get<std::int64_t>();
        } else {
            isInt = false;
            ld = static_cast<long double>(v.get<double>());
        }
    };
    bool ai, bi, au, bu;
    long double ad = 0, bd = 0;
    std::int64_t aI = 0, bI = 0;
    std::uint64_t aU = 0, bU = 0;
    asInt(a, ai, ad, aI, aU, au);
    asInt(b, bi, bd, bI, bU, bu);
    // Integers are compared without a trip through floating point. The sign test comes before the
    // cast: -1 cast to unsigned would equal 18446744073709551615, but bI >= 0 fails first and the
    // two stay different.
    if (ai && bi) {
        if (au && bu)
            return aU == bU;
        if (au)
            return bI >= 0 && static_cast<std::uint64_t>(bI) == aU;
        if (bu)
            return aI >= 0 && static_cast<std::uint64_t>(aI) == bU;
        return aI == bI;
    }
    // At least one side is floating here, so an integer side is widened to match: 1 and 1.0
    // compare equal. NaN equals nothing, itself included.
    if (ai)
        ad = au ? static_cast<long double>(aU) : static_cast<long double>(aI);
    if (bi)
        bd = bu ? static_cast<long double>(bU) : static_cast<long double>(bI);
    return ad == bd;
}

} // namespace

bool values_equal(const Json& left, const Json& right)
{
    // Has to come before the type check, because true and 1, or 1 and 1.0, carry different JSON
    // types and would be refused there.
    if (isNumber(left) && isNumber(right))
        return numbersEqual(left, right);
    if (left.type() != right.type())
        return false;
    switch (left.type()) {
    case Json::value_t::null: return true;
    case Json::value_t::string: return left.get_ref<const std::string&>() == right.get_ref<const std::string&>();
    case Json::value_t::array: {
        if (left.size() != right.size())
            return false;
        for (size_t i = 0; i < left.size(); ++i)
            if (!values_equal(left[i], right[i]))
                return false;
        return true;
    }
    case Json::value_t::object: {
        // Keys are unique within an object, so equal sizes plus every left key found on the right
        // is enough; no second pass from right to left is needed.
        if (left.size() != right.size())
            return false;
        for (auto it = left.begin(); it != left.end(); ++it) {
            auto other = right.find(it.key());
            if (other == right.end() || !values_equal(it.value(), *other))
                return false;
        }
        return true;
    }
    default: return left == right;
    }
}

bool has_text(const Json& entry, const char* field)
{
    const auto it = entry.find(field);
    return it != entry.end() && it->is_string() && !text::isBlank(text::str(*it));
}

std::optional<QString> versioned_name(const Json& entry, const char* block, qsizetype maxLength)
{
    const auto it = entry.find(block);
    if (it == entry.end() || !it->is_object())
        return std::nullopt;
    const Json& meta = *it;
    // The version is compared by value, so 1, 1.0 and true pass while the string "1" does not.
    if (!meta.contains("version") || !values_equal(meta["version"], Json(1)))
        return std::nullopt;
    if (!meta.contains("name") || !meta["name"].is_string())
        return std::nullopt;
    const QString name = text::str(meta["name"]);
    // All three tests see the untrimmed name: padding counts towards maxLength, and a trailing tab
    // or newline rejects the name instead of being stripped.
    if (text::isBlank(name) || text::length(name) > maxLength || text::hasControlCharacter(name))
        return std::nullopt;
    return text::strip(name);
}

namespace text {

QString str(const Json& value) { return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString(); }

QStringList strings(const Json& list)
{
    QStringList out;
    if (!list.is_array())
        return out;
    for (const Json& item : list)
        if (item.is_string())
            out << QString::fromStdString(item.get<std::string>());
    return out;
}

bool isSpace(char16_t c)
{
    // Every listed character fits one UTF-16 unit, so callers can test unit by unit. The
    // zero-width space U+200B lies just past the 0x200A range and is kept as text.
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

QString strip(const QString& s)
{
    qsizetype begin = 0, end = s.size();
    while (begin < end && isSpace(s.at(begin).unicode()))
        ++begin;
    while (end > begin && isSpace(s.at(end - 1).unicode()))
        --end;
    return s.mid(begin, end - begin);
}

QString rstrip(const QString& s)
{
    qsizetype end = s.size();
    while (end > 0 && isSpace(s.at(end - 1).unicode()))
        --end;
    return s.left(end);
}

bool isBlank(const QString& s) { return strip(s).isEmpty(); }

bool hasControlCharacter(const QString& s)
{
    for (const QChar c : s)
        if (c.unicode() < 32)
            return true;
    return false;
}

qsizetype length(const QString& s)
{
    qsizetype n = 0;
    for (qsizetype i = 0; i < s.size(); ++i) {
        // A surrogate pair counts once, so "A" plus one emoji has size 3 but length 2. An unpaired
        // surrogate still counts as one.
        if (s.at(i).isHighSurrogate() && i + 1 < s.size() && s.at(i + 1).isLowSurrogate())
            ++i;
        ++n;
    }
    return n;
}

namespace {
bool isLineBreak(char16_t c)
{
    // Each of these is also a space for isSpace, but not the reverse: 0x1F is stripped at the ends
    // yet does not break a line.
    return c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E || c == 0x85
        || c == 0x2028 || c == 0x2029;
}
} // namespace

QStringList splitLines(const QString& s)
{
    QStringList out;
    qsizetype start = 0;
    qsizetype i = 0;
    while (i < s.size()) {
        const char16_t c = s.at(i).unicode();
        if (isLineBreak(c)) {
            out << s.mid(start, i - start);
            // Steps over the \n of a \r\n pair, or "a\r\nb" would yield an empty line between its
            // two lines.
            if (c == '\r' && i + 1 < s.size() && s.at(i + 1) == u'\n')
                ++i;
            start = i + 1;
        }
        ++i;
    }
    // A final break opens no further line: "a\n" gives one line, "\n\n" two empty ones, and empty
    // text none.
    if (start < s.size())
        out << s.mid(start);
    return out;
}

bool hasLineBreak(const QString& s)
{
    for (QChar c : s)
        if (isLineBreak(c.unicode()))
            return true;
    return false;
}

qsizetype count(const QString& haystack, const QString& needle)
{
    // An empty needle would match at every position without moving from forward, and the loop
    // below would not end.
    if (needle.isEmpty())
        return 0;
    qsizetype n = 0;
    qsizetype from = 0;
    while (true) {
        const qsizetype at = haystack.indexOf(needle, from);
        if (at < 0)
            break;
        ++n;
        from = at + needle.size();
    }
    return n;
}

QRegularExpression pattern(const QString& re, bool caseInsensitive, bool multiline)
{
    QRegularExpression::PatternOptions options = QRegularExpression::UseUnicodePropertiesOption;
    if (caseInsensitive)
        options |= QRegularExpression::CaseInsensitiveOption;
    if (multiline)
        options |= QRegularExpression::MultilineOption;
    return QRegularExpression(re, options);
}

qint64 digitsValue(const QString& digits)
{
    qint64 value = 0;
    const qint64 cap = std::numeric_limits<qint64>::max() / 16;
    for (qsizetype i = 0; i < digits.size(); ++i) {
        int d = 0;
        // Digits beyond the 16-bit range take two units, so the pair is joined before its value is
        // looked up and the extra step skips its second half.
        if (digits.at(i).isHighSurrogate() && i + 1 < digits.size()) {
            d = QChar::digitValue(QChar::surrogateToUcs4(digits.at(i), digits.at(i + 1)));
            ++i;
        } else {
            d = digits.at(i).digitValue();
        }
        // A character that is no digit counts as 0 but still takes a place: "1x2" gives 102.
        if (d < 0)
            d = 0;
        value = value > cap ? cap : value * 10 + d;
    }
    return value;
}

} // namespace text
} // namespace qo::prompts
