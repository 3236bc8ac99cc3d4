// The medication workspace in this process with a stand-in verifier (the
// real one is covered by the dialog child's test): adding, repeats, pasting,
// inclusion and submit rules, stale results after a deletion, the quick
// lists' bound and the source buttons. The result line goes to a pipe.
#include "ui/medication/medication_workspace.h"
#include "core/medication/medication_children.h"
#include "core/medication/noncovered_research.h"
#include "core/relay/relay_client.h"
#include "long_texts.h"
#include "core/relay/request_outcome.h"
#include "medication_replies.h"
#include "request_outcome_cases.h"
#include "temp_home.h"
#include "test_server_process.h"
#include "wait_deadline.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QDir>
#include <QPushButton>
#include <QScopeGuard>
#include <QtTest>

#include <condition_variable>

#include <unistd.h>

using namespace qo;
using namespace qo::medication;
using namespace qo::ui::medication;

namespace {

Json product(const QString& name)
{
    const std::string ingredient = name.toStdString() + "-ingredient 500 mg";
    return Json{{"input_name", name.toStdString()},
                {"matched_product_name", name.toStdString() + " Tab"},
                {"match_level", "product"},
                {"ingredients", Json::array({ingredient})}};
}

Json researchFor(const QStringList& names)
{
    Json products = Json::array();
    for (const QString& n : names)
        products.push_back(product(n));
    return Json{{"products", products},
                {"grounding_sources", Json::array({Json{{"title", "web"}, {"url", "https://a.example/1"}},
                                                   Json{{"title", "ftp"}, {"url", "ftp://files.example/x"}}})}};
}

// Its answer to the normalising pass: no product or ingredient for the name.
Json unresolvedReply()
{
    const std::string text = Json{{"products", Json::array()}, {"unresolved", Json::array({"Tylenol"})}}.dump();
    return Json{{"path", "/v1/ai/generate"},
                {"json", {{"data", {{"candidates", Json::array({Json{{"content", {{"parts", Json::array({Json{{"text", text}}})}}}}})}}}}}};
}

// A verifier the test releases by hand.
struct Gate {
    std::mutex lock;
    std::condition_variable cv;
    bool open = true;
    QList<QStringList> calls;
    QList<Json> reused;

    Verifier verifier()
    {
        return [this](const QStringList& names, const Json& cached, const std::atomic<bool>& cancel) {
            std::unique_lock guard(lock);
            calls << names;
            reused << cached;
            cv.wait(guard, [&] { return open || cancel.load(); });
            return researchFor(names);
        };
    }
    void release()
    {
        std::lock_guard guard(lock);
        open = true;
        cv.notify_all();
    }
};

QString readLine(int fd)
{
    char buffer[65536];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    return n > 0 ? QString::fromUtf8(buffer, n) : QString();
}

QPushButton* buttonNamed(QWidget* root, const QString& text)
{
    for (QPushButton* b : root->findChildren<QPushButton*>())
        if (b->text() == text)
            return b;
    return nullptr;
}

} // namespace

class TestMedicationWorkspace : public QObject {
    Q_OBJECT

    // The loopback relay, started once, with the model and the relay as the
    // only source in the settings so far.
    void startRelay()
    {
        if (m_server)
            return;
        m_server = std::make_unique<test::TestServerProcess>();
        const QString config = QDir(m_home->baseDir()).filePath(QStringLiteral("config.yaml"));
        test::writeFile(config, test::readFile(config)
                                    + "api:\n  model: gemini-3.7-flash\nmedication_lookup:\n  mfds_direct_api: false\n");
    }

    std::unique_ptr<test::TempHome> m_home;
    std::unique_ptr<test::TestServerProcess> m_server; // the loopback relay, once a case needs it
    int m_pipe[2] = {-1, -1};

    std::unique_ptr<MedicationWorkspace> make(Gate& gate, const Json& initial = Json::object(),
                                              const QString& state = {})
    {
        MedicationWorkspace::Setup setup;
        setup.statePath = state;
        setup.initialContext = initial;
        setup.resultFd = m_pipe[1];
        setup.verifier = gate.verifier();
        auto w = std::make_unique<MedicationWorkspace>(std::move(setup));
        w->show();
        return w;
    }

