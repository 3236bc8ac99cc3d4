// The personal prompt management window under Xvfb over a bound prompt store
// at the loopback prompt server: the lists, delete and its lost answer,
// restoring from the trash through the comparison window, the account watch,
// the history viewer; and the text functions behind them.

#include "core/prompt_sync/prompt_sync.h"
#include "core/prompts/store_binding.h"
#include "request_outcome_cases.h"
#include "signed_in_prompt_home.h"
#include "ui/prompts/prompt_management_dialog.h"
#include "ui/toolkit/hub_buttons.h"
#include "ui/toolkit/hub_panels.h"
#include "wait_deadline.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QLabel>
#include <QPointer>
#include <QStandardItemModel>
#include <QTextEdit>
#include <QTreeView>
#include <QtTest>
#include <memory>

using qo::Json;
using namespace qo::prompts;
using namespace qo::test;
using namespace qo::ui::prompts;

namespace {

// Given both to the signed-in home and to each window that open() makes, so the two agree on one
// program version.
constexpr const char* kVersion = "9.9.9";

// The system text is fixed, so two prompts built here are equal exactly when their user texts are;
// the restore tests rely on that to tell "같은 글" from a real difference.
Json prompt(const char* user) { return Json{{"system", "시스템"}, {"user", user}}; }

// One id fills both id fields and one key fills the key, the mode key and the label, so tests
// select rows by id and find the bare key in the window's texts. The 2099 deadline keeps each row
// unexpired.
Json trashRow(const char* id, const char* key, const Json& entry)
{
    return Json{{"trash_id", id},       {"id", id},
                {"key", key},           {"mode_key", key},
                {"label", key},         {"created_at", "2024-03-02T10:00:00Z"},
                {"expires_at", "2099-01-01T00:00:00Z"}, {"entry", entry}};
}

// Selects by the id that column 0 carries under Qt::UserRole: the prompt key in the active list,
// the trash id in the trash. An id that is not listed is passed over without a failure.
void selectRows(PromptManagement* window, const QString& tab, const QStringList& ids)
{
    QStandardItemModel* model = window->model(tab);
    // The Select flag below only adds to a selection, so rows from an earlier call would otherwise
    // stay chosen.
    window->list(tab)->clearSelection();
    for (int i = 0; i < model->rowCount(); ++i)
        if (ids.contains(model->index(i, 0).data(Qt::UserRole).toString()))
            window->list(tab)->selectionModel()->select(model->index(i, 0),
                                                        QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

// Matches the whole path, so a count for "/v2/prompts/personal" leaves out its "/restore" and
// "/review" requests. The server's order is kept: index 0 is the earliest match.
QList<RecordedRequest> sent(TestServerProcess& server, const QByteArray& method, const QByteArray& path)
{
    QList<RecordedRequest> out;
    for (const RecordedRequest& r : server.requests())
        if (r.method == method && r.path == path)
            out << r;
    return out;
}

// Searches all descendants for an exact label and returns the first hit, or null when no button
// bears that text.
qo::ui::hub::Button* buttonIn(QWidget* window, const QString& text)
{
    for (auto* b : window->findChildren<qo::ui::hub::Button*>())
        if (b->text() == text)
            return b;
    return nullptr;
}

} // namespace

// Drives the real window against one server process shared by all tests. A test seeds the server's
// state, opens the window through open(), waits with waitReady() when it expects a good load, then
// checks the window's widgets together with the requests the server recorded. The window's
// requests run asynchronously, so results that depend on an answer are polled, while refusals made
// locally are checked at once.
class TestPromptManagementDialog : public QObject {
    Q_OBJECT

    std::unique_ptr<TestServerProcess> m_server;
    // Made anew for each test, and released in cleanup() only after the windows are gone.
    std::unique_ptr<SignedInPromptHome> m_signedIn;
    // Counts the calls of the change callback given to the window: a confirmed delete or restore
    // adds one, a failed delete adds none.
    int m_changes = 0;
    // Every question put through open()'s answerer, as title, line break and text, in the order
    // asked; an empty list proves the window asked nothing.
    QStringList m_asked;

    // Replaces the window's question hook, so no modal box can block the test; the given answer
    // holds for all questions until a test sets another hook. Callers keep the result in a
    // QPointer because the window can go away by itself, as on an account change.
    PromptManagement* open(bool answer = true)
    {
        auto* window = open_prompt_management(nullptr, QString::fromLatin1(kVersion), [this] { ++m_changes; });
        window->ask = [this, answer](const QString& title, const QString& text, bool) {
            m_asked << title + QLatin1Char('\n') + text;
            return answer;
        };
        return window;
    }

    // Being idle is not enough, since a failed load also ends idle; the chip text is what tells
    // success, as a failed check shows "계정 확인 실패" there instead.
    void waitReady(PromptManagement* window)
    {
        QTRY_VERIFY_WITH_TIMEOUT(!window->busy() && window->chip()->text() == QStringLiteral("로그인 계정"), qo::test::kWaitDeadlineMs);
    }

private Q_SLOTS:
    void initTestCase() { m_server = std::make_unique<TestServerProcess>(); }

    // Runs before every test and every data row. Tests that need other prompts patch this state
    // again before they open the window.
    void init()
    {
        m_signedIn = std::make_unique<SignedInPromptHome>(*m_server, kVersion);
        // my_memo has no baseline while document_discharge differs from its own. In the trash T-b
        // and T-c share the key memo_old, which the one-version-per-prompt check needs. With
        // review_modes null the active list shows the two personal prompts.
        m_server->patchState(Json{
            {"prompts",
             {{"personal",
               {{"id", "U-1"},
                {"prompts", {{"my_memo", prompt("내 메모")}, {"document_discharge", prompt("내 퇴원")}}},
                {"baseline", {{"document_discharge", prompt("공식 퇴원")}}}}},
              {"trash",
               Json::array({trashRow("T-a", "memo_same", prompt("같은 글")), trashRow("T-b", "memo_old", prompt("예전 글")),
                            trashRow("T-c", "memo_old", prompt("더 예전 글")),
                            trashRow("T-d", "memo_other", prompt("다른 예전 글"))})},
              {"review_modes", nullptr}}}});
        // Clears the recorded requests but leaves the state patched above, so request counts start
        // at zero and the seeded rows are still served.
        m_server->reset(true);
        m_changes = 0;
        m_asked.clear();
    }
    void cleanup()
    {
        // The windows must go first: they work on the account and store that m_signedIn provides.
        deleteTopLevelWindows();
        m_signedIn.reset();
    }

    // Measured from midnight UTC on 1 May 2024. 36 hours is a day and a half and reads as one day
    // left, so days are rounded down; below 24 hours the text stops counting days. A bare date
    // gets no remaining time, and text that is no date comes back as it is.
    void expiryText_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("suffix");
        QTest::newRow("23 hours") << "2024-05-01T23:00:00Z" << "까지 · 24시간 이내 만료";
        QTest::newRow("36 hours") << "2024-05-02T12:00:00+00:00" << "까지 · 1일 남음";
        QTest::newRow("past") << "2024-04-30T00:00:00" << "까지 · 기한 지남";
        QTest::newRow("bare date") << "2024-05-09" << "2024.05.09";
        QTest::newRow("garbage") << "곧" << "곧";
    }
    // Only the ending is compared, which leaves out the date and time that stand before it in the
    // rows with a time.
    void expiryText()
    {
        QFETCH(QString, value);
        QFETCH(QString, suffix);
        const QDateTime now(QDate(2024, 5, 1), QTime(0, 0), QTimeZone::utc());
        const QString text = expiry_text(Json(value.toStdString()), now);
        QVERIFY2(text.endsWith(suffix), qPrintable(text));
    }

    // The three timed rows name the same instant: 18:30 at +09:00 is 09:30 UTC, and a value
    // without a zone is read as UTC. The quarter second disappears because the text stops at
    // minutes.
    void formatTime_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QString>("text");
        const QDateTime utc(QDate(2024, 3, 1), QTime(9, 30), QTimeZone::utc());
        // Worked out through the machine's own zone, so the rows hold wherever the test runs.
        const QString local = utc.toLocalTime().toString(QStringLiteral("yyyy.MM.dd HH:mm"));
        QTest::newRow("zulu") << QByteArray(R"("2024-03-01T09:30:00Z")") << local;
        QTest::newRow("zoneless is UTC") << QByteArray(R"("2024-03-01T09:30:00")") << local;
        QTest::newRow("fraction and offset") << QByteArray(R"("2024-03-01T18:30:00.250+09:00")") << local;
        QTest::newRow("date") << QByteArray(R"("2024-03-01")") << "2024.03.01";
        QTest::newRow("not a time") << QByteArray(R"("어제쯤")") << "어제쯤";
        QTest::newRow("none") << QByteArray("null") << "";
    }
    // The values are raw JSON, quotes included, so that null can be a row beside the strings.
    void formatTime()
    {
        QFETCH(QByteArray, value);
        QFETCH(QString, text);
        QCOMPARE(format_time(Json::parse(value.toStdString())), text);
    }

