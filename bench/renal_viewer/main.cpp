// The dose viewer on a full-size generated data set (test-only content:
// 300 drugs × 4 profiles × 30 renal rows, each with a Mix card): the load of
// the three files, and for every drug and profile the way from a selection
// to a drawn page (copy text, view model, render into the page, an offscreen
// paint of it). Prints the load time and the median and worst page time;
// the target is a worst page under 100 ms.
//
//   bench_renal_viewer
// The page draws on QT_QPA_PLATFORM (offscreen when unset).

#include "core/medication/dose_view.h"
#include "core/medication/renal_dosing.h"
#include "ui/medication/dose_panel.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace qo;

namespace {

// Generates renal and mixing YAML files from these sizes, loads them five times through the renal
// path alone, and then draws a page for each profile the loaded data offers. One panel is shown
// once and reused for all pages, so the page times cover switching content rather than creating
// widgets. The worst page decides the exit code, which lets a script use the run as a pass or fail
// check.
constexpr int kDrugs = 300;
constexpr int kRows = 30;
// These become the profile keys in the YAML. The summary printed by main spells out the number 4,
// so a change to this list has to be carried over there.
const char* kProfiles[] = {"hap_vap", "candidemia", "oropharyngeal", "urinary_tract"};

void writeText(const QString& path, const QByteArray& text)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
}

// Invented values only: the structure of the deployer's files at full size.
void generate(const QString& folder)
{
    // The YAML is put together by hand and its indentation is the structure: drug keys sit at two
    // spaces, their fields at four, profile names at six, profile fields at eight and row items at
    // ten. A piece moved by one level would land under a different parent or fail to parse.
    QByteArray renal = "# TEST-ONLY generated benchmark data\nreviewed_at: \"2000-01-01 test-only\"\ndrugs:\n";
    QByteArray mixing = "drugs:\n";
    for (int d = 0; d < kDrugs; ++d) {
        const QByteArray key = "bench_drug_" + QByteArray::number(d);
        renal += "  " + key + ":\n    display_name: \"Bench TEST " + QByteArray::number(d) + "\"\n";
        renal += "    name: \"Bench TEST " + QByteArray::number(d) + " notes\"\n    profiles:\n";
        for (const char* profile : kProfiles) {
            renal += QByteArray("      ") + profile + ":\n";
            renal += "        base_regimen: \"1 unit q8h (fake)\"\n        max_regimen: \"2 unit q8h (fake)\"\n";
            renal += "        infusion: \"30 min (fake)\"\n        renal_rows:\n";
            for (int r = 0; r < kRows; ++r) {
                // Rows 9, 19 and 29 are HD rows; the others step CrCl by 5, from 0 up to 140 at
                // row 28.
                const QByteArray criterion = r % 10 == 9 ? QByteArray("HD ") + QByteArray::number(r)
                                                          : QByteArray("CrCl ") + QByteArray::number(r * 5);
                // The interval cycles through 8, 12 and 16 hours. Row 4 becomes "CrCl 20: 5 unit
                // q12h (fake, adjust after the level)". The quotes are needed because an unquoted
                // colon and space would make the item a mapping instead of a string.
                renal += "          - \"" + criterion + ": " + QByteArray::number(r + 1) + " unit q" +
                         QByteArray::number(8 + r % 3 * 4) + "h (fake, adjust after the level)\"\n";
            }
            renal += "        renal_notes: [\"가짜 메모 하나\", \"가짜 메모 둘\"]\n        units: \"fake units\"\n";
        }
        renal += "    references:\n      - {title: \"Fake guideline " + QByteArray::number(d) +
                 "\", url: \"https://example.org/" + key + "\"}\n    warnings: [\"가짜 주의\"]\n";
        // Uses the same key as the renal entry, so each drug has a counterpart in both files.
        mixing += "  " + key + ":\n    compact:\n";
        mixing += "      standard_mix: \"1 unit → 100 mL / 2 unit → 250 mL / 3 unit → 250 mL\"\n";
        mixing += "      max_mix: \"2 unit → 50 mL (central line only, fake)\"\n      diluents: [NS, D5W]\n";
        mixing += "      maximum: \"20 unit/mL\"\n      infusion: \"30 min\"\n";
        mixing += "    references: [{title: \"Fake MICU sheet\", url: \"https://example.org/mix/" + key + "\"}]\n";
    }
    QDir().mkpath(folder);
    writeText(QDir(folder).filePath(QStringLiteral("renal_dosing.yaml")), renal);
    writeText(QDir(folder).filePath(QStringLiteral("antibiotic_mixing.yaml")), mixing);
}

// Takes the upper middle sample for an even count, and gives 0 for an empty list instead of
// indexing into it.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    // Has to come before QApplication, which picks the platform plugin while it is constructed. A
    // value already set by the caller wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("clinical_rules"));
    generate(folder);
    const QString renalPath = QDir(folder).filePath(QStringLiteral("renal_dosing.yaml"));

    std::vector<double> loads;
    Json data;
    // The result of the last load stays in data and feeds the page loop.
    for (int i = 0; i < 5; ++i) {
        QElapsedTimer timer;
        timer.start();
        data = medication::load_renal_dosing(renalPath);
        loads.push_back(timer.nsecsElapsed() / 1e6);
    }

    ui::medication::DosePanel panel;
    panel.resize(1000, 640);
    // Showing the panel and running its events before the first timer starts keeps the cost of the
    // first show out of the page times.
    panel.show();
    QCoreApplication::processEvents();
    std::vector<double> pages;
    for (const medication::DrugChoice& choice : medication::viewer_choices(data)) {
        for (const QString& profile : medication::available_profiles(data, choice.key)) {
            QElapsedTimer timer;
            timer.start();
            const QString copy = medication::format_dose_table(data, choice.key, profile);
            const medication::DoseView view = medication::profile_view(data, choice.key, profile);
            panel.render(view, false);
            // grab() paints the widget into a pixmap before it returns, so the drawing is finished
            // when the clock is read and no event loop pass is needed. The check for an empty page
            // comes after the reading and is not timed.
            const QPixmap drawn = panel.grab();
            pages.push_back(timer.nsecsElapsed() / 1e6);
            if (copy.isEmpty() || drawn.isNull())
                std::fprintf(stderr, "empty page for %s\n", qPrintable(choice.key));
        }
    }
    // max_element returns the end iterator for an empty list, which must not be dereferenced; the
    // load figures need no such guard because there are five of them.
    const double worst = pages.empty() ? 0.0 : *std::max_element(pages.begin(), pages.end());
    std::printf("renal files: %.1f MB, %d drugs x 4 profiles x %d rows\n",
                (QFileInfo(renalPath).size() + QFileInfo(QDir(folder).filePath(QStringLiteral("antibiotic_mixing.yaml"))).size()) / 1e6,
                kDrugs, kRows);
    std::printf("load: median %.1f ms, worst %.1f ms (5 loads)\n", median(loads),
                *std::max_element(loads.begin(), loads.end()));
    std::printf("selection -> page drawn: median %.1f ms, worst %.1f ms over %zu pages; worst under 100 ms: %s\n",
                median(pages), worst, pages.size(), worst < 100.0 ? "yes" : "NO");
    // The limit is strict: a worst page of exactly 100 ms already returns 1, in step with the "NO"
    // printed above.
    return worst < 100.0 ? 0 : 1;
}
