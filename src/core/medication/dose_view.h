#pragma once
// What the dose page draws for one drug profile or the CRAB bundle: a plain
// view model built from the loaded dose data, so that the page itself reads
// no files and keeps no data.

#include "utils/json.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

namespace qo::medication {

inline constexpr int MIX_COLUMNS = 3;
QString no_mix_text(); // "등록된 간편 조제 정보 없음"

struct MixSection {
    enum class Kind { Chips, Details, Text };
    Kind kind = Kind::Text;
    QString label;
    QStringList items;                       // chips and text sections
    QList<QPair<QString, QString>> details;  // (label, value) of a details section
    QString note;
    bool operator==(const MixSection&) const = default;
};

struct NoteGroup {
    QString name;
    QStringList lines;
    bool operator==(const NoteGroup&) const = default;
};

struct DoseView {
    QList<QPair<QString, QString>> summary; // the two cards (title, value)
    QString alert;
    QStringList headers;                    // three column titles
    QList<QStringList> rows;                // three cells each
    QList<NoteGroup> note_groups;
    QList<MixSection> mixing;
    QString reviewed;
    QStringList sections;                   // bundle component names (section rows)
};

// The view of a drug profile, or of the bundle when drugKey is CRAB_KEY.
// Throws RenalDoseError as format_dose_table does.
DoseView profile_view(const Json& data, const QString& drugKey, const QString& profileKey);

QList<MixSection> mix_sections(const Json& profile, const Json& compact);
QStringList mix_items(const Json& value);
int chip_span(const QString& text);
// A list's items joined by " / ", anything else as value_text.
QString text_value(const Json& value);

} // namespace qo::medication
