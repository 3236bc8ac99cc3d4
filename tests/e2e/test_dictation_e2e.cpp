// Dictation in the running tray under Xvfb (1366 × 768): the dictation
// hotkey starts the window's child and a recording from the paced FIFO
// microphone, a second press stops it; the loopback relay transcribes and
// streams scripted sentences; "결과 복사" puts the card's text on the X
// clipboard; the hub's action and the main window's "음성" page reach the
// same child over its settings channel; the tray's quit ends it.
#include "alsa_test_devices.h"
#include "capture_flow_testing.h"
#include "client_geometry.h"
#include "core/hub/hub_ipc.h"
#include "core/hub/hub_preferences.h"
#include "desktop_harness.h"
#include "overlay_driver.h"
#include "send_signal.h"
#include "temp_home.h"
#include "test_proxy_process.h"
#include "test_server_process.h"
#include "tray_e2e_harness.h"

#include <QDir>
#include <QProcess>
#include <QtTest>

#include <signal.h>

using namespace qo;
using namespace qo::test::e2e;

namespace {

constexpr const char* kTranscript = "흉부 청진상 특이 소견 없음.";

int audioMessages(const Json& sessions)
{
    int count = 0;
    for (const Json& session : sessions)
        for (const Json& message : session.value("messages", Json::array()))
            count += message.value("message", Json::object()).contains("audio_size") ? 1 : 0;
    return count;
}

int transcribeRequests(test::TestServerProcess& server)
{
    int count = 0;
    for (const auto& request : server.requests(false))
        count += request.path == "/v1/speech/transcribe" ? 1 : 0;
    return count;
}

void screenshot(const QString& name)
{
    const QString folder = QDir::current().filePath(QStringLiteral("screenshots"));
    QDir().mkpath(folder);
    QProcess::execute(QStringLiteral("import"), {"-window", "root", QDir(folder).filePath(name)});
}

} // namespace

class TestDictationE2e : public QObject, protected test::e2e::TrayFixture {
    Q_OBJECT

    std::unique_ptr<test::PacedMicrophone> m_microphone;
    qint64 m_child = 0;

    QString speechWindow()
    {
        const QStringList windows = visibleWindows(QStringLiteral("음성 받아쓰기"));
        return windows.isEmpty() ? QString() : windows.first();
    }
    QString speechChildLine()
    {
        const QString log = trayLog();
        const qsizetype at = log.lastIndexOf(QStringLiteral("Speech window launched PID="));
        return at < 0 ? QString() : log.mid(at, 80).section(QLatin1Char('\n'), 0, 0);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(setUpDesktop());
        QVERIFY(writeCaptureHome());
        const QString screenPath = writeScreen(QSize(1366, 768));
        QVERIFY(!screenPath.isEmpty());
        m_server->patchState(Json{{"relay", {{"transcript", kTranscript}}}});
        m_server->setRealtime(Json{{"partial_every", 3}, {"final_every", 6}});

        const QString fifo = m_home->path(QStringLiteral("mic.fifo"));
        QVERIFY(test::writeAsoundrc(m_home->home(), fifo, m_home->path(QStringLiteral("speaker.wav"))));
        m_microphone = std::make_unique<test::PacedMicrophone>(fifo, test::toneSamples(600));
        QVERIFY(m_microphone->ok());
        m_microphone->start();

        QVERIFY(startTray(captureEnvironment(screenPath)));
        QVERIFY(waitForLog(QStringLiteral("<ctrl>+<alt>+<shift>+v → speech")));
    }

    void cleanupTestCase()
    {
        stopTray();
        if (m_child > 0)
            test::sendSignal(m_child, SIGKILL);
        m_microphone.reset();
        tearDownDesktop();
    }

    void hotkeyRecordsAndCopiesACard()
    {
        QVERIFY(setClipboardText(QStringLiteral("이전 클립보드")));
        QVERIFY(test::xdotool({"key", "ctrl+alt+shift+v"}));
        QVERIFY2(test::spinUntil([&] { return !speechWindow().isEmpty(); }, kWait), qPrintable(trayLog()));
        QVERIFY2(speechChildLine().contains(QStringLiteral("command=TOGGLE")), qPrintable(speechChildLine()));
        m_child = speechChildLine().section(QLatin1Char('='), 1, 1).section(QLatin1Char(' '), 0, 0).toLongLong();
        QVERIFY(m_child > 0);
        // The window fits the screen (its geometry once xwininfo reads one: a
        // read can fail while the machine is busy).
        QRect frame;
        QVERIFY(test::spinUntil([&] { return (frame = test::clientGeometry(speechWindow())).isValid(); }, kWait));
        QVERIFY2(QRect(0, 0, 1366, 768).contains(frame), qPrintable(QStringLiteral("%1,%2 %3x%4").arg(frame.x()).arg(frame.y()).arg(frame.width()).arg(frame.height())));

        // Recording: both live streams receive audio and send sentences back.
        QVERIFY2(test::spinUntil([&] { return audioMessages(m_server->realtimeSessions()) >= 30; }, kWait),
                 qPrintable(QString::number(audioMessages(m_server->realtimeSessions()))));
        QCOMPARE(m_server->realtimeSessions().size(), size_t(2));
        screenshot(QStringLiteral("dictation_recording.png"));
        const Json recording = ask(Json{{"command", "state"}}, QStringLiteral("speech-settings"));
        QCOMPARE(recording.value("locked", false), true);

        QVERIFY(test::xdotool({"key", "ctrl+alt+shift+v"}));
        QVERIFY2(test::spinUntil([&] { return transcribeRequests(*m_server) == 3; }, kWait), qPrintable(trayLog()));
        // "결과 복사" of the first card (MAI), at the bottom left of the card
        // grid; pressed until the card holds the transcript.
        const QRect g = test::clientGeometry(speechWindow());
        const QStringList at = {QString::number(g.x() + 69), QString::number(g.y() + g.height() - 85)};
        QVERIFY2(test::spinUntil(
                     [&] {
                         test::xdotool(QStringList{"mousemove"} + at);
                         test::xdotool({"click", "1"});
                         return clipboardText() == QString::fromUtf8(kTranscript);
                     },
                     kWait),
                 qPrintable(clipboardText()));
        screenshot(QStringLiteral("dictation_results.png"));
    }

