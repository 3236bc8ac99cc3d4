/*
 * Turns one snapshot object into the pack pairs, labels and status lines that a comparison view
 * shows. No state is kept between calls: the functions read the JSON they are given and return
 * plain values. A missing member is read as null, and the callers treat that as a case of its own.
 * What counts as a change comes from differences(), whose unit ids feed both the origin labels and
 * the badges. migration_snapshot builds an object of the same shape, so that an Auto conversion
 * can pass through the same functions.
 */
#include "core/prompt_compare/comparison_model.h"

#include "core/prompts/prompt_pack.h"
#include "core/prompts/prompt_versions.h"
#include "core/prompts/text_util.h"

#include <QTimeZone>
#include <cmath>

namespace qo::prompts {

namespace {

using text::str;

// The object test comes first because value() throws on any other JSON type. An absent member and
// a snapshot that is no object both give null.
Json field(const Json& snapshot, const char* name)
{
    return snapshot.is_object() ? snapshot.value(name, Json()) : Json();
}

// Only null and "" are unset; 0, false and an empty array count as set.
bool isSet(const Json& value) { return !value.is_null() && !(value.is_string() && value.get<std::string>().empty()); }

QStringList unitIds(const Json& changes)
{
    QStringList ids;
    for (const Json& change : changes)
        ids << str(change.at("id"));
    return ids;
}

// Takes seconds since the epoch, so 90.5 becomes 90500 ms. Zero stands for "never happened" and
// reads like a missing value.
QString stamp(const Json& value)
{
    if (!value.is_number())
        return QStringLiteral("없음");
    const double seconds = value.get<double>();
    // Has to precede the cast below: converting NaN or infinity to an integer is undefined.
    if (!std::isfinite(seconds) || seconds == 0)
        return QStringLiteral("없음");
    return QDateTime::fromMSecsSinceEpoch(qint64(seconds * 1000)).toLocalTime().toString(QStringLiteral("MM.dd HH:mm"));
}

// A string id is shown bare, another type as its JSON text, so the number 7 reads "7".
QString idText(const Json& value)
{
    return isSet(value) ? (value.is_string() ? str(value) : QString::fromStdString(value.dump()))
                        : QStringLiteral("None");
}

} // namespace

AxisView axis_view(const Json& snapshot, Axis axis)
{
    const Json baseline = field(snapshot, "baseline");
    const Json effective = field(snapshot, "effective");
    const Json official = field(snapshot, "official");
    const Json previous = field(snapshot, "previous_official");
    switch (axis) {
    case Axis::Mine:
        return {baseline, effective, QStringLiteral("수정 당시 공식본"), QStringLiteral("현재 개인화본"),
                QStringLiteral("공식본과 다른 현재 설정입니다. 이전에 저장한 수정도 포함됩니다.")};
    case Axis::Official:
        return {previous.is_object() ? previous : baseline, official, QStringLiteral("수정 당시 공식본"),
                QStringLiteral("확인된 최신 공식본"), QStringLiteral("공식 배포자가 바꾼 규칙을 표시합니다.")};
    // Leaves the switch for the return below it, which also serves any value outside the enum.
    case Axis::Current:
        break;
    }
    return {official, effective, QStringLiteral("확인된 최신 공식본"), QStringLiteral("이 PC의 현재 적용본"),
            QStringLiteral("개인 수정과 공식 업데이트 미반영을 구분합니다.")};
}

QString axis_hint_text(const QString& hint, const Json& snapshot, bool choiceView)
{
    QString out = hint;
    // The same test on `server_latest` picks the badge in summary_texts, so hint and badge agree
    // on whether the server has answered.
    if (!choiceView && !isSet(field(snapshot, "server_latest")))
        out += QStringLiteral(" 서버 최신본 확인 전 · 설치 공식본 기준입니다.");
    return out + QStringLiteral("  끝 줄바꿈 차이는 제외합니다.");
}

OriginUnits origin_units(const Json& snapshot)
{
    OriginUnits origins;
    const Json baseline = field(snapshot, "baseline");
    // Without a base the list stays empty, rather than reporting every unit as changed.
    if (baseline.is_object())
        origins.personal = unitIds(differences(baseline, field(snapshot, "effective")));
    const Json previous = field(snapshot, "previous_official");
    // The same choice of base as the Official axis in axis_view; the origin column would otherwise
    // describe another comparison than the panes.
    const Json base = previous.is_object() ? previous : baseline;
    if (base.is_object())
        origins.official = unitIds(differences(base, field(snapshot, "official")));
    return origins;
}

// Tells one unit changed by both sides from different units changed by one side each. With row
// units a and b, personal {a} and official {b} give "개인 수정 · 공식 변경"; once a is in both lists the
// answer is "양쪽 수정".
QString origin_text(const QStringList& rowUnits, const OriginUnits& origins)
{
    bool personal = false, official = false;
    for (const QString& unit : rowUnits) {
        const bool p = origins.personal.contains(unit);
        const bool o = origins.official.contains(unit);
        if (p && o)
            return QStringLiteral("양쪽 수정");
        personal = personal || p;
        official = official || o;
    }
    if (personal && official)
        return QStringLiteral("개인 수정 · 공식 변경");
    // A row whose units are in neither list also ends up as "공식 변경".
    return personal ? QStringLiteral("개인 수정") : QStringLiteral("공식 변경");
}

QStringList all_conflicts(const Json& snapshot)
{
    return text::strings(field(snapshot, "conflicts"));
}

QStringList row_conflicts(const Json& snapshot, const QString& mode)
{
    QStringList out;
    // section() returns the whole text when there is no slash, so the second test is what keeps a
    // free text equal to the mode name out.
    for (const QString& id : all_conflicts(snapshot))
        if (id.section(u'/', 0, 0) == mode && id.contains(u'/'))
            out << id;
    return out;
}

SummaryTexts summary_texts(const Json& snapshot)
{
    SummaryTexts texts;
    const Json baseline = field(snapshot, "baseline");
    texts.personal = !differences(baseline, field(snapshot, "effective")).empty();
    const Json modified = field(snapshot, "personal_modified_at");
    QString lastSave;
    if (isSet(modified)) {
        QDateTime at = QDateTime::fromString(str(modified), Qt::ISODateWithMs);
        // setTimeSpec keeps the clock figures and changes only their meaning: 03:00 without an
        // offset becomes 03:00 UTC and is shown as 12:00 on a PC at UTC+9.
        if (at.isValid() && at.timeSpec() == Qt::LocalTime)
            at.setTimeSpec(Qt::UTC); // a time without offset is UTC
        lastSave = at.isValid() ? at.toLocalTime().toString(QStringLiteral("yyyy.MM.dd HH:mm"))
                                : QStringLiteral("변경 시점 확인 불가");
    } else {
        lastSave = texts.personal ? QStringLiteral("기존 설정에서 가져옴 · 원래 변경 시점 기록 없음")
                                  : QStringLiteral("개인 수정 없음");
    }
    QString status;
    const bool server = isSet(field(snapshot, "server_latest"));
    const Json serverOfficial = field(snapshot, "server_official");
    // The order is a ranking: an unanswered server hides everything else, and conflicts outrank a
    // merely newer official pack.
    if (!server)
        status = QStringLiteral("서버 최신본 확인 전");
    else if (!all_conflicts(snapshot).isEmpty())
        status = QStringLiteral("새 공식본 있음 · 내 설정과 겹치는 변경 검토 필요");
    else if (!differences(baseline, serverOfficial.is_object() ? serverOfficial : field(snapshot, "official")).empty())
        status = QStringLiteral("새 공식본 있음");
    else
        status = QStringLiteral("최신 공식본 기준 · 미반영 업데이트 없음");
    // Compares against the literal of the last branch above, so the two texts have to be changed
    // together or the badge never turns green.
    texts.official_green = server && status == QStringLiteral("최신 공식본 기준 · 미반영 업데이트 없음");
    texts.official_badge = QStringLiteral("공식 프롬프트   ·   ") + status;
    texts.status_badge = texts.personal ? QStringLiteral("내 설정 사용 중") : QStringLiteral("공식본 사용 중");
    texts.last_save = QStringLiteral("마지막 저장 · ") + lastSave;
    return texts;
}

QString sync_text(const Json& sync, bool memberOutsideStore)
{
    const Json s = sync.is_object() ? sync : Json::object();
    const QString label = str(s.value("label", Json()));
    const QString status = str(s.value("status", Json()));
    QString out;
    // A label wins over `memberOutsideStore`; the flag matters only while the store names no
    // account.
    if (memberOutsideStore && label.isEmpty())
        out = QStringLiteral("계정: 로그인됨 · 이 실행에서는 개인 프롬프트를 동기화하지 않고 이 PC에만 보관합니다");
    else
        out = QStringLiteral("계정: ") + (label.isEmpty() ? QStringLiteral("미연결") : label) + QStringLiteral(" · ") +
              (status.isEmpty() ? QStringLiteral("서버 확인 전") : status) + QStringLiteral(" · 업로드 성공: ") +
              stamp(s.value("last_upload_success", Json())) + QStringLiteral(" · 수신 확인: ") +
              stamp(s.value("last_receive_check", Json()));
    const QString officialError = str(s.value("official_error", Json()));
    if (!officialError.isEmpty())
        out += QStringLiteral(" · ") + officialError;
    return out;
}

bool sync_in_error(const Json& sync)
{
    if (!sync.is_object())
        return false;
    const Json blocked = sync.value("blocked", Json());
    // A boolean is read by its value because isSet() would count `false` as set.
    const bool isBlocked = blocked.is_boolean() ? blocked.get<bool>() : isSet(blocked);
    const Json retries = sync.value("retry_count", Json());
    return isBlocked || (retries.is_number() && retries.get<double>() != 0);
}

QList<PickerEntry> picker_entries(const Json& snapshot)
{
    const Json effective = field(snapshot, "effective");
    const Json official = field(snapshot, "official");
    QStringList modes;
    for (const Json* pack : {&effective, &official})
        if (pack->is_object())
            for (auto it = pack->begin(); it != pack->end(); ++it)
                if (const QString key = QString::fromStdString(it.key()); !modes.contains(key))
                    modes << key;
    QList<PickerEntry> entries;
    // Titles are counted in a first pass, since a clash is known only when all of them exist. Two
    // modes k1 and k2 both titled "A" become "A (k1)" and "A (k2)".
    QMap<QString, int> uses;
    for (const QString& mode : mode_order(modes)) {
        // `effective` stands first, so its name for a prompt wins over the official one.
        const QString title = prompt_title(mode, {effective, official});
        entries.append({title, mode});
        ++uses[title];
    }
    for (PickerEntry& entry : entries)
        if (uses.value(entry.title) > 1)
            entry.title += QStringLiteral(" (") + entry.mode + u')';
    return entries;
}

QString identity_lines(const Json& snapshot)
{
    const Json effective = field(snapshot, "effective");
    return QStringLiteral("base=") + idText(field(snapshot, "base")) + QStringLiteral("\ncurrent=") +
           idText(field(snapshot, "current")) + QStringLiteral("\nserver=") + idText(field(snapshot, "server_latest")) +
           QStringLiteral("\neffective=E-") + digest(effective.is_null() ? Json::object() : effective);
}

QString fallback_listing(const Json& effective)
{
    QStringList parts;
    if (effective.is_object())
        for (auto it = effective.begin(); it != effective.end(); ++it) {
            const QString mode = QString::fromStdString(it.key());
            parts << QStringLiteral("【") + prompt_title(mode, {effective}) + QStringLiteral("】\n") +
                         prompt_text(effective, mode);
        }
    return parts.join(QStringLiteral("\n\n"));
}

Json migration_display_pack(const Json& pack)
{
    QStringList parts;
    for (const Section& section : prompt_sections(QString::fromLatin1(DEFAULT_KEY), pack))
        parts << section.title + u'\n' + section.text;
    Json entry = Json::object();
    // `system` is empty on both sides of a conversion, which leaves `user` as the only field that
    // can differ.
    entry["system"] = "";
    entry["user"] = parts.join(QStringLiteral("\n\n")).toStdString();
    Json out = Json::object();
    out[DEFAULT_KEY] = std::move(entry);
    return out;
}

// Equal `baseline` and `effective` leave no personal change, and without `previous_official` the
// official side is measured against `baseline`, so origin_units reports the conversion as official
// only. There is no `server_latest` either: axis_hint_text adds its server note unless
// `choiceView` is set.
Json migration_snapshot(const Json& current, const Json& candidate)
{
    const Json left = migration_display_pack(current);
    Json snapshot = Json::object();
    snapshot["baseline"] = left;
    snapshot["effective"] = left;
    snapshot["official"] = migration_display_pack(candidate);
    snapshot["conflicts"] = Json::array();
    snapshot["sync"] = Json::object();
    return snapshot;
}

} // namespace qo::prompts
