/*
 * Cuts a prompt into named sections and uses them to hold a candidate to the parts it was allowed
 * to change. prompt_sections and join_user are opposites: section texts keep every character, so
 * an untouched section goes back exactly as it was. scope_violations reports changes outside the
 * allowed ids, and restore_outside_scope undoes them. normalize_auto_candidate does similar work
 * by CASE key, but also accepts new CASEs and returns notes on what it put back.
 */
#include "core/assistant/prompt_scope.h"

#include "core/assistant/prompt_assistant.h"
#include "core/prompts/auto_composition.h"

#include <QRegularExpression>
#include <QSet>

namespace qo::assistant {

namespace {

// Lines with their line breaks.
QStringList linesWithEnds(const QString& text)
{
    // Joined together, the lines give the text back; the last has no break if the text ends
    // without one, and an empty text gives no lines.
    QStringList lines;
    qsizetype start = 0;
    while (start < text.size()) {
        qsizetype end = text.indexOf(QLatin1Char('\n'), start);
        end = end < 0 ? text.size() : end + 1;
        lines << text.mid(start, end - start);
        start = end;
    }
    return lines;
}

QString withoutBreak(const QString& line)
{
    QString bare = line;
    if (bare.endsWith(QLatin1Char('\n')))
        bare.chop(1);
    return bare;
}

QString rstrip(QString text)
{
    while (!text.isEmpty() && text.back().isSpace())
        text.chop(1);
    return text;
}

QString alignEdge(const QString& original, const QString& candidate)
{
    const QString body = candidate.trimmed();
    // The white space of a blank original would count as both leading and trailing, so it is used
    // once, in front of the body.
    if (original.trimmed().isEmpty())
        return original + body;
    return leading_space(original) + body + trailing_space(original);
}

// Section ids of a candidate, or nothing when its sections cannot be formed.
std::optional<PromptSections> trySections(const PromptRevision& prompt)
{
    try {
        return prompt_sections(prompt.system, prompt.user);
    } catch (const PromptAssistantError&) {
        return std::nullopt;
    }
}

QString sectionText(const PromptSections& sections, const QString& id, bool* found = nullptr)
{
    for (const auto& [key, text] : sections)
        if (key == id) {
            if (found)
                *found = true;
            return text;
        }
    if (found)
        *found = false;
    return {};
}

const QRegularExpression& autoHeadingKey()
{
    static const QRegularExpression re(QStringLiteral("^### CASE (\\d+)[A-Z]?\\b"));
    return re;
}

int keyNumber(const QString& key)
{
    qsizetype i = 0;
    while (i < key.size() && key.at(i).isDigit())
        ++i;
    return key.left(i).toInt();
}

} // namespace

bool is_section_heading(const QString& line)
{
    const QString bare = withoutBreak(line);
    // The prefix is 9 characters long, so the prefix with nothing after it is not a heading.
    // Leading spaces also rule a line out.
    return bare.startsWith(QLatin1String("### CASE ")) && bare.size() > 9;
}

PromptSections prompt_sections(const QString& system, const QString& user)
{
    PromptSections sections;
    sections.append({QStringLiteral("system"), system});
    const QStringList lines = linesWithEnds(user);
    const bool hasHeadings = std::any_of(lines.begin(), lines.end(), is_section_heading);
    if (!hasHeadings) {
        // Ids depend on the headings: without any, the whole user prompt is "user"; with at least
        // one, that id gives way to "user:preamble" plus one id per CASE.
        sections.append({QStringLiteral("user"), user});
        return sections;
    }
    QSet<QString> seen;
    QString id = QStringLiteral("user:preamble");
    QString text;
    for (const QString& line : lines) {
        if (is_section_heading(line)) {
            // A heading closes the section before it; the first closes the preamble, which is
            // therefore present even when empty. The id is trimmed, so headings that differ only
            // in trailing spaces count as duplicates, while the text keeps the line as it was.
            sections.append({id, text});
            id = QStringLiteral("user:") + withoutBreak(line).trimmed();
            if (seen.contains(id))
                throw PromptAssistantError(
                    QStringLiteral("프롬프트의 CASE 제목이 중복되어 수정 범위를 확인할 수 없습니다."));
            seen.insert(id);
            text.clear();
        }
        text += line;
    }
    sections.append({id, text});
    return sections;
}

QStringList section_ids(const PromptSections& sections)
{
    QStringList ids;
    for (const auto& section : sections)
        ids << section.first;
    return ids;
}

QString join_user(const PromptSections& sections)
{
    QString user;
    for (const auto& [id, text] : sections)
        if (id != QLatin1String("system"))
            user += text;
    return user;
}

PromptRevision align_prompt_edges(const PromptRevision& original, const PromptRevision& candidate)
{
    // scope_violations compares section texts exactly, so edges trimmed while reading a reply
    // would count as changes unless aligned first.
    PromptRevision aligned = candidate;
    aligned.system = alignEdge(original.system, candidate.system);
    aligned.user = alignEdge(original.user, candidate.user);
    return aligned;
}

QStringList scope_violations(const PromptRevision& original, const PromptRevision& candidate,
                             const QStringList& allowed)
{
    PromptSections after;
    try {
        after = prompt_sections(candidate.system, candidate.user);
    } catch (const PromptAssistantError& failure) {
        return {failure.message()};
    }
    QStringList findings;
    if (candidate.mode_id != original.mode_id)
        findings << QStringLiteral("선택 모드가 변경되었습니다.");
    const auto before = trySections(original);
    if (!before)
        return findings;
    // Catches added, removed, renamed and moved CASEs. An added CASE shows up only here, since the
    // loop below walks the original's sections.
    if (section_ids(*before) != section_ids(after))
        findings << QStringLiteral("CASE 제목 또는 순서가 변경되었습니다. 기존 구조를 보존하세요.");
    for (const auto& [id, text] : *before) {
        if (allowed.contains(id))
            continue;
        bool found = false;
        const QString changed = sectionText(after, id, &found);
        if (!found || changed != text)
            findings << QStringLiteral("허용 범위 밖 변경: ") + id;
    }
    return findings;
}

PromptRevision restore_outside_scope(const PromptRevision& original, const PromptRevision& candidate,
                                     const QStringList& allowed)
{
    const auto before = trySections(original);
    const auto after = trySections(candidate);
    // Pairing by index below needs the same ids in the same order. When they differ, the original
    // comes back whole, with its own notices instead of the candidate's.
    if (!before || !after || section_ids(*before) != section_ids(*after))
        return original;
    PromptSections restored;
    for (qsizetype i = 0; i < before->size(); ++i) {
        const QString& id = (*before)[i].first;
        restored.append({id, allowed.contains(id) ? (*after)[i].second : (*before)[i].second});
    }
    PromptRevision result = candidate;
    result.mode_id = original.mode_id;
    result.system = restored.first().second;
    result.user = join_user(restored);
    return result;
}

NormalizedAuto normalize_auto_candidate(const PromptRevision& original, const PromptRevision& candidate,
                                        const std::optional<QStringList>& editableKeys, bool protectCommon,
                                        const QStringList& allKeys)
{
    QList<prompts::CaseComponent> before;
    QList<prompts::CaseComponent> after;
    try {
        before = prompts::components(original.user);
        after = prompts::components(candidate.user);
    } catch (const std::exception& failure) {
        // Only the prompts and the mode are rolled back; the candidate's notices stay, and the
        // failure text becomes the single note.
        PromptRevision undone = candidate;
        undone.mode_id = original.mode_id;
        undone.system = original.system;
        undone.user = original.user;
        return {undone, {QString::fromUtf8(failure.what())}};
    }

    QStringList notes;
    QString system = candidate.system;
    QString preamble = prompts::preamble(candidate.user);
    if (protectCommon) {
        // The comparison is exact, so a change in white space alone is also undone and noted.
        if (system != original.system) {
            system = original.system;
            notes << QStringLiteral("System 프롬프트는 다른 항목과 공유하는 공통 규칙이라 그대로 두었습니다.");
        }
        const QString originalPreamble = prompts::preamble(original.user);
        if (preamble != originalPreamble) {
            preamble = originalPreamble;
            notes << QStringLiteral("첫 CASE 앞의 공통 규칙은 그대로 두었습니다. 이 요청의 규칙은 CASE 안에 넣습니다.");
        }
    }

    QMap<QString, QString> candidateText;
    for (const auto& part : after)
        candidateText.insert(part.key, part.text);
    QSet<QString> originalKeys;
    // Rebuilt in the original's order, so moving CASEs has no effect. A CASE missing from the
    // candidate is put back, and one outside editableKeys keeps its old text; without editableKeys
    // every CASE may change.
    QString user = preamble;
    for (const auto& part : before) {
        originalKeys.insert(part.key);
        if (!candidateText.contains(part.key)) {
            user += part.text;
            notes << QStringLiteral("CASE %1을(를) 없앤 변경은 되돌렸습니다. 항목을 빼려면 Auto 구성에서 체크를 해제하세요.")
                         .arg(part.key);
        } else if (editableKeys && !editableKeys->contains(part.key)) {
            user += part.text;
            // Blank lines at a CASE's end only separate it from the next one.
            if (rstrip(candidateText.value(part.key)) != rstrip(part.text))
                notes << QStringLiteral("CASE %1은(는) 체크하지 않은 항목이라 그대로 두었습니다.").arg(part.key);
        } else {
            user += candidateText.value(part.key);
        }
    }

    // allKeys counts too, so a new CASE does not take the number of one that is absent from this
    // prompt. With original keys 1 and 2 and allKeys up to 5, the first new CASE becomes 6, even
    // if its own number was free.
    int base = 0;
    for (const QString& key : QStringList(originalKeys.values()) + allKeys)
        base = std::max(base, keyNumber(key));
    QStringList added;
    for (const auto& part : after) {
        if (originalKeys.contains(part.key))
            continue;
        ++base;
        QString text = part.text;
        const qsizetype lineEnd = text.indexOf(QLatin1Char('\n'));
        QString first = lineEnd < 0 ? text : text.left(lineEnd);
        const QString rest = lineEnd < 0 ? QString() : text.mid(lineEnd);
        const auto m = autoHeadingKey().match(first);
        // With base at 6, "### CASE 3B: Rash" becomes "### CASE 6: Rash": capturedEnd() is the end
        // of the whole match, so the letter goes too.
        if (m.hasMatch())
            first = QStringLiteral("### CASE ") + QString::number(base) + first.mid(m.capturedEnd());
        added << rstrip(first + rest) + QLatin1Char('\n');
    }
    if (!added.isEmpty())
        user = rstrip(user) + QStringLiteral("\n\n") + added.join(QLatin1Char('\n'));

    PromptRevision result = candidate;
    result.mode_id = original.mode_id;
    result.system = system;
    result.user = user;
    return {result, notes};
}

} // namespace qo::assistant
