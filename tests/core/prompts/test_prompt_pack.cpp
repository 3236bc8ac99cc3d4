/*
 * Checks the handling of prompt packs: canonical text and ids, validation, reading from YAML with
 * a cache, dropping old copied entries, and comparing and merging packs. The merge tests rest on
 * cutting a pack into units with a path, such as default/user/$sections/case:1. A unit changed on
 * one side is taken from that side; a unit changed differently on both is a conflict, listed by
 * its path, until a choice for that path settles it. legacyPack builds the packs for these tests,
 * with a User text that can be cut at its CASE headings. Expected texts, ids and messages are
 * compared exactly.
 */
#include "core/prompts/prompt_pack.h"
#include "prompt_fixtures.h"
#include "temp_home.h"
#include "utils/yaml.h"

#include <QRegularExpression>
#include <QSaveFile>
#include <QFileInfo>
#include <QtTest>

using qo::Json;
using namespace qo::prompts;
using qo::test::errorOf;
using qo::test::js;

namespace {

// Replaces the file as a whole: QSaveFile writes to a temporary file, and the new content takes
// the place of the old one on commit.
void saveFile(const QString& path, const QByteArray& bytes)
{
    // QSaveFile doesn't create missing directories, so the parent path has to exist before the
    // file is opened.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    // Without the commit nothing would appear under the path, and the old file would stay.
    QVERIFY(f.commit());
}

// base → personal/official with the legacy Auto's User text in CASE sections.
Json legacyPack(const QString& preamble, const QString& case1, const QString& case2, const QString& extra = {})
{
    // preamble, case1 and case2 must be empty or end in a newline, so that the heading after them
    // starts a line of its own.
    Json pack = Json::object();
    pack["default"]["system"] = "S";
    pack["default"]["user"] = QString(preamble + "### CASE 1: PFT\n" + case1 + "### CASE 2: MAST\n" + case2 + extra).toStdString();
    // A second entry without CASE headings, which the tests below delete to see how a missing
    // entry is treated.
    pack["document_discharge"]["system"] = "D";
    pack["document_discharge"]["user"] = "U";
    return pack;
}

} // namespace

