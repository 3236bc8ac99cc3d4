#pragma once
// Live job counts: how many calls of each kind run in this process right
// now, by label. The hub reports them in its snapshot, and settings that
// must not change under running work check them.

#include "utils/json.h"

#include <QString>
#include <utility>

namespace qo::hub_jobs {

// The labels in use.
inline constexpr const char* REGION_SELECTION = "화면 선택";
inline constexpr const char* CAPTURE_RUN = "화면 캡처";
inline constexpr const char* AI_REQUEST = "AI 처리";
inline constexpr const char* SAVE_VERIFICATION = "저장 검증";

// Counts one running call for its lifetime: up on construction, down on
// destruction however the call ends.
class JobCount {
public:
    explicit JobCount(const QString& label);
    ~JobCount();
    JobCount(const JobCount&) = delete;
    JobCount& operator=(const JobCount&) = delete;

private:
    QString m_label;
};

// Runs `operation` counted under `label` and returns its result.
template <typename Operation>
decltype(auto) tracked(const QString& label, Operation&& operation)
{
    JobCount count(label);
    return std::forward<Operation>(operation)();
}

// A copy of the counts as a JSON mapping (label → count), only labels above zero.
Json snapshot();
// The sum of every count.
int total();

} // namespace qo::hub_jobs
