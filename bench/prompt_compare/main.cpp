// Comparison window figures. On two prompt packs of about 170 KB (the
// shape of bench/prompt_diff's: 1,830 lines of Korean and English prompt
// text over 45 prompts, 50 scattered line edits and one prompt rewritten in
// a 29,999-character stretch): the list render (change rows, labels,
// origins) and the selection of the largest row (character marking), each
// also as a ratio to differences() alone. Then the window's idle poll tick
// over a store holding five packs of about 1.5 MB: the state read it does
// (ids first) against a full snapshot.
// Usage: bench_prompt_compare [rounds]

#include "core/prompt_compare/comparison_model.h"
#include "core/prompt_compare/prompt_comparison.h"
#include "core/prompts/prompt_pack.h"
#include "core/prompts/prompt_profiles.h"
#include "utils/yaml.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using qo::Json;
using namespace qo::prompts;

namespace {

QString line(int i, quint32 x)
{
    if (x % 9 == 0)
        return QString();
    if (x % 9 == 1)
        return QStringLiteral("  - 결과가 없으면 빈칸으로 둡니다.");
    return QStringLiteral("%1번째 줄: 검사 결과(FEV1, FVC, DLCO)를 표 형식으로 정리하고 단위를 유지합니다 %2").arg(i).arg(x % 1000);
}

// 45 prompts of 40 lines each; `edited` changes one line in 37 (50 edits)
// and rewrites prompt 7's user text in one stretch.
Json pack(bool edited, int prompts = 45, int linesEach = 40, const QString& salt = {})
{
    Json out = Json::object();
    quint32 x = 12345;
    int edits = 0;
    for (int p = 0; p < prompts; ++p) {
        QStringList lines;
        for (int i = 0; i < linesEach; ++i) {
            x = x * 1103515245u + 12345u;
            QString l = line(p * linesEach + i, x) + salt;
            if (edited && (p * linesEach + i) % 37 == 5 && edits < 50 && p != 7) {
                l += QStringLiteral(" (수정)");
                ++edits;
            }
            lines << l;
        }
        Json entry = Json::object();
        entry["system"] = QStringLiteral("시스템 지시 %1").arg(p).toStdString();
        entry["user"] = lines.join(u'\n').toStdString();
        out[QStringLiteral("document_custom_%1").arg(p, 3, 10, QLatin1Char('0')).toStdString()] = entry;
    }
    if (edited) {
        // Old and new text of the rewritten stretch: 29,999 characters together.
        const QString old = QString::fromStdString(out["document_custom_007"]["user"].get<std::string>());
        QString fresh;
        // Both texts end with a line break inside the readable text.
        const qsizetype room = 29999 - (old.size() + 1) - 1;
        while (fresh.size() < room)
            fresh += QStringLiteral("새로 쓴 판독 지시 문장입니다. ");
        fresh.truncate(room);
        out["document_custom_007"]["user"] = fresh.toStdString();
    }
    return out;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
double p99(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(v.size() * 0.99))];
}

std::vector<double> timed(int rounds, const std::function<void()>& f)
{
    std::vector<double> ms;
    for (int r = 0; r < rounds; ++r) {
        QElapsedTimer t;
        t.start();
        f();
        ms.push_back(t.nsecsElapsed() / 1e6);
    }
    return ms;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 20;

    const Json before = pack(false);
    const Json after = pack(true);
    std::printf("packs: %lld and %lld bytes as YAML\n", static_cast<long long>(qo::yaml::dump(before).size()),
                static_cast<long long>(qo::yaml::dump(after).size()));

    Json snapshot = Json::object();
    snapshot["baseline"] = before;
    snapshot["effective"] = after;
    snapshot["official"] = before;

    size_t diffCount = 0;
    const double diffMs = median(timed(rounds, [&] { diffCount = differences(before, after).size(); }));

    QList<ChangeRow> rows;
    const double listMs = median(timed(rounds, [&] {
        rows = changed_prompts(before, after);
        const OriginUnits origins = origin_units(snapshot);
        for (const ChangeRow& row : rows) {
            const QString text = prompt_title(row.id, {after, before}) + u'\n' + changed_parts(row.units).join(" · ");
            const QString origin = origin_text(row.units, origins);
            Q_UNUSED(text);
            Q_UNUSED(origin);
        }
    }));
    const ChangeRow* largest = &rows.first();
    for (const ChangeRow& row : rows)
        if (row.before.size() + row.after.size() > largest->before.size() + largest->after.size())
            largest = &row;
    const double selectMs = median(timed(rounds, [&] { mark_texts(largest->before, largest->after); }));
    std::printf("differences(): %zu units, median %.2f ms over %d rounds\n", diffCount, diffMs, rounds);
    std::printf("list render: %lld rows, median %.2f ms (%.2f x differences)\n", static_cast<long long>(rows.size()),
                listMs, listMs / diffMs);
    std::printf("select largest row (%s, %lld + %lld characters): median %.2f ms (%.2f x differences)\n",
                qPrintable(largest->id), static_cast<long long>(largest->before.size()),
                static_cast<long long>(largest->after.size()), selectMs, selectMs / diffMs);

    // The idle poll over a store of five large packs.
    QTemporaryDir dir;
    const QString base = dir.filePath(QStringLiteral("base"));
    QDir().mkpath(base + QStringLiteral("/_defaults"));
    auto big = [](int n) { return pack(false, 160, 80, QStringLiteral(" 판 %1").arg(n)); };
    const Json installed = big(0);
    for (const QString& name : {QStringLiteral("/_defaults/prompts.yaml"), QStringLiteral("/prompts.yaml")}) {
        QFile f(base + name);
        if (!f.open(QIODevice::WriteOnly) || f.write(qo::yaml::dump(installed)) < 0)
            return 1;
    }
    PromptProfiles store(base, dir.filePath(QStringLiteral("store")));
    store.refresh_bundled();
    store.accept_official(big(1), 1);
    store.accept_official(big(2), 2);
    store.accept_official(big(3), 3);
    store.save_personal(big(4));
    const Json full = store.snapshot();
    std::printf("store packs: %lld bytes canonical each (about)\n",
                static_cast<long long>(canonical(full["effective"]).size()));
    const std::vector<double> tick = timed(rounds * 5, [&] {
        const Json state = store.state();
        sync_text(state.value("sync", Json::object()));
    });
    const std::vector<double> whole = timed(rounds, [&] { store.snapshot(); });
    std::printf("idle poll tick (state read): median %.2f ms, p99 %.2f ms over %d ticks\n", median(tick), p99(tick),
                rounds * 5);
    std::printf("full snapshot read (for contrast): median %.2f ms\n", median(whole));
    return 0;
}
