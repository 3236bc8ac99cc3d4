/*
 * Renders the prompts of two packs as readable text and marks where the texts differ.
 * changed_prompts groups the units from differences() by prompt, renders each side with
 * prompt_text and drops the rows whose texts come out equal. changed_parts names the fields behind
 * a row's units, and mark_texts cuts two texts into tagged spans, first by line and then by
 * character. Titles are looked up in steps, from the name stored in the entry down to the bare
 * key. Nothing is shared between calls except constant tables.
 */
#include "core/prompt_compare/prompt_comparison.h"

#include "core/documents/document_catalog.h"
#include "core/prompts/auto_composition.h"
#include "core/prompts/prompt_pack.h"
#include "core/prompts/prompt_purposes.h"
#include "core/prompts/text_util.h"
#include "utils/line_diff.h"
#include "utils/yaml.h"

#include <QMap>
#include <QSet>
#include <algorithm>
#include <map>

namespace qo::prompts {

namespace {

using text::str;

// prompt_text gathers these fields into one block, in this order, and its loop over the remaining
// fields skips them.
const char* const OFFICIAL_SETTINGS[] = {"google_search", "text_only", "append_grounding_sources",
                                         "external_grounding_document"};
// These fields get no block and no label of their own, yet `auto` and `purpose` still supply the
// prompt's name through prompt_name.
const char* const HIDDEN_FIELDS[] = {"auto", "purpose", "storage_check", "auto_review"};

bool isOfficialSetting(const std::string& field)
{
    return std::any_of(std::begin(OFFICIAL_SETTINGS), std::end(OFFICIAL_SETTINGS),
                       [&](const char* name) { return field == name; });
}

bool isHidden(const QString& field)
{
    return std::any_of(std::begin(HIDDEN_FIELDS), std::end(HIDDEN_FIELDS),
                       [&](const char* name) { return field == QLatin1String(name); });
}

// An empty result means there is no fixed title and lets prompt_title go on searching.
QString internalTitle(const QString& mode)
{
    if (mode == QLatin1String(SPECIMEN_ROUTING_KEY))
        return QStringLiteral("저장 분류 규칙");
    if (mode == QLatin1String(NONCOVERED_RESEARCH_KEY))
        return QStringLiteral("비급여 약제 성분 조사");
    return {};
}

// An unknown field gives an empty string, and the callers then show the field's own name. The four
// settings share one label, so changed_parts lists them once.
QString fieldLabel(const QString& field)
{
    static const QMap<QString, QString> labels = {
        {QStringLiteral("system"), QStringLiteral("System")},
        {QStringLiteral("user"), QStringLiteral("User")},
        {QStringLiteral("auto_components"), QStringLiteral("Auto 포함 항목")},
        {QStringLiteral("verification_rules"), QStringLiteral("저장 검증 규칙")},
        {QStringLiteral("specimen_routing"), QStringLiteral("저장 분류 규칙")},
        {QStringLiteral("google_search"), QStringLiteral("공식 설정")},
        {QStringLiteral("text_only"), QStringLiteral("공식 설정")},
        {QStringLiteral("append_grounding_sources"), QStringLiteral("공식 설정")},
        {QStringLiteral("external_grounding_document"), QStringLiteral("공식 설정")},
    };
    return labels.value(field);
}

// Returns a reference into `pack`, or to a static null, so the result must not outlive the pack.
// An absent mode and one stored as null look alike here; holds() tells them apart.
const Json& entryOf(const Json& pack, const QString& mode)
{
    static const Json none;
    if (!pack.is_object())
        return none;
    const auto it = pack.find(mode.toStdString());
    return it == pack.end() ? none : *it;
}

bool holds(const Json& pack, const QString& mode)
{
    return pack.is_object() && pack.contains(mode.toStdString());
}

QString withoutTrailingBreaks(QString s)
{
    while (s.endsWith(u'\n'))
        s.chop(1);
    return s;
}

// A field's value as the comparison shows it: text with normalised line
// ends, anything else as block YAML in its stored order.
QString rendered(const Json& value)
{
    if (value.is_string())
        return comparison_text(str(value));
    QString dumped = QString::fromUtf8(yaml::dump(value));
    // A lone scalar is closed by the document end marker; it is not content.
    if (dumped.endsWith(QLatin1String("\n...\n")))
        dumped.chop(4);
    // The chop removes 4 of the marker's 5 characters and leaves its leading break to be dropped
    // here: "5\n...\n" becomes "5\n", then "5".
    return withoutTrailingBreaks(dumped);
}

// Plain text form of a setting value: booleans and none read as the
// program has always written them ("True", "False", "None").
QString plain(const Json& value)
{
    if (value.is_string())
        return str(value);
    if (value.is_boolean())
        return value.get<bool>() ? QStringLiteral("True") : QStringLiteral("False");
    if (value.is_null())
        return QStringLiteral("None");
    if (value.is_number())
        return QString::fromStdString(value.dump());
    return rendered(value);
}

// An absent setting gives no line while one stored as null gives "name: None", so the two differ
// when prompt_text compares the lists.
QStringList settingLines(const Json& entry)
{
    QStringList lines;
    if (!entry.is_object())
        return lines;
    for (const char* name : OFFICIAL_SETTINGS)
        if (const auto it = entry.find(name); it != entry.end())
            lines << QString::fromLatin1(name) + QStringLiteral(": ") + plain(*it);
    return lines;
}

QString block(const QString& tag, const QString& body)
{
    return u'<' + tag + QStringLiteral(">\n") + body + QStringLiteral("\n</") + tag + u'>';
}

bool nonEmptyPack(const Json& pack) { return pack.is_object() && !pack.empty(); }

// Sort rank used by mode_less: the default Auto, then custom Autos, then everything else.
int modeGroup(const QString& mode)
{
    if (mode == QLatin1String(DEFAULT_KEY))
        return 0;
    return mode.startsWith(QLatin1String("auto_custom_")) ? 1 : 2;
}

// "default/user/x" gives "default"; a unit without a slash is itself the mode.
QString firstSegment(const QString& unit)
{
    const qsizetype slash = unit.indexOf(u'/');
    return slash < 0 ? unit : unit.left(slash);
}

} // namespace

QString short_id(const std::optional<QString>& revision)
{
    if (!revision || revision->isEmpty())
        return QStringLiteral("확인되지 않음");
    return revision->left(14);
}

std::optional<QString> prompt_name(const QString& /*mode*/, const Json& entry)
{
    if (!entry.is_object())
        return std::nullopt;
    // `auto` is asked before `purpose`, and a missing or blank name in the first moves on to the
    // second.
    for (const char* meta : {"auto", "purpose"}) {
        const auto it = entry.find(meta);
        if (it == entry.end() || !it->is_object())
            continue;
        const auto name = it->find("name");
        if (name != it->end() && name->is_string() && !text::isBlank(str(*name)))
            return text::strip(str(*name));
    }
    return std::nullopt;
}

// The order of the steps is the priority: the entry's own name hides a document label, which hides
// a purpose name. The key itself is the last resort, so the result is empty only for an empty key
// or label.
QString display_unit(const QString& key, const std::optional<Json>& pack)
{
    if (pack)
        if (const auto name = prompt_name(key, entryOf(*pack, key)))
            return *name;
    for (const documents::DocumentOption& option : documents::DOCUMENT_OPTIONS())
        if (option.key == key)
            return option.label;
    if (pack && pack->is_object())
        for (const PurposeOption& option : purpose_options(*pack))
            if (option.key == key)
                return option.name;
    if (key == QLatin1String(DEFAULT_KEY))
        return QStringLiteral("Auto (자동 감지)");
    return key;
}

QString prompt_title(const QString& mode, const QList<Json>& packs)
{
    // The order of `packs` matters: the first one that holds a usable name for the mode decides.
    for (const Json& pack : packs)
        if (nonEmptyPack(pack) && holds(pack, mode))
            if (const auto name = prompt_name(mode, entryOf(pack, mode)))
                return *name;
    if (const QString internal = internalTitle(mode); !internal.isEmpty())
        return internal;
    // Only the first non-empty pack is asked, so the purposes of later packs play no part.
    for (const Json& pack : packs)
        if (nonEmptyPack(pack))
            return display_unit(mode, pack);
    return display_unit(mode);
}

QString auto_selection_text(const Json& pack)
{
    const Json& entry = entryOf(pack, QString::fromLatin1(DEFAULT_KEY));
    if (!entry.is_object())
        return QStringLiteral("Auto 프롬프트 없음");
    QList<CaseComponent> parts;
    QStringList checked;
    // A failure while reading the composition becomes the text of the block, so one unreadable
    // Auto does not stop the whole comparison.
    try {
        parts = components(str(entry.value("user", Json())));
        checked = selected_components(entry);
    } catch (const std::exception& error) {
        return QStringLiteral("Auto 구성 확인 필요: ") + QString::fromUtf8(error.what());
    }
    if (parts.isEmpty())
        return QStringLiteral("Auto 용처를 확인할 수 없습니다.");
    // A missing `auto_components` means that everything is included, just like a list with every
    // component ticked.
    if (!entry.contains("auto_components") || checked.size() >= parts.size())
        return QStringLiteral("전체 포함 (기본 설정)");
    // value() cannot throw for a wrong type here: an object entry was found above, so `pack` is an
    // object.
    const Json routing = pack.value(SPECIMEN_ROUTING_KEY, Json());
    const Json state = review_state(entry, routing.is_string() ? str(routing) : QString());
    QString check = QStringLiteral("구성 점검 필요");
    if (state.value("status", Json()) == "ok") {
        const Json applied = state.value("applied", Json());
        // `applied` may be a list of changes or a plain count: a list of three and the number 3
        // both read as 3, anything else as 0.
        const qint64 count = applied.is_array() ? qint64(applied.size())
                             : applied.is_number() ? applied.get<qint64>()
                                                   : 0;
        check = QStringLiteral("구성 점검 적용 · 바꾼 곳 ") + QString::number(count);
    }
    QStringList names;
    const QSet<QString> chosen(checked.begin(), checked.end());
    // Walking `parts` gives the names in prompt order, whatever the order of the ticks. A ticked
    // key without a component drops out, which is why the text counts `names`: two of five read
    // "포함 2/5: …".
    for (const CaseComponent& part : parts)
        if (chosen.contains(part.key))
            names << part.name;
    return QStringLiteral("포함 %1/%2: ").arg(names.size()).arg(parts.size()) + names.join(QStringLiteral(", ")) +
           QStringLiteral(" · ") + check + QStringLiteral("\n체크 해제한 항목은 AI에게 보내지 않습니다.");
}

// `other` decides what is worth showing. System, user, the Auto items and the verification rules
// appear whenever the prompt has them; the name, the settings and the remaining fields appear only
// where they differ from the same prompt in `other`. Calling it twice with the packs swapped gives
// the two panes of a row.
QString prompt_text(const Json& pack, const QString& mode, const Json& other)
{
    // An absent prompt gives an empty text, which mark_texts takes as the sign to put its note
    // there.
    if (!holds(pack, mode))
        return {};
    const Json& entry = entryOf(pack, mode);
    if (!entry.is_object())
        return comparison_text(entry.is_string() ? str(entry) : plain(entry));
    const Json& peerEntry = entryOf(other, mode);
    const Json peer = peerEntry.is_object() ? peerEntry : Json();

    QStringList blocks;
    // The name is compared only when the other side has the prompt; an added or removed one gets
    // no name block.
    if (peer.is_object() && !peer.empty()) {
        const auto mine = prompt_name(mode, entry);
        if (mine != prompt_name(mode, peer))
            blocks << block(QStringLiteral("이름"), mine.value_or(QStringLiteral("(이름 없음)")));
    }
    if (entry.contains("system"))
        blocks << block(QStringLiteral("system prompt"), rendered(entry.at("system")));
    if (entry.contains("user"))
        blocks << block(QStringLiteral("user prompt"), rendered(entry.at("user")));
    // Built from the whole pack, not just the entry, because the summary also reads the routing
    // rules stored under another key.
    if (mode == QLatin1String(DEFAULT_KEY))
        blocks << block(QStringLiteral("Auto 포함 항목"), auto_selection_text(pack));
    if (entry.contains("verification_rules"))
        blocks << block(QStringLiteral("저장 검증 규칙"), rendered(entry.at("verification_rules")));
    // Visits this side's fields only. A field that exists only in the peer shows up when the other
    // side is rendered.
    for (auto it = entry.begin(); it != entry.end(); ++it) {
        const QString field = QString::fromStdString(it.key());
        if (field == QLatin1String("system") || field == QLatin1String("user") ||
            field == QLatin1String("auto_components") || field == QLatin1String("verification_rules") ||
            isOfficialSetting(it.key()) || isHidden(field))
            continue;
        // A field the peer lacks is compared as null.
        const Json peerValue = peer.is_object() ? peer.value(it.key(), Json()) : Json();
        if (comparison_equal(*it, peerValue))
            continue;
        const QString label = fieldLabel(field);
        blocks << block(label.isEmpty() ? field : label, rendered(*it));
    }
    const QStringList settings = settingLines(entry);
    // One differing setting brings in the full list, so both panes can be read side by side; a
    // side without settings then says "(없음)".
    if (settings != settingLines(peer))
        blocks << block(QStringLiteral("공식 설정"),
                        settings.isEmpty() ? QStringLiteral("(없음)") : settings.join(u'\n'));
    return blocks.join(QStringLiteral("\n\n"));
}

// Reads unit ids as slash-separated paths of mode, field and, for `user`, the place inside the
// text. Labels keep the order of first appearance and are not repeated.
QStringList changed_parts(const QStringList& units)
{
    QStringList labels;
    QStringList sections;
    for (const QString& unit : units) {
        const QStringList segments = unit.split(u'/');
        // A unit that is only a mode leaves the field empty and is labelled "본문".
        const QString field = segments.size() > 1 ? segments.at(1) : QString();
        if (isHidden(field))
            continue;
        QString label = fieldLabel(field);
        if (label.isEmpty())
            label = field.isEmpty() ? QStringLiteral("본문") : field;
        if (!labels.contains(label))
            labels << label;
        if (field != QLatin1String("user") || segments.size() < 3)
            continue;
        QString section;
        if (segments.at(2) == QLatin1String("$order")) {
            section = QStringLiteral("CASE 순서");
        } else if (segments.size() > 3) {
            const QString id = segments.at(3);
            if (id == QLatin1String("preamble")) {
                section = QStringLiteral("공통 규칙");
            } else if (id.startsWith(QLatin1String("case:"))) {
                // Drops the five characters of "case:", so "case:abc" looks up "abc" and falls
                // back to "CASE abc".
                const QString key = id.mid(5);
                section = case_names().value(key, QStringLiteral("CASE ") + key);
            } else {
                section = QStringLiteral("CASE ") + id;
            }
        }
        if (!section.isEmpty() && !sections.contains(section))
            sections << section;
    }
    if (!sections.isEmpty()) {
        // Replaces the label where it stands, so the order is kept: "User" turns into, say, "User
        // · 공통 규칙, CASE 순서".
        const qsizetype at = labels.indexOf(QStringLiteral("User"));
        if (at >= 0)
            labels[at] = QStringLiteral("User · ") + sections.join(QStringLiteral(", "));
    }
    return labels;
}

// Used by std::sort and as the key order of the map in changed_prompts, so it must stay a strict
// ordering that returns false for equal ids.
bool mode_less(const QString& left, const QString& right)
{
    const int a = modeGroup(left), b = modeGroup(right);
    if (a != b)
        return a < b;
    // UTF-8 byte order is code point order.
    return left.toUtf8() < right.toUtf8();
}

QStringList mode_order(QStringList modes)
{
    std::sort(modes.begin(), modes.end(), mode_less);
    return modes;
}

QList<ChangeRow> changed_prompts(const Json& before, const Json& after)
{
    // The comparator is a function pointer and must be handed to the constructor; a
    // default-constructed one would be null and crash on the first comparison.
    std::map<QString, QStringList, decltype(&mode_less)> grouped(&mode_less);
    for (const Json& change : differences(before, after)) {
        const QString unit = str(change.at("id"));
        grouped[firstSegment(unit)] << unit;
    }
    QList<ChangeRow> rows;
    for (const auto& [mode, units] : grouped) {
        ChangeRow row;
        row.id = mode;
        row.before = prompt_text(before, mode, after);
        row.after = prompt_text(after, mode, before);
        // Units can differ in a field that is not rendered, such as `storage_check`; a row with
        // two identical panes would tell the user nothing.
        if (row.before == row.after)
            continue;
        row.units = units;
        // Both flags test for the key, not for empty text, so a prompt that exists but is blank
        // counts as neither added nor removed.
        row.added = !holds(before, mode);
        row.removed = !holds(after, mode);
        rows << row;
    }
    return rows;
}

// ---- marking --------------------------------------------------------------------

namespace {

bool isLineBreak(char16_t c)
{
    switch (c) {
    case u'\n': case u'\r': case 0x0b: case 0x0c: case 0x1c: case 0x1d: case 0x1e: case 0x85: case 0x2028: case 0x2029:
        return true;
    default:
        return false;
    }
}

// Lines with their ends kept, broken where text::splitLines breaks (CR LF is one end).
QStringList linesKeepingEnds(const QString& s)
{
    QStringList lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (!isLineBreak(s.at(i).unicode()))
            continue;
        if (s.at(i) == u'\r' && i + 1 < s.size() && s.at(i + 1) == u'\n')
            ++i;
        lines << s.mid(start, i + 1 - start);
        start = i + 1;
    }
    // Adds a last line without an end. "a\n" therefore gives one line, not two, and joining the
    // lines restores the input exactly.
    if (start < s.size())
        lines << s.mid(start);
    return lines;
}

// One string per code point, so a surrogate pair is never split.
QStringList characters(const QString& s)
{
    QStringList out;
    out.reserve(s.size());
    for (qsizetype i = 0; i < s.size(); ++i) {
        // A surrogate without its partner fails this test and is kept as an entry of its own, so
        // no input is lost.
        if (s.at(i).isHighSurrogate() && i + 1 < s.size() && s.at(i + 1).isLowSurrogate()) {
            out << s.mid(i, 2);
            ++i;
        } else {
            out << QString(s.at(i));
        }
    }
    return out;
}

// Merges text into the last span when the tag is the same, so neighbouring spans always differ in
// tag. Empty text adds nothing, which lets callers pass both sides of an insertion or deletion
// unchecked.
void append(MarkedPane& pane, const QString& text, MarkTag tag)
{
    if (text.isEmpty())
        return;
    if (!pane.spans.isEmpty() && pane.spans.last().tag == tag)
        pane.spans.last().text += text;
    else
        pane.spans.append({text, tag});
}

// Counts QString units, not code points, so a character outside the basic plane adds 2.
qsizetype paneLength(const MarkedPane& pane)
{
    qsizetype n = 0;
    for (const MarkSpan& span : pane.spans)
        n += span.text.size();
    return n;
}

// Joins the half-open range [from, to); equal bounds give an empty string.
QString joined(const QStringList& parts, int from, int to)
{
    QString out;
    for (int i = from; i < to; ++i)
        out += parts.at(i);
    return out;
}

} // namespace

