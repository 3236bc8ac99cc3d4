#pragma once
// What the history window shows, apart from its widgets: the settings it
// reads, the entries it lists (newest first, optionally only the newest N),
// the card texts, the search rule and the friendly card times.

#include "core/jobs/history_log.h"
#include "utils/json.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

namespace qo::ui::history {

using jobs::HistoryEntry;

inline constexpr char EMPTY_TEXT[] = "조건에 맞는 기록이 없습니다.";
inline constexpr char ERROR_TEXT[] = "작업 기록을 열 수 없습니다.";
inline constexpr int DEFAULT_PAGE_SIZE = 40;
inline constexpr int SEARCH_DEBOUNCE_MS = 200;
inline constexpr double LOAD_MORE_THRESHOLD = 0.92;
inline constexpr int WINDOW_WIDTH = 1120;
inline constexpr int WINDOW_HEIGHT = 720;
inline constexpr int MIN_WIDTH = 920;
inline constexpr int MIN_HEIGHT = 580;
// Lower than this the window takes the compact layout; the default size is
// compact, so that the detail pane has room for the result.
inline constexpr int COMPACT_BELOW = 760;
// Lower than this the header band is left out as well.
inline constexpr int HEADER_BELOW = 600;
inline constexpr char SEARCH_PLACEHOLDER[] = "기록 내용 검색";
inline constexpr char FOOTER_INITIAL[] = "기록을 선택해 내용을 확인하세요.";

// The product title for the section "작업 기록".
QString title_default();
// The plain help of the quick-copy switch (five lines, the third empty).
QString click_mode_help();

// The badge of a source: "AUTO", "다중", "기록지", else "기록".
QString source_badge(const QString& source);

struct KindFilter {
    QString key;
    QString label;
};
// all, auto, multi, document, in button order (legacy entries have no button).
const std::vector<KindFilter>& kind_filters();

// The log entries (oldest first) as the list shows them: the newest `limit`
// when a limit is set, newest first.
std::vector<HistoryEntry> prepare_entries(const std::vector<HistoryEntry>& entries, std::optional<int> limit);

// White space runs become one space, ends trimmed; "(내용 없음)" when empty;
// longer than `limit`: the first limit − 3 characters, right-trimmed, and "...".
QString format_preview(const QString& text, int limit);

// "오늘 09:05", "03월 07일 09:05" (this year) or "2024.12.30 18:20"; a
// timestamp that is not "%Y-%m-%d %H:%M:%S" is shown as it is.
QString friendly_time(const QString& timestamp, const QDateTime& now = QDateTime::currentDateTime());

// The search text as matched: trimmed and case-folded (empty: no query).
QString search_query(const QString& text);
// What a query is looked for in: timestamp, mode name and text joined by
// single spaces, case-folded.
QString search_haystack(const HistoryEntry& entry);

// Entries are compared by value wherever the window looks for one.
bool same_entry(const HistoryEntry& a, const HistoryEntry& b);

// "1,234".
QString format_count(qlonglong count);

// "<timestamp> · <images> · <model> · 응답 <response>" of the detail pane.
QString meta_line(const HistoryEntry& entry);
// The model label the window shows (the catalogue's display name, else the id).
QString model_text(const HistoryEntry& entry);
QString provenance_text(const HistoryEntry& entry);

// The quick-copy note beside the switch.
QString quick_copy_note(bool on);

} // namespace qo::ui::history
