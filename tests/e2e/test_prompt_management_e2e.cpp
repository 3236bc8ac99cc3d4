// The personal prompt management window as a user reaches it: the main
// window child of the built executable on its "AI·프롬프트" page, signed in
// (real keyring) at the loopback account and prompt server. The button opens
// the window; a delete and a restore through the comparison window reach the
// server; the history viewer's copy lands on the X clipboard.

#include "desktop_harness.h"
#include "main_test_server.h"
#include "member_tool_client.h"
#include "temp_home.h"
#include "test_server_process.h"
#include "tray_e2e_harness.h"
#include "utils/yaml.h"

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QtTest>

using namespace qo;

namespace {

// Milliseconds. Used for steps that another process finishes, such as a window appearing or a
// request arriving, so it is a ceiling and not an expected time.
constexpr int kWait = 30000;

bool spin(const std::function<bool()>& condition, int timeoutMs = kWait)
{
    return test::spinUntil(condition, timeoutMs);
}

// Runs a command to its end and returns its trimmed standard output. The exit code is not looked
// at: a program that cannot start, fails or prints nothing gives an empty string, which callers
// read as "not yet" and poll again.
QString tool(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(10000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// The first mapped window whose title is `title`; empty when none.
QString windowNamed(const QString& title)
{
    // xdotool takes the name as a regular expression, so the anchors keep longer titles that
    // merely contain this one from matching. Splitting empty output still gives one empty element,
    // so first() is valid when no window is found.
    return tool(QStringLiteral("xdotool"), {"search", "--onlyvisible", "--name", QStringLiteral("^%1$").arg(title)})
        .split(QLatin1Char('\n'))
        .first()
        .trimmed();
}

// The coordinates count from the window's top left corner, but the press lands on whatever is
// topmost under the pointer. The target must therefore be uncovered and finished with its layout.
void click(const QString& window, int x, int y)
{
    tool(QStringLiteral("xdotool"), {"mousemove", "--window", window, QString::number(x), QString::number(y)});
    tool(QStringLiteral("xdotool"), {"click", "1"});
}

void key(const QString& window, const QString& keys)
{
    // The key command names no window and goes to the one with the focus, so --sync holds it back
    // until the activation has taken effect.
    tool(QStringLiteral("xdotool"), {"windowactivate", "--sync", window});
    tool(QStringLiteral("xdotool"), {"key", keys});
}

// Saves the window as a picture and loads it again. A null image means that nothing readable was
// written; otherwise its size also serves to find buttons that sit at a dialog's right and bottom
// edges.
QImage shoot(const QString& window, const QString& name)
{
    const QString path = QStringLiteral(QO_MANAGE_SHOTS_DIR "/") + name;
    QDir().mkpath(QStringLiteral(QO_MANAGE_SHOTS_DIR));
    QProcess::execute(QStringLiteral("import"), {QStringLiteral("-window"), window, path});
    return QImage(path);
}

// The system text is the same in each entry; the clipboard text expected from the history viewer
// repeats it.
Json prompt(const char* user) { return Json{{"system", "시스템"}, {"user", user}}; }

} // namespace

class TestPromptManagementE2e : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;
    std::unique_ptr<test::TestServerProcess> m_server;
    std::unique_ptr<test::MainTestServer> m_main;
    // A plain sleep process that plays the tray. Its process id is the parent the window is told
    // about, both on the command line and in the snapshot.
    QProcess m_tray;
    QProcess m_window;

    QString hubLog() const { return QString::fromUtf8(test::readFile(m_home->userDataDir() + QStringLiteral("/main_hub.log"))); }

    // Counts from the server's start, as the test never resets the record. The thresholds for the
    // trash listing therefore rise through the scenario: 1 on opening, 2 after the delete, 3 after
    // the restore.
    int sent(const QByteArray& method, const QByteArray& path)
    {
        int count = 0;
        for (const test::RecordedRequest& r : m_server->requests(false))
            count += r.method == method && r.path == path ? 1 : 0;
        return count;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // A skip here skips the test slot too, so nothing below runs without a display and a
        // session bus.
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") || qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("needs desktop_session.sh and keyring_session.sh");
        m_home = std::make_unique<test::TempHome>();
        m_server = std::make_unique<test::TestServerProcess>();
        QVERIFY(test::signInTester(m_server->baseUrl()));
        // memo_back exists twice with different texts, as a current prompt and as trash item T-1,
        // so restoring it needs a choice between the two. my_memo and memo_back are missing from
        // the baseline, while the other two entries equal theirs.
        m_server->patchState(Json{
            {"prompts",
             {{"personal",
               {{"id", "U-1"},
                {"prompts",
                 {{"my_memo", prompt("MEMO-LINE-1\nMEMO-LINE-2")},
                  {"memo_back", prompt("지금 글")},
                  {"default", prompt("기본 Auto")},
                  {"document_opinion", prompt("소견서")}}},
                {"baseline", {{"default", prompt("기본 Auto")}, {"document_opinion", prompt("소견서")}}}}},
              {"trash", Json::array({{{"trash_id", "T-1"},
                                      {"id", "T-1"},
                                      {"key", "memo_back"},
                                      {"mode_key", "memo_back"},
                                      {"label", "memo_back"},
                                      {"created_at", "2024-03-02T10:00:00Z"},
                                      {"expires_at", "2099-01-01T00:00:00Z"},
                                      {"entry", prompt("휴지통 글")}}})}}}});
        // The installed official pack and the pack file of a run from source.
        const QByteArray pack = yaml::dump(Json{{"default", prompt("기본 Auto")}, {"document_opinion", prompt("소견서")}});
        QVERIFY(QDir().mkpath(m_home->baseDir() + QStringLiteral("/_defaults")));
        test::writeFile(m_home->baseDir() + QStringLiteral("/_defaults/prompts.yaml"), pack);
        test::writeFile(m_home->baseDir() + QStringLiteral("/prompts.yaml"), pack);
        const QString records = m_home->path(QStringLiteral("records"));
        QVERIFY(QDir().mkpath(records));
        test::writeFile(m_home->baseDir() + QStringLiteral("/config.yaml"),
                        QStringLiteral("specimen_dir: \"%1\"\nsave_history: true\n").arg(records).toUtf8());
        m_main = std::make_unique<test::MainTestServer>();
        m_tray.start(QStringLiteral("sleep"), {QStringLiteral("600")});
        QVERIFY(m_tray.waitForStarted());
        // The answer has to be in place before the window starts. "page" puts it on the prompts
        // page, and "parent_pid" agrees with the --parent-pid argument below.
        m_main->reply("snapshot", Json{{"ok", true},
                                       {"parent_pid", m_tray.processId()},
                                       {"page", "prompts"},
                                       {"sequence", 1},
                                       {"version", "9.9.9"},
                                       {"storage_setup_sequence", 0},
                                       {"jobs", Json::object()},
                                       {"recent", Json::array()}});
        m_window.setProcessChannelMode(QProcess::ForwardedChannels);
        m_window.start(test::quillorbitExe(),
                       {QStringLiteral("--internal-main-window"), QStringLiteral("--parent-pid"), QString::number(m_tray.processId())});
        QVERIFY(m_window.waitForStarted(kWait));
    }

    void cleanupTestCase()
    {
        // The window goes first, since it still uses both servers and the home folder. It is not
        // running when setup was skipped or stopped early.
        if (m_window.state() != QProcess::NotRunning) {
            m_window.kill();
            m_window.waitForFinished();
        }
        m_tray.kill();
        m_tray.waitForFinished();
        m_main.reset();
        m_server.reset();
        m_home.reset();
    }

    void managementFromThePromptsPage()
    {
        QVERIFY2(spin([&] { return hubLog().contains(QStringLiteral("Main UI page ready: prompts")); }), qPrintable(hubLog()));
        QString main;
        // Searched by process id, as no other window of this process has been opened yet.
        QVERIFY(spin([&] {
            main = tool(QStringLiteral("xdotool"), {"search", "--onlyvisible", "--pid", QString::number(m_window.processId())})
                       .split(QLatin1Char('\n'))
                       .first();
            return !main.isEmpty();
        }));
        QVERIFY(test::e2e::waitForSettledFrame(main));
        QVERIFY(!shoot(main, QStringLiteral("main_prompts.png")).isNull());

        // "내 개인 프롬프트 관리" on the page's management card.
        click(main, 293, 702); // where the 1080 × 800 window puts it
        const QString title = QStringLiteral("Quillorbit · 내 개인 프롬프트 관리");
        QString manage;
        QVERIFY2(spin([&] { return !(manage = windowNamed(title)).isEmpty(); }), qPrintable(hubLog()));
        QVERIFY(spin([&] { return sent("GET", "/v2/prompts/personal/trash") >= 1; }));
        QVERIFY(test::e2e::waitForSettledFrame(manage));
        QVERIFY(!shoot(manage, QStringLiteral("management.png")).isNull());

        // The first prompt's versions; the copy puts the whole version on the clipboard.
        click(manage, 60, 258);
        click(manage, 75, 575);
        QString viewer;
        QVERIFY(spin([&] { return !(viewer = windowNamed(QStringLiteral("Quillorbit · 프롬프트 내용·이력"))).isEmpty(); }));
        QVERIFY(test::e2e::waitForSettledFrame(viewer));
        QVERIFY(!shoot(viewer, QStringLiteral("history_viewer.png")).isNull());
        click(viewer, 85, 645);
        const QString rule(24, QChar(0x2500));
        // arg() replaces both %1 marks with the same rule of 24 line characters. No newline is
        // expected at the end because tool() trims what xclip prints.
        const QString whole = QStringLiteral("시스템 프롬프트\n%1\n시스템\n\n사용자 프롬프트\n%1\nMEMO-LINE-1\nMEMO-LINE-2").arg(rule);
        QVERIFY(spin([&] { return tool(QStringLiteral("xclip"), {"-o", "-selection", "clipboard"}) == whole; }, 10000));
        key(viewer, QStringLiteral("Escape"));
        // The viewer must be gone before the next clicks, or it could take those meant for the
        // management window.
        QVERIFY(spin([&] { return windowNamed(QStringLiteral("Quillorbit · 프롬프트 내용·이력")).isEmpty(); }));

        // Delete the first prompt, answering the question with its "Yes".
        click(manage, 60, 258);
        click(manage, 182, 575);
        QString question;
        QVERIFY(spin([&] { return !(question = windowNamed(QStringLiteral("개인 프롬프트 삭제"))).isEmpty(); }));
        QVERIFY(test::e2e::waitForSettledFrame(question));
        const QImage asked = shoot(question, QStringLiteral("delete_question.png"));
        QVERIFY(!asked.isNull());
        // Measured from the right and bottom edges, so the dialog's size does not matter: at 400 ×
        // 150 the press lands at (242, 130).
        click(question, asked.width() - 158, asked.height() - 20); // "예", left of "아니요"
        QVERIFY(spin([&] { return sent("DELETE", "/v2/prompts/personal") == 1; }));

        // Restore the older trash item through the choice view.
        const bool refreshed = spin([&] { return sent("GET", "/v2/prompts/personal/trash") >= 2; });
        shoot(manage, QStringLiteral("management_deleted.png"));
        QVERIFY(refreshed);
        QVERIFY(test::e2e::waitForSettledFrame(manage));
        // Switches the list to the trash. The row clicked next has the same position as in the
        // prompt list.
        click(manage, 145, 171);
        QVERIFY(test::e2e::waitForSettledFrame(manage));
        QVERIFY(!shoot(manage, QStringLiteral("management_trash.png")).isNull());
        click(manage, 60, 258);
        click(manage, 870, 575);
        QString compare;
        QVERIFY(spin([&] { return !(compare = windowNamed(QStringLiteral("Quillorbit · 복원 내용 비교"))).isEmpty(); }));
        QVERIFY(test::e2e::waitForSettledFrame(compare));
        const QImage choice = shoot(compare, QStringLiteral("restore_choice.png"));
        QVERIFY(!choice.isNull());
        // Nothing in the comparison is changed before this press, so the "restored" checked below
        // is the choice the view starts with.
        click(compare, choice.width() - 80, choice.height() - 30);
        QString confirm;
        QVERIFY(spin([&] { return !(confirm = windowNamed(QStringLiteral("프롬프트 복원"))).isEmpty(); }));
        QVERIFY(test::e2e::waitForSettledFrame(confirm));
        const QImage confirmation = shoot(confirm, QStringLiteral("restore_question.png"));
        QVERIFY(!confirmation.isNull());
        click(confirm, confirmation.width() - 158, confirmation.height() - 20);
        QVERIFY(spin([&] { return sent("POST", "/v2/prompts/personal/restore") == 1; }));
        Json body;
        for (const test::RecordedRequest& r : m_server->requests())
            if (r.method == "POST" && r.path == "/v2/prompts/personal/restore")
                body = r.json();
        // Only the seeded item may be named, not the prompt deleted a moment ago.
        QCOMPARE(body["trash_ids"], Json::array({"T-1"}));
        QCOMPARE(body["choices"], (Json{{"memo_back", "restored"}}));
        QVERIFY(spin([&] { return sent("GET", "/v2/prompts/personal/trash") >= 3; }));
        QVERIFY(test::e2e::waitForSettledFrame(manage));
        QVERIFY(!shoot(manage, QStringLiteral("management_restored.png")).isNull());

        // A second press brings the open window forward and refreshes it; no second window.
        const int reviews = sent("GET", "/v2/prompts/personal/review");
        // The management window may cover the button, and the click would then go to it.
        tool(QStringLiteral("xdotool"), {"windowraise", main});
        QVERIFY(test::e2e::waitForSettledFrame(main));
        click(main, 293, 702);
        QVERIFY(spin([&] { return sent("GET", "/v2/prompts/personal/review") > reviews; }));
        QCOMPARE(tool(QStringLiteral("xdotool"), {"search", "--onlyvisible", "--name", QStringLiteral("^%1$").arg(title)}).split(QLatin1Char('\n')).size(), 1);
    }
};

QTEST_MAIN(TestPromptManagementE2e)
#include "test_prompt_management_e2e.moc"
