// The per-model connection outcome store on a real SQLite file.
#include "core/relay/connection_status.h"
#include "temp_home.h"
#include "base/errors.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QtTest>

using namespace qo;
using namespace qo::relay;

namespace {
// Sixty-four lower-case hex digits, the form of a SHA-256 scope id, so the store takes it as a
// key.
const QString kScope = QString(64, u'a');
const QString kModel = "gemini-3.7-flash";
// The two ids differ in their first digit only, which is enough to show which write a stored
// request id came from.
const QString kId1 = "0f8fad5b-d9cb-469f-a165-70867728950e";
const QString kId2 = "1f8fad5b-d9cb-469f-a165-70867728950e";

// A missing row, a missing key and a JSON null all read as "<null>", so a test that needs the row
// itself to exist has to ask has_value() as well.
QString field(const std::optional<Json>& row, const char* key)
{
    // The contains() check has to come before the subscript, because a const object cannot insert
    // a key it lacks.
    if (!row || !row->contains(key) || (*row)[key].is_null())
        return "<null>";
    return QString::fromStdString((*row)[key].get<std::string>());
}
} // namespace

// Each test works on a store file below a temporary home, which status_path() resolves to. The
// tests write with record_result and look at the outcome only through read_result or the file
// itself.
class TestConnectionStatus : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;

