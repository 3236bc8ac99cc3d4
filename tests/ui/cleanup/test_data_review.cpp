// The data review window on a real X server: the inventory it shows, the
// refusals, the final question (answered by the test), the move to a
// temporary Trash, the close refused during a task, and its screenshot.

#include "core/cleanup/app_cleanup.h"
#include "main_test_server.h"
#include "settled_frame.h"
#include "temp_home.h"
#include "ui/cleanup/data_review_window.h"
#include "ui/toolkit/hub_theme.h"
#include "wait_deadline.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QtTest>

#include <memory>

using namespace qo;
using namespace qo::cleanup;
namespace hub = qo::ui::hub;
using qo::ui::cleanup::DataCleanupDialog;
using qo::test::writeFile;

namespace {

// Decodes a UTF-8 literal, so that the Korean texts can be compared with the window's strings
// character for character.
QString u(const char* text) { return QString::fromUtf8(text); }

// Starts with a space because it is appended directly to the reason of a stopped task, as in "중단됨:
// " + reason + this.
const char* kStuck = " 목록과 휴지통을 확인한 뒤 다시 시도하세요.";

// A prefix whose executable is a copy of the shell: its children stand for the
// installed program's processes.
QString shellPrefix(const qo::test::TempHome& home)
{
    const QString prefix = home.path("prefix");
    QDir().mkpath(prefix + "/bin");
    const QString exe = prefix + "/bin/quillorbit";
    QFile::copy(QStringLiteral("/bin/sh"), exe);
    // The owner needs the execute bit, because the tests start this copy through QProcess with
    // shell scripts as arguments.
    QFile::setPermissions(exe, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return prefix;
}

// A temporary home with one history file, two patient folders, a config file and a log folder. The
// order of the members matters: storage and prefix are initialised from home, so home must stay
// declared first, which also makes it the last to be destroyed.
struct Fixture {
    qo::test::TempHome home;
    QString storage = home.path("store/specimens");
    QString prefix = shellPrefix(home);
    Fixture()
    {
        writeFile(storage + "/_history/history.log", "h\n");
        // 1536 * 1024 bytes is exactly 1.5 MB. The one byte in b.txt does not change the rounded
        // figure, so the group's label reads "2개 파일 · 1.5 MB".
        writeFile(storage + "/11111111/11111111_a.txt", QByteArray(1536 * 1024, 'a'));
        writeFile(storage + "/22222222/22222222_b.txt", "b");
        writeFile(home.baseDir() + "/config.yaml", "hotkey: ctrl+alt+shift+c\n");
        writeFile(home.baseDir() + "/logs/quillorbit.log", "log\n");
    }
    // Points the inventory at the temporary folders, so a test that moves data works on the
    // fixture's files.
    InventoryPlaces places() const { return {home.baseDir(), home.home(), {}, prefix}; }
    qo::settings::Settings config() const { return qo::settings::parse(Json{{"specimen_dir", storage.toStdString()}}); }
};

// Runs the event loop until the window's task is over, and returns false on timeout. The condition
// is tested before any waiting, so this returns at once if no task has begun; call it after the
// step that starts one.
bool idle(DataCleanupDialog& d, int timeoutMs = 15000)
{
    return QTest::qWaitFor([&] { return !d.busy(); }, timeoutMs);
}

// Counts exact matches with the alpha byte masked off. Blended pixels at the edges of text and
// rounded corners do not match, so callers compare against a lower bound and not an exact area.
int countColour(const QImage& image, const QColor& colour)
{
    int n = 0;
    const QRgb wanted = colour.rgb() & 0xffffff;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            n += (image.pixel(x, y) & 0xffffff) == wanted;
    return n;
}

} // namespace

// Each test builds its own Fixture and window, and waits with idle() for the first inventory.
// Tests that go further tick groups, install an answer with set_asker() where the final question
// may come up, call confirm_local() and then check the status line and the files on disk. The
// asker must be in place before confirm_local(), since the question is asked from within that
// task.
class TestDataReview : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void showsTheGroupsAndTheirLists();
    void groupWithAnErrorStaysLocked();
    void nothingTickedClosesNothing();
    void answeringNoMovesNothing();
    void answeringYesMovesToTheTrash();
    void trayWorkStopsBeforeAnythingCloses();
    void appStartedAgainBeforeTheMoveMovesNothing();
    void closeRefusedWhileATaskRuns();
    void screenshotIsPainted();
};

