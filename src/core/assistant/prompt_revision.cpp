/*
 * Builds the request that asks the model to change a prompt, and turns its JSON reply into a
 * candidate or a usage answer. On the way out, build_revision_request checks the input and packs
 * it into tagged blocks. On the way back, parse_prompt_assistant_response picks the reader: a
 * whole prompt is taken as returned, while changed sections are merged into the base prompt by
 * assemble_sections. Both revision paths check the mode id and the length limits. A refused reply
 * leaves by exception, so a caller never holds a half-built candidate.
 */
#include "core/assistant/prompt_revision.h"

#include "core/assistant/prompt_assistant.h"
#include "core/assistant/prompt_edit_contract.h"
#include "core/assistant/prompt_scope.h"
#include "core/assistant/prompt_trace.h"

#include <QRegularExpression>
#include <QSet>

namespace qo::assistant {

namespace {

// Counts code points, not UTF-16 units, so a character outside the basic plane counts once where
// QString::size() gives 2. The length limits are measured this way.
qsizetype length(const QString& text) { return text.toUcs4().size(); }

QString leftChars(const QString& text, qsizetype count)
{
    const QList<uint> points = text.toUcs4();
    if (points.size() <= count)
        return text;
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()), count);
}

// Accepts other JSON types instead of refusing them: a mode_id of 5 reads as "5". Callers that
// treat null as absent must test for it first, because here it becomes the text "None".
QString asText(const Json& value)
{
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    if (value.is_null())
        return QStringLiteral("None");
    if (value.is_boolean())
        return value.get<bool>() ? QStringLiteral("True") : QStringLiteral("False");
    return QString::fromStdString(json::dumps(value, json::compact(false)));
}

QString textMember(const Json& object, const char* key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

std::string str(const QString& text) { return text.toStdString(); }

QString rstrip(QString text)
{
    while (!text.isEmpty() && text.back().isSpace())
        text.chop(1);
    return text;
}

QString firstLine(const QString& text)
{
    const qsizetype end = text.indexOf(QLatin1Char('\n'));
    return end < 0 ? text : text.left(end);
}

// The digits and optional capital letter of a CASE heading, or empty.
QString caseNumber(const QString& heading)
{
    // The word boundary refuses longer suffixes: "### CASE 12B: Rash" gives "12B", but "### CASE
    // 12b" and "### CASE 3AB" give nothing.
    static const QRegularExpression form(QStringLiteral("^### CASE (\\d+[A-Z]?)\\b"));
    const auto m = form.match(heading);
    return m.hasMatch() ? m.captured(1) : QString();
}

int leadingNumber(const QString& key)
{
    qsizetype i = 0;
    while (i < key.size() && key.at(i).isDigit())
        ++i;
    return key.left(i).toInt();
}

struct Piece {
    QString heading; // trimmed heading line
    QString text;    // heading line and body
};

// The text before the first CASE heading and the CASE pieces after it.
QPair<QString, QList<Piece>> splitPieces(const QString& value)
{
    QString lead;
    QList<Piece> pieces;
    qsizetype start = 0;
    while (start < value.size()) {
        qsizetype end = value.indexOf(QLatin1Char('\n'), start);
        end = end < 0 ? value.size() : end + 1;
        const QString line = value.mid(start, end - start);
        if (is_section_heading(line))
            pieces.append({firstLine(line).trimmed(), QString()});
        if (pieces.isEmpty())
            lead += line;
        else
            pieces.last().text += line;
        start = end;
    }
    return {lead, pieces};
}

QString tooLong() { return QStringLiteral("수정된 프롬프트가 허용 길이를 초과했습니다."); }

} // namespace

bool edits_auto(const RevisionInput& input)
{
    // build_revision_request dereferences the context without a further test once this is true, so
    // the has-value and object checks must stay.
    return input.mode_id == QLatin1String("default") && input.analysis_context && input.analysis_context->is_object()
        && input.analysis_context->contains("auto") && !(*input.analysis_context)["auto"].is_null();
}