    // An empty mapping reads like null. In the last row the system and user fields come first
    // under Korean headings and the others follow by name under their raw keys; "  U  " loses its
    // outer spaces, and the empty alpha keeps its heading with a note in place of text.
    void promptText_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QString>("text");
        // The line under each heading, 24 characters long; a single arg() call puts it at every %1
        // of the expected text.
        const QString rule(24, QChar(0x2500));
        QTest::newRow("none") << QByteArray("null") << "내용이 없습니다.";
        QTest::newRow("text") << QByteArray(R"("그대로")") << "그대로";
        QTest::newRow("empty mapping") << QByteArray("{}") << "내용이 없습니다.";
        QTest::newRow("fields in order")
            << QByteArray(R"({"zeta": "Z", "user": "  U  ", "alpha": "", "system": "S"})")
            << QStringLiteral("시스템 프롬프트\n%1\nS\n\n사용자 프롬프트\n%1\nU\n\nalpha\n%1\n(비어 있음)\n\nzeta\n%1\nZ").arg(rule);
    }
    void promptText()
    {
        QFETCH(QByteArray, value);
        QFETCH(QString, text);
        QCOMPARE(management_prompt_text(Json::parse(value.toStdString())), text);
    }

    void listsAndVersions()
    {
        QStringList names;
        for (int i = 1; i <= 13; ++i)
            names << QStringLiteral("p%1").arg(i);
        // Thirteen names give twelve bullets and a last line counting the one left out: thirteen
        // lines, hence twelve line breaks.
        const QString list = bullets(names);
        QCOMPARE(list.count(QLatin1Char('\n')), 12);
        QVERIFY(list.endsWith(QStringLiteral("• p12\n• 외 1개")));
        // The custom flag wins over modified when both are set; with neither, the prompt is listed
        // only for its history.
        QCOMPARE(mode_state(Json{{"custom", true}, {"modified", true}}), QStringLiteral("직접 만든 프롬프트"));
        QCOMPARE(mode_state(Json{{"modified", true}}), QStringLiteral("개인 수정 사용 중"));
        QCOMPARE(mode_state(Json::object()), QStringLiteral("공식본 사용 · 이력만 있음"));
        // Even with nothing applied and nothing stored there is one entry, for the present, so the
        // viewer has a row to show.
        const QList<HistoryVersion> none = history_versions(Json{{"current", nullptr}, {"entries", Json::array()}});
        QCOMPARE(none.size(), 1);
        QCOMPARE(none[0].when, QStringLiteral("지금"));
        QCOMPARE(none[0].text, QStringLiteral("현재 적용 중인 개인 내용이 없습니다."));
        // The head entry is given second but must come out first, marked as the version in use
        // just before the delete. The entry whose prompt is not present gets a sentence instead of
        // an empty text.
        const QList<HistoryVersion> trash = trash_versions(Json{
            {"entries", Json::array({{{"created_at", "2024-01-01"}, {"is_head", false}, {"content", {{"prompt", {{"present", false}}}}}},
                                     {{"created_at", "2024-01-02"}, {"is_head", true}, {"content", {{"prompt", {{"present", true}, {"value", "끝"}}}}}}})}});
        QCOMPARE(trash.size(), 2);
        QCOMPARE(trash[0].kind, QStringLiteral("삭제 직전 적용본"));
        QCOMPARE(trash[0].text, QStringLiteral("끝"));
        QCOMPARE(trash[1].text, QStringLiteral("이 버전에는 이 프롬프트의 내용이 없습니다."));
    }

    // Follows one delete from the first listing to the refilled lists, then checks that declining
    // the question stops before any request.
    void refreshAndDelete()
    {
        QPointer<PromptManagement> window = open();
        waitReady(window);
        QCOMPARE(window->model(QStringLiteral("active"))->rowCount(), 2);
        QCOMPARE(window->model(QStringLiteral("trash"))->rowCount(), 4);
        QCOMPARE(window->button(QStringLiteral("tab_trash"))->text(), QStringLiteral("휴지통  4"));
        // Column 3 shows text even when no update time is known; nullFieldsReadAsAbsent expects a
        // dash there.
        QCOMPARE(window->model(QStringLiteral("active"))->index(0, 3).data().toString().isEmpty(), false);
        QVERIFY(window->pending_notice()->isHidden());
        QVERIFY(!window->button(QStringLiteral("delete"))->isEnabled());

        selectRows(window, QStringLiteral("active"), {QStringLiteral("my_memo")});
        QVERIFY(window->button(QStringLiteral("delete"))->isEnabled());
        // The question is asked within the click itself, so m_asked can be read on the next line
        // without waiting.
        QTest::mouseClick(window->button(QStringLiteral("delete")), Qt::LeftButton);
        QVERIFY(m_asked.last().startsWith(QStringLiteral("개인 프롬프트 삭제\n선택한 개인 프롬프트 1개를 휴지통으로 옮깁니다.")));
        QVERIFY(m_asked.last().contains(QStringLiteral("회원: tester\n회원 ID: user-1")));
        QTRY_COMPARE_WITH_TIMEOUT(m_changes, 1, qo::test::kWaitDeadlineMs);
        const QList<RecordedRequest> deletes = sent(*m_server, "DELETE", "/v2/prompts/personal");
        QCOMPARE(deletes.size(), 1);
        const Json body = deletes[0].json();
        // The body names the chosen keys and the account they belong to. The operation id has 36
        // characters, the length of a UUID written with hyphens and without braces.
        QCOMPARE(body["scope"], Json("selected"));
        QCOMPARE(body["keys"], Json::array({"my_memo"}));
        QCOMPARE(body["account_id"], Json("account-1"));
        QCOMPARE(QString::fromStdString(body["operation_id"].get<std::string>()).size(), 36);
        QTRY_COMPARE_WITH_TIMEOUT(window->status_line()->text(),
                                  QStringLiteral("1개 프롬프트를 휴지통으로 옮겼습니다. 30일 안에 복원할 수 있습니다."), qo::test::kWaitDeadlineMs);
        // Read without a wait, so the lists must be refilled before the success text appears: one
        // prompt moved, which makes 2 active rows 1 and 4 trash rows 5.
        QCOMPARE(window->model(QStringLiteral("active"))->rowCount(), 1);
        QCOMPARE(window->model(QStringLiteral("trash"))->rowCount(), 5);

        // A declined question sends nothing.
        window->ask = [](const QString&, const QString&, bool) { return false; };
        selectRows(window, QStringLiteral("active"), {QStringLiteral("document_discharge")});
        // Cancelling finishes inside the call. The single DELETE counted below is the one from the
        // first half of the test.
        window->remove(false);
        QCOMPARE(window->status_line()->text(), QStringLiteral("삭제를 취소했습니다. 바뀐 내용은 없습니다."));
        QCOMPARE(sent(*m_server, "DELETE", "/v2/prompts/personal").size(), 1);
    }

    // After an error answer the client cannot know whether the server did the delete. The
    // operation therefore stays pending, blocks further deletes, and is sent again under its old
    // id when the user asks for the result.
    void lostAnswerIsResentByResolve()
    {
        QPointer<PromptManagement> window = open();
        waitReady(window);
        // Answers only the first DELETE; the one sent by the resolve button gets the server's
        // normal answer.
        m_server->script(Json{{"method", "DELETE"}, {"path", "/v2/prompts/personal"}, {"status", 500},
                              {"json", {{"error", "internal"}}}});
        selectRows(window, QStringLiteral("active"), {QStringLiteral("my_memo")});
        window->remove(false);
        // Works because remove() is already busy when it returns; otherwise this wait would pass
        // at once and the checks would read the old status.
        QTRY_VERIFY_WITH_TIMEOUT(!window->busy(), qo::test::kWaitDeadlineMs);
        QCOMPARE(window->status_tone(), QStringLiteral("error"));
        QVERIFY(window->status_line()->text().startsWith(QStringLiteral("휴지통으로 옮기지 못했습니다. ")));
        QVERIFY(window->status_line()->text().endsWith(QStringLiteral("\n결과가 불확실하면 미확인 작업 확인을 누르세요.")));
        QVERIFY(window->pending_notice()->isVisible());
        QCOMPARE(m_changes, 0);

        // Another delete is refused by the store until the first is confirmed.
        selectRows(window, QStringLiteral("active"), {QStringLiteral("document_discharge")});
        // Refused before anything is sent: the test counts two DELETEs in the end, the first and
        // its resend. The outcome is certain here, so the hint about an unclear result must be
        // missing.
        window->remove(false);
        QTRY_VERIFY_WITH_TIMEOUT(!window->busy(), qo::test::kWaitDeadlineMs);
        QVERIFY2(window->status_line()->text().contains(QStringLiteral("먼저 미확인 작업 확인을 누르세요.")),
                 qPrintable(window->status_line()->text()));
        QVERIFY(!window->status_line()->text().contains(QStringLiteral("결과가 불확실하면")));

        QTest::mouseClick(window->button(QStringLiteral("resolve")), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(window->status_line()->text(), QStringLiteral("이전 작업의 결과를 확인해 반영했습니다."), qo::test::kWaitDeadlineMs);
        const QList<RecordedRequest> deletes = sent(*m_server, "DELETE", "/v2/prompts/personal");
        QCOMPARE(deletes.size(), 2);
        // The same operation id marks the resend as a repeat of the first delete and not as a new
        // one.
        QCOMPARE(deletes[1].json()["operation_id"], deletes[0].json()["operation_id"]);
        QVERIFY(window->pending_notice()->isHidden());
        // Only the confirmed result reports a change; the count was still 0 after the error
        // answer.
        QCOMPARE(m_changes, 1);
    }

    // Covers the three ways a selection can go: refused for a duplicate key, settled without a
    // question because the texts are equal, and decided in the comparison window.
    void restoreThroughTheChoiceView()
    {
        // memo_same now has the very text of T-a, while memo_other differs from T-d, so just one
        // of the two needs a comparison.
        m_server->patchState(Json{{"prompts", {{"personal", {{"id", "U-1"},
                                                             {"prompts", {{"memo_same", prompt("같은 글")},
                                                                          {"memo_other", prompt("지금 글")}}},
                                                             {"baseline", Json::object()}}}}}});
        QPointer<PromptManagement> window = open();
        waitReady(window);
        window->show_tab(QStringLiteral("trash"));

        // Two items of one prompt are refused without a request.
        selectRows(window, QStringLiteral("trash"), {QStringLiteral("T-b"), QStringLiteral("T-c")});
        // Drops the requests made by the first listing, so that the zero below speaks for
        // restore() alone.
        m_server->reset(true);
        window->restore();
        QCOMPARE(window->status_line()->text(), QStringLiteral("같은 프롬프트는 한 번에 한 버전만 복원할 수 있습니다. 하나만 선택하세요."));
        QCOMPARE(window->status_tone(), QStringLiteral("error"));
        QCOMPARE(m_server->requests().size(), 0);

        // The equal text opens no comparison; the other does, and its choice is sent.
        selectRows(window, QStringLiteral("trash"), {QStringLiteral("T-a"), QStringLiteral("T-d")});
        QTest::mouseClick(window->button(QStringLiteral("restore")), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(window->comparison(), qo::test::kWaitDeadlineMs);
        QPointer<PromptComparisonDialog> compare = window->comparison();
        QVERIFY(window->status_line()->text().endsWith(QStringLiteral(": 복원 후 사용할 내용을 비교 창에서 고르세요.")));
        // While a choice is open the list must not be reloaded under it.
        QVERIFY(!window->button(QStringLiteral("refresh"))->isEnabled());
        QVERIFY(compare->left()->toPlainText().contains(QStringLiteral("지금 글")) ||
                compare->right()->toPlainText().contains(QStringLiteral("다른 예전 글")));
        buttonIn(compare, QStringLiteral("복원본 사용"))->click();
        // The order is comparison, then question, then request; once the POST is seen, the
        // comparison is gone and the question is the last one recorded.
        QTRY_VERIFY_WITH_TIMEOUT(sent(*m_server, "POST", "/v2/prompts/personal/restore").size() == 1, qo::test::kWaitDeadlineMs);
        QVERIFY(compare.isNull());
        QVERIFY(m_asked.last().startsWith(QStringLiteral("프롬프트 복원\n휴지통의 프롬프트 2개를 복원합니다.")));
        QVERIFY(m_asked.last().contains(QStringLiteral("• memo_same — 현재 내용 유지 · 과거 이력 복원")));
        QVERIFY(m_asked.last().contains(QStringLiteral("• memo_other — 복원본 사용")));
        const Json body = sent(*m_server, "POST", "/v2/prompts/personal/restore")[0].json();
        QCOMPARE(body["trash_ids"], Json::array({"T-a", "T-d"}));
        // Choices go by prompt key, not by trash id. memo_same is sent as "current" although no
        // window opened for it.
        QCOMPARE(body["choices"], (Json{{"memo_same", "current"}, {"memo_other", "restored"}}));
        QTRY_COMPARE_WITH_TIMEOUT(window->status_line()->text(), QStringLiteral("2개 프롬프트와 과거 이력을 복원했습니다."), qo::test::kWaitDeadlineMs);
        QCOMPARE(m_changes, 1);
    }

    // Both prompts differ from their trash versions, so two comparisons are due. Choices take
    // effect only together: closing the second also drops the answer given to the first.
    void closingTheSecondComparisonCancelsAll()
    {
        m_server->patchState(Json{{"prompts", {{"personal", {{"id", "U-1"},
                                                             {"prompts", {{"memo_old", prompt("지금 A")},
                                                                          {"memo_other", prompt("지금 B")}}},
                                                             {"baseline", Json::object()}}}}}});
        QPointer<PromptManagement> window = open();
        waitReady(window);
        window->show_tab(QStringLiteral("trash"));
        selectRows(window, QStringLiteral("trash"), {QStringLiteral("T-b"), QStringLiteral("T-d")});
        window->restore();
        QTRY_VERIFY_WITH_TIMEOUT(window->comparison(), qo::test::kWaitDeadlineMs);
        QPointer<PromptComparisonDialog> first = window->comparison();
        buttonIn(first, QStringLiteral("현재 내용 유지 · 과거 이력만 복원"))->click();
        // Comparisons come one at a time, so the test waits until the first is deleted and another
        // stands in its place before closing that one.
        QTRY_VERIFY_WITH_TIMEOUT(first.isNull() && window->comparison(), qo::test::kWaitDeadlineMs);
        window->comparison()->close();
        QTRY_COMPARE_WITH_TIMEOUT(window->status_line()->text(), QStringLiteral("복원을 취소했습니다. 바뀐 내용은 없습니다."), qo::test::kWaitDeadlineMs);
        QVERIFY(!window->choosing());
        // The confirming question comes after the last choice, so a cancel leaves it unasked and
        // sends no restore.
        QVERIFY(m_asked.isEmpty());
        QVERIFY(window->button(QStringLiteral("restore"))->isEnabled());
        QCOMPARE(sent(*m_server, "POST", "/v2/prompts/personal/restore").size(), 0);
    }

    // my_memo has no stored versions, so the viewer shows the applied text alone and counts zero
    // saved ones.
    void historyViewerCopiesTheWholeVersion()
    {
        QPointer<PromptManagement> window = open();
        waitReady(window);
        selectRows(window, QStringLiteral("active"), {QStringLiteral("my_memo")});
        window->details(QStringLiteral("active"));
        QTRY_VERIFY_WITH_TIMEOUT(window->viewer() && window->viewer()->isVisible(), qo::test::kWaitDeadlineMs);
        PromptHistoryViewer* viewer = window->viewer();
        QCOMPARE(viewer->subtitle()->text(), QStringLiteral("현재 적용본과 저장된 버전 0개 · 읽기 전용"));
        QCOMPARE(viewer->version_label()->text(), QStringLiteral("현재 적용본 · 지금"));
        QTest::mouseClick(viewer->copy_button(), Qt::LeftButton);
        // The copy holds the whole formatted text, headings included, and not just the user field.
        QCOMPARE(QGuiApplication::clipboard()->text(), management_prompt_text(prompt("내 메모")));
        QCOMPARE(viewer->copied()->text(), QStringLiteral("클립보드에 복사했습니다."));

        // The next details reuse the same viewer; an empty list copies nothing.
        viewer->show_versions(QStringLiteral("빈"), QString(), {});
        QCOMPARE(viewer->shown_text(), QStringLiteral("표시할 버전이 없습니다."));
        // Puts a known text on the clipboard, so that it can be seen to survive a copy with
        // nothing to show. The note from the earlier copy must also be cleared.
        QGuiApplication::clipboard()->setText(QStringLiteral("그대로"));
        viewer->copy();
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("그대로"));
        QVERIFY(viewer->copied()->text().isEmpty());
        window->show_tab(QStringLiteral("trash"));
        selectRows(window, QStringLiteral("trash"), {QStringLiteral("T-a")});
        window->details(QStringLiteral("trash"));
        // The trash item's history arrives later, and the changed title shows that it has; the
        // viewer pointer must still be the same one.
        QTRY_COMPARE_WITH_TIMEOUT(viewer->title()->text(), QStringLiteral("memo_same"), qo::test::kWaitDeadlineMs);
        QCOMPARE(window->viewer(), viewer);
        QCOMPARE(viewer->subtitle()->text(), QStringLiteral("휴지통에 보관된 버전 1개 · 읽기 전용"));
    }

    // Another process changing account is imitated by rewriting the binding file while a refresh
    // waits for its answer. The window must notice and delete itself even though it is busy.
    void accountChangeClosesTheWindowDuringARequest()
    {
        QPointer<PromptManagement> window = open();
        waitReady(window);
        // Without this, requests from the first listing would satisfy waitForRequests(1) before
        // the refresh had reached the server.
        m_server->reset(true);
        m_server->script(Json{{"path_prefix", "/v2/prompts/"}, {"default", true}, {"delay_ms", 3000}, {"times", 0}});
        window->refresh();
        QVERIFY(window->busy());
        QVERIFY(m_server->waitForRequests(1));
        Json binding = current_identity();
        binding["account_id"] = "account-2";
        writeFile(active_binding_path(), QByteArray::fromStdString(binding.dump()));
        QTRY_VERIFY_WITH_TIMEOUT(window.isNull(), 60000);
        // The server outlives the test, so a delay left in place would slow the tests after it.
        m_server->clearScript();
    }

    // Windows opened and closed while their requests wait leave no thread or descriptor behind.
    void openCloseCyclesLeaveNothingBehind()
    {
        // On Linux the first folder has one entry per thread of this process and the second one
        // per open descriptor.
        const auto count = [](const char* folder) { return int(QDir(QString::fromLatin1(folder)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size()); };
        {
            // A first window creates whatever the process keeps from then on, so that this is part
            // of the baseline and does not look like a leak.
            QPointer<PromptManagement> warm = open();
            waitReady(warm);
            delete warm.data();
        }
        QTest::qWait(300); // the warm-up window's threads wind down before the baseline
        const int threads = count("/proc/self/task");
        const int files = count("/proc/self/fd");
        // Each window is closed while its first listing is still out: the
        // answers come late enough that a stalled wait on a loaded machine
        // cannot see one arrive.
        m_server->script(Json{{"path_prefix", "/v2/prompts/"}, {"default", true}, {"delay_ms", 2000}, {"times", 0}});
        // Ten of the 200 rounds wait 250 ms and the rest 5 ms, both far below the 2000 ms delay,
        // so each window is deleted while still busy.
        for (int i = 0; i < 200; ++i) {
            QPointer<PromptManagement> window = open();
            QTest::qWait(i % 20 == 0 ? 250 : 5); // closes at varied points of the first listing, on purpose
            QVERIFY(window && window->busy());
            delete window.data();
        }
        // Polled because threads may need time to finish after their window is gone. Two extra
        // descriptors are tolerated; one left behind per round would add up to 200.
        QTRY_VERIFY_WITH_TIMEOUT(count("/proc/self/task") <= threads && count("/proc/self/fd") <= files + 2, 60000);
        m_server->clearScript();
    }

    // A field the server leaves null reads as one it left out.
    void nullFieldsReadAsAbsent_data()
    {
        QTest::addColumn<QByteArray>("modes");
        QTest::newRow("history count null") << QByteArray(R"([{"key": "memo_a", "history_count": null}])");
        QTest::newRow("flags and texts null")
            << QByteArray(R"([{"key": "memo_a", "name": null, "custom": null, "modified": null, "updated_at": null}])");
    }
    void nullFieldsReadAsAbsent()
    {
        QFETCH(QByteArray, modes);
        // This list takes the place of the two personal prompts from init(), which is why a single
        // active row is expected.
        m_server->patchState(Json{{"prompts", {{"review_modes", Json::parse(modes.toStdString())}}}});
        QPointer<PromptManagement> window = open();
        waitReady(window);
        QStandardItemModel* active = window->model(QStringLiteral("active"));
        QCOMPARE(active->rowCount(), 1);
        QCOMPARE(active->index(0, 0).data(Qt::UserRole).toString(), QStringLiteral("memo_a"));
        // Null flags count as false, giving the history-only state; a null or absent count reads
        // as zero, and a missing time as a dash. The row is still identified by its key.
        QCOMPARE(active->index(0, 1).data().toString(), QStringLiteral("공식본 사용 · 이력만 있음"));
        QCOMPARE(active->index(0, 2).data().toString(), QStringLiteral("0개"));
        QCOMPARE(active->index(0, 3).data().toString(), QStringLiteral("—"));
        QVERIFY(window->status_tone() != QStringLiteral("error"));
        QVERIFY(window->status_line()->text() != QStringLiteral("목록을 확인하는 중…"));
    }

    // The prompt server refuses connections: the line names the connection
    // and its step, under the account badge every failed check shows.
    void refusedConnectionIsNamed_data() { add_request_outcome_rows({"server refused the connection"}); }
    void refusedConnectionIsNamed()
    {
        // Nothing listens on an unused port, so the connection is refused. It must be set before
        // open(), as the window starts its first listing right away.
        m_signedIn->env->account->url = QStringLiteral("http://127.0.0.1:%1").arg(TestServerProcess::unusedPort());
        QPointer<PromptManagement> window = open();
        // waitReady() would never succeed here, since it waits for the chip text of a good load.
        QTRY_COMPARE_WITH_TIMEOUT(window->chip()->text(), QStringLiteral("계정 확인 실패"), qo::test::kWaitDeadlineMs);
        const QString status = window->status_line()->text();
        QVERIFY2(status.startsWith(QStringLiteral("목록을 불러오지 못했습니다. ")), qPrintable(status));
        QO_VERIFY_OUTCOME_WORDS(status);
        QVERIFY(status.contains(QStringLiteral("이 PC의 수정본은 보관됩니다.")));
        QCOMPARE(window->status_tone(), QStringLiteral("error"));
    }

    // The first row has no trash list, which makes the test fail the review request instead. The
    // others break the trash answer at a different level each: the list itself, a row, a row's id,
    // a row's deadline. A deadline that is unreadable text is shown as it stands, but one that is
    // a record is refused.
    void failedRefreshShowsNoCounts_data()
    {
        // The trash list the server answers (JSON), none for a failing review; the reason shown after the step's text.
        QTest::addColumn<QByteArray>("trash");
        QTest::addColumn<QString>("reason");
        QTest::newRow("review fails") << QByteArray() << QString();
        const QString malformed = QStringLiteral("프롬프트 서버 응답 형식 오류");
        QTest::newRow("trash row not a record") << QByteArray(R"(["T-a", 7])") << malformed;
        QTest::newRow("trash id a number")
            << QByteArray(R"([{"id": 7, "mode_key": "memo_old", "label": "memo_old"}])") << malformed;
        QTest::newRow("trash deadline a record")
            << QByteArray(R"([{"id": "T-a", "mode_key": "memo_old", "expires_at": {"at": "2099-01-01"}}])") << malformed;
        QTest::newRow("trash list a record") << QByteArray(R"({"T-a": "memo_old"})") << malformed;
    }
    void failedRefreshShowsNoCounts()
    {
        QFETCH(QByteArray, trash);
        QFETCH(QString, reason);
        if (trash.isEmpty())
            m_server->script(Json{{"path", "/v2/prompts/personal/review"}, {"status", 500}, {"json", {{"error", "internal"}}}});
        else
            m_server->patchState(Json{{"prompts", {{"trash", Json::parse(trash.toStdString())}}}});
        QPointer<PromptManagement> window = open();
        QTRY_COMPARE_WITH_TIMEOUT(window->chip()->text(), QStringLiteral("계정 확인 실패"), qo::test::kWaitDeadlineMs);
        const QString status = window->status_line()->text();
        QVERIFY2(status.startsWith(QStringLiteral("목록을 불러오지 못했습니다. ")) && status.endsWith(reason),
                 qPrintable(status));
        QCOMPARE(window->status_tone(), QStringLiteral("error"));
        // Both lists stay empty even when only the trash answer is malformed, so no half-loaded
        // state is shown.
        QCOMPARE(window->model(QStringLiteral("active"))->rowCount(), 0);
        QCOMPARE(window->model(QStringLiteral("trash"))->rowCount(), 0);
        // No number follows the tab's name and the empty-list note stays hidden, because after a
        // failure the window does not know how many prompts there are.
        QCOMPARE(window->button(QStringLiteral("tab_active"))->text(), QStringLiteral("사용 중"));
        QVERIFY(window->empty_label()->isHidden());
        // Trying again must stay possible, while the reset button is off because no listing backs
        // it.
        QVERIFY(window->button(QStringLiteral("refresh"))->isEnabled());
        QVERIFY(!window->button(QStringLiteral("reset"))->isEnabled());
    }
};

QTEST_MAIN(TestPromptManagementDialog)
#include "test_prompt_management_dialog.moc"