void TestDataReview::showsTheGroupsAndTheirLists()
{
    Fixture f;
    DataCleanupDialog d(f.config(), f.prefix, f.places());
    d.show();
    QVERIFY(idle(d));
    QCOMPARE(d.status_text(), u("목록을 검토한 뒤 삭제할 항목만 선택하세요. 선택하지 않은 항목은 보존됩니다."));
    for (const char* key : {"history", "patients", "settings", "logs"}) {
        QVERIFY(d.group_box(key));
        QVERIFY(d.group_box(key)->isEnabled());
        QVERIFY(!d.group_box(key)->isChecked()); // everything is kept by default
    }
    const auto labels = d.findChildren<QLabel*>();
    // The label is searched by its text among all the labels, so the test does not depend on where
    // the group puts it.
    const bool counted = std::any_of(labels.begin(), labels.end(),
                                     [](QLabel* l) { return l->text() == QString::fromUtf8("2개 파일 · 1.5 MB"); });
    QVERIFY(counted);

    d.show_list("patients");
    QCOMPARE(d.list_windows().size(), 1);
    // The list opens with the group's top entries, then a blank line, then each entry followed by
    // its contents. The blank at index 2 also proves that _history, which lies in the same storage
    // folder, is not listed among the patients' entries.
    const QStringList lines = d.list_windows().first()->text().split('\n');
    QCOMPARE(lines.at(0), f.storage + "/11111111");
    QCOMPARE(lines.at(1), f.storage + "/22222222");
    QCOMPARE(lines.at(2), QString());
    QCOMPARE(lines.at(3), f.storage + "/11111111");
    QCOMPARE(lines.at(4), f.storage + "/11111111/11111111_a.txt");
    QCOMPARE(d.list_windows().first()->windowTitle(), u("환자별 저장 자료·저장 폴더의 기타 자료"));
}

// A relative storage path makes the two groups that depend on it unusable, while the logs group
// can still be chosen.
void TestDataReview::groupWithAnErrorStaysLocked()
{
    Fixture f;
    DataCleanupDialog d(qo::settings::parse(Json{{"specimen_dir", "relative/specimens"}}), f.prefix, f.places());
    QVERIFY(idle(d));
    QVERIFY(!d.group_box("patients")->isEnabled());
    QVERIFY(!d.group_box("history")->isEnabled());
    const auto labels = d.findChildren<QLabel*>();
    QVERIFY(std::any_of(labels.begin(), labels.end(), [](QLabel* l) { return l->text() == u(MSG_RELATIVE); }));
    // Still locked after a task ran.
    d.group_box("logs")->setChecked(true);
    // Answering no lets a whole task run without moving the logs, so what follows tests only
    // whether the end of a task unlocks the wrong groups.
    d.set_asker([](QWidget*, const QString&, const QString&) { return false; });
    d.confirm_local();
    QVERIFY(idle(d));
    QVERIFY(!d.group_box("patients")->isEnabled());
    QVERIFY(d.group_box("logs")->isEnabled());
}

// The empty selection is refused inside confirm_local() itself: the window is not busy right
// afterwards, and the tray, though ready to answer, has received no status request.
void TestDataReview::nothingTickedClosesNothing()
{
    Fixture f;
    qo::test::MainTestServer tray;
    tray.reply("cleanup_status", Json{{"ok", true}, {"jobs", Json::object()}});
    DataCleanupDialog d(f.config(), f.prefix, f.places());
    QVERIFY(idle(d));
    d.confirm_local();
    QVERIFY(!d.busy());
    QCOMPARE(d.status_text(), u("삭제할 데이터를 선택하세요."));
    QCOMPARE(tray.requests("cleanup_status").size(), 0);
}

void TestDataReview::answeringNoMovesNothing()
{
    Fixture f;
    DataCleanupDialog d(f.config(), f.prefix, f.places());
    QVERIFY(idle(d));
    QString asked;
    QString title;
    // Keeps the title and text of the question for the checks below and answers no.
    d.set_asker([&](QWidget*, const QString& t, const QString& text) {
        title = t;
        asked = text;
        return false;
    });
    d.group_box("patients")->setChecked(true);
    d.confirm_local();
    QVERIFY(idle(d));
    QCOMPARE(title, u("삭제할 내용 최종 확인"));
    // The question names the ticked group with its file count, then its top entries indented by
    // two spaces, a blank line, and the groups that are kept.
    const QStringList lines = asked.split('\n');
    QCOMPARE(lines.at(0), u("• 환자별 저장 자료·저장 폴더의 기타 자료: 2개 파일"));
    QCOMPARE(lines.at(1), "  " + f.storage + "/11111111");
    QCOMPARE(lines.at(2), "  " + f.storage + "/22222222");
    QCOMPARE(lines.at(3), QString());
    QCOMPARE(lines.at(4), u("보존: 추출·입력 기록 및 평가 원본, 이 PC의 모든 계정 설정·개인 프롬프트, 로그·임시 파일"));
    QVERIFY(asked.endsWith(u("계속할까요?")));
    QVERIFY(QFile::exists(f.storage + "/11111111/11111111_a.txt"));
    // An empty Trash folder is accepted as well as a missing one, because creating the folder
    // moves nothing.
    QVERIFY(!QDir(f.home.home() + "/.local/share/Trash/files").exists()
            || QDir(f.home.home() + "/.local/share/Trash/files").isEmpty());
}

