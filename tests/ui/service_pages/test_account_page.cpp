// The account page against the loopback account server: the sign-in form,
// the busy overlay, stale reads, sign-out with the server down, and where the
// password must never end up.
#include "core/member/member_access.h"
#include "core/account/update_credentials.h"
#include "platform/fake/fake_credential_store.h"
#include "request_outcome_cases.h"
#include "temp_home.h"
#include "test_server_process.h"
#include "ui/service_pages/account_page.h"
#include "ui/toolkit/hub_buttons.h"
#include "ui/toolkit/hub_theme.h"
#include "ui/toolkit/smooth_spinner.h"
#include "utils/logging.h"
#include "wait_deadline.h"

#include <QDirIterator>
#include <QLineEdit>
#include <QtTest>

using namespace qo;
using namespace qo::ui::service_pages;
using qo::platform::fake::FakeCredentialStore;

namespace {

// The last test searches files and stored entries for this text, so it has to be distinctive
// enough never to turn up there by chance.
const QString kPassword = QStringLiteral("correct-horse-battery");
const QString kAdminPassword = QStringLiteral("admin-password-123");

// Matches the whole path, and each comparison adds 0 or 1: two recorded sign-ins and one profile
// read give 2 for the sign-in path.
int countRequests(test::TestServerProcess& server, const QByteArray& path)
{
    int n = 0;
    for (const auto& r : server.requests(false))
        n += r.path == path;
    return n;
}

} // namespace

// Qt Test calls init and cleanup around every test and every data row, so each row gets its own
// home, credential store, controller and page. Only the server process is shared; it is reset
// instead of restarted.
class TestAccountPage : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;
    std::unique_ptr<test::TestServerProcess> m_server;
    // Not owned: the installed credential store belongs to the platform layer. The pointer is good
    // from init until cleanup puts the previous store back, and must not be used after that.
    FakeCredentialStore* m_store = nullptr;
    // The store that was installed before the test, held here so that cleanup can hand it back.
    std::unique_ptr<platform::CredentialStore> m_previous;
    // Read each time the controller asks for a client, not once at construction. Changing it in
    // the middle of a test sends later clients to another address, which signOutWithTheServerDown
    // relies on.
    QString m_base;

    // The controller refers to the jobs and the page to the controller, so these three are built
    // in this order and torn down in reverse.
    std::unique_ptr<ThreadJobs> m_jobs;
    std::unique_ptr<AccountController> m_controller;
    std::unique_ptr<AccountPage> m_page;

    void build(const QString& base)
    {
        m_base = base;
        m_jobs = std::make_unique<ThreadJobs>();
        // The factory captures this and not the address, so each new client picks up the current
        // m_base.
        m_controller = std::make_unique<AccountController>(
            *m_jobs, [this] { return std::make_unique<account::MemberClient>(m_base); });
        m_page = std::make_unique<AccountPage>(*m_controller);
        m_page->resize(640, 560);
        m_page->show();
        // Focus, key presses and the spinner's painting need a window that is really on screen, so
        // no test starts before it is exposed.
        QVERIFY(QTest::qWaitForWindowExposed(m_page.get()));
    }

    // Waits until neither a sign-in/out nor a profile read runs.
    bool settle(int timeoutMs = 20000)
    {
        // qWaitFor keeps the event loop turning, which lets results from the jobs reach the
        // controller and page. It returns true at once when neither job runs, so call it after the
        // action that starts one; false means the timeout passed.
        return QTest::qWaitFor([&] {
            return !m_jobs->running("member") && !m_jobs->running("profile");
        }, timeoutMs);
    }

    // Fills the fields directly, without key events. Nothing is sent until a test presses Return
    // or calls submit.
    void type(const QString& user, const QString& password)
    {
        m_page->username_entry()->setText(user);
        m_page->password_entry()->setText(password);
    }

