/*
 * Compares two lists of lines and renders the difference as edit operations or unified diff text.
 * SequenceMatcher numbers the distinct lines of b once, then finds the longest common block,
 * splits both sides around it and repeats until nothing matches. The sorted, merged blocks are
 * cached and feed opcodes() and ratio(). From the opcodes come the grouped hunks, which
 * unified_diff prints. All ranges are half-open and 0-based; the shift to 1-based numbers happens
 * when a hunk header is written.
 */
#include "utils/line_diff.h"

#include <QHash>
#include <array>
#include <tuple>
#include <algorithm>
#include <utility>

namespace qo::diff {

QString tag_name(Tag tag)
{
    switch (tag) {
    case Tag::Equal:
        return QStringLiteral("equal");
    case Tag::Replace:
        return QStringLiteral("replace");
    case Tag::Delete:
        return QStringLiteral("delete");
    case Tag::Insert:
        return QStringLiteral("insert");
    }
    return {};
}

// Gives each distinct line of b a dense id, so the search compares ints instead of strings. For b
// = x, y, x the positions are x: {0, 2} and y: {1}; a line of a that b lacks gets -1. The
// parameters are moved from, so the body reads the members.
SequenceMatcher::SequenceMatcher(QStringList a, QStringList b) : m_a(std::move(a)), m_b(std::move(b))
{
    QHash<QString, int> ids;
    for (int j = 0; j < m_b.size(); ++j) {
        auto it = ids.find(m_b[j]);
        if (it == ids.end()) {
            it = ids.insert(m_b[j], int(m_bPositions.size()));
            m_bPositions.emplace_back();
        }
        m_bPositions[size_t(*it)].push_back(j);
    }
    m_aIds.reserve(size_t(m_a.size()));
    for (const QString& line : std::as_const(m_a))
        m_aIds.push_back(ids.value(line, -1));
}

// Walks a row by row and extends diagonals: a match at (i, j) is one longer than the match ending
// at (i-1, j-1). Just two rows of lengths are kept, and rows whose line is not in b add nothing.
Match SequenceMatcher::find_longest_match(int alo, int ahi, int blo, int bhi) const
{
    int besti = alo, bestj = blo, bestsize = 0;
    // Length of the match ending at (i-1, j) for the previous i, by j + 1;
    // only the touched entries are cleared between rows.
    std::vector<int> previous(size_t(m_b.size()) + 1, 0), current(size_t(m_b.size()) + 1, 0);
    std::vector<int> touchedPrevious, touchedCurrent;
    for (int i = alo; i < ahi; ++i) {
        touchedCurrent.clear();
        const int id = m_aIds[size_t(i)];
        if (id >= 0) {
            for (const int j : m_bPositions[size_t(id)]) {
                if (j < blo)
                    continue;
                // Positions ascend, so the rest of the list lies outside the window too.
                if (j >= bhi)
                    break;
                const int k = previous[size_t(j)] + 1; // previous[j] holds the length ending at j-1
                current[size_t(j) + 1] = k;
                touchedCurrent.push_back(j + 1);
                // Strictly greater, so the first of several equally long blocks is kept.
                if (k > bestsize) {
                    besti = i - k + 1;
                    bestj = j - k + 1;
                    bestsize = k;
                }
            }
        }
        // The old entries must be zeroed before the new row is copied in; the other way round, an
        // entry touched by both rows would lose its new length.
        for (const int t : touchedPrevious)
            previous[size_t(t)] = 0;
        for (const int t : touchedCurrent)
            previous[size_t(t)] = current[size_t(t)];
        for (const int t : touchedCurrent)
            current[size_t(t)] = 0;
        std::swap(touchedPrevious, touchedCurrent);
    }
    // Without junk the block found cannot grow; kept for equal results on equal input.
    while (besti > alo && bestj > blo && m_a[besti - 1] == m_b[bestj - 1]) {
        --besti;
        --bestj;
        ++bestsize;
    }
    while (besti + bestsize < ahi && bestj + bestsize < bhi && m_a[besti + bestsize] == m_b[bestj + bestsize])
        ++bestsize;
    return {besti, bestj, bestsize};
}

const std::vector<Match>& SequenceMatcher::matching_blocks()
{
    if (m_blocksDone)
        return m_blocks;
    const int la = int(m_a.size()), lb = int(m_b.size());
    // An explicit stack of windows still to search replaces recursion, so deep splits cannot
    // exhaust the call stack. Blocks are found out of order, hence the sort below.
    std::vector<std::array<int, 4>> queue{{0, la, 0, lb}};
    std::vector<Match> found;
    while (!queue.empty()) {
        const auto [alo, ahi, blo, bhi] = queue.back();
        queue.pop_back();
        const Match m = find_longest_match(alo, ahi, blo, bhi);
        if (m.size == 0)
            continue;
        found.push_back(m);
        if (alo < m.a && blo < m.b)
            queue.push_back({alo, m.a, blo, m.b});
        if (m.a + m.size < ahi && m.b + m.size < bhi)
            queue.push_back({m.a + m.size, ahi, m.b + m.size, bhi});
    }
    std::sort(found.begin(), found.end(), [](const Match& x, const Match& y) {
        return std::tie(x.a, x.b, x.size) < std::tie(y.a, y.b, y.size);
    });
    // Joins blocks that touch on both sides: (0,0,2) and (2,2,1) become (0,0,3). The empty
    // starting run is never stored.
    Match run;
    for (const Match& m : found) {
        if (run.a + run.size == m.a && run.b + run.size == m.b) {
            run.size += m.size;
        } else {
            if (run.size)
                m_blocks.push_back(run);
            run = m;
        }
    }
    if (run.size)
        m_blocks.push_back(run);
    m_blocks.push_back({la, lb, 0});
    m_blocksDone = true;
    return m_blocks;
}

// i and j mark how far both sides are covered. The gap before each block becomes a change, and the
// closing zero-size block turns the tail into one. For a = x, y and b = x, z the result is Equal
// 0..1, then Replace 1..2.
std::vector<Opcode> SequenceMatcher::opcodes()
{
    std::vector<Opcode> answer;
    int i = 0, j = 0;
    for (const Match& m : matching_blocks()) {
        if (i < m.a && j < m.b)
            answer.push_back({Tag::Replace, i, m.a, j, m.b});
        else if (i < m.a)
            answer.push_back({Tag::Delete, i, m.a, j, m.b});
        else if (j < m.b)
            answer.push_back({Tag::Insert, i, m.a, j, m.b});
        i = m.a + m.size;
        j = m.b + m.size;
        if (m.size)
            answer.push_back({Tag::Equal, m.a, i, m.b, j});
    }
    return answer;
}

std::vector<std::vector<Opcode>> SequenceMatcher::grouped_opcodes(int n)
{
    std::vector<Opcode> codes = opcodes();
    // Two empty inputs give no opcodes; this placeholder keeps front() and back() valid and is
    // dropped by the last check.
    if (codes.empty())
        codes.push_back({Tag::Equal, 0, 1, 0, 1});
    if (codes.front().tag == Tag::Equal) {
        Opcode& c = codes.front();
        c.i1 = std::max(c.i1, c.i2 - n);
        c.j1 = std::max(c.j1, c.j2 - n);
    }
    if (codes.back().tag == Tag::Equal) {
        Opcode& c = codes.back();
        c.i2 = std::min(c.i2, c.i1 + n);
        c.j2 = std::min(c.j2, c.j1 + n);
    }
    std::vector<std::vector<Opcode>> groups;
    std::vector<Opcode> group;
    for (Opcode c : codes) {
        if (c.tag == Tag::Equal && c.i2 - c.i1 > 2 * n) {
            group.push_back({Tag::Equal, c.i1, std::min(c.i2, c.i1 + n), c.j1, std::min(c.j2, c.j1 + n)});
            groups.push_back(std::move(group));
            group.clear();
            c.i1 = std::max(c.i1, c.i2 - n);
            c.j1 = std::max(c.j1, c.j2 - n);
        }
        group.push_back(c);
    }
    if (!group.empty() && !(group.size() == 1 && group.front().tag == Tag::Equal))
        groups.push_back(std::move(group));
    return groups;
}

// The zero-size end block adds nothing. Three matches between two 4-line lists give 6 / 8 = 0.75.
double SequenceMatcher::ratio()
{
    int matches = 0;
    for (const Match& m : matching_blocks())
        matches += m.size;
    const int total = int(m_a.size() + m_b.size());
    return total ? 2.0 * matches / total : 1.0;
}

namespace {

QString unifiedRange(int start, int stop)
{
    int beginning = start + 1;
    const int length = stop - start;
    if (length == 1)
        return QString::number(beginning);
    if (!length)
        --beginning;
    return QStringLiteral("%1,%2").arg(beginning).arg(length);
}

} // namespace

QStringList unified_diff(const QStringList& a, const QStringList& b, const QString& fromFile, const QString& toFile,
                         int context)
{
    QStringList out;
    SequenceMatcher matcher(a, b);
    for (const auto& group : matcher.grouped_opcodes(context)) {
        // Written with the first group, so equal inputs produce no header either.
        if (out.isEmpty()) {
            out << QStringLiteral("--- ") + fromFile << QStringLiteral("+++ ") + toFile;
        }
        out << QStringLiteral("@@ -%1 +%2 @@")
                   .arg(unifiedRange(group.front().i1, group.back().i2), unifiedRange(group.front().j1, group.back().j2));
        for (const Opcode& c : group) {
            if (c.tag == Tag::Equal) {
                for (int i = c.i1; i < c.i2; ++i)
                    out << QLatin1Char(' ') + a[i];
                continue;
            }
            if (c.tag == Tag::Replace || c.tag == Tag::Delete)
                for (int i = c.i1; i < c.i2; ++i)
                    out << QLatin1Char('-') + a[i];
            if (c.tag == Tag::Replace || c.tag == Tag::Insert)
                for (int j = c.j1; j < c.j2; ++j)
                    out << QLatin1Char('+') + b[j];
        }
    }
    return out;
}

} // namespace qo::diff
