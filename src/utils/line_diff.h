#pragma once
// Line comparison with the exact results of the reference sequence matcher
// most diff tools copy (longest matching block first, recursively on both
// sides, no junk heuristic): the similarity ratio, the edit operations and a
// unified diff. The prompt windows and the version descriptions use it, so
// a count shown in one place is the count shown everywhere.

#include <QString>
#include <QStringList>
#include <vector>

namespace qo::diff {

struct Match {
    int a = 0;
    int b = 0;
    int size = 0;
    bool operator==(const Match&) const = default;
};

enum class Tag { Equal, Replace, Delete, Insert };

struct Opcode {
    Tag tag = Tag::Equal;
    int i1 = 0, i2 = 0, j1 = 0, j2 = 0;
    bool operator==(const Opcode&) const = default;
};

QString tag_name(Tag tag); // "equal", "replace", "delete", "insert"

class SequenceMatcher {
public:
    SequenceMatcher(QStringList a, QStringList b);

    // Longest block of equal lines within a[alo:ahi] and b[blo:bhi]; the
    // earliest in a, then in b, among equally long ones.
    Match find_longest_match(int alo, int ahi, int blo, int bhi) const;
    // Non-adjacent matching blocks in order, ending with (len a, len b, 0).
    const std::vector<Match>& matching_blocks();
    std::vector<Opcode> opcodes();
    // Groups of changes with up to `context` equal lines around each.
    std::vector<std::vector<Opcode>> grouped_opcodes(int context = 3);
    // 2 * matched lines / all lines (1.0 for two empty sequences).
    double ratio();

private:
    QStringList m_a;
    QStringList m_b;
    // For each line of b, the positions where it occurs, ascending.
    std::vector<std::vector<int>> m_bPositions; // index: line id
    std::vector<int> m_aIds;                    // line id of each line of a (-1: not in b)
    std::vector<Match> m_blocks;
    bool m_blocksDone = false;
};

// The unified diff lines (without line terminators): "--- from", "+++ to",
// "@@ -a,b +c,d @@" hunks and " ", "-", "+" lines; nothing when equal.
QStringList unified_diff(const QStringList& a, const QStringList& b, const QString& fromFile = QString(),
                         const QString& toFile = QString(), int context = 3);

} // namespace qo::diff
