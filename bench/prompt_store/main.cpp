// Prompt store figures: a store holding 1,000 revisions of a realistically
// sized pack, then opening it and pinning the capture Auto (what every
// capture does), the plain snapshot and the runtime pack of every mode.
// Usage: bench_prompt_store [rounds]

#include "core/prompts/auto_module_profiles.h"
#include "core/prompts/prompt_profiles.h"
#include "utils/json.h"
#include "utils/paths.h"
#include "utils/yaml.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using qo::Json;
using namespace qo::prompts;

namespace {

// Builds a pack, writes it as both the official and the active YAML file under a temporary base
// directory, grows a store there through 999 chained saves, then times four read paths over the
// result. The environment variables must be set and the cached base directory dropped before the
// first store opens, because the store and runtime_prompts() are called without a path. pack()
// also supplies the starting point for the edits, and measure() turns each timed callback into the
// median and p95 printed at the end.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile f(path);
    // The steps short-circuit: a failed open, a short write or a failed commit all end in qFatal,
    // which aborts the run. QSaveFile replaces the target only on commit, so no half-written pack
    // is left for the store to read.
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.commit())
        qFatal("cannot write %s", qPrintable(path));
}

// A pack of the size users have: the modular Auto and 40 document purposes
// with a few kilobytes of text each.
Json pack()
{
    // The macro must expand to a string literal at build time, since QStringLiteral accepts
    // nothing else.
    QFile sourceFile(QStringLiteral(QO_BENCH_MODULE_SOURCE));
    if (!sourceFile.open(QIODevice::ReadOnly))
        qFatal("missing module source");
    Json p = Json::object();
    p["default"] = prompt_data(create_state(std::nullopt, qo::yaml::load(sourceFile.readAll())));
    const std::string paragraph(2000, 'x');
    for (int i = 0; i < 40; ++i) {
        // Keys run from document_custom_1000 to document_custom_1039; the fill loop in main edits
        // the first one by name, so that key has to stay in the range.
        const std::string key = "document_custom_" + std::to_string(1000 + i);
        p[key] = {{"system", "System " + std::to_string(i) + " " + paragraph},
                  {"user", "User " + std::to_string(i) + " " + paragraph},
                  {"purpose", {{"version", 1}, {"name", "Purpose " + std::to_string(i)}, {"description", "d"}, {"kind", "document"}}}};
    }
    return p;
}

// Both values are in milliseconds.
struct Figures {
    double median = 0, p95 = 0;
};

// Needs rounds of at least 1, because the result indexes into the samples; main clamps its
// argument for this. Objects that fn creates are also destroyed inside the timed span.
Figures measure(int rounds, const std::function<void()>& fn)
{
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer t;
        t.start();
        fn();
        ms.push_back(t.nsecsElapsed() / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    // With 50 rounds the median is sample 25 of the sorted list, counted from 0, and p95 is sample
    // 47 (47.5 cut down). With 10 rounds p95 is index 9, simply the slowest round.
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, size_t(ms.size() * 0.95))]};
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // atoi gives 0 for text that is no number, and max raises that to one round.
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 50;
    QTemporaryDir dir;
    qputenv("QUILLORBIT_BASE_DIR", QFile::encodeName(dir.filePath("base")));
    qputenv("APPDATA", QFile::encodeName(dir.filePath("appdata")));
    qo::paths::reset_base_dir_cache();

    Json official = pack();
    writeFile(dir.filePath("base/_defaults/prompts.yaml"), qo::yaml::dump(official));
    writeFile(dir.filePath("base/prompts.yaml"), qo::yaml::dump(official));

    PromptProfiles store;
    // The first save needs a revision to name as its expected one, so the chain starts from the id
    // the fresh store reports.
    QString current = QString::fromStdString(store.snapshot()["current"].get<std::string>());
    Json personal = official;
    QElapsedTimer fill;
    fill.start();
    for (int i = 1; i < 1000; ++i) {
        // The counter makes the text differ from the previous save, so no save repeats the content
        // before it.
        personal["document_custom_1000"]["user"] = "User edit " + std::to_string(i);
        // Each save returns the id that the next one passes as its expected revision; the calls
        // therefore have to run in sequence.
        current = store.save_personal(personal, current);
    }
    const double fillMs = fill.elapsed();
    int revisions = 0;
    {
        // A separately named connection leaves the default one alone. The block ends the life of
        // both the handle and the query before removeDatabase, which Qt requires to be called with
        // no user of the connection left. If opening or counting fails, the printed count is 0.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench_count"));
        db.setDatabaseName(store.db_path());
        if (db.open()) {
            QSqlQuery q(db);
            if (q.exec(QStringLiteral("SELECT COUNT(*) FROM revisions")) && q.next())
                revisions = q.value(0).toInt();
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("bench_count"));

    // This and the next figure construct a new store in every round, while the snapshot figure
    // reuses the open one and so leaves out the cost of opening.
    const Figures open = measure(rounds, [] { PromptProfiles s; });
    const Figures capture = measure(rounds, [] { PromptProfiles s; s.capture_auto_snapshot(); });
    const Figures snap = measure(rounds, [&] { store.snapshot(); });
    const Figures runtime = measure(rounds, [] { runtime_prompts(); });

    const qint64 bytes = QFileInfo(store.db_path()).size();
    std::printf("prompt store: %d revisions, pack %lld bytes canonical, database %.1f MB\n", revisions,
                static_cast<long long>(canonical(official).size()), bytes / 1e6);
    std::printf("  save_personal (with expected revision): %.2f ms each (999 saves)\n", fillMs / 999);
    std::printf("  open store:                         median %.2f ms  p95 %.2f ms\n", open.median, open.p95);
    std::printf("  open + capture_auto_snapshot:       median %.2f ms  p95 %.2f ms\n", capture.median, capture.p95);
    std::printf("  snapshot:                           median %.2f ms  p95 %.2f ms\n", snap.median, snap.p95);
    std::printf("  runtime_prompts:                    median %.2f ms  p95 %.2f ms\n", runtime.median, runtime.p95);
    std::printf("  (%d rounds each)\n", rounds);
    return 0;
}
