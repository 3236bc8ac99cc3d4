// The medication dialog's state file with 1,000 cached names: loading and
// sanitising it, a cache lookup of 20 names with English labels required,
// saving it back, beside a plain JSON parse of the same file. Prints the
// median and 90th-percentile time of each step and the file's size.

#include "core/medication/medication_state.h"
#include "utils/json.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace qo;
using namespace qo::medication;

namespace {

// The lookup of 20 names steps through this range by 50, so its last name is number 950 and the
// constant must stay above that.
constexpr int kNames = 1000;
// An odd count gives the median one true middle value: index 20 of 41 once sorted.
constexpr int kRuns = 41;

// The capital T matters: the cache key is stored in lower case and one lookup asks in upper case,
// so the three spellings differ only in case.
QString nameOf(int i) { return QStringLiteral("약제%1 Tab").arg(i); }

// Builds the whole state document in memory. The entries differ only by their number, which keeps
// them close to equal in size.
Json stateDocument()
{
    Json cache = Json::object();
    for (int i = 0; i < kNames; ++i) {
        const std::string name = nameOf(i).toStdString();
        const std::string ingredient = "성분" + std::to_string(i) + " 500mg";
        // English labels are given both for the ingredient with its strength ("성분7 500mg") and for
        // the bare name ("성분7"), since the product lists the first form and its details the
        // second.
        Json product{{"input_name", name},
                     {"matched_product_name", name + "정"},
                     {"manufacturer", "한빛제약"},
                     {"match_level", "product"},
                     {"ingredients", Json::array({ingredient})},
                     {"english_labels",
                      {{ingredient, "Ingredient" + std::to_string(i) + " 500 mg"},
                       {"성분" + std::to_string(i), "Ingredient" + std::to_string(i)}}},
                     {"official_basis", "식약처 제품 허가정보에서 확인"},
                     {"ingredient_details",
                      Json::array({Json{{"name", "성분" + std::to_string(i)}, {"amount", "500"}, {"unit", "mg"}}})}};
        Json research{{"products", Json::array({product})},
                      {"unresolved", Json::array()},
                      {"grounding_sources",
                       Json::array({Json{{"title", "의약품안전나라"}, {"url", "https://nedrug.mfds.go.kr/" + std::to_string(i)}},
                                    Json{{"title", "허가정보"}, {"url", "https://example.org/permit/" + std::to_string(i)}}})}};
        // The key is the lower-cased name, "약제7 tab" for entry 7, while the "name" field keeps
        // "약제7 Tab".
        cache[QString(nameOf(i)).toLower().toStdString()] =
            Json{{"name", name}, {"saved_at", "2026-12-13T19:45:02+00:00"}, {"research", research}};
    }
    return Json{{"version", 2},
                {"favorites", Json::array({"약제1 Tab", "약제2 Tab"})},
                {"recent", Json::array({"약제3 Tab"})},
                {"research_cache", cache}};
}

// Times each call of the step separately, the first one included, so a slow first run shows in
// neither figure unless other runs are slow too.
void report(const char* name, const std::function<void()>& step)
{
    std::vector<double> ms;
    for (int i = 0; i < kRuns; ++i) {
        QElapsedTimer timer;
        timer.start();
        step();
        ms.push_back(timer.nsecsElapsed() / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    // With 41 sorted runs the p90 is index 41 * 9 / 10 = 36, the fifth slowest run.
    std::printf("%-40s median %8.2f ms   p90 %8.2f ms   (%d runs)\n", name, ms[ms.size() / 2], ms[ms.size() * 9 / 10],
                kRuns);
}

} // namespace

int main()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("noncovered_medications.json"));
    json::DumpOptions options;
    options.ensureAscii = false;
    options.indent = 2;
    {
        // The inner scope closes the file, so all bytes are written before its size is read and
        // the steps open it again.
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return 1;
        file.write(json::dumpsBytes(stateDocument(), options));
    }
    std::printf("state file: %d cached names, %.1f KiB\n", kNames, QFile(path).size() / 1024.0);

    report("plain JSON parse of the file", [&] {
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        // The volatile variable makes the parse result count as used, so the compiler can't drop
        // the work. It holds the number of top-level members, here 4.
        volatile size_t n = json::parse(file.readAll()).size();
        (void)n;
    });
    // Lives outside the step so that the state from the last load serves the lookups and the
    // serialising below.
    MedicationState state;
    report("load and sanitise", [&] { state = load_medication_state(path); });
    // If loading dropped entries, the later steps would be timed on a smaller cache, so the run
    // stops here.
    if (state.research_cache.size() != kNames) {
        std::fprintf(stderr, "expected %d entries, loaded %zu\n", kNames, state.research_cache.size());
        return 1;
    }
    QStringList wanted;
    // Asks for names 0, 50 and so on up to 950, in upper case ("약제50 TAB"), so a hit depends on
    // the lookup ignoring case.
    for (int i = 0; i < 20; ++i)
        wanted << nameOf(i * 50).toUpper();
    report("lookup of 20 names (English required)", [&] {
        auto [research, missing] = get_cached_medication_research(state, wanted, true);
        // One missing name ends the program, so the printed time stands for 20 hits.
        if (!missing.isEmpty()) {
            std::fprintf(stderr, "not usable: %s\n", qPrintable(missing.join(u',')));
            std::exit(1);
        }
    });
    report("lookup of all 1,000 names", [&] {
        // The list is built inside the step, so formatting 1,000 names is part of the reported
        // time.
        QStringList all;
        for (int i = 0; i < kNames; ++i)
            all << nameOf(i);
        auto [research, missing] = get_cached_medication_research(state, all, false);
        if (!missing.isEmpty())
            std::abort();
    });
    report("serialise the state (no write)", [&] {
        // Uses the same options as the file written above, so the output format matches and only
        // the disk write is left out.
        volatile qsizetype n = json::dumpsBytes(state_to_json(state), options).size();
        (void)n;
    });
    return 0;
}