    // A save through the channel (allowed while results lock the options)
    // makes the tray register the new dictation hotkey.
    void markerReloadsTheTrayHotkey()
    {
        const Json saved = ask(Json{{"command", "save"}, {"changes", {{"hotkey", "Shift+Ctrl+Alt+B"}}}},
                               QStringLiteral("speech-settings"));
        QCOMPARE(saved.value("ok", false), true);
        QCOMPARE(saved["preferences"]["hotkey"], Json("ctrl+alt+shift+b"));
        QVERIFY2(test::spinUntil([&] { return trayLog().contains(QStringLiteral("Speech hotkey configured: ctrl+alt+shift+b")); },
                                 kWait),
                 qPrintable(trayLog()));
    }

    void hubActionAndVoicePageReachTheChild()
    {
        QCOMPARE(ask(Json{{"command", "action"}, {"action", "speech"}}).value("ok", false), true);
        QVERIFY(test::spinUntil([&] { return !speechWindow().isEmpty(); }, kWait));
        // One child: the action went to the running one.
        QVERIFY(speechChildLine().contains(QStringLiteral("PID=%1 ").arg(m_child)));
        const Json state = hub::speech_state();
        QCOMPARE(state.value("running", false), true);
        QCOMPARE(state["preferences"]["hotkey"], Json("ctrl+alt+shift+b"));
        QCOMPARE(ask(Json{{"command", "show"}, {"page", "voice"}}).value("ok", false), true);
        const QString hubLog = m_home->userDataDir() + QStringLiteral("/main_hub.log");
        QVERIFY2(test::spinUntil([&] { return test::readFile(hubLog).contains("Main UI page ready: voice"); }, kWait),
                 test::readFile(hubLog).constData());
        screenshot(QStringLiteral("dictation_voice_page.png"));
    }

    // Quitting the tray closes the child's input: it ends even while hidden.
    void trayQuitEndsTheChild()
    {
        QCOMPARE(ask(Json{{"command", "quit"}}), (Json{{"ok", true}}));
        QVERIFY(tray().waitForFinished(30000));
        QVERIFY(test::spinUntil([&] { return ::kill(pid_t(m_child), 0) != 0; }, kWait));
        m_child = 0;
    }

    // Behind a proxy that wants credentials: the live streams and the
    // uploads of a new tray's dictation child go through it.
    void throughTheHospitalProxy()
    {
        test::TestProxyProcess proxy(test::TestProxyProcess::RequireBasic, QStringLiteral("nurse:s3cret"));
        QUrl proxyUrl(proxy.url());
        proxyUrl.setUserInfo(QStringLiteral("nurse:s3cret"));
        m_server->reset(true);
        QProcessEnvironment environment = test::e2e::trayEnvironment(m_home->path(QStringLiteral("screen.png")),
                                                                     m_server->baseUrl());
        environment.insert(QStringLiteral("http_proxy"), proxyUrl.toString());
        const qsizetype logFrom = trayLog().size();
        QVERIFY(startTray(environment));
        // The hotkey saved earlier is the one this tray registers.
        QVERIFY2(test::spinUntil(
                     [&] { return trayLog().mid(logFrom).contains(QStringLiteral("<ctrl>+<alt>+<shift>+b → speech")); },
                     kWait),
                 qPrintable(trayLog().mid(logFrom)));
        QVERIFY(test::xdotool({"key", "ctrl+alt+shift+b"}));
        QVERIFY2(test::spinUntil([&] { return audioMessages(m_server->realtimeSessions()) >= 20; }, kWait),
                 qPrintable(trayLog().mid(logFrom)));
        QVERIFY(test::xdotool({"key", "ctrl+alt+shift+b"}));
        QVERIFY(test::spinUntil([&] { return transcribeRequests(*m_server) == 3; }, kWait));
        const QByteArray stream = "CONNECT 127.0.0.1:" + QByteArray::number(m_server->port()) + ' ';
        int tunnels = 0;
        int uploads = 0;
        for (const test::ProxyRequest& request : proxy.requests()) {
            tunnels += request.line.startsWith(stream) && request.answer == "tunnel" ? 1 : 0;
            uploads += request.line.contains("/v1/speech/transcribe") && request.answer == "forward" ? 1 : 0;
        }
        QCOMPARE(tunnels, 2);
        QCOMPARE(uploads, 3);
        screenshot(QStringLiteral("dictation_proxy.png"));
        QCOMPARE(ask(Json{{"command", "quit"}}), (Json{{"ok", true}}));
        QVERIFY(tray().waitForFinished(30000));
    }
};

QTEST_MAIN(TestDictationE2e)
#include "test_dictation_e2e.moc"
