#pragma once
// The work jobs of the history window, apart from its widgets: fetching one
// page of job rows with their whole result texts, merging the rows into the
// history entries, and the texts of the job panel.

#include "core/jobs/history_log.h"
#include "utils/json.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qo::ui::history {

using jobs::HistoryEntry;

// One request to the tray's `main` endpoint with its time limit in seconds.
// Throws on any transport failure.
using TaskRequest = std::function<Json(const Json& request, double timeoutSeconds)>;
// The real one: the local channel.
TaskRequest hub_task_request();

inline constexpr char TASK_CONNECTION_ERROR[] = "작업 관리 연결을 확인하세요.";
inline constexpr char MAIN_CONNECTION_ERROR[] = "메인 창 연결을 확인하세요.";
inline constexpr char TASK_REQUEST_FAILED[] = "작업 요청 실패";
inline constexpr char PREVIEW_FAILED[] = "원본을 열 수 없습니다. 보관 폴더를 확인하세요.";
inline constexpr char NO_ORIGINAL[] = "보관된 원본 없음";
inline constexpr char PREVIEW_LOADING[] = "원본 불러오는 중…";
inline constexpr int TASK_PAGE_LIMIT = 500; // rows asked per list page (the tray also keeps a page under its size limit)
inline constexpr double TASK_TIMEOUT = 5.0;
inline constexpr double MAIN_TIMEOUT = 2.0;
inline constexpr int TASK_PREVIEW_CHARS = 300;

// The failure of a text fetch whose chunks do not add up.
class TaskFetchError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Job ids whose result the history log holds: the window shows the log's
// text for them, so their whole texts are never fetched.
using LoggedJobs = std::unordered_set<std::string>;

// One `list` page (data: the extra fields, `offset`) with the whole result
// texts filled in for completed rows and rows under review, apart from
// `logged` ones (which keep their preview); `cached` holds the rows known so
// far (an object keyed by id) whose texts are reused when unchanged. A
// refused request's answer is returned as it is. Throws TaskFetchError for a
// bad chunk or next_offset, and what `request` throws.
Json fetch_task_page(const TaskRequest& request, const Json& data, const Json& cached, const LoggedJobs& logged = {});

// One pass over the job list. Without `since` it lists the jobs waiting for
// the user first (phase "attention"), then every job (phase "all"); with it,
// only the jobs changed after that revision of the store named `store`
// (phase "since").
struct TaskPass {
    int id = 0;
    std::optional<quint64> since;
    QString store;
    LoggedJobs logged;
};

// Runs a pass on the calling (worker) thread, page after page without
// pause, texts filled in as fetch_task_page does. Each page goes to `sink`
// with its request data (pass, phase, offset, and `last` on the page that
// ends the pass, `phase_done` on the one that ends its phase); a refused or
// failed page ends the pass. The sink returns false to stop early.
void fetch_task_pass(const TaskRequest& request, const TaskPass& pass, const Json& cached,
                     const std::function<bool(const Json& data, const Json& answer)>& sink);

// What a worker thread posts for one job request: `list` fetches a page
// (data: offset; cached: the rows known when it started), any other action
// is sent as it is. Never throws: any failure, a bad text chunk included,
// is {"ok": false, "error": TASK_CONNECTION_ERROR}; a bare code the tray
// answered with ("invalid_command", "request_failed", …) becomes Korean words.
Json task_answer(const TaskRequest& request, const QString& action, const Json& data, const Json& cached,
                 const LoggedJobs& logged = {});
// A main-window request (`show`, `action`); failures give MAIN_CONNECTION_ERROR.
Json main_answer(const TaskRequest& request, const Json& message);

// The job rows the window holds, by id, in the order they arrived (newest
// first). A store of tens of thousands of jobs makes a JSON object's linear
// key search the window's main cost, so ids are looked up in a hash.
class TaskRows {
public:
    using Row = std::pair<std::string, Json>;

    const Json* find(const std::string& id) const;
    bool contains(const std::string& id) const { return m_index.count(id) > 0; }
    // The row of `id`, or null when there is none.
    const Json& at(const std::string& id) const;
    // Sets the row of `id`; true when it is new or differs.
    bool set(const std::string& id, const Json& row);
    // Drops every row `keep` refuses; true when one went.
    bool keep_only(const std::function<bool(const std::string& id)>& keep);
    size_t size() const { return m_rows.size(); }
    bool empty() const { return m_rows.empty(); }
    std::vector<Row>::const_iterator begin() const { return m_rows.begin(); }
    std::vector<Row>::const_iterator end() const { return m_rows.end(); }

private:
    std::vector<Row> m_rows;
    std::unordered_map<std::string, size_t> m_index;
};

// The merged list, newest first: log entries (oldest first) and job rows
// (newest first). A limit keeps the newest entries.
std::vector<HistoryEntry> merge_tasks(const std::vector<HistoryEntry>& base, const TaskRows& rows,
                                      std::optional<int> limit = std::nullopt);

// "completed", "active" or "failed" for an entry's task_status.
QString status_group(const QString& taskStatus);
bool is_active_task(const QString& status);

QStringList task_review_lines(const Json& review);
QString task_delete_message(const Json& job);
QString server_label(const QString& serverStatus);
// `earlierMayHaveArrived`: the job is in doubt because of an earlier request.
QString error_line(const QString& errorCode, bool earlierMayHaveArrived = false);

// The state lines of the job panel, attempts included.
QStringList task_lines(const Json& row);
// What the detail text shows for a job entry.
QString task_detail_text(const HistoryEntry& entry, const Json& row);

struct TaskButtons {
    bool check = false;
    bool retry = false;
    bool remove = false;
    QString retryText;
};
TaskButtons task_buttons(const Json& row);

// Whether the job's source images can be shown.
bool task_has_original(const Json& row);

} // namespace qo::ui::history
