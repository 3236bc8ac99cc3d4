// The child side of the resident windows' channels, over a real endpoint:
// every refused request answers "invalid_command" and changes nothing, a full
// queue answers "busy", sessions and sequences behave as the tray relies on.

#include "core/hub/hub_ipc.h"
#include "core/hub/owner_watch.h"
#include "core/residents/resident_hosts.h"
#include "temp_home.h"

#include <QtTest>

#include <unistd.h>

using namespace qo;
using namespace qo::residents;

namespace {

// The parentheses matter: they select the count-and-character constructor, giving 32 letters.
// Braces would build a two-character string from the codes 32 and 'a'.
const std::string kSession(32, 'a');
// Also 32 lowercase hex digits, so a request carrying it passes the format check. It can therefore
// only be refused for its state, as busy or stale.
const std::string kOther = "0123456789abcdef0123456789abcdef";

Json parsed(const char* text) { return json::parse(std::string(text)); }

} // namespace

// Drives the picker session and the history host through the same request function a parent
// process would use, then looks at the host object directly to see what was queued. The picker
// tests share the fixture built in init: a request goes through the server to
// PickerSession::handle, and take, shown and complete play the part of the window. The history
// tests ignore that session and build their own HistoryHost on a separate suffix.
class TestResidentHosts : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;
    // The server's handler holds a bare pointer to this object, so it has to outlive the server.
    // The declaration order gives that too, since members are destroyed in reverse.
    std::unique_ptr<PickerSession> m_session;
    std::unique_ptr<hub_ipc::PipeServer> m_server;
    QString m_suffix;

    // Needs the suffix that init sets, so it works only inside a running test.
    Json ask(const Json& request) { return hub_ipc::request(request, m_suffix, 2.0); }
    Json askRaw(const char* text) { return ask(parsed(text)); }