class TestPromptPack : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The server computes the same ids from the same packs, so the canonical
    // text must match byte for byte. Expected values: the canonical text was
    // written by hand from the rules (keys sorted by code point, "," and ":"
    // without spaces, non-ASCII as UTF-8, floats in shortest repr form), its
    // digest computed with `printf '%s' '<text>' | sha256sum`, and both
    // cross-checked with Python's json.dumps(sort_keys=True,
    // ensure_ascii=False, separators=(",", ":")) + hashlib.sha256.
    void canonicalDigest_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("expectedText");
        QTest::addColumn<QString>("expectedDigest");
        // Keys are sorted at each level, inside the nested object too, while the list keeps its
        // order.
        QTest::newRow("key order") << QByteArray("{\"b\": 1, \"a\": {\"d\": [1, 2.5, true, null], \"c\": \"x\"}}")
                                   << QByteArray("{\"a\":{\"c\":\"x\",\"d\":[1,2.5,true,null]},\"b\":1}")
                                   << "8946123beed41683b1ba60959e9925ecde30fadfba0bc1c414cc591a5f376e69";
        QTest::newRow("korean and escapes")
            << QByteArray("{\"default\": {\"system\": \"시스템 🩺\", \"user\": \"줄\\n바꿈\\t\\\"따옴표\\\" \\\\ 끝\"}}")
            << QByteArray("{\"default\":{\"system\":\"시스템 🩺\",\"user\":\"줄\\n바꿈\\t\\\"따옴표\\\" \\\\ 끝\"}}")
            << "e419e76e5da52091d955161c188e4e2f7e83b76c772eb79c86bfd801777f5d68";
        // The form of a number is part of the digest: 1.0 keeps its fraction, 0.00001 becomes
        // 1e-05, 1e16 gains a plus sign and -0.0 keeps its minus. The value of u is the largest
        // unsigned 64-bit integer, which must not turn into a float.
        QTest::newRow("number forms")
            << QByteArray("{\"f\": 1.0, \"e\": 0.00001, \"big\": 1e16, \"neg\": -0.0, \"i\": -42, "
                          "\"u\": 18446744073709551615, \"x\": 0.1}")
            << QByteArray("{\"big\":1e+16,\"e\":1e-05,\"f\":1.0,\"i\":-42,\"neg\":-0.0,\"u\":18446744073709551615,\"x\":0.1}")
            << "76572b447da24f50940bba2ec0be071595d276b7117ede86b5e29964ee4b0f20";
        QTest::newRow("control characters")
            << QByteArray("{\"c\": \"\\u0001\\u001f\\u007f\\u2028\", \"s\": \"a, b: c\"}")
            << QByteArray("{\"c\":\"\\u0001\\u001f\x7f\xe2\x80\xa8\",\"s\":\"a, b: c\"}")
            << "ad4b8bc355726d041e87db5f44081292fff626b89529a5e84d282c2d8a14c73f";
        // The sorted order follows the code points: A is U+0041, z U+007A, é U+00E9, 가 U+AC00 and
        // the emoji U+1F600.
        QTest::newRow("non-ascii keys") << QByteArray("{\"가\": 3, \"é\": 1, \"z\": 2, \"A\": 4, \"😀\": 5}")
                                        << QByteArray("{\"A\":4,\"z\":2,\"é\":1,\"가\":3,\"😀\":5}")
                                        << "550b88fe56e0c59caea8d3b7fb73caf82f48d24a2dc02faee270ce50e527cb6d";
    }
    void canonicalDigest()
    {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, expectedText);
        QFETCH(QString, expectedDigest);
        const Json value = qo::json::parse(input);
        // Compared before the digest, since a difference in the text shows what went wrong and a
        // difference in the hash doesn't.
        QCOMPARE(canonical(value), expectedText);
        QCOMPARE(digest(value), expectedDigest);
        // An official id is the digest of the canonical text behind "P-", so it depends on nothing
        // but the content.
        QCOMPARE(official_revision_id(value), "P-" + expectedDigest);
    }

    void revisionIds()
    {
        // Two official packs differing only in key order share one id.
        const Json a = js("{\"default\": {\"system\": \"s\", \"user\": \"u\"}, \"document_opinion\": {\"user\": \"x\", \"system\": \"y\"}}");
        const Json b = js("{\"document_opinion\": {\"system\": \"y\", \"user\": \"x\"}, \"default\": {\"user\": \"u\", \"system\": \"s\"}}");
        QCOMPARE(official_revision_id(a), official_revision_id(b));
        QVERIFY(official_revision_id(a) != official_revision_id(js("{\"default\": {\"system\": \"s\", \"user\": \"u2\"}}")));

        // After "U-" come 32 hex digits without dashes (12 + 1 + 3 + 1 + 15). The fixed 4 and the
        // digit from 8, 9, a or b are the version and variant marks of a random UUID.
        const QRegularExpression personal(QStringLiteral("^U-[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}$"));
        const QString one = personal_revision_id();
        const QString two = personal_revision_id();
        QVERIFY2(personal.match(one).hasMatch(), qPrintable(one));
        // Personal ids aren't derived from content: two calls in a row must differ.
        QVERIFY(one != two);
    }

    void validation_data()
    {
        QTest::addColumn<Json>("pack");
        QTest::addColumn<QString>("error");
        const QString emptyOrLarge = QStringLiteral("프롬프트 구성이 비어 있거나 너무 큽니다.");
        const QString needsPrompt = QStringLiteral("System/User 프롬프트가 필요합니다.");
        // The list holds a complete entry, but the top level has to be a mapping.
        QTest::newRow("list") << js("[{\"system\": \"s\", \"user\": \"u\"}]") << emptyOrLarge;
        QTest::newRow("empty") << Json::object() << emptyOrLarge;
        // Routing text alone isn't a prompt; some entry must have both system and user as text.
        QTest::newRow("only routing text") << js("{\"specimen_routing\": \"rules\"}") << needsPrompt;
        QTest::newRow("user not text") << js("{\"default\": {\"system\": \"s\", \"user\": 3}}") << needsPrompt;
        // A pack needs no default entry as long as another one has its two prompts.
        QTest::newRow("one document purpose")
            << js("{\"document_custom_0123456789abcdef\": {\"system\": \"s\", \"user\": \"u\"}, \"specimen_routing\": \"r\"}")
            << QString();
        Json nan = js("{\"default\": {\"system\": \"s\", \"user\": \"u\"}}");
        // Set in code because JSON text has no way to write NaN.
        nan["default"]["temperature"] = std::numeric_limits<double>::quiet_NaN();
        QTest::newRow("NaN") << nan << QStringLiteral("프롬프트 구성에 저장할 수 없는 값(NaN 또는 무한대)이 있습니다.");

        // The limit is on UTF-8 bytes of the canonical text: 3 bytes per Hangul syllable.
        Json skeleton = js("{\"default\": {\"system\": \"\", \"user\": \"\"}}");
        // Bytes left for content once the braces, keys and quotes of the empty pack are counted.
        const qsizetype room = MAX_PACK_CANONICAL_BYTES - canonical(skeleton).size();
        Json atLimit = skeleton;
        // U+AC00 takes 3 bytes in UTF-8, and single-byte letters fill the rest. With 100 bytes of
        // room this gives 33 syllables (99 bytes) and one a, so the limit is met exactly.
        atLimit["default"]["user"] = QString(room / 3, QChar(0xAC00)).toStdString() + std::string(room % 3, 'a');
        QTest::newRow("exactly at the limit") << atLimit << QString();
        Json over = atLimit;
        // One ASCII letter adds one byte, which is the smallest step over the limit.
        over["default"]["system"] = "x";
        QTest::newRow("one byte over") << over << emptyOrLarge;
    }
    void validation()
    {
        QFETCH(Json, pack);
        QFETCH(QString, error);
        // An empty error text marks a pack that must be accepted and returned with equal content.
        if (error.isEmpty()) {
            const Json copy = validate_pack(pack);
            QVERIFY(copy == pack);
        } else {
            QCOMPARE(errorOf([&] { validate_pack(pack); }), error);
        }
    }

    void readYamlCachesPerFileVersion()
    {
        qo::test::TempHome home;
        // The name matters further down: the message for a broken file starts with it.
        const QString path = home.path("prompts.yaml");
        saveFile(path, "default:\n  system: 시스템\n  user: 첫 판\n");
        Json first = read_yaml(path);
        QCOMPARE(qo::test::str(first["default"]["user"]), QStringLiteral("첫 판"));

        // Every caller gets its own copy.
        first["default"]["user"] = "changed by one caller";
        QCOMPARE(qo::test::str(read_yaml(path)["default"]["user"]), QStringLiteral("첫 판"));

        // A new version of the file (same size) is read again.
        saveFile(path, "default:\n  system: 시스템\n  user: 둘 판\n");
        // The changed syllables take 3 bytes each, so the size stays the same and a cache that
        // looked at the size alone would still return the old text.
        QCOMPARE(qo::test::str(read_yaml(path)["default"]["user"]), QStringLiteral("둘 판"));

        // Failures are reported and not cached.
        // A broken pack is named with its line and what to do, not the parser's English.
        saveFile(path, "default: [unclosed\n");
        // The broken file is read twice, first for the error type and then for the text, so the
        // second read must fail like the first.
        QVERIFY_THROWS_EXCEPTION(qo::yaml::YamlError, read_yaml(path));
        QCOMPARE(errorOf([&] { read_yaml(path); }),
                 QStringLiteral("prompts.yaml 파일의 1번째 줄을 읽을 수 없습니다: 괄호 [ ] 또는 { }의 짝이 맞지 않습니다. "
                                "메모장 등으로 그 줄을 고쳐 저장한 뒤 다시 시도하세요. 파일: ")
                     + QFileInfo(path).absoluteFilePath());
        saveFile(path, "specimen_routing: only\n");
        // The YAML is well formed here; read_yaml also validates the pack and passes on that
        // error.
        QCOMPARE(errorOf([&] { read_yaml(path); }), QStringLiteral("System/User 프롬프트가 필요합니다."));
        saveFile(path, "default:\n  system: s\n  user: 셋 판\n");
        // The path works again as soon as its content is good, so the failures before it left
        // nothing behind.
        QCOMPARE(qo::test::str(read_yaml(path)["default"]["user"]), QStringLiteral("셋 판"));

        QVERIFY_THROWS_EXCEPTION(qo::OsError, read_yaml(home.path("absent.yaml")));
    }

    void legacyAutoCopies_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<Json>("entry");
        QTest::addColumn<bool>("retired");
        // The key of such a copy ends in the source case in lower case: 6B belongs to the key
        // ending in 6b.
        const Json six = js("{\"purpose\": {\"version\": 1, \"kind\": \"extraction\", \"source_case\": \"6B\"}}");
        QTest::newRow("6B under 6b") << "document_custom_auto_case_6b" << six << true;
        // The suffix must match the lower-case form exactly; 6B in the key, or just 6 in the next
        // row, is some other entry and stays.
        QTest::newRow("6B under 6B") << "document_custom_auto_case_6B" << six << false;
        QTest::newRow("other case key") << "document_custom_auto_case_6" << six << false;
        QTest::newRow("12") << "document_custom_auto_case_12"
                            << js("{\"purpose\": {\"version\": 1, \"kind\": \"extraction\", \"source_case\": \"12\"}}") << true;
        // The key would fit, but the source case itself must have its letter in upper case.
        QTest::newRow("lowercase letter") << "document_custom_auto_case_6b"
                                          << js("{\"purpose\": {\"version\": 1, \"kind\": \"extraction\", \"source_case\": \"6b\"}}")
                                          << false;
        // A matching key isn't enough: this row changes the kind and the next one the version, and
        // either keeps the entry.
        QTest::newRow("other kind") << "document_custom_auto_case_6b"
                                    << js("{\"purpose\": {\"version\": 1, \"kind\": \"document\", \"source_case\": \"6B\"}}")
                                    << false;
        QTest::newRow("version 2") << "document_custom_auto_case_6b"
                                   << js("{\"purpose\": {\"version\": 2, \"kind\": \"extraction\", \"source_case\": \"6B\"}}")
                                   << false;
    }
    void legacyAutoCopies()
    {
        QFETCH(QString, key);
        QFETCH(Json, entry);
        QFETCH(bool, retired);
        QCOMPARE(is_legacy_auto_copy(key, entry), retired);
        Json pack = js("{\"default\": {\"system\": \"s\", \"user\": \"u\"}}");
        // Puts the entry beside a normal default, so the removal is tested on a pack and not just
        // on the key.
        pack[key.toStdString()] = entry;
        const Json cleaned = without_legacy_auto_copies(pack);
        QCOMPARE(cleaned.contains(key.toStdString()), !retired);
        QVERIFY(pack.contains(key.toStdString())); // the input is left alone
    }

    void comparison_data()
    {
        QTest::addColumn<Json>("left");
        QTest::addColumn<Json>("right");
        QTest::addColumn<bool>("equal");
        // Line ends become LF and newlines at the end are dropped: "a\r\nb\r\n" turns into
        // "a\nb\n" and then "a\nb".
        QTest::newRow("CRLF vs LF") << Json("a\r\nb\r\n") << Json("a\nb") << true;
        QTest::newRow("lone CR") << Json("a\rb") << Json("a\nb") << true;
        QTest::newRow("added trailing newlines") << Json("a") << Json("a\n\n\n") << true;
        // Newlines are the only thing ignored at the end; a space there is a real difference, as
        // is a newline at the start in the next row.
        QTest::newRow("trailing spaces count") << Json("a ") << Json("a") << false;
        QTest::newRow("leading newline counts") << Json("\na") << Json("a") << false;
        // Values in a mapping get the same treatment as plain text, so "x\r\n" equals "x" whatever
        // the key order.
        QTest::newRow("mapping order ignored") << js("{\"a\": \"x\\r\\n\", \"b\": 1}") << js("{\"b\": 1, \"a\": \"x\"}") << true;
        // A key holding null is not the same as a key that is absent.
        QTest::newRow("mapping keys differ") << js("{\"a\": 1}") << js("{\"a\": 1, \"b\": null}") << false;
        // Text inside a list is not normalised, so here the trailing newline counts.
        QTest::newRow("lists compared plainly") << js("[\"a\\n\"]") << js("[\"a\"]") << false;
        QTest::newRow("1 and 1.0") << Json(1) << Json(1.0) << true;
    }
    void comparison()
    {
        QFETCH(Json, left);
        QFETCH(Json, right);
        QFETCH(bool, equal);
        QCOMPARE(comparison_equal(left, right), equal);
        // The result must not depend on which side comes first.
        QCOMPARE(comparison_equal(right, left), equal);
    }

    void unitsAndDifferences()
    {
        const Json pack = legacyPack("공통\n", "one\n", "two\n");
        // Cuts the pack into a flat mapping from path to piece. Entries without CASE headings keep
        // one piece per field, such as document_discharge/system.
        const Json u = units(pack);
        // A section keeps its own heading line, which is why joining the pieces can restore the
        // exact text.
        QCOMPARE(qo::test::str(u["default/user/$sections/case:1"]), QStringLiteral("### CASE 1: PFT\none\n"));
        QCOMPARE(qo::test::str(u["default/user/$sections/preamble"]), QStringLiteral("공통\n"));
        // The order is a unit of its own, so adding, removing or moving a section shows up there
        // as well as in the section.
        QVERIFY(u["default/user/$order"] == js("[\"preamble\", \"case:1\", \"case:2\"]"));
        QVERIFY(u.contains("document_discharge/system"));
        // Joining the sections gives the text back byte for byte.
        QVERIFY(joined(structured(pack)) == pack);

        // A repeated CASE key keeps the User text whole.
        const Json repeated = legacyPack("", "a\n", "b\n", "### CASE 1: again\nc\n");
        // Two sections would claim the path case:1, so the text isn't cut and stays under
        // default/user.
        QVERIFY(units(repeated).contains("default/user"));

        Json after = pack;
        // Keeps the preamble, edits CASE 1 and drops CASE 2. The preamble is unchanged and so has
        // no place in the list of differences.
        after["default"]["user"] = "공통\n### CASE 1: PFT\nONE\n";
        after.erase("document_discharge");
        after["document_opinion"] = js("{\"system\": \"o\", \"user\": \"p\"}");
        const Json diff = differences(pack, after);
        QStringList ids;
        for (const Json& d : diff)
            ids << qo::test::str(d["id"]);
        // The differences come sorted by path. The checks below use positions in this list: 1 is
        // the edited section, 2 the removed one and 5 the first added field.
        QCOMPARE(ids, QStringList({"default/user/$order", "default/user/$sections/case:1", "default/user/$sections/case:2",
                                   "document_discharge/system", "document_discharge/user", "document_opinion/system",
                                   "document_opinion/user"}));
        // A missing side is given as null together with the flag, so a removed unit can be told
        // from one set to empty text.
        QVERIFY(diff[2]["removed"] == true && diff[2]["after"].is_null());
        QVERIFY(diff[5]["added"] == true && diff[5]["before"].is_null());
        QVERIFY(diff[1]["removed"] == false && diff[1]["added"] == false);
        QVERIFY(differences(pack, pack).empty());
    }

    void mergeWithoutConflicts()
    {
        const Json base = legacyPack("P\n", "one\n", "two\n");

        // A personal edit that only changes line ends or adds trailing newlines merges as unchanged.
        Json personal = base;
        personal["default"]["user"] = "P\r\n### CASE 1: PFT\r\none\r\n### CASE 2: MAST\r\ntwo\r\n\n\n";
        Json official = legacyPack("P\n", "ONE\n", "two\n");
        MergeResult r = merge_packs(base, personal, official);
        QVERIFY(r.conflicts.isEmpty());
        // The personal text counts as unchanged, so the official version wins, including its line
        // ends.
        QVERIFY(r.pack == official);

        // The official pack adds an entry and the personal pack deleted another: both kept.
        personal = base;
        personal.erase("document_discharge");
        official = base;
        official["document_opinion"] = js("{\"system\": \"o\", \"user\": \"p\"}");
        r = merge_packs(base, personal, official);
        QVERIFY(r.conflicts.isEmpty());
        // The official pack still has this entry as it was in the base, so the personal deletion
        // stands.
        QVERIFY(!r.pack.contains("document_discharge"));
        QVERIFY(r.pack.contains("document_opinion"));
        // Keys: official's order, then personal-only, then base-only.
        QStringList order;
        for (auto it = r.pack.begin(); it != r.pack.end(); ++it)
            order << QString::fromStdString(it.key());
        QCOMPARE(order, QStringList({"default", "document_opinion"}));

        // Different sections changed on each side merge section by section.
        personal = legacyPack("P\n", "mine\n", "two\n");
        official = legacyPack("P\n", "one\n", "theirs\n");
        r = merge_packs(base, personal, official);
        QVERIFY(r.conflicts.isEmpty());
        // Each side changed a section that the other left alone, and both edits end up in one User
        // text.
        QVERIFY(r.pack == legacyPack("P\n", "mine\n", "theirs\n"));
    }

    void mergeConflicts()
    {
        const Json base = legacyPack("P\n", "one\n", "two\n");
        const Json personal = legacyPack("P\n", "one\n", "mine\n");
        const Json official = legacyPack("P\n", "ONE\n", "theirs\n");

        // The same CASE section changed differently: one conflict, the personal text stays.
        MergeResult r = merge_packs(base, personal, official);
        // CASE 1 was changed by the official side alone and merges; CASE 2 became "mine" on one
        // side and "theirs" on the other.
        QCOMPARE(r.conflicts, QStringList({"default/user/$sections/case:2"}));
        // An open conflict still yields a usable pack, so callers have to look at the conflicts
        // and not at the pack to see whether the merge is complete.
        QVERIFY(r.pack == legacyPack("P\n", "ONE\n", "mine\n"));

        // With the choice "official" that section is taken; the others still merge.
        r = merge_packs(base, personal, official, js("{\"default/user/$sections/case:2\": \"official\"}"));
        QVERIFY(r.conflicts.isEmpty());
        QVERIFY(r.pack == legacyPack("P\n", "ONE\n", "theirs\n"));
        // Gives the same pack as the merge without a choice, but the decision has been made and
        // the conflict is gone.
        r = merge_packs(base, personal, official, js("{\"default/user/$sections/case:2\": \"mine\"}"));
        QVERIFY(r.conflicts.isEmpty());
        QVERIFY(r.pack == legacyPack("P\n", "ONE\n", "mine\n"));

        // A User text with a repeated CASE key is merged as one string.
        const QString again = "### CASE 1: again\nx\n";
        r = merge_packs(legacyPack("", "a\n", "b\n", again), legacyPack("", "A\n", "b\n", again),
                        legacyPack("", "a\n", "B\n", again));
        // The edits are in different sections and would merge if the text were cut. With CASE 1
        // repeated there is one unit, changed on both sides.
        QCOMPARE(r.conflicts, QStringList({"default/user"}));

        // Both sides changed a modular Auto: a single conflict `default`, whatever differs.
        Json mb = base, mp = base, mo = base;
        mb["default"]["auto_modules"] = js("{\"selected\": [\"a\"], \"overrides\": {}}");
        mp["default"]["auto_modules"] = js("{\"selected\": [\"a\", \"b\"], \"overrides\": {}}");
        // Changed on the personal side alone, as user is on the official side below. Outside a
        // modular Auto these two edits would merge field by field.
        mp["default"]["system"] = "mine";
        mo["default"]["auto_modules"] = js("{\"selected\": [\"a\"], \"overrides\": {\"r\": \"x\"}}");
        mo["default"]["user"] = "theirs";
        r = merge_packs(mb, mp, mo);
        QCOMPARE(r.conflicts, QStringList({"default"}));
        // The whole personal entry stays, with none of the official edits mixed in.
        QVERIFY(r.pack["default"] == mp["default"]);
        r = merge_packs(mb, mp, mo, js("{\"default\": \"official\"}"));
        QVERIFY(r.conflicts.isEmpty());
        // The choice also works on the entry as a whole, so the personal system text is replaced
        // too.
        QVERIFY(r.pack["default"] == mo["default"]);
    }

    void mergeBrokenStructure()
    {
        // Personal removed CASE 2, official added CASE 3, and the official
        // section order was chosen: the order names a section that no longer
        // exists, so nothing is merged.
        const Json base = legacyPack("P\n", "one\n", "two\n");
        Json personal = base;
        // Dropping the section changes two units, the section itself and the order.
        personal["default"]["user"] = "P\n### CASE 1: PFT\none\n";
        const Json official = legacyPack("P\n", "one\n", "two\n", "### CASE 3: X\nthree\n");
        // The chosen order is preamble, case:1, case:2, case:3, but case:2 was deleted by the
        // personal side and left alone by the official one, so it is gone from the sections.
        const MergeResult r = merge_packs(base, personal, official, js("{\"default/user/$order\": \"official\"}"));
        // This marker stands in the conflict list where a unit path would otherwise be, so code
        // that reads the list must handle both kinds.
        QCOMPARE(r.conflicts, QStringList({QString::fromUtf8(STRUCTURE_CONFLICT)}));
        // The personal pack comes back untouched, without CASE 3 or other partly merged text.
        QVERIFY(r.pack == personal);

        // The official pack removed CASE 2, which the personal pack edited.
        const Json edited = legacyPack("P\n", "one\n", "mine\n");
        Json removed = base;
        removed["default"]["user"] = "P\n### CASE 1: PFT\none\n";
        MergeResult m = merge_packs(base, edited, removed);
        // An edit on one side against a deletion on the other is a conflict like two different
        // edits. The order isn't listed, since the official side alone changed it.
        QCOMPARE(m.conflicts, QStringList({"default/user/$sections/case:2"}));
        m = merge_packs(base, edited, removed, js("{\"default/user/$sections/case:2\": \"official\"}"));
        QVERIFY(m.conflicts.isEmpty());
        // Taking the official side means taking its deletion, which agrees with the official
        // order, so the structure holds.
        QVERIFY(m.pack == removed);
        // Keeping the personal section while the order no longer names it
        // would drop it without a word: the whole prompt needs a review.
        m = merge_packs(base, edited, removed, js("{\"default/user/$sections/case:2\": \"mine\"}"));
        QCOMPARE(m.conflicts, QStringList({QString::fromUtf8(STRUCTURE_CONFLICT)}));
        QVERIFY(m.pack == edited);
    }
};

// No GUI application is needed for these tests.
QTEST_GUILESS_MAIN(TestPromptPack)
#include "test_prompt_pack.moc"
