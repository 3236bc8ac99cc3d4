// No Secret Service reachable (the session bus address points nowhere):
// every call fails with its Korean message and nothing is written to disk.
#include "core/account/update_credentials.h"
#include "temp_home.h"

#include <QDirIterator>
#include <QtTest>

using namespace qo;

class TestSecretServiceUnreachable : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void failsWithoutPlainTextFallback()
    {
        test::TempHome home;
        qunsetenv("QUILLORBIT_UPDATE_TOKEN");
        const QString token = "unreachable-token-0123456789abcdef";
        auto messageOf = [](auto&& call) -> QString {
            try {
                call();
            } catch (const account::UpdateCredentialError& e) {
                return e.message();
            }
            return "no failure";
        };
        // What was not done, then that the keyring is not there and what to do.
        const QString cause = QStringLiteral(" 이 PC의 시스템 키링(Secret Service)을 사용할 수 없습니다.");
        QVERIFY(messageOf([&] { account::save_update_token(token); }).startsWith("업데이트 인증키를 저장하지 못했습니다." + cause));
        QVERIFY(messageOf([] { account::read_update_token(); }).startsWith("업데이트 인증키를 읽지 못했습니다." + cause));
        QVERIFY(messageOf([&] { account::save_member_token(token); }).startsWith("회원 로그인 정보를 저장하지 못했습니다." + cause));

        QDirIterator it(home.root(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile f(it.next());
            QVERIFY(f.open(QIODevice::ReadOnly));
            QVERIFY2(!f.readAll().contains(token.toUtf8()), qPrintable(f.fileName()));
        }
    }
};

QTEST_GUILESS_MAIN(TestSecretServiceUnreachable)
#include "test_secret_service_unreachable.moc"
