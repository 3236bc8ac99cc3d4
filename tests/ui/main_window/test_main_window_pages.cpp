// The home, records and storage parts of the main window against the
// scriptable `main` endpoint; the storage card's `storage` command is served
// by the real settings writer on a commented config.yaml.

#include "ui/main_window/home_pages.h"
#include "ui/main_window/main_window.h"
#include "ui/main_window/storage_settings.h"

#include "core/hub/hub_preferences.h"
#include "core/hub/hub_runtime.h"
#include "json_testing.h"
#include "main_test_server.h"
#include "temp_home.h"
#include "ui/toolkit/hub_buttons.h"
#include "wait_deadline.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLayout>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <unistd.h>

using namespace qo;
using namespace qo::ui::main_window;

namespace {

// Healthy, idle tray answer that tests copy and then change by key. The parent_pid is this
// process's own id, the same one makeWindow() puts in the options. With specimen_dir null and
// work_records_available false, it stands for a setup that has no records folder yet.
Json baseSnapshot(qint64 sequence = 1)
{
    return Json{{"ok", true},
                {"parent_pid", static_cast<qint64>(::getpid())},
                {"page", "home"},
                {"sequence", sequence},
                {"version", "2.0.0"},
                {"storage_setup_sequence", 0},
                {"jobs", Json::object()},
                {"recent", Json::array()},
                {"work_records_available", false},
                {"storage_config", {{"specimen_dir", nullptr}, {"save_specimen", false}, {"save_history", true}}},
                {"document_save", false},
                {"update", {{"message", "최신 버전입니다"}, {"checked_at", nullptr}, {"busy", false}}},
                {"available_version", ""}};
}

// Searches the whole tree below root, not just direct children. A missing widget gives a warning
// with its name and a null pointer, so a call chained straight onto the result crashes right after
// that warning; inside a QTRY macro the warning can repeat on each poll.
template <typename T>
T* named(QWidget& root, const QString& name)
{
    T* found = root.findChild<T*>(name);
    if (!found)
        qWarning("no widget %s", qPrintable(name));
    return found;
}

// The comments, the blank line and the trailing "# capture" let the storage test see whether the
// writer leaves foreign text alone. There is no specimen_dir key, so saving a folder has to add
// one. The hotkey text occurs once, which lets the shortcut test swap it with a plain replace.
const char kConfig[] = "# Quillorbit settings\n"
                       "hotkey: ctrl+alt+shift+c  # capture\n"
                       "\n"
                       "# where records go\n"
                       "save_specimen: false\n"
                       "save_history: true\n"
                       "model: gemini-2.5-flash\n";

} // namespace

// Each test, and each data row, runs with its own temporary home. Tests declare the server before
// the window, so on return the window is destroyed first and does not outlive the endpoint it
// polls.
class TestMainWindowPages : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;

    std::unique_ptr<MainWindow> makeWindow(int interval = 40)
    {
        MainWindowOptions options;
        options.parent_pid = ::getpid();
        options.shown_interval_ms = interval;
        // Same rate hidden as shown, so the timing of a test does not depend on whether the
        // platform treats the window as visible.
        options.hidden_interval_ms = interval;
        options.config_path = m_home->baseDir() + QStringLiteral("/config.yaml");
        auto window = std::make_unique<MainWindow>(options);
        // The pages have to be mounted before any lookup by object name can find their widgets.
        mount_pages(*window);
        window->resize(1080, 800);
        window->show();
        return window;
    }

