// The comparison window under Xvfb over a real bound prompt store in a
// temporary home, with the loopback prompt server: conflict choices applied
// to the store, the server actions, the account watch, the choice view of
// the Auto conversion, and what the user copies.

#include "core/prompt_compare/comparison_model.h"
#include "core/prompt_sync/prompt_sync.h"
#include "core/prompts/auto_migration.h"
#include "core/prompts/store_binding.h"
#include "signed_in_prompt_home.h"
#include "ui/prompt_compare/prompt_comparison_dialog.h"
#include "ui/prompts/auto_migration_dialog.h"
#include "ui/toolkit/hub_buttons.h"
#include "ui/toolkit/hub_theme.h"
#include "wait_deadline.h"

#include <QApplication>
#include <QDir>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QTextEdit>
#include <QThreadPool>
#include <QTreeView>
#include <QtTest>
#include <memory>

using qo::Json;
using namespace qo::prompts;
using namespace qo::test;
using namespace qo::ui::prompts;

namespace {

constexpr const char* kVersion = "9.9.9";

// QVERIFY returns from this helper only. A screenshot that cannot be saved marks the test as
// failed, but the calling test still runs on to its next line.
void shoot(QWidget* window, const QString& name)
{
    QDir().mkpath(QStringLiteral(QO_COMPARE_SHOTS_DIR));
    QVERIFY(window->grab().save(QStringLiteral(QO_COMPARE_SHOTS_DIR "/") + name + QStringLiteral(".png")));
}

// The open message box of a window, or null.
QMessageBox* box(QWidget* window)
{
    for (QMessageBox* b : window->findChildren<QMessageBox*>())
        if (b->isVisible())
            return b;
    return nullptr;
}

// Ends the box through its result code instead of a click on a button, and does nothing when no
// box is showing. Callers therefore wait for box() to be non-null first, or a box that opens late
// would stay up.
void dismiss(QWidget* window)
{
    if (QMessageBox* b = box(window))
        b->done(QMessageBox::Ok);
}

// Starts from the fixture pack and replaces the user text of two documents only. Two packs built
// here can differ in those two fields and nowhere else, which is why the tests can expect exactly
// two rows or two conflicts.
Json officialWith(const char* discharge, const char* opinion)
{
    Json pack = officialPack();
    pack["document_discharge"]["user"] = discharge;
    pack["document_opinion"]["user"] = opinion;
    return pack;
}

} // namespace

// One server process serves the whole run, while each test gets its own signed-in home and store.
// A test opens a window through open(), acts on it through its public methods or buttons, and then
// checks both the widgets and the store's snapshot. Results of server actions arrive through the
// event loop, so the tests wait until pending() falls to 0 or a text changes, and do not check
// straight after the call.
class TestPromptComparisonDialog : public QObject {
    Q_OBJECT

    std::unique_ptr<TestServerProcess> m_server;
    // Built on a reference to the server, so it is declared after m_server: members are destroyed
    // in reverse order, and the home goes before the process it refers to.
    std::unique_ptr<SignedInPromptHome> m_signedIn;
    std::shared_ptr<PromptProfiles> m_store;
    // Counts the on_change calls of every window made by open(). Tests compare it with exact
    // numbers, so a callback that comes twice, or after the window has closed, shows up.
    int m_changes = 0;

    // Makes a new client on each call. Used as *client() in an argument, the temporary lives until
    // the end of the full statement, which is long enough for a synchronous check or pass.
    std::unique_ptr<PromptSyncClient> client() { return client_from_config(kVersion); }

    // Puts an official revision on the test server; no store learns of it until a check runs. The
    // id is computed from the very pack that is sent, so id and content cannot disagree.
    void offerOfficial(const Json& pack, int sequence, const char* minVersion = "1.0.0")
    {
        m_server->patchState(Json {{"prompts", {{"official", {{"schema_version", 1},
                                                              {"min_app_version", minVersion},
                                                              {"id", official_revision_id(pack).toStdString()},
                                                              {"prompts", pack},
                                                              {"sequence", sequence}}}}}});
    }

