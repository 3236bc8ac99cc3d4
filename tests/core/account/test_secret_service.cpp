// The real Secret Service: runs inside tests/support/keyring_session.sh,
// which gives the test its own D-Bus session and unlocked gnome-keyring.
#include "core/account/update_credentials.h"
#include "temp_home.h"

#include <QProcess>
#include <QtTest>

using namespace qo;

// Saves, reads and deletes update, member and admin tokens through the account functions against a
// live keyring, and confirms one of them with the separate secret-tool program. The keyring is
// shared by all cases, unlike the TempHome each one makes, so every case removes what it stored;
// later cases rely on finding no update token.
class TestSecretService : public QObject {
    Q_OBJECT

    // What another Secret Service client sees: the entry really is in the keyring.
    static QString lookupWithSecretTool(const QString& service)
    {
        QProcess p;
        p.start("secret-tool", {"lookup", "server", service, "user", "device-token"});
        // The text returned on a timeout equals no token, so a hung tool shows up as a failed
        // comparison.
        if (!p.waitForFinished(20000))
            return "<secret-tool hung>";
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    }

private Q_SLOTS:
    void initTestCase()
    {
        // A skip in initTestCase() skips every case, so a run outside the private session does not
        // touch the user's own keyring.
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            QSKIP("needs the private session of keyring_session.sh");
        // Tokens inherited from the environment must not influence what the cases read.
        qunsetenv("QUILLORBIT_UPDATE_TOKEN");
        qunsetenv("QUILLORBIT_UPDATE_ADMIN_TOKEN");
    }

    void updateTokenRoundTrip()
    {
        test::TempHome home;
        QCOMPARE(account::read_update_token(), std::nullopt);
        // Deleting returns false when there was nothing to delete, here and again after the real
        // deletion below.
        QCOMPARE(account::delete_update_token(), false);

        // The surrounding spaces must be gone both when read back and in the keyring itself.
        account::save_update_token("  update-token-0123456789abcdef  ");
        QCOMPARE(account::read_update_token(), std::optional<QString>("update-token-0123456789abcdef"));
        QCOMPARE(lookupWithSecretTool("Quillorbit/Updater"), QString("update-token-0123456789abcdef"));

        account::save_update_token("replaced-token-0123456789abcdef"); // replaces, no second item
        QCOMPARE(account::read_update_token(), std::optional<QString>("replaced-token-0123456789abcdef"));

        QCOMPARE(account::delete_update_token(), true);
        QCOMPARE(account::read_update_token(), std::nullopt);
        QCOMPARE(account::delete_update_token(), false);
    }

    void memberAndAdminEntriesAreSeparate()
    {
        test::TempHome home;
        account::save_member_token("회원-토큰-ü-0123");
        account::save_generic_credential("Quillorbit/UpdateAdmin", "admin-token-0123456789abcdef0123456789",
                                         "Quillorbit Update Admin", "저장 실패");
        QCOMPARE(account::read_member_token(), std::optional<QString>("회원-토큰-ü-0123"));
        QCOMPARE(account::read_update_admin_token(),
                 std::optional<QString>("admin-token-0123456789abcdef0123456789"));
        // Two other tokens are stored at this point, and neither may be returned as the update
        // token.
        QCOMPARE(account::read_update_token(), std::nullopt);

        account::delete_member_token();
        QCOMPARE(account::read_member_token(), std::nullopt);
        QVERIFY(account::read_update_admin_token().has_value());
        QCOMPARE(account::delete_generic_credential("Quillorbit/UpdateAdmin"), true);
    }

    void usableFromAnotherThread()
    {
        test::TempHome home;
        account::save_update_token("thread-token-0123456789abcdef");
        std::optional<QString> seen;
        QThread* thread = QThread::create([&] { seen = account::read_update_token(); });
        thread->start();
        // Only after the thread has finished may its result be read and the thread object be
        // deleted.
        QVERIFY(thread->wait(60000));
        delete thread;
        QCOMPARE(seen, std::optional<QString>("thread-token-0123456789abcdef"));
        account::delete_update_token();
    }
};

QTEST_GUILESS_MAIN(TestSecretService)
#include "test_secret_service.moc"
