/*
 * Checks the contracts that say which rows, sections and metadata a captured PCR table must show,
 * and the two ways a capture is judged against them. The endpoint check asks for the first and
 * last row plus metadata, while the strict check also looks at middle rows, sections, repeats and
 * order. Both depend on labels being reduced to a common key, which is tested separately. Most
 * inputs are taken from the contracts and then damaged in one place, so a test row shows the
 * effect of that one change. The last tests compare the capture policy text with golden files.
 */
#include "core/records/panel_contracts.h"
#include "golden.h"

#include <QtTest>

using namespace qo::records;

// Lets QTest columns and QFETCH carry this type. The macro has to stand at global scope, ahead of
// its first use in a data table.
Q_DECLARE_METATYPE(std::optional<QStringList>)

namespace {

// The key must belong to a known contract. An unknown one gives a null pointer, which is
// dereferenced here.
QStringList rowsOf(const QString& key)
{
    return find_panel_contract(key)->rows();
}

// Works on a copy and matches the exact text, not the normalised key. A label spelt differently
// from the contract would leave the list whole.
QStringList without(QStringList rows, const QString& row)
{
    rows.removeAll(row);
    return rows;
}

// Keeps the position, so the order stays valid. The label must be present exactly as written,
// since indexOf gives -1 otherwise, which is no valid index.
QStringList replaced(QStringList rows, const QString& from, const QString& to)
{
    rows[rows.indexOf(from)] = to;
    return rows;
}

QStringList sectionsOf(const QString& key)
{
    QStringList out;
    for (const PanelSection& s : find_panel_contract(key)->sections)
        out.append(s.label);
    return out;
}

const QString kBacterial = QStringLiteral("respiratory_bacterial_resistance");
const QString kMultiplex = QStringLiteral("respiratory_virus_qualitative");
const QString kSeparate = QStringLiteral("respiratory_virus_pcr");
// Meets the metadata needs of the contracts: accession_date is accepted as the canonical date, and
// specimen stands for itself.
const QStringList kDated{QStringLiteral("accession_date"), QStringLiteral("specimen")};

} // namespace