private Q_SLOTS:
    void initTestCase() { m_server = std::make_unique<test::TestServerProcess>(); }

    // The order matters: the temporary home exists before the logger opens its file, and the fake
    // store is installed before the controller and page are built.
    void init()
    {
        m_home = std::make_unique<test::TempHome>();
        auto fake = std::make_unique<FakeCredentialStore>();
        // Taken before the move, because the unique_ptr is null once the store has been handed
        // over.
        m_store = fake.get();
        m_previous = platform::installCredentialStore(std::move(fake));
        // Tokens inherited from the shell would make the outcome depend on the machine the tests
        // run on.
        qunsetenv("QUILLORBIT_UPDATE_TOKEN");
        qunsetenv("QUILLORBIT_UPDATE_ADMIN_TOKEN");
        log::setup_logger();
        // Tests compare exact request counts, so requests and scripted answers from the test
        // before must be gone.
        m_server->reset();
        build(m_server->baseUrl());
    }

    // Waits for running jobs first, then takes the page, controller and jobs down in the reverse
    // of their build order. The logger is closed before the home that holds its file disappears.
    void cleanup()
    {
        settle();
        m_page.reset();
        m_controller.reset();
        m_jobs.reset();
        try {
            // Uses the server's own address and not m_base, which a test may have pointed
            // elsewhere. It runs while the fake store is still installed, so the sign-out does not
            // touch the real one. An Error here does not fail the test.
            account::MemberClient(m_server->baseUrl()).logout();
        } catch (const Error&) {
        }
        log::shutdown_logger();
        // Replaces the fake store, so m_store no longer points to anything usable until the next
        // init.
        platform::installCredentialStore(std::move(m_previous));
        m_home.reset();
    }

    void signedOutShowsTheForm()
    {
        m_controller->refresh_account();
        QVERIFY(settle());
        QVERIFY(m_controller->profile_checked());
        // The extra parentheses keep the commas inside the braces from being read as further macro
        // arguments.
        QCOMPARE(m_controller->access(), (Json{{"allowed", false}, {"status", "login_required"}}));
        QVERIFY(m_page->form_shown());
        QCOMPARE(m_page->session_title(), QString("로그인"));
        // isHidden tells whether the button itself was hidden, whatever the state of its parents;
        // isVisible would also depend on them.
        QVERIFY(m_page->logout_button()->isHidden());
        QVERIFY(m_page->switch_button()->isHidden());
        QVERIFY(!m_page->web_button()->isHidden());
        QString opened;
        // Replaces the page's opener with one that only records the address, so the click starts
        // no browser.
        m_page->open_url = [&](const QString& url) { opened = url; };
        m_page->web_button()->click();
        QCOMPARE(opened, m_server->baseUrl() + "/account");
    }

    // "가입·계정 관리 열기" with a browser that cannot be started (the
    // desktop's opener finds none, or there is no opener): the page says so.
    void browserThatDoesNotStartIsTold_data()
    {
        QTest::addColumn<bool>("openerOnPath");
        QTest::newRow("opener finds no browser") << true;
        QTest::newRow("no opener at all") << false;
    }
    // PATH is cut down to one directory that holds either a failing opener or nothing, so no
    // opener installed on the machine can be found.
    void browserThatDoesNotStartIsTold()
    {
        QFETCH(bool, openerOnPath);
        const QString bin = m_home->path(QStringLiteral("bin"));
        QVERIFY(QDir().mkpath(bin));
        if (openerOnPath) {
            // The script names its shell by absolute path, so it still runs with the reduced PATH.
            // Its nonzero exit status is what reports the failure.
            test::writeFile(bin + QStringLiteral("/xdg-open"), "#!/bin/sh\nexit 3\n");
            QVERIFY(QFile::setPermissions(bin + QStringLiteral("/xdg-open"),
                                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        }
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", bin.toUtf8());
        m_page->web_button()->click();
        // The failure may be known only some time after the click, so the message is polled. The
        // result is kept in a variable because a failing QVERIFY returns at once and would leave
        // the reduced PATH to later tests.
        const bool told = QTest::qWaitFor([&] { return m_page->message().contains(QStringLiteral("열지 못했습니다")); }, qo::test::kWaitDeadlineMs);
        qputenv("PATH", path);
        QVERIFY(told);
        QCOMPARE(m_page->message(),
                 QStringLiteral("가입·계정 관리 페이지를 열지 못했습니다. 브라우저를 시작하지 못했습니다. 기본 브라우저 설정을 확인해 주세요."));
        QCOMPARE(m_page->message_color(), QString::fromLatin1(ui::hub::ERROR));
    }

    void missingFieldsSendNothing_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::newRow("empty id") << "" << kPassword;
        // Three spaces count as no id, so a plain check for an empty string would not be enough.
        QTest::newRow("blank id") << "   " << kPassword;
        QTest::newRow("empty password") << "tester" << "";
    }
    void missingFieldsSendNothing()
    {
        QFETCH(QString, user);
        QFETCH(QString, password);
        type(user, password);
        QTest::keyClick(m_page->password_entry(), Qt::Key_Return);
        QCOMPARE(m_page->message(), QString("아이디와 비밀번호를 입력하세요."));
        // Nothing was sent, so the typed password stays in the field; a sign-in that does start
        // empties it.
        QCOMPARE(m_page->password_entry()->text(), password);
        QVERIFY(!m_controller->login_active());
        QTest::qWait(200); // a request that should not go out would leave within this time
        QCOMPARE(countRequests(*m_server, "/v1/account/login"), 0);
    }

    void wrongPasswordEmptiesAndFocusesTheField()
    {
        // The focus check further down needs the page to be the active window.
        m_page->activateWindow();
        type("tester", "wrong-password");
        QTest::keyClick(m_page->password_entry(), Qt::Key_Return);
        // Checked before settle, so the field must be emptied as the sign-in starts and not when
        // the answer arrives.
        QCOMPARE(m_page->password_entry()->text(), QString());
        QVERIFY(settle());
        QCOMPARE(m_page->message(), QString("아이디 또는 비밀번호를 확인하세요."));
        QCOMPARE(m_page->message_color(), QString(ui::hub::ERROR));
        QCOMPARE(m_page->username_entry()->text(), QString("tester"));
        QCOMPARE(m_page->password_entry()->text(), QString());
        QVERIFY(m_page->password_entry()->hasFocus() || QApplication::focusWidget() == m_page->password_entry());
        // A refused sign-in has to undo the busy state too: the overlay stops and the fields
        // accept input again.
        QVERIFY(!m_page->busy_overlay()->running());
        QVERIFY(m_page->password_entry()->isEnabled());
        QVERIFY(!m_store->entries.contains("Quillorbit/Member"));
    }

    void returnTwiceSignsInOnceWithTheSpinner()
    {
        // Holds the answer back for 1200 ms, so the second Return and the direct submit both
        // arrive while the first sign-in is still waiting.
        m_server->script({{"path", "/v1/account/login"}, {"default", true}, {"delay_ms", 1200}});
        // Both spies are attached before the first key press, because a signal sent earlier would
        // not be counted.
        QSignalSpy busy(m_controller.get(), &AccountController::loginBusy);
        QSignalSpy home(m_controller.get(), &AccountController::focusHome);
        type("tester", kPassword);
        QTest::keyClick(m_page->password_entry(), Qt::Key_Return);
        QTest::keyClick(m_page->username_entry(), Qt::Key_Return);
        // Calling submit directly bypasses the disabled fields, so this also checks that submit
        // itself turns away a second sign-in.
        m_page->submit();
        QVERIFY(m_controller->login_active());
        QCOMPARE(m_page->password_entry()->text(), QString());
        QVERIFY(!m_page->username_entry()->isEnabled());
        QVERIFY(m_page->busy_overlay()->running());
        QVERIFY(m_page->busy_overlay()->isVisible());
        // The overlay must cover the whole page, not just the form.
        QCOMPARE(m_page->busy_overlay()->geometry(), m_page->rect());
        // The spinner turns while the sign-in waits.
        auto* spinner = m_page->busy_overlay()->spinner();
        QCOMPARE(spinner->options().size, 40);
        // There may be no frame yet just after the start, so wait for one, then for a different
        // one. That the frame changes shows the sign-in does not block the event loop.
        QTRY_VERIFY_WITH_TIMEOUT(spinner->frame().has_value(), qo::test::kWaitDeadlineMs);
        const auto first = spinner->frame();
        QTRY_VERIFY_WITH_TIMEOUT(spinner->frame() != first, qo::test::kWaitDeadlineMs);
        QVERIFY(settle());
        QCOMPARE(countRequests(*m_server, "/v1/account/login"), 1);
        QVERIFY(!m_controller->login_active());
        QVERIFY(!m_page->busy_overlay()->running());
        // One sign-in sends two busy signals; a second sign-in slipping through would raise this
        // above 2.
        QCOMPARE(busy.size(), 2);
        QCOMPARE(home.size(), 1);
        QCOMPARE(m_controller->access(), (Json{{"allowed", true}, {"status", "member"}}));
        QCOMPARE(m_page->profile_line(), QString("병원: 테스트병원"));
        QCOMPARE(m_controller->header_identity(), QString("로그인 계정  tester"));
        QVERIFY(!m_page->form_shown());
        QVERIFY(!m_page->logout_button()->isHidden());
        QCOMPARE(m_page->session_title(), QString("로그인 관리"));
        QCOMPARE(m_page->message(), QString());
        QVERIFY(!m_controller->can_view_diagnostics());
    }

    void administratorRole()
    {
        type("admin", kAdminPassword);
        m_page->submit();
        QVERIFY(settle());
        QVERIFY(m_controller->can_view_diagnostics());
    }

    // Only the 401 answer brings the form back. A server failure or an unreadable answer says
    // nothing about the token, so those rows keep the signed-in view with an error line.
    void profileStates_data()
    {
        QTest::addColumn<QString>("meAnswer"); // JSON of the scripted /me answer
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("form");
        QTest::newRow("no hospital")
            << "{\"json\": {\"user\": {\"username\": \"tester\", \"hospital\": \"\"}}}" << "병원 정보 미입력" << false;
        // The user record may also arrive under "account" instead of "user"; both shapes must
        // yield the hospital.
        QTest::newRow("account record")
            << "{\"json\": {\"account\": {\"username\": \"tester\", \"hospital\": \"서울병원\"}}}" << "병원: 서울병원" << false;
        QTest::newRow("expired") << "{\"status\": 401, \"json\": {\"error\": \"login_required\"}}"
                                 << "로그인 정보가 만료되었거나 해제되었습니다. 다시 로그인해 주세요." << true;
        QTest::newRow("5xx") << "{\"status\": 503, \"body\": \"down\"}"
                             << "계정 정보를 확인하지 못했습니다. 잠시 후 다시 시도해 주세요." << false;
        QTest::newRow("malformed") << "{\"body\": \"{not json\"}"
                                   << "계정 정보를 확인하지 못했습니다. 잠시 후 다시 시도해 주세요." << false;
    }
    void profileStates()
    {
        QFETCH(QString, meAnswer);
        QFETCH(QString, line);
        QFETCH(bool, form);
        // The tokens are put in the store before the refresh, so the page starts as already signed
        // in and no sign-in request is needed.
        m_store->entries["Quillorbit/Member"] = {"member-token-tester-0123456789abcdef", {}, {}};
        m_store->entries["Quillorbit/Updater"] = {"update-token-tester-0123456789abcdef", {}, {}};
        Json answer = json::parse(meAnswer.toStdString());
        // Adding the path turns the row into a complete script: the 503 row becomes status 503,
        // body "down", for the profile address.
        answer["path"] = "/v1/account/me";
        m_server->script(answer);
        m_controller->refresh_account();
        QVERIFY(settle());
        QCOMPARE(m_page->profile_line(), line);
        QCOMPARE(m_page->form_shown(), form);
        // The form and the sign-out button exclude each other, so one expected value covers both.
        QCOMPARE(m_page->logout_button()->isHidden(), form);
    }

    // A stored token that cannot be sent (the member's or this PC's relay
    // credential): the page says the sign-in is damaged and offers a new one,
    // which replaces both tokens.
    void damagedSignInAsksForANewOne_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::newRow("member token") << "Quillorbit/Member";
        QTest::newRow("relay credential") << "Quillorbit/Updater";
    }
    void damagedSignInAsksForANewOne()
    {
        QFETCH(QString, entry);
        m_store->entries["Quillorbit/Member"] = {"member-token-tester-0123456789abcdef", {}, {}};
        m_store->entries["Quillorbit/Updater"] = {"update-token-tester-0123456789abcdef", {}, {}};
        // Overwrites just the entry named by the row and leaves the other intact. The line break
        // in the middle is what makes the value unfit for a request header.
        m_store->entries[entry] = {"token-0123456789abcdef\nX-Injected: 1", {}, {}};
        m_controller->refresh_account();
        QVERIFY(settle());
        QCOMPARE(m_page->profile_line(), QString("저장된 로그인 정보가 손상되었습니다. 다시 로그인해 주세요."));
        QVERIFY(m_page->form_shown());
        QVERIFY(m_page->logout_button()->isHidden());
        for (const auto& r : m_server->requests())
            QVERIFY(!r.header("Authorization").contains("X-Injected"));

        type("tester", kPassword);
        m_page->submit();
        QVERIFY(settle());
        QVERIFY(!m_page->form_shown());
        QCOMPARE(m_page->profile_line(), QString("병원: 테스트병원"));
        // In the relay row this entry held the damaged value, so finding the good token here shows
        // that the sign-in replaced it.
        QCOMPARE(m_store->entries["Quillorbit/Updater"].secret, QString("update-token-tester-0123456789abcdef"));
    }

    // Without a usable system keyring: the page's profile line and the
    // sign-in's message say that the keyring is what to fix, and how.
    void keyringOutcomesAreTold_data() { test::add_request_outcome_rows({"keyring unavailable", "keyring refused"}); }
    // Goes through two failures per row: first the keyring cannot be read, then it reads but
    // cannot be written. Both must be explained in the words the shared row expects.
    void keyringOutcomesAreTold()
    {
        QFETCH(QString, outcome);
        const bool refused = outcome == u"keyring refused";
        (refused ? m_store->refused : m_store->unavailable) = true;
        m_controller->refresh_account();
        QVERIFY(settle());
        QO_VERIFY_OUTCOME_WORDS(m_page->profile_line());

        // The keyring reads again, but keeps no token: the sign-in says why.
        m_store->refused = m_store->unavailable = false;
        m_store->failWrites = true;
        // The write fails with the same status as the read did, so the row's expected words fit
        // both halves of the test.
        m_store->writeFailure = refused ? platform::CredentialStatus::Refused : platform::CredentialStatus::Unavailable;
        type("tester", kPassword);
        m_page->submit();
        QVERIFY(settle());
        // The message first says what failed; the keyring's reason follows this fixed beginning.
        QVERIFY(m_page->message().startsWith(QStringLiteral("업데이트 인증키를 저장하지 못했습니다. ")));
        QO_VERIFY_OUTCOME_WORDS(m_page->message());
        QCOMPARE(m_page->message_color(), QString(ui::hub::ERROR));
    }

    // The relay may refuse this PC's registration while the account is
    // signed in: the page a refused request points to offers the new sign-in.
    void signedInMemberCanSignInAgain()
    {
        type("tester", kPassword);
        m_page->submit();
        QVERIFY(settle());
        QVERIFY(!m_page->form_shown());
        QVERIFY(!m_page->logout_button()->isHidden());
        QVERIFY(!m_page->switch_button()->isHidden());
        QCOMPARE(m_page->switch_button()->text(), QString("다시 로그인"));
        // Opens the form without signing out. The button's label turns to the cancel text, and a
        // successful sign-in turns it back.
        m_page->switch_button()->click();
        QVERIFY(m_page->form_shown());
        QCOMPARE(m_page->switch_button()->text(), QString("로그인 취소"));
        type("tester", kPassword);
        m_page->submit();
        QVERIFY(settle());
        QVERIFY(!m_page->form_shown());
        QCOMPARE(m_page->switch_button()->text(), QString("다시 로그인"));
        // The second submit has to reach the server; treating the existing session as good enough
        // would leave this at 1.
        QCOMPARE(countRequests(*m_server, "/v1/account/login"), 2);
    }

    void staleProfileReadIsDropped()
    {
        m_store->entries["Quillorbit/Member"] = {"member-token-tester-0123456789abcdef", {}, {}};
        // The 1500 ms delay keeps the profile read under way while the sign-out happens; the next
        // check makes sure it really is running.
        m_server->script({{"path", "/v1/account/me"}, {"default", true}, {"delay_ms", 1500}});
        m_controller->refresh_account();
        QVERIFY(m_jobs->running("profile"));
        const int generation = m_controller->generation();
        m_controller->logout();
        // Signing out raises the generation, so a result that began under the lower number can be
        // recognised as old.
        QVERIFY(m_controller->generation() > generation);
        QVERIFY(settle());
        // The read began with the token stored; its signed-in view must not come back.
        QVERIFY(!m_controller->has_member_token());
        QVERIFY(m_controller->logged_out());
        // By now the delayed answer has come in as well, so these checks would catch it if it
        // restored the account.
        QCOMPARE(m_controller->access()["allowed"], Json(false));
        QCOMPARE(m_page->profile_line(), QString());
        QVERIFY(m_page->form_shown());
        QCOMPARE(m_page->message(), QString("로그아웃되었습니다."));
    }

    void signOutWithTheServerDown()
    {
        type("tester", kPassword);
        m_page->submit();
        QVERIFY(settle());
        QVERIFY(m_store->entries.contains("Quillorbit/Member"));
        // The sign-in above used the real server. From here on new clients get a port on which
        // nothing listens, so only the sign-out fails.
        m_base = QStringLiteral("http://127.0.0.1:%1").arg(test::TestServerProcess::unusedPort());
        m_page->logout_button()->click();
        QVERIFY(settle());
        QCOMPARE(m_page->message(), account::member_message(QStringLiteral("unavailable")));
        // The member token goes even though the server could not be told, while the PC's relay
        // credential stays.
        QVERIFY(!m_store->entries.contains("Quillorbit/Member"));
        QVERIFY(m_store->entries.contains("Quillorbit/Updater"));
        QVERIFY(m_page->form_shown());
        QVERIFY(!m_controller->has_member_token());
        QVERIFY(m_page->logout_button()->isHidden());
    }

    void accountBuiltAfterTheFirstReadShowsIt()
    {
        m_store->entries["Quillorbit/Member"] = {"member-token-tester-0123456789abcdef", {}, {}};
        // With no page alive, the result of the read reaches only the controller. The new page has
        // to take its state from there while it is being constructed, as nothing waits for events
        // before the checks.
        m_page.reset();
        m_controller->refresh_account();
        QVERIFY(settle());
        m_page = std::make_unique<AccountPage>(*m_controller);
        QCOMPARE(m_page->profile_line(), QString("병원: 테스트병원"));
        QVERIFY(!m_page->form_shown());
    }

    void switchToggleForAdministratorCredentials()
    {
        // Only an administrator credential is stored and no member token, yet the page shows the
        // signed-in view and offers an account sign-in.
        m_store->entries["Quillorbit/UpdateAdmin"] = {"admin-token-0123456789abcdef0123456789", {}, {}};
        m_controller->refresh_account();
        QVERIFY(settle());
        QVERIFY(m_controller->can_view_diagnostics());
        QVERIFY(!m_page->form_shown());
        QVERIFY(!m_page->switch_button()->isHidden());
        QCOMPARE(m_page->switch_button()->text(), QString("계정 로그인"));
        // Text left in the hidden field must be gone when the form opens.
        m_page->password_entry()->setText("typed");
        m_page->switch_button()->click();
        QVERIFY(m_page->form_shown());
        QCOMPARE(m_page->switch_button()->text(), QString("로그인 취소"));
        QCOMPARE(m_page->password_entry()->text(), QString());
        m_page->switch_button()->click();
        QVERIFY(!m_page->form_shown());
    }

    // Last: after every sign-in above, the password is nowhere on disk or in the store.
    void passwordIsNeverStored()
    {
        type("tester", kPassword);
        m_page->submit();
        QVERIFY(settle());
        // A second password is put in around the sign-out, so the search below covers a rejected
        // one as well as the accepted one.
        type("tester", "wrong-password-xyz");
        m_page->logout_button()->click();
        QVERIFY(settle());
        m_page->submit();
        QVERIFY(settle());
        // Closes the log so that everything written to it is on disk before the files are read.
        log::shutdown_logger();
        int files = 0;
        // Hidden files must be asked for explicitly, or the iterator would skip names that begin
        // with a dot.
        QDirIterator it(m_home->root(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            ++files;
            const QByteArray bytes = test::readFile(path);
            QVERIFY2(!bytes.contains(kPassword.toUtf8()), qPrintable(path));
            QVERIFY2(!bytes.contains("wrong-password-xyz"), qPrintable(path));
        }
        // Without a file the loop would check nothing and the test would pass for no reason.
        QVERIFY(files > 0); // the log at least
        for (const auto& entry : m_store->entries) {
            QVERIFY(!entry.secret.contains(kPassword));
            QVERIFY(!entry.username.contains(kPassword));
            QVERIFY(!entry.comment.contains(kPassword));
        }
        // Opens the logger again so that cleanup finds it running, as after the other tests.
        log::setup_logger();
    }
};

// The class with Q_OBJECT is defined in this source file, so its moc output has to be included
// here as well.
QTEST_MAIN(TestAccountPage)
#include "test_account_page.moc"