private Q_SLOTS:
    // Qt Test runs this before each test function and each data row, so a row that expects no
    // store file is not disturbed by the one before it.
    void init() { m_home = std::make_unique<test::TempHome>(); }
    void cleanup() { m_home.reset(); }

    void scopeIdentifiesAccountAndDevice()
    {
        // The order matters for the hash: endpoint first, then the Authorization value, then the
        // device id.
        const QList<QPair<QByteArray, QByteArray>> headers = {{"Authorization", "Bearer token-1"},
                                                              {"X-Quillorbit-Device-ID", "dev-1"}};
        // SHA-256 of ["https://relay.example", "Bearer token-1", "dev-1"] as written with ", ".
        QCOMPARE(scope_id("https://relay.example", headers),
                 QString::fromLatin1(QCryptographicHash::hash(
                                         "[\"https://relay.example\", \"Bearer token-1\", \"dev-1\"]",
                                         QCryptographicHash::Sha256)
                                         .toHex()));
        // Only the token changes here, so another account on the same device must get a scope of
        // its own.
        auto other = headers;
        other[0].second = "Bearer token-2";
        QVERIFY(scope_id("https://relay.example", other) != scope_id("https://relay.example", headers));
        // Absent headers count as empty strings and keep their places in the three-element array.
        QCOMPARE(scope_id("x", {}), QString::fromLatin1(QCryptographicHash::hash("[\"x\", \"\", \"\"]",
                                                                                 QCryptographicHash::Sha256).toHex()));
        // Non-ASCII is escaped before hashing.
        QCOMPARE(scope_id("https://é.example", {}),
                 QString::fromLatin1(QCryptographicHash::hash("[\"https://\\u00e9.example\", \"\", \"\"]",
                                                              QCryptographicHash::Sha256).toHex()));
    }

    void successAfterFailure()
    {
        // Timestamps are passed in, so the order of outcomes does not depend on the clock. The
        // empty argument before them leaves the store at its default path.
        record_result(kScope, kModel, QString("provider_busy"), kId1, {}, "2026-12-13T10:00:00.000000+00:00");
        auto row = read_result(kScope, kModel);
        QCOMPARE(field(row, "error_code"), QString("provider_busy"));
        QCOMPARE(field(row, "request_id"), kId1);
        QCOMPARE(field(row, "last_success"), QString("<null>"));

        // No code means success: it clears error_code, takes over the request id and sets
        // last_success to the same time as checked_at.
        record_result(kScope, kModel, std::nullopt, kId2, {}, "2026-12-13T10:05:00.000000+00:00");
        row = read_result(kScope, kModel);
        QCOMPARE(field(row, "checked_at"), QString("2026-12-13T10:05:00.000000+00:00"));
        QCOMPARE(field(row, "error_code"), QString("<null>"));
        QCOMPARE(field(row, "request_id"), kId2);
        QCOMPARE(field(row, "last_success"), QString("2026-12-13T10:05:00.000000+00:00"));
        QCOMPARE(status_path(), m_home->userDataDir() + "/connection_status.sqlite3");
    }

    void olderOutcomeLeavesRowUnchanged()
    {
        // The 10:05 success is written first and the 10:01 failure second: the timestamps decide
        // which outcome stands, not the order of the calls.
        record_result(kScope, kModel, std::nullopt, kId2, {}, "2026-12-13T10:05:00.000000+00:00");
        record_result(kScope, kModel, QString("outcome_unknown"), kId1, {}, "2026-12-13T10:01:00.000000+00:00");
        const auto row = read_result(kScope, kModel);
        QCOMPARE(field(row, "checked_at"), QString("2026-12-13T10:05:00.000000+00:00"));
        QCOMPARE(field(row, "error_code"), QString("<null>"));
        QCOMPARE(field(row, "request_id"), kId2);
        QCOMPARE(field(row, "last_success"), QString("2026-12-13T10:05:00.000000+00:00"));
        // An older success never moves last_success back.
        record_result(kScope, kModel, std::nullopt, kId1, {}, "2026-12-13T09:00:00.000000+00:00");
        QCOMPARE(field(read_result(kScope, kModel), "last_success"), QString("2026-12-13T10:05:00.000000+00:00"));
    }

    void codesAndIdsAreFiltered_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("requestId");
        QTest::addColumn<QString>("storedCode");
        QTest::addColumn<QString>("storedId");
        QTest::newRow("plain") << "transport_timeout" << kId1 << "transport_timeout" << kId1;
        // A code of the wrong form becomes unknown_error and not null, since null would read as a
        // success. A malformed id is dropped to null.
        QTest::newRow("odd code") << "'; DROP TABLE outcomes; --" << "not-an-id" << "unknown_error" << "<null>";
        // Case counts for codes but not for ids: the code is replaced, while the id is accepted
        // and stored as it was given.
        QTest::newRow("upper-case code") << "Provider_Busy" << kId1.toUpper() << "unknown_error" << kId1.toUpper();
    }
    void codesAndIdsAreFiltered()
    {
        QFETCH(QString, code);
        QFETCH(QString, requestId);
        QFETCH(QString, storedCode);
        QFETCH(QString, storedId);
        // Without a timestamp the store sets its own, which must have the microseconds and +00:00
        // offset of the hand-written ones.
        record_result(kScope, kModel, code, requestId);
        const auto row = read_result(kScope, kModel);
        QCOMPARE(field(row, "error_code"), storedCode);
        QCOMPARE(field(row, "request_id"), storedId);
        QVERIFY(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}\\+00:00$")
                    .match(field(row, "checked_at"))
                    .hasMatch());
    }

    void invalidKeysRecordNothing_data()
    {
        QTest::addColumn<QString>("scope");
        QTest::addColumn<QString>("model");
        // Each row spoils one part of the key and leaves the other valid, so a failure points at a
        // single check.
        QTest::newRow("unknown model") << kScope << "gpt-unknown";
        QTest::newRow("upper-case scope") << QString(64, u'A') << kModel;
        QTest::newRow("short scope") << QString(63, u'a') << kModel;
    }
    void invalidKeysRecordNothing()
    {
        QFETCH(QString, scope);
        QFETCH(QString, model);
        record_result(scope, model, QString("provider_busy"));
        // Not even an empty store may appear, so the keys have to be checked before the file is
        // created.
        QVERIFY(!QFileInfo::exists(status_path()));
        QCOMPARE(read_result(scope, model), std::nullopt);
    }

    void legacyModelAccepted()
    {
        record_result(kScope, "gemini-3-flash-preview");
        QVERIFY(read_result(kScope, "gemini-3-flash-preview").has_value());
        QCOMPARE(read_result(kScope, kModel), std::nullopt); // no row for this model
    }

    void oldRowsPruned()
    {
        // The stamp only has to be far older than what the store keeps; the exact age limit is not
        // tested here.
        record_result(kScope, "gemini-3.8-flash", std::nullopt, {}, {}, "2001-01-01T00:00:00.000000+00:00");
        QVERIFY(!read_result(kScope, "gemini-3.8-flash").has_value()); // pruned in the same transaction
        record_result(kScope, kModel);
        QVERIFY(read_result(kScope, kModel).has_value());
    }

    void readerNeverCreatesAndSurvivesGarbage()
    {
        // SQLite normally creates a missing file on opening, so the reader has to avoid that and
        // report no row.
        QCOMPARE(read_result(kScope, kModel), std::nullopt);
        QVERIFY(!QFileInfo::exists(status_path()));
        // Plain text has no SQLite header: reading it gives no row, while writing fails with
        // OsError and does not replace the file's content silently.
        test::writeFile(status_path(), "this is not a database");
        QCOMPARE(read_result(kScope, kModel), std::nullopt);
        QVERIFY_THROWS_EXCEPTION(OsError, record_result(kScope, kModel));
    }

    void tornStoreStartsAfresh()
    {
        // A commit torn by a system crash: the table's page is garbage.
        record_result(kScope, kModel, QString("provider_busy"), kId1, {}, "2026-12-13T10:00:00.000000+00:00");
        QFile file(status_path());
        QVERIFY(file.open(QIODevice::ReadWrite));
        const QByteArray header = file.read(100);
        // The SQLite header holds the page size big-endian at offset 16: bytes 0x10 and 0x00 give
        // (16 << 8) | 0 = 4096.
        const int pageSize = (uchar(header.at(16)) << 8) | uchar(header.at(17));
        QVERIFY(file.size() >= 2 * pageSize);
        // Page 1, with the header and the schema, stays intact, so the file still looks like a
        // database and only the table's page is damaged.
        QVERIFY(file.seek(pageSize));
        QCOMPARE(file.write(QByteArray(pageSize, char(0xA5))), qint64(pageSize));
        file.close();

        // The write has to get past the damage without throwing, and the row read back must come
        // from this call.
        record_result(kScope, kModel, std::nullopt, kId2, {}, "2026-12-13T10:05:00.000000+00:00");
        const auto row = read_result(kScope, kModel);
        QCOMPARE(field(row, "request_id"), kId2);
        QCOMPARE(field(row, "error_code"), QString("<null>"));
        QCOMPARE(field(row, "last_success"), QString("2026-12-13T10:05:00.000000+00:00"));
    }

    void lockedStoreFailsTheWrite()
    {
        // This success is the row that must still be there after the blocked write.
        record_result(kScope, kModel);
        QSqlDatabase holder = QSqlDatabase::addDatabase("QSQLITE", "holder");
        holder.setDatabaseName(status_path());
        QVERIFY(holder.open());
        {
            // The query lives in its own block because it must be gone before the connection is
            // closed and removed.
            QSqlQuery q(holder);
            QVERIFY(q.exec("BEGIN EXCLUSIVE"));
            QElapsedTimer timer;
            timer.start();
            QVERIFY_THROWS_EXCEPTION(OsError, record_result(kScope, kModel, QString("provider_busy")));
            QVERIFY(timer.elapsed() >= 1500); // waited for the busy time-out first
            QVERIFY(q.exec("ROLLBACK"));
        }
        holder.close();
        // Qt wants no handle left on a connection when removeDatabase is called, so the local one
        // is emptied first.
        holder = QSqlDatabase();
        QSqlDatabase::removeDatabase("holder");
        QCOMPARE(field(read_result(kScope, kModel), "error_code"), QString("<null>"));
    }

    void pathOverride()
    {
        const QString other = m_home->path("elsewhere/status.sqlite3");
        record_result(kScope, kModel, QString("provider_busy"), {}, other);
        QVERIFY(QFileInfo::exists(other));
        // The reader needs the same override as the writer; the default path stays untouched.
        QCOMPARE(field(read_result(kScope, kModel, other), "error_code"), QString("provider_busy"));
        QVERIFY(!QFileInfo::exists(status_path()));
    }
};

QTEST_GUILESS_MAIN(TestConnectionStatus)
#include "test_connection_status.moc"
