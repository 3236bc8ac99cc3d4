// The connection card's render matrix and the service status window against
// the loopback relay.
#include "core/relay/relay_client.h"
#include "core/status/service_overview.h"
#include "test_server_process.h"
#include "ui/service_pages/connection_card.h"
#include "ui/service_pages/service_overview_window.h"
#include "ui/toolkit/hub_buttons.h"

#include <QtTest>

using namespace qo;
using namespace qo::ui::service_pages;

namespace {

// One service record as the card receives it. An empty action adds no text to the row: a service
// without one gives two texts, a service with one gives three.
Json service(const char* name, const char* state, const char* label, const char* action = "")
{
    return {{"name", name}, {"state", state}, {"label", label}, {"action", action}};
}

// Everything but the services and the note is fixed, so a test that changes only those knows what
// the other labels must say.
Json summary(const Json& services, const char* note = "")
{
    return {{"model", "Gemini 3.7 Flash"},
            {"primary_detail", "Gemini 3.7 Flash · 화면 분석·문서·저장 검증\n연결 검사 성공 · 12/14 11:30"},
            {"last_success_label", "12/14 11:30"},
            {"services", services},
            {"service_note", note}};
}

const char kToken[] = "update-token-tester-0123456789abcdef";

// The test server's relay under a token (none: no stored credential) and an
// empty config.yaml, unless the test breaks either.
class TestOverviewSources : public OverviewSources {
public:
    // Each test fills this in before a query, because the address is known only once the server
    // runs.
    QString base;
    std::optional<QString> token = QString(kToken);
    // These two make client() or config() throw, standing for a relay client that cannot be
    // created and settings that cannot be read.
    bool clientFails = false;
    bool configFails = false;
    dictation::SpeechPreferences preferences;

    // Makes a new client on each call and gives it to the caller. The failure switch is checked
    // first, so it wins whatever the token is.
    std::unique_ptr<relay::RelayClient> client() override
    {
        if (clientFails)
            throw InvalidValueError(QStringLiteral("bad base"));
        if (!token)
            return std::make_unique<relay::RelayClient>(QString(), QString("device"), base);
        return std::make_unique<relay::RelayClient>(token, QString("device"), base);
    }
    settings::Settings config() override
    {
        if (configFails)
            throw InvalidValueError(QStringLiteral("broken yaml"));
        return settings::Settings();
    }
    dictation::SpeechPreferences speech() override { return preferences; }
};

} // namespace

// The relay process is shared and reset before each test. The card tests never contact it: they
// hand a summary straight to render and read the labels back.
class TestConnectionCard : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TestServerProcess> m_server;

