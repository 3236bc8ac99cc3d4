/*
 * Normalises model ids, labels and response times for history headers, and formats times for
 * display. Response_seconds reduces a JSON value to a finite, non-negative number or nothing; the
 * two formatters do not test for that again, so a raw value has to pass through it first.
 */
#include "core/jobs/history_metadata.h"

#include <QRegularExpression>
#include <cmath>
#include <charconv>

namespace qo::jobs {

namespace {

const QRegularExpression& lineBreaksAndBars()
{
    static const QRegularExpression re(QStringLiteral("[\\r\\n|]+"));
    return re;
}

const QRegularExpression& whiteRuns()
{
    static const QRegularExpression re(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption);
    return re;
}

std::optional<double> checked(double value)
{
    if (std::isnan(value) || std::isinf(value) || value < 0)
        return std::nullopt;
    return value;
}

// Fixed decimals rounded from the exact binary value, ties to even (1.25
// gives "1.2"); never the locale's separator.
QString fixed(double value, int decimals)
{
    // The largest double has 309 digits before the point, so with one or three decimals it fits
    // and the error code needs no check.
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    return QString::fromLatin1(buffer, result.ptr - buffer);
}

} // namespace

QString model_id(const QString& value)
{
    // Runs of white space and "|" become one space; ends trimmed.
    QString out;
    out.reserve(value.size());
    bool pending = false;
    for (const QChar c : value) {
        if (c.isSpace() || c == QLatin1Char('|')) {
            // A separator is only noted here and written once another character follows, which
            // drops leading and trailing runs: " a | b " gives "a b".
            pending = !out.isEmpty();
            continue;
        }
        if (pending)
            out += QLatin1Char(' ');
        pending = false;
        out += c;
    }
    return out;
}

QString model_id(const Json& value)
{
    if (!value.is_string())
        return {};
    return model_id(toQ(value.get<std::string>()));
}

std::optional<double> response_seconds(const Json& value)
{
    if (value.is_null() || value.is_boolean())
        return std::nullopt;
    if (value.is_number())
        return checked(value.get<double>());
    if (value.is_string()) {
        bool ok = false;
        const double parsed = toQ(value.get<std::string>()).trimmed().toDouble(&ok);
        if (!ok)
            return std::nullopt;
        return checked(parsed);
    }
    return std::nullopt;
}

QString format_response_seconds(double seconds)
{
    return fixed(seconds, 3);
}

QString response_label(std::optional<double> seconds)
{
    if (!seconds)
        return QStringLiteral("기록 없음");
    // One decimal would turn 0.04 into "0.0"; an exact zero still shows as "0.0초".
    if (*seconds > 0 && *seconds < 0.1)
        return QStringLiteral("0.1초 미만");
    return fixed(*seconds, 1) + QStringLiteral("초");
}

QString header_text(const QString& value)
{
    QString text = value;
    // Bars go first so the second pass can merge the spaces around them: "a | b" becomes "a b".
    text.replace(lineBreaksAndBars(), QStringLiteral(" "));
    text.replace(whiteRuns(), QStringLiteral(" "));
    return text.trimmed();
}

qsizetype code_point_count(const QString& text)
{
    qsizetype count = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
        ++count;
    }
    return count;
}

QString left_code_points(const QString& text, qsizetype count)
{
    qsizetype seen = 0;
    qsizetype i = 0;
    while (i < text.size() && seen < count) {
        // Same pair test as code_point_count, so the cut never splits a surrogate pair.
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
        ++i;
        ++seen;
    }
    return text.left(i);
}

} // namespace qo::jobs
