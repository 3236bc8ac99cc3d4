// The installer's roles as real child processes of the built executable,
// with the real Secret Service (tests/support/keyring_session.sh) and the
// loopback account server: exit codes, the result file, the credentials left
// in the keyring and the sign-out the server received.
#include "core/member/auth_lifecycle.h"
#include "core/account/auth_state.h"
#include "core/account/update_credentials.h"
#include "temp_home.h"
#include "test_server_process.h"

#include <QProcess>
#include <QtTest>

using namespace qo;

namespace {

// Both values are fixed so the tests can compare them exactly. init() stores kUpdate before each
// test, and the tests that look it up again expect a role to leave it in place.
constexpr char kMember[] = "member-token-tester-0123456789abcdef";
constexpr char kUpdate[] = "update-token-tester-0123456789abcdef";

// Reads the keyring through a separate program, so the check does not go through the account code
// under test. A missing entry prints nothing and gives an empty string. A hang gives a marker text
// that equals no expected value.
QString secretToolLookup(const QString& target)
{
    QProcess p;
    p.start("secret-tool", {"lookup", "server", target, "user", "device-token"});
    if (!p.waitForFinished(20000))
        return "<secret-tool hung>";
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// The defaults describe a failed run: a child that hangs or crashes keeps -1, which no test
// expects, and a null result means the role left no result file.
struct RoleRun {
    int exitCode = -1;
    QByteArray output;
    Json result; // auth-reset-result.json, null when missing
};

} // namespace

// Each test gets a new home folder but shares one server process. Child and test meet through the
// home's files, the keyring and the environment, so a test prepares these, calls run() once and
// then inspects what the child left.
class TestAuthRoles : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;
    std::unique_ptr<test::TestServerProcess> m_server;

    // Deletes the result file of an earlier run first, so a result found afterwards can only come
    // from this child. A child still running after 30 seconds is killed and the default RoleRun is
    // returned.
    RoleRun run(const QString& flag)
    {
        const QString resultPath = QDir(m_home->baseDir()).filePath(account::AUTH_RESET_RESULT_FILE);
        QFile::remove(resultPath);
        QProcess child;
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(test::quillorbitExe(), {flag});
        RoleRun outcome;
        if (!child.waitForFinished(30000)) {
            child.kill();
            child.waitForFinished();
            return outcome;
        }
        // exitCode() means nothing after a crash, so a crash is reported as -1 as well.
        outcome.exitCode = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
        outcome.output = child.readAll();
        // A file that exists but does not parse becomes the text "unreadable", which keeps it
        // apart from a missing file (null) in a failed comparison.
        if (QFile::exists(resultPath))
            outcome.result = json::tryParse(test::readFile(resultPath)).value_or(Json("unreadable"));
        return outcome;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // A skip in initTestCase() skips the whole class, so init() never runs with the server
        // pointer still null.
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            QSKIP("needs the private session of keyring_session.sh");
        // Children inherit this environment; tokens set in the developer's shell would otherwise
        // reach the roles.
        qunsetenv("QUILLORBIT_UPDATE_TOKEN");
        qunsetenv("QUILLORBIT_UPDATE_ADMIN_TOKEN");
        m_server = std::make_unique<test::TestServerProcess>();
    }

    void init()
    {
        m_home = std::make_unique<test::TempHome>();
        // Has to be set before a child starts, because this is how the child learns the loopback
        // server's address.
        qputenv("QUILLORBIT_ACCOUNT_ENDPOINT", m_server->baseUrl().toUtf8());
        m_server->reset();
        account::save_update_token(kUpdate);
    }

    void cleanup()
    {
        // The keyring lives outside the temporary home, so its entries would carry over into the
        // next test if they were not deleted here.
        account::delete_member_token();
        account::delete_update_token();
        m_home.reset();
        qunsetenv("QUILLORBIT_ACCOUNT_ENDPOINT");
    }

    // With no state file there is nothing to clean up: prepare creates the device id, keeps the
    // member token, contacts nobody and does not create a state file.
    void prepareOnAnInstallationThatNeverReset()
    {
        account::save_member_token(kMember);
        const RoleRun outcome = run("--internal-prepare-auth");
        QCOMPARE(outcome.exitCode, 0);
        QCOMPARE(outcome.output, QByteArray());
        QCOMPARE(outcome.result, (Json{{"local_cleanup", "unchanged"}}));
        QVERIFY(QFile::exists(account::device_id_path()));
        QVERIFY(!QFile::exists(account::auth_state_path()));
        QCOMPARE(secretToolLookup("Quillorbit/Member"), QString(kMember));
        QVERIFY(m_server->requests().isEmpty());
    }

    // A plain reset and a prepare that finds pending clean-up must end the same way, so both rows
    // share one test body.
    void resetEndsTheSession_data()
    {
        QTest::addColumn<QString>("flag");
        QTest::addColumn<bool>("pendingBefore"); // an interrupted reset left the clean-up pending
        QTest::newRow("reset") << "--internal-reset-auth" << false;
        QTest::newRow("prepare after an interrupted reset") << "--internal-prepare-auth" << true;
    }