private Q_SLOTS:
    // QtTest runs this before every test function and again for each data row, so no row sees a
    // queue or session left by the one before.
    void init()
    {
        m_home = std::make_unique<test::TempHome>();
        // The process id is a made-up 4242 while the suffix uses the real one. A status answer
        // with 4242 therefore proves that the value comes from the constructor.
        m_session = std::make_unique<PickerSession>(4242);
        m_suffix = picker_suffix(::getpid());
        QCOMPARE(m_suffix, QStringLiteral("document-picker-%1").arg(::getpid()));
        PickerSession* session = m_session.get();
        // The lambda copies the pointer, not the member, so replacing m_session without a new
        // server would leave the handler on the old object.
        m_server = std::make_unique<hub_ipc::PipeServer>([session](const Json& r) { return session->handle(r); },
                                                         m_suffix);
        m_server->start();
    }
    void cleanup()
    {
        // The server stops first because a request still being handled would use the session that
        // is freed two lines below.
        m_server->stop();
        m_server.reset();
        m_session.reset();
        m_home.reset();
    }

    void startState()
    {
        // The whole object is compared, so an added, missing or renamed key fails as well as a
        // changed value. An idle session reports done as true with a null session.
        const Json state = ask(Json{{"command", "status"}});
        QCOMPARE(state, parsed(R"({"ok": true, "ready": true, "session": null, "done": true, "mode": "",
                                  "visible": false, "shown_seconds": null, "pid": 4242})"));
    }

    void refusedRequests_data()
    {
        // Rows are kept as text and parsed in the test, so each one shows the exact request. Most
        // are valid requests with a single defect: lengths 31 and 33 bracket the accepted 32, and
        // the focus row fails because focus takes no session at all.
        QTest::addColumn<QString>("request");
        QTest::newRow("status with extra key") << R"({"command": "status", "x": 1})";
        QTest::newRow("no command") << R"({"session": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})";
        QTest::newRow("unknown command") << R"({"command": "show"})";
        QTest::newRow("command not text") << R"({"command": 5})";
        QTest::newRow("open 31") << R"({"command": "open", "session": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "started": 1})";
        QTest::newRow("open 33") << R"({"command": "open", "session": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "started": 1})";
        QTest::newRow("open capitals") << R"({"command": "open", "session": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "started": 1})";
        QTest::newRow("open started true") << R"({"command": "open", "session": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "started": true})";
        QTest::newRow("open started text") << R"({"command": "open", "session": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "started": "12"})";
        QTest::newRow("open without started") << R"({"command": "open", "session": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})";
        QTest::newRow("open extra key") << R"({"command": "open", "session": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "started": 1, "x": 0})";
        QTest::newRow("cancel bad session") << R"({"command": "cancel", "session": "zz"})";
        QTest::newRow("focus extra key") << R"({"command": "focus", "session": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})";
        QTest::newRow("stop extra key") << R"({"command": "stop", "now": true})";
    }
    void refusedRequests()
    {
        QFETCH(QString, request);
        // Taken before the bad request and compared afterwards, so that a refusal which still
        // altered a field would show.
        const Json before = ask(Json{{"command", "status"}});
        const Json answer = ask(json::parse(request.toStdString()));
        QCOMPARE(answer, (Json{{"ok", false}, {"error", "invalid_command"}}));
        QCOMPARE(ask(Json{{"command", "status"}}), before);
        // Status does not reveal the queue. An empty take proves that the refused command was not
        // left there for the window.
        QVERIFY(!m_session->take());
    }

    void nonFiniteStartRefused()
    {
        // NaN and infinities cannot be sent as JSON: the handler refuses them when they arrive decoded.
        for (const double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
            // Calling handle directly lets the test see the exception itself. Over the endpoint a
            // refusal is seen only as an answer.
            QVERIFY_THROWS_EXCEPTION(InvalidValueError,
                                     m_session->handle(Json{{"command", "open"}, {"session", kSession}, {"started", bad}}));
        }
        QVERIFY(!m_session->take());
    }

    // The steps build on each other: open, take, shown, complete, cancel, then a new open that is
    // possible only because the first session is done.
    void sessionLifecycle()
    {
        QCOMPARE(ask(Json{{"command", "open"}, {"session", kSession}, {"started", 12.5}}), (Json{{"ok", true}}));
        // A second open while the first is open: busy, the first stays.
        QCOMPARE(ask(Json{{"command", "open"}, {"session", kOther}, {"started", 1}}),
                 (Json{{"ok", false}, {"error", "busy"}}));
        // The session is already recorded here, before the window has taken anything: accepting
        // the open is what sets it.
        Json state = ask(Json{{"command", "status"}});
        QCOMPARE(state["session"], Json(kSession));
        QCOMPARE(state["done"], Json(false));
        // The window takes the open with a snapshot.
        auto taken = m_session->take();
        QVERIFY(taken);
        QCOMPARE(taken->command["command"], Json("open"));
        QCOMPARE(taken->snapshot["done"], Json(false));
        // The argument is the start time on the monotonic clock, and shown_seconds is the time
        // since then. A start 0.25 s in the past must give at least 0.25; the upper end is left
        // open because the run time varies.
        m_session->shown(monotonic_seconds() - 0.25);
        state = ask(Json{{"command", "status"}});
        QCOMPARE(state["visible"], Json(true));
        QVERIFY(state["shown_seconds"].get<double>() >= 0.25);
        // A stale cancel cannot touch it.
        QCOMPARE(ask(Json{{"command", "cancel"}, {"session", kOther}}),
                 (Json{{"ok", false}, {"error", "stale_session"}}));
        // Completing ends the session and hides the window in one step, while the chosen mode
        // stays readable through status.
        m_session->complete(QStringLiteral("bronchoscopy"));
        state = ask(Json{{"command", "status"}});
        QCOMPARE(state["done"], Json(true));
        QCOMPARE(state["mode"], Json("bronchoscopy"));
        QCOMPARE(state["visible"], Json(false));
        // Cancel of the current session after the choice: accepted, mode unchanged.
        QCOMPARE(ask(Json{{"command", "cancel"}, {"session", kSession}}), (Json{{"ok", true}}));
        // A later complete without a mode must not wipe the earlier choice.
        m_session->complete();
        QCOMPARE(ask(Json{{"command", "status"}})["mode"], Json("bronchoscopy"));
        // A start time in the future is measured as 0.
        QCOMPARE(ask(Json{{"command", "open"}, {"session", kOther}, {"started", 1e12}}), (Json{{"ok", true}}));
        // The start lies far ahead of the clock, so the difference is negative and is reported as
        // 0.0 instead.
        m_session->shown(1e12);
        QCOMPARE(ask(Json{{"command", "status"}})["shown_seconds"], Json(0.0));
    }

    void seventeenthCommandBusy()
    {
        // Nothing takes commands during the loop, so the 16 requests fill the queue exactly. Focus
        // is accepted even though no session is open.
        for (int i = 0; i < 16; ++i)
            QCOMPARE(ask(Json{{"command", "focus"}}), (Json{{"ok", true}}));
        // Stop has no reserved place: it is refused like any other command when the queue is full.
        QCOMPARE(ask(Json{{"command", "stop"}}), (Json{{"ok", false}, {"error", "busy"}}));
        // An open refused for room leaves the idle session as it was.
        QCOMPARE(ask(Json{{"command", "open"}, {"session", kSession}, {"started", 1}}),
                 (Json{{"ok", false}, {"error", "busy"}}));
        // Status is still answered with a full queue, as it takes no place in it. The null session
        // shows that an open without room is not recorded.
        QCOMPARE(ask(Json{{"command", "status"}})["session"], Json(nullptr));
        int taken = 0;
        // Draining gives 16, so neither the refused stop nor the refused open slipped in.
        while (m_session->take())
            ++taken;
        QCOMPARE(taken, 16);
    }

    void concurrentOpensOneWins()
    {
        std::atomic<int> accepted{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            // The index is captured by value because the loop goes on changing it while the
            // threads run.
            threads.emplace_back([&, i] {
                std::string id = kSession;
                // Gives ids starting with '0' to '7', all different and all valid hex, so the
                // losers are refused for the open session and not for their format.
                id[0] = char('0' + i);
                const Json answer = hub_ipc::request(Json{{"command", "open"}, {"session", id}, {"started", 1}},
                                                     m_suffix, 2.0);
                if (answer["ok"].get<bool>())
                    ++accepted;
            });
        }
        // Joining comes before the count is read, and the threads hold references to locals of
        // this function.
        for (auto& t : threads)
            t.join();
        QCOMPARE(accepted.load(), 1);
    }

    // Accepted sequences run from 1 to 2^53 - 1, the range in which a double still holds every
    // integer exactly. The rows test both ends and the first value beyond each.
    void historyProtocol_data()
    {
        QTest::addColumn<QString>("request");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("sequence 1") << R"({"command": "show", "sequence": 1})" << true;
        QTest::newRow("sequence 2^53-1") << R"({"command": "show", "sequence": 9007199254740991})" << true;
        QTest::newRow("sequence 0") << R"({"command": "show", "sequence": 0})" << false;
        QTest::newRow("sequence -3") << R"({"command": "show", "sequence": -3})" << false;
        QTest::newRow("sequence 2^53") << R"({"command": "show", "sequence": 9007199254740992})" << false;
        // The number sent is 2^64 - 1, the largest unsigned 64-bit value. Read as a signed number
        // it would turn into -1, so it checks that large values are refused without wrapping.
        QTest::newRow("sequence 2^64") << R"({"command": "show", "sequence": 18446744073709551615})" << false;
        QTest::newRow("sequence 1.5") << R"({"command": "show", "sequence": 1.5})" << false;
        QTest::newRow("sequence true") << R"({"command": "show", "sequence": true})" << false;
        QTest::newRow("sequence text") << R"({"command": "show", "sequence": "2"})" << false;
        QTest::newRow("show extra key") << R"({"command": "show", "sequence": 1, "x": 1})" << false;
        QTest::newRow("status extra key") << R"({"command": "status", "x": 1})" << false;
        QTest::newRow("stop is not a command") << R"({"command": "stop"})" << false;
    }
    void historyProtocol()
    {
        QFETCH(QString, request);
        QFETCH(bool, accepted);
        const QString suffix = QStringLiteral("history-%1-0badf00d").arg(::getpid());
        // No owner watch is given, and 77 is the process id that status must report.
        HistoryHost host(suffix, nullptr, 77);
        QCOMPARE(host.status()["ready"], Json(false)); // before start
        host.start();
        const Json answer = hub_ipc::request(json::parse(request.toStdString()), suffix, 2.0);
        if (accepted) {
            QCOMPARE(answer, (Json{{"ok", true}}));
            QVERIFY(host.take());
        } else {
            QCOMPARE(answer, (Json{{"ok", false}, {"error", "invalid_command"}}));
            QVERIFY(!host.take());
        }
        // Shown is still 0 even after an accepted and taken show: only a call to shown() raises
        // it.
        QCOMPARE(hub_ipc::request(Json{{"command", "status"}}, suffix, 2.0),
                 (Json{{"ok", true}, {"ready", true}, {"shown", 0}, {"pid", 77}}));
        // Closing must also remove the socket file, which the next line checks.
        host.close();
        QVERIFY(!QFile::exists(hub_ipc::socket_path(suffix)));
    }

    void historyQueueAndShown()
    {
        const QString suffix = QStringLiteral("history-%1-00c0ffee").arg(::getpid());
        HistoryHost host(suffix, nullptr, 77);
        host.start();
        // Sequences 1 to 16 fill the queue, so number 17 is valid but finds no room.
        for (int i = 1; i <= 16; ++i)
            QCOMPARE(hub_ipc::request(Json{{"command", "show"}, {"sequence", i}}, suffix, 2.0), (Json{{"ok", true}}));
        QCOMPARE(hub_ipc::request(Json{{"command", "show"}, {"sequence", 17}}, suffix, 2.0),
                 (Json{{"ok", false}, {"error", "busy"}}));
        // Commands come out in the order they were sent.
        QCOMPARE(*host.take(), 1LL);
        host.shown(1);
        QCOMPARE(*host.take(), 2LL);
        host.shown(2);
        // Reports 2, the last sequence passed to shown, although 14 commands are still queued.
        QCOMPARE(hub_ipc::request(Json{{"command", "status"}}, suffix, 2.0)["shown"], Json(2));
        host.close();
    }

    void historyOwnerLost()
    {
        // The pipe stands in for the owner process: the watch gets the read end, and closing the
        // write end gives the end-of-file that an owner's exit would cause.
        int ends[2];
        QVERIFY(::pipe(ends) == 0);
        auto watch = std::make_shared<hub_ipc::OwnerWatch>(ends[0]);
        // The host is never started, so owner_lost has to work without an endpoint.
        HistoryHost host(QStringLiteral("history-%1-11111111").arg(::getpid()), watch, 1);
        QVERIFY(!host.owner_lost());
        ::close(ends[1]);
        // Waiting first gives the watch up to two seconds to notice the closed pipe, so the next
        // check does not race with it.
        QVERIFY(watch->wait_lost(2000));
        QVERIFY(host.owner_lost());
        host.close(); // finished: the watch does not end this process
        QTest::qWait(2300); // past the watch's grace: the process must still be here
    }
};

// Creates a core application without a GUI, so the test runs without a display and qWait has an
// event loop.
QTEST_GUILESS_MAIN(TestResidentHosts)
#include "test_resident_hosts.moc"
