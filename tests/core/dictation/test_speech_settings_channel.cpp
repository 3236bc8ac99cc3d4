// The speech-settings channel over a real socket: the state, saves and their
// refusals, the lock, a save the client gave up on, and the queue's limit.

#include "core/dictation/speech_preferences.h"
#include "core/hub/hub_ipc.h"
#include "temp_home.h"

#include <QDir>
#include <QtTest>

#include <future>

using namespace qo;
using namespace qo::dictation;

namespace {

// The window's side: preferences in a real file, a lock the test sets.
class Owner : public SpeechSettingsOwner {
public:
    // The parameter has been moved from by the time the preferences load, so loading must use
    // m_path. This works because m_path is declared before m_prefs and members are initialised in
    // declaration order.
    explicit Owner(QString path) : m_path(std::move(path)), m_prefs(load_preferences(m_path)) {}
    bool locked = false;
    // Counts the preferences_saved calls, so a test can see both a missing and a repeated
    // notification.
    int markers = 0;
    bool settings_locked() const override { return locked; }
    const SpeechPreferences& current_preferences() const override { return m_prefs; }
    // Writes the file but leaves m_prefs alone; the current values change only when
    // preferences_saved hands over the stored result.
    SpeechPreferences persist_changes(const SpeechChanges& changes) override { return save_preferences(changes, m_path); }
    void preferences_saved(const SpeechPreferences& stored) override
    {
        m_prefs = stored;
        ++markers;
    }

private:
    QString m_path;
    SpeechPreferences m_prefs;
};

} // namespace

// A request travels from the client through the socket to PipeServer, whose handler passes it to
// the bridge. There it waits until process() is called with the owner, which answers it. The tests
// make that call themselves, and so decide when, or whether, a waiting request is served.
class TestSpeechSettingsChannel : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;
    QString m_socket;
    QString m_prefsPath;

    // One request on another thread while this one plays the window's timer.
    Json ask(SpeechSettingsBridge& bridge, Owner& owner, const Json& request, bool serveWindow = true)
    {
        // The lambda borrows the request by reference, so the reply has to be collected before
        // this function returns.
        auto reply = std::async(std::launch::async, [&] {
            try {
                return hub_ipc::request_at(m_socket, request, 5.0);
            } catch (const std::exception& e) {
                // A transport failure becomes a reply without "ok" or "error", so the caller's
                // checks fail with an ordinary comparison instead of an exception.
                return Json{{"transport", e.what()}};
            }
        });
        // Each pause of up to 20 ms is followed by one process() call. With serveWindow false the
        // loop just waits, like a window that has stopped responding.
        while (reply.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
            if (serveWindow)
                bridge.process(owner);
        }
        return reply.get();
    }