private Q_SLOTS:
    void initTestCase() { m_server = std::make_unique<test::TestServerProcess>(); }
    void init() { m_server->reset(); }

    // No render call is made, so these are the texts the constructor itself puts up.
    void emptyCard()
    {
        ConnectionCard card(nullptr, {});
        QCOMPARE(card.row_texts(), QStringList{"서비스 검사 기록 조회 전"});
        QCOMPARE(card.services_summary(), QString("조회 전"));
        QCOMPARE(card.last_success_text(), QString("마지막 AI 성공: 없음"));
        QCOMPARE(card.query_text(), QString("마지막 조회 성공: 없음"));
        QCOMPARE(card.detail_text(), QString("아직 유효한 연결 검사 결과가 없습니다."));
        QVERIFY(card.refresh_button()->isEnabled());
        QCOMPARE(card.refresh_button()->text(), QString("검사 기록 새로고침"));
    }

    void renderMatrix_data()
    {
        // The summary travels as JSON text and is parsed again in the test, which keeps the column
        // a plain QString.
        QTest::addColumn<QString>("services"); // JSON
        QTest::addColumn<QString>("servicesSummary");
        QTest::addColumn<QStringList>("rows");
        const auto j = [](const Json& v) { return toQ(v.dump()); };
        // Two connected services and one failed give "2" and "1" in the summary line. Only the
        // failed one has an action, so the list holds 2 + 3 + 2 texts.
        QTest::newRow("connected failed connected")
            << j(Json::array({service("약제 조회", "connected", "마지막 검사 성공 · 방금"),
                              service("웹 검색", "failed", "제공자 인증 실패", "관리자가 확인해야 합니다."),
                              service("MAI 음성", "connected", "마지막 검사 성공 · 1분 전")}))
            << "최근 검사 2 · 문제 확인 필요 1"
            << QStringList{"약제 조회", "마지막 검사 성공 · 방금", "웹 검색", "제공자 인증 실패",
                           "관리자가 확인해야 합니다.", "MAI 음성", "마지막 검사 성공 · 1분 전"};
        // Unchecked and policy_mismatch are counted together as 2, and stale apart as 1. The
        // unchecked service comes first, so its group leads the line, and the rows keep the order
        // of the input.
        QTest::newRow("first-seen order, other states unknown")
            << j(Json::array({service("MAI 음성", "unchecked", "검사 기록 없음"),
                              service("약제 조회", "stale", "마지막 검사 성공 · 2일 전"),
                              service("웹 검색", "policy_mismatch", "현재 보관 설정의 검사 기록 없음")}))
            << "미확인 2 · 이전 검사 1"
            << QStringList{"MAI 음성", "검사 기록 없음", "약제 조회", "마지막 검사 성공 · 2일 전", "웹 검색",
                           "현재 보관 설정의 검사 기록 없음"};
        // An empty list from a finished query clears the card completely; the placeholder row
        // belongs to a card that has not been rendered yet.
        QTest::newRow("no services") << j(Json::array()) << "" << QStringList{};
    }
    void renderMatrix()
    {
        QFETCH(QString, services);
        QFETCH(QString, servicesSummary);
        QFETCH(QStringList, rows);
        ConnectionCard card(nullptr, {});
        const Json s = summary(json::parse(services.toStdString()));
        // The time passed here becomes the last successful query, with hours and minutes padded:
        // 9:05 shows as 09:05.
        card.render(s, false, QDateTime(QDate(2026, 12, 14), QTime(9, 5)));
        QCOMPARE(card.services_summary(), servicesSummary);
        QCOMPARE(card.row_texts(), rows);
        QCOMPARE(card.model_text(), QString("Gemini 3.7 Flash"));
        QCOMPARE(card.last_success_text(), QString("마지막 AI 성공: 12/14 11:30"));
        QCOMPARE(card.query_text(), QString("마지막 조회 성공: 2026-12-14 09:05"));
        QCOMPARE(card.services_note(), QString("마지막 검사 결과와 경과 시간입니다. 새 검사는 실행하지 않습니다."));
        // Badge colours by state.
        for (QLabel* badge : card.findChildren<QLabel*>("ServiceBadge")) {
            // The badge carries its state as a property, so the expected colours come from the
            // same function for whatever state it shows.
            const auto [fg, bg] = state_colors(badge->property("state").toString());
            QVERIFY(badge->styleSheet().contains(QLatin1String(fg)));
            QVERIFY(badge->styleSheet().contains(QLatin1String(bg)));
        }
    }

    void equalSummaryBuildsNoRows()
    {
        ConnectionCard card(nullptr, {});
        // The constructor may already have built a placeholder row, so the later counts are
        // measured from here.
        const int initial = card.row_builds();
        const Json s = summary(Json::array({service("약제 조회", "connected", "방금")}));
        card.render(s);
        QCOMPARE(card.row_builds(), initial + 1);
        // Holds the widget pointers: comparing them afterwards shows that the same rows are still
        // there, not equal-looking new ones.
        const QList<QWidget*> rowsBefore = card.findChildren<QWidget*>("ServiceRow");
        // The loading flag, the query time and the model name are outside the service list, so
        // changing them must leave the rows alone.
        card.render(s, true);
        card.render(s, false, QDateTime::currentDateTime(), "x");
        QCOMPARE(card.row_builds(), initial + 1);
        QCOMPARE(card.findChildren<QWidget*>("ServiceRow"), rowsBefore);
        // A changed service note alone rebuilds them.
        card.render(summary(Json::array({service("약제 조회", "connected", "방금")}), "현재 AI 모델에서는 외부 웹 검색을 사용하지 않습니다."));
        QCOMPARE(card.row_builds(), initial + 2);
        // The note is added on a line of its own below the standing sentence and does not replace
        // it.
        QCOMPARE(card.services_note(), QString("마지막 검사 결과와 경과 시간입니다. 새 검사는 실행하지 않습니다.\n"
                                              "현재 AI 모델에서는 외부 웹 검색을 사용하지 않습니다."));
    }

    void loadingAndFailure()
    {
        int refreshes = 0;
        // The second constructor argument is what the refresh button calls; the counter shows how
        // often.
        ConnectionCard card(nullptr, [&] { ++refreshes; });
        card.render(summary(Json::array({service("약제 조회", "connected", "방금")})));
        card.render(summary(Json::array()), true);
        QCOMPARE(card.detail_text(), QString("저장된 연결 검사와 최근 AI 요청 상태를 조회하고 있습니다."));
        QCOMPARE(card.refresh_button()->text(), QString("조회 중…"));
        // The button is off while a query runs, so it cannot be pressed for a second one.
        QVERIFY(!card.refresh_button()->isEnabled());

        // The expected detail and success label are read back from this value, so the test does
        // not repeat the wording chosen for the failure.
        const Json failure = status::connection_query_failure(QStringLiteral("transport_timeout"), "2026-12-14T02:30:00Z");
        // No query time is passed, as nothing was fetched. The model name comes in separately and
        // stays visible beside the failure.
        card.render(failure, false, std::nullopt, "Gemini 3.7 Flash");
        QCOMPARE(card.row_texts(), QStringList{"서비스 검사 기록을 확인하지 못했습니다."});
        QCOMPARE(card.services_summary(), QString("조회 실패"));
        QCOMPARE(card.detail_text(), toQ(failure["primary_detail"].get<std::string>()));
        QCOMPARE(card.last_success_text(), "마지막 AI 성공: " + toQ(failure["last_success_label"].get<std::string>()));
        QCOMPARE(card.model_text(), QString("Gemini 3.7 Flash"));
        QVERIFY(card.refresh_button()->isEnabled());
        card.refresh_button()->click();
        QCOMPARE(refreshes, 1);
    }

    void toggleKeepsRows()
    {
        ConnectionCard card(nullptr, {});
        card.render(summary(Json::array({service("약제 조회", "connected", "방금")})));
        const int builds = card.row_builds();
        QVERIFY(card.expanded());
        card.toggle_button()->click();
        QVERIFY(!card.expanded());
        // The card is never shown in this test, so isVisible would be false in either state;
        // isHidden tells them apart.
        QVERIFY(card.services_area()->isHidden());
        card.toggle();
        QVERIFY(!card.services_area()->isHidden());
        // Folding only hides the area. Opening it again must show the rows that were already
        // built.
        QCOMPARE(card.row_builds(), builds);
        QCOMPARE(card.row_texts().size(), 2);
    }

    void overviewShowsTheRelaySummary()
    {
        const QString base = m_server->baseUrl();
        // Gives the relay one configured service whose check succeeded 120 seconds ago. The time
        // is set from the current clock, so the result is recent whenever the test runs.
        m_server->patchState({{"relay", {{"capabilities", {{"enabled", true}, {"services", Json::array({{{"configured", true},
            {"checks", Json::array({{{"id", "gemini/gemini-3.7-flash/generate"}, {"ok", true},
                                     {"checked_at", QDateTime::currentDateTimeUtc().addSecs(-120).toString(Qt::ISODate).toStdString()}}})}}})}}}}}});
        auto sources = std::make_shared<TestOverviewSources>();
        sources->base = base;
        sources->preferences = dictation::preferences_from_json(Json{{"compare_enabled", false}});
        // The constructor starts the first query itself, so the window is busy before anything has
        // been pressed.
        ServiceOverview window(sources);
        QVERIFY(window.busy());
        QVERIFY(!window.check_button()->isEnabled());
        QCOMPARE(window.title_text(), QString("연결 상태를 확인하고 있어요"));
        // Pressing twice while a query runs starts one query.
        window.refresh();
        // The check button is disabled at this point, so the click has no effect, while the direct
        // refresh call above has to be turned away by the window itself.
        window.check_button()->click();
        QSignalSpy shown(&window, &ServiceOverview::resultShown);
        QVERIFY(shown.wait(15000));
        QCOMPARE(window.title_text(), QString("Gemini 3.7 Flash · 연결 확인됨"));
        QVERIFY(window.detail_text().startsWith("Gemini 3.7 Flash · 화면 분석·문서·저장 검증\n연결 검사 성공 · "));
        QVERIFY(window.query_text().startsWith("상태 조회 · "));
        QVERIFY(window.query_text().endsWith(" (최근 연결 검사 기준)"));
        QVERIFY(window.check_button()->isEnabled());
        int capabilityRequests = 0;
        for (const auto& r : m_server->requests(false))
            capabilityRequests += r.path == "/v1/capabilities";
        // Counts everything since the reset: the constructor's query is the only one that may have
        // reached the relay.
        QCOMPARE(capabilityRequests, 1);
    }

    // The kind picks what is broken: 0 the token, 1 the server's status, 2 the shape of its
    // answer, 3 the settings, 4 the creation of the client. Kinds 1 and 4 must read the same to
    // the user.
    void overviewFailures_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("detail");
        QTest::newRow("no credential") << 0 << "등록 인증 필요" << "내 계정에서 로그인과 PC 등록 상태를 확인하세요.";
        QTest::newRow("5xx") << 1 << "서버 통신 실패" << status::failure_reason(QStringLiteral("service_unavailable")).advice;
        QTest::newRow("malformed body") << 2 << "서버 응답 오류" << status::failure_reason(QStringLiteral("invalid_response")).advice;
        QTest::newRow("settings unreadable") << 3 << "현재 설정을 확인하지 못했어요" << "앱을 다시 열어 확인해 주세요.";
        QTest::newRow("no client") << 4 << "서버 통신 실패" << status::failure_reason(QStringLiteral("service_unavailable")).advice;
    }
    void overviewFailures()
    {
        QFETCH(int, kind);
        QFETCH(QString, title);
        QFETCH(QString, detail);
        const QString base = m_server->baseUrl();
        if (kind == 1)
            m_server->script({{"path", "/v1/capabilities"}, {"status", 502}, {"body", "<html>bad gateway</html>"}});
        // The body is valid JSON but an array, so it parses and must still be refused as an
        // answer.
        if (kind == 2)
            m_server->script({{"path", "/v1/capabilities"}, {"body", "[1, 2]"}});
        TestOverviewSources sources;
        sources.base = base;
        if (kind == 0)
            sources.token.reset();
        sources.clientFails = kind == 4;
        sources.configFails = kind == 3;
        // Calls the static query directly, with no window and no event loop, so the result is
        // there on return and the sources can live on the stack.
        const OverviewResult result = ServiceOverview::query(sources);
        QCOMPARE(result.title, title);
        QCOMPARE(result.detail, detail);
    }
};

QTEST_MAIN(TestConnectionCard)
#include "test_connection_card.moc"