QStringList permitted_section_ids(const QString& system, const QString& user,
                                  const std::optional<QStringList>& editableSections)
{
    QStringList ids;
    try {
        ids = section_ids(prompt_sections(system, user));
    } catch (const PromptAssistantError&) {
        // prompt_sections refuses duplicate CASE headings; the prompt is then offered as two whole
        // sections so that a request can still be built.
        ids = {QStringLiteral("system"), QStringLiteral("user")};
    }
    if (!editableSections)
        return ids;
    // Unknown and repeated ids are dropped. If none is left, every section is permitted, so an
    // empty list does not mean that nothing may change.
    QStringList chosen;
    for (const QString& id : *editableSections)
        if (ids.contains(id) && !chosen.contains(id))
            chosen << id;
    return chosen.isEmpty() ? ids : chosen;
}

Json build_revision_request(const RevisionInput& input, bool hasTestImages)
{
    const QString request = input.user_request.trimmed();
    if (request.isEmpty())
        throw PromptAssistantError(QStringLiteral("수정 요청을 입력하세요."));
    if (length(request) > MAX_REQUEST_CHARS)
        throw PromptAssistantError(QStringLiteral("수정 요청이 너무 깁니다."));
    const QString expected = input.expected_output.trimmed();
    if (length(expected) > MAX_EXPECTED_OUTPUT_CHARS)
        throw PromptAssistantError(QStringLiteral("기대 출력이 허용 길이를 초과했습니다."));

    const bool autoEdit = edits_auto(input);
    QStringList summaries;
    for (const QString& summary : input.prior_summaries)
        if (!summary.trimmed().isEmpty())
            summaries << summary.trimmed();
    // Keeps the last eight in order: with 10 non-blank summaries, mid(2) drops the first two.
    if (summaries.size() > 8)
        summaries = summaries.mid(summaries.size() - 8);

    EditBlocks blocks;
    blocks.append({QStringLiteral("USER_REQUEST"), str(request)});
    blocks.append({QStringLiteral("PRIOR_REVISION_SUMMARIES"), json::stringArray(summaries)});
    blocks.append({QStringLiteral("TEST_IMAGES_ATTACHED"), hasTestImages});
    blocks.append({QStringLiteral("TEST_CASE_EXPECTED_OUTPUT"), str(expected)});
    blocks.append({QStringLiteral("OUTPUT_TO_IMPROVE"), str(input.reference_output)});
    blocks.append({QStringLiteral("EVALUATION_FEEDBACK"), str(input.evaluation_feedback.trimmed())});
    blocks.append({QStringLiteral("CURRENT_PROMPT_JSON"),
                   Json{{"mode_id", str(input.mode_id)},
                        {"system", str(input.current_system)},
                        {"user", str(input.current_user)}}});
    // The Auto gets no id list, since its reply may also name new CASEs, which assemble_sections
    // accepts only with autoEdit.
    if (!autoEdit)
        blocks.append({QStringLiteral("EDITABLE_SECTION_IDS"),
                       json::stringArray(permitted_section_ids(input.current_system, input.current_user,
                                                               input.editable_sections))});
    blocks.append({QStringLiteral("SOURCE_TEXT"), str(input.source_text)});
    blocks.append({QStringLiteral("INTERNAL_CONTEXT"),
                   input.analysis_context && !input.analysis_context->is_null() ? *input.analysis_context
                                                                                 : Json::object()});

    bool protectCommon = false;
    if (autoEdit) {
        // edits_auto has shown that this entry exists, but it may be something other than an
        // object; the common rules then count as unprotected.
        const Json& autoSettings = (*input.analysis_context)["auto"];
        protectCommon = autoSettings.is_object() && json::truthy(json::member(autoSettings, "common_rules_protected"));
    }
    return Json{{"system", str(revision_instruction(autoEdit, protectCommon))},
                {"user", str(tagged_edit_input(blocks))},
                {"text_only", true}};
}

QStringList string_list(const Json& value, const QString& field)
{
    if (value.is_null())
        return {};
    Json items = value;
    if (value.is_string())
        items = Json::array({value});
    if (!items.is_array())
        throw PromptAssistantError(field + QStringLiteral(" 형식이 올바르지 않습니다."));
    QStringList out;
    for (const Json& item : items) {
        const QString text = asText(item).trimmed();
        if (!text.isEmpty())
            out << text;
        // Counts kept texts, so blank items do not use up the 12 places; later items are dropped
        // without an error.
        if (out.size() == 12)
            break;
    }
    return out;
}