    void resetEndsTheSession()
    {
        QFETCH(QString, flag);
        QFETCH(bool, pendingBefore);
        account::save_member_token(kMember);
        // The flags are requires_login and cleanup_pending, in that order. Both true is what a
        // reset leaves behind when it stops before its clean-up is done.
        if (pendingBefore)
            account::write_state({"interrupted", true, true});
        const RoleRun outcome = run(flag);
        QCOMPARE(outcome.exitCode, 0);
        QCOMPARE(outcome.result, (Json{{"local_cleanup", "complete"}, {"remote_logout", "remote_confirmed"}}));

        QCOMPARE(secretToolLookup("Quillorbit/Member"), QString());
        QCOMPARE(secretToolLookup("Quillorbit/Updater"), QString(kUpdate));
        const account::AuthState state = account::read_state();
        // The clean-up is finished, but the sign-in requirement stays until someone signs in
        // again.
        QVERIFY(state.requires_login && !state.cleanup_pending);
        QVERIFY(state.generation != QLatin1String("interrupted"));

        const auto sent = m_server->requests();
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent[0].method, QByteArray("POST"));
        QCOMPARE(sent[0].target, QByteArray("/v1/account/logout"));
        // The sign-out carries the token that is gone from the keyring by now, so the role has to
        // read it before deleting the entry.
        QCOMPARE(sent[0].header("Authorization"), QByteArray("Bearer ") + kMember);
        QCOMPARE(sent[0].header("x-quillorbit-device-id"), account::get_update_device_id().toUtf8());
        QCOMPARE(sent[0].json(), Json::object());

        // A member token written now stays unused until a sign-in completes.
        account::save_member_token(kMember);
        QCOMPARE(account::read_member_token(), std::nullopt);
    }

    // Whatever the server does, the local clean-up completes and the exit code is 0; only
    // remote_logout tells the cases apart.
    void remoteSignOutIsBestEffort_data()
    {
        QTest::addColumn<bool>("withToken");
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QString>("remote");
        QTest::newRow("no session") << false << QByteArray() << "no_member_session";
        QTest::newRow("server refuses") << true << QByteArray(R"({"status":401,"json":{"error":"login_required"}})")
                                        << "remote_unconfirmed";
        // The normal answer arrives after six seconds, later than the role is willing to wait, so
        // it counts as unconfirmed although the server did receive the request.
        QTest::newRow("server silent") << true << QByteArray(R"({"delay_ms":6000,"default":true})")
                                       << "remote_unconfirmed";
    }

    void remoteSignOutIsBestEffort()
    {
        QFETCH(bool, withToken);
        QFETCH(QByteArray, script);
        QFETCH(QString, remote);
        if (withToken)
            account::save_member_token(kMember);
        if (!script.isEmpty()) {
            Json scripted = json::parse(script);
            scripted["path"] = "/v1/account/logout";
            m_server->script(scripted);
        }
        const RoleRun outcome = run("--internal-reset-auth");
        QCOMPARE(outcome.exitCode, 0);
        QCOMPARE(outcome.result, (Json{{"local_cleanup", "complete"}, {"remote_logout", remote.toStdString()}}));
        QCOMPARE(secretToolLookup("Quillorbit/Member"), QString());
        QCOMPARE(m_server->requests().size(), withToken ? 1 : 0);
    }

    // The reset publishes its state before it deletes anything. When that write fails it stops
    // with exit code 1, and both the token and the server session stay untouched.
    void unwritableStateFailsTheReset()
    {
        account::save_member_token(kMember);
        // The state's place is taken by a folder: nothing can be published.
        QVERIFY(QDir().mkpath(account::auth_state_path()));
        const RoleRun outcome = run("--internal-reset-auth");
        QCOMPARE(outcome.exitCode, 1);
        QCOMPARE(outcome.result,
                 (Json{{"local_cleanup", "failed"}, {"error_class", "AuthLifecycleError"}, {"error_code", nullptr}}));
        // Nothing was deleted before the state could say so.
        QCOMPARE(secretToolLookup("Quillorbit/Member"), QString(kMember));
        QVERIFY(m_server->requests().isEmpty());
    }

    // Finding no running app to close counts as success and prints nothing.
    void requestExitWithNothingRunning()
    {
        const RoleRun outcome = run("--internal-request-exit");
        QCOMPARE(outcome.exitCode, 0);
        QCOMPARE(outcome.output, QByteArray());
    }

    // An extra argument is refused with exit code 2, distinct from the 1 of a failed reset.
    void rolesTakeNoArguments()
    {
        QProcess child;
        child.start(test::quillorbitExe(), {"--internal-reset-auth", "--extra"});
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(child.exitCode(), 2);
        QCOMPARE(secretToolLookup("Quillorbit/Updater"), QString(kUpdate));
    }
};

// Runs with a QCoreApplication, so no display is needed. The moc include below is required because
// the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestAuthRoles)
#include "test_auth_roles.moc"
