#pragma once
// The comparison window's reading of one store snapshot, without a window:
// the three axes and their packs, where each changed prompt came from
// (personal edit, official update or both), the badges and status lines, the
// prompt picker's titles and the identity lines of "버전 정보 복사".

#include "core/prompt_compare/prompt_comparison.h"
#include "utils/json.h"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <optional>

namespace qo::prompts {

enum class Axis { Mine, Official, Current };

struct AxisView {
    Json left;  // null when that side is missing
    Json right;
    QString left_title;
    QString right_title;
    QString hint;
};

// The two packs of an axis with its fixed titles and hint. The update base
// is `previous_official` when present, else `baseline`.
AxisView axis_view(const Json& snapshot, Axis axis);

// The axis hint as shown: the base hint, the note for a store that never
// heard from the server (unless `choiceView`), and the trailing-break note.
QString axis_hint_text(const QString& hint, const Json& snapshot, bool choiceView);

// Personal and official unit ids of a snapshot, for the origin column.
struct OriginUnits {
    QStringList personal;
    QStringList official;
};
OriginUnits origin_units(const Json& snapshot);

// "양쪽 수정", "개인 수정 · 공식 변경", "개인 수정" or "공식 변경".
QString origin_text(const QStringList& rowUnits, const OriginUnits& origins);

// The snapshot's conflict ids whose mode segment is `mode` (free texts never match).
QStringList row_conflicts(const Json& snapshot, const QString& mode);
// Every conflict id (a free text too), as the snapshot holds them.
QStringList all_conflicts(const Json& snapshot);

struct SummaryTexts {
    bool personal = false;
    QString status_badge;   // "내 설정 사용 중" / "공식본 사용 중"
    QString last_save;      // "마지막 저장 · …"
    QString official_badge; // "공식 프롬프트   ·   …"
    bool official_green = false;
};
SummaryTexts summary_texts(const Json& snapshot);

// "계정: … · … · 업로드 성공: … · 수신 확인: …[ · official_error]".
// `memberOutsideStore`: a member is signed in but the store is bound to no
// account (a run from source, where nothing is synchronized): the line says
// so instead of "미연결".
QString sync_text(const Json& sync, bool memberOutsideStore = false);
// Whether the status line shows in ERROR: blocked, or retrying.
bool sync_in_error(const Json& sync);

// The picker: modes of effective and official in mode order with their
// titles; a title shared by several modes gets " (key)".
struct PickerEntry {
    QString title;
    QString mode;
};
QList<PickerEntry> picker_entries(const Json& snapshot);

// The lines "버전 정보 복사" puts on the clipboard; an unset id reads "None".
QString identity_lines(const Json& snapshot);

// Left and right panes when a side of the axis is missing: "기준 없음" and
// every prompt in use under its title.
QString fallback_listing(const Json& effective);

// The default Auto of a pack as the AI receives it, as a pack with one key
// ("default") whose `user` holds every non-empty section under its title.
Json migration_display_pack(const Json& pack);
// The fixed snapshot of the Auto conversion view: the Auto in use on both
// base sides, the converted one as the official side.
Json migration_snapshot(const Json& current, const Json& candidate);

} // namespace qo::prompts
