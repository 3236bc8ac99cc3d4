/*
 * Turns logged entries into the order and the strings that the window shows. The functions compute
 * labels, previews, times and search text from their arguments and keep no state between calls
 * apart from the fixed filter table. model_text is the common step of provenance_text and
 * meta_line, so both name a model alike. search_query and search_haystack fold case in the same
 * way, so one can be looked for in the other by plain comparison.
 */
#include "ui/history/history_model.h"

#include "base/case_fold.h"
#include "core/jobs/history_metadata.h"
#include "utils/app_identity.h"
#include "utils/model_catalog.h"

#include <QLocale>
#include <algorithm>

namespace qo::ui::history {

QString title_default() { return identity::window_title(QStringLiteral("작업 기록")); }

QString click_mode_help()
{
    return QStringList{QStringLiteral("바로 복사 끔 · 내용 검토"), QStringLiteral("여러 결과를 열어 내용을 살펴봅니다."),
                       QString(), QStringLiteral("바로 복사 켬 · 진료 중 빠른 입력"),
                       QStringLiteral("동시에 나온 여러 결과를 눌러 진료창에 바로 붙여넣습니다.")}
        .join(QLatin1Char('\n'));
}

QString source_badge(const QString& source)
{
    if (source == QLatin1String("auto"))
        return QStringLiteral("AUTO");
    if (source == QLatin1String("multi"))
        return QStringLiteral("다중");
    if (source == QLatin1String("document"))
        return QStringLiteral("기록지");
    return QStringLiteral("기록");
}

const std::vector<KindFilter>& kind_filters()
{
    static const std::vector<KindFilter> filters = {{QStringLiteral("all"), QStringLiteral("전체 종류")},
                                                    {QStringLiteral("auto"), QStringLiteral("AUTO")},
                                                    {QStringLiteral("multi"), QStringLiteral("다중")},
                                                    {QStringLiteral("document"), QStringLiteral("기록지")}};
    return filters;
}

std::vector<HistoryEntry> prepare_entries(const std::vector<HistoryEntry>& entries, std::optional<int> limit)
{
    const size_t count = limit ? std::min(entries.size(), static_cast<size_t>(*limit)) : entries.size();
    std::vector<HistoryEntry> out;
    out.reserve(count);
    // Reads from the back: with five entries and a limit of 2, indexes 4 and 3 are copied.
    for (size_t i = 0; i < count; ++i)
        out.push_back(entries[entries.size() - 1 - i]);
    return out;
}

QString format_preview(const QString& text, int limit)
{
    // Only as far as the preview reaches: an answer can be millions of
    // characters long, and every row of a page makes its preview.
    const qsizetype wanted = qsizetype(std::max(0, limit)) + 1;
    // points counts code points, not QChars. The loop stops one past the limit, which is enough to
    // know that the text is too long.
    QString compact;
    qsizetype points = 0;
    bool space = false;
    for (qsizetype i = 0; i < text.size() && points < wanted; ++i) {
        const QChar c = text.at(i);
        // A run of white space only sets a flag, and one space is written when the next visible
        // character comes. Leading and trailing runs therefore add nothing.
        if (c.isSpace()) {
            space = !compact.isEmpty();
            continue;
        }
        if (space) {
            compact += u' ';
            ++points;
            space = false;
        }
        // The low half of a surrogate pair was already counted with its high half, so an emoji
        // made of one pair uses one point of the limit, not two.
        if (!(c.isLowSurrogate() && !compact.isEmpty() && compact.back().isHighSurrogate()))
            ++points;
        compact += c;
    }
    if (compact.isEmpty())
        return QStringLiteral("(내용 없음)");
    if (points <= limit)
        return compact;
    // With a limit of 7, "abc defg" has 8 points, so the first 4 are kept, the loop drops the
    // space at their end and the result is "abc...". For a text that is too long, a limit of 3 or
    // less leaves only the dots.
    QString cut = jobs::left_code_points(compact, std::max(0, limit - 3));
    while (!cut.isEmpty() && cut.back().isSpace())
        cut.chop(1);
    return cut + QStringLiteral("...");
}

QString friendly_time(const QString& timestamp, const QDateTime& now)
{
    const QDateTime when = QDateTime::fromString(timestamp, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    if (!when.isValid())
        return timestamp;
    const QString clock = when.toString(QStringLiteral("HH:mm"));
    // The day is tested before the year, since today also lies in this year.
    if (when.date() == now.date())
        return QStringLiteral("오늘 ") + clock;
    if (when.date().year() == now.date().year())
        return when.toString(QStringLiteral("MM월 dd일 ")) + clock;
    return when.toString(QStringLiteral("yyyy.MM.dd ")) + clock;
}

QString search_query(const QString& text) { return casefold(text.trimmed()); }

QString search_haystack(const HistoryEntry& entry)
{
    return casefold(entry.timestamp + QLatin1Char(' ') + entry.mode_name + QLatin1Char(' ') + entry.text);
}

bool same_entry(const HistoryEntry& a, const HistoryEntry& b)
{
    // The task fields count too, so an entry whose task has only changed its status or notice is
    // no longer the same entry.
    return a.timestamp == b.timestamp && a.text == b.text && a.source == b.source && a.mode_key == b.mode_key
           && a.mode_name == b.mode_name && a.image_count == b.image_count && a.model == b.model
           && a.response_seconds == b.response_seconds && a.record == b.record && a.task_id == b.task_id
           && a.task_status == b.task_status && a.notice == b.notice;
}

QString format_count(qlonglong count)
{
    // The sign is taken off before grouping and put back at the end, or -123 would become "-,123".
    QString digits = QString::number(count < 0 ? -count : count);
    // Works from the right, so earlier insertions do not shift later places: 1234567 gets a comma
    // at 4, then at 1, and becomes 1,234,567.
    for (int i = digits.size() - 3; i > 0; i -= 3)
        digits.insert(i, QLatin1Char(','));
    return count < 0 ? QStringLiteral("-") + digits : digits;
}

QString model_text(const HistoryEntry& entry)
{
    return entry.model_text([](const QString& id) { return models::display_model(id); });
}

QString provenance_text(const HistoryEntry& entry) { return model_text(entry) + QStringLiteral(" · ") + entry.response_text(); }

QString meta_line(const HistoryEntry& entry)
{
    const QString images = entry.image_count > 0 ? QStringLiteral("%1장 이미지").arg(entry.image_count)
                                                 : QStringLiteral("이미지 정보 없음");
    return entry.timestamp + QStringLiteral(" · ") + images + QStringLiteral(" · ") + model_text(entry)
           + QStringLiteral(" · 응답 ") + entry.response_text();
}

QString quick_copy_note(bool on)
{
    return on ? QStringLiteral("켜짐 · 진료 중 여러 결과를 눌러 바로 붙여넣습니다.")
              : QStringLiteral("꺼짐 · 여러 결과를 열어 내용을 검토합니다.");
}

} // namespace qo::ui::history