private Q_SLOTS:
    void init() { m_home = std::make_unique<test::TempHome>(); }
    // Qt Test calls this after a failed test too, and after the test function's locals are gone,
    // so the window is already destroyed when its config folder is removed.
    void cleanup() { m_home.reset(); }

    void previewIsCutAt95CodePoints_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        // 94 letters plus one emoji are 95 code points but 96 UTF-16 units, because the emoji is a
        // surrogate pair. A limit counted with QString::size() would wrongly cut this text or
        // split the pair.
        const QString ninetyFive = QString(94, QLatin1Char('a')) + QString::fromUcs4(U"\U0001F600");
        QTest::newRow("95 whole") << ninetyFive << ninetyFive;
        // The ellipsis comes on top of the 95 kept code points: 96 go in, the last one is dropped,
        // and the result is again 96 long with the ellipsis.
        QTest::newRow("96 cut") << ninetyFive + QStringLiteral("b") << ninetyFive + QStringLiteral("…");
        // Runs of mixed spaces, tabs and line breaks become one space, and both ends are trimmed.
        QTest::newRow("white space") << QStringLiteral("  첫 줄\n\t둘째   줄 \r\n") << QStringLiteral("첫 줄 둘째 줄");
        QTest::newRow("empty") << QString() << QString();
    }

    void previewIsCutAt95CodePoints()
    {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QCOMPARE(recent_preview(text), shown);
    }

    // Each row lists top-level keys to lay over baseSnapshot(), and the exact lines expected in
    // order.
    void workStatusLines_data()
    {
        QTest::addColumn<Json>("changes");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("idle") << Json::object() << QStringList{QStringLiteral("수집 중인 화면이 없습니다. 원하는 작업을 시작하세요.")};
        QTest::newRow("jobs in tray order") << Json{{"jobs", {{"AI 처리", 2}, {"저장 검증", 1}}}}
                                            << QStringList{QStringLiteral("AI 처리 · 2건 처리 중"),
                                                           QStringLiteral("저장 검증 · 1건 처리 중")};
        // A null name must neither hide the line nor appear as text; the count of 3 is still
        // shown.
        QTest::newRow("unnamed document") << Json{{"document_active", true}, {"document_count", 3}, {"document_name", nullptr}}
                                          << QStringList{QStringLiteral("문서 · 3장 수집 중 · 작성 완료로 전송")};
        // Two activities at once give one line each, and the idle sentence disappears.
        QTest::newRow("multi and submit")
            << Json{{"multi_active", true}, {"multi_count", 4}, {"document_submitting", true}}
            << QStringList{QStringLiteral("다중 캡처 · 4장 수집 중 · 다중 캡처 전송으로 완료"),
                           QStringLiteral("문서를 작성하고 있습니다. 결과는 기존 작업 경로에서 보존합니다.")};
        // A config problem is not an activity: the idle sentence stays and the problem follows it
        // as the last line.
        QTest::newRow("config.yaml unreadable") << Json{{"config_problem", "config.yaml 파일의 2번째 줄을 읽을 수 없습니다."}}
                                                << QStringList{QStringLiteral("수집 중인 화면이 없습니다. 원하는 작업을 시작하세요."),
                                                               QStringLiteral("config.yaml 파일의 2번째 줄을 읽을 수 없습니다.")};
        // Values of the wrong type or range are skipped rather than shown or thrown on: "two" is
        // no number, -1 is no valid count and "yes" is no boolean, so what remains is the idle
        // line.
        QTest::newRow("odd fields") << Json{{"jobs", {{"AI 처리", "two"}, {"x", -1}}}, {"multi_active", "yes"}}
                                    << QStringList{QStringLiteral("수집 중인 화면이 없습니다. 원하는 작업을 시작하세요.")};
    }

    void workStatusLines()
    {
        QFETCH(Json, changes);
        QFETCH(QStringList, lines);
        Json state = baseSnapshot();
        // Replaces whole top-level values without merging, so a row that gives "jobs" supplies the
        // complete object.
        for (const auto& [key, value] : changes.items())
            state[key] = value;
        QCOMPARE(work_status_lines(state), lines);
    }

    void homeFollowsTheSnapshot()
    {
        test::MainTestServer server;
        Json state = baseSnapshot();
        server.reply("snapshot", state);
        auto window = makeWindow();
        QTRY_COMPARE_WITH_TIMEOUT(window->page(), QStringLiteral("home"), qo::test::kWaitDeadlineMs);
        QTRY_VERIFY_WITH_TIMEOUT(named<QLabel>(*window, "recentEmpty"), qo::test::kWaitDeadlineMs);
        // This pointer is used again after the second snapshot, so the page has to update the
        // button in place instead of rebuilding it.
        auto* update = named<ui::hub::Button>(*window, "homeUpdate");
        QTRY_COMPARE_WITH_TIMEOUT(update->text(), QStringLiteral("최신 버전입니다"), qo::test::kWaitDeadlineMs);
        // The start hint for storage shows while no records folder is set up, and goes away below
        // once work_records_available turns true.
        QTRY_VERIFY_WITH_TIMEOUT(named<QWidget>(*window, "homeStorageStart")->isVisible(), qo::test::kWaitDeadlineMs);
        QCOMPARE(named<QLabel>(*window, "shortcut_hotkey")->text(), QStringLiteral("Ctrl + Alt + Shift + C"));

        // The sequence keeps its value of 1, so the page's contents must follow the snapshot even
        // when the sequence does not move.
        state["sequence"] = 1;
        // An available version takes precedence on the button over the update message, which still
        // says that everything is current.
        state["available_version"] = "2.1.0";
        state["work_records_available"] = true;
        state["multi_active"] = true;
        state["multi_count"] = 2;
        state["recent"] = Json::array({Json{{"id", "0123456789abcdef01234567"},
                                            {"title", "AUTO"},
                                            {"time", "2026-01-01 09:00"},
                                            {"preview", "줄\n바꿈"}}});
        server.reply("snapshot", state);
        QTRY_COMPARE_WITH_TIMEOUT(update->text(), QStringLiteral("새 버전 2.1.0"), qo::test::kWaitDeadlineMs);
        QTRY_VERIFY_WITH_TIMEOUT(!named<QWidget>(*window, "homeStorageStart")->isVisible(), qo::test::kWaitDeadlineMs);
        QCOMPARE(named<ui::hub::Button>(*window, "work_multi")->text(), QStringLiteral("다중 캡처 전송 · 2장"));
        QTRY_VERIFY_WITH_TIMEOUT(window->findChild<QLabel*>(QStringLiteral("recentPreview")), qo::test::kWaitDeadlineMs);
        // The line break in the preview arrives as a space, as recent_preview() makes it.
        QCOMPARE(window->findChild<QLabel*>(QStringLiteral("recentPreview"))->text(), QStringLiteral("줄 바꿈"));

        // A recent row opens the history at its record; two quick clicks send one action.
        server.delay("action", 800);
        // The 800 ms delay keeps the first action unanswered while the second click arrives, which
        // is the case under test.
        server.reply("action", Json{{"ok", true}});
        auto* open = window->findChild<ui::hub::Button*>(QStringLiteral("recentOpen"));
        QVERIFY(open);
        open->click();
        open->click();
        // This proves that at least one action arrived; the wait after it gives a wrong second one
        // time to show up before the count is checked.
        QVERIFY(server.waitForRequests("action", 1));
        QTest::qWait(1200); // past the tray's 800 ms answer: a second action would have been sent
        const QList<Json> actions = server.requests("action");
        QCOMPARE(actions.size(), 1);
        // Compares the whole request, so a missing record id or an extra field fails as well.
        QCOMPARE(actions[0], (Json{{"command", "action"}, {"action", "history"}, {"record", "0123456789abcdef01234567"}}));
    }

    // A hotkey edited in config.yaml by another program shows on the page
    // at once: no new snapshot, no navigation.
    void shortcutFollowsAnEditOfTheFile()
    {
        const QString config = m_home->baseDir() + QStringLiteral("/config.yaml");
        test::writeFile(config, kConfig);
        test::MainTestServer server;
        server.reply("snapshot", baseSnapshot());
        auto window = makeWindow();
        QTRY_COMPARE_WITH_TIMEOUT(window->page(), QStringLiteral("home"), qo::test::kWaitDeadlineMs);
        QLabel* shortcut = named<QLabel>(*window, "shortcut_hotkey");
        QVERIFY(shortcut);
        // Read without waiting: the page must already have the file's hotkey when its first
        // snapshot is shown.
        QCOMPARE(shortcut->text(), QStringLiteral("Ctrl + Alt + Shift + C"));

        // The writers' way: a sibling renamed over the file; then a hand edit in place.
        test::writeFile(config + ".new", QByteArray(kConfig).replace("ctrl+alt+shift+c", "ctrl+alt+k"));
        // The rename puts a different file under the same name. A watch tied to the old file alone
        // would miss this change or go silent after it.
        QVERIFY(::rename(QFile::encodeName(config + ".new").constData(), QFile::encodeName(config).constData()) == 0);
        QTRY_COMPARE_WITH_TIMEOUT(shortcut->text(), QStringLiteral("Ctrl + Alt + K"), qo::test::kWaitDeadlineMs);
        // The in-place write comes after the rename on purpose: it shows that the file now under
        // that name is still being followed.
        test::writeFile(config, QByteArray(kConfig).replace("ctrl+alt+shift+c", "ctrl+shift+j"));
        QTRY_COMPARE_WITH_TIMEOUT(shortcut->text(), QStringLiteral("Ctrl + Shift + J"), qo::test::kWaitDeadlineMs);
        QCOMPARE(window->page(), QStringLiteral("home"));
    }

    // The guide names the history window and the records page's button as
    // they read: the same words the records page and the history card show.
    void guideNamesWhatTheWindowsShow()
    {
        test::MainTestServer server;
        server.reply("snapshot", baseSnapshot());
        auto window = makeWindow();
        QTRY_COMPARE_WITH_TIMEOUT(window->page(), QStringLiteral("home"), qo::test::kWaitDeadlineMs);
        window->navigate(QStringLiteral("records"));
        // Both cards are read again after the move to the guide, so the records page must stay
        // alive when another page is shown.
        auto* historyCard = named<ui::hub::Button>(*window, "recordButton_history");
        auto* reviewCard = named<ui::hub::Button>(*window, "recordButton_review");
        QVERIFY(historyCard && reviewCard);
        window->navigate(QStringLiteral("guide"));
        auto* guideHistory = named<ui::hub::Button>(*window, "guide_history");
        QVERIFY(guideHistory);
        QCOMPARE(guideHistory->text(), historyCard->text());
        QStringList texts;
        for (const QLabel* label : window->findChildren<QLabel*>())
            texts << label->text();
        // The expected sentence is built from the card's current text, so renaming the button
        // without changing the guide fails here. The labels are joined with line breaks and the
        // route has none, so it must stand within a single label.
        const QString route = QStringLiteral("기록 → ") + reviewCard->text() + QStringLiteral("에서");
        QVERIFY2(texts.join(u'\n').contains(route), qPrintable(route));
    }

    void recordCardsFollowTheWidth_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("sideBySide");
        // 689 and 690 are the two sides of the switch from one column to two; 750 lies well inside
        // the two-column range.
        QTest::newRow("689") << 689 << false;
        QTest::newRow("690") << 690 << true;
        QTest::newRow("750") << 750 << true;
    }

    void recordCardsFollowTheWidth()
    {
        QFETCH(int, width);
        QFETCH(bool, sideBySide);
        test::MainTestServer server;
        server.reply("snapshot", baseSnapshot());
        auto window = makeWindow();
        // After the first snapshot, which shows the tray's page (home).
        QTRY_COMPARE_WITH_TIMEOUT(window->page(), QStringLiteral("home"), qo::test::kWaitDeadlineMs);
        window->navigate(QStringLiteral("records"));
        auto* grid = named<QWidget>(*window, "recordCardGrid");
        QVERIFY(grid);
        // Wider first, so that each width is a change of the column count or none.
        grid->setFixedWidth(width == 689 ? 800 : 600);
        QTRY_COMPARE_WITH_TIMEOUT(grid->width(), width == 689 ? 800 : 600, qo::test::kWaitDeadlineMs);
        // The 689 case comes down from 800, from two columns to one. The 690 and 750 cases come up
        // from 600, from one column to two. Waiting for the starting width first makes sure that
        // the layout really passed through it.
        grid->setFixedWidth(width);
        QTRY_COMPARE_WITH_TIMEOUT(grid->width(), width, qo::test::kWaitDeadlineMs);
        QWidget* history = named<QWidget>(*window, "recordCard_history");
        QWidget* review = named<QWidget>(*window, "recordCard_review");
        // Equal tops mean one row. The check on the left edges then tells a real second column
        // from two cards lying on top of each other.
        QTRY_COMPARE_WITH_TIMEOUT(history->geometry().top() == review->geometry().top(), sideBySide, qo::test::kWaitDeadlineMs);
        QCOMPARE(review->geometry().left() > history->geometry().left(), sideBySide);
        QTRY_VERIFY_WITH_TIMEOUT(named<QLabel>(*window, "recordsPatientStatus")->text().startsWith(QStringLiteral("AUTO · 기본 기록만")), qo::test::kWaitDeadlineMs);
        // Follows from the base snapshot, in which specimen_dir is null.
        QCOMPARE(named<QLabel>(*window, "recordsStorageStatus")->text(),
                 QStringLiteral("현재 실행에서만 유지 · 보관 폴더를 설정하세요."));
    }

    void storageCardAppliesThroughTheRealWriter()
    {
        const QString config = m_home->baseDir() + QStringLiteral("/config.yaml");
        test::writeFile(config, kConfig);
        const QString parent = m_home->path(QStringLiteral("Records"));
        QVERIFY(QDir().mkpath(parent));

        // A tray whose snapshot follows what its writer stored.
        test::MainTestServer server;
        // Guards state, which the endpoint's handlers and the test body both use.
        std::mutex lock;
        Json state = baseSnapshot();
        // 1: hold the next snapshot's answer, 2: holding it, 0: answer.
        std::atomic<int> hold{0};
        // The notify is needed as well as the store: a handler blocked in hold.wait(2) is woken by
        // it and then sees that the value is no longer 2.
        const auto release = [&hold] {
            hold = 0;
            hold.notify_all();
        };
        // A failed check returns from the test early. This guard still frees a held handler, and
        // being declared after the server it runs before the server is torn down.
        const auto released = qScopeGuard(release);
        server.on("snapshot", [&](const Json&) {
            Json answer;
            {
                // The answer is copied before the hold, so it keeps the state from before the
                // save. The lock ends with this block; holding it during the wait would block the
                // storage handler, which needs it to finish the save.
                std::lock_guard guard(lock);
                answer = state;
            }
            // The exchange from 1 to 2 succeeds for a single request, so one snapshot is held and
            // others are answered directly. The value 2 also tells the test that the old state has
            // been copied.
            int asked = 1;
            if (hold.compare_exchange_strong(asked, 2))
                hold.wait(2);
            return answer;
        });
        std::atomic<bool> busy{false};
        server.on("storage", [&](const Json& request) -> Json {
            if (busy)
                return Json{{"ok", false}, {"error", hub::STORAGE_BUSY_MESSAGE}};
            // An exception from the writer becomes a refusal with its text, and the snapshot state
            // below stays untouched.
            try {
                hub::save_storage(config, hub::storage_changes_from_json(request["changes"]));
            } catch (const std::exception& error) {
                return Json{{"ok", false}, {"error", error.what()}};
            }
            std::lock_guard guard(lock);
            state["storage_config"]["specimen_dir"] = toStd(parent + QStringLiteral("/specimens"));
            state["storage_config"]["save_specimen"] = request["changes"]["save_specimen"];
            state["work_records_available"] = true;
            return Json{{"ok", true}};
        });
        auto window = makeWindow();
        QTRY_VERIFY_WITH_TIMEOUT(window->has_snapshot(), qo::test::kWaitDeadlineMs);
        // The card sits in a container of its own, without a parent, so the test controls its
        // lifetime apart from the window's pages.
        QWidget* body = new QWidget;
        body->setLayout(new QVBoxLayout);
        StorageSettings* card = add_storage_card(*window, body);
        QCOMPARE(card->folder_label()->text(), QStringLiteral("보관할 폴더를 선택하세요."));
        QCOMPARE(card->destination()->text(), QStringLiteral("폴더 선택 후 표시됩니다."));

        card->pick(parent);
        // The destination is previewed as soon as a folder is picked, before anything is sent or
        // stored.
        QCOMPARE(card->destination()->text(), QStringLiteral("환자별 저장 위치: ") + parent + QStringLiteral("/specimens"));
        card->select(QStringLiteral("save_specimen"), true);
        // A snapshot asked before the save lands after it: it must not undo it.
        hold = 1;
        // Apply must wait for 2: only then is a snapshot with the old storage settings certain to
        // be pending.
        QTRY_COMPARE_WITH_TIMEOUT(hold.load(), 2, qo::test::kWaitDeadlineMs);
        card->apply();
        QTRY_COMPARE_WITH_TIMEOUT(card->note()->text(), QStringLiteral("저장했습니다. 다음 작업부터 적용됩니다."), qo::test::kWaitDeadlineMs);
        // The spy is attached before the release, so the signal for the held answer cannot slip by
        // unseen.
        QSignalSpy applied(window.get(), &MainWindow::snapshot_applied);
        release();
        QTRY_VERIFY_WITH_TIMEOUT(!applied.isEmpty(), qo::test::kWaitDeadlineMs);
        // The test created just the parent, so this folder exists because of the save.
        QVERIFY(QFileInfo(parent + QStringLiteral("/specimens")).isDir());
        const QList<Json> sent = server.requests("storage");
        QCOMPARE(sent.size(), 1);
        // The request carries the folder the user picked; the specimens subfolder is derived from
        // it on the writer's side.
        QCOMPARE(sent[0]["changes"]["storage_parent"], Json(toStd(parent)));
        const QString written = QString::fromUtf8(test::readFile(config));
        // Only single lines changed: comments and other keys stay as they were.
        QVERIFY2(written.startsWith(QStringLiteral("# Quillorbit settings\nhotkey: ctrl+alt+shift+c  # capture\n\n# where records go\n"
                                                   "save_specimen: true\nsave_history: true\nmodel: gemini-2.5-flash\n")),
                 qPrintable(written));
        QVERIFY(written.contains(QStringLiteral("specimen_dir: \"") + parent + QStringLiteral("/specimens\"")));
        // The held answer had null here, so a null would mean that it had replaced the saved
        // folder.
        QCOMPARE(window->state()["storage_config"]["specimen_dir"], Json(toStd(parent + QStringLiteral("/specimens"))));
        // A successful save ends the pending pick, and the stored folder becomes the card's new
        // baseline.
        QVERIFY(!card->selected());
        QCOMPARE(card->original(), parent + QStringLiteral("/specimens"));

        // While a multi-capture runs every control is off; an apply sent just
        // before it started gets the tray's refusal word for word.
        card->select(QStringLiteral("document_save"), true);
        // The tray refuses already, but its snapshot does not report the multi-capture yet. The
        // card's controls are therefore still on and the apply really goes out.
        busy = true;
        card->apply();
        QTRY_COMPARE_WITH_TIMEOUT(card->note()->text(), QString::fromUtf8(hub::STORAGE_BUSY_MESSAGE), qo::test::kWaitDeadlineMs);
        // A refused save keeps the user's switch, so nothing has to be entered again.
        QVERIFY(card->value(QStringLiteral("document_save")));
        {
            std::lock_guard guard(lock);
            state["multi_active"] = true;
        }
        QTRY_VERIFY_WITH_TIMEOUT(!card->controls().front()->isEnabled(), qo::test::kWaitDeadlineMs);
        for (auto* control : card->controls())
            QVERIFY(!control->isEnabled());
        // The user's unapplied switch survives the snapshot.
        QVERIFY(card->value(QStringLiteral("document_save")));
        // Deletes the card with its container while the window it was made for still exists.
        delete body;
    }

    // Picking the configured parent again, here through a link to it, clears
    // the pending pick; applying then sends the configured folder unchanged.
    void pickingTheConfiguredParentThroughALink()
    {
        const QString parent = m_home->path(QStringLiteral("Clinic"));
        const QString link = m_home->path(QStringLiteral("ClinicLink"));
        QVERIFY(QDir().mkpath(parent + QStringLiteral("/specimens")));
        QVERIFY(QFile::link(parent, link));
        test::MainTestServer server;
        Json state = baseSnapshot();
        state["storage_config"]["specimen_dir"] = toStd(parent + QStringLiteral("/specimens"));
        state["work_records_available"] = true;
        server.reply("snapshot", state);
        server.reply("storage", Json{{"ok", true}});
        auto window = makeWindow();
        QTRY_VERIFY_WITH_TIMEOUT(window->has_snapshot(), qo::test::kWaitDeadlineMs);
        QWidget body;
        body.setLayout(new QVBoxLayout);
        StorageSettings* card = add_storage_card(*window, &body);
        // The card works with the parent of the configured folder: Clinic/specimens gives Clinic.
        QCOMPARE(card->folder(), parent);
        // A different folder first, so that there is a pending pick for the link to clear.
        card->pick(m_home->path(QStringLiteral("Other")));
        QVERIFY(card->selected());
        // The link's path differs from the configured one as text, so a plain string comparison
        // would keep this as a new pick.
        card->pick(link);
        QVERIFY(!card->selected());
        QCOMPARE(card->destination()->text(), QStringLiteral("환자별 저장 위치: ") + parent + QStringLiteral("/specimens"));
        card->apply();
        QVERIFY(server.waitForRequests("storage", 1));
        const Json changes = server.requests("storage").first()["changes"];
        // With no pending pick the request names the full specimen_dir, not a storage_parent as it
        // does after a new pick.
        QCOMPARE(changes["specimen_dir"], Json(toStd(parent + QStringLiteral("/specimens"))));
        QVERIFY(!changes.contains("storage_parent"));
        QTRY_COMPARE_WITH_TIMEOUT(card->note()->text(), QStringLiteral("저장했습니다. 다음 작업부터 적용됩니다."), qo::test::kWaitDeadlineMs);
    }

    void storageCardWithoutAFolderAsksForOne()
    {
        test::MainTestServer server;
        server.reply("snapshot", baseSnapshot());
        auto window = makeWindow();
        QTRY_VERIFY_WITH_TIMEOUT(window->has_snapshot(), qo::test::kWaitDeadlineMs);
        int chooserOpened = 0;
        QString chooserTitle;
        // Stands in for the folder dialog, which would otherwise wait for a user. The empty string
        // returned means that the user cancelled.
        set_folder_chooser([&](QWidget*, const QString& title, const QString&) {
            ++chooserOpened;
            chooserTitle = title;
            return QString();
        });
        QWidget body;
        body.setLayout(new QVBoxLayout);
        StorageSettings* card = add_storage_card(*window, &body);
        card->apply();
        // Checked right after apply(), so the chooser has to open within that call.
        QCOMPARE(chooserOpened, 1);
        QCOMPARE(chooserTitle, QStringLiteral("기본 데이터 폴더 선택"));
        QCOMPARE(card->note()->text(), QStringLiteral("기본 데이터 폴더를 선택하세요."));
        QTest::qWait(200); // a storage request that should not go out would leave within this time
        QVERIFY(server.requests("storage").isEmpty());
        // The hook is set outside any window and captures this test's locals by reference, so it
        // must be taken out before they go.
        set_folder_chooser({});
    }

    // config.yaml cannot be read: the card names the file and line instead of
    // asking for a folder, and applying asks for nothing the file could not take.
    void storageCardPointsAtAnUnreadableFile()
    {
        const QString problem = QStringLiteral("config.yaml 파일의 2번째 줄을 읽을 수 없습니다: 괄호 [ ] 또는 { }의 짝이 "
                                               "맞지 않습니다. 메모장 등으로 그 줄을 고쳐 저장하면 곧바로 다시 읽습니다.");
        Json state = baseSnapshot();
        state["config_problem"] = toStd(problem);
        test::MainTestServer server;
        server.reply("snapshot", state);
        auto window = makeWindow();
        QTRY_COMPARE_WITH_TIMEOUT(window->page(), QStringLiteral("home"), qo::test::kWaitDeadlineMs);
        QTRY_VERIFY_WITH_TIMEOUT(window->findChild<QLabel*>(QStringLiteral("workStatus")), qo::test::kWaitDeadlineMs);
        // The idle sentence comes first in this label, hence the check on its end.
        QTRY_VERIFY_WITH_TIMEOUT(named<QLabel>(*window, "workStatus")->text().endsWith(problem), qo::test::kWaitDeadlineMs);
        // The storage hint stays away although no folder is set, unlike with the plain base
        // snapshot: the file has to be repaired before a folder can be stored.
        QVERIFY(!named<QWidget>(*window, "homeStorageStart")->isVisible());
        int chooserOpened = 0;
        set_folder_chooser([&](QWidget*, const QString&, const QString&) {
            ++chooserOpened;
            return QString();
        });
        QWidget body;
        body.setLayout(new QVBoxLayout);
        StorageSettings* card = add_storage_card(*window, &body);
        QCOMPARE(card->folder_label()->text(), problem);
        QCOMPARE(card->status()->text(), QStringLiteral("현재 실행에서만 유지 · config.yaml을 읽을 수 없어 기록을 남기지 않습니다."));
        card->apply();
        // Apply shows the problem in the note and stops there, where a readable file without a
        // folder would have opened the chooser.
        QCOMPARE(chooserOpened, 0);
        QCOMPARE(card->note()->text(), problem);
        QVERIFY(server.requests("storage").isEmpty());
        set_folder_chooser({});
    }
};

// Provides main() with a QApplication, which the widgets need, and runs the private slots as
// tests. The moc include after it is required because the Q_OBJECT class is defined in this source
// file.
QTEST_MAIN(TestMainWindowPages)
#include "test_main_window_pages.moc"
