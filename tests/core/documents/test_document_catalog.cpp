// The document catalogue and the saved order: merging, loading every shape of
// file, the exact bytes written, moves and the one-shot choice.

#include "core/documents/document_catalog.h"
#include "core/prompts/prompt_pack.h"
#include "temp_home.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>


using namespace qo;
using documents::DocumentOptions;

namespace {

// Two user purposes, handed to the catalogue through a callback so that no prompt store is needed.
// The labels are Korean; the order files hold just the keys.
DocumentOptions purposes()
{
    return {{QStringLiteral("외래 요약"), QStringLiteral("document_custom_a1")},
            {QStringLiteral("검사 설명"), QStringLiteral("document_custom_b2")}};
}

// Reduces options to their keys, so that comparisons are about order and membership and not about
// labels.
QStringList keys(const DocumentOptions& options)
{
    QStringList out;
    for (const auto& option : options)
        out << option.key;
    return out;
}

// Thirteen keys: the eleven built-ins followed by the two purposes.
QStringList defaultKeys() { return keys(documents::document_options([] { return purposes(); })); }

// The default order with `first` moved to the front, in that order.
QStringList withFirst(const QStringList& first)
{
    QStringList out = first;
    // Appends the keys not yet listed in their default order. Entries of `first` are not checked
    // against the catalogue, so a row must pass keys that exist.
    for (const QString& key : defaultKeys()) {
        if (!out.contains(key))
            out << key;
    }
    return out;
}

} // namespace

