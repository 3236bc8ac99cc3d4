// The dose viewer child's control endpoint over a real socket: the exact
// request shapes, the bounded queue, shows performed on the window's own
// poll (and confirmed only when the window is viewable), stop and the end of
// the owner pipe destroying the window.

#include "core/hub/hub_ipc.h"
#include "core/hub/owner_watch.h"
#include "core/residents/renal_viewer_host.h"
#include "temp_home.h"
#include "wait_deadline.h"

#include <QtTest>

#include <unistd.h>

using namespace qo;
using namespace qo::residents;

namespace {

// Drives a RenalViewerHost through its real socket, with a fake window that records what it is
// told to do. A request is checked and queued when it arrives, and the window acts on it later,
// when the host polls. canShow decides whether a show makes the window viewable, which the host
// needs before it reports the sequence as shown. Each test gets its own temporary home, and a host
// serves from attach() until close().
struct FakeWindow : RenalViewerSurface {
    int shows = 0;
    bool canShow = true;
    bool visible = false;
    bool destroyed = false;
    void show_viewer() override
    {
        ++shows;
        visible = canShow;
    }
    bool viewable() const override { return visible; }
    void destroy_viewer() override { destroyed = true; }
};

// The one answer to any request of the wrong shape. A well-formed request that finds the queue
// full gets "busy" instead.
Json invalidCommand() { return Json{{"ok", false}, {"error", "invalid_command"}}; }

} // namespace

class TestRenalViewerHost : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;
    QString m_suffix;

    Json ask(const Json& request) { return hub_ipc::request(request, m_suffix, 2.0); }