    // A caller that gives neither snapshot nor store gets the bound test store. A given snapshot
    // must stay without a store, since that is what makes the window read-only. The version and
    // on_change are overwritten whatever the caller set. The window has no parent, so cleanup()
    // removes it if the test has not closed it.
    PromptComparisonDialog* open(ComparisonOptions options = {})
    {
        if (!options.snapshot && !options.store)
            options.store = m_store;
        options.version = QString::fromLatin1(kVersion);
        options.on_change = [this] { ++m_changes; };
        PromptComparisonDialog* dialog = open_prompt_comparison(nullptr, std::move(options));
        if (!QTest::qWaitForWindowExposed(dialog))
            qWarning("window not exposed");
        return dialog;
    }

    // A pending official update that clashes with both personal edits.
    void makeConflicts()
    {
        // The order matters: the personal edit is saved while the older official pack is still the
        // base, and only then does the server offer a pack that changes the same two fields. Both
        // sides have then moved away from the base with different texts, for example 내 퇴원 수정
        // against 공식 퇴원 변경, and that makes each field a conflict.
        m_store->save_personal(officialWith("내 퇴원 수정", "내 소견서 수정"));
        offerOfficial(officialWith("공식 퇴원 변경", "공식 소견서 변경"), 5);
        check_official(*m_store, *client());
        QCOMPARE(all_conflicts(m_store->snapshot()),
                 (QStringList {"document_discharge/user", "document_opinion/user"}));
    }

private Q_SLOTS:
    void initTestCase() { m_server = std::make_unique<TestServerProcess>(); }

    void init()
    {
        // The home comes first, because the store takes its identity from it and, with no explicit
        // paths, uses the default location.
        m_signedIn = std::make_unique<SignedInPromptHome>(*m_server, kVersion);
        m_store = std::make_shared<PromptProfiles>(std::nullopt, std::nullopt, m_signedIn->identity);
        m_store->refresh_bundled();
        m_changes = 0;
    }
    void cleanup()
    {
        // Windows go first, since they share ownership of the store and poll it. The store
        // follows, and the home it was opened in goes last.
        deleteTopLevelWindows();
        m_store.reset();
        m_signedIn.reset();
    }

    void conflictChoicesApplyToTheStore()
    {
        makeConflicts();
        QPointer<PromptComparisonDialog> dialog = open();
        dialog->set_axis(Axis::Official);
        QVERIFY(dialog->resolve_row()->isVisible());
        QCOMPARE(dialog->model()->rows().size(), 2);
        QVERIFY(!dialog->apply_button()->isEnabled());

        dialog->select_row("document_discharge");
        QVERIFY(dialog->keep_mine_button()->isEnabled());
        dialog->choose("mine");
        QVERIFY(dialog->model()->rows().at(0).origin.endsWith(" · 선택됨"));
        QVERIFY(dialog->detail_hint()->text().endsWith(" · 선택: 내 설정"));
        // One of the two conflicts is decided here. The button needs a choice for every conflict,
        // so it is enabled only after the opinion has its choice as well.
        QVERIFY(!dialog->apply_button()->isEnabled());
        dialog->select_row("document_opinion");
        dialog->choose("official");
        QVERIFY(dialog->apply_button()->isEnabled());
        shoot(dialog, "live_conflicts");

        // Another window saves meanwhile: the store refuses, the choices stay.
        const QString before = QString::fromStdString(m_store->snapshot()["current"].get<std::string>());
        {
            // Same default location and same identity as m_store, so this second object writes to
            // the same stored prompts, as another window would. The added note touches neither
            // conflict, so both choices still make sense afterwards.
            PromptProfiles other(std::nullopt, std::nullopt, m_store->identity());
            Json moved = other.snapshot()["effective"];
            moved["document_custom_note"] = entry("메모 시스템", "메모 사용자");
            other.save_personal(moved);
        }
        // No event loop turn lies between the other save and this click, so the window's poll has
        // not seen the new revision and the apply is made against the old one. Waiting before the
        // click would let the poll catch up and the refusal would not occur.
        dialog->apply_button()->click();
        QTRY_VERIFY_WITH_TIMEOUT(box(dialog), qo::test::kWaitDeadlineMs);
        QCOMPARE(box(dialog)->windowTitle(), QStringLiteral("공식본과 비교"));
        dismiss(dialog);
        QCOMPARE(dialog->choices().size(), size_t(2));
        QCOMPARE(m_changes, 0);

        // The poll follows the store; the choices apply to the moved pack.
        QTRY_VERIFY_WITH_TIMEOUT(dialog->last_snapshot()["effective"].contains("document_custom_note"), qo::test::kWaitDeadlineMs);
        QCOMPARE(dialog->choices().size(), size_t(2));
        QVERIFY(dialog->apply_button()->isEnabled());
        dialog->apply_button()->click();
        // The accepted apply finishes inside click(), so the missing box, the single change and
        // the emptied choices can be checked at once without waiting.
        QVERIFY(!box(dialog));
        QCOMPARE(m_changes, 1);
        QVERIFY(dialog->choices().empty());
        const Json snap = m_store->snapshot();
        QVERIFY(QString::fromStdString(snap["current"].get<std::string>()) != before);
        QVERIFY(all_conflicts(snap).isEmpty());
        // Each choice lands in its own field: "mine" keeps the personal discharge text and
        // "official" takes the new opinion text. The note saved by the other store must survive
        // too, which shows that the choices were applied to the moved pack and not to the one they
        // were made on.
        QCOMPARE(snap["effective"]["document_discharge"]["user"], Json("내 퇴원 수정"));
        QCOMPARE(snap["effective"]["document_opinion"]["user"], Json("공식 소견서 변경"));
        QVERIFY(snap["effective"].contains("document_custom_note"));
        QVERIFY(!dialog->resolve_row()->isVisible());
    }

