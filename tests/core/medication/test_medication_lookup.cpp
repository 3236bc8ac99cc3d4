// Search strings of typed medication names: the lists for the forms a
// clinician types, the keyword fall-back, bracket runs and the hint block.
#include "core/medication/medication_lookup.h"

#include <QtTest>

using namespace qo::medication;

// QCOMPARE on the lists checks order as well as content, so each row also fixes which search
// string is tried first.
class TestMedicationLookup : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void candidates_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("expected");
        // The usual order: the name without its bracket, then without the strength, then without
        // the form word 정, then the bracket's content, and the full name last.
        QTest::newRow("product, Korean unit, bracketed ingredient")
            << "한빛정500밀리그램(아세트아미노펜)"
            << QStringList{"한빛정500밀리그램", "한빛정", "한빛", "아세트아미노펜", "한빛정500밀리그램(아세트아미노펜)"};
        QTest::newRow("spaced strength")
            << "다온정 5mg (암로디핀베실산염)"
            << QStringList{"다온정 5mg", "다온정", "다온", "암로디핀베실산염", "다온정 5mg (암로디핀베실산염)"};
        // 염산염 is cut out of the middle of the ingredient, which adds 삭사글립틴수화물 right after the
        // unshortened form.
        QTest::newRow("salt removed from the ingredient")
            << "보람정5밀리그램(삭사글립틴염산염수화물)"
            << QStringList{"보람정5밀리그램", "보람정", "보람", "삭사글립틴염산염수화물", "삭사글립틴수화물",
                           "보람정5밀리그램(삭사글립틴염산염수화물)"};
        QTest::newRow("Latin name") << "Rivo XR 10 mg tab"
                                    << QStringList{"Rivo XR 10 mg tab", "Rivo XR tab", "RivoXRtab", "Rivo"};
        // The underscore and slash turn into a space once 1000mg is gone. The keyword then loses 정
        // and the space, and the first word closes the list.
        QTest::newRow("separators") << "새봄서방정_1000mg/메트포르민염산염"
                                    << QStringList{"새봄서방정_1000mg/메트포르민염산염", "새봄서방정 메트포르민염산염",
                                                   "새봄서방메트포르민염산염", "새봄서방정"};
        QTest::newRow("percent and mL") << "가온현탁액 2.5% 100mL" << QStringList{"가온현탁액 2.5% 100mL", "가온현탁액", "가온"};
        // Without the bracket and the form word nothing is left, so the keyword is the whole name.
        // It therefore comes before x and is not repeated at the end.
        QTest::newRow("keyword falls back to the name") << "(x)정" << QStringList{"정", "(x)정", "x"};
        QTest::newRow("full-width square brackets are text, eye-drop form goes whole")
            << "하늘점안액0.1%［5mL］" << QStringList{"하늘점안액0.1%［5mL］", "하늘점안액［］", "하늘［］", "하늘"};
        // Removing the form word would leave an empty string, so the word itself stays as the
        // single candidate.
        QTest::newRow("form word alone") << "정" << QStringList{"정"};
        QTest::newRow("blank") << " \t\u3000 " << QStringList{};
        QTest::newRow("ideographic space and tabs collapse")
            << "  다온정\u30005mg\t(암로디핀베실산염) "
            << QStringList{"다온정 5mg", "다온정", "다온", "암로디핀베실산염", "다온정 5mg (암로디핀베실산염)"};
        // Full-width digits and µG are recognised as a strength, but the first candidate keeps
        // them as typed.
        QTest::newRow("micro sign, upper-case unit, full-width digits")
            << "이음정 ５０µG" << QStringList{"이음정 ５０µG", "이음정", "이음"};
        QTest::newRow("no boundary after the unit") << "Tylex 100gm" << QStringList{"Tylex 100gm", "Tylex m", "Tylexm", "Tylex"};
    }
    void candidates()
    {
        QFETCH(QString, name);
        QFETCH(QStringList, expected);
        QCOMPARE(build_search_candidates(name), expected);
    }

    void keyword_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("keyword");
        QTest::newRow("third candidate") << "다온정 5mg (암로디핀베실산염)" << "다온";
        QTest::newRow("spaces vanish") << "Rivo XR 10 mg tab" << "RivoXRtab";
        // The name is trimmed first, so the six characters are (abcd) with both brackets and
        // without the leading spaces.
        QTest::newRow("short rest: first six characters") << "  (abcd)정 " << "(abcd)";
        QTest::newRow("unpaired kinds pair") << "가나[다라)마바" << "가나마바";
        // The run goes from the first opening bracket to the first closing one, which removes
        // (나(다) and leaves 가라). The keyword then drops the stray bracket.
        QTest::newRow("runs do not nest, leftovers dropped") << "가(나(다)라)" << "가라";
    }
    void keyword()
    {
        QFETCH(QString, name);
        QFETCH(QString, keyword);
        QCOMPARE(extract_drug_keyword(name), keyword);
    }

    void bracketRuns()
    {
        // The same rule without the keyword's clean-up: the unmatched closing bracket stays in the
        // result.
        QCOMPARE(_strip_parenthetical_content(QStringLiteral("a(b(c)d)")), QStringLiteral("ad)"));
        // An empty pair is removed too, and a full-width opening bracket may be closed by an ASCII
        // square one.
        QCOMPARE(_strip_parenthetical_content(QStringLiteral("a()b（c]d")), QStringLiteral("abd"));
        QCOMPARE(_strip_parenthetical_content(QStringLiteral("a［b］c")), QStringLiteral("a［b］c"));
    }

    void hintBlock()
    {
        QCOMPARE(format_search_candidate_context({}), QString());
        // The blank name gets no line, and the block ends without a newline.
        const QString block = format_search_candidate_context(
            {QStringLiteral("다온정 5mg (암로디핀베실산염)"), QStringLiteral("   "), QStringLiteral("정")});
        QCOMPARE(block, QStringLiteral("- 다온정 5mg (암로디핀베실산염): 다온정 5mg | 다온정 | 다온 | 암로디핀베실산염 | "
                                       "다온정 5mg (암로디핀베실산염)\n- 정: 정"));
    }
};

QTEST_APPLESS_MAIN(TestMedicationLookup)
#include "test_medication_lookup.moc"