RevisionNotices revision_notices(const Json& payload)
{
    auto member = [&](const char* key) { return payload.contains(key) ? payload[key] : Json(); };
    RevisionNotices notices;
    notices.change_summary = string_list(member("change_summary"), QStringLiteral("change_summary"));
    notices.warnings = string_list(member("warnings"), QStringLiteral("warnings"));
    const QStringList assumptions = string_list(member("assumptions"), QStringLiteral("assumptions")).mid(0, 5);
    for (const QString& item : assumptions)
        notices.assumptions << leftChars(item, 200);
    // Runs after the cuts above, so an assumption dropped here is not replaced by a sixth one.
    notices.change_summary = strip_internal_notices(notices.change_summary, QStringLiteral("change_summary"));
    notices.warnings = strip_internal_notices(notices.warnings, QStringLiteral("warnings"));
    notices.assumptions = strip_internal_notices(notices.assumptions, QStringLiteral("assumptions"));
    return notices;
}

QString checked_mode_id(const Json& payload, const QString& expected)
{
    // A missing or null id reads as empty and fails against a non-empty expected id. Only the
    // returned side is trimmed, so expected must come without surrounding white space.
    const QString returned = payload.contains("mode_id") && !payload["mode_id"].is_null()
        ? asText(payload["mode_id"]).trimmed()
        : QString();
    if (returned != expected)
        throw PromptAssistantError(QStringLiteral("Gemini가 다른 모드(")
                                   + (returned.isEmpty() ? QStringLiteral("없음") : returned)
                                   + QStringLiteral(")를 반환했습니다. 적용하지 않았습니다."));
    return returned;
}

PromptRevision parse_prompt_revision(const Json& payload, const QString& expectedModeId)
{
    const QString mode = checked_mode_id(payload, expectedModeId);
    const QString system = textMember(payload, "system").trimmed();
    // Only the end of the user prompt is trimmed; unlike the system text, it keeps its leading
    // white space.
    const QString user = rstrip(textMember(payload, "user"));
    if (system.isEmpty() || user.isEmpty())
        throw PromptAssistantError(QStringLiteral("System/User 프롬프트가 모두 포함되지 않았습니다."));
    if (length(system) > MAX_PROMPT_CHARS || length(user) > MAX_PROMPT_CHARS)
        throw PromptAssistantError(tooLong());
    const RevisionNotices notices = revision_notices(payload);
    return PromptRevision{mode, system, user, notices.change_summary, notices.warnings, notices.assumptions,
                          std::nullopt};
}

PromptRevision parse_prompt_revision(const QString& text, const QString& expectedModeId)
{
    return parse_prompt_revision(extract_json_object(text), expectedModeId);
}

RevisionReply parse_prompt_assistant_response(const QString& text, const QString& expectedModeId,
                                              const std::optional<PromptRevision>& base, bool autoEdit)
{
    const Json payload = extract_json_object(text);
    QString type = QStringLiteral("revision");
    // A missing, null or empty type counts as a revision. A type of blanks does not: it is trimmed
    // to nothing and refused at the end.
    if (payload.contains("response_type") && !payload["response_type"].is_null()
        && !(payload["response_type"].is_string() && payload["response_type"].get<std::string>().empty()))
        type = asText(payload["response_type"]).trimmed().toLower();

    if (type == QLatin1String("revision")) {
        // Without a base there is nothing to merge into, so the reply is read as a whole prompt
        // and must contain system and user.
        if (base && payload.contains("sections")) {
            // Called only for its exception: the merged result takes its mode id from base, so a
            // reply for another mode would otherwise pass unnoticed.
            checked_mode_id(payload, expectedModeId);
            return assemble_sections(*base, payload["sections"], autoEdit, revision_notices(payload));
        }
        return parse_prompt_revision(payload, expectedModeId);
    }
    if (type == QLatin1String("guidance")) {
        const QString message = payload.contains("message") && !payload["message"].is_null()
            ? asText(payload["message"]).trimmed()
            : QString();
        if (message.isEmpty())
            throw PromptAssistantError(QStringLiteral("AI 사용법 안내가 비어 있습니다."));
        if (length(message) > MAX_GUIDANCE_CHARS)
            throw PromptAssistantError(QStringLiteral("AI 사용법 안내가 허용 길이를 초과했습니다."));
        return PromptGuidance{message};
    }
    throw PromptAssistantError(QStringLiteral("AI 응답 종류가 올바르지 않습니다."));
}

