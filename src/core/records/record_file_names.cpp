#include "core/records/record_file_names.h"

#include <QDir>

namespace qo::records {

namespace {
bool isSeparatorLike(char32_t c)
{
    switch (c) {
    case U'/': case U'\\': case U':':
    // Slash and backslash look-alikes: Windows' best-fit mapping to ANSI code
    // pages turns several of them into real separators.
    case U'\u2044': // FRACTION SLASH
    case U'\u2215': // DIVISION SLASH
    case U'\u2216': // SET MINUS
    case U'\u29F5': // REVERSE SOLIDUS OPERATOR
    case U'\u29F8': // BIG SOLIDUS
    case U'\u29F9': // BIG REVERSE SOLIDUS
    case U'\uFE68': // SMALL REVERSE SOLIDUS
    case U'\uFF0F': // FULLWIDTH SOLIDUS
    case U'\uFF3C': // FULLWIDTH REVERSE SOLIDUS
    case U'\uFF1A': // FULLWIDTH COLON
    case U'\uFE55': // SMALL COLON
    case U'\u2236': // RATIO
        return true;
    default:
        return false;
    }
}
} // namespace

bool is_plain_file_name(const QString& name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    if (name.toUtf8().size() > 255)
        return false;
    const QList<uint> cps = name.toUcs4();
    for (uint u : cps) {
        const char32_t c = char32_t(u);
        if (isSeparatorLike(c))
            return false;
        switch (QChar::category(c)) {
        case QChar::Other_Control:
        case QChar::Other_Format:
        case QChar::Other_Surrogate:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph:
            return false;
        default:
            break;
        }
    }
    // Belt and braces: whatever the platform calls absolute is not a plain name.
    return !QDir::isAbsolutePath(name);
}

} // namespace qo::records
