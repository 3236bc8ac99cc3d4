// Line diff figures: the ratio and the unified diff of two prompt packs of
// about 170 KB each as YAML (1,830 lines of Korean and English prompt text,
// one line in 25 changed, some lines moved, many repeated and blank lines),
// as the version window and the prompt windows compare them.
// Usage: bench_prompt_diff [rounds]

#include "utils/line_diff.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

QStringList packLines(bool edited)
{
    QStringList lines;
    quint32 x = 12345;
    for (int i = 0; i < 1830; ++i) {
        x = x * 1103515245u + 12345u;
        QString line;
        if (i % 40 == 0)
            line = QStringLiteral("document_custom_%1:").arg(i / 40);
        else if (x % 9 == 0)
            line = QString();
        else if (x % 9 == 1)
            line = QStringLiteral("  - 결과가 없으면 빈칸으로 둡니다.");
        else
            line = QStringLiteral("    %1번째 줄: 검사 결과(FEV1, FVC, DLCO)를 표 형식으로 정리하고 단위를 유지합니다 %2")
                       .arg(i)
                       .arg(x % 1000);
        if (edited && i % 25 == 7)
            line += QStringLiteral(" (수정)");
        lines << line;
    }
    if (edited)
        for (int i = 0; i < 10; ++i)
            lines.move(50 + i * 150, 1800 - i * 90);
    return lines;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 15;
    const QStringList a = packLines(false);
    const QStringList b = packLines(true);
    qint64 bytesA = 0, bytesB = 0;
    for (const QString& l : a)
        bytesA += l.toUtf8().size() + 1;
    for (const QString& l : b)
        bytesB += l.toUtf8().size() + 1;

    std::vector<double> ratioMs, unifiedMs;
    double ratio = 0;
    qsizetype unifiedLines = 0;
    for (int r = 0; r < rounds; ++r) {
        QElapsedTimer t;
        t.start();
        qo::diff::SequenceMatcher matcher(a, b);
        ratio = matcher.ratio();
        ratioMs.push_back(t.nsecsElapsed() / 1e6);
        t.restart();
        unifiedLines = qo::diff::unified_diff(a, b, QStringLiteral("before"), QStringLiteral("after")).size();
        unifiedMs.push_back(t.nsecsElapsed() / 1e6);
    }
    std::sort(ratioMs.begin(), ratioMs.end());
    std::sort(unifiedMs.begin(), unifiedMs.end());
    std::printf("packs: %lld and %lld bytes, %lld lines each\n", static_cast<long long>(bytesA),
                static_cast<long long>(bytesB), static_cast<long long>(a.size()));
    std::printf("ratio %.6f: median %.2f ms over %d rounds\n", ratio, ratioMs[ratioMs.size() / 2], rounds);
    std::printf("unified diff (%lld lines): median %.2f ms\n", static_cast<long long>(unifiedLines),
                unifiedMs[unifiedMs.size() / 2]);
    return 0;
}
