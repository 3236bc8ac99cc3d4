// Tokens, device id, endpoint rule and the credential lease against the
// in-memory credential store.
#include "core/account/endpoint_rule.h"
#include "core/account/member_lease.h"
#include "core/account/update_credentials.h"
#include "platform/fake/fake_credential_store.h"
#include "temp_home.h"
#include "base/build_config.h"
#include "utils/json.h"

#include <QDirIterator>
#include <QLockFile>
#include <QRegularExpression>
#include <QtConcurrent>
#include <QtTest>

#include <cstdio>

using namespace qo;
using qo::platform::fake::FakeCredentialStore;

namespace {

// Every file below the folder whose bytes contain the needle.
QStringList filesContaining(const QString& root, const QByteArray& needle)
{
    QStringList hits;
    // Hidden and System widen the search to dot files and special entries, which QDirIterator
    // leaves out by default; a token written to a dot folder would otherwise go unnoticed.
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        // The && keeps readAll() from running on a file that did not open. Such a file adds no
        // hit, so an empty list speaks for the readable files only.
        if (f.open(QIODevice::ReadOnly) && f.readAll().contains(needle))
            hits << path;
    }
    return hits;
}

} // namespace

// Qt Test runs init() before and cleanup() after each test function, and again for each data row.
// Every test therefore starts with its own home folder and its own FakeCredentialStore, and tests
// can write straight into `m_store->entries` without touching the system keyring.
class TestUpdateCredentials : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;
    // Not owned: init() hands the object over to installCredentialStore(). The pointer must not be
    // used once cleanup() has put the previous store back.
    FakeCredentialStore* m_store = nullptr;
    // The store that was installed before the test, kept alive here so that cleanup() can hand it
    // back.
    std::unique_ptr<platform::CredentialStore> m_previous;