private Q_SLOTS:
    void init()
    {
        // Qt Test calls init() before each test function and each data row, so no row sees the
        // socket or the preferences file of another.
        m_home = std::make_unique<test::TempHome>();
        m_socket = m_home->path(QStringLiteral("speech.sock"));
        m_prefsPath = m_home->path(QStringLiteral("prefs/speech_preferences.json"));
    }

    void requests_data()
    {
        QTest::addColumn<bool>("locked");
        QTest::addColumn<Json>("request");
        QTest::addColumn<QString>("error"); // empty: accepted
        QTest::addColumn<bool>("stored");
        QTest::newRow("state") << false << Json{{"command", "state"}} << QString() << false;
        QTest::newRow("state with an extra key") << false << Json{{"command", "state"}, {"x", 1}} << "invalid_command" << false;
        QTest::newRow("unknown command") << false << Json{{"command", "quit"}} << "invalid_command" << false;
        // geometry is a real preference, but it is not one that this channel may change, so the
        // whole command is refused.
        QTest::newRow("save of a shown key") << false << Json{{"command", "save"}, {"changes", {{"geometry", "1x1+0+0"}}}}
                                             << "invalid_command" << false;
        QTest::newRow("save without changes") << false << Json{{"command", "save"}} << "invalid_command" << false;
        // A permitted key with a value of the wrong type is answered with a readable settings text
        // instead of invalid_command.
        QTest::newRow("number for a boolean") << false << Json{{"command", "save"}, {"changes", {{"realtime_enabled", 1}}}}
                                              << QString::fromUtf8(SETTINGS_INVALID_TEXT) << false;
        QTest::newRow("language") << false << Json{{"command", "save"}, {"changes", {{"language", "ko"}}}} << QString() << true;
        QTest::newRow("foreign language") << false << Json{{"command", "save"}, {"changes", {{"language", "fr"}}}}
                                          << QString::fromUtf8(SETTINGS_LANGUAGE_TEXT) << false;
        QTest::newRow("model not offered")
            << false << Json{{"command", "save"}, {"changes", {{"comparison_enabled", true}, {"comparison_model", "x/y"}}}}
            << QString::fromUtf8(SETTINGS_MODEL_TEXT) << false;
        // The hotkey is checked against the chords in use, in normalised form: this one is the
        // default capture chord in other letter case.
        QTest::newRow("hotkey of the capture") << false
                                               << Json{{"command", "save"}, {"changes", {{"hotkey", "Ctrl+Alt+Shift+C"}}}}
                                               << QString::fromUtf8(HOTKEY_IN_USE_MESSAGE) << false;
        QTest::newRow("locked: language") << true << Json{{"command", "save"}, {"changes", {{"language", "en"}}}}
                                          << QString::fromUtf8(SETTINGS_LOCKED_TEXT) << false;
        // The lock covers the language but not the hotkey, which can still be saved.
        QTest::newRow("locked: hotkey") << true << Json{{"command", "save"}, {"changes", {{"hotkey", "Alt+Shift+Q"}}}}
                                        << QString() << true;
        // Under the lock, values equal to the current ones are no change. "auto" and true are the
        // defaults here, so the save is accepted and still writes the file.
        QTest::newRow("locked: current values") << true
                                                << Json{{"command", "save"}, {"changes", {{"language", "auto"}, {"realtime_enabled", true}}}}
                                                << QString() << true;
    }
    void requests()
    {
        QFETCH(bool, locked);
        QFETCH(Json, request);
        QFETCH(QString, error);
        QFETCH(bool, stored);
        SpeechSettingsBridge bridge;
        Owner owner(m_prefsPath);
        // Set before the server starts, so the request meets the intended lock state.
        owner.locked = locked;
        auto server = hub_ipc::PipeServer::at_path([&](const Json& r) { return bridge.handle_request(r); }, m_socket);
        server->start();
        const Json reply = ask(bridge, owner, request);
        if (error.isEmpty()) {
            // The fallback values here and below are the opposite of what is expected, so a
            // missing member fails the check instead of passing it.
            QCOMPARE(reply.value("ok", false), true);
            QCOMPARE(reply.value("running", false), true);
            QCOMPARE(reply.value("locked", !locked), locked);
            QCOMPARE(int(reply["preferences"].size()), 11);
            QVERIFY(!reply["preferences"].contains("geometry"));
        } else {
            QCOMPARE(reply.value("ok", true), false);
            QCOMPARE(QString::fromStdString(reply.value("error", std::string())), error);
        }
        // The file does not exist at the start of a row, so its presence shows that a save took
        // place. A refused request must neither write nor notify.
        QCOMPARE(QFile::exists(m_prefsPath), stored);
        QCOMPARE(owner.markers, stored ? 1 : 0);
        // "stored" is tested first, so requests without a changes object never get as far as the
        // lookup.
        if (stored && request["changes"].contains("hotkey"))
            QCOMPARE(reply["preferences"]["hotkey"], Json("alt+shift+q"));
        server->stop();
    }

    // The client was told to try again: the save must not happen afterwards.
    void abandonedSaveIsDropped()
    {
        // The short limit makes the bridge give up while the client is still waiting, so the
        // client receives the busy text rather than a transport error.
        SpeechSettingsBridge bridge(200);
        Owner owner(m_prefsPath);
        auto server = hub_ipc::PipeServer::at_path([&](const Json& r) { return bridge.handle_request(r); }, m_socket);
        server->start();
        const Json reply = ask(bridge, owner, Json{{"command", "save"}, {"changes", {{"language", "en"}}}}, false);
        QCOMPARE(QString::fromStdString(reply.value("error", std::string())), QString::fromUtf8(SETTINGS_BUSY_TEXT));
        // The window comes back late. A request still queued at this point would be carried out
        // now, after its client had been told that it failed.
        bridge.process(owner);
        QVERIFY(!QFile::exists(m_prefsPath));
        QCOMPARE(owner.markers, 0);
        // The next save goes through.
        QCOMPARE(ask(bridge, owner, Json{{"command", "save"}, {"changes", {{"language", "ko"}}}}).value("ok", false), true);
        QCOMPARE(load_preferences(m_prefsPath).language, QStringLiteral("ko"));
        server->stop();
    }

    // Eight requests may wait; a ninth is refused at once.
    void ninthWaitingRequestIsRefused()
    {
        SpeechSettingsBridge bridge(5000);
        Owner owner(m_prefsPath);
        auto server = hub_ipc::PipeServer::at_path([&](const Json& r) { return bridge.handle_request(r); }, m_socket);
        server->start();
        // Declared after the bridge and the server, so it is destroyed before them. Futures from
        // std::async wait for their task on destruction, so after an early return the requests end
        // while the server still exists.
        std::vector<std::future<Json>> waiting;
        for (int i = 0; i < SpeechSettingsBridge::QUEUE_LIMIT; ++i)
            waiting.push_back(std::async(std::launch::async, [&] { return hub_ipc::request_at(m_socket, Json{{"command", "state"}}, 8.0); }));
        // Only once all eight wait does the ninth meet a full queue.
        QTRY_COMPARE_WITH_TIMEOUT(bridge.waiting(), SpeechSettingsBridge::QUEUE_LIMIT, 60000);
        // Sent from the thread that also calls process(), so nothing can empty the queue while
        // this request waits for its answer.
        const Json ninth = hub_ipc::request_at(m_socket, Json{{"command", "state"}}, 4.0);
        QCOMPARE(ninth.value("error", std::string()), std::string("request_failed"));
        // One call answers the whole queue: the eight replies below arrive without a second one.
        bridge.process(owner);
        for (auto& reply : waiting)
            QCOMPARE(reply.get().value("ok", false), true);
        server->stop();
    }
};

QTEST_GUILESS_MAIN(TestSpeechSettingsChannel)
#include "test_speech_settings_channel.moc"
