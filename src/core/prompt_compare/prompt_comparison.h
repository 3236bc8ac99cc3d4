#pragma once
// What the comparison windows show, without a window: the readable text of
// one prompt written against the same prompt on the other side, the rows of
// the prompts whose readable texts differ, short labels of the parts that
// changed, display names and titles of prompt keys, and the character and
// line marking of two texts. Everything here is pure: it reads the packs it
// is given and changes nothing.
//
// It sits above core/documents because a prompt key is named by the
// built-in document catalogue before falling back to the key itself.

#include "utils/json.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace qo::prompts {

// "P-" + 12 hex digits (or "U-" + 12): the first 14 characters; "확인되지 않음" when empty.
QString short_id(const std::optional<QString>& revision);

// The user-given name of an entry (`auto`, then `purpose` metadata), trimmed; none when blank.
std::optional<QString> prompt_name(const QString& mode, const Json& entry);

// The display name of a whole prompt key: its user-given name in the pack,
// its label in the document catalogue or among the pack's purposes,
// "Auto (자동 감지)" for the default Auto, else the key.
QString display_unit(const QString& key, const std::optional<Json>& pack = std::nullopt);

// Title of a mode: the first non-empty pack holding a named entry decides,
// then the internal titles, then display_unit with the first non-empty pack.
QString prompt_title(const QString& mode, const QList<Json>& packs);

// One- or two-line summary of the checked items of the pack's default Auto.
QString auto_selection_text(const Json& pack);

// The readable comparison text of one mode of `pack`, written against the
// same mode of `other` (fields equal on both sides are left out).
QString prompt_text(const Json& pack, const QString& mode, const Json& other = Json());

// Short labels of the parts that changed ("User · PFT, CASE 순서", "System").
QStringList changed_parts(const QStringList& units);

// "default" first, then custom Autos, then the rest, each group by code point.
bool mode_less(const QString& left, const QString& right);
QStringList mode_order(QStringList modes);

struct ChangeRow {
    QString id;      // mode key
    QString before;  // readable text on the left ("" when absent)
    QString after;   // readable text on the right
    QStringList units;
    bool added = false;
    bool removed = false;
};
// The modes whose readable texts differ, in mode order.
QList<ChangeRow> changed_prompts(const Json& before, const Json& after);

// ---- marking two texts ---------------------------------------------------------

enum class MarkTag { Same, Minus, Plus, Note };

struct MarkSpan {
    QString text;
    MarkTag tag = MarkTag::Same;
    bool operator==(const MarkSpan&) const = default;
};

struct MarkedPane {
    QList<MarkSpan> spans;
    // Where the first change starts, in UTF-16 units of the joined text; none without change.
    std::optional<qsizetype> first_change;
    QString text() const;
};

struct Marking {
    MarkedPane left;
    MarkedPane right;
};

// Replaced stretches whose old and new text together are shorter than this
// many characters are compared character by character; longer ones are
// marked as whole lines, so a large rewrite does not stall the window.
inline constexpr qsizetype CHARACTER_MARKING_LIMIT = 30000;

// Marks the two texts line by line (lines keep their ends), then replaced
// stretches character by character. An empty side gets its note.
Marking mark_texts(const QString& left, const QString& right);

} // namespace qo::prompts
