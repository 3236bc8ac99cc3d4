/*
 * Turns dosing data held as JSON into the texts a dose panel shows: summary cards, table rows,
 * grouped notes, mixing sections, an alert and a review date. profile_view is the way in and picks
 * one of two layouts: CRAB_KEY selects a bundle of several components, while another key is looked
 * up as a drug and then as one of its profiles, and throws when either is not found. The profile
 * layout joins the renal rows, the profile's remaining fields and the drug's warnings, and gets
 * its mixing part from mix_sections.
 */
#include "core/medication/dose_view.h"

#include "core/medication/renal_dosing.h"

namespace qo::medication {

namespace {

// Returns a reference, so the object passed in must outlive the use of the result.
const Json& at(const Json& object, const QString& name) { return json::member(object, name.toUtf8().constData()); }

// The panel's own label of an extra item (shorter than the copy text's for
// the severe-infection note).
QString panelFieldLabel(const QString& name)
{
    if (name == QLatin1String("severe_infection_note"))
        return QStringLiteral("중증 감염");
    return profile_field_label(name);
}

// Each entry of a list, a single text, or a mapping's "key: value" entries.
QStringList lineTexts(const Json& value)
{
    // A blank single value gives no line at all, while list entries are taken over without a blank
    // check. A list inside a mapping stays on one line, joined by text_value.
    QStringList lines;
    if (value.is_array()) {
        for (const Json& item : value)
            lines << value_text(item);
    } else if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it)
            lines << QString::fromStdString(it.key()) + QStringLiteral(": ") + text_value(it.value());
    } else if (!is_blank(value)) {
        lines << value_text(value);
    }
    return lines;
}

DoseView bundleView(const Json& bundle)
{
    DoseView view;
    const Json& summary = json::member(bundle, "summary");
    if (summary.is_array()) {
        for (const Json& pair : summary) {
            if (view.summary.size() == 2)
                break;
            // An entry that is not a pair becomes the first text of its card, with the second left
            // empty.
            if (pair.is_array())
                view.summary.append({value_text(pair.size() > 0 ? pair[0] : Json()),
                                     value_text(pair.size() > 1 ? pair[1] : Json())});
            else
                view.summary.append({value_text(pair), QString()});
        }
    }
    // A bundle with fewer than two pairs leaves the remaining cards empty.
    while (view.summary.size() < 2)
        view.summary.append({QString(), QString()});
    view.alert = value_text(json::member(bundle, "alert"));
    view.headers = {QStringLiteral("약제 / 신기능·투석"), QStringLiteral("용량·조정 조건"),
                    QStringLiteral("성분량 / 투여 조건")};
    // Each component adds its name to the sections, a heading row, its own rows and a note group,
    // so table and notes follow the same component order.
    for (const Json& component : json::member(bundle, "components")) {
        const QString name = value_text(json::member(component, "name"));
        view.sections << name;
        // The empty third cell keeps the heading row as wide as the three headers.
        view.rows << QStringList{name, value_text(json::member(component, "summary")), QString()};
        for (const Json& row : json::member(component, "rows")) {
            QStringList cells;
            for (const Json& cell : row)
                cells << value_text(cell);
            // Rows are brought to exactly three cells: one with two gets an empty third, one with
            // five loses its last two.
            while (cells.size() < 3)
                cells << QString();
            view.rows << cells.mid(0, 3);
        }
        view.note_groups << NoteGroup{name, lineTexts(json::member(component, "notes"))};
    }
    // Comes after the components' groups and is added even when the bundle has no conditions.
    view.note_groups << NoteGroup{QStringLiteral("적용 조건"), lineTexts(json::member(bundle, "conditions"))};
    MixSection text;
    text.kind = MixSection::Kind::Text;
    // A fixed text, not read from the bundle: the three drugs go by separate routes and must not
    // be mixed in one solution.
    text.items << QStringLiteral("세 약제는 각각 IV / PO / 흡입으로 투여합니다. 같은 용액에 혼합하지 않습니다.");
    view.mixing << text;
    view.reviewed = value_text(json::member(bundle, "reviewed_at"));
    return view;
}

} // namespace

QString no_mix_text() { return QStringLiteral("등록된 간편 조제 정보 없음"); }

// Joins a list with " / ", the same separator mix_items splits on. Entries go through value_text,
// so only the outer list is joined here.
QString text_value(const Json& value)
{
    if (value.is_array()) {
        QStringList parts;
        for (const Json& item : value)
            parts << value_text(item);
        return parts.join(QStringLiteral(" / "));
    }
    return value_text(value);
}

QStringList mix_items(const Json& value)
{
    QStringList sources;
    if (value.is_array()) {
        for (const Json& item : value)
            sources << value_text(item);
    } else {
        sources << value_text(value);
    }
    QStringList items;
    for (const QString& source : sources) {
        // The separator includes its spaces, so "A / B" gives two items while a unit such as mg/mL
        // stays whole. Pieces that are empty after trimming are dropped.
        for (const QString& part : source.split(QStringLiteral(" / "))) {
            const QString trimmed = part.trimmed();
            if (!trimmed.isEmpty())
                items << trimmed;
        }
    }
    return items;
}

int chip_span(const QString& text)
{
    // Counts code points rather than UTF-16 units, so a character outside the basic plane counts
    // once. A length of 26 gives 1, 27 to 44 gives 2, and 45 or more gives MIX_COLUMNS.
    const qsizetype length = text.toUcs4().size();
    if (length <= 26)
        return 1;
    if (length <= 44)
        return 2;
    return MIX_COLUMNS;
}

