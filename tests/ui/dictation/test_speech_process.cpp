// The dictation child as the tray runs it (--managed, commands on standard
// input): garbage lines are ignored, the end of input ends it, and it ends
// at once with status 0 while its slots still wait on a delayed relay.
#include "alsa_test_devices.h"
#include "core/hub/hub_ipc.h"
#include "temp_home.h"
#include "test_server_process.h"
#include "wait_deadline.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QtTest>

using namespace qo;

namespace {

Json speechState()
{
    try {
        return hub_ipc::request(Json{{"command", "state"}}, QStringLiteral("speech-settings"), 2.0);
    } catch (const std::exception&) {
        return Json::object();
    }
}

} // namespace

class TestSpeechProcess : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void closingWhileSlotsUpload()
    {
        test::TempHome home;
        test::TestServerProcess server;
        qputenv("QUILLORBIT_UPDATE_TOKEN", "relay-token-0123456789abcdef");
        qputenv("QUILLORBIT_RELAY_ENDPOINT", server.baseUrl().toUtf8());
        // Every slot's upload is held far longer than the test waits.
        for (int i = 0; i < 3; ++i)
            server.script(Json{{"path", "/v1/speech/transcribe"}, {"default", true}, {"delay_ms", 60000}});
        const QString fifo = home.path(QStringLiteral("mic.fifo"));
        QVERIFY(test::writeAsoundrc(home.home(), fifo, home.path(QStringLiteral("speaker.wav"))));
        test::PacedMicrophone microphone(fifo, test::toneSamples(300));
        QVERIFY(microphone.ok());
        microphone.start();

        QProcess child;
        child.setProgram(test::quillorbitExe());
        child.setArguments({"--internal-speech-dialog", "--managed", "--command", "TOGGLE"});
        child.start();
        QVERIFY(child.waitForStarted(30000));
        child.write("toggle\n  \n\xff\xfe garbage\nHOTKEYS\n");
        // Recording: the window is locked by its running session, and the
        // live streams receive the microphone's frames.
        QTRY_VERIFY_WITH_TIMEOUT(speechState().value("locked", false), qo::test::kWaitDeadlineMs);
        const auto liveFrames = [&server] {
            int count = 0;
            for (const Json& session : server.realtimeSessions())
                for (const Json& message : session.value("messages", Json::array()))
                    count += message.value("message", Json::object()).contains("audio_size") ? 1 : 0;
            return count;
        };
        QTRY_VERIFY_WITH_TIMEOUT(liveFrames() >= 10, qo::test::kWaitDeadlineMs);
        // A blank-padded command is still one; the session stops and uploads.
        child.write("  TOGGLE \n");
        const auto uploads = [&server] {
            int count = 0;
            for (const auto& request : server.requests(false))
                count += request.path == "/v1/speech/transcribe" ? 1 : 0;
            return count;
        };
        QTRY_COMPARE_WITH_TIMEOUT(uploads(), 3, 60000);
        QCOMPARE(child.state(), QProcess::Running);

        QElapsedTimer closing;
        closing.start();
        child.closeWriteChannel();
        QVERIFY(child.waitForFinished(30000));
        qInfo("child ended %lld ms after its input closed", closing.elapsed());
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        // Standard output carries nothing but reload markers (none here).
        QCOMPARE(child.readAllStandardOutput(), QByteArray());
        qunsetenv("QUILLORBIT_UPDATE_TOKEN");
        qunsetenv("QUILLORBIT_RELAY_ENDPOINT");
    }
};

QTEST_GUILESS_MAIN(TestSpeechProcess)
#include "test_speech_process.moc"