private Q_SLOTS:
    void init()
    {
        m_home = std::make_unique<test::TempHome>();
        auto fake = std::make_unique<FakeCredentialStore>();
        // Taken before the move in the next line, which leaves `fake` null.
        m_store = fake.get();
        m_previous = platform::installCredentialStore(std::move(fake));
        // A set variable wins over the stored token (see updateTokenOverride and adminToken), so a
        // value inherited from the calling shell would hide what the fake store returns.
        qunsetenv("QUILLORBIT_UPDATE_TOKEN");
        qunsetenv("QUILLORBIT_UPDATE_ADMIN_TOKEN");
        account::set_sign_in_blocked_check({});
    }

    void cleanup()
    {
        // A failed QCOMPARE or QVERIFY returns from the test at once, but cleanup() still runs.
        // Global state is therefore put back here and not at the end of each test.
        platform::installCredentialStore(std::move(m_previous));
        m_home.reset();
        qunsetenv("QUILLORBIT_UPDATE_TOKEN");
        qunsetenv("QUILLORBIT_UPDATE_ADMIN_TOKEN");
        // baseUrlOverrides sets the two endpoint variables and init() does not clear them, so
        // without these lines they would stay set for the tests that follow.
        qunsetenv("QUILLORBIT_RELAY_ENDPOINT");
        qunsetenv("QUILLORBIT_ACCOUNT_ENDPOINT");
        // memberToken installs a lambda that refers to one of its local variables. Left installed
        // after that test returns, the lambda would read a variable that no longer exists.
        account::set_sign_in_blocked_check({});
    }

    // ---- endpoint rule --------------------------------------------------

    void endpointRule_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("expected"); // result, or the error message
        const QString https = "업데이트 서버 주소는 HTTPS여야 합니다.";
        const QString form = "업데이트 서버 주소 형식이 올바르지 않습니다.";
        // Only the trailing slash goes; the port stays. Plain http is accepted here because the
        // host is a loopback address.
        QTest::newRow("loopback http with port and slash") << "http://127.0.0.1:8080/" << "http://127.0.0.1:8080";
        QTest::newRow("localhost") << "http://localhost:9" << "http://localhost:9";
        QTest::newRow("ipv6 loopback") << "http://[::1]:9/" << "http://[::1]:9";
        QTest::newRow("https with path, blanks, slashes") << "  https://relay.example/base//  "
                                                          << "https://relay.example/base";
        // The scheme is recognised whatever its case, but the address is returned with the letters
        // as they were given.
        QTest::newRow("upper-case scheme") << "HTTPS://relay.example" << "HTTPS://relay.example";
        QTest::newRow("http elsewhere") << "http://relay.example" << https;
        QTest::newRow("http on a look-alike host") << "http://127.0.0.1.evil.example" << https;
        QTest::newRow("other scheme") << "ftp://relay.example" << https;
        // An address without a scheme, and the empty text in the next row, get the HTTPS message
        // and not the one about the form.
        QTest::newRow("no scheme") << "relay.example" << https;
        QTest::newRow("empty") << "" << https;
        // From here on the scheme is https, so the rows reach the check of the form: query,
        // fragment, user name, password and missing host are each refused.
        QTest::newRow("query") << "https://relay.example/?a=1" << form;
        QTest::newRow("fragment") << "https://relay.example#x" << form;
        QTest::newRow("user name") << "https://user@relay.example" << form;
        QTest::newRow("password") << "https://user:pw@relay.example" << form;
        QTest::newRow("no host") << "https://" << form;
    }
    void endpointRule()
    {
        QFETCH(QString, url);
        QFETCH(QString, expected);
        QString got;
        // The normalised address and the refusal both end up in `got`, so one comparison serves
        // both kinds of row. Only InvalidValueError counts as a refusal; another exception type
        // would leave the test function.
        try {
            got = account::require_https_endpoint(url);
        } catch (const InvalidValueError& e) {
            got = e.message();
        }
        QCOMPARE(got, expected);
    }

    void baseUrlOverrides()
    {
        // A variable holding only blanks counts as not set, so the built-in address is used. A
        // real value is trimmed before use, as the second case shows.
        qputenv("QUILLORBIT_RELAY_ENDPOINT", "   ");
        QCOMPARE(account::relay_base_url(), QString(QUILLORBIT_RELAY_BASE_URL));
        qputenv("QUILLORBIT_RELAY_ENDPOINT", " http://127.0.0.1:1234 ");
        QCOMPARE(account::relay_base_url(), QString("http://127.0.0.1:1234"));
        // The relay override is still set at this point. The account address stays at its built-in
        // value, so the two variables do not influence each other.
        QCOMPARE(account::account_base_url(), QString(QUILLORBIT_ACCOUNT_BASE_URL));
        qputenv("QUILLORBIT_ACCOUNT_ENDPOINT", "https://account.example");
        QCOMPARE(account::account_base_url(), QString("https://account.example"));
        // Checked while both overrides are set: the built-in update address follows neither of
        // them.
        QCOMPARE(account::builtin_update_base_url(), QString(QUILLORBIT_UPDATE_BASE_URL));
    }

    // ---- update token -----------------------------------------------------

    void updateTokenOverride()
    {
        // Written into the fake's map directly, so this test depends on reading alone and not on
        // save_update_token().
        m_store->entries["Quillorbit/Updater"].secret = "stored-token-0123456789abcdef";
        // Blanks only: the variable is passed over and the stored token is returned. With "
        // env-token  " the trimmed variable wins over the store.
        qputenv("QUILLORBIT_UPDATE_TOKEN", "   ");
        QCOMPARE(account::read_update_token(), std::optional<QString>("stored-token-0123456789abcdef"));
        qputenv("QUILLORBIT_UPDATE_TOKEN", "  env-token  ");
        QCOMPARE(account::read_update_token(), std::optional<QString>("env-token"));
    }

    void updateTokenLengthRule()
    {
        QVERIFY_THROWS_EXCEPTION(InvalidValueError, account::save_update_token(QString(23, u'a')));
        try {
            // The length is counted after trimming: 23 letters and four blanks make 27 characters,
            // yet the token is refused. The shortest accepted length is 24, tried further down.
            account::save_update_token("  " + QString(23, u'a') + "  ");
            QFAIL("a 23-character token was accepted");
        } catch (const InvalidValueError& e) {
            QCOMPARE(e.message(), QString("업데이트 인증키 형식이 올바르지 않습니다."));
        }
        // `calls` records what the store was asked to do. No entry with "write" shows that both
        // refusals came before the store was asked to write.
        QVERIFY(m_store->calls.filter("write").isEmpty());

        // 24 letters is the smallest accepted token, and it is stored without the surrounding
        // blanks.
        account::save_update_token("  " + QString(24, u'b') + "  ");
        QCOMPARE(m_store->secret("Quillorbit/Updater"), QString(24, u'b'));
        QCOMPARE(m_store->entries["Quillorbit/Updater"].username, QString("Quillorbit Update"));
        QCOMPARE(account::read_update_token(), std::optional<QString>(QString(24, u'b')));
    }

    void updateTokenDelete()
    {
        // The return value tells whether there was an entry to remove. A missing entry gives false
        // and no exception.
        QCOMPARE(account::delete_update_token(), false);
        account::save_update_token(QString(30, u'c'));
        QCOMPARE(account::delete_update_token(), true);
        QCOMPARE(account::read_update_token(), std::nullopt);
    }

    void storedValueNormalised()
    {
        // A trailing NUL (a Windows-style secret) and blanks are not part of the token;
        // an empty secret counts as absent.
        m_store->entries["Quillorbit/Updater"].secret = QString("token-with-nul-0123456789") + QChar(0) + QChar(0);
        // trimmed() alone would not be enough for this value, since a NUL is not white space; both
        // NULs must go as well, leaving the 25 visible characters.
        QCOMPARE(account::read_update_token(), std::optional<QString>("token-with-nul-0123456789"));
        m_store->entries["Quillorbit/Updater"].secret = "   ";
        // Three blanks shrink to an empty text, which is reported as std::nullopt and not as an
        // empty token, so callers have one case for "no token" instead of two.
        QCOMPARE(account::read_update_token(), std::nullopt);
    }

    void storeFailures_data()
    {
        QTest::addColumn<bool>("unavailable");
        QTest::newRow("store fails") << false;
        QTest::newRow("no store reachable") << true;
    }
    void storeFailures()
    {
        QFETCH(bool, unavailable);
        m_store->unavailable = unavailable;
        // The fail flags are set in both rows. In the second row `unavailable` is set as well, and
        // the expected cause shows that it takes precedence over them.
        m_store->failReads = m_store->failWrites = m_store->failRemoves = true;
        const QString token = "leaky-token-0123456789abcdefXYZ";

        // Turns the exception into its text. A call that does not throw gives "no failure", which
        // matches none of the expected openings and so fails the check below.
        auto messageOf = [](auto&& call) -> QString {
            try {
                call();
            } catch (const account::UpdateCredentialError& e) {
                return e.message();
            }
            return "no failure";
        };
        // What was not done, then the store's cause and the step: a sign-in
        // (the only writer of tokens) ends on signing in again.
        const QString cause = unavailable ? QStringLiteral("이 PC의 시스템 키링(Secret Service)을 사용할 수 없습니다.")
                                          : QStringLiteral("시스템 키링이 응답하지 않았거나 오류를 냈습니다.");
        // The calls run while this list is built, in the order written. Each pair holds the
        // message received and the sentence it must open with; delete_member_token() has a wording
        // of its own.
        const QList<QPair<QString, QString>> failures = {
            {messageOf([] { account::read_update_token(); }), "업데이트 인증키를 읽지 못했습니다."},
            {messageOf([&] { account::save_update_token(token); }), "업데이트 인증키를 저장하지 못했습니다."},
            {messageOf([] { account::delete_update_token(); }), "업데이트 인증키를 삭제하지 못했습니다."},
            {messageOf([] { account::read_member_token(); }), "회원 로그인 정보를 읽지 못했습니다."},
            {messageOf([&] { account::save_member_token(token); }), "회원 로그인 정보를 저장하지 못했습니다."},
            {messageOf([] { account::delete_member_token(); }), "키체인 항목을 삭제하지 못했습니다."},
            {messageOf([] { account::read_update_admin_token(); }), "업데이트 관리자 인증을 읽지 못했습니다."},
        };
        for (const auto& [message, notDone] : failures) {
            QVERIFY2(message.startsWith(notDone + u' ' + cause), qPrintable(message));
            // A save is recognised by its Korean wording in the expected sentence. A row added for
            // another save must contain the same words, or the loop will look for the "try again"
            // step instead of the sign-in step.
            const bool write = notDone.contains(QStringLiteral("저장하지"));
            QVERIFY2(message.contains(write ? QStringLiteral("다시 로그인하세요.") : QStringLiteral("다시 시도하세요.")),
                     qPrintable(message));
        }
        // Never a plain-text fallback: the token is nowhere on disk.
        QCOMPARE(filesContaining(m_home->root(), token.toUtf8()), QStringList());
    }

    // ---- member and administrator tokens ---------------------------------

    void memberToken()
    {
        QCOMPARE(account::read_member_token(), std::nullopt);
        account::delete_member_token(); // absent: not an error
        account::save_member_token("member-token-1");
        QCOMPARE(m_store->entries["Quillorbit/Member"].username, QString("Quillorbit Member"));
        QCOMPARE(account::read_member_token(), std::optional<QString>("member-token-1"));

        // The check reads this variable by reference, so changing it switches the block on and off
        // without installing a new check.
        bool blocked = true;
        account::set_sign_in_blocked_check([&] { return blocked; });
        // While blocked, the token is hidden but not deleted: the unchecked read still finds it,
        // and the normal read returns it again once the block is lifted.
        QCOMPARE(account::read_member_token(), std::nullopt);
        QCOMPARE(account::read_member_token_unchecked(), std::optional<QString>("member-token-1"));
        blocked = false;
        QCOMPARE(account::read_member_token(), std::optional<QString>("member-token-1"));

        account::delete_member_token();
        QCOMPARE(account::read_member_token(), std::nullopt);
    }

    void adminToken()
    {
        QCOMPARE(account::read_update_admin_token(), std::nullopt);
        m_store->entries["Quillorbit/UpdateAdmin"].secret = "stored-admin";
        QCOMPARE(account::read_update_admin_token(), std::optional<QString>("stored-admin"));
        // The stored entry is still there, so this shows that the trimmed variable goes first, as
        // it does for the update token.
        qputenv("QUILLORBIT_UPDATE_ADMIN_TOKEN", " env-admin ");
        QCOMPARE(account::read_update_admin_token(), std::optional<QString>("env-admin"));
    }

    // ---- device id ---------------------------------------------------------

    void deviceIdCreated()
    {
        const QString id = account::get_update_device_id();
        // The fixed 4 and the [89ab] are the version and variant digits of a random UUID; the
        // letters must be lower case.
        QVERIFY(QRegularExpression("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
                    .match(id)
                    .hasMatch());
        QCOMPARE(account::device_id_path(), m_home->userDataDir() + "/updates/device.json");
        // Compared byte for byte: two blanks of indentation and no line feed after the closing
        // brace. A change in how the JSON is written shows up here.
        QCOMPARE(test::readFile(account::device_id_path()), QByteArray("{\n  \"device_id\": \"" + id.toUtf8() + "\"\n}"));
        QVERIFY(!QFileInfo::exists(account::device_id_path() + ".tmp"));
        QCOMPARE(account::get_update_device_id(), id); // stable
    }

    void deviceIdFromFile_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("expected"); // "" = a new id replaces it
        // An upper-case id is valid and is returned as stored, not in the lower-case form of
        // canonical_uuid(); the file must stay untouched too.
        QTest::newRow("upper-case uuid kept as stored")
            << QByteArray(R"({"device_id": "0F8FAD5B-D9CB-469F-A165-70867728950E"})")
            << "0F8FAD5B-D9CB-469F-A165-70867728950E";
        QTest::newRow("not a uuid") << QByteArray(R"({"device_id": "patient-123"})") << "";
        QTest::newRow("number") << QByteArray(R"({"device_id": 12})") << "";
        // The text inside is a valid UUID, but a list has no device_id member, so the file is
        // treated like one without an id.
        QTest::newRow("not an object") << QByteArray(R"(["0f8fad5b-d9cb-469f-a165-70867728950e"])") << "";
        QTest::newRow("not json") << QByteArray("garbage{") << "";
        QTest::newRow("empty file") << QByteArray() << "";
    }
    void deviceIdFromFile()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, expected);
        test::writeFile(account::device_id_path(), content);
        const QString id = account::get_update_device_id();
        if (!expected.isEmpty()) {
            QCOMPARE(id, expected);
            QCOMPARE(test::readFile(account::device_id_path()), content);
        } else {
            QVERIFY(account::canonical_uuid(id).has_value());
            // canonical_uuid() must return the new id unchanged, which means the id was created in
            // canonical form already.
            QCOMPARE(account::canonical_uuid(id), std::optional<QString>(id));
            QVERIFY(test::readFile(account::device_id_path()).contains(id.toUtf8()));
        }
    }

    // The id is not read again while device.json stays the same file, but
    // every change to it is seen: rewritten in place with an id of the same
    // length (same size, same inode), replaced, made invalid, removed.
    void deviceIdFollowsEveryChangeToTheFile()
    {
        const QString path = account::device_id_path();
        // The three texts have the same length and differ only in the first digit of the id, so
        // the file size cannot tell one from another.
        const QByteArray first = R"({"device_id": "0f8fad5b-d9cb-469f-a165-70867728950e"})";
        const QByteArray second = R"({"device_id": "1f8fad5b-d9cb-469f-a165-70867728950e"})";
        const QByteArray third = R"({"device_id": "2f8fad5b-d9cb-469f-a165-70867728950e"})";
        test::writeFile(path, first);
        QTest::qSleep(2100); // old enough to be remembered
        QCOMPARE(account::stored_update_device_id(), std::optional<QString>("0f8fad5b-d9cb-469f-a165-70867728950e"));
        QCOMPARE(account::get_update_device_id(), QString("0f8fad5b-d9cb-469f-a165-70867728950e"));

        {
            // The block ends the life of the QFile, and closing it writes out what is still
            // buffered. Without that the next read could meet the old content.
            QFile inPlace(path);
            QVERIFY(inPlace.open(QIODevice::ReadWrite)); // no truncation, no new inode
            QCOMPARE(inPlace.write(second), qint64(second.size()));
        }
        QCOMPARE(account::get_update_device_id(), QString("1f8fad5b-d9cb-469f-a165-70867728950e"));

        test::writeFile(path + ".new", third);
        // The C function is used because QFile::rename() refuses to replace an existing file. It
        // puts a different inode under the same path.
        QVERIFY(::rename(QFile::encodeName(path + ".new").constData(), QFile::encodeName(path).constData()) == 0);
        QCOMPARE(account::get_update_device_id(), QString("2f8fad5b-d9cb-469f-a165-70867728950e"));

        // An unusable file must give std::nullopt and not the id remembered from the step before.
        test::writeFile(path, R"({"device_id": "patient-123"})");
        QCOMPARE(account::stored_update_device_id(), std::nullopt);
        QVERIFY(QFile::remove(path));
        QCOMPARE(account::stored_update_device_id(), std::nullopt);
        QVERIFY(!QFileInfo::exists(path)); // asking never creates it
        const QString created = account::get_update_device_id();
        // The new id must not be the last valid one coming back from memory after its file was
        // removed.
        QVERIFY(!created.startsWith("2f8fad5b"));
        QCOMPARE(account::get_update_device_id(), created);
    }

    void deviceIdCreatedOnceUnderRace()
    {
        // Many first starts at once agree on one id.
        QList<QFuture<QString>> runs;
        // A pool of its own with eight threads lets the eight runs overlap even where the global
        // pool, sized by the processor count, would have fewer threads.
        QThreadPool pool;
        pool.setMaxThreadCount(8);
        for (int i = 0; i < 8; ++i)
            runs << QtConcurrent::run(&pool, [] { return account::get_update_device_id(); });
        QSet<QString> ids;
        for (auto& run : runs)
            ids.insert(run.result());
        QCOMPARE(ids.size(), 1);
        // A later call gives the same id, so the threads agreed on the id that lasts and not on a
        // passing one.
        QCOMPARE(account::get_update_device_id(), *ids.begin());
    }

    void canonicalUuid_data()
    {
        QTest::addColumn<QString>("text");
        // An empty text here stands for a refusal; canonicalUuid() maps std::nullopt to it with
        // value_or().
        QTest::addColumn<QString>("expected");
        QTest::newRow("canonical") << "0f8fad5b-d9cb-469f-a165-70867728950e" << "0f8fad5b-d9cb-469f-a165-70867728950e";
        QTest::newRow("upper") << "0F8FAD5B-D9CB-469F-A165-70867728950E" << "0f8fad5b-d9cb-469f-a165-70867728950e";
        QTest::newRow("braces") << "{0f8fad5b-d9cb-469f-a165-70867728950e}" << "0f8fad5b-d9cb-469f-a165-70867728950e";
        QTest::newRow("no hyphens") << "0f8fad5bd9cb469fa16570867728950e" << "0f8fad5b-d9cb-469f-a165-70867728950e";
        QTest::newRow("urn") << "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e" << "0f8fad5b-d9cb-469f-a165-70867728950e";
        // The last group has 11 digits instead of 12. The row after it has the right length but
        // ends in "g", which is no hex digit.
        QTest::newRow("short") << "0f8fad5b-d9cb-469f-a165-70867728950" << "";
        QTest::newRow("non-hex") << "0f8fad5b-d9cb-469f-a165-70867728950g" << "";
        QTest::newRow("path") << "../../etc/passwd" << "";
    }
    void canonicalUuid()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(account::canonical_uuid(text).value_or(QString()), expected);
    }

    // ---- credential lease -------------------------------------------------

    void leaseIsReentrant()
    {
        account::LeaseLock outer(1000);
        {
            // Taken by the thread that already holds the lease. Without re-entry this line would
            // wait for its own thread and end in a TimeoutError.
            account::LeaseLock inner(1000);
            QVERIFY(QFileInfo::exists(account::LeaseLock::path()));
        }
        // Still held by `outer`: another holder of the file cannot take it.
        QLockFile other(account::LeaseLock::path());
        QVERIFY(!other.tryLock(50));
    }

    void leaseWaitsForAnotherHolder()
    {
        // QLockFile does not create folders, and no LeaseLock has run yet in this test's new home.
        QDir().mkpath(m_home->userDataDir());
        QLockFile other(account::LeaseLock::path());
        // Zero turns off the age rule, so this object does not take over an existing lock file
        // merely because it is old.
        other.setStaleLockTime(0);
        QVERIFY(other.tryLock(1000));
        try {
            account::LeaseLock lease(300);
            QFAIL("the lease was taken while another holder had it");
        } catch (const TimeoutError& e) {
            QCOMPARE(e.message(), QString("Member authorization is already being refreshed"));
        }
        other.unlock();
        account::LeaseLock lease(1000); // free again, and the failed attempt left nothing held
    }

    void leaseSerialisesThreads()
    {
        // Re-entry belongs to the holding thread, not to the process: the pool thread below has to
        // wait like a stranger and times out.
        auto holder = std::make_unique<account::LeaseLock>(1000);
        auto other = QtConcurrent::run([] {
            try {
                account::LeaseLock lease(200);
                return QString("taken");
            } catch (const TimeoutError&) {
                return QString("timed out");
            }
        });
        // result() blocks until the other thread is done, so `holder` is held during the whole
        // attempt. Only then is it released for the second run.
        QCOMPARE(other.result(), QString("timed out"));
        holder.reset();
        auto again = QtConcurrent::run([] {
            account::LeaseLock lease(2000);
            return true;
        });
        QVERIFY(again.result());
    }
};

// Runs the tests under a QCoreApplication, without a display. The moc file has to be included
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestUpdateCredentials)
#include "test_update_credentials.moc"