private Q_SLOTS:
    void init()
    {
        m_home = std::make_unique<test::TempHome>();
        // The process id keeps test programs running side by side on separate endpoints.
        m_suffix = QStringLiteral("renal-%1-0123456789ab").arg(::getpid());
    }
    void cleanup() { m_home.reset(); }

    void requests_data()
    {
        QTest::addColumn<QString>("request");
        QTest::addColumn<bool>("queued");
        QTest::newRow("show 1") << R"({"command": "show", "sequence": 1})" << true;
        // The largest sequence accepted is 2^53 - 1, the end of the range in which a double holds
        // every integer exactly. 2^53 itself is refused below.
        QTest::newRow("show 2^53-1") << R"({"command": "show", "sequence": 9007199254740991})" << true;
        QTest::newRow("stop") << R"({"command": "stop"})" << true;
        // Sequences start at 1, which leaves 0 in the status free to mean that no show has been
        // confirmed.
        QTest::newRow("show 0") << R"({"command": "show", "sequence": 0})" << false;
        QTest::newRow("show -1") << R"({"command": "show", "sequence": -1})" << false;
        QTest::newRow("show 2^53") << R"({"command": "show", "sequence": 9007199254740992})" << false;
        QTest::newRow("show true") << R"({"command": "show", "sequence": true})" << false;
        QTest::newRow("show text") << R"({"command": "show", "sequence": "1"})" << false;
        // The sequence has to be a JSON integer, so 1.0 is refused although it equals 1.
        QTest::newRow("show 1.0") << R"({"command": "show", "sequence": 1.0})" << false;
        QTest::newRow("show without sequence") << R"({"command": "show"})" << false;
        // The keys have to match exactly: an extra one spoils a request that would otherwise be
        // valid, for stop and status as well.
        QTest::newRow("show extra key") << R"({"command": "show", "sequence": 1, "x": 1})" << false;
        QTest::newRow("stop extra key") << R"({"command": "stop", "sequence": 1})" << false;
        QTest::newRow("status extra key") << R"({"command": "status", "x": 1})" << false;
        QTest::newRow("unknown command") << R"({"command": "open"})" << false;
        QTest::newRow("command missing") << R"({"sequence": 1})" << false;
        QTest::newRow("command not text") << R"({"command": 1})" << false;
    }
    void requests()
    {
        QFETCH(QString, request);
        QFETCH(bool, queued);
        // There is no owner watch here, and 77 is merely the process id that the status has to
        // repeat.
        RenalViewerHost host(m_suffix, nullptr, 77);
        QCOMPARE(host.status()["ready"], Json(false)); // built, not serving
        QVERIFY(!QFile::exists(hub_ipc::socket_path(m_suffix)));
        FakeWindow window;
        window.canShow = false; // a show stays queued-and-performed but unconfirmed
        host.attach(window);
        QCOMPARE(ask(json::parse(request.toStdString())), (queued ? Json{{"ok", true}} : invalidCommand()));
        host.poll();
        // An accepted request has exactly one effect, either one show or the destroyed window, and
        // a refused one has none.
        QCOMPARE(window.shows + int(window.destroyed), queued ? 1 : 0);
        // The endpoint still answers after a stop has been carried out; it is close() that ends it
        // and removes the socket file.
        QCOMPARE(ask(Json{{"command", "status"}}), (Json{{"ok", true}, {"ready", true}, {"shown", 0}, {"pid", 77}}));
        host.close();
        QVERIFY(!QFile::exists(hub_ipc::socket_path(m_suffix)));
    }

    void queueAndPoll()
    {
        RenalViewerHost host(m_suffix, nullptr, 77, 20);
        FakeWindow window;
        window.canShow = false;
        host.attach(window);
        // These requests fill the queue, which holds 32. No poll may empty it meanwhile, or the
        // 33rd show would be accepted; the waiting macro further down lets the polls run.
        for (int i = 1; i <= 32; ++i)
            QCOMPARE(ask(Json{{"command", "show"}, {"sequence", i}}), (Json{{"ok", true}}));
        QCOMPARE(ask(Json{{"command", "show"}, {"sequence", 33}}), (Json{{"ok", false}, {"error", "busy"}}));
        // A stop has no reserved place and is turned away by a full queue like a show.
        QCOMPARE(ask(Json{{"command", "stop"}}), (Json{{"ok", false}, {"error", "busy"}}));
        // The poll takes every waiting command; none is confirmed while the window cannot show.
        QTRY_COMPARE_WITH_TIMEOUT(window.shows, 32, qo::test::kWaitDeadlineMs);
        QCOMPARE(host.status()["shown"], Json(0));
        window.canShow = true;
        QCOMPARE(ask(Json{{"command", "show"}, {"sequence", 40}}), (Json{{"ok", true}}));
        // The status gives the last confirmed sequence, not a count: it goes from 0 to 40,
        // although 32 shows were performed before.
        QTRY_COMPARE_WITH_TIMEOUT(host.status()["shown"], Json(40), qo::test::kWaitDeadlineMs);
        QCOMPARE(ask(Json{{"command", "stop"}}), (Json{{"ok", true}}));
        QTRY_VERIFY_WITH_TIMEOUT(window.destroyed, qo::test::kWaitDeadlineMs);
        QVERIFY(!host.polling());
        host.close();
    }

    void ownerPipeEndDestroysTheWindow()
    {
        int ends[2];
        QVERIFY(::pipe(ends) == 0);
        // The watch gets the read end and the test keeps the write end. Closing the write end
        // looks to the watch like the death of the owner, with no byte sent.
        auto watch = std::make_shared<hub_ipc::OwnerWatch>(ends[0]);
        RenalViewerHost host(m_suffix, watch, 77);
        FakeWindow window;
        host.attach(window);
        QVERIFY(!window.destroyed);
        QElapsedTimer timer;
        timer.start();
        ::close(ends[1]);
        QTRY_VERIFY_WITH_TIMEOUT(window.destroyed, qo::test::kWaitDeadlineMs);
        // The wait above may allow more time than this, so the one-second limit on the reaction is
        // checked separately.
        QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed())));
        host.close(); // finished: the watch does not end this process
        QTest::qWait(2300); // past the watch's grace: the process must still be here
    }

    void secondHostOnALiveEndpointFails()
    {
        RenalViewerHost first(m_suffix, nullptr, 1);
        FakeWindow window;
        first.attach(window);
        RenalViewerHost second(m_suffix, nullptr, 2);
        FakeWindow other;
        QVERIFY_THROWS_EXCEPTION(hub_ipc::PipeStartError, second.attach(other));
        QCOMPARE(second.status()["ready"], Json(false));
        // The first host still answers with its own process id, so the failed attach() neither
        // took over nor removed its socket.
        QCOMPARE(ask(Json{{"command", "status"}})["pid"], Json(1));
        first.close();
    }
};

QTEST_GUILESS_MAIN(TestRenalViewerHost)
#include "test_renal_viewer_host.moc"
