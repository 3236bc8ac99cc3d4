/*
 * Exercises how a signed-in member is tied to a local prompt store, how failed binds back off,
 * where the account token comes from, and how a sync is woken. A test plays sign-in and sign-out
 * by changing the fake source's token, then compares what is on disk with what the binding calls
 * return. A binding counts as current while the fingerprint in its file matches that token, so a
 * token change alone makes it stale. The init and cleanup slots give each test its own home folder
 * and environment.
 */
#include "core/account/update_credentials.h"
#include "core/prompts/store_binding.h"
#include "platform/credential_store.h"
#include "platform/fake/fake_credential_store.h"
#include "core/prompts/sync_wake.h"
#include "store_test_support.h"
#include "temp_home.h"
#include "wait_deadline.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QtTest>
#include <memory>
#include <sys/stat.h>
#include <thread>

using qo::Json;
using namespace qo::prompts;
using namespace qo::test;

namespace {

// The Korean label sends non-ASCII text through each bind made with this helper. An empty
// accountId builds the incomplete account that bindRefusals needs.
Json account(const char* userId, const char* accountId = "acc-1")
{
    return Json{{"user_id", userId}, {"account_id", accountId}, {"label", "테스트 계정"}};
}

// Returns -1 when stat fails, so a missing file cannot pass a comparison with 0600. The mask drops
// the file type and keeps the permission bits.
int fileMode(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 0777);
}

// Works out expected digests without calling fingerprint or account_directory, so those functions
// are not checked against themselves.
QString sha(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

} // namespace

class TestStoreBinding : public QObject {
    Q_OBJECT

    std::unique_ptr<TempHome> m_home;
    // Declared after m_home, so implicit destruction also takes the environment down before the
    // folder it runs in.
    std::unique_ptr<StoreEnvironment> m_env;
    // The reference belongs to the current m_env. Fetch it again after m_env is replaced, as
    // wakeEventAndFile does.
    FakeAccountSource& source() { return *m_env->account; }
    const QString endpoint = QString::fromLatin1(kEndpoint);

private Q_SLOTS:
    void init()
    {
        m_home = std::make_unique<TempHome>();
        // With true, wake_sync touches the wake file. The end of wakeEventAndFile passes false to
        // check the opposite case.
        m_env = std::make_unique<StoreEnvironment>(true);
    }
    void cleanup()
    {
        // The reverse of init: the environment goes while its home folder still exists.
        m_env.reset();
        m_home.reset();
    }