// The slots share no state: each one that needs files makes its own TempHome. User purposes come
// in through a callback, which lets a test supply a working list, an exception or nothing.
// Expected orders are mostly built with defaultKeys and withFirst, so they follow the catalogue
// when it changes; the literal 11 and 13 do not.
class TestDocumentCatalog : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void catalogue()
    {
        const DocumentOptions& builtIns = documents::DOCUMENT_OPTIONS();
        QCOMPARE(builtIns.size(), 11);
        QCOMPARE(builtIns.first().key, QStringLiteral("document_referral_upper"));
        // Compares label and key together, so a changed label is noticed as well.
        QCOMPARE(builtIns.last(), (documents::DocumentOption{QStringLiteral("항생제 용량표"),
                                                              QStringLiteral("renal_dose_reference")}));
        QCOMPARE(documents::category_badge_for(QStringLiteral("document_discharge")), QStringLiteral("차트"));
        QCOMPARE(documents::category_badge_for(QStringLiteral("document_antibiotic")), QStringLiteral("진료도움"));
        // A key that is not among the built-ins gets the general badge.
        QCOMPARE(documents::category_badge_for(QStringLiteral("document_custom_a1")), QStringLiteral("문서"));
    }

    void userPurposesFollowBuiltIns()
    {
        const QStringList all = defaultKeys();
        QCOMPARE(all.size(), 13);
        QCOMPARE(all.mid(11), (QStringList{"document_custom_a1", "document_custom_b2"}));
        // A prompt store that is not bound yet or cannot be read gives the built-ins only.
        const auto unbound = [] () -> DocumentOptions { throw prompts::PromptIdentityUnavailable(QStringLiteral("x")); };
        // The exception must not leave document_options; otherwise a prompt store that is not
        // ready would take the built-in documents away too.
        QCOMPARE(documents::document_options(unbound).size(), 11);
        const auto broken = [] () -> DocumentOptions { throw std::runtime_error("disk"); };
        QCOMPARE(documents::document_options(broken), documents::DOCUMENT_OPTIONS());
    }

    void load_data()
    {
        QTest::addColumn<QByteArray>("content"); // empty: no file
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("no file") << QByteArray() << defaultKeys();
        // The older format is a plain list, and its single document_referral now stands for two
        // documents. It expands in place, so two saved entries become three leading keys.
        QTest::newRow("legacy bare list") << QByteArray(R"(["document_referral", "document_discharge"])")
                                          << withFirst({"document_referral_upper", "document_referral_lower",
                                                        "document_discharge"});
        // The 5, the second document_discharge and the unknown "gone" are skipped. That leaves one
        // saved key in front, and the other twelve follow in default order.
        QTest::newRow("numbers, repeats, unknown")
            << QByteArray(R"({"version": 2, "order": ["document_discharge", 5, "document_discharge", "gone"]})")
            << withFirst({"document_discharge"});
        QTest::newRow("object without order") << QByteArray(R"({"version": 2})") << defaultKeys();
        QTest::newRow("order is a string") << QByteArray(R"({"order": "document_discharge"})") << defaultKeys();
        QTest::newRow("not json") << QByteArray("{\"order\": [") << defaultKeys();
        QTest::newRow("a number") << QByteArray("7") << defaultKeys();
        // User purposes may be placed among the built-ins. A key whose purpose no longer exists is
        // dropped without disturbing the order of its neighbours.
        QTest::newRow("purpose first, deleted purpose dropped")
            << QByteArray(R"({"version": 2, "order": ["document_custom_b2", "document_custom_gone", "renal_dose_reference"]})")
            << withFirst({"document_custom_b2", "renal_dose_reference"});
    }

    void load()
    {
        QFETCH(QByteArray, content);
        QFETCH(QStringList, expected);
        test::TempHome home;
        const QString file = home.path(QStringLiteral("order/document_order.json"));
        if (!content.isEmpty())
            test::writeFile(file, content);
        QCOMPARE(keys(documents::load_document_options(file, [] { return purposes(); })), expected);
        // Loading must not repair or rewrite the file, even when its content could not be used.
        if (!content.isEmpty())
            QCOMPARE(test::readFile(file), content); // a bad file is left exactly as it was
        // Having no path at all gives the same result as having no file.
        QCOMPARE(keys(documents::load_document_options(std::nullopt, [] { return purposes(); })), defaultKeys());
    }

    void unreadableFileGivesDefaultOrder()
    {
        test::TempHome home;
        // The path exists but cannot be read as a file, which is a different case from a missing
        // one; loading must still return the full list.
        const QString folder = home.path(QStringLiteral("order/document_order.json"));
        QVERIFY(QDir().mkpath(folder)); // a folder where the file should be
        QCOMPARE(keys(documents::load_document_options(folder, [] { return purposes(); })), defaultKeys());
    }

    void savesExactBytes()
    {
        test::TempHome home;
        // Neither "new" nor "folder" exists yet, so the save has to create both.
        const QString file = home.path(QStringLiteral("new/folder/document_order.json"));
        DocumentOptions options = {{QStringLiteral("퇴원요약지"), QStringLiteral("document_discharge")},
                                   {QStringLiteral("외래 요약"), QStringLiteral("document_custom_a1")}};
        documents::save_document_order(file, options);
        // Only the keys are written, in the order given, and nothing from the catalogue is added.
        // The version number comes first and the file ends with a newline.
        QCOMPARE(test::readFile(file), QByteArray("{\n  \"version\": 2,\n  \"order\": [\n    \"document_discharge\",\n"
                                                  "    \"document_custom_a1\"\n  ]\n}\n"));
        // An empty list is written as [] on the same line, and it replaces the earlier content
        // completely.
        documents::save_document_order(file, {});
        QCOMPARE(test::readFile(file), QByteArray("{\n  \"version\": 2,\n  \"order\": []\n}\n"));
        // The list includes hidden files, so a leftover temporary file would fail the comparison.
        const QStringList left = QDir(QFileInfo(file).absolutePath()).entryList(QDir::Files | QDir::Hidden);
        QCOMPARE(left, QStringList{QStringLiteral("document_order.json")});

        // Saved while the purposes could not be read: they come back at the end.
        documents::save_document_order(file, documents::document_options({}));
        // The save above got an empty callback and so stored just the eleven built-ins. Loading
        // appends catalogue keys missing from the file, which puts the purposes at positions 11
        // and 12.
        QCOMPARE(keys(documents::load_document_options(file, [] { return purposes(); })).mid(11),
                 (QStringList{"document_custom_a1", "document_custom_b2"}));
    }

    void failedSaveKeepsPreviousFile()
    {
        test::TempHome home;
        // Written through a link nothing is replaced; the file behind it stays as it was.
        const QString real = home.path(QStringLiteral("real.json"));
        test::writeFile(real, QByteArray("[\"document_discharge\"]"));
        const QString file = home.path(QStringLiteral("document_order.json"));
        // The first argument is the existing file and the second the link, so `file` now points to
        // `real`.
        QVERIFY(QFile::link(real, file));
        QVERIFY_THROWS_EXCEPTION(std::exception, documents::save_document_order(file, documents::DOCUMENT_OPTIONS()));
        // The save has to fail before it writes anything, because bytes sent through the link
        // would end up in this file.
        QCOMPARE(test::readFile(real), QByteArray("[\"document_discharge\"]"));
        // A file where the folder should be.
        QVERIFY_THROWS_EXCEPTION(std::exception,
                                 documents::save_document_order(real + QStringLiteral("/document_order.json"), {}));
    }

    void move_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("target");
        // The index at which the item ends up. A refused move returns the starting index
        // unchanged.
        QTest::addColumn<int>("returned");
        QTest::addColumn<QString>("lastKey");
        QTest::newRow("first to last") << 0 << 10 << 10 << "document_referral_upper";
        // Valid positions are 0 to 10. A target of 11 is refused and not clamped to the end, so
        // the result is 0 and the last key stays.
        QTest::newRow("target past the end") << 0 << 11 << 0 << "renal_dose_reference";
        QTest::newRow("index past the end") << 11 << 0 << 11 << "renal_dose_reference";
        QTest::newRow("negative") << -1 << 3 << -1 << "renal_dose_reference";
        // The two last entries swap: renal_dose_reference goes up to 9, and document_antibiotic,
        // which was there, becomes the last.
        QTest::newRow("last up one") << 10 << 9 << 9 << "document_antibiotic";
    }

    void move()
    {
        QFETCH(int, index);
        QFETCH(int, target);
        QFETCH(int, returned);
        QFETCH(QString, lastKey);
        // A copy, because the move changes the list in place and DOCUMENT_OPTIONS() is the
        // reference for the other tests.
        DocumentOptions options = documents::DOCUMENT_OPTIONS();
        QCOMPARE(documents::move_document_option(options, index, target), returned);
        QCOMPARE(options.size(), 11);
        QCOMPARE(options.last().key, lastKey);
        DocumentOptions empty;
        // In an empty list even index 0 is out of range, so the call must return it without
        // touching an element.
        QCOMPARE(documents::move_document_option(empty, 0, 0), 0);
    }

    void selectionGoesToResultFile()
    {
        test::TempHome home;
        const QString result = home.path(QStringLiteral("result.txt"));
        documents::save_selection(QStringLiteral("document_custom_a1"), result);
        // The result file holds the bare key and a newline, with no JSON around it.
        QCOMPARE(test::readFile(result), QByteArray("document_custom_a1\n"));
        // Unlike saving the order, saving a selection does not create missing folders; it throws.
        QVERIFY_THROWS_EXCEPTION(std::exception,
                                 documents::save_selection(QStringLiteral("x"), home.path("missing/dir/result.txt")));
    }
};

// Runs the slots under a core application without a display. The .moc include that follows
// provides the meta-object code for the class above.
QTEST_GUILESS_MAIN(TestDocumentCatalog)
#include "test_document_catalog.moc"