    void listRowsFollowTheWindowHeight_data()
    {
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("rows");
        // The two heights sit on either side of the limit: 759 gives one row and 760 gives two.
        QTest::newRow("759") << 759 << 1;
        QTest::newRow("760") << 760 << 2;
    }
    void listRowsFollowTheWindowHeight()
    {
        QFETCH(int, height);
        QFETCH(int, rows);
        PromptComparisonDialog* dialog = open();
        dialog->resize(1000, height);
        QTRY_COMPARE_WITH_TIMEOUT(dialog->height(), height, qo::test::kWaitDeadlineMs);
        QCOMPARE(dialog->list_rows(), rows);
        // The list is sized to whole rows of 50 pixels below its header, so the remainder must be
        // exactly 50 at height 759 and 100 at height 760.
        QCOMPARE(dialog->list()->height() - dialog->list()->header()->height(), rows * 50);
    }

    // Fits 1366×768, and the screen it is on: 960×540 logical pixels for
    // 1920×1080 at 200 % (the _scaled run of this test).
    void fitsSmallScreens()
    {
        PromptComparisonDialog* dialog = open();
        dialog->resize(960, 540);
        // Waits for the one-row layout before the minimum size is read, so that the hint is taken
        // from the small window and not from the size it opened with.
        QTRY_COMPARE_WITH_TIMEOUT(dialog->list_rows(), 1, qo::test::kWaitDeadlineMs);
        const QSize least = dialog->minimumSizeHint();
        // boundedTo takes the smaller value of each dimension. A free area of 1920×1040 gives
        // 1366×768, while one of 960×540 stays 960×540 and is then the stricter limit.
        const QSize room = dialog->screen()->availableGeometry().size().boundedTo(QSize(1366, 768));
        QVERIFY2(least.width() <= room.width() && least.height() <= room.height(),
                 qPrintable(QStringLiteral("%1x%2").arg(least.width()).arg(least.height())));
        // Opened on the screen it belongs to, inside its free area.
        QVERIFY(dialog->screen()->availableGeometry().contains(dialog->frameGeometry().topLeft()));
        QVERIFY(dialog->width() <= dialog->screen()->availableGeometry().width());
        shoot(dialog, QStringLiteral("small_screen_scale_%1").arg(dialog->devicePixelRatioF()));
    }

