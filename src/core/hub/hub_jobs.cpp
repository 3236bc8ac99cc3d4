/*
 * Holds one mutex-guarded map from label to running count, shared by the whole process. JobCount
 * raises and lowers its label's entry, and snapshot and total read under the same lock, so each
 * sees the counts of a single moment.
 */
#include "core/hub/hub_jobs.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace qo::hub_jobs {

namespace {

struct Counts {
    std::mutex lock;
    // Ordered by label so that the snapshot is stable.
    std::map<QString, int> byLabel;
};

Counts& counts()
{
    static Counts instance;
    return instance;
}

} // namespace

JobCount::JobCount(const QString& label) : m_label(label)
{
    Counts& c = counts();
    std::lock_guard guard(c.lock);
    ++c.byLabel[m_label];
}

JobCount::~JobCount()
{
    Counts& c = counts();
    std::lock_guard guard(c.lock);
    auto it = c.byLabel.find(m_label);
    if (it == c.byLabel.end())
        return;
    // The last call takes its entry with it: 2 becomes 1, then the label disappears.
    if (--it->second <= 0)
        c.byLabel.erase(it);
}

Json snapshot()
{
    Counts& c = counts();
    std::lock_guard guard(c.lock);
    Json result = Json::object();
    for (const auto& [label, count] : c.byLabel)
        if (count > 0)
            result[label.toStdString()] = count;
    return result;
}

int total()
{
    Counts& c = counts();
    std::lock_guard guard(c.lock);
    int sum = 0;
    for (const auto& [label, count] : c.byLabel)
        sum += std::max(0, count);
    return sum;
}

} // namespace qo::hub_jobs