    // A workspace whose verifications run in the real verifier child.
    MedicationWorkspace::Setup childVerifierSetup() const
    {
        MedicationWorkspace::Setup setup;
        setup.resultFd = m_pipe[1];
        setup.verifier = [](const QStringList& names, const Json& cached, const std::atomic<bool>& cancel) {
            return _run_verification_subprocess(names, cached, test::quillorbitExe(), VERIFY_TIMEOUT_SECONDS, &cancel);
        };
        return setup;
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_home = std::make_unique<test::TempHome>();
        QVERIFY(::pipe(m_pipe) == 0);
    }

    void typedNamesAndRepeats()
    {
        Gate gate;
        auto w = make(gate);
        auto* entry = w->findChild<QLineEdit*>(QStringLiteral("medicationEntry"));
        QVERIFY(entry);
        entry->setText(QStringLiteral("Tylenol, Aspirin; Cefazolin"));
        QTest::keyClick(entry, Qt::Key_Return);
        QCOMPARE(w->selected(), (QStringList{"Tylenol", "Aspirin", "Cefazolin"}));
        QVERIFY(entry->text().isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(!w->running(), qo::test::kWaitDeadlineMs);
        QCOMPARE(gate.calls.size(), 1);
        entry->setText(QStringLiteral("tylenol"));
        QTest::keyClick(entry, Qt::Key_Enter);
        QCOMPARE(w->selected().size(), 3);
        QCOMPARE(w->status(), QStringLiteral("이미 선택한 약제입니다."));
        QCOMPARE(gate.calls.size(), 1);

        // Pasting three lines gives one comma-separated line.
        QApplication::clipboard()->setText(QStringLiteral("A\nB\r\nC"));
        entry->clear();
        QTest::keyClick(entry, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(entry->text(), QStringLiteral("A, B, C"));
    }

    // Excluding every name disables submit; text still in the entry is added
    // instead of submitted; then one line goes out, with the included names.
    void submitRules()
    {
        Gate gate;
        auto w = make(gate, Json{{"medications", Json::array({"Tylenol", "Aspirin"})}});
        auto* submit = buttonNamed(w.get(), QStringLiteral("선택한 2개로 작성  →"));
        QVERIFY(submit);
        QTRY_VERIFY_WITH_TIMEOUT(submit->isEnabled(), qo::test::kWaitDeadlineMs);
        w->select_all(false);
        QVERIFY(!submit->isEnabled());
        QCOMPARE(submit->text(), QStringLiteral("선택한 0개로 작성  →"));
        w->submit();
        QCOMPARE(w->status(), QStringLiteral("소견서에 포함할 약제를 한 개 이상 선택하세요."));
        w->toggle_included(QStringLiteral("Aspirin"));
        QVERIFY(submit->isEnabled());

        auto* entry = w->findChild<QLineEdit*>(QStringLiteral("medicationEntry"));
        entry->setText(QStringLiteral("Warfarin"));
        w->submit();
        QCOMPARE(w->status(), QStringLiteral("새로 추가한 약제의 검증이 끝나면 작성할 수 있습니다."));
        QCOMPARE(w->selected().size(), 3);
        QTRY_VERIFY_WITH_TIMEOUT(!w->running(), qo::test::kWaitDeadlineMs);
        w->toggle_included(QStringLiteral("Warfarin"));
        w->submit();
        QVERIFY(w->submitted());
        const QString line = readLine(m_pipe[0]);
        QVERIFY(line.endsWith(u'\n') && line.count(u'\n') == 1);
        const Json result = json::parse(line.toUtf8());
        QCOMPARE(result["medications"], json::stringArray({"Aspirin"}));
        QCOMPARE(result["medication_research"]["products"].size(), size_t(1));
        w->submit(); // never a second line
    }

    // A deletion while a verification runs makes that run's result stale.
    void deletionDiscardsRunningResult()
    {
        Gate gate;
        gate.open = false;
        auto w = make(gate, Json{{"medications", Json::array({"Tylenol"})}});
        QVERIFY(w->running());
        w->delete_saved();
        QCOMPARE(w->status(), QStringLiteral("저장 자료를 삭제했습니다. 다시 검증해 주세요."));
        gate.release();
        QTRY_VERIFY_WITH_TIMEOUT(!w->running(), qo::test::kWaitDeadlineMs);
        auto* submit = buttonNamed(w.get(), QStringLiteral("선택한 1개로 작성  →"));
        QVERIFY(submit && !submit->isEnabled());
    }

    // Cached names with labels show at once; a cached name without English
    // labels goes to the verifier with its research; the quick lists show
    // three names; a non-web source has no open button.
    void cacheQuickListsAndSources()
    {
        const QString path = m_home->path(QStringLiteral("state.json"));
        test::writeFile(QDir(m_home->baseDir()).filePath(QStringLiteral("config.yaml")),
                        "specimen_dir: \"" + m_home->root().toUtf8() + "\"\n");
        MedicationState state;
        state.recent = {"R1", "R2", "R3", "R4", "R5"};
        Json labelled = researchFor({"Tylenol"});
        Json korean = researchFor({"아스피린"});
        korean["products"][0]["ingredients"] = Json::array({"아스피린 100mg"});
        state = cache_medication_research(state, labelled, {"Tylenol"});
        state = cache_medication_research(state, korean, {"아스피린"});
        save_medication_state(path, state);

        Gate gate;
        auto w = make(gate, Json{{"medications", Json::array({"Tylenol"})}}, path);
        QVERIFY(!w->running());
        QCOMPARE(gate.calls.size(), 0);
        QCOMPARE(w->status(), QStringLiteral("저장된 검증 결과 1건을 불러왔습니다."));
        w->add_names({QStringLiteral("아스피린")});
        QTRY_VERIFY_WITH_TIMEOUT(!w->running(), qo::test::kWaitDeadlineMs);
        QCOMPARE(gate.calls.size(), 1);
        QCOMPARE(gate.calls[0], QStringList{"아스피린"});
        QVERIFY(_medication_research_matches(gate.reused[0], {"아스피린"}));

        for (const char* hidden : {"R4", "R5"})
            QVERIFY(!buttonNamed(w.get(), QString::fromLatin1(hidden)));
        QVERIFY(buttonNamed(w.get(), QStringLiteral("R3")));

        w->select_tab(QStringLiteral("검색 출처"));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        int open = 0;
        for (QPushButton* b : w->findChildren<QPushButton*>())
            open += b->text() == QStringLiteral("출처 열기  ↗");
        QCOMPARE(open, 1);
    }

    // A model answer of any length shows as a marked excerpt (a label lays
    // out its whole text at once); "결과 복사" copies the whole.
    void longAnswerShowsAsExcerpt_data() { test::add_long_text_rows(); }

    void longAnswerShowsAsExcerpt()
    {
        QFETCH(QString, text);
        MedicationWorkspace::Setup setup;
        setup.resultFd = m_pipe[1];
        setup.verifier = [&text](const QStringList& names, const Json&, const std::atomic<bool>&) {
            Json research = researchFor(names);
            research["products"][0]["official_basis"] = text.toStdString();
            research["warnings"] = Json::array({text.toStdString()});
            return research;
        };
        MedicationWorkspace w(std::move(setup));
        w.show();
        w.add_names({QStringLiteral("Tylenol")});
        QTRY_VERIFY_WITH_TIMEOUT(!w.running(), qo::test::kWaitDeadlineMs);
        w.select_drug(QStringLiteral("Tylenol"));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        const QString marker = QStringLiteral("… (긴 내용 · 전체 %1자 중 앞 ").arg(text.trimmed().size()); // shown trimmed
        int excerpts = 0;
        for (const QLabel* l : w.findChildren<QLabel*>()) {
            QVERIFY2(l->text().size() < 2100, qPrintable(QString::number(l->text().size())));
            excerpts += l->text().contains(marker);
        }
        QCOMPARE(excerpts, 2); // the basis and the warning
        w.copy_current();
        QVERIFY(QGuiApplication::clipboard()->text().contains(QStringLiteral("허가·공식 근거: ") + text.trimmed()));
    }

    // The real verifier child of the built executable against the loopback
    // relay: when the service fails (a 502 page, a refused connection, a
    // stored sign-in that cannot be sent) the footer tells the transport's
    // own words; only names that could not be confirmed send the clinician
    // back to the names.
    void failuresSayWhatFailed_data()
    {
        QTest::addColumn<QString>("breakWith"); // what is broken: "relay", "endpoint" or "token"
        QTest::addColumn<Json>("script");
        QTest::addColumn<QString>("told");
        QTest::addColumn<int>("requests"); // what the relay received
        const QString failed = QStringLiteral("검증에 실패했습니다. ");
        QTest::newRow("relay answers 502")
            << "relay"
            << Json{{"path", "/v1/ai/generate"}, {"status", 502}, {"headers", {{"Content-Type", "text/html"}}},
                    {"body", "<html><body>502 Bad Gateway</body></html>"}, {"times", 0}}
            << failed + relay::may_have_arrived_words(relay::Work::Verification,
                                                      QStringLiteral("읽을 수 없는 응답(HTTP 502)을 받았습니다."))
            << 1;
        QTest::newRow("connection refused") << "endpoint" << Json()
                                            << failed + relay::message_for_code(QStringLiteral("relay_unreachable")) << 0;
        QTest::newRow("damaged stored sign-in") << "token" << Json()
                                                << failed + relay::message_for_code(QStringLiteral("credential_damaged")) << 0;
        QTest::newRow("names not confirmed") << "relay" << Json::array({test::searchReply(QStringLiteral("확인되지 않음")), unresolvedReply()})
                                             << failed + QStringLiteral("제품명·성분명을 확인한 뒤 다시 검증해 주세요.") << 2;
    }
    void failuresSayWhatFailed()
    {
        QFETCH(QString, breakWith);
        QFETCH(Json, script);
        QFETCH(QString, told);
        QFETCH(int, requests);
        startRelay();
        m_server->reset();
        if (!script.is_null())
            m_server->script(script);
        const QByteArray token = "update-token-tester-0123456789abcdef";
        qputenv("QUILLORBIT_UPDATE_TOKEN", breakWith == u"token" ? token.left(12) + "\n" + token.mid(12) : token);
        qputenv("QUILLORBIT_RELAY_ENDPOINT",
                breakWith == u"endpoint"
                    ? QByteArray("http://127.0.0.1:") + QByteArray::number(test::TestServerProcess::unusedPort())
                    : m_server->baseUrl().toUtf8());
        const auto restore = qScopeGuard([] {
            qunsetenv("QUILLORBIT_UPDATE_TOKEN");
            qunsetenv("QUILLORBIT_RELAY_ENDPOINT");
        });

        MedicationWorkspace w(childVerifierSetup());
        w.show();
        w.add_names({QStringLiteral("Tylenol")});
        QTRY_VERIFY_WITH_TIMEOUT(!w.running(), 120000);
        QVERIFY2(w.status().startsWith(told), qPrintable(w.status()));
        QCOMPARE(m_server->requests(false).size(), requests);
    }

    // A verification whose request may have reached the relay (a 502 page)
    // sends the clinician to the step the dialog has; a new verification
    // that never leaves (the relay refuses connections) does not say that
    // nothing was processed, for the earlier request may have been.
    void verificationInDoubt_data()
    {
        test::add_request_outcome_rows(
            {"verification may have arrived", "verification not sent after one that may have arrived"});
    }
    void verificationInDoubt()
    {
        QFETCH(QString, outcome);
        startRelay();
        m_server->reset();
        m_server->script(Json{{"path", "/v1/ai/generate"}, {"status", 502}, {"headers", {{"Content-Type", "text/html"}}},
                              {"body", "<html><body>502 Bad Gateway</body></html>"}, {"times", 0}});
        qputenv("QUILLORBIT_UPDATE_TOKEN", "update-token-tester-0123456789abcdef");
        qputenv("QUILLORBIT_RELAY_ENDPOINT", m_server->baseUrl().toUtf8());
        const auto restore = qScopeGuard([] {
            qunsetenv("QUILLORBIT_UPDATE_TOKEN");
            qunsetenv("QUILLORBIT_RELAY_ENDPOINT");
        });
        MedicationWorkspace w(childVerifierSetup());
        w.show();
        w.add_names({QStringLiteral("Tylenol")});
        QTRY_VERIFY_WITH_TIMEOUT(!w.running(), 120000);
        QCOMPARE(m_server->requests(false).size(), 1);
        if (outcome == u"verification not sent after one that may have arrived") {
            qputenv("QUILLORBIT_RELAY_ENDPOINT",
                    QByteArray("http://127.0.0.1:") + QByteArray::number(test::TestServerProcess::unusedPort()));
            w.start_verification(true); // 다시 검증
            QTRY_VERIFY_WITH_TIMEOUT(!w.running(), 120000);
        }
        QVERIFY2(w.status().startsWith(QStringLiteral("검증에 실패했습니다. ")), qPrintable(w.status()));
        QO_VERIFY_OUTCOME_WORDS(w.status());
    }

    // The window fits a 1366x768 screen at scale 2 (683x384 logical).
    void fitsTheScreen()
    {
        Gate gate;
        auto w = make(gate);
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        QVERIFY(w->width() <= screen.width() - 40 && w->height() <= screen.height() - 70);
        QVERIFY(w->minimumWidth() <= w->width() && w->minimumHeight() <= w->height());
    }
};

QTEST_MAIN(TestMedicationWorkspace)
#include "test_medication_workspace.moc"