void TestDataReview::answeringYesMovesToTheTrash()
{
    Fixture f;
    DataCleanupDialog d(f.config(), f.prefix, f.places());
    QVERIFY(idle(d));
    d.set_asker([](QWidget*, const QString&, const QString&) { return true; });
    d.group_box("patients")->setChecked(true);
    d.group_box("logs")->setChecked(true);
    d.confirm_local();
    QVERIFY(idle(d));
    QTRY_VERIFY_WITH_TIMEOUT(!d.busy(), qo::test::kWaitDeadlineMs);
    QVERIFY(idle(d));
    // Entries are counted, not files: two patient folders and the logs folder make 3.
    QCOMPARE(d.status_text(), u("휴지통 이동 3건 · 실패 0건."));
    QVERIFY(!QFile::exists(f.storage + "/11111111"));
    QVERIFY(QFile::exists(f.home.home() + "/.local/share/Trash/files/11111111/11111111_a.txt"));
    QVERIFY(QFile::exists(f.home.home() + "/.local/share/Trash/files/logs/quillorbit.log"));
    QVERIFY(QFile::exists(f.storage + "/_history/history.log")); // not chosen
    QVERIFY(QFile::exists(f.home.baseDir() + "/config.yaml"));
    // The result window is the last one in the list, after any list windows opened earlier.
    const QString result = d.list_windows().last()->text();
    QVERIFY(result.contains(u("이동 완료: ") + f.storage + "/11111111"));
    QCOMPARE(d.list_windows().last()->windowTitle(), u("정리 결과"));
    for (const char* key : {"patients", "logs"}) {
        QVERIFY(!d.group_box(key)->isChecked());
        QVERIFY(!d.group_box(key)->isEnabled()); // a new removal needs a new review
    }
    QVERIFY(d.groups().isEmpty());
}

// The tray reports running work through multi_active, which must stop the task before the question
// is asked and before the app is told to quit.
void TestDataReview::trayWorkStopsBeforeAnythingCloses()
{
    Fixture f;
    qo::test::MainTestServer tray;
    tray.reply("cleanup_status", Json{{"ok", true}, {"jobs", Json::object()}, {"multi_active", true}});
    // A reply to quit is prepared although none is expected, so a wrongly sent request would be
    // recorded and fail the count below.
    tray.reply("quit", Json{{"ok", true}});
    QProcess app;
    // The shell blocks in read because QProcess keeps its input pipe open, so it stands for a
    // running app until it is killed.
    app.start(f.prefix + "/bin/quillorbit", {"-c", "read -r line"});
    QVERIFY(app.waitForStarted());
    DataCleanupDialog d(f.config(), f.prefix, f.places());
    QVERIFY(idle(d));
    bool asked = false;
    // The assignment does two jobs: it records that the question came up, and its value answers
    // yes.
    d.set_asker([&](QWidget*, const QString&, const QString&) { return asked = true; });
    d.group_box("patients")->setChecked(true);
    d.confirm_local();
    QVERIFY(idle(d));
    QCOMPARE(d.status_text(), u("중단됨: ") + u(MSG_WORK_RUNNING) + u(kStuck));
    QVERIFY(!asked);
    QCOMPARE(tray.requests("quit").size(), 0);
    QCOMPARE(app.state(), QProcess::Running);
    app.kill();
    app.waitForFinished();
}

