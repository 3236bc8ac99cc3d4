/*
 * Turns server JSON into the Korean text that the management window shows. Times go through
 * parse_time(), on which format_time() and expiry_text() build. Prompt values go through
 * management_prompt_text(), which history_versions() and trash_versions() call for each text they
 * list. The functions keep no state between calls, and unexpected value types mostly fall back to
 * plain or YAML text.
 */
#include "ui/prompts/prompt_management_dialog.h"

#include "core/prompts/text_util.h"
#include "utils/yaml.h"

#include <QRegularExpression>
#include <QTimeZone>

// How the management window words server times, prompt values and the lines of its questions.

namespace qo::ui::prompts {

using qo::prompts::text::str;

namespace {

// Trimmed so that a line break at the end of the dump does not show up in the window.
QString yamlOf(const Json& value) { return QString::fromUtf8(qo::yaml::dump(value)).trimmed(); }

} // namespace

// Gives a moment, a bare date or neither; both are never set together. Empty or unreadable text
// gives neither, and callers choose their own fallback.
ParsedTime parse_time(const Json& value)
{
    const QString text = str(value).trimmed();
    if (text.isEmpty())
        return {};
    // Ten characters can only be a date such as 2024-05-01. It stays a date without a zone, since
    // a conversion to local time could move it to the neighbouring day.
    if (text.size() == 10) {
        const QDate date = QDate::fromString(text, Qt::ISODate);
        return date.isValid() ? ParsedTime{std::nullopt, date} : ParsedTime{};
    }
    QString iso = text;
    // Rewrites Z as a numeric offset, so the offset test below has one form to look for.
    if (iso.endsWith(QLatin1Char('Z')) || iso.endsWith(QLatin1Char('z')))
        iso = iso.chopped(1) + QStringLiteral("+00:00");
    QDateTime moment = QDateTime::fromString(iso, Qt::ISODateWithMs);
    if (!moment.isValid())
        moment = QDateTime::fromString(iso, Qt::ISODate);
    if (!moment.isValid())
        return {};
    // A time without a zone is the server's UTC.
    static const QRegularExpression zoned(QStringLiteral(R"([+-]\d\d:?\d\d$)"));
    // setTimeZone keeps the clock reading and changes only its zone. "2024-05-01T03:00:00" becomes
    // 03:00 UTC, which toLocalTime then shows as 12:00 at UTC+9. Without this step it would be
    // taken as 03:00 local time.
    if (!zoned.match(iso).hasMatch())
        moment.setTimeZone(QTimeZone::utc());
    return {moment.toLocalTime(), std::nullopt};
}

// Unreadable values stay visible: a string is returned as it came and other types as JSON. Null
// gives an empty text.
QString format_time(const Json& value)
{
    const ParsedTime parsed = parse_time(value);
    if (parsed.moment)
        return parsed.moment->toString(QStringLiteral("yyyy.MM.dd HH:mm"));
    if (parsed.date)
        return parsed.date->toString(QStringLiteral("yyyy.MM.dd"));
    if (value.is_null())
        return {};
    return value.is_string() ? str(value) : toQ(value.dump());
}

// Only a full moment gets a remaining time; a bare date or unreadable value is returned as
// format_time() words it.
QString expiry_text(const Json& value, const QDateTime& now)
{
    const ParsedTime parsed = parse_time(value);
    if (!parsed.moment)
        return format_time(value);
    const qint64 left = now.secsTo(*parsed.moment);
    QString text = parsed.moment->toString(QStringLiteral("MM.dd HH:mm")) + QStringLiteral("까지 · ");
    if (left <= 0)
        return text + QStringLiteral("기한 지남");
    if (left < 86400)
        return text + QStringLiteral("24시간 이내 만료");
    // Whole days, rounded down: 172799 seconds left shows 1 day, 172800 shows 2. Below 86400 the
    // branch above has already answered, so 0 days never appears.
    return text + QStringLiteral("%1일 남음").arg(left / 86400);
}

// Custom is tested first, so a row with both flags counts as custom.
QString mode_state(const Json& row)
{
    if (json::boolValue(row, "custom"))
        return QStringLiteral("직접 만든 프롬프트");
    if (json::boolValue(row, "modified"))
        return QStringLiteral("개인 수정 사용 중");
    return QStringLiteral("공식본 사용 · 이력만 있음");
}

// Null and an empty object give the caller's `missing` text, but an empty string is returned as it
// is. Other non-objects are shown as YAML, and an object becomes one titled block per field.
QString management_prompt_text(const Json& value, const QString& missing)
{
    if (value.is_null())
        return missing;
    if (value.is_string())
        return str(value);
    if (!value.is_object())
        return yamlOf(value);
    if (value.empty())
        return missing;
    // Fixes the order of the blocks: system, user, then the other fields sorted by name. An object
    // with note, user and system is shown as system, user, note.
    QStringList order;
    for (const char* first : {"system", "user"})
        if (value.contains(first))
            order << QString::fromLatin1(first);
    QStringList rest;
    for (auto it = value.begin(); it != value.end(); ++it)
        if (it.key() != "system" && it.key() != "user")
            rest << toQ(it.key());
    rest.sort();
    order += rest;
    QStringList blocks;
    for (const QString& field : order) {
        const Json& item = value[toStd(field)];
        const QString title = field == QLatin1String("system") ? QStringLiteral("시스템 프롬프트")
                              : field == QLatin1String("user") ? QStringLiteral("사용자 프롬프트")
                                                               : field;
        // Strings are shown as they are and other types as YAML. Trimming first means a field of
        // blanks is also marked as empty.
        QString body = (item.is_string() ? str(item) : yamlOf(item)).trimmed();
        if (body.isEmpty())
            body = QStringLiteral("(비어 있음)");
        blocks << title + QLatin1Char('\n') + QString(24, QChar(0x2500)) + QLatin1Char('\n') + body;
    }
    return blocks.join(QStringLiteral("\n\n"));
}

// The text in use comes first, followed by the stored entries from last to first. The first row is
// there even when there are no entries.
QList<HistoryVersion> history_versions(const Json& details)
{
    QList<HistoryVersion> out;
    out.append({QStringLiteral("지금"), QStringLiteral("현재 적용본"),
                management_prompt_text(details.value("current", Json()), QStringLiteral("현재 적용 중인 개인 내용이 없습니다."))});
    const Json entries = details.value("entries", Json::array());
    if (entries.is_array())
        for (auto it = entries.rbegin(); it != entries.rend(); ++it)
            out.append({format_time(it->value("created_at", Json())), QStringLiteral("저장된 버전"),
                        management_prompt_text(it->value("prompt", Json()))});
    return out;
}

QList<HistoryVersion> trash_versions(const Json& details)
{
    QList<HistoryVersion> out;
    const Json entries = details.value("entries", Json::array());
    if (!entries.is_array())
        return out;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        // Checks that content is an object before reading the prompt from it; otherwise the entry
        // counts as having no prompt.
        const Json prompt = it->value("content", Json::object()).is_object()
                                ? it->value("content", Json::object()).value("prompt", Json::object())
                                : Json::object();
        // The `present` flag, not the value, decides whether this version held the prompt. A
        // missing flag counts as false and gets its own sentence below.
        const bool present = prompt.is_object() && prompt.value("present", false) == true;
        out.append({format_time(it->value("created_at", Json())),
                    it->value("is_head", false) == true ? QStringLiteral("삭제 직전 적용본") : QStringLiteral("과거 버전"),
                    present ? management_prompt_text(prompt.value("value", Json()))
                            : QStringLiteral("이 버전에는 이 프롬프트의 내용이 없습니다.")});
    }
    return out;
}

// Cuts long lists: 12 names with a limit of 10 give ten lines and one more that counts the
// remaining 2.
QString bullets(const QStringList& names, int limit)
{
    QStringList lines;
    for (int i = 0; i < names.size() && i < limit; ++i)
        lines << QStringLiteral("• ") + names[i];
    if (names.size() > limit)
        lines << QStringLiteral("• 외 %1개").arg(names.size() - limit);
    return lines.join(QLatin1Char('\n'));
}

QString account_lines(const Json& identity)
{
    return QStringLiteral("회원: ") + str(identity.value("label", Json())) + QStringLiteral("\n회원 ID: ") +
           str(identity.value("user_id", Json()));
}

} // namespace qo::ui::prompts
