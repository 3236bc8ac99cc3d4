/*
 * Turns one typed medication name into search strings by cutting text away step by step. The name
 * is whitespace-collapsed first, and build_search_candidates then derives each form from that text
 * or from the bracket-free or dose-free form made before it. addCandidate drops blanks and
 * repeats, so the order of its calls is the order of the result. The patterns are function-local
 * statics, built on first use and shared by later calls.
 */
#include "core/medication/medication_lookup.h"

#include <QRegularExpression>

#include <algorithm>

namespace qo::medication {

namespace {

// Lets \s and \d follow Unicode, so an ideographic space or a full-width digit matches as well.
constexpr auto kUnicode = QRegularExpression::UseUnicodePropertiesOption;

const QRegularExpression& whitespaceRuns()
{
    static const QRegularExpression re(QStringLiteral("\\s+"), kUnicode);
    return re;
}

const QRegularExpression& bracketedRuns()
{
    static const QRegularExpression re(QStringLiteral("[(（\\[][^)）\\]]*[)）\\]]"), kUnicode);
    return re;
}

// A run with at least one character inside; its inside is captured.
const QRegularExpression& filledBracketedRun()
{
    static const QRegularExpression re(QStringLiteral("[(（\\[]([^)）\\]]+)[)）\\]]"), kUnicode);
    return re;
}

// Amount and unit; µ, μ and Μ fold to one letter, so all three match "μg".
const QRegularExpression& doseExpressions()
{
    static const QRegularExpression re(
        QStringLiteral("\\d+(?:\\.\\d+)?\\s*(?:%|mg|ml|mL|μg|mcg|g|kg|회|밀리그램|마이크로그램|그램)"),
        kUnicode | QRegularExpression::CaseInsensitiveOption);
    return re;
}

// One alternation, tried left to right in this order at each position, so
// "점안액" goes whole rather than leaving "점안" behind once "액" is gone.
const QRegularExpression& dosageFormWords()
{
    static const QRegularExpression re(
        QStringLiteral("정|캡슐|시럽|액|주사|현탁|나잘스프레이|스프레이|점안액|점이액|점비액|크림|연고|패치|흡입제|"
                       "할러|디스커스|에어로솔|레스피매트|과립|산제|좌제|트로키"),
        kUnicode);
    return re;
}

const QRegularExpression& koreanUnitWords()
{
    static const QRegularExpression re(QStringLiteral("밀리그램|마이크로그램|그램"), kUnicode);
    return re;
}

const QRegularExpression& saltWords()
{
    static const QRegularExpression re(
        QStringLiteral("시트르산염|염산염|황산염|푸마르산염|말레산염|아세트산염|타르타르산염"), kUnicode);
    return re;
}

const QRegularExpression& keywordPunctuation()
{
    static const QRegularExpression re(QStringLiteral("[_/.\\-\\s()（）\\[\\]]+"), kUnicode);
    return re;
}

const QRegularExpression& doseFreeSeparators()
{
    static const QRegularExpression re(QStringLiteral("[_/\\-.,]+"), kUnicode);
    return re;
}

QString removed(QString text, const QRegularExpression& re) { return text.remove(re); }

bool isHangulSyllable(QChar c) { return c.unicode() >= 0xAC00 && c.unicode() <= 0xD7A3; }

// Collapses again because the removals leave gaps behind. Repeats are found by exact,
// case-sensitive text, and the earlier place in the list stays.
void addCandidate(QStringList& list, const QString& value)
{
    const QString cleaned = collapse_whitespace(value);
    if (!cleaned.isEmpty() && !list.contains(cleaned))
        list << cleaned;
}

// Doses go before punctuation and spaces: the other way round, "가나2 5mg" would close up to
// "가나25mg" and lose its 2 with the dose.
QString keywordOfCleaned(const QString& cleaned)
{
    QString text = _strip_parenthetical_content(cleaned);
    text = removed(text, doseExpressions());
    text = removed(text, dosageFormWords());
    text = removed(text, keywordPunctuation()).trimmed();
    // Under two characters is too little to search by, so the first six of the cleaned name stand
    // in. Counting code points keeps a surrogate pair whole.
    if (text.toUcs4().size() < 2) {
        const QList<uint> points = cleaned.toUcs4();
        return QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()),
                                 std::min<qsizetype>(6, points.size()));
    }
    return text;
}

} // namespace

QString collapse_whitespace(const QString& text)
{
    QString out = text;
    out.replace(whitespaceRuns(), QStringLiteral(" "));
    return out.trimmed();
}

QString _strip_parenthetical_content(const QString& text) { return removed(text, bracketedRuns()); }

QString extract_drug_keyword(const QString& name) { return keywordOfCleaned(collapse_whitespace(name)); }

// "가나다정 2.5mg(라마바염산염)" gives "가나다정 2.5mg", "가나다정", "가나다", "라마바염산염", "라마바" and last the whole name.
QStringList build_search_candidates(const QString& name)
{
    QStringList list;
    const QString cleaned = collapse_whitespace(name);
    if (cleaned.isEmpty())
        return list;

    const QRegularExpressionMatch bracket = filledBracketedRun().match(cleaned);
    const QString bracketContent = bracket.hasMatch() ? bracket.captured(1).trimmed() : QString();

    const QString bracketFree = _strip_parenthetical_content(cleaned).trimmed();
    addCandidate(list, bracketFree);

    // The dose must go before the separators turn into spaces, or "2.5mg" would split and leave a
    // stray "2".
    QString doseFree = removed(bracketFree, doseExpressions());
    doseFree.replace(doseFreeSeparators(), QStringLiteral(" "));
    doseFree = collapse_whitespace(doseFree);
    addCandidate(list, doseFree);

    addCandidate(list, keywordOfCleaned(cleaned));

    QString hangul;
    for (const QChar c : bracketFree)
        if (isHangulSyllable(c))
            hangul += c;
    // The Hangul comes from text that still has its dose: "가나다5밀리그램정" arrives here as "가나다밀리그램정"
    // and ends as "가나다".
    hangul = removed(hangul, koreanUnitWords());
    hangul = removed(hangul, dosageFormWords());
    addCandidate(list, hangul);

    const qsizetype space = doseFree.indexOf(u' ');
    if (space >= 0)
        addCandidate(list, doseFree.left(space));

    if (!bracketContent.isEmpty()) {
        addCandidate(list, bracketContent);
        addCandidate(list, removed(bracketContent, saltWords()).trimmed());
    }
    // Without brackets this equals the first candidate and is dropped as a repeat.
    addCandidate(list, cleaned);
    return list;
}

QString format_search_candidate_context(const QStringList& names)
{
    QStringList lines;
    for (const QString& name : names) {
        const QString cleaned = collapse_whitespace(name);
        if (cleaned.isEmpty())
            continue;
        lines << QStringLiteral("- ") + cleaned + QStringLiteral(": ") +
                     build_search_candidates(cleaned).join(QStringLiteral(" | "));
    }
    return lines.join(u'\n');
}

} // namespace qo::medication