// Replaces sections in place in the list split from base, so the prompt's order holds whatever
// order the reply has, then appends new CASEs at the end. Without autoEdit an id must exist in
// base. With it, one returned text may hold several CASEs, which are matched to base by heading.
// Base itself must split, so duplicate CASE headings in it throw here.
PromptRevision assemble_sections(const PromptRevision& base, const Json& sections, bool autoEdit,
                                 const RevisionNotices& notices)
{
    if (!sections.is_object() || sections.empty())
        throw PromptAssistantError(
            QStringLiteral("수정한 구역이 비어 있습니다. 바꿀 구역의 새 본문을 반환해야 합니다."));
    PromptSections work = prompt_sections(base.system, base.user);
    // Headings are held without the "user:" prefix that mid(5) removes, so they compare directly
    // with Piece::heading. Numbers keep their letter: "2" and "2A" are separate entries.
    QSet<QString> baseHeadings;
    QSet<QString> numbersInUse;
    bool baseHasCases = false;
    for (const auto& [id, text] : work) {
        if (id.startsWith(QLatin1String("user:")) && id != QLatin1String("user:preamble")) {
            baseHasCases = true;
            baseHeadings.insert(id.mid(5));
            const QString number = caseNumber(id.mid(5));
            if (!number.isEmpty())
                numbersInUse.insert(number);
        }
    }
    auto indexOf = [&](const QString& id) {
        for (qsizetype i = 0; i < work.size(); ++i)
            if (work[i].first == id)
                return i;
        return qsizetype(-1);
    };
    auto unknown = [](const QString& id) {
        return PromptAssistantError(QStringLiteral("알 수 없는 프롬프트 구역 ID를 반환했습니다: ") + id);
    };
    // Keeps the base section's framing: a CASE keeps its heading line, and
    // every section keeps its own leading and trailing white space.
    auto replace = [&](const QString& id, const QString& returned) {
        // The id must be in work, because indexOf's -1 would be used as an index below; the
        // callers make sure of this first.
        const qsizetype at = indexOf(id);
        const QString old = work[at].second;
        QString body = returned;
        if (id.startsWith(QLatin1String("user:")) && id != QLatin1String("user:preamble")) {
            const qsizetype lineEnd = old.indexOf(QLatin1Char('\n'));
            // A heading at the very end of the prompt may have no line break; one is added so that
            // the new body does not run into the heading.
            QString heading = lineEnd < 0 ? old + QLatin1Char('\n') : old.left(lineEnd + 1);
            const QString rest = lineEnd < 0 ? QString() : old.mid(lineEnd + 1);
            // A heading sent back with the body is dropped in favour of the base's, so it is not
            // doubled.
            if (is_section_heading(firstLine(body))) {
                const qsizetype cut = body.indexOf(QLatin1Char('\n'));
                body = cut < 0 ? QString() : body.mid(cut + 1);
            }
            body = body.trimmed();
            // An old body of only white space is used as the trailing space alone; taking it as
            // the lead too would double it.
            const QString lead = rest.trimmed().isEmpty() ? QString() : leading_space(rest);
            work[at].second = heading + lead + body + trailing_space(rest);
            return;
        }
        body = body.trimmed();
        if (old.trimmed().isEmpty()) {
            // A CASE heading follows the preamble and is recognised only at the start of a line,
            // hence the blank line after the new text.
            work[at].second = id == QLatin1String("user:preamble") ? body + QStringLiteral("\n\n") : old + body;
            return;
        }
        QString tail = trailing_space(old);
        if (tail.isEmpty() && id == QLatin1String("user:preamble"))
            tail = QStringLiteral("\n\n");
        work[at].second = leading_space(old) + body + tail;
    };

    QList<Piece> newCases;
    QStringList returnedIds;
    qint64 returnedChars = 0;
    for (auto it = sections.begin(); it != sections.end(); ++it) {
        const QString id = QString::fromStdString(it.key());
        returnedIds << id;
        if (!it.value().is_string() || QString::fromStdString(it.value().get<std::string>()).trimmed().isEmpty())
            throw PromptAssistantError(QStringLiteral("구역 ") + id
                                       + QStringLiteral("의 새 본문이 비어 있습니다. 구역 삭제는 지원하지 않습니다."));
        const QString value = QString::fromStdString(it.value().get<std::string>()).trimmed();
        returnedChars += length(value);
        if (!autoEdit || id == QLatin1String("system")) {
            if (indexOf(id) < 0)
                throw unknown(id);
            replace(id, value);
            continue;
        }
        // Once the base has CASEs there is no section called "user", only "user:preamble", so the
        // short id is redirected.
        const QString target = id == QLatin1String("user") && baseHasCases ? QStringLiteral("user:preamble") : id;
        const auto [lead, pieces] = splitPieces(value);
        if (!lead.trimmed().isEmpty()) {
            // Text before the first heading belongs to the section the id names. An id not in base
            // is accepted only if it names a CASE: "user:### CASE 7: Rash" with a plain body
            // becomes a new CASE with that heading.
            if (indexOf(target) >= 0)
                replace(target, lead);
            else if (target.startsWith(QLatin1String("user:### CASE")))
                newCases.append({target.mid(5), target.mid(5) + QLatin1Char('\n') + lead.trimmed()});
            else
                throw unknown(id);
        } else if (pieces.isEmpty()) {
            throw unknown(id);
        }
        for (qsizetype i = 0; i < pieces.size(); ++i) {
            const Piece& piece = pieces[i];
            // The heading decides, not the id, so a CASE returned inside another section still
            // updates its own entry.
            if (baseHeadings.contains(piece.heading)) {
                replace(QStringLiteral("user:") + piece.heading, piece.text);
            } else if (i == 0 && lead.trimmed().isEmpty() && indexOf(target) >= 0 && baseHeadings.contains(target.mid(5))
                       && numbersInUse.contains(caseNumber(piece.heading))) {
                // The title of an existing CASE changed: still an edit of that CASE.
                replace(target, piece.text);
            } else {
                newCases.append(piece);
            }
        }
    }

    QString user = join_user(work);
    if (!newCases.isEmpty()) {
        QStringList appended;
        for (const Piece& piece : newCases) {
            const QString number = caseNumber(piece.heading);
            QString heading = piece.heading;
            const QString rest = piece.text.mid(firstLine(piece.text).size());
            if (number.isEmpty() || numbersInUse.contains(number)) {
                // The fresh number is one above the largest in use, letters ignored: with 1, 2 and
                // 3A in use, a new "### CASE 2: Rash" becomes "### CASE 4: Rash".
                int largest = 0;
                for (const QString& used : numbersInUse)
                    largest = std::max(largest, leadingNumber(used));
                const QString fresh = QString::number(largest + 1);
                if (number.isEmpty()) {
                    // 9 is the length of "### CASE ". Text up to the first colon is dropped, so
                    // with 4 as the fresh number "### CASE new: Rash" becomes "### CASE 4: Rash";
                    // without a colon, all of it is the title.
                    QString title = heading.mid(9);
                    const qsizetype colon = title.indexOf(QLatin1Char(':'));
                    title = (colon >= 0 ? title.mid(colon + 1) : title).trimmed();
                    heading = QStringLiteral("### CASE ") + fresh
                        + (title.isEmpty() ? QString() : QStringLiteral(": ") + title);
                } else {
                    heading = QStringLiteral("### CASE ") + fresh + heading.mid(9 + number.size());
                }
                // Recorded at once so that the next new CASE cannot take the same number.
                numbersInUse.insert(fresh);
            } else {
                numbersInUse.insert(number);
            }
            // Each CASE ends in one line break and join adds another, which leaves a blank line
            // between them.
            appended << rstrip(heading + rest) + QLatin1Char('\n');
        }
        user = rstrip(user) + QStringLiteral("\n\n") + appended.join(QLatin1Char('\n'));
    }
    // prompt_sections puts the system text first, and in-place replacement keeps it there. The
    // limits apply to the assembled texts, so even a short reply can be refused.
    const QString system = work.first().second;
    if (length(system) > MAX_PROMPT_CHARS || length(user) > MAX_PROMPT_CHARS)
        throw PromptAssistantError(tooLong());

    trace::note(QStringLiteral("partial_revision"), Json{{"sections", sections}},
                Json{{"returned_sections", json::stringArray(returnedIds)},
                     {"new_cases", newCases.size()},
                     {"returned_chars", returnedChars},
                     {"assembled_chars", length(system) + length(user)}});
    return PromptRevision{base.mode_id, system, user, notices.change_summary, notices.warnings, notices.assumptions,
                          std::nullopt};
}

} // namespace qo::assistant