// No app runs when the task begins; one appears while the question is open. The yes must not lead
// to a move, so the check for running processes has to be repeated after the answer.
void TestDataReview::appStartedAgainBeforeTheMoveMovesNothing()
{
    Fixture f;
    DataCleanupDialog d(f.config(), f.prefix, f.places());
    QVERIFY(idle(d));
    QProcess app;
    // The user starts the program again while the final question is open.
    d.set_asker([&](QWidget*, const QString&, const QString&) {
        app.start(f.prefix + "/bin/quillorbit", {"-c", "read -r line"});
        app.waitForStarted();
        // Holds the answer back until the new process can be found by its prefix. Without this
        // wait the move could begin before the process is visible.
        [[maybe_unused]] const bool seen = QTest::qWaitFor([&] { return !qo::cleanup::processes(f.prefix).isEmpty(); });
        return true;
    });
    d.group_box("patients")->setChecked(true);
    d.confirm_local();
    QVERIFY(idle(d));
    QTRY_VERIFY_WITH_TIMEOUT(d.status_text().startsWith(u("중단됨: ")), qo::test::kWaitDeadlineMs);
    QCOMPARE(d.status_text(), u("중단됨: 앱이 다시 실행되었습니다. 종료 후 다시 확인하세요.") + u(kStuck));
    QVERIFY(QFile::exists(f.storage + "/11111111/11111111_a.txt"));
    app.kill();
    app.waitForFinished();
}

void TestDataReview::closeRefusedWhileATaskRuns()
{
    Fixture f;
    qo::test::MainTestServer tray;
    tray.reply("cleanup_status", Json{{"ok", true}, {"jobs", Json::object()}});
    tray.reply("quit", Json{{"ok", true}});
    QProcess app;
    // The shell ignores SIGTERM, so neither the tray's ok to quit nor a polite termination ends
    // it, and the task has to give up.
    app.start(f.prefix + "/bin/quillorbit", {"-c", "trap '' TERM; read -r line"});
    QVERIFY(app.waitForStarted());
    DataCleanupDialog d(f.config(), f.prefix, f.places());
    // Short stop timings make the task give up well before the 15000 ms limit of idle().
    d.set_stop_timings({600, 600});
    d.show();
    QVERIFY(idle(d));
    d.group_box("logs")->setChecked(true);
    d.confirm_local();
    // Checked without running the event loop first: confirm_local() must mark the window busy
    // before it returns, or a close could slip in between.
    QVERIFY(d.busy());
    QCOMPARE(d.status_text(), u("처리 중입니다…"));
    QVERIFY(!d.button(u("닫기"))->isEnabled());
    QVERIFY(!d.close_window());
    QVERIFY(!d.close()); // the close box too
    QVERIFY(d.isVisible());
    QVERIFY(idle(d));
    QCOMPARE(d.status_text(), u("중단됨: ") + u(MSG_STILL_RUNNING) + u(kStuck));
    QVERIFY(QFile::exists(f.home.baseDir() + "/logs/quillorbit.log"));
    QVERIFY(d.button(u("닫기"))->isEnabled());
    app.kill();
    app.waitForFinished();
    QVERIFY(d.close_window());
}

void TestDataReview::screenshotIsPainted()
{
    // The home's Documents folder as storage brings up the error lines that the red count below
    // looks for.
    Fixture f;
    DataCleanupDialog d(qo::settings::parse(Json{{"specimen_dir", QString(f.home.home() + "/Documents").toStdString()}}),
                        f.prefix, f.places());
    d.show();
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    QVERIFY(idle(d));
    const QImage shot = test::settledPicture([&] { return d.grab().toImage(); });
    QDir().mkpath(QStringLiteral(QO_REVIEW_SHOTS_DIR));
    QVERIFY(shot.save(QStringLiteral(QO_REVIEW_SHOTS_DIR "/data_review.png")));
    // The grab is in device pixels; dividing by the ratio gives the logical size on scaled screens
    // too.
    QCOMPARE(shot.size() / shot.devicePixelRatio(), QSize(920, 780));
    // The window ground, the white group card, the primary button and the error text are all painted.
    QCOMPARE(QColor(shot.pixel(4, 4)), hub::qcolor(hub::BG));
    QVERIFY(countColour(shot, hub::qcolor(hub::WHITE)) > 20000);
    QPushButton* confirm = d.button(u("선택 내용 최종 확인"));
    const QRect r(confirm->mapTo(&d, QPoint(0, 0)), confirm->size());
    // A third of the button's area is enough, since its label and blended edges are not the exact
    // face colour.
    QVERIFY(countColour(shot.copy(r), hub::qcolor(hub::PURPLE)) > r.width() * r.height() / 3);
    // The groups' error lines are drawn in the error red (anti-aliased: count reddish pixels).
    int reddish = 0;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x) {
            const QColor c(shot.pixel(x, y));
            // Red must exceed both other channels by more than 50: a blended (220, 140, 140)
            // counts, while greys and white do not.
            reddish += c.red() > c.green() + 50 && c.red() > c.blue() + 50;
        }
    QVERIFY2(reddish > 100, qPrintable(QString::number(reddish)));
}

QTEST_MAIN(TestDataReview)
#include "test_data_review.moc"