// Builds the sections in a fixed order: standard mix, concentrated mix, details. A part without
// data is left out, and the result is never empty because a plain text stands in when nothing was
// found.
QList<MixSection> mix_sections(const Json& profile, const Json& compact)
{
    QList<MixSection> sections;
    const Json& standard = json::member(compact, "standard_mix");
    if (json::truthy(standard)) {
        MixSection chips;
        chips.kind = MixSection::Kind::Chips;
        chips.label = QStringLiteral("표준 1회 Mix");
        // Diluents appear only as part of this label, so they are not shown without a standard
        // mix.
        const Json& diluents = json::member(compact, "diluents");
        if (json::truthy(diluents))
            chips.label += QStringLiteral(" · ") + text_value(diluents);
        chips.items = mix_items(standard);
        sections << chips;
    }
    const Json& concentrated = json::member(compact, "max_mix");
    if (json::truthy(concentrated)) {
        MixSection chips;
        chips.kind = MixSection::Kind::Chips;
        chips.label = QStringLiteral("최대 농축 Mix");
        chips.items = mix_items(concentrated);
        chips.note = value_text(json::member(compact, "max_mix_note"));
        sections << chips;
    }
    MixSection details;
    details.kind = MixSection::Kind::Details;
    // Pointers avoid copying the values. The key "infusion" is read twice on purpose of the
    // layout: the profile's goes under "주입시간", the compact entry's under "투여".
    const std::pair<const char*, const Json*> rows[] = {
        {"최대 농도", &json::member(compact, "maximum")},
        {"주입시간", &json::member(profile, "infusion")},
        {"투여", &json::member(compact, "infusion")},
        {"재구성/허가범위", &json::member(compact, "preparation")},
        {"원내 예", &json::member(compact, "micu_example")},
    };
    for (const auto& [label, value] : rows) {
        if (json::truthy(*value))
            details.details.append({QString::fromUtf8(label), text_value(*value)});
    }
    if (!details.details.isEmpty())
        sections << details;
    if (sections.isEmpty()) {
        MixSection text;
        text.kind = MixSection::Kind::Text;
        text.items << no_mix_text();
        sections << text;
    }
    return sections;
}

DoseView profile_view(const Json& data, const QString& drugKey, const QString& profileKey)
{
    // Decided before the drug look-up, since the bundle lies outside "drugs"; profileKey plays no
    // part here.
    if (drugKey == QLatin1String(CRAB_KEY))
        return bundleView(json::member(data, "_crab"));
    const Json& drug = at(json::member(data, "drugs"), drugKey);
    if (!drug.is_object())
        throw RenalDoseError(QStringLiteral("등록되지 않은 항생제: ") + drugKey);
    const Json& profile = at(json::member(drug, "profiles"), profileKey);
    if (!profile.is_object())
        throw RenalDoseError(QStringLiteral("해당 감염 부위 용량표가 없습니다: ") + profileKey);
    const auto [usual, maximum] = dose_labels(profileKey);

    DoseView view;
    // The truthy test comes first, so operator[] on the const profile is reached only for a key
    // that exists.
    view.summary = {{usual, json::truthy(json::member(profile, "base_regimen"))
                                ? value_text(profile["base_regimen"])
                                : QStringLiteral("자료 없음")},
                    {maximum, json::truthy(json::member(profile, "max_regimen"))
                                  ? value_text(profile["max_regimen"])
                                  : QStringLiteral("별도 최대용량 없음")}};
    // The same two labels title the cards and the dose columns, which keeps them in step.
    view.headers = {QStringLiteral("신기능·투석"), usual, maximum};
    const RenalDisplay renal = renal_display_rows(profile);
    for (const RenalRow& row : renal.rows)
        view.rows << QStringList{row.criterion, row.dose, row.maximum};
    QStringList notes = renal.notes;
    // A field that is_known_profile_field does not list shows up as a note by itself, so a new
    // field in the data is displayed without a change here. Only crab_warning leaves the notes and
    // becomes the alert.
    for (auto it = profile.begin(); it != profile.end(); ++it) {
        const QString name = QString::fromStdString(it.key());
        if (is_known_profile_field(name) || is_blank(it.value()))
            continue;
        const QString line = panelFieldLabel(name) + QStringLiteral(": ") + text_value(it.value());
        if (name == QLatin1String("crab_warning"))
            view.alert = line;
        else
            notes << line;
    }
    notes << lineTexts(json::member(drug, "warnings"));
    const Json& name = json::member(drug, "name");
    // Notes stand in the order renal notes, extra fields, drug warnings, under the drug's name or,
    // when that is blank, its key.
    view.note_groups << NoteGroup{is_blank(name) ? drugKey : value_text(name), notes};
    const Json& compact = json::member(at(json::member(json::member(data, "_mixing"), "drugs"), drugKey), "compact");
    // Without a compact entry an empty object is passed, so the profile's own infusion time can
    // still give a details section. The temporary lives until mix_sections returns, and the
    // sections hold their own strings.
    view.mixing = mix_sections(profile, compact.is_object() ? compact : Json::object());
    const Json& reviewed = json::member(data, "reviewed_at");
    view.reviewed = is_blank(reviewed) ? QStringLiteral("미표기") : value_text(reviewed);
    return view;
}

} // namespace qo::medication