class TestPanelContracts : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void contractsHaveTheirShape()
    {
        QCOMPARE(panel_contracts().size(), 3);
        // The position of each contract is fixed too, not just its presence.
        QCOMPARE(panel_contracts().at(0).key, kBacterial);
        QCOMPARE(panel_contracts().at(1).key, kMultiplex);
        QCOMPARE(panel_contracts().at(2).key, kSeparate);
        // The expected row count, the two end rows and the checklist item that owns the panel. The
        // ends are what the endpoint check looks for.
        struct Shape {
            QString key;
            int rows;
            const char* first;
            const char* last;
            QString owner;
        };
        for (const Shape& s : {Shape{kBacterial, 32, "A. baumannii", "mecA/C and MREJ", "8"},
                               Shape{kMultiplex, 24, "Adenovirus", "Mycoplasma pneumo", "9"},
                               Shape{kSeparate, 19, "Adenovirus", "Bocavirus", "9"}}) {
            const PanelContract* c = find_panel_contract(s.key);
            // Stops here with a plain failure if the key is unknown, before the pointer is used.
            QVERIFY(c);
            QCOMPARE(c->rows().size(), s.rows);
            QCOMPARE(c->first_anchor(), QString::fromLatin1(s.first));
            QCOMPARE(c->last_anchor(), QString::fromLatin1(s.last));
            QCOMPARE(c->required_metadata, (QStringList{"canonical_date", "specimen"}));
            QCOMPARE(panel_owner(s.key), s.owner);
            // No two rows of one contract may share a key, or rows would vanish from the checks.
            QSet<QString> keys;
            for (const QString& row : c->rows())
                keys.insert(canonical_panel_key(row));
            // A set drops repeats, so a smaller size means that two labels were reduced to the
            // same key.
            QCOMPARE(keys.size(), s.rows);
        }
        // A plausible but unknown name gives null and not the nearest contract.
        QVERIFY(!find_panel_contract(QStringLiteral("respiratory_pcr_panel")));
    }

    // Letters are folded and dots, blanks and slashes dropped, so "Staph. aureus" becomes
    // "staphaureus". Known variants are then mapped to one key.
    void labelsNormalise_data()
    {
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("key");
        QTest::newRow("abbreviation") << "Staph. aureus" << "staphaureus";
        QTest::newRow("without dot") << "Staph aureus" << "staphaureus";
        // Folding alone would give "staphylococcusaureus", so this row passes only through the
        // alias.
        QTest::newRow("alias") << "Staphylococcus aureus" << "staphaureus";
        // Gives the same key as the contract's first row, "A. baumannii", which lets either name
        // stand for that end.
        QTest::newRow("alias with odd case and blanks") << "  ACINETOBACTER   calc " << "abaumannii";
        // A cut-off label would otherwise give "mycoplasmapneum", one letter short of the
        // contract's key.
        QTest::newRow("truncated Mycoplasma") << "Mycoplasma pneum" << "mycoplasmapneumo";
        QTest::newRow("misspelt MREJ") << "mecA/C and MERJ" << "mecacandmrej";
        // Losing the slash must not lose the H1, or the subtype would run together with plain
        // Influenza A.
        QTest::newRow("distinct analytes stay distinct") << "Influenza A/H1" << "influenzaah1";
        // Just the Latin part remains, so a section heading read as "PCR" has the same key as the
        // full Korean heading.
        QTest::newRow("Korean drops out") << QString::fromUtf8("호흡기 바이러스 PCR") << "pcr";
        // Needs full case folding, as lowercasing leaves this letter as it is.
        QTest::newRow("sharp s folds to ss") << QString::fromUtf8("Straße") << "strasse";
        QTest::newRow("empty") << "" << "";
        // Null and empty labels both give an empty key.
        QTest::newRow("null") << QString() << "";
    }
    void labelsNormalise()
    {
        QFETCH(QString, label);
        QFETCH(QString, key);
        QCOMPARE(canonical_panel_key(label), key);
    }

    // The lists name what should be reported missing. Only end rows can appear there, however many
    // middle rows are absent.
    void endpointCheck_data()
    {
        QTest::addColumn<QString>("panel");
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<QStringList>("metadata");
        QTest::addColumn<bool>("complete");
        QTest::addColumn<QStringList>("missingRows");
        QTest::addColumn<QStringList>("missingMetadata");
        // Both ends are replaced by variants, so the panel passes only if the endpoint check
        // compares keys and not text.
        const QStringList bacterialAliased =
            replaced(replaced(rowsOf(kBacterial), "A. baumannii", "Acinetobacter calc"), "mecA/C and MREJ", "mecA/C and MERJ");
        QTest::newRow("bacterial through aliases") << kBacterial << bacterialAliased << kDated << true << QStringList{}
                                                   << QStringList{};
        QTest::newRow("middle row missing still passes")
            << kBacterial << without(bacterialAliased, "Proteus spp.") << kDated << true << QStringList{} << QStringList{};
        // Two rows out of 32 are enough. The padded " report_date " shows that metadata names are
        // trimmed and that this date also counts as canonical.
        QTest::newRow("only the two ends") << kBacterial << QStringList{"A. baumannii", "mecA/C and MREJ"}
                                           << QStringList{" report_date ", "specimen"} << true << QStringList{}
                                           << QStringList{};
        QTest::newRow("24-virus ends at truncated Mycoplasma")
            << kMultiplex << replaced(rowsOf(kMultiplex), "Mycoplasma pneumo", "Mycoplasma pneum") << kDated << true
            << QStringList{} << QStringList{};
        // Keeps the first 15 of 24 rows. Nine are gone, but the report names just the last row,
        // because that is the end that was not reached.
        QTest::newRow("24-virus stops at Influenza B")
            << kMultiplex << rowsOf(kMultiplex).mid(0, 15) << kDated << false << QStringList{"Mycoplasma pneumo"}
            << QStringList{};
        // Drops the row at index 0, so the bottom of the table is reached but the top is not.
        QTest::newRow("first row cut off") << kSeparate << rowsOf(kSeparate).mid(1) << kDated << false
                                           << QStringList{"Adenovirus"} << QStringList{};
        // Blank labels count as nothing seen, so both ends and both metadata names are reported.
        QTest::newRow("nothing seen") << kSeparate << QStringList{"", "  "} << QStringList{} << false
                                      << QStringList{"Adenovirus", "Bocavirus"}
                                      << QStringList{"canonical_date", "specimen"};
        // The rows are whole here, so the date alone makes the capture incomplete.
        QTest::newRow("collection date is no representative date")
            << kSeparate << rowsOf(kSeparate) << QStringList{"collection_date", "specimen"} << false << QStringList{}
            << QStringList{"canonical_date"};
    }
    void endpointCheck()
    {
        QFETCH(QString, panel);
        QFETCH(QStringList, rows);
        QFETCH(QStringList, metadata);
        QFETCH(bool, complete);
        QFETCH(QStringList, missingRows);
        QFETCH(QStringList, missingMetadata);
        const CoverageResult r = evaluate_panel_boundaries(panel, rows, metadata);
        QCOMPARE(r.panel_key, panel);
        QCOMPARE(r.complete, complete);
        QCOMPARE(r.missing_rows, missingRows);
        QCOMPARE(r.missing_metadata, missingMetadata);
        // The endpoint check does not judge order, sections, extras or repeats. These fields keep
        // their neutral values even when the capture is incomplete.
        QVERIFY(r.order_valid);
        QVERIFY(r.missing_sections.isEmpty() && r.unexpected_rows.isEmpty() && r.duplicate_rows.isEmpty());
    }

    // Each damaged row is meant to show up in its own list or flag, while the other lists stay
    // empty. The final comparison of two different contracts is the exception.
    void strictCheck_data()
    {
        QTest::addColumn<QString>("panel");
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<QStringList>("sections");
        QTest::addColumn<bool>("complete");
        QTest::addColumn<QStringList>("missingRows");
        QTest::addColumn<QStringList>("missingSections");
        QTest::addColumn<QStringList>("unexpected");
        QTest::addColumn<QStringList>("duplicates");
        QTest::addColumn<bool>("orderValid");
        QTest::newRow("whole bacterial table") << kBacterial << rowsOf(kBacterial) << sectionsOf(kBacterial) << true
                                               << QStringList{} << QStringList{} << QStringList{} << QStringList{} << true;
        // The same gap passes the endpoint check above. Here it is reported and makes the result
        // incomplete.
        QTest::newRow("one middle row missing")
            << kBacterial << without(rowsOf(kBacterial), "Proteus spp.") << sectionsOf(kBacterial) << false
            << QStringList{"Proteus spp."} << QStringList{} << QStringList{} << QStringList{} << true;
        // Every row is still present, so nothing is missing or unexpected and the order flag alone
        // makes the result incomplete.
        QStringList swapped = rowsOf(kMultiplex);
        swapped.swapItemsAt(swapped.indexOf("Influenza A"), swapped.indexOf("Influenza B"));
        QTest::newRow("Influenza B before A") << kMultiplex << swapped << sectionsOf(kMultiplex) << false << QStringList{}
                                              << QStringList{} << QStringList{} << QStringList{} << false;
        // With the contract's own row the label occurs three times, once in lower case. It is
        // listed once, and the repeats do not count as wrong order.
        QStringList twice = rowsOf(kMultiplex);
        twice.insert(5, "Coronavirus OC43");
        twice.insert(6, "coronavirus oc43");
        QTest::newRow("row seen three times is one duplicate")
            << kMultiplex << twice << sectionsOf(kMultiplex) << false << QStringList{} << QStringList{} << QStringList{}
            << QStringList{"Coronavirus OC43"} << true;
        // The extra row is reported without its padding and does not upset the order of the known
        // rows. The blank one is not reported at all.
        QStringList extra = rowsOf(kSeparate);
        extra.insert(3, " Human bocavirus 2 ");
        extra.append(" ");
        QTest::newRow("unexpected row, blank ignored, section read as PCR")
            << kSeparate << extra << QStringList{"PCR", " "} << false << QStringList{} << QStringList{}
            << QStringList{"Human bocavirus 2"} << QStringList{} << true;
        // The rows alone are not enough: with no section seen, the contract's full heading is
        // reported.
        QTest::newRow("missing section") << kSeparate << rowsOf(kSeparate) << QStringList{} << false << QStringList{}
                                         << QStringList{QString::fromUtf8("호흡기 바이러스 PCR")} << QStringList{}
                                         << QStringList{} << true;
        // "Influenza A (H1)" and "Influenza A/H1" share a key: same analyte, other spelling.
        QTest::newRow("separate PCR rows against the 24-virus contract")
            << kMultiplex << rowsOf(kSeparate) << sectionsOf(kMultiplex) << false
            << QStringList{"Coronavirus HKU1", "MERS-CoV", "SARS-CoV-2", "H.Metapneumovirus", "H.Rhino-/Enterovi",
                           "Influenza A", "Influenza A(Nosub", "Influ. A/H1-2009",
                           "Influenza B", "Parainflu.Virus 1", "Parainflu.Virus 2", "Parainflu.Virus 3",
                           "Parainflu.Virus 4", "RSV", "B. parapertussis", "B. pertussis", "Chlamydia pneumon",
                           "Mycoplasma pneumo"}
            << QStringList{}
            << QStringList{"Respiratory syncytial virus A", "Respiratory syncytial virus B", "Influenza A virus",
                           "Influenza A (H1N1 pdm09)", "Influenza B virus",
                           "Parainfluenza virus 1", "Parainfluenza virus 2", "Parainfluenza virus 3",
                           "Parainfluenza virus 4", "Metapneumovirus", "Rhinovirus A/B/C", "Enterovirus", "Bocavirus"}
            << QStringList{} << false;
    }
    // In the last data row, 18 of 24 contract rows are missing and 13 of the 19 seen are
    // unexpected. Both leave the same 6 shared rows, and those stand in a different order.
    void strictCheck()
    {
        QFETCH(QString, panel);
        QFETCH(QStringList, rows);
        QFETCH(QStringList, sections);
        QFETCH(bool, complete);
        QFETCH(QStringList, missingRows);
        QFETCH(QStringList, missingSections);
        QFETCH(QStringList, unexpected);
        QFETCH(QStringList, duplicates);
        QFETCH(bool, orderValid);
        // The metadata is complete for every data row, so an incomplete result always comes from
        // rows, sections or order.
        const CoverageResult r = evaluate_panel_coverage(panel, rows, sections, kDated);
        QCOMPARE(r.missing_rows, missingRows);
        QCOMPARE(r.missing_sections, missingSections);
        QCOMPARE(r.unexpected_rows, unexpected);
        QCOMPARE(r.duplicate_rows, duplicates);
        QCOMPARE(r.order_valid, orderValid);
        QCOMPARE(r.missing_metadata, QStringList{});
        // Compared last, because a test stops at its first failed comparison. A mismatch then
        // shows which list is wrong before the overall verdict.
        QCOMPARE(r.complete, complete);
    }

    // An unknown key does not throw. Both checks put a marker in the metadata and section lists,
    // so the result cannot look like a clean pass.
    void unknownPanelIsNeverComplete()
    {
        // These are real analyte labels, so it is the panel key that gets them refused. They come
        // back unchanged as unexpected rows.
        const QStringList rows{"RSV", "Adenovirus"};
        for (const CoverageResult& r : {evaluate_panel_coverage("respiratory_pcr_panel", rows, {"VIRUS"}, kDated),
                                        evaluate_panel_boundaries("respiratory_pcr_panel", rows, kDated)}) {
            QVERIFY(!r.complete);
            QCOMPARE(r.missing_metadata, QStringList{"unknown_panel_contract"});
            QCOMPARE(r.missing_sections, QStringList{"unknown_panel_contract"});
            QCOMPARE(r.unexpected_rows, rows);
            QVERIFY(r.missing_rows.isEmpty() && r.duplicate_rows.isEmpty());
            // Differs from the endpoint check of a known panel, which leaves this flag true.
            QVERIFY(!r.order_valid);
        }
    }

    // An absent list means no selection was made and covers the panels of both items. An empty
    // list means that nothing was selected and gives no text.
    void capturePolicy_data()
    {
        QTest::addColumn<std::optional<QStringList>>("checked");
        QTest::addColumn<QString>("golden"); // empty: no text
        QTest::newRow("all panels") << std::optional<QStringList>() << "pcr_policy_all.txt";
        // Given in reverse, yet it must match the same golden file, so the text does not follow
        // the order of the selection.
        QTest::newRow("items 8 and 9") << std::optional<QStringList>(QStringList{"9", "8"}) << "pcr_policy_all.txt";
        QTest::newRow("item 8") << std::optional<QStringList>(QStringList{"8"}) << "pcr_policy_item8.txt";
        // Item 9 owns both virus panels, while item 8 owns the bacterial one alone.
        QTest::newRow("item 9") << std::optional<QStringList>(QStringList{"9"}) << "pcr_policy_item9.txt";
        // No contract belongs to item 6, so there is nothing to write a policy about.
        QTest::newRow("item 6") << std::optional<QStringList>(QStringList{"6"}) << "";
        QTest::newRow("no items") << std::optional<QStringList>(QStringList{}) << "";
    }
    void capturePolicy()
    {
        QFETCH(std::optional<QStringList>, checked);
        QFETCH(QString, golden);
        const QString text = pcr_capture_policy(checked);
        // An empty golden name stands for "expect no text", so no file is looked up.
        if (golden.isEmpty()) {
            QVERIFY(text.isEmpty());
            return;
        }
        // matchesGolden adds one newline before comparing, so the file ends with a newline and the
        // text does not. A golden file that cannot be read counts as empty and fails.
        QVERIFY2(qo::test::matchesGolden(golden, text.toUtf8()), qPrintable(golden));
        QVERIFY(!text.endsWith(QLatin1Char('\n')));
    }

    void capturePolicyForItem8NamesOnePanel()
    {
        const QStringList lines = pcr_capture_policy(QStringList{"8"}).split(QLatin1Char('\n'));
        // Four lines: the heading, the introduction, one line for the single panel and the closing
        // rules. A second panel would add a line.
        QCOMPARE(lines.size(), 4);
        QCOMPARE(lines.at(0), QStringLiteral("[PCR capture-boundary policy v2]"));
        // The introduction adapts to the number of panels and speaks of one PCR here.
        QVERIFY(lines.at(1).startsWith(QString::fromUtf8("이 정책은 아래 한 PCR의")));
        // The two names are the contract's end rows, the same pair the endpoint check requires.
        QCOMPARE(lines.at(2), QStringLiteral("- respiratory_bacterial_resistance: A. baumannii -> mecA/C and MREJ"));
        // The note on the cut-off Mycoplasma label applies to the 24-row virus panel, so it must
        // be absent for item 8 and present for item 9.
        QVERIFY(!lines.at(3).contains(QStringLiteral("Mycoplasma pneum은")));
        QVERIFY(pcr_capture_policy(QStringList{"9"}).contains(QString::fromUtf8("Mycoplasma pneum은 잘린 Mycoplasma pneumo 행 표기로 인정한다. 두 끝 행")));
    }
};

// No window system is needed, since the tests work on strings and golden files.
QTEST_GUILESS_MAIN(TestPanelContracts)
#include "test_panel_contracts.moc"