    void identityCopyReachesTheClipboard()
    {
        PromptComparisonDialog* dialog = open();
        // Copies the identity text, which is then read back through a separate process, so the
        // test sees what another program would paste.
        dialog->copy_identity();
        QProcess xclip;
        xclip.start(QStringLiteral("xclip"), {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")});
        // QTRY keeps the event loop turning while xclip runs. Under X11 the owner of a selection
        // has to answer each request for it, so a blocking wait could stall if this process is the
        // owner. If xclip cannot start, the state is also NotRunning, but the empty output then
        // splits into one line and the count below fails.
        QTRY_VERIFY_WITH_TIMEOUT(xclip.state() == QProcess::NotRunning, qo::test::kWaitDeadlineMs);
        const QStringList lines = QString::fromUtf8(xclip.readAllStandardOutput()).split(u'\n');
        // Exactly four also means no newline at the end, which would add an empty fifth entry.
        QCOMPARE(lines.size(), 4);
        QCOMPARE(lines.at(2), QStringLiteral("server=None")); // never heard from the server
        QCOMPARE(lines.at(1), "current=" + QString::fromStdString(m_store->snapshot()["current"].get<std::string>()));
        QCOMPARE(lines.at(3), "effective=E-" + digest(m_store->snapshot()["effective"]));
    }

    // A failing check shows its message in ERROR, changes nothing, and the
    // next quiet poll rewrites the line from the store.
    void failingCheckChangesNothing_data()
    {
        QTest::addColumn<Json>("script");
        QTest::addColumn<QString>("message");
        // A null script leaves the server's own reply in place. This row fails through the minimum
        // version 99.0.0 offered below, while the other two rows replace the reply itself.
        QTest::newRow("newer app required") << Json() << "공식 프롬프트 적용 전에 앱을 업데이트하세요.";
        QTest::newRow("server error") << Json {{"path", "/v2/prompts/official"}, {"status", 500}, {"json", Json::object()}}
                                      << "서버 반영 실패 (HTTP 500)";
        QTest::newRow("garbage") << Json {{"path", "/v2/prompts/official"}, {"body", "<html>oops"}}
                                 << "프롬프트 서버 응답 형식 오류";
    }
    void failingCheckChangesNothing()
    {
        QFETCH(Json, script);
        QFETCH(QString, message);
        PromptComparisonDialog* dialog = open();
        const Json before = m_store->snapshot();
        offerOfficial(officialWith("새 퇴원", "새 소견서"), 7, "99.0.0");
        if (!script.is_null())
            m_server->script(script);
        dialog->check_button()->click();
        // The busy text is set within the click, before any result can be drained, so it is
        // checked without waiting.
        QCOMPARE(dialog->check_button()->text(), QStringLiteral("확인 중…"));
        QTRY_COMPARE_WITH_TIMEOUT(dialog->pending(), 0, qo::test::kWaitDeadlineMs);
        QVERIFY2(dialog->status_line()->text().contains(message), qPrintable(dialog->status_line()->text()));
        QVERIFY(dialog->status_line()->styleSheet().contains(QLatin1String(qo::ui::hub::ERROR)));
        // on_change runs once for a finished action even when that action failed. The unchanged
        // store is therefore proved by comparing the snapshots below, not by this count.
        QCOMPARE(m_changes, 1);
        const Json after = m_store->snapshot();
        QCOMPARE(after["current"], before["current"]);
        QCOMPARE(after["latest"], before["latest"]);
        QTRY_VERIFY_WITH_TIMEOUT(dialog->status_line()->text().startsWith("계정: "), qo::test::kWaitDeadlineMs);
    }

    // Without a base pack nothing is guessed: the panes say so and list what is in use.
    void missingBaseShowsWhatIsInUse()
    {
        Json snapshot = m_store->snapshot();
        // Only the local copy loses its base pack; the store itself is untouched. Passing the copy
        // as a snapshot also keeps open() from adding the store.
        snapshot["baseline"] = nullptr;
        ComparisonOptions options;
        options.snapshot = snapshot;
        PromptComparisonDialog* dialog = open(std::move(options));
        QCOMPARE(dialog->model()->rows().size(), 0);
        QCOMPARE(dialog->detail_hint()->text(),
                 QStringLiteral("기반 공식본을 확인할 수 없습니다. 기존 설정은 보존되며 차이를 추정하지 않습니다."));
        QCOMPARE(dialog->left()->toPlainText(), QStringLiteral("기준 없음"));
        QVERIFY(dialog->right()->toPlainText().startsWith("【Auto (자동 감지)】\n<system prompt>"));
        QVERIFY(dialog->right()->toPlainText().contains("【퇴원요약지】"));
    }

    // The status line never calls a signed-in member unconnected: a bound
    // store names the account, one bound to none (a run from source) says
    // that its prompts stay on this PC; so does the sync settings window.
    void statusLineNamesTheSignedInAccount()
    {
        PromptComparisonDialog* bound = open();
        QVERIFY2(bound->status_line()->text().startsWith("계정: tester · "), qPrintable(bound->status_line()->text()));
        bound->close();
        writeLegacyPack(officialPack()); // what a store bound to no account starts from
        ComparisonOptions options;
        // The null identity binds the store to no account, and the separate path keeps it apart
        // from the bound one. The legacy pack has to be written before this constructor runs,
        // since the store starts from it.
        options.store = std::make_shared<PromptProfiles>(std::nullopt, m_signedIn->home->path("unbound"), Json());
        PromptComparisonDialog* dialog = open(std::move(options));
        const QString expected =
            QStringLiteral("계정: 로그인됨 · 이 실행에서는 개인 프롬프트를 동기화하지 않고 이 PC에만 보관합니다");
        QCOMPARE(dialog->status_line()->text(), expected);
        // Past one poll, which rewrites the line from the store (the spy
        // counts after the dialog's own slot has run).
        QList<QSignalSpy*> polls;
        // Takes the window's own timers and not those inside its child widgets. The test does not
        // need to know which of them is the poll.
        for (QTimer* timer : dialog->findChildren<QTimer*>(QString(), Qt::FindDirectChildrenOnly))
            polls << new QSignalSpy(timer, &QTimer::timeout);
        QTRY_VERIFY_WITH_TIMEOUT(std::any_of(polls.begin(), polls.end(), [](QSignalSpy* spy) { return spy->count() > 0; }), qo::test::kWaitDeadlineMs);
        qDeleteAll(polls);
        QCOMPARE(dialog->status_line()->text(), expected);
        dialog->open_sync_settings();
        QDialog* settings = nullptr;
        // The assignment is part of the condition, so the search is repeated on every try until
        // the settings window exists and is visible.
        QTRY_VERIFY_WITH_TIMEOUT((settings = dialog->findChild<QDialog*>(QString(), Qt::FindDirectChildrenOnly)) &&
                    settings->isVisible(), qo::test::kWaitDeadlineMs);
        QStringList texts;
        for (const QLabel* label : settings->findChildren<QLabel*>())
            texts << label->text();
        QVERIFY2(texts.contains(expected), qPrintable(texts.join(u'|')));
    }

    void newOfficialTurnsTheBadgeGreen()
    {
        PromptComparisonDialog* dialog = open();
        QVERIFY(dialog->official_badge()->text().endsWith("서버 최신본 확인 전"));
        offerOfficial(officialWith("새 퇴원", "새 소견서"), 8);
        dialog->check_button()->click();
        QTRY_COMPARE_WITH_TIMEOUT(dialog->pending(), 0, qo::test::kWaitDeadlineMs);
        QCOMPARE(dialog->status_line()->text(), QStringLiteral("공식 프롬프트 확인 완료"));
        QCOMPARE(dialog->official_badge()->text(), QStringLiteral("공식 프롬프트   ·   최신 공식본 기준 · 미반영 업데이트 없음"));
        QVERIFY(dialog->official_badge()->styleSheet().contains(QLatin1String(qo::ui::hub::SUCCESS)));
        // This test saves no personal edit, so nothing clashes and the new official text takes
        // effect directly.
        QCOMPARE(m_store->snapshot()["effective"]["document_discharge"]["user"], Json("새 퇴원"));
        shoot(dialog, "live_up_to_date");
    }

    // Both actions delayed: the check button stays busy until the last one is drained.
    void checkButtonWaitsForEveryAction()
    {
        PromptComparisonDialog* dialog = open();
        m_server->script(Json {{"path", "/v2/prompts/official"}, {"default", true}, {"delay_ms", 1500}, {"times", 0}});
        dialog->check_official();
        dialog->sync();
        QCOMPARE(dialog->pending(), 2);
        // Catches the moment when one action is drained and the other is still under way.
        // Resetting the button on the first result would fail the two checks that follow.
        QTRY_COMPARE_WITH_TIMEOUT(dialog->pending(), 1, qo::test::kWaitDeadlineMs);
        QCOMPARE(dialog->check_button()->text(), QStringLiteral("확인 중…"));
        QVERIFY(!dialog->check_button()->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(dialog->pending(), 0, qo::test::kWaitDeadlineMs);
        QCOMPARE(dialog->check_button()->text(), QStringLiteral("공식 업데이트 확인"));
        QVERIFY(dialog->check_button()->isEnabled());
        // One call for each finished action, not one for the pair.
        QCOMPARE(m_changes, 2);
    }

    void reboundAccountClosesTheWindow()
    {
        // The pointer turns null when the window is destroyed, so waiting for null proves deletion
        // and not just hiding.
        QPointer<PromptComparisonDialog> dialog = open();
        Json binding = current_identity();
        binding["user_id"] = "someone-else";
        // Only the file on disk changes and nothing tells the window, so it has to notice the new
        // account through its own watch. The deadline is longer than in the other waits for that
        // reason.
        writeFile(active_binding_path(), QByteArray::fromStdString(binding.dump()));
        QTRY_VERIFY_WITH_TIMEOUT(dialog.isNull(), 60000);
        QCOMPARE(m_changes, 0);
    }

    void closingDuringADelayedSyncRunsNoCallback()
    {
        QPointer<PromptComparisonDialog> dialog = open();
        m_server->script(Json {{"path_prefix", "/v2/prompts/"}, {"default", true}, {"delay_ms", 800}, {"times", 0}});
        dialog->sync();
        // Makes sure the pass has reached the server before the window closes, so that the close
        // falls into the 800 ms delay and not before the request was sent.
        QVERIFY(m_server->waitForRequests(1));
        dialog->close();
        QTRY_VERIFY_WITH_TIMEOUT(dialog.isNull(), qo::test::kWaitDeadlineMs);
        // The pass completes in the store; nothing calls back.
        QTRY_VERIFY_WITH_TIMEOUT(m_store->snapshot()["sync"].value("initialized", Json(false)) == Json(true), qo::test::kWaitDeadlineMs);
        QTest::qWait(600); // a drain that should not happen would come within a poll
        QCOMPARE(m_changes, 0);
    }

    // Another PC's copy blocked this PC's upload: compare it read-only, then take it.
    void anotherPcsCopyIsComparedAndTaken()
    {
        // A blocked upload is an expected outcome here, so PromptConflict is swallowed. Any other
        // exception still escapes and fails the test.
        const auto pass = [this](PromptProfiles& store, bool receive) {
            try {
                sync_once(store, *client(), receive);
            } catch (const PromptConflict&) {
            }
        };
        pass(*m_store, true);
        // A second location with the same identity: two PCs on one account that share nothing
        // except the server.
        PromptProfiles other(std::nullopt, m_signedIn->home->path("second-pc"), m_store->identity());
        pass(other, true);
        other.save_personal(officialWith("다른 PC 퇴원", "소견서 사용자 (테스트)"));
        pass(other, false);
        // This edit is made without having received the other PC's upload, and the next pass sends
        // without receiving. The upload is blocked, and the other copy is kept under sync.remote.
        // The opinion text is equal on both sides, so only the discharge differs.
        m_store->save_personal(officialWith("이 PC 퇴원", "소견서 사용자 (테스트)"));
        pass(*m_store, false);
        QVERIFY(m_store->snapshot()["sync"]["remote"].is_object());

        PromptComparisonDialog* dialog = open();
        QVERIFY(dialog->remote_row()->isVisible());
        PromptComparisonDialog* view = dialog->compare_remote();
        QVERIFY(view && !view->live());
        QCOMPARE(view->windowTitle(), QStringLiteral("Quillorbit · 다른 PC 수정본과 내 수정본 비교"));
        QCOMPARE(view->left_label()->text(), QStringLiteral("다른 PC 수정본"));
        QVERIFY(view->axis_hint()->text().startsWith("다른 PC의 수정본과 이 PC의 적용본을 비교합니다."));
        QVERIFY(view->left()->toPlainText().contains("다른 PC 퇴원"));
        QVERIFY(view->right()->toPlainText().contains("이 PC 퇴원"));
        // The comparison view can still change its axis. The left side then shows the official
        // pack from the time of the edit instead of the other PC's copy.
        view->set_axis(Axis::Mine);
        QCOMPARE(view->left_label()->text(), QStringLiteral("수정 당시 공식본"));
        view->close();

        dialog->open_sync_settings();
        QDialog* settings = nullptr;
        // QMessageBox is a QDialog as well, so the cast makes sure that the window found is the
        // settings window and not a message.
        QTRY_VERIFY_WITH_TIMEOUT((settings = dialog->findChild<QDialog*>(QString(), Qt::FindDirectChildrenOnly)) &&
                    settings->isVisible() && !qobject_cast<QMessageBox*>(settings), qo::test::kWaitDeadlineMs);
        QCOMPARE(settings->windowTitle(), QStringLiteral("Quillorbit · 동기화 설정"));
        QStringList buttons;
        for (auto* b : settings->findChildren<qo::ui::hub::Button*>())
            buttons << b->text();
        QCOMPARE(buttons, (QStringList {"계정 확인", "개인 설정 동기화", "다른 PC 수정본 사용", "내 수정본을 계정에 적용", "닫기"}));

        // The argument false takes the other PC's copy. Nothing happens to the store until the
        // question is answered with Yes.
        dialog->resolve_remote(false);
        QTRY_VERIFY_WITH_TIMEOUT(box(dialog), qo::test::kWaitDeadlineMs);
        QCOMPARE(box(dialog)->text(), QStringLiteral("다른 PC 수정본을 이 PC에 적용할까요? 두 수정본의 기존 이력은 보존됩니다."));
        box(dialog)->done(QMessageBox::Yes);
        // Text, pending count and row are waited for separately, because the store changes first,
        // the window drains the result later, and the row follows the store.
        QTRY_COMPARE_WITH_TIMEOUT(m_store->snapshot()["effective"]["document_discharge"]["user"], Json("다른 PC 퇴원"), qo::test::kWaitDeadlineMs);
        QTRY_COMPARE_WITH_TIMEOUT(dialog->pending(), 0, qo::test::kWaitDeadlineMs);
        // The default covers a missing key, and is_object() covers a null value; either one means
        // that no other copy is left to decide on.
        QVERIFY(!m_store->snapshot()["sync"].value("remote", Json()).is_object());
        QTRY_VERIFY_WITH_TIMEOUT(!dialog->remote_row()->isVisible(), qo::test::kWaitDeadlineMs);
    }

    // A store that cannot be read (not refused) keeps the window polling and
    // draining: the error shows, the check button comes back, and the line
    // recovers with the store.
    void unreadableStoreKeepsThePoll()
    {
        PromptComparisonDialog* dialog = open();
        const QString db = m_store->db_path();
        const QByteArray good = readFile(db);
        // Overwrites the database with bytes that are no database, so reading fails outright
        // instead of being refused for an account. The good bytes were read beforehand and go back
        // later.
        writeFile(db, QByteArray(4096, 'x'));
        QTRY_COMPARE_WITH_TIMEOUT(dialog->status_line()->styleSheet().contains(QLatin1String(qo::ui::hub::ERROR)), true, qo::test::kWaitDeadlineMs);
        QVERIFY(!dialog->status_line()->text().startsWith("계정: "));
        // Started while the store is still unreadable: the action must end and be drained all the
        // same, or the check button would stay busy.
        dialog->check_official();
        QTRY_COMPARE_WITH_TIMEOUT(dialog->pending(), 0, qo::test::kWaitDeadlineMs);
        QCOMPARE(dialog->check_button()->text(), QStringLiteral("공식 업데이트 확인"));
        QVERIFY(!dialog->status_line()->text().isEmpty());
        writeFile(db, good);
        QTRY_VERIFY_WITH_TIMEOUT(dialog->status_line()->text().startsWith("계정: "), qo::test::kWaitDeadlineMs);
        QVERIFY(dialog->isVisible());
    }

    // The account changes while a pass is under way: the window closes and
    // the late result is dropped.
    void reboundDuringAPassDropsTheResult()
    {
        QPointer<PromptComparisonDialog> dialog = open();
        m_server->script(Json {{"path_prefix", "/v2/prompts/"}, {"default", true}, {"delay_ms", 800}, {"times", 0}});
        dialog->sync();
        QVERIFY(m_server->waitForRequests(1));
        Json binding = current_identity();
        // Here the account id changes while the user id stays, the counterpart to the test that
        // changes user_id. Either difference closes the window.
        binding["account_id"] = "account-2";
        writeFile(active_binding_path(), QByteArray::fromStdString(binding.dump()));
        QTRY_VERIFY_WITH_TIMEOUT(dialog.isNull(), 60000);
        // The worker ends with its late result; a poll's time later nothing has read it.
        QVERIFY(QThreadPool::globalInstance()->waitForDone(30000));
        QTest::qWait(600); // a drain that should not happen would come within a poll
        QCOMPARE(m_changes, 0);
    }

    void readOnlyView()
    {
        makeConflicts();
        ComparisonOptions options;
        options.snapshot = m_store->snapshot();
        PromptComparisonDialog* dialog = open(std::move(options));
        // A window on a snapshot has no server or conflict controls at all; the accessors return
        // null, so code that handles both kinds of window must check them before use.
        QVERIFY(!dialog->check_button());
        QVERIFY(!dialog->resolve_row());
        QCOMPARE(dialog->model()->rows().size(), 2);
        // Either document may be the selected one, so the base text of either is accepted.
        QVERIFY(dialog->left()->toPlainText().contains("퇴원 요약 사용자 (테스트)") ||
                dialog->left()->toPlainText().contains("소견서 사용자 (테스트)"));
        shoot(dialog, "read_only");
        QTest::qWait(600); // a change that should not happen would come within a poll
        QCOMPARE(m_changes, 0);
    }

    void autoConversionView()
    {
        Json current = officialPack();
        current["default"] = {{"system", "S"},
                              {"user", "공통\n### CASE 1: PFT\n폐기능\n### CASE 8: PCR\nPCR 본문\n"},
                              {"auto_components", Json::array({"1"})}};
        // Only the "default" entry is converted and the rest of the pack is carried over, which is
        // why the view shows a single row.
        const Json candidate = converted_pack(current, qo::prompts::candidate(current["default"], fixtureSource()));
        int applied = 0;
        bool refuse = true;
        // The callback holds refuse and applied by reference, so the same dialog can be refused
        // first and accepted later just by changing the flag.
        QPointer<AutoMigrationDialog> dialog = new AutoMigrationDialog(nullptr, current, candidate, [&] {
            if (refuse)
                throw PromptConflict(QStringLiteral("다른 창에서 프롬프트가 바뀌었습니다."));
            ++applied;
        });
        // Without this the accepted dialog would only be hidden, and the final wait for a null
        // pointer would time out.
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Quillorbit · Auto 모듈형 전환"));
        QCOMPARE(dialog->model()->rows().size(), 1);
        QVERIFY(dialog->model()->rows().at(0).text.startsWith("Auto (자동 감지)\n"));
        QVERIFY(dialog->axis_hint()->text().endsWith("다른 프롬프트는 유지합니다.  끝 줄바꿈 차이는 제외합니다."));
        QCOMPARE(dialog->left_label()->text(), QStringLiteral("현재 개인 Auto"));
        QVERIFY(dialog->list()->isColumnHidden(1));
        QVERIFY(!dialog->status_line()->isVisible());
        shoot(dialog, "choice_view");

        dialog->apply();
        QTRY_VERIFY_WITH_TIMEOUT(box(dialog), qo::test::kWaitDeadlineMs);
        QCOMPARE(box(dialog)->windowTitle(), QStringLiteral("Auto 전환"));
        QCOMPARE(box(dialog)->text(), QStringLiteral("다른 창에서 프롬프트가 바뀌었습니다."));
        dismiss(dialog);
        // A refused apply leaves the dialog open, so the user can try again; only the accepted one
        // closes it.
        QVERIFY(dialog);
        refuse = false;
        dialog->apply();
        QCOMPARE(applied, 1);
        QTRY_VERIFY_WITH_TIMEOUT(dialog.isNull(), qo::test::kWaitDeadlineMs);
    }
};

// Supplies main() with a QApplication, which the widgets need. The moc include after it is
// required because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestPromptComparisonDialog)
#include "test_prompt_comparison_dialog.moc"
