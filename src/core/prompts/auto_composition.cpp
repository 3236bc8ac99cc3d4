/*
 * Cuts an Auto prompt, whose user text is a preamble followed by numbered CASE sections, down to a
 * chosen set of CASEs, and merges edits of such a cut back into the whole. compile_auto shows the
 * main path: components splits the text, selected_components reads the stored choice, assemble
 * joins the sections and filters marked blocks, and useSavedCheck screens and applies stored
 * sentence corrections. review_state follows the same path but only reports the outcome. Modular
 * entries bypass it in both. Splitting and rejoining rely on one rule: the preamble plus the
 * section texts, in order, equal the user text.
 */
#include "core/prompts/auto_composition.h"

#include "core/prompts/auto_module_profiles.h"
#include "core/prompts/prompt_pack.h"
#include "core/prompts/text_util.h"

#include <QRegularExpression>
#include <QSet>

#include <algorithm>

namespace qo::prompts {

namespace {

QString msg(const char* utf8) { return QString::fromUtf8(utf8); }

// The captured number is the CASE key used throughout, so "### CASE 6B: ..." gives "6B", a key
// distinct from "6". The word boundary keeps "### CASE 6BC" from being read as either of them.
const QRegularExpression& headingRe()
{
    static const QRegularExpression re = text::pattern(QStringLiteral("^### CASE (\\d+[A-Z]?)\\b"), false, true);
    return re;
}
// The marker must fill its line; blanks around the numbers and a trailing line break are accepted
// because only_for tests lines with their breaks. A malformed list such as "1,,2" does not match,
// and the line then stays in the prompt as ordinary text.
const QRegularExpression& openMarkerRe()
{
    static const QRegularExpression re(QStringLiteral(
        "^[ \\t]*<!--[ \\t]*auto:[ \\t]*([0-9]+[A-Z]?(?:[ \\t]*,[ \\t]*[0-9]+[A-Z]?)*)[ \\t]*-->[ \\t]*\\r?\\n?$"));
    return re;
}
const QRegularExpression& closeMarkerRe()
{
    static const QRegularExpression re(QStringLiteral("^[ \\t]*<!--[ \\t]*/auto[ \\t]*-->[ \\t]*\\r?\\n?$"));
    return re;
}
// Captures the number, an optional letter and an optional range end, the range written with a
// tilde or an en dash: "CASE 1~3" gives "1", "" and "3".
const QRegularExpression& referenceRe()
{
    static const QRegularExpression re =
        text::pattern(QStringLiteral("CASE\\s*(\\d+)([A-Z]?)(?:\\s*[~\\x{2013}]\\s*(\\d+))?"));
    return re;
}
// Looser than headingRe: it also takes four hashes and missing spaces, so screen_changes refuses
// "#### CASE 2" and "###CASE 2" as titles too, although neither starts a section.
const QRegularExpression& titleRe()
{
    static const QRegularExpression re = text::pattern(QStringLiteral("^\\s*#{3,4}\\s*CASE\\s*\\d+[A-Z]?\\b"), false, true);
    return re;
}
const QRegularExpression& leadingDigitsRe()
{
    static const QRegularExpression re = text::pattern(QStringLiteral("^\\d+"));
    return re;
}

// Drops the letter, so "6B" counts as 6 in ranges and when new numbers are handed out. A key
// without leading digits gives 0.
qint64 leadingNumber(const QString& key)
{
    const auto m = leadingDigitsRe().match(key);
    return m.hasMatch() ? text::digitsValue(m.captured(0)) : 0;
}

// A CASE key as stored: strings as they are, whole numbers written out
// (hand-edited packs hold `auto_components: [1, 2]`).
std::optional<QString> keyText(const Json& v)
{
    if (v.is_string())
        return text::str(v);
    if (v.is_number_integer() || v.is_number_unsigned())
        return QString::fromStdString(v.dump());
    return std::nullopt;
}

// A scalar shown as text the way the saved check's producer wrote it.
QString scalarText(const Json& v)
{
    if (v.is_string())
        return text::str(v);
    if (v.is_null())
        return {};
    if (v.is_boolean())
        return v.get<bool>() ? QStringLiteral("True") : QStringLiteral("False");
    if (v.is_number_float())
        return QString::fromStdString(json::formatDouble(v.get<double>()));
    if (v.is_number())
        return QString::fromStdString(v.dump());
    return QString::fromStdString(json::dumps(v));
}

// Keeps the order of the parts, which callers depend on when they compare two key lists.
QStringList keysOf(const QList<CaseComponent>& parts)
{
    QStringList keys;
    for (const CaseComponent& p : parts)
        keys << p.key;
    return keys;
}

QString firstLine(const QString& s)
{
    const qsizetype nl = s.indexOf(u'\n');
    return nl < 0 ? s : s.left(nl);
}

// Lines with their line breaks.
QStringList linesWithEnds(const QString& s)
{
    QStringList out;
    qsizetype start = 0;
    while (start < s.size()) {
        const qsizetype nl = s.indexOf(u'\n', start);
        if (nl < 0) {
            out << s.mid(start);
            break;
        }
        out << s.mid(start, nl + 1 - start);
        start = nl + 1;
    }
    return out;
}

QString userOf(const Json& entry) { return entry.is_object() ? text::str(entry.value("user", Json())) : QString(); }

// An explicit routing text wins, even an empty one; otherwise the entry's own string is used. With
// neither, the result is nullopt and assemble leaves the routing field out altogether.
std::optional<QString> defaultRouting(const Json& entry, const std::optional<QString>& routing)
{
    if (routing)
        return routing;
    const Json own = entry.is_object() ? entry.value("specimen_routing", Json()) : Json();
    if (own.is_string())
        return text::str(own);
    return std::nullopt;
}

QString formattedKeys(const QStringList& keys)
{
    QStringList out;
    // A key missing from the name table contributes an empty name; trimming then removes the space
    // left after the number.
    for (const QString& key : keys)
        out << QString(QStringLiteral("CASE ") + key + u' ' + case_names().value(key)).trimmed();
    return out.join(QStringLiteral(", "));
}

// The words by which screen_changes ties a sentence to a CASE that has been left out. CASEs in the
// table use its words; others use their heading after the colon, without words under three
// characters or made of digits alone. "### CASE 10: CT scan 120" gives only "scan".
QStringList traceWords(const QString& key, const QList<CaseComponent>& parts)
{
    if (case_traces().contains(key))
        return case_traces().value(key);
    QStringList words;
    static const QRegularExpression wordRe = text::pattern(QStringLiteral("[\\p{L}\\p{N}/+\\-]{3,}"));
    static const QRegularExpression numberRe = text::pattern(QStringLiteral("^\\d+$"));
    for (const CaseComponent& p : parts) {
        if (p.key != key)
            continue;
        const QString heading = firstLine(p.text);
        const qsizetype colon = heading.indexOf(u':');
        // Without a colon there is no title to take words from, so sentences about this CASE
        // qualify only by naming its number.
        if (colon < 0)
            break;
        auto it = wordRe.globalMatch(heading.mid(colon + 1));
        while (it.hasNext()) {
            const QString word = it.next().captured(0);
            if (!numberRe.match(word).hasMatch())
                words << word;
        }
        break;
    }
    return words;
}

// The outcome of useSavedCheck. texts is filled on every return path: the assembled input when the
// check does not apply, the corrected texts when it does.
struct Reviewed {
    Json texts;
    Json applied = Json::array();
    // Holds both the changes refused by screening and those that could not be placed when applied.
    Json missing = Json::array();
    // Means that the saved selection matched, not that every change went in; missing has to be
    // looked at as well.
    bool reviewed = false;
};

// A saved check applies only to exactly the selection it was made for.
Reviewed useSavedCheck(const Json& entry, const Json& texts, const QStringList& keys, const QList<CaseComponent>& parts)
{
    Reviewed out;
    out.texts = texts;
    const Json review = entry.is_object() ? entry.value("auto_review", Json()) : Json();
    if (!review.is_object())
        return out;
    const Json made = review.value("components", Json());
    // Size and order must both match: a check made for 1, 2 does not serve 1, 2, 3 and is ignored
    // as a whole, because its corrections were chosen for a different set of left-out CASEs.
    if (!made.is_array() || made.size() != static_cast<size_t>(keys.size()))
        return out;
    for (size_t i = 0; i < made.size(); ++i) {
        const auto k = keyText(made[i]);
        if (!k || *k != keys.at(static_cast<qsizetype>(i)))
            return out;
    }
    out.reviewed = true;
    Json changes = Json::array();
    const Json stored = review.value("changes", Json());
    if (stored.is_array())
        for (const Json& c : stored)
            if (c.is_object())
                changes.push_back(c);
    // Screening runs on every use, since the prompt text may differ from what the saved check was
    // made on. When all CASEs are selected nothing counts as removed, so every change is rejected
    // and the texts stay as assembled.
    const ScreenResult screened = screen_changes(texts, changes, keys, parts);
    ReviewApplication applied = apply_review(texts, screened.accepted);
    out.texts = std::move(applied.texts);
    out.applied = std::move(applied.applied);
    out.missing = std::move(applied.missing);
    // Rejected changes join the missing ones so that review_state reports the check as needed
    // again.
    for (const Json& r : screened.rejected)
        out.missing.push_back(r);
    return out;
}

} // namespace

// ---- tables -------------------------------------------------------------------------------

const QMap<QString, QString>& case_names()
{
    static const QMap<QString, QString> names = {
        {QStringLiteral("1"), QStringLiteral("PFT")},
        {QStringLiteral("2"), QStringLiteral("MAST")},
        {QStringLiteral("3"), QStringLiteral("기관지유발검사")},
        {QStringLiteral("4"), QStringLiteral("Assessment / PI")},
        {QStringLiteral("5"), QStringLiteral("FeNO")},
        {QStringLiteral("6"), QStringLiteral("BAL / Washing")},
        {QStringLiteral("6B"), QStringLiteral("흉수 검사")},
        {QStringLiteral("7"), QStringLiteral("일반 텍스트")},
        {QStringLiteral("8"), QStringLiteral("호흡기 세균·내성 PCR")},
        {QStringLiteral("9"), QStringLiteral("미생물 타임라인")},
    };
    return names;
}

// Matched by screen_changes as case-sensitive substrings, which is why several words appear in
// both capitalized and lowercase spelling. A word may serve several CASEs, as "생리검사" does for 1,
// 2, 3 and 5.
const QMap<QString, QStringList>& case_traces()
{
    static const QMap<QString, QStringList> traces = {
        {QStringLiteral("1"), {"PFT", "Pulmonary Function", "FEV1", "폐기능", "생리검사"}},
        {QStringLiteral("2"), {"MAST", "Allergy", "알레르기", "생리검사"}},
        {QStringLiteral("3"), {"Provocation", "provocation", "Methacholine", "Mannitol", "유발검사", "생리검사"}},
        {QStringLiteral("4"), {"Assessment", "Problem List", "Referral", "Present Illness", "clinical handoff", "협진"}},
        {QStringLiteral("5"), {"FeNO", "호기산화질소", "생리검사"}},
        {QStringLiteral("6"), {"BAL", "Washing", "washing", "Cell Differential", "cell differential", "cell diff"}},
        {QStringLiteral("6B"), {"Pleural", "pleural", "흉수"}},
        {QStringLiteral("7"), {"General Text", "일반 텍스트"}},
        {QStringLiteral("8"), {"PCR", "copies/mL", "내성유전자", "mecA", "MRSA", "항생제"}},
        {QStringLiteral("9"), {"타임라인", "Timeline", "timeline", "미생물", "배양", "Culture", "culture", "AFB", "STEP 0",
                               "EXISTING_RECORD", "NEW_RESULTS", "바이러스", "virus", "Virus", "excluded_no_accession"}},
    };
    return traces;
}

// Lines between markers belong to the CASEs named there, and the unmarked line applies to every
// selection. With only CASE 8 selected, only_for leaves just the line about consecutive pages of
// the same test. A new rule that concerns particular CASEs needs its own marker pair, or it stays
// in every cut.
const QString& multi_image_rules()
{
    static const QString rules = QStringLiteral(
        "<!-- auto:9 -->\n"
        "- 이미지 순서와 관계없이, 날짜별 compact 미생물 line이 2개 이상 연속된 기존 의무기록 요약과 이를 갱신할 원본 "
        "미생물 결과가 함께 있으면 아래 프롬프트의 STEP 0 기존 미생물 기록 병합 모드를 적용하세요. 기존 기록이 없거나 "
        "엄격한 병합 조건을 충족하지 않으면 종전 다중 이미지 규칙을 그대로 적용하세요.\n"
        "<!-- /auto -->\n"
        "- 같은 검사의 연속된 페이지/화면(동일 채취일·접수번호, 분할 화면)이면 모두 합쳐 하나의 결과로 만드세요.\n"
        "<!-- auto:9 -->\n"
        "- 서로 다른 날짜/검체의 개별 미생물 결과(세균배양·AFB 등)이면 합치지 말고, 아래 프롬프트의 미생물 시간순 "
        "타임라인 규칙(CASE 9)에 따라 날짜순으로 정리하세요.\n"
        "<!-- /auto -->\n"
        "<!-- auto:1,2,3,5 -->\n"
        "- 한 환자의 서로 다른 호흡기검사(PFT, FeNO, MAST, bronchial provocation)가 섞여 있으면 하나만 고르지 말고, "
        "이미지에 있는 모든 검사를 각 CASE의 표준 형식으로 PFT → FeNO → MAST → provocation test 순서에 따라 한 응답에 "
        "모두 출력하세요. 서로 다른 검사의 수치를 섞거나 어떤 검사도 누락하지 마세요.\n"
        "<!-- /auto -->\n");
    return rules;
}

const QString& purpose_unsupported_message()
{
    static const QString text = QStringLiteral("선택한 용처에 해당하는 입력이 없습니다. 다른 용처를 선택하세요.");
    return text;
}

// Keyed by the whole message text, so a lookup succeeds only for the exact string of
// purpose_unsupported_message.
const QMap<QString, QString>& routing_notice_clipboard()
{
    static const QMap<QString, QString> notices = {
        {purpose_unsupported_message(),
         QStringLiteral("⚠️ 선택한 용처에 해당하는 입력이 없습니다 (결과 없음). 다른 용처를 선택하세요.")},
    };
    return notices;
}

// ---- splitting ----------------------------------------------------------------------------

QList<CaseComponent> components(const QString& user)
{
    QStringList keys;
    QList<qsizetype> starts;
    auto it = headingRe().globalMatch(user);
    while (it.hasNext()) {
        // Keys identify sections in selections, saved checks and splices, so a repeated number
        // would make them ambiguous; the whole text is refused instead of picking one.
        const auto m = it.next();
        if (keys.contains(m.captured(1)))
            throw InvalidValueError(msg("Auto의 CASE 번호가 중복되어 구성을 변경할 수 없습니다."));
        keys << m.captured(1);
        starts << m.capturedStart();
    }
    QList<CaseComponent> parts;
    for (qsizetype i = 0; i < keys.size(); ++i) {
        const qsizetype end = i + 1 < starts.size() ? starts.at(i + 1) : user.size();
        const QString section = user.mid(starts.at(i), end - starts.at(i));
        parts << CaseComponent {keys.at(i), case_name(keys.at(i), firstLine(section)), section};
    }
    return parts;
}

// Everything before the first CASE heading; a text without headings is all preamble. Together with
// the section texts from components it covers the user text without gap or overlap.
QString preamble(const QString& user)
{
    const auto m = headingRe().match(user);
    return m.hasMatch() ? user.left(m.capturedStart()) : user;
}

// The table wins over the heading, so retitling CASE 1 does not change its shown name. For other
// keys the name is the heading after its first colon, or the whole heading line when it has none;
// if that is blank, "CASE " and the key.
QString case_name(const QString& key, const QString& heading)
{
    if (case_names().contains(key))
        return case_names().value(key);
    const qsizetype colon = heading.indexOf(u':');
    const QString name = text::strip(colon >= 0 ? heading.mid(colon + 1) : heading);
    return name.isEmpty() ? QStringLiteral("CASE ") + key : name;
}

// Replaces only the first CASE number, letter included: "### CASE 6B: X" with key "10" becomes
// "### CASE 10: X". Later references in the body keep their numbers.
QString renumber(const QString& body, const QString& key)
{
    static const QRegularExpression re = text::pattern(QStringLiteral("(CASE\\s*)\\d+[A-Z]?"));
    const auto m = re.match(body);
    if (!m.hasMatch())
        return body;
    return body.left(m.capturedStart()) + m.captured(1) + key + body.mid(m.capturedEnd());
}

// ---- blocks and the multi-image prefix ------------------------------------------------------

QString only_for(const QString& textIn, const std::optional<QStringList>& keys)
{
    const QStringList lines = linesWithEnds(textIn);
    QString out;
    out.reserve(textIn.size());
    qsizetype i = 0;
    while (i < lines.size()) {
        const auto open = openMarkerRe().match(lines.at(i));
        if (open.hasMatch()) {
            qsizetype close = i + 1;
            // The first closing marker ends the block, so blocks cannot nest: an opening marker
            // inside one is handled as a plain line of its body.
            while (close < lines.size() && !closeMarkerRe().match(lines.at(close)).hasMatch())
                ++close;
            // An opening marker that is never closed falls through and is copied as ordinary text,
            // so it cannot swallow the rest of the prompt.
            if (close < lines.size()) {
                static const QRegularExpression comma(QStringLiteral("[ \\t]*,[ \\t]*"));
                const QStringList owners = open.captured(1).split(comma);
                bool keep = !keys;
                if (keys)
                    for (const QString& owner : owners)
                        keep = keep || keys->contains(owner);
                if (keep)
                    for (qsizetype j = i + 1; j < close; ++j)
                        out += lines.at(j);
                i = close + 1;
                continue;
            }
        }
        out += lines.at(i);
        ++i;
    }
    return out;
}

// Passing nullopt removes the markers but keeps every block, so the built-in rules appear in full.
// Rules that assemble has already narrowed for a selection can be passed in instead.
QString multi_image_prefix(int count, const std::optional<QString>& rules)
{
    return QStringLiteral("다음에 첨부된 이미지 ") + QString::number(count)
        + QStringLiteral("장을 함께 보고 먼저 판단하세요.\n") + only_for(rules ? *rules : multi_image_rules(), std::nullopt)
        + u'\n';
}

// ---- selections and scoped views --------------------------------------------------------------

QStringList selected_components(const Json& entry)
{
    const QStringList keys = keysOf(components(userOf(entry)));
    const Json chosen = entry.is_object() ? entry.value("auto_components", Json()) : Json();
    if (chosen.is_null())
        return keys;
    const QString mismatch = msg("Auto 구성이 현재 CASE 구조와 맞지 않습니다. 설정에서 다시 선택하세요.");
    // An empty list is an error, not a way of choosing nothing.
    if (!chosen.is_array() || chosen.empty())
        throw InvalidValueError(mismatch);
    QSet<QString> names;
    for (const Json& item : chosen) {
        const auto k = keyText(item);
        // One unknown key fails the whole selection; skipping it would silently run Auto with
        // fewer CASEs than were chosen.
        if (!k || !keys.contains(*k))
            throw InvalidValueError(mismatch);
        names.insert(*k);
    }
    QStringList out;
    for (const QString& key : keys)
        if (names.contains(key))
            out << key;
    return out;
}

// Takes the section ids either as a bare array or under "sections" of an object and reads the CASE
// keys out of the headings they contain. The result is in text order. Without any key, or with one
// the entry lacks, the saved selection is used, which can throw.
QStringList auto_selection_for_scope(const Json& entry, const Json& scope)
{
    Json ids = scope;
    if (scope.is_object())
        ids = scope.value("sections", Json());
    QStringList found;
    if (ids.is_array()) {
        for (const Json& id : ids) {
            QString s = text::str(id);
            // The prefix has to go because headingRe expects the heading at the start of a line.
            if (s.startsWith(QLatin1String("user:")))
                s = s.mid(5);
            auto it = headingRe().globalMatch(s);
            while (it.hasNext()) {
                const QString key = it.next().captured(1);
                if (!found.contains(key))
                    found << key;
            }
        }
    }
    const QStringList all = keysOf(components(userOf(entry)));
    bool allExist = !found.isEmpty();
    for (const QString& key : found)
        allExist = allExist && all.contains(key);
    if (!allExist)
        return selected_components(entry);
    QStringList out;
    for (const QString& key : all)
        if (found.contains(key))
            out << key;
    return out;
}

// Builds the notice for a window that shows only part of the prompt. The result is empty when no
// scope object or no readable key is stored.
QString auto_scope_notice(const Json& entry)
{
    const Json scope = entry.is_object() ? entry.value("auto_scope", Json()) : Json();
    if (!scope.is_object())
        return {};
    QStringList keys;
    const Json scopeKeys = scope.value("keys", Json());
    if (scopeKeys.is_array())
        for (const Json& k : scopeKeys)
            if (const auto t = keyText(k))
                keys << *t;
    if (keys.isEmpty())
        return {};
    QString notice = QStringLiteral("이 창의 프롬프트는 공통 규칙과 체크한 항목(") + formattedKeys(keys)
        + QStringLiteral(")뿐입니다. 체크하지 않은 항목은 여기에 없는 것으로 보며, AI에게도 실행에도 들어가지 않습니다. "
                         "요청하면 체크한 항목을 고치거나 새 항목을 만듭니다. 공통 규칙은 그대로 둡니다.");
    // The saved selection is checked against the full user text kept in the scope:
    // selected_components throws if a stored key is not in the text it is given, which a partial
    // text could cause.
    Json probe = Json::object();
    probe["user"] = scope.value("full_user", Json(""));
    if (entry.contains("auto_components"))
        probe["auto_components"] = entry.at("auto_components");
    try {
        const QStringList selection = selected_components(probe);
        QStringList missing;
        for (const QString& key : keys)
            if (!selection.contains(key))
                missing << key;
        if (!missing.isEmpty())
            notice += QStringLiteral(" 저장된 Auto 구성에는 ") + formattedKeys(missing)
                + QStringLiteral("이(가) 빠져 있어, 적용해도 Auto 구성 창에서 포함하기 전까지는 실제 Auto에서 쓰이지 않습니다.");
    } catch (const Error&) {
        // An unreadable saved selection leaves the first sentence alone.
    }
    return notice;
}

// The common rules plus the chosen sections, in text order whatever the order of keys. An empty
// list or an unknown key throws, so a view is never silently incomplete. splice_scoped is the way
// back.
QString scoped_user(const QString& user, const QStringList& keys)
{
    const QList<CaseComponent> parts = components(user);
    const QStringList all = keysOf(parts);
    bool ok = !keys.isEmpty();
    for (const QString& key : keys)
        ok = ok && all.contains(key);
    if (!ok)
        throw InvalidValueError(msg("선택한 Auto 항목을 프롬프트에서 찾을 수 없습니다. 다시 선택하세요."));
    QString out = preamble(user);
    for (const CaseComponent& p : parts)
        if (keys.contains(p.key))
            out += p.text;
    return out;
}

// Lists keys in the order of the new text. Only numbers are compared, so a rewritten section under
// an existing number is not new. Duplicate numbers in either text throw.
QStringList new_case_keys(const QString& oldUser, const QString& newUser)
{
    const QStringList before = keysOf(components(oldUser));
    QStringList out;
    for (const QString& key : keysOf(components(newUser)))
        if (!before.contains(key))
            out << key;
    return out;
}

// Puts an edited view back into the full text. Unselected sections keep their text, selected ones
// take the edited text, and sections the view adds go at the end under new numbers. Every check
// comes before the result is built, so a failure leaves the caller with its old text.
QString splice_scoped(const QString& fullUser, const QString& viewUser, const QStringList& keys)
{
    const QList<CaseComponent> fullParts = components(fullUser);
    const QList<CaseComponent> viewParts = components(viewUser);
    QStringList fullIn, viewIn;
    for (const CaseComponent& p : fullParts)
        if (keys.contains(p.key))
            fullIn << p.key;
    for (const CaseComponent& p : viewParts)
        if (keys.contains(p.key))
            viewIn << p.key;
    // The view must still hold exactly the selected CASEs, in the same order. Dropping,
    // renumbering or reordering one throws, since the edit could otherwise not be assigned to its
    // section.
    if (fullIn.isEmpty() || viewIn != fullIn)
        throw InvalidValueError(msg("수정안의 CASE 구성이 선택한 항목과 다릅니다. 다시 수정하세요."));

    // Sections the view adds become new CASEs numbered after every number in use.
    qint64 next = 0;
    for (const CaseComponent& p : fullParts)
        next = std::max(next, leadingNumber(p.key));
    // The requested keys count too, so a new section cannot take a number that the selection names
    // but the full text lacks.
    for (const QString& key : keys)
        next = std::max(next, leadingNumber(key));
    QStringList added;
    for (const CaseComponent& p : viewParts) {
        // A key outside the selection counts as an addition even if the full text uses that
        // number. With CASEs 1, 2 and 9 and only 1 selected, a "CASE 2" in the view becomes CASE
        // 10 and the existing CASE 2 is left alone.
        if (keys.contains(p.key))
            continue;
        ++next;
        added << text::rstrip(renumber(p.text, QString::number(next))) + u'\n';
    }

    // The preamble also governs the CASEs the view does not show, so even a difference in
    // whitespace is refused.
    if (preamble(viewUser) != preamble(fullUser))
        throw InvalidValueError(msg("공통 규칙은 이 범위에서 수정할 수 없습니다. 다시 수정하세요."));

    QStringList sections;
    for (const CaseComponent& p : fullParts) {
        if (!keys.contains(p.key)) {
            sections << p.text;
            continue;
        }
        QString edited;
        for (const CaseComponent& v : viewParts)
            if (v.key == p.key)
                edited = v.text;
        // The spacing after the section comes from the full text, not from the view, so the gap to
        // the next CASE does not shift with the edit.
        const QString trailing = p.text.mid(text::rstrip(p.text).size());
        sections << text::rstrip(edited) + trailing;
    }
    QString out = preamble(fullUser);
    // One blank line must separate the last old section from the first new one. The list cannot be
    // empty here, because the check on fullIn requires at least one section.
    if (!added.isEmpty())
        sections.last() = text::rstrip(sections.last()) + QStringLiteral("\n\n");
    out += sections.join(QString());
    out += added.join(u'\n');
    return out;
}

// ---- assembling and the saved check ------------------------------------------------------------

Json assemble(const Json& entry, const std::optional<QString>& routing, const std::optional<QStringList>& keysIn)
{
    const QString user = userOf(entry);
    const QList<CaseComponent> parts = components(user);
    const QStringList all = keysOf(parts);
    const QStringList keys = keysIn ? *keysIn : selected_components(entry);
    QString assembledUser = user;
    // When all CASEs are selected in text order the user text is passed through as it is.
    if (keys != all) {
        assembledUser = preamble(user);
        for (const CaseComponent& p : parts)
            if (keys.contains(p.key))
                assembledUser += p.text;
    }
    Json texts = Json::object();
    texts["system"] = text::str(entry.is_object() ? entry.value("system", Json()) : Json()).toStdString();
    texts["user"] = assembledUser.toStdString();
    texts["multi_image_rules"] = only_for(multi_image_rules(), keys).toStdString();
    if (routing)
        texts["specimen_routing"] = only_for(*routing, keys).toStdString();
    texts["verification_rules"] =
        only_for(text::str(entry.is_object() ? entry.value("verification_rules", Json()) : Json()), keys).toStdString();
    return texts;
}

// Applies changes one after another, each to the text left by those before it. The original
// sentence must occur exactly once at that moment; with none or two, the change goes to missing. A
// change that passed screening can still end there if an earlier replacement brought in a second
// copy.
ReviewApplication apply_review(const Json& texts, const Json& changes)
{
    ReviewApplication out;
    out.texts = texts;
    out.applied = Json::array();
    out.missing = Json::array();
    if (!changes.is_array())
        return out;
    for (const Json& change : changes) {
        bool done = false;
        if (change.is_object()) {
            const std::string field = text::str(change.value("field", Json())).toStdString();
            const QString before = text::str(change.value("before", Json()));
            auto target = out.texts.find(field);
            if (target != out.texts.end() && target->is_string() && !before.isEmpty()) {
                QString body = text::str(*target);
                if (text::count(body, before) == 1) {
                    const qsizetype at = body.indexOf(before);
                    body.replace(at, before.size(), text::str(change.value("after", Json())));
                    *target = body.toStdString();
                    done = true;
                }
            }
        }
        (done ? out.applied : out.missing).push_back(change);
    }
    return out;
}

// Returns the references in body that point to a left-out CASE, as written and once per
// occurrence.
QStringList removed_references(const QString& body, const QStringList& removed, const QStringList& allKeys)
{
    QStringList out;
    auto it = referenceRe().globalMatch(body);
    while (it.hasNext()) {
        const auto m = it.next();
        const QString number = m.captured(1);
        const QString lettered = number + m.captured(2);
        QStringList owners;
        // "CASE 6B" means 6B if such a CASE exists, otherwise it falls back to 6 and the letter is
        // taken as following text.
        owners << (allKeys.contains(lettered) ? lettered : number);
        if (m.capturedLength(3) > 0) {
            const qint64 low = text::digitsValue(number);
            const qint64 high = text::digitsValue(m.captured(3));
            // A range covers lettered keys through their number: "CASE 5~6" concerns 5, 6 and 6B,
            // so it is reported if only 6B was left out.
            for (const QString& key : allKeys) {
                const qint64 n = leadingNumber(key);
                if (leadingDigitsRe().match(key).hasMatch() && n >= low && n <= high)
                    owners << key;
            }
        }
        for (const QString& owner : owners) {
            if (removed.contains(owner)) {
                out << m.captured(0);
                break;
            }
        }
    }
    return out;
}

// Decides which stored corrections may be applied. A change may only shorten or keep the length of
// one uniquely found sentence, and must concern a left-out CASE. Rejected changes are returned
// with the reason under "problem". Positions refer to the texts as given, because nothing is
// replaced here.
ScreenResult screen_changes(const Json& texts, const Json& changes, const QStringList& keys,
                            const QList<CaseComponent>& parts)
{
    const QStringList all = keysOf(parts);
    QStringList removed;
    for (const QString& key : all)
        if (!keys.contains(key))
            removed << key;

    ScreenResult out;
    out.accepted = Json::array();
    out.rejected = Json::array();
    // Half-open ranges of the accepted changes, per field. Rejected changes reserve no space, so a
    // later change at the same spot can still pass.
    QHash<QString, QList<QPair<qsizetype, qsizetype>>> spans;
    if (!changes.is_array())
        return out;

    for (const Json& raw : changes) {
        // A value that is not an object is treated as an empty change, so it ends among the
        // rejected ones instead of disappearing.
        const Json change = raw.is_object() ? raw : Json::object();
        Json normal = Json::object();
        const QString field = text::strip(scalarText(change.value("field", Json())));
        const QString before = text::strip(scalarText(change.value("before", Json())));
        const QString after = text::strip(scalarText(change.value("after", Json())));
        // The trimmed strings are what gets accepted, so apply_review searches for the same
        // sentence that was counted here.
        normal["field"] = field.toStdString();
        normal["before"] = before.toStdString();
        normal["after"] = after.toStdString();
        normal["reason"] = text::strip(scalarText(change.value("reason", Json()))).toStdString();
        Json items = Json::array();
        const Json rawItems = change.value("items", Json());
        if (rawItems.is_array())
            for (const Json& item : rawItems)
                if (const auto k = keyText(item); k && removed.contains(*k))
                    items.push_back(k->toStdString());
        normal["items"] = items;

        auto target = texts.find(field.toStdString());
        const bool hasField = target != texts.end() && target->is_string();
        const QString body = hasField ? text::str(*target) : QString();
        const qsizetype at = hasField && !before.isEmpty() ? body.indexOf(before) : -1;

        QString problem;
        if (!hasField || before.isEmpty()) {
            problem = msg("바꿀 위치를 찾을 수 없습니다.");
        } else if (text::count(body, before) != 1) {
            // A single occurrence also makes the position found above the only possible one for
            // the overlap test.
            problem = msg("원래 문장이 프롬프트에 정확히 한 번 있지 않습니다.");
        } else if (text::length(after) > text::length(before)) {
            // An empty replacement passes this test, so a sentence can be deleted.
            problem = msg("원래 문장보다 길어져 새 규칙이 들어갈 수 있습니다.");
        } else if (titleRe().match(before).hasMatch() || titleRe().match(after).hasMatch()) {
            problem = msg("CASE 제목은 바꿀 수 없습니다.");
        } else if (!removed_references(after, removed, all).isEmpty()) {
            problem = msg("바꾼 문장에 빠진 항목이 남아 있습니다.");
        } else {
            const qsizetype end = at + before.size();
            bool overlaps = false;
            // Ranges that only touch are allowed: 10 to 20 and 20 to 30 do not overlap, while 10
            // to 21 and 20 to 30 do.
            for (const auto& span : spans.value(field))
                overlaps = overlaps || (at < span.second && span.first < end);
            if (overlaps) {
                problem = msg("다른 변경과 같은 곳을 바꿉니다.");
            } else {
                const bool namesRemoved = !removed_references(before, removed, all).isEmpty();
                const auto heading = headingRe().match(body);
                // From the first heading on, the text belongs to CASEs that are still in use, so
                // there only sentences that name a left-out CASE may change. In the preamble and
                // the other fields a trace word of a left-out CASE is enough.
                const bool inSection = field == QLatin1String("user") && heading.hasMatch() && at >= heading.capturedStart();
                if (inSection) {
                    if (!namesRemoved)
                        problem = msg("남은 항목의 규칙은 빠진 CASE를 가리키는 부분만 바꿀 수 있습니다.");
                } else if (!namesRemoved) {
                    bool traced = false;
                    for (const QString& key : removed)
                        for (const QString& word : traceWords(key, parts))
                            traced = traced || before.contains(word);
                    if (!traced)
                        problem = msg("빠진 항목과 관련된 문장이 아닙니다.");
                }
            }
        }
        if (problem.isEmpty()) {
            spans[field].append({at, at + before.size()});
            out.accepted.push_back(std::move(normal));
        } else {
            normal["problem"] = problem.toStdString();
            out.rejected.push_back(std::move(normal));
        }
    }
    return out;
}

// Reports how far the saved check covers the current selection: "full" when nothing is left out,
// "ok" when a matching check went in completely, otherwise "needed".
Json review_state(const Json& entry, const std::optional<QString>& routing)
{
    Json state = Json::object();
    state["status"] = "needed";
    state["reviewed"] = false;
    state["applied"] = 0;
    state["missing"] = 0;
    state["left"] = Json::array();
    if (is_modular(entry)) {
        compile_state(entry.at(AUTO_MODULES_KEY));
        state["status"] = "full";
        return state;
    }
    QList<CaseComponent> parts;
    QStringList keys;
    try {
        parts = components(userOf(entry));
        keys = selected_components(entry);
    } catch (const Error&) {
        // A text or selection that cannot be read is reported as "needed" instead of raising,
        // unlike in compile_auto.
        return state;
    }
    const QStringList all = keysOf(parts);
    if (keys == all) {
        state["status"] = "full";
        return state;
    }
    QStringList removed;
    for (const QString& key : all)
        if (!keys.contains(key))
            removed << key;
    const Reviewed r = useSavedCheck(entry, assemble(entry, defaultRouting(entry, routing), keys), keys, parts);
    // References to left-out CASEs that remain after the corrections, for display; they do not
    // affect the status.
    Json left = Json::array();
    for (const QString& field : runtime_fields()) {
        auto it = r.texts.find(field.toStdString());
        if (it != r.texts.end() && it->is_string())
            for (const QString& ref : removed_references(text::str(*it), removed, all))
                left.push_back(ref.toStdString());
    }
    state["reviewed"] = r.reviewed;
    state["applied"] = r.applied.size();
    state["missing"] = r.missing.size();
    state["left"] = std::move(left);
    state["status"] = r.reviewed && r.missing.empty() ? "ok" : "needed";
    return state;
}

// Builds the entry that is actually run. Duplicate CASE numbers or an unusable selection throw
// here, so no partly assembled prompt is returned.
Json compile_auto(const Json& entry, const std::optional<QString>& routing)
{
    if (is_modular(entry))
        return runtime_prompt(entry);
    const QList<CaseComponent> parts = components(userOf(entry));
    const QStringList keys = selected_components(entry);
    const Reviewed r = useSavedCheck(entry, assemble(entry, defaultRouting(entry, routing), keys), keys, parts);
    Json out = entry.is_object() ? entry : Json::object();
    // The corrections are already worked into the texts, so the saved check is not carried along.
    out.erase("auto_review");
    for (auto it = r.texts.begin(); it != r.texts.end(); ++it)
        out[it.key()] = it.value();
    // Records which CASEs went in, so that auto_keys can read them back from the compiled prompt.
    out["_auto_keys"] = json::stringArray(keys);
    return out;
}

// Takes the keys from the caller instead of the saved selection, so a choice can be shown before
// it is stored. The saved corrections appear only if they were made for exactly these keys in this
// order.
PreviewTexts preview_texts(const Json& entry, const std::optional<QString>& routing, const QStringList& keys)
{
    const QList<CaseComponent> parts = components(userOf(entry));
    const Reviewed r = useSavedCheck(entry, assemble(entry, defaultRouting(entry, routing), keys), keys, parts);
    return PreviewTexts {r.texts, r.applied};
}

// nullopt means that the prompt carries no record of its CASEs, which differs from an empty list.
// Elements that are not keys are skipped.
std::optional<QStringList> auto_keys(const Json& prompt)
{
    if (!prompt.is_object())
        return std::nullopt;
    auto it = prompt.find("_auto_keys");
    if (it == prompt.end() || !it->is_array())
        return std::nullopt;
    QStringList out;
    for (const Json& k : *it)
        if (const auto t = keyText(k))
            out << *t;
    return out;
}

} // namespace qo::prompts