// Includes the note mark_texts adds for an empty side, so the result is not always the text that
// was passed in.
QString MarkedPane::text() const
{
    QString out;
    for (const MarkSpan& span : spans)
        out += span.text;
    return out;
}

// Compares by line, then refines replaced blocks by character. For "a\nb\n" against "a\nc\n" the
// line "a\n" is Same on both sides; in the second line "b" becomes Minus on the left, "c" Plus on
// the right, and the shared break stays Same.
Marking mark_texts(const QString& left, const QString& right)
{
    Marking marking;
    const QStringList a = linesKeepingEnds(left);
    const QStringList b = linesKeepingEnds(right);
    diff::SequenceMatcher lines(a, b);
    bool changeSeen = false;
    for (const diff::Opcode& op : lines.opcodes()) {
        const QString oldText = joined(a, op.i1, op.i2);
        const QString newText = joined(b, op.j1, op.j2);
        if (op.tag == diff::Tag::Equal) {
            append(marking.left, oldText, MarkTag::Same);
            append(marking.right, newText, MarkTag::Same);
            continue;
        }
        // Taken before the changed block is appended, so it points at the start of the first
        // changed line, not at the first differing character: 2 on both sides in the example
        // above. Equal texts leave `first_change` at its initial value.
        if (!changeSeen) {
            changeSeen = true;
            marking.left.first_change = paneLength(marking.left);
            marking.right.first_change = paneLength(marking.right);
        }
        // Only a replacement has text on both sides to refine. The limit applies to both lengths
        // together, as character matching grows costly on long blocks; from the limit upwards the
        // blocks are marked whole.
        if (op.tag == diff::Tag::Replace &&
            text::length(oldText) + text::length(newText) < CHARACTER_MARKING_LIMIT) {
            const QStringList x = characters(oldText);
            const QStringList y = characters(newText);
            diff::SequenceMatcher chars(x, y);
            for (const diff::Opcode& c : chars.opcodes()) {
                if (c.tag == diff::Tag::Equal) {
                    append(marking.left, joined(x, c.i1, c.i2), MarkTag::Same);
                    append(marking.right, joined(y, c.j1, c.j2), MarkTag::Same);
                } else {
                    append(marking.left, joined(x, c.i1, c.i2), MarkTag::Minus);
                    append(marking.right, joined(y, c.j1, c.j2), MarkTag::Plus);
                }
            }
            continue;
        }
        // For a pure insertion or deletion one of the two texts is empty and append() ignores it.
        append(marking.left, oldText, MarkTag::Minus);
        append(marking.right, newText, MarkTag::Plus);
    }
    // Tests the input, not the spans, and comes last so that the note does not shift
    // `first_change`. Two empty inputs get a note on each side.
    if (left.isEmpty())
        append(marking.left, QStringLiteral("없음 · 새로 추가된 프롬프트입니다."), MarkTag::Note);
    if (right.isEmpty())
        append(marking.right, QStringLiteral("없음 · 이쪽에서는 삭제된 프롬프트입니다."), MarkTag::Note);
    return marking;
}

} // namespace qo::prompts