    void bindingFilesLiveInTheUserDataFolder()
    {
        QCOMPARE(identity_root(), QDir(m_home->userDataDir()).filePath("prompt_profiles"));
        QVERIFY(QFileInfo(identity_root()).isDir());
        // This is the well-known SHA-256 test value for "abc", so the fingerprint is a plain hash
        // with no salt or prefix.
        QCOMPARE(fingerprint(QStringLiteral("abc")),
                 std::optional<QString>("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
        // A null string and an absent value give no fingerprint at all, not the hash of zero
        // bytes. Being signed out therefore has nothing that could match a stored credential.
        QVERIFY(!fingerprint(QString()));
        QVERIFY(!fingerprint(std::nullopt));
    }

    void bindAndReadBack()
    {
        // The source must already hold the token passed to bind_identity, because a bind with a
        // different one is refused.
        source().token = "token-1";
        const Json bound = bind_identity(account("user-1"), endpoint, "token-1");
        QCOMPARE(s(bound["user_id"]), QStringLiteral("user-1"));
        QCOMPARE(s(bound["account_id"]), QStringLiteral("acc-1"));
        QCOMPARE(s(bound["label"]), QStringLiteral("테스트 계정"));
        QCOMPARE(s(bound["endpoint"]), endpoint);
        QCOMPARE(s(bound["credential"]), *fingerprint(QStringLiteral("token-1")));
        // The value changes with each new binding, so only its form can be checked: 32 lowercase
        // hex digits.
        QVERIFY(QRegularExpression("^[0-9a-f]{32}$").match(s(bound["generation"])).hasMatch());
        QCOMPARE(current_identity(), bound);
        // Naming the endpoint adds a check that the binding belongs to that server. The call
        // without it leaves that check out.
        QCOMPARE(current_identity(endpoint), bound);
        // Sign-in state: owner-only, non-ASCII kept, no token on disk.
        QCOMPARE(fileMode(active_binding_path()), 0600);
        const QByteArray text = readFile(active_binding_path());
        QVERIFY(text.contains("테스트 계정"));
        QVERIFY(!text.contains("token-1"));
        // Returns quietly when the identity is current and throws otherwise, so reaching the end
        // of the test is the check.
        assert_identity(bound);
    }

    // An empty cell means "leave it out": no file is written, no token is set, or no endpoint is
    // passed. The last column says whether a binding should be found.
    void currentBindingRules_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<bool>("current");
        // Written by hand so that reading is tested apart from bind_identity. The empty label and
        // the generation "0" show that the reader accepts values bind_identity would not produce
        // here.
        const QByteArray good = qo::json::dumpsBytes(
            Json{{"user_id", "u"}, {"account_id", "a"}, {"label", ""}, {"endpoint", kEndpoint},
                 {"credential", fingerprint(QStringLiteral("t"))->toStdString()}, {"generation", "0"}});
        QTest::newRow("current") << good << "t" << "" << true;
        QTest::newRow("same server") << good << "t" << kEndpoint << true;
        QTest::newRow("other update server") << good << "t" << "https://other.example.test" << false;
        QTest::newRow("signed out") << good << "" << "" << false;
        QTest::newRow("other member token") << good << "t2" << "" << false;
        QTest::newRow("missing file") << QByteArray() << "t" << "" << false;
        QTest::newRow("malformed") << QByteArray("{\"user_id\": ") << "t" << "" << false;
        QTest::newRow("not an object") << QByteArray("[1]") << "t" << "" << false;
        // The pattern includes both quotes, so it hits the value "u" and leaves the key "user_id"
        // alone. The file stays valid JSON with an empty user.
        QTest::newRow("no user") << QByteArray(good).replace("\"u\"", "\"\"") << "t" << "" << false;
    }
    void currentBindingRules()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, token);
        QFETCH(QString, endpoint);
        QFETCH(bool, current);
        if (!file.isEmpty())
            writeFile(active_binding_path(), file);
        // The "signed out" row relies on a fresh environment starting without a token.
        if (!token.isEmpty())
            source().token = token;
        const Json found = current_identity(endpoint.isEmpty() ? std::nullopt : std::optional(endpoint));
        // A rejected file gives a JSON value that is not an object. It does not throw, so callers
        // can test the result.
        QCOMPARE(found.is_object(), current);
    }

    // A binding file that is a link to /dev/zero or a FIFO is no binding:
    // nothing waits or reads without end. A FIFO is replaced by the next
    // write; a link is never written through.
    void hostileBindingFilesCountAsAbsent()
    {
        source().token = "token-1";
        // Reading /dev/zero never reaches an end, so a reader that followed this link without a
        // limit would not return.
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), active_binding_path()));
        // Opening a FIFO for reading normally blocks until a writer appears. The calls below would
        // hang if they opened it that way.
        QCOMPARE(::mkfifo(QFile::encodeName(bootstrap_path()).constData(), 0600), 0);
        QVERIFY(current_identity().is_null());
        QVERIFY_THROWS_EXCEPTION(PromptIdentityUnavailable, assert_identity(account("user-1")));
        // The token matches, so the refusal comes from the link at the target path and surfaces as
        // a file error, not an identity error.
        QVERIFY_THROWS_EXCEPTION(qo::OsError, bind_identity(account("user-1"), endpoint, "token-1"));
        // Zero means no wait is recorded.
        QCOMPARE(bootstrap_deadline(endpoint, QStringLiteral("token-1")), 0.0);
        QVERIFY(!bootstrap_failed(endpoint, QStringLiteral("token-1")));
        // A first failure waits 60 seconds: 1000 + 60 = 1060.
        QCOMPARE(record_bootstrap_failure(endpoint, QStringLiteral("token-1"), 1000.0), 1060.0);
        // A FIFO is not a regular file, so this shows that the record took its place.
        QVERIFY(QFileInfo(bootstrap_path()).isFile());
        // The deadline 1060 lies far in the past, yet this is true: the call tells whether a
        // failure is on record for the key, not whether the wait is still running.
        QVERIFY(bootstrap_failed(endpoint, QStringLiteral("token-1")));
    }

    void bindingLifecycle()
    {
        source().token = "token-1";
        // Kept as the stale identity for the checks further down, after the token changes.
        const Json first = bind_identity(account("user-1"), endpoint, "token-1");
        // The same member again keeps the binding and its generation.
        QCOMPARE(bind_identity(account("user-1"), endpoint, "token-1"), first);

        // Signed out and in again: a new binding, the same store folder.
        source().token = "token-2";
        // The file is still there, but it carries the fingerprint of token-1 while the source now
        // says token-2.
        QVERIFY(current_identity().is_null());
        QVERIFY(throwsType<PromptIdentityUnavailable>([&] { assert_identity(first); }));
        const Json second = bind_identity(account("user-1"), endpoint, "token-2");
        QVERIFY(second["generation"] != first["generation"]);
        // The folder depends on endpoint and user, not on generation or credential, so a member
        // finds the same store after signing in again.
        QCOMPARE(account_directory("/r", second), account_directory("/r", first));
        QCOMPARE(errorOf([&] { assert_identity(first); }), QStringLiteral("로그인 계정이 변경되었습니다. 창을 다시 열어 주세요."));

        // Another member: another folder.
        const Json other = bind_identity(account("user-2", "acc-2"), endpoint, "token-2");
        QVERIFY(account_directory("/r", other) != account_directory("/r", first));
        // A binding that differs in any field is not the current one.
        Json edited = other;
        // The label plays no part in the folder name, but assert_identity compares the whole
        // record, so a changed label is enough to be refused.
        edited["label"] = "다른 이름";
        QVERIFY(throwsType<PromptIdentityUnavailable>([&] { assert_identity(edited); }));
        QVERIFY(throwsType<PromptIdentityUnavailable>([&] { assert_identity(Json()); }));
    }

    void bindRefusals()
    {
        source().token = "token-1";
        // Covers a token that changed between asking the server and binding: the answer belongs to
        // the old sign-in and must not be bound to the new one.
        QCOMPARE(errorOf([&] { bind_identity(account("user-1"), endpoint, "token-old"); }),
                 QStringLiteral("로그인 계정이 변경되었습니다. 다시 동기화하세요."));
        QCOMPARE(errorOf([&] { bind_identity(account("user-1"), endpoint, ""); }),
                 QStringLiteral("로그인 계정이 변경되었습니다. 다시 동기화하세요."));
        // The token matches in this case and the next, so the message is about the account: first
        // an empty account_id, then no user_id at all.
        QCOMPARE(errorOf([&] { bind_identity(account("user-1", ""), endpoint, "token-1"); }),
                 QStringLiteral("서버에서 회원 프롬프트 계정을 확인하지 못했습니다."));
        QCOMPARE(errorOf([&] { bind_identity(Json{{"account_id", "a"}}, endpoint, "token-1"); }),
                 QStringLiteral("서버에서 회원 프롬프트 계정을 확인하지 못했습니다."));
        // None of the four refusals may leave a binding behind.
        QVERIFY(!QFileInfo::exists(active_binding_path()));
    }

    void accountFolderDigest()
    {
        // sha256 of the JSON array text with ", " and non-ASCII escaped.
        const Json identity{{"endpoint", kEndpoint}, {"user_id", "회원"}};
        QCOMPARE(account_directory("/root", identity),
                 "/root/accounts/" + sha("[\"https://account.example.test\", \"\\ud68c\\uc6d0\"]"));
        // A numeric id stays a number in the hashed text, 42 without quotes, so the string "42"
        // would lead to a different folder.
        const Json numeric{{"endpoint", kEndpoint}, {"user_id", 42}};
        QCOMPARE(account_directory("/root", numeric), "/root/accounts/" + sha("[\"https://account.example.test\", 42]"));
    }

    void bindBackOff()
    {
        // The clock is passed in, so the deadlines can be compared exactly without waiting.
        const double now = 1'700'000'000;
        QCOMPARE(bootstrap_deadline(endpoint, QStringLiteral("t")), 0.0);
        QVERIFY(!bootstrap_failed(endpoint, QStringLiteral("t")));
        // The wait grows with each failure and stops at 86400 seconds, which is why the fifth
        // value repeats the fourth.
        const double delays[] = {60, 300, 1800, 86400, 86400};
        for (double delay : delays) {
            QCOMPARE(record_bootstrap_failure(endpoint, QStringLiteral("t"), now), now + delay);
            QCOMPARE(bootstrap_deadline(endpoint, QStringLiteral("t")), now + delay);
        }
        QVERIFY(bootstrap_failed(endpoint, QStringLiteral("t")));
        QCOMPARE(fileMode(bootstrap_path()), 0600);
        const Json record = qo::json::parse(readFile(bootstrap_path()));
        // The count goes on past the longest wait: five failures, although the fourth already
        // reached it.
        QCOMPARE(record["count"], Json(5));
        // The key hashes the endpoint together with the token's fingerprint, so the record can be
        // matched without holding the token itself.
        QCOMPARE(s(record["key"]),
                 sha(QByteArray("[\"https://account.example.test\", \"") + fingerprint(QStringLiteral("t"))->toLatin1() +
                     "\"]"));

        // Another token or server is another key: free, and its first failure waits 60 seconds again.
        QCOMPARE(bootstrap_deadline(endpoint, QStringLiteral("t2")), 0.0);
        QCOMPARE(bootstrap_deadline("https://other.example.test", QStringLiteral("t")), 0.0);
        QCOMPARE(record_bootstrap_failure(endpoint, QStringLiteral("t2"), now), now + 60);
        // There is one record, not one per key. Writing t2 replaced the entry for t, so t is free
        // again despite its five failures.
        QCOMPARE(bootstrap_deadline(endpoint, QStringLiteral("t")), 0.0);

        // A damaged record counts as none.
        writeFile(bootstrap_path(), "not json");
        QCOMPARE(bootstrap_deadline(endpoint, QStringLiteral("t2")), 0.0);
        // t2 had already failed once, so a surviving count would have given 300. Getting 60 shows
        // that the count started over.
        QCOMPARE(record_bootstrap_failure(endpoint, QStringLiteral("t2"), now), now + 60);
        // So does one with this key but without its retry time.
        Json keyOnly = qo::json::parse(readFile(bootstrap_path()));
        // The key stays in place, so a match on the key alone must not be taken for a running
        // wait.
        keyOnly.erase("retry_at");
        keyOnly.erase("count");
        writeFile(bootstrap_path(), QByteArray::fromStdString(keyOnly.dump()));
        QCOMPARE(bootstrap_deadline(endpoint, QStringLiteral("t2")), 0.0);
        clear_bootstrap_failures();
        QVERIFY(!bootstrap_failed(endpoint, QStringLiteral("t2")));
    }

    // The default source reads the credential store and the update settings.
    void defaultAccountSource()
    {
        auto fake = std::make_unique<qo::platform::fake::FakeCredentialStore>();
        // The installed store owns the object, so this pointer is good only until the guard below
        // puts the old store back.
        auto* keys = fake.get();
        auto oldStore = qo::platform::installCredentialStore(std::move(fake));
        // A null source selects the default one. The fake source comes back and is kept for the
        // guard.
        auto testSource = install_account_source(nullptr);
        const QByteArray savedEndpoint = qgetenv("QUILLORBIT_UPDATE_ENDPOINT");
        const QByteArray savedToken = qgetenv("QUILLORBIT_UPDATE_TOKEN");
        // Removed so that the answer about the update token comes from the fake store and not from
        // the machine running the test.
        qunsetenv("QUILLORBIT_UPDATE_TOKEN");
        // A failing check returns from the test early. The guard still runs then, so later tests
        // get their own source, store and environment back.
        auto restore = qScopeGuard([&] {
            qputenv("QUILLORBIT_UPDATE_ENDPOINT", savedEndpoint);
            // A null array means the variable was unset, which differs from set but empty, so it
            // has to be removed again.
            if (savedEndpoint.isNull())
                qunsetenv("QUILLORBIT_UPDATE_ENDPOINT");
            if (!savedToken.isNull())
                qputenv("QUILLORBIT_UPDATE_TOKEN", savedToken);
            install_account_source(std::move(testSource));
            qo::platform::installCredentialStore(std::move(oldStore));
        });

        QVERIFY(!account_source().member_token());
        QVERIFY(!account_source().update_token_present());
        keys->entries[qo::account::MEMBER_TOKEN_TARGET] = {"member-secret", "member", {}};
        keys->entries[qo::account::UPDATE_TOKEN_TARGET] = {QString(32, 'u'), "updater", {}};
        QCOMPARE(account_source().member_token(), std::optional<QString>("member-secret"));
        QVERIFY(account_source().update_token_present());
        const Json bound = bind_identity(account("user-1"), endpoint, "member-secret");
        QCOMPARE(current_identity(), bound);
        // An unreachable credential store proves no member.
        keys->unavailable = true;
        // The entries and the binding file are both still there. Failing to read the token is
        // treated like being signed out.
        QVERIFY(!account_source().member_token());
        QVERIFY(current_identity().is_null());
        keys->unavailable = false;

        // The trailing slash and blank must be stripped from the address.
        qputenv("QUILLORBIT_UPDATE_ENDPOINT", "https://updates.example.test/ ");
        QCOMPARE(account_source().update_base_url(), std::optional<QString>("https://updates.example.test"));
        qputenv("QUILLORBIT_UPDATE_ENDPOINT", "http://updates.example.test");
        // A plain http address gives no update server at all.
        QVERIFY(!account_source().update_base_url());
    }

    // A token read ahead answers for the store on its own thread while its
    // scope lives; the identity it proves is the store's, and nothing else
    // (another thread, after the scope) sees it.
    void memberTokenReadAhead()
    {
        source().token = QStringLiteral("t1");
        const Json bound = bind_identity(account("user-1"), endpoint, "t1");
        source().token = std::nullopt; // the store would now say: signed out
        // Compared inside the scope to show that the answers there never went to the store.
        const int readsBefore = source().reads;
        {
            MemberTokenAhead ahead(QStringLiteral("t1"));
            MemberTokenAhead second(QStringLiteral("other")); // the first scope wins
            QCOMPARE(account_source().member_token(), std::optional<QString>("t1"));
            QCOMPARE(current_identity(), bound);
            QCOMPARE(account_source().update_base_url(), std::optional<QString>(endpoint));
            // Must come before the thread below, which has no token read ahead and asks the source
            // itself.
            QCOMPARE(source().reads, readsBefore);
            // Starts with a value that is neither the token nor empty, so the comparison fails if
            // the thread never stores its answer.
            std::optional<QString> elsewhere = QStringLiteral("-");
            std::thread([&elsewhere] { elsewhere = account_source().member_token(); }).join();
            QCOMPARE(elsewhere, std::optional<QString>());
        }
        QCOMPARE(account_source().member_token(), std::optional<QString>());
        QVERIFY(current_identity().is_null());
        // "No member" read ahead stands too, though the store now has one.
        source().token = QStringLiteral("t1");
        {
            // An empty optional is an answer of its own, "signed out", and must not be mistaken
            // for nothing having been read ahead.
            MemberTokenAhead ahead(std::nullopt);
            QVERIFY(current_identity().is_null());
        }
        QCOMPARE(current_identity(), bound);
    }

    void wakeEventAndFile()
    {
        // Clears any pending request and old file, so the results below come from this test's own
        // calls.
        clear_wake_request();
        QFile::remove(wake_file_path());
        QCOMPARE(wake_file_time_ns(), qint64(0));
        // A zero timeout only looks for a pending request and returns at once.
        QVERIFY(!wait_for_wake(std::chrono::milliseconds(0)));
        wake_sync();
        QVERIFY(wake_requested());
        const qint64 first = wake_file_time_ns();
        QVERIFY(first > 0);
        // The file stays empty because its modification time is the whole signal.
        QCOMPARE(QFileInfo(wake_file_path()).size(), 0);
        // Touched again until the file clock has moved on.
        QTRY_VERIFY_WITH_TIMEOUT((wake_sync(), wake_file_time_ns() > first), qo::test::kWaitDeadlineMs);

        // A wake from another thread ends a wait.
        clear_wake_request();
        std::thread waker([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the wake comes late, the delay under test
            wake_sync();
        });
        // Thirty seconds is only the upper limit. The wait should end soon after the thread's 50
        // ms sleep.
        QVERIFY(wait_for_wake(std::chrono::seconds(30)));
        waker.join();

        // A run from source has no monitor to wake: the file is left alone.
        m_env.reset();
        m_env = std::make_unique<StoreEnvironment>(false);
        QFile::remove(wake_file_path());
        wake_sync();
        QCOMPARE(wake_file_time_ns(), qint64(0));
    }
};

// Runs under QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestStoreBinding)
#include "test_store_binding.moc"
